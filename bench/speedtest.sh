#!/usr/bin/env bash
# Benchmark of the whole speed test against the local edge farm (loopback
# only). Not a test: it prints figures and asserts nothing.
#
# 1. For each edge paced at a known per-connection rate, runs
#    `velquist test` with that edge as the only live candidate and prints the
#    configured rate beside the reported single-connection speed and the
#    stable concurrent speed (which at N connections can reach N x rate).
# 2. Runs one test with 10 candidates of which 3 are dead and prints its wall
#    time.
#
#   bench/speedtest.sh [BUILD_DIR]          (default: build)
#   RATES="4194304 8388608" CONNECTIONS=4 bench/speedtest.sh build
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
rates=(${RATES:-2097152 4194304 8388608 16777216})
connections="${CONNECTIONS:-4}"
velquist="$build/cmd/velquist/velquist"
edgefarm="$build/tools/edgefarm/velquist-edgefarm"
for bin in "$velquist" "$edgefarm"; do
  if [[ ! -x "$bin" ]]; then
    echo "missing $bin; build it first: ninja -C $build velquist velquist-edgefarm" >&2
    exit 2
  fi
done

state="$(mktemp -d)"
farm_pid=""
cleanup() {
  if [[ -n "$farm_pid" ]]; then
    kill "$farm_pid" 2>/dev/null || true
    wait "$farm_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT INT TERM

# Paced edges on 127.0.0.10+i; unpaced live edges for the wall-time run on
# 127.0.0.20..26. 127.0.0.1 (what DNS gives for localhost) is not served, so
# it is a dead candidate in every run.
edges=()
for i in "${!rates[@]}"; do edges+=(--edge "127.0.0.$((10 + i)),rate=${rates[$i]},cache=HIT"); done
for i in 0 1 2 3 4 5 6; do edges+=(--edge "127.0.0.$((20 + i)),rate=$((8 << 20)),delay=$((i * 10)),cache=HIT"); done

coproc FARM { exec "$edgefarm" --state-dir "$state" --deploy "${edges[@]}" 2>"$state/farm.err"; }
farm_pid=$FARM_PID
if ! read -r -t 30 ready <&"${FARM[0]}"; then
  echo "the farm did not start:" >&2
  cat "$state/farm.err" >&2
  exit 1
fi
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$ready")
ca=$(sed -n 's/.* ca=\(.*\)$/\1/p' <<<"$ready")
base="https://localhost:$port"

run_test() {  # run_test IPS -> prints velquist's output
  local cache
  cache="$(mktemp -d "$state/cache.XXXXXX")"
  SSL_CERT_FILE="$ca" XDG_CACHE_HOME="$cache" "$velquist" test --no-pause --base-url "$base" \
    --connections "$connections" --ips "$1" </dev/null || true
}

mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB/s", b / 1048576 }'; }

echo "speed test benchmark: $connections connections, farm at $base"
printf '%-12s %-14s %-16s %-14s %-18s\n' edge "rate/conn" "single (report)" "N x rate" "stable (report)"
for i in "${!rates[@]}"; do
  ip="127.0.0.$((10 + i))"
  out="$(run_test "$ip")"
  single=$(sed -n 's/^  单连接速度：\(.*\)\/s$/\1/p' <<<"$out")
  stable=$(sed -n 's/^  稳定并发速度：\([^/]*\)\/s.*/\1/p' <<<"$out")
  printf '%-12s %-14s %-16s %-14s %-18s\n' "$ip" "$(mib "${rates[$i]}")" "${single:-failed}/s" \
    "$(mib $((rates[i] * connections)))" "${stable:-failed}/s"
done

# 10 candidates: 127.0.0.1 (DNS) and 2 more dead, 7 live.
ips="127.0.0.20,127.0.0.21,127.0.0.22,127.0.0.23,127.0.0.24,127.0.0.25,127.0.0.26,127.0.0.250,127.0.0.251"
start=$(date +%s.%N)
out="$(run_test "$ips")"
end=$(date +%s.%N)
passed=$(sed -n 's/^      \(通过：.*\)$/\1/p' <<<"$out")
best=$(sed -n 's/^  推荐入口：\(.*\)$/\1/p' <<<"$out")
echo
echo "10 candidates, 3 dead: pre-screen $passed; recommended ${best:-none}; wall time $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }')"
