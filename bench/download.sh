#!/usr/bin/env bash
# Benchmark of the download engine alone on loopback (not a test: prints
# figures). Downloads one file REPEAT times with download_fetch_tool through
# two loopback edges, checks every output's SHA-256, and prints per run and as
# medians: throughput, CPU seconds per GiB (user + sys of the downloading
# process) and peak RSS.
#
#   bench/download.sh [BUILD_DIR]
#   MODE=nginx (default: HTTP/2, unlimited) | MODE=farm (RATE bytes/s per connection)
#   SIZE_MIB=1024 WORKERS=8 REPEAT=3 RATE=20971520
#   WRAP="perf record -g -o /tmp/dl.perf" REPEAT=1 bench/download.sh   (profile)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
mode="${MODE:-nginx}"
size_mib="${SIZE_MIB:-1024}"
workers="${WORKERS:-8}"
repeat="${REPEAT:-3}"
RATE="${RATE:-20971520}"
tool="${TOOL:-$build/internal/download/download_fetch_tool}"
for bin in "$tool" "$build/tools/edgefarm/velquist-edgefarm"; do
  [[ -x "$bin" ]] || { echo "missing $bin; build first: ninja -C $build download_fetch_tool velquist-edgefarm" >&2; exit 2; }
done

work="$(mktemp -d /tmp/velquist-bench-XXXXXX)"
source "$root/bench/serve.sh"
trap 'serve_stop; rm -rf "$work"' EXIT INT TERM
serve_file "$mode" "$size_mib" "$work" "$build"

echo "mode=$mode size=${size_mib} MiB workers=$workers repeat=$repeat$([[ $mode == farm ]] && echo " rate=$RATE B/s per connection")"
printf '%-4s %10s %12s %10s\n' run MiB/s "CPU s/GiB" "RSS MiB"
results=()
for i in $(seq "$repeat"); do
  rm -f "$work/out.bin" "$work/out.bin.part" "$work/out.bin.state.json"
  start=$(date +%s.%N)
  line=$(SSL_CERT_FILE="$ca" /usr/bin/time -f "%U %S %M" -o "$work/time" \
    ${WRAP:-} "$tool" "$url" "$work/out.bin" "$workers" 127.0.0.1 127.0.0.2)
  end=$(date +%s.%N)
  got=$(awk '{print $2}' <<<"$line")
  if [[ "$got" != "$want" ]]; then echo "run $i: WRONG DIGEST $got (want $want)" >&2; exit 1; fi
  read -r user sys rss <"$work/time"
  r=$(awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v m="$rss" -v n="$size_mib" \
    'BEGIN { printf "%.1f %.3f %.1f", n/(e-s), (u+y)/(n/1024), m/1024 }')
  results+=("$r")
  printf '%-4s %10s %12s %10s\n' "$i" $r
done
med() { printf '%s\n' "${results[@]}" | awk -v k="$1" '{print $k}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-4s %10s %12s %10s\n' med "$(med 1)" "$(med 2)" "$(med 3)"
