#!/usr/bin/env bash
# Benchmark of the chunked download over edges of mixed speed (not a test:
# prints figures). The edge farm serves one file on three loopback edges, each
# connection paced at its edge's rate; download_fetch_tool fetches it through
# all three (best first, as get orders them), through all three with their
# speeds given as sample speeds, and through the best edge alone. Runs are
# interleaved; every output's SHA-256 is checked; prints medians in seconds.
#
#   bench/mixed.sh [BUILD_DIR]
#   SIZE_MIB=64 WORKERS=4 REPEAT=3 RATES="41943040 10485760 1572864"
#   OTHER=/path/to/another/download_fetch_tool   (compared side by side;
#         its "seeded" runs are left out when it takes no speeds)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/gen_digest.sh"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
size_mib="${SIZE_MIB:-64}"
workers="${WORKERS:-4}"
repeat="${REPEAT:-3}"
read -r -a rates <<<"${RATES:-41943040 10485760 1572864}"
tool="$build/internal/download/download_fetch_tool"
farm_bin="$build/tools/edgefarm/velquist-edgefarm"
for bin in "$tool" "$farm_bin"; do
  [[ -x "$bin" ]] || { echo "missing $bin; build first: cmake --build $build --target download_fetch_tool velquist-edgefarm" >&2; exit 2; }
done

work="$(mktemp -d /tmp/velquist-mixed-XXXXXX)"
source "$root/bench/farm.sh"
trap 'farm_stop; rm -rf "$work"' EXIT INT TERM

edges=() specs=()
for i in "${!rates[@]}"; do
  edges+=("127.0.0.$((i + 1))")
  specs+=("127.0.0.$((i + 1)),rate=${rates[$i]}")
done
farm_start "$farm_bin" "$work" "${specs[@]}" || exit 1
bytes=$((size_mib * 1048576))
url="https://localhost:$port/gen/$bytes.bin"

seeded=()
for i in "${!edges[@]}"; do seeded+=("${edges[$i]}=${rates[$i]}"); done
declare -A setup_edges=([all]="${edges[*]}" [seeded]="${seeded[*]}" [best]="${edges[0]}")
setups=(all seeded best)
declare -A tools=([new]="$tool")
[[ -n "${OTHER:-}" ]] && tools[other]="$OTHER"

# The digest of the farm's pattern (byte i = (i*31+7) mod 251), streamed.
want=$(gen_digest "$bytes")
declare -A times
echo "size=${size_mib} MiB workers=$workers repeat=$repeat rates (B/s per connection): ${rates[*]}"
for i in $(seq "$repeat"); do
  for t in "${!tools[@]}"; do
    for s in "${setups[@]}"; do
      [[ "$t" == other && "$s" == seeded ]] && continue
      rm -f "$work/out.bin" "$work/out.bin.part" "$work/out.bin.state.json"
      start=$(date +%s.%N)
      # shellcheck disable=SC2086  # the edge list splits on purpose
      line=$(SSL_CERT_FILE="$ca" "${tools[$t]}" "$url" "$work/out.bin" "$workers" ${setup_edges[$s]})
      end=$(date +%s.%N)
      got=$(awk '{print $2}' <<<"$line")
      [[ "$got" == "$want" ]] || { echo "$t/$s run $i: WRONG DIGEST $got (want $want)" >&2; exit 1; }
      secs=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
      times[$t/$s]+="$secs "
      printf '%-6s %-7s run %d: %6s s\n' "$t" "$s" "$i" "$secs"
    done
  done
done
med() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '\n%-6s %10s %10s %10s\n' tool all seeded best
for t in "${!tools[@]}"; do
  printf '%-6s %10s %10s %10s\n' "$t" "$(med "${times[$t/all]:-}")" "$(med "${times[$t/seeded]:-}")" \
    "$(med "${times[$t/best]:-}")"
done
