#!/usr/bin/env bash
# `velquist test` over long, lossy links (not a test: prints figures). The
# links, names, certificate and nginx are longhaul.sh's (read its head); the
# site serves the nine deployment files. Per set-up, REPEAT runs, each:
#   curl    per edge at once, on its own link: four parallel requests (one
#           4 MiB segment each) and, after them,
#           one HTTP/2 connection for the 8 MiB test file, each bounded by
#           CURL_LIMIT seconds; the rate is what arrived over the time taken
#   test    velquist test, DNS gives edge 1, --ips the others, a fresh cache
#           (no history) per run; then, with HISTORY=1, once more on the
#           history the last run left
# Per run: the recommendation, whether its edge's four-range curl rate is
# within 10 % of the best edge's, every speed velquist reported beside
# curl's on the same edge (stage 4's single-connection speed against the one
# connection, the stable concurrent speed against the four ranges), each
# stage's seconds from the start, the baselines cut at their limit, and the
# TCP connections per edge with how many of them resumed a TLS session.
#
# Set-ups (per edge: round trip, rate cap server to client, loss; the DNS
# edge first):
#   tlossy   200 +-10 ms: 5, 20 and 10 Mbit/s, 0.5 % loss each
#   tmixed   (300 ms, 4 Mbit/s, 2 %), (180 ms, 30 Mbit/s, 0.2 %),
#            (250 ms, 10 Mbit/s, 1 %)
#   tequal   3 x (250 ms, 20 Mbit/s, no loss)
#   tfar     (150 ms, 50 Mbit/s, 0.1 %), (170 ms, 100 Mbit/s, 0.02 %): across
#            an ocean, fast enough that nothing is cut
# Goals: every run ends with a recommendation, within 10 % of the best
# edge's curl rate; a run takes no longer than the landed build's where that
# one succeeds (VELQUIST=its binary for the comparison).
#
#   sudo bench/longhaul-test.sh [BUILD_DIR]
#   SETUPS="tlossy tmixed tequal tfar" REPEAT=3 RUN_LIMIT=900 CURL_LIMIT=30
#   CONNS=4 (velquist's -connections)  HISTORY=1  LOGS=DIR  VELQUIST=PATH
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
export SETUPS="${SETUPS:-tlossy tmixed tequal tfar}"
export RUN_LIMIT="${RUN_LIMIT:-900}"
curl_limit="${CURL_LIMIT:-30}"
history_run="${HISTORY:-0}"
LONGHAUL_LIB=1
# shellcheck source=bench/longhaul.sh
source "$here/longhaul.sh"
sitegen="$build/tools/sitegen/velquist-sitegen"
[[ -x "$sitegen" ]] || { echo "missing $sitegen; build first: bash scripts/setup.sh" >&2; exit 2; }
"$sitegen" "$work/html" >/dev/null
test_conns="${CONNS:-4}"

# Bytes per second from velquist's FormatBytes text ("1.23 MiB").
to_bps() {
  awk -v t="$1" 'BEGIN { n = split(t, f, /[ _]/); if (n < 2) { print 0; exit }
    m = 1; if (f[2] ~ /^KiB/) m = 1024; else if (f[2] ~ /^MiB/) m = 1048576; else if (f[2] ~ /^GiB/) m = 1073741824
    printf "%.0f\n", f[1] * m }'
}
mbit() { awk -v b="$1" 'BEGIN { printf "%.2f", b * 8 / 1e6 }'; }

# Per edge: the four-range rate and the one-connection rate, bytes a second.
curl_rates() {
  local i k pids=()
  for i in $(seq "$n_edges"); do
    (
      local t0 t1 got=0 parts=()
      t0=$(date +%s.%N)
      for k in 0 1 2 3; do
        in_c curl --http1.1 -s -o /dev/null -m "$curl_limit" --cacert "$ca" -w '%{size_download}\n' \
          "https://e$i.test:$port/files/speed-test-32m-v2-part-0$((k + 1)).bin" >"$work/curl$i.$k" 2>/dev/null &
        parts+=($!)
      done
      for k in "${parts[@]}"; do wait "$k" || true; done
      t1=$(date +%s.%N)
      got=$(cat "$work"/curl"$i".? | awk '{ s += $1 } END { print s + 0 }')
      four=$(awk -v g="$got" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", g / (b - a) }')
      one=$(in_c curl --http2 -s -o /dev/null -m "$curl_limit" --cacert "$ca" \
        -w '%{size_download} %{time_total}\n' "https://e$i.test:$port/files/speed-test-8m-v1.bin" 2>/dev/null |
        awk '{ printf "%.0f", ($2 > 0) ? $1 / $2 : 0 }') || true
      echo "$four ${one:-0}" >"$work/rate$i"
    ) &
    pids+=($!)
  done
  for k in "${pids[@]}"; do wait "$k" || true; done
  for i in $(seq "$n_edges"); do cat "$work/rate$i"; done
}

# From a timestamped `test` log: "[N/9]" start times, the recommendation, the
# stage-4 speed per address, the stable speed, the cut baselines.
test_summary() {
  awk -F'\t' '
    $3 ~ /^\[[0-9]\/9\]/ { n = substr($3, 2, 1); st[n] = $1 }
    match($3, /^ *正在测试 [0-9]+\/[0-9]+：/) { ip = substr($3, RSTART + RLENGTH); sub(/ .*/, "", ip); cur = ip }
    cur != "" && $3 ~ /\[(完成|失败)\]/ {
      if ($3 ~ /\[完成\]/ && match($3, /[0-9.]+ [KMG]?i?B\/s/)) { sp[cur] = substr($3, RSTART, RLENGTH - 2); sub(/ /, "_", sp[cur]) }
      else sp[cur] = "failed"
      cut[cur] = ($3 ~ /时限截止/) ? 1 : 0
      cur = "" }
    match($3, /推荐入口：/) { rec = substr($3, RSTART + RLENGTH); gsub(/ /, "", rec) }
    match($3, /稳定并发速度：[0-9.]+ [KMG]?i?B/) { stable = substr($3, RSTART, RLENGTH); sub(/.*：/, "", stable) }
    END {
      printf "rec=%s\n", rec == "" ? "-" : rec
      printf "stable=%s\n", stable == "" ? "-" : stable
      s = ""; for (k = 1; k <= 9; k++) s = s (k > 1 ? "/" : "") (k in st ? st[k] : "-")
      printf "stages=%s\n", s
      for (ip in sp) printf "base %s %s %d\n", ip, sp[ip], cut[ip]
    }' "$1"
}

# Per edge from the run's access-log lines: connections, and those that
# resumed a TLS session (nginx's $ssl_session_reused on their first request).
handshakes() {
  awk -v n="$n_edges" '{ e = $1; c = $4; if (!((e, c) in seen)) { seen[e, c] = 1; conns[e]++; if ($NF == "r") res[e]++ } }
    END { for (i = 1; i <= n; i++) printf "%s%d(%d resumed)", (i > 1 ? "/" : ""), conns[i] + 0, res[i] + 0 }' "$1"
}

run_test() {
  local label=$1 start end rc=0 i ips="" lbefore
  for i in $(seq 2 "$n_edges"); do ips+="${ips:+,}10.77.$i.2"; done
  # nginx logs a request once it has ended: curl's last ones may still come.
  sleep 2
  lbefore=$(log_lines)
  start=$(date +%s.%N)
  (
    if timeout -k 5 "$run_limit" ip netns exec "$C" env SSL_CERT_FILE="$ca" SSL_CERT_DIR= \
      XDG_CACHE_HOME="$work/cache" HOME="$work/home" \
      "$velquist" test --no-pause -connections "$test_conns" ${ips:+--ips "$ips"} \
      --base-url "https://site.test:$port" 2>&1 </dev/null |
      python3 "$work/stamp.py" "$start" >"$work/test.log"; then exit 0; else exit "${PIPESTATUS[0]}"; fi
  ) &
  wait $! || rc=$?
  end=$(date +%s.%N)
  : >"$work/run.access.e"
  for i in $(seq "$n_edges"); do
    tail -n +"$(($(sed -n "${i}p" <<<"$lbefore") + 1))" "$work/nginx/edge$i.log" | sed "s/^/$i /" >>"$work/run.access.e"
  done
  [[ -z "$logs" ]] || { cp "$work/test.log" "$logs/$s-$label.log"; cp "$work/run.access.e" "$logs/$s-$label.access"; }
  local secs
  secs=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }')
  ((rc != 124 && rc != 137)) || secs=">$run_limit"
  test_summary "$work/test.log" >"$work/sum"
  local rec stable stages
  rec=$(sed -n 's/^rec=//p' "$work/sum") stable=$(sed -n 's/^stable=//p' "$work/sum") stages=$(sed -n 's/^stages=//p' "$work/sum")
  local verdict="no recommendation" best_four=0 rec_four=0 k=0
  while read -r four _; do
    k=$((k + 1))
    ((four > best_four)) && best_four=$four
    [[ "$rec" != "10.77.$k.2" ]] || rec_four=$four
  done <"$work/rates"
  if [[ "$rec" != - && $rc -eq 0 ]]; then
    verdict=$(awk -v r="$rec_four" -v b="$best_four" 'BEGIN { if (b <= 0) print "no curl figure"; else printf "%s (%.0f %% of the best edge'"'"'s curl rate)", (r >= 0.9 * b) ? "best" : "NOT the best", 100 * r / b }')
  fi
  echo "  $s $label: exit $rc, $secs s; recommends $rec: $verdict; stages [1..9] at $stages s; TCP connections per edge $(handshakes "$work/run.access.e")" >&2
  local line ip sp cutf e1 one four
  while read -r _ ip sp cutf; do
    e1=${ip##10.77.}; e1=${e1%%.*}
    read -r four one < <(sed -n "${e1}p" "$work/rates")
    if [[ "$sp" == failed ]]; then
      echo "    baseline $ip: failed (curl one connection $(mbit "$one") Mbit/s)" >&2
    else
      echo "    baseline $ip: $(mbit "$(to_bps "$sp")") Mbit/s$( ((cutf)) && echo ', cut at 30 s'); curl one connection $(mbit "$one") Mbit/s" >&2
    fi
  done < <(grep '^base ' "$work/sum" | sort)
  if [[ "$rec" != - ]]; then
    e1=${rec##10.77.}; e1=${e1%%.*}
    read -r four one < <(sed -n "${e1}p" "$work/rates")
    echo "    stable $rec: $(mbit "$(to_bps "$stable")") Mbit/s over $test_conns connections; curl four ranges $(mbit "$four") Mbit/s" >&2
  fi
  rec_ok=$([[ "$verdict" == best* ]] && echo 1 || echo 0)
  run_secs=$secs
}

declare -A secs_of ok_of
for s in $SETUPS; do
  case "$s" in
    tlossy) edges=(200+10/5/0.5 200+10/20/0.5 200+10/10/0.5) ;;
    tmixed) edges=(300/4/2 180/30/0.2 250/10/1) ;;
    tequal) edges=(250/20/0 250/20/0 250/20/0) ;;
    tfar) edges=(150/50/0.1 170/100/0.02) ;;
    *) echo "unknown set-up $s" >&2; exit 2 ;;
  esac
  n_edges=${#edges[@]} best=1
  make_links
  start_nginx
  echo "$s: velquist test -connections $test_conns; $(describe | sed 's/;/, /g; s/\*//')" >&2
  calibrate_links
  for run in $(seq "$repeat"); do
    rm -rf "${work:?}/cache" "${work:?}/home"
    mkdir -p "$work/home"
    in_c ip tcp_metrics flush all 2>/dev/null || true
    in_s ip tcp_metrics flush all 2>/dev/null || true
    curl_rates >"$work/rates"
    k=0
    while read -r four one; do
      k=$((k + 1))
      echo "  $s run $run curl e$k: four ranges $(mbit "$four") Mbit/s, one connection $(mbit "$one") Mbit/s" >&2
    done <"$work/rates"
    run_test "run$run"
    secs_of[$s]+="$run_secs " ok_of[$s]+="$rec_ok "
    if [[ "$history_run" == 1 ]]; then
      run_test "run$run-history"
      secs_of[$s]+="$run_secs " ok_of[$s]+="$rec_ok "
    fi
  done
  cleanup_links
done

printf '\nvelquist test on long links: seconds per run, and whether it recommended the best edge (1) or not (0)\n'
for s in $SETUPS; do
  printf '%-8s seconds %s; best edge %s; %s\n' "$s" "${secs_of[$s]% }" "${ok_of[$s]% }" \
    "$(awk -v o="${ok_of[$s]}" 'BEGIN { n = split(o, f, " "); for (i = 1; i <= n; i++) if (f[i] != 1) { print "goal NOT met"; exit } print "goal met" }')"
done
