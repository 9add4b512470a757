#!/usr/bin/env bash
# `velquist get` against other downloaders on loopback (not a test: prints
# figures). One incompressible file is served over HTTPS by two loopback
# edges and fetched REPEAT times by each tool, in turns:
#   velquist  get -connections 8 (host "localhost" = 127.0.0.1, --ips 127.0.0.2)
#   aria2c    -x8 -s8 -k8M, both edges as mirrors
#   axel      -n8, both edges as mirrors
#   curl      one connection
# Every output's SHA-256 is checked: a wrong file fails the benchmark. Per
# tool it prints the medians of throughput (MiB/s, the whole command
# included), CPU seconds per GiB (user + sys) and peak RSS, and velquist's
# ratios to aria2c.
#
# The peers reach the edges by address, so they are not given a name they
# could verify and run without certificate checks; velquist verifies.
#
#   bench/get.sh [BUILD_DIR]
#   MODE=farm  every connection paced at RATE bytes/s by the edge farm (default)
#   MODE=nginx nginx with HTTP/2, unlimited
#   SIZE_MIB=1024 REPEAT=3 RATE=20971520 TOOLS="velquist aria2c axel curl"
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
mode="${MODE:-farm}"
size_mib="${SIZE_MIB:-1024}"
repeat="${REPEAT:-3}"
RATE="${RATE:-20971520}"
tools="${TOOLS:-velquist aria2c axel curl}"
velquist="$build/cmd/velquist/velquist"
for bin in "$velquist" "$build/tools/edgefarm/velquist-edgefarm"; do
  [[ -x "$bin" ]] || { echo "missing $bin; build first: bash scripts/setup.sh" >&2; exit 2; }
done
source "$root/scripts/packages.sh"
install_packages aria2 axel curl

work="$(mktemp -d /tmp/velquist-getbench-XXXXXX)"
source "$root/bench/serve.sh"
trap 'serve_stop; rm -rf "$work"' EXIT INT TERM
serve_file "$mode" "$size_mib" "$work" "$build"
out="$work/out.bin"

run_tool() {
  case "$1" in
    velquist)
      SSL_CERT_FILE="$ca" XDG_CACHE_HOME="$work/cache" \
        "$velquist" get -connections 8 --ips 127.0.0.2 -o "$out" "$url" >/dev/null ;;
    aria2c)
      aria2c -q -x8 -s8 -k8M --check-certificate=false --allow-overwrite=true --auto-file-renaming=false \
        --file-allocation=none -d "$work" -o out.bin "$url_edge1" "$url_edge2" ;;
    axel)
      axel -q -k -n8 -o "$out" "$url_edge1" "$url_edge2" >/dev/null ;;
    curl)
      curl -sS -k -o "$out" "$url_edge1" ;;
  esac
}

echo "mode=$mode size=${size_mib} MiB repeat=$repeat$([[ $mode == farm ]] && echo " rate=$RATE B/s per connection")"
declare -A med_speed med_cpu med_rss
for tool in $tools; do
  rows=()
  for i in $(seq "$repeat"); do
    rm -rf "$out" "$out".* "$work/cache" "$work"/out.bin.aria2
    start=$(date +%s.%N)
    /usr/bin/time -f "%U %S %M" -o "$work/time" bash -c "$(declare -f run_tool); $(declare -p ca url url_edge1 url_edge2 out work velquist); run_tool $tool"
    end=$(date +%s.%N)
    got=$(sha256sum "$out" | cut -d' ' -f1)
    if [[ "$got" != "$want" ]]; then echo "$tool run $i: WRONG FILE (sha256 $got, want $want)" >&2; exit 1; fi
    read -r user sys rss <"$work/time"
    rows+=("$(awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v m="$rss" -v n="$size_mib" \
      'BEGIN { printf "%.1f %.3f %.1f", n/(e-s), (u+y)/(n/1024), m/1024 }')")
  done
  med() { printf '%s\n' "${rows[@]}" | awk -v k="$1" '{print $k}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  med_speed[$tool]=$(med 1); med_cpu[$tool]=$(med 2); med_rss[$tool]=$(med 3)
  echo "  $tool: ${rows[*]}" >&2
done

printf '\n%-10s %10s %12s %10s\n' tool MiB/s "CPU s/GiB" "RSS MiB"
for tool in $tools; do
  printf '%-10s %10s %12s %10s\n' "$tool" "${med_speed[$tool]}" "${med_cpu[$tool]}" "${med_rss[$tool]}"
done
if [[ -n "${med_speed[velquist]:-}" && -n "${med_speed[aria2c]:-}" ]]; then
  awk -v a="${med_speed[velquist]}" -v b="${med_speed[aria2c]}" -v c="${med_cpu[velquist]}" -v d="${med_cpu[aria2c]}" \
    'BEGIN { printf "\nvelquist / aria2c: throughput %.2f x, CPU per GiB %.2f x\n", a/b, c/d }'
fi
