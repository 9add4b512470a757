#!/usr/bin/env bash
# Benchmark of the four probes against the local edge farm (loopback only).
#
# Starts velquist-edgefarm with one edge paced at RATE bytes per second per
# connection and one unpaced edge, then runs probe_bench for each probe and
# prints the speed each probe reports next to the pacing, and the client's
# CPU time per MiB moved. Not a test: it prints figures and asserts nothing.
#
#   bench/probes.sh [BUILD_DIR]      (default: build)
#   RATE=4194304 REPEAT=3 CONNECTIONS=4 bench/probes.sh build-probes
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
rate="${RATE:-4194304}"
repeat="${REPEAT:-3}"
connections="${CONNECTIONS:-4}"
farm_bin="$build/tools/edgefarm/velquist-edgefarm"
bench_bin="$build/internal/probe/probe_bench"
for bin in "$farm_bin" "$bench_bin"; do
  if [[ ! -x "$bin" ]]; then
    echo "missing $bin; build it first: ninja -C $build velquist-edgefarm probe_bench" >&2
    exit 2
  fi
done

paced=127.0.0.2
unpaced=127.0.0.3
state="$(mktemp -d)"
farm_pid=""
cleanup() {
  if [[ -n "$farm_pid" ]]; then
    kill "$farm_pid" 2>/dev/null || true
    wait "$farm_pid" 2>/dev/null || true
  fi
  exec 3>&- 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

# The farm's standard input is a pipe held by this script, so the farm also
# ends if the script dies without running its trap.
mkfifo "$state/stdin"
"$farm_bin" --state-dir "$state" --deploy --exit-on-stdin-eof \
  --edge "$paced,rate=$rate" --edge "$unpaced" <"$state/stdin" >"$state/out" 2>"$state/err" &
farm_pid=$!
exec 3>"$state/stdin"

ready=""
for _ in $(seq 100); do
  ready="$(grep -m1 '^READY ' "$state/out" || true)"
  [[ -n "$ready" ]] && break
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  echo "the edge farm did not start:" >&2
  cat "$state/err" >&2
  exit 1
fi
port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$ready")"
ca="$(sed -n 's/.*ca=\([^ ]*\).*/\1/p' <<<"$ready")"
export SSL_CERT_FILE="$ca"
base="https://localhost:$port"

mib() { awk -v b="$1" 'BEGIN { printf "%.3f", b / 1048576 }'; }

echo "edge farm on port $port; paced edge $paced at $(mib "$rate") MiB/s per connection"
echo "probe_bench runs per case: $repeat; concurrent probe connections: $connections"
echo
echo "== reported speed against the pacing (paced edge) =="
echo "   health: bytes/duration of its 64 KiB read (it reports no speed itself)"
echo "   concurrent: expected about connections x pacing = $(mib $((rate * connections))) MiB/s"
for probe in health baseline concurrent range; do
  "$bench_bin" "$probe" "$base" "$paced" "$connections" "$repeat" || true
done
echo
echo "== client CPU per MiB (unpaced edge) =="
for probe in baseline concurrent range; do
  "$bench_bin" "$probe" "$base" "$unpaced" "$connections" "$repeat" || true
done
