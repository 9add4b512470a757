#!/usr/bin/env bash
# `velquist get` over edges of mixed speed and health, against other
# downloaders (not a test: prints figures). Each set-up runs its own edge farm
# on loopback, the best edge always on 127.0.0.1 (the address "localhost"
# resolves to), and fetches one /gen file four ways, every run bounded by
# RUN_LIMIT seconds and its output's SHA-256 checked:
#   all        velquist get, every edge of the set-up as a candidate (--ips)
#   best       velquist get through the best edge alone (no --ips)
#   aria2c     every edge as a mirror URL, then (aria2c-1) the best alone
#   axel       likewise
# Set-ups (sizes as bytes of /gen; N connections for every tool):
#   mixed      per-connection rates 40, 10 and 1.5 MiB/s; 64 MiB; 4 connections
#   slow       43 MiB/s and 150 KB/s per connection; 40 MiB
#   stall      unlimited, and an edge whose every chunk stalls after 2 MiB; 300 MiB
#   trickle    unlimited, and an edge whose every chunk trickles (1 B/s) after 2 MiB; 40 MiB
#   blackhole  20 good addresses and, between them, 20 that take TCP and never
#              answer TLS; 40 MiB
#   caps       three edges, each capped at CAP bytes/s in total; 64 MiB
#   equal      three edges at 20 MiB/s per connection (control); 64 MiB
# Wall time of the whole command (candidates, pre-screen and samples
# included). The peers reach the edges by address (they cannot pin a name to
# an address), so they run without certificate checks; velquist verifies.
# A run that hits RUN_LIMIT is shown as ">LIMIT" and counts as failing its goal.
#
#   bench/edges.sh [BUILD_DIR]
#   SETUPS="mixed slow stall trickle blackhole caps equal" REPEAT=1 RUN_LIMIT=180
#   CAP=10485760 TOOLS="all best aria2c aria2c-1 axel axel-1"
#   CONNS=N   every set-up with N connections (each tool) instead of its own
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
setups="${SETUPS:-mixed slow stall trickle blackhole caps equal}"
repeat="${REPEAT:-1}"
run_limit="${RUN_LIMIT:-180}"
cap="${CAP:-10485760}"
tools="${TOOLS:-all best aria2c aria2c-1 axel axel-1}"
velquist="$build/cmd/velquist/velquist"
farm_bin="$build/tools/edgefarm/velquist-edgefarm"
for bin in "$velquist" "$farm_bin"; do
  [[ -x "$bin" ]] || { echo "missing $bin; build first: bash scripts/setup.sh" >&2; exit 2; }
done
source "$root/scripts/packages.sh"
source "$root/bench/figures.sh"
source "$root/bench/gen_digest.sh"
source "$root/bench/farm.sh"
install_packages aria2 axel

work="$(mktemp -d /tmp/velquist-edgebench-XXXXXX)"
trap 'farm_stop; rm -rf "$work"' EXIT INT TERM

MiB=1048576
# Per set-up: the file size, the connection count and the edge specs (the
# first one is the best edge, on 127.0.0.1).
setup_edges() {
  edges=()
  case "$1" in
    mixed) size=$((64 * MiB)); conns=4
      edges=("127.0.0.1,rate=$((40 * MiB))" "127.0.0.2,rate=$((10 * MiB))" "127.0.0.3,rate=$((3 * MiB / 2))") ;;
    slow) size=$((40 * MiB)); conns=4
      edges=("127.0.0.1,rate=$((43 * MiB))" "127.0.0.2,rate=150000") ;;
    # Probes ask for at most 1 MiB, so the bad edges pass them and fail on chunks.
    stall) size=$((300 * MiB)); conns=4
      edges=("127.0.0.1" "127.0.0.2,fault=stallbody:$((2 * MiB))") ;;
    trickle) size=$((40 * MiB)); conns=4
      edges=("127.0.0.1" "127.0.0.2,fault=trickle:$((2 * MiB))") ;;
    blackhole) size=$((40 * MiB)); conns=4
      local i
      # Interleaved, so a downloader that takes the first few mirrors meets
      # black holes too.
      for i in $(seq 1 40); do
        if ((i % 2)); then edges+=("127.0.0.$i"); else edges+=("127.0.0.$i,fault=silent"); fi
      done ;;
    caps) size=$((64 * MiB)); conns=8
      edges=("127.0.0.1,cap=$cap" "127.0.0.2,cap=$cap" "127.0.0.3,cap=$cap") ;;
    equal) size=$((64 * MiB)); conns=4
      edges=("127.0.0.1,rate=$((20 * MiB))" "127.0.0.2,rate=$((20 * MiB))" "127.0.0.3,rate=$((20 * MiB))") ;;
    *) echo "unknown set-up $1" >&2; exit 2 ;;
  esac
}

# Runs one tool once; prints its wall time in seconds, ">LIMIT" when it ran
# out of time, or "FAIL" (a wrong or missing file, or an error exit).
run_once() {
  local tool=$1 out="$work/out.bin" start end rc=0
  local path="/gen/$size.bin" ips="" mirrors=() e addr
  for e in "${edges[@]}"; do
    addr=${e%%,*}
    mirrors+=("https://$addr:$port$path")
    [[ "$addr" == 127.0.0.1 ]] || ips+="${ips:+,}$addr"
  done
  rm -rf "$out" "$out".* "$work/cache" "$work/out.bin.aria2"
  start=$(date +%s.%N)
  case "$tool" in
    all)
      SSL_CERT_FILE="$ca" SSL_CERT_DIR= XDG_CACHE_HOME="$work/cache" HOME="$work" timeout "$run_limit" \
        "$velquist" get -connections "$conns" --ips "$ips" -o "$out" "https://localhost:$port$path" \
        >"$work/last.log" 2>&1 || rc=$? ;;
    best)
      SSL_CERT_FILE="$ca" SSL_CERT_DIR= XDG_CACHE_HOME="$work/cache" HOME="$work" timeout "$run_limit" \
        "$velquist" get -connections "$conns" -o "$out" "https://localhost:$port$path" \
        >"$work/last.log" 2>&1 || rc=$? ;;
    aria2c | aria2c-1)
      [[ "$tool" == aria2c ]] || mirrors=("${mirrors[0]}")
      timeout "$run_limit" aria2c -q -x "$conns" -s "$conns" -k 1M --check-certificate=false \
        --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
        -d "$work" -o out.bin "${mirrors[@]}" >"$work/last.log" 2>&1 || rc=$? ;;
    axel | axel-1)
      [[ "$tool" == axel ]] || mirrors=("${mirrors[0]}")
      timeout "$run_limit" axel -q -k -n "$conns" -o "$out" "${mirrors[@]}" >"$work/last.log" 2>&1 || rc=$? ;;
  esac
  end=$(date +%s.%N)
  if ((rc == 124)); then echo ">$run_limit"; return; fi
  if ((rc != 0)) || [[ ! -f "$out" ]] || [[ "$(sha256sum "$out" | cut -d' ' -f1)" != "$want" ]]; then
    echo "FAIL"
    return
  fi
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }'
}

declare -A result
echo "edge set-ups: $setups; repeat=$repeat; run limit ${run_limit}s; cap=$cap B/s per capped edge" >&2
for s in $setups; do
  setup_edges "$s"
  conns=${CONNS:-$conns}
  farm_start "$farm_bin" "$work" "${edges[@]}" || exit 1
  want=$(gen_digest "$size")
  for tool in $tools; do
    figures=()
    for i in $(seq "$repeat"); do figures+=("$(run_once "$tool")"); done
    result[$s,$tool]=$(median "${figures[@]}")
    echo "  $s $tool: ${figures[*]}" >&2
  done
  farm_stop
done

# goal SETUP: the goal's text and whether it was met.
goal() {
  local s=$1 a b r1 r2
  a=$(num "${result[$s,all]:-}"); b=$(num "${result[$s,best]:-}")
  r1=$(num "${result[$s,aria2c]:-}"); r2=$(num "${result[$s,axel]:-}")
  [[ -n "$a" && -n "$b" ]] || { echo "- no figure"; return; }
  case "$s" in
    mixed) awk -v a="$a" -v b="$b" -v x="${r1:-1e9}" -v y="${r2:-1e9}" 'BEGIN {
        ok = (a <= 1.15 * b && a < x && a < y)
        printf "all/best %.2f (<= 1.15), ahead of aria2c and axel: %s", a / b, ok ? "met" : "NOT met" }' ;;
    slow | stall | trickle | blackhole) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "all - best %+.1f s (<= +3 s): %s", a - b, (a - b <= 3) ? "met" : "NOT met" }' ;;
    caps) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "speed all/one %.2f x (>= 2.8): %s", b / a, (b / a >= 2.8) ? "met" : "NOT met" }' ;;
    equal) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "all/best %.2f (<= 1.1): %s", a / b, (a <= 1.1 * b) ? "met" : "NOT met" }' ;;
  esac
}

printf '\nseconds per download (median of %s; the whole command)\n' "$repeat"
printf '%-10s' set-up
for tool in $tools; do printf ' %9s' "$tool"; done
printf '  %s\n' goal
for s in $setups; do
  printf '%-10s' "$s"
  for tool in $tools; do printf ' %9s' "${result[$s,$tool]:--}"; done
  printf '  %s\n' "$(goal "$s")"
done
