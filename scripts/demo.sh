#!/usr/bin/env bash
# A local demo that needs no internet: a farm of edges on loopback plays the
# CDN for the site "localhost"; velquist finds the fastest of them, then
# downloads a 32 MiB file through the edges whose samples agree.
#
#   127.0.0.1  the address DNS gives for localhost: slow and late to answer
#   127.0.0.2  fast
#   127.0.0.3  medium
#   127.0.0.4  fast, but serves a changed byte in every test file and in the
#              downloaded file
#   127.0.0.5  dead: nothing listens there
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
velquist=$BUILD_DIR/cmd/velquist/velquist
edgefarm=$BUILD_DIR/tools/edgefarm/velquist-edgefarm
# Installs what the program and the edge farm need (the tests' packages and
# targets are scripts/test.sh's business) and brings those two up to date;
# the output is shown only when something fails.
mkdir -p out
echo "demo: setting up and building velquist and the edge farm (first time: a minute or two)..."
if ! SETUP_SCOPE=program BUILD_DIR=$BUILD_DIR bash scripts/setup.sh >out/setup.log 2>&1; then
  cat out/setup.log >&2
  echo "demo: set-up failed (full log: out/setup.log)" >&2
  exit 1
fi

state=$(mktemp -d)
farm_pid=""
cleanup() {
  if [ -n "$farm_pid" ]; then
    kill "$farm_pid" 2>/dev/null || true
    wait "$farm_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

download=/gen/33554432.bin
flip=""
for f in /files/speed-test-8m-v1.bin /files/speed-test-32m-v2-part-0{1,2,3,4,5,6,7,8}.bin $download; do
  flip+=",fault=flip@$f"
done

coproc FARM { exec "$edgefarm" --state-dir "$state" --deploy --gen \
  --edge "127.0.0.1,rate=1572864,delay=120,cache=MISS" \
  --edge "127.0.0.2,rate=41943040,delay=5,cache=HIT" \
  --edge "127.0.0.3,rate=10485760,delay=20,cache=HIT" \
  --edge "127.0.0.4,rate=41943040,delay=25,cache=HIT$flip" 2>"$state/farm.err"; }
farm_pid=$FARM_PID
ready=""
if ! read -r -t 30 ready <&"${FARM[0]}"; then
  echo "demo: the local edge farm did not start:" >&2
  cat "$state/farm.err" >&2
  exit 1
fi
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$ready")
ca=$(sed -n 's/.* ca=\(.*\)$/\1/p' <<<"$ready")

mkdir -p out/demo-cache
echo "demo: site https://localhost:$port (edges 127.0.0.1-127.0.0.5 on loopback)"
SSL_CERT_FILE="$ca" XDG_CACHE_HOME="$PWD/out/demo-cache" \
  "$velquist" test --no-pause --base-url "https://localhost:$port" \
  --ips 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5

echo
echo "demo: downloading https://localhost:$port$download through the same edges"
SSL_CERT_FILE="$ca" XDG_CACHE_HOME="$PWD/out/demo-cache" \
  "$velquist" get -force -o out/demo-download.bin --ips 127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5 \
  "https://localhost:$port$download"
