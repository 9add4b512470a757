#!/usr/bin/env bash
# `velquist get` against other downloaders on loopback (not a test: prints
# figures). One incompressible file is served over HTTPS by two loopback
# edges and fetched REPEAT times by each tool, the tools taking turns run by
# run so that a change in the machine's load falls on all of them alike:
#   velquist  get -connections 8 (host "localhost" = 127.0.0.1, --ips 127.0.0.2)
#   aria2c    -x8 -s8 -k8M, both edges as mirrors
#   axel      -n8, both edges as mirrors
#   curl      one connection
# Every output's SHA-256 is checked: a wrong file fails the benchmark. Per
# tool it prints the medians of throughput (MiB/s, the whole command
# included), CPU seconds per GiB (user + sys), peak RSS and context switches
# per GiB (voluntary + involuntary), and from one more counting run per tool
# under strace the waits for events per GiB (poll, ppoll, select, pselect6,
# epoll_wait, epoll_pwait: each return is a wake-up). velquist computes the
# SHA-256 of the whole file, which the others do not: after each of its runs
# `openssl dgst -sha256` hashes the output once more (the same OpenSSL code,
# the file read from the page cache as velquist's hasher reads it), and
# "w/o SHA" is the median of velquist's CPU less that hash's. Then
# velquist's ratios to aria2c and curl.
#
# The peers reach the edges by address, so they are not given a name they
# could verify and run without certificate checks; velquist verifies.
#
#   bench/get.sh [BUILD_DIR]
#   MODE=farm  every connection paced at RATE bytes/s by the edge farm (default)
#   MODE=nginx nginx with HTTP/2, unlimited; NGINX_WORKERS=4 its worker processes
#   SIZE_MIB=1024 REPEAT=3 RATE=20971520 TOOLS="velquist aria2c axel curl"
#   COUNT=0    skips the strace runs (their column shows "-")
#   OUT_DIR=/dev/shm  where the tools write (default: the work directory).
#              velquist flushes the finished file to the device before it
#              moves it into place, the others do not: where the disk is
#              slower than loopback, that flush sets velquist's time. On
#              tmpfs the flush costs nothing, and the figures compare the
#              transfers alone.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
mode="${MODE:-farm}"
size_mib="${SIZE_MIB:-1024}"
repeat="${REPEAT:-3}"
RATE="${RATE:-20971520}"
tools="${TOOLS:-velquist aria2c axel curl}"
count="${COUNT:-1}"
velquist="$build/cmd/velquist/velquist"
for bin in "$velquist" "$build/tools/edgefarm/velquist-edgefarm"; do
  [[ -x "$bin" ]] || { echo "missing $bin; build first: bash scripts/setup.sh" >&2; exit 2; }
done
source "$root/scripts/packages.sh"
install_packages aria2 axel curl
[[ "$count" == 0 ]] || install_packages strace

work="$(mktemp -d /tmp/velquist-getbench-XXXXXX)"
source "$root/bench/serve.sh"
out_dir=
trap 'serve_stop; rm -rf "$work" ${out_dir:+"$out_dir"}' EXIT INT TERM
serve_file "$mode" "$size_mib" "$work" "$build"
out_dir="$(mktemp -d "${OUT_DIR:-$work}/out-XXXXXX")"
out="$out_dir/out.bin"
gib=$(awk -v n="$size_mib" 'BEGIN { print n / 1024 }')

# $wrap (unquoted, may be empty) goes before the tool's command.
run_tool() {
  case "$1" in
    velquist)
      SSL_CERT_FILE="$ca" XDG_CACHE_HOME="$work/cache" \
        $wrap "$velquist" get -connections 8 --ips 127.0.0.2 -o "$out" "$url" >/dev/null ;;
    aria2c)
      $wrap aria2c -q -x8 -s8 -k8M --check-certificate=false --allow-overwrite=true --auto-file-renaming=false \
        --file-allocation=none -d "$out_dir" -o out.bin "$url_edge1" "$url_edge2" ;;
    axel)
      $wrap axel -q -k -n8 -o "$out" "$url_edge1" "$url_edge2" >/dev/null ;;
    curl)
      $wrap curl -sS -k -o "$out" "$url_edge1" ;;
  esac
}

# Runs one tool once with `wrap` before it, under /usr/bin/time, and checks its output.
run_once() {
  local tool=$1 wrap=$2
  rm -rf "$out" "$out".* "$work/cache"
  # Timed here, not around the check below: the check's hash would add the
  # same seconds to every tool and pull their ratios towards 1.
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M %w %c" -o "$work/time" \
    bash -c "$(declare -f run_tool); $(declare -p ca url url_edge1 url_edge2 out out_dir work velquist wrap); run_tool $tool"
  end=$(date +%s.%N)
  local got
  got=$(sha256sum "$out" | cut -d' ' -f1)
  if [[ "$got" != "$want" ]]; then echo "$tool: WRONG FILE (sha256 $got, want $want)" >&2; exit 1; fi
}

echo "mode=$mode size=${size_mib} MiB repeat=$repeat$([[ $mode == farm ]] && echo " rate=$RATE B/s per connection") output in ${OUT_DIR:-the work directory}"
declare -A rows
for i in $(seq "$repeat"); do
  for tool in $tools; do
    run_once "$tool" ""
    read -r user sys rss vol invol <"$work/time"
    hash_cpu=0
    if [[ "$tool" == velquist ]]; then
      /usr/bin/time -f "%U %S" -o "$work/hashtime" openssl dgst -sha256 "$out" >/dev/null
      hash_cpu=$(awk '{ print $1 + $2 }' "$work/hashtime")
    fi
    row=$(awk -v s="$start" -v e="$end" -v u="$user" -v y="$sys" -v m="$rss" -v v="$vol" -v c="$invol" -v n="$size_mib" -v g="$gib" -v h="$hash_cpu" \
      'BEGIN { printf "%.1f %.3f %.1f %.0f %.3f", n/(e-s), (u+y)/g, m/1024, (v+c)/g, (u+y-h)/g }')
    rows[$tool]+="$row"$'\n'
    echo "  run $i $tool: $row (MiB/s, CPU s/GiB, RSS MiB, switches/GiB, CPU s/GiB w/o SHA)" >&2
  done
done

declare -A wakeups
if [[ "$count" != 0 ]]; then
  for tool in $tools; do
    run_once "$tool" "strace -f -c -o $work/strace -e trace=poll,ppoll,select,pselect6,epoll_wait,epoll_pwait"
    # The "total" line: % time, seconds, usecs/call, calls, [errors,] total.
    wakeups[$tool]=$(awk -v g="$gib" '$NF == "total" { printf "%.0f", $4 / g }' "$work/strace")
  done
fi

med() { printf '%s' "${rows[$1]}" | awk -v k="$2" 'NF {print $k}' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
declare -A med_speed med_cpu
printf '\n%-10s %8s %10s %10s %8s %12s %12s\n' tool MiB/s "CPU s/GiB" "w/o SHA" "RSS MiB" "wake-ups/GiB" "switches/GiB"
for tool in $tools; do
  med_speed[$tool]=$(med "$tool" 1)
  med_cpu[$tool]=$(med "$tool" 2)
  no_sha=-
  [[ "$tool" == velquist ]] && no_sha=$(med "$tool" 5)
  printf '%-10s %8s %10s %10s %8s %12s %12s\n' "$tool" "${med_speed[$tool]}" "${med_cpu[$tool]}" "$no_sha" \
    "$(med "$tool" 3)" "${wakeups[$tool]:--}" "$(med "$tool" 4)"
done
for peer in aria2c curl; do
  if [[ -n "${med_speed[velquist]:-}" && -n "${med_speed[$peer]:-}" ]]; then
    awk -v p="$peer" -v a="${med_speed[velquist]}" -v b="${med_speed[$peer]}" -v c="${med_cpu[velquist]}" -v d="${med_cpu[$peer]}" \
      -v w="${wakeups[velquist]:-}" -v x="${wakeups[$peer]:-}" \
      'BEGIN { printf "velquist / %s: throughput %.2f x, CPU per GiB %.2f x", p, a/b, c/d
               if (w != "" && x > 0) printf ", wake-ups per GiB %.2f x", w/x
               printf "\n" }'
  fi
done
