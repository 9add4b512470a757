#!/usr/bin/env bash
# `velquist get` over edges shaped by the Linux kernel, against other
# downloaders (not a test: prints figures). The edge farm's pacing spares
# the servers' TCP; here it meets a real bottleneck instead: a rate cap, a
# short drop-tail queue that overflows, cubic backing off, and random loss.
#
# Everything runs in a network namespace of its own (so it needs root), on
# its loopback, with lo's MTU at 1500 and GSO off so that the shaper and the
# loss rule see packets of a real path's size, not 64 KiB super-packets.
# Every edge is an nginx (HTTP/2 over TLS, a random file) on 127.0.0.X, one
# port for all. The servers' outgoing packets are caught at lo's ingress and
# redirected into an ifb device, because shaping on lo's egress never drops;
# there each edge has an htb class (rate = ceil, burst of 2 ms of the rate
# and at least 2 packets) over a drop-tail bfifo of QUEUE_PKTS full-size
# packets (default 40, about 59 KiB: with no base delay the bandwidth-delay
# product is nearly nil, so the queue is what TCP fills and overflows). The
# namespace's default congestion control is whatever the host allows it
# (often bbr, and a namespace may not pick cubic), so cubic is set on its
# local routes. Loss is an nftables rule in prerouting, past the shaper, so a
# dropped packet was sent and lost like on a wire (a drop in the output hook
# is reported to the sender, which just sends it again).
#
# Per set-up, the tools take turns run by run, REPEAT runs each, every run
# bounded by RUN_LIMIT seconds and its output's SHA-256 checked:
#   all     velquist get, every edge a candidate (localhost = 127.0.0.1 is
#           the best edge; --ips the others)
#   best    velquist get through the best edge alone (no --ips)
#   aria2c  every edge as a mirror URL, -x C -s C -k 1M
#   axel    every edge as a mirror URL, -n C
# The peers reach the edges by address, so they run without certificate
# checks; velquist verifies. Times are wall seconds of the whole command,
# medians of REPEAT, every run's figure printed too; a run that hits
# RUN_LIMIT shows as ">LIMIT", a wrong file or an error exit as "FAIL", and
# either fails its goal. Wire bytes are the servers' bytes through the
# shapers (htb class counters before and after each run, retransmissions and
# TLS included), summed over the edges.
# Set-ups (rates in Mbit/s, the best edge first, on 127.0.0.1):
#   caps3     200, 10, 50; 128 MiB; 8 connections
#             goal: all <= 0.85 x best, and all < aria2c
#   fastslow  300, 5, 1; 128 MiB; 8 connections
#             goal: all <= 1.05 x best
#   lossy     100, and 100 dropping 3 % of its packets; 128 MiB; 8 connections
#             goal: all <= 0.70 x best in every run (the slowest all run
#             against the median best)
#   equal3    100, 100, 100; 128 MiB; 8 connections
#             goal: all <= 0.40 x best, and all's wire bytes <= 1.05 x aria2c's
#   unshaped  two edges, no shaping; 128 MiB; 8 connections
#             goal: all <= 1.05 x best
#   silent    192 (24 MB/s), and six addresses (127.0.0.2-7) that take TCP and
#             never answer TLS; 32 MiB; 4 connections
#             goal: all <= best + 1 s
#   slow150   192, and 1.2 (150 kB/s); 40 MiB; 4 connections
#             goal: all <= best + 0.2 s
#
#   sudo bench/kernel.sh [BUILD_DIR]
#   SETUPS="caps3 fastslow lossy equal3 unshaped silent slow150" REPEAT=3
#   RUN_LIMIT=120 TOOLS="all best aria2c axel" QUEUE_PKTS=40 PORT=8443
#   CONNS=N   every set-up with N connections (each tool) instead of its own
#   LOGS=DIR  keeps every run's output as DIR/SETUP-TOOL-RUN.log
set -euo pipefail

if [[ "$(id -u)" -ne 0 ]]; then
  echo "bench/kernel.sh needs root: it makes a network namespace and shapes its loopback (try: sudo $0 $*)" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
setups="${SETUPS:-caps3 fastslow lossy equal3 unshaped silent slow150}"
repeat="${REPEAT:-3}"
run_limit="${RUN_LIMIT:-120}"
tools="${TOOLS:-all best aria2c axel}"
queue_pkts="${QUEUE_PKTS:-40}"
port="${PORT:-8443}"
logs="${LOGS:-}"
velquist="$build/cmd/velquist/velquist"
[[ -x "$velquist" ]] || { echo "missing $velquist; build first: bash scripts/setup.sh" >&2; exit 2; }
[[ -x /usr/sbin/nginx ]] || { echo "nginx is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
source "$root/scripts/packages.sh"
source "$root/bench/figures.sh"
install_packages aria2 axel nftables
[[ -z "$logs" ]] || mkdir -p "$logs"

ns="velquist-bench-$$"
work="$(mktemp -d /tmp/velquist-kernelbench-XXXXXX)"
server_pids=()
stop_servers() {
  local p
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${server_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  server_pids=()
}
cleanup() {
  stop_servers
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A copy, so that a rebuild while the benchmark runs does not change what it measures.
cp "$velquist" "$work/velquist"
velquist="$work/velquist"

in_ns() { ip netns exec "$ns" "$@"; }
ip netns add "$ns"
# Loopback offloads segmentation; without GSO each skb is one MTU-sized packet.
ip -n "$ns" link set dev lo mtu 1500 gso_max_segs 1 gso_max_size 1500
ip -n "$ns" link set dev lo up
# glibc's AI_ADDRCONFIG (axel asks for it) takes a host whose only IPv4
# address is 127.0.0.1 for one without IPv4; a spare address that no edge
# uses, so that no client picks it as its source, settles that.
ip -n "$ns" addr add 127.0.0.254/32 dev lo
ip -n "$ns" link add ifb0 type ifb ||
  { echo "no ifb device (the kernel needs CONFIG_IFB)" >&2; exit 2; }
ip -n "$ns" link set dev ifb0 up
ip -n "$ns" route replace local 127.0.0.0/8 dev lo proto kernel scope host src 127.0.0.1 table local congctl cubic
ip -n "$ns" route replace local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1 table local congctl cubic

# One CA and one certificate for every set-up: localhost and every edge address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost%s\n' "$(printf ',IP:127.0.0.%d' $(seq 1 8))" >"$work/san.ext"
openssl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/localhost.pem" 2>/dev/null
ca="$work/ca.pem"
mkdir -p "$work/html"

MiB=1048576
# Per set-up: size (MiB), conns, and one spec per edge, 127.0.0.1 first:
# a rate in Mbit/s, "RATE,loss=P" (P % of its packets dropped), "free" (not
# shaped) or "silent" (takes TCP, never answers TLS).
setup_edges() {
  case "$1" in
    caps3) size_mib=128; conns=8; edges=(200 10 50) ;;
    fastslow) size_mib=128; conns=8; edges=(300 5 1) ;;
    lossy) size_mib=128; conns=8; edges=(100 "100,loss=3") ;;
    equal3) size_mib=128; conns=8; edges=(100 100 100) ;;
    unshaped) size_mib=128; conns=8; edges=(free free) ;;
    silent) size_mib=32; conns=4; edges=(192 silent silent silent silent silent silent) ;;
    slow150) size_mib=40; conns=4; edges=(192 1.2) ;;
    *) echo "unknown set-up $1" >&2; exit 2 ;;
  esac
}

# Servers outlive no set-up: every run ends by RUN_LIMIT, so this bounds them.
server_lifetime() {
  local n
  n=$(wc -w <<<"$tools")
  echo $((repeat * n * (run_limit + 10) + 60))
}

start_nginx() {
  local addr=$1 dir="$work/nginx-$1"
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen $addr:$port ssl http2;
    server_name localhost;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    root $work/html;
  }
}
EOF
  timeout -k 5 "$(server_lifetime)" ip netns exec "$ns" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" \
    -e "$dir/error.log" >/dev/null 2>&1 &
  server_pids+=($!)
}

# Accepts and holds every connection, reading nothing and answering nothing.
start_silent() {
  timeout -k 5 "$(server_lifetime)" ip netns exec "$ns" python3 - "$port" "$@" <<'PY' >/dev/null 2>&1 &
import selectors, socket, sys
port = int(sys.argv[1])
sel = selectors.DefaultSelector()
for addr in sys.argv[2:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(256)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
held = []
while True:
    for key, _ in sel.select():
        try:
            conn, _ = key.fileobj.accept()
        except BlockingIOError:
            continue
        held.append(conn)
        if len(held) > 4096:
            held.pop(0).close()
PY
  server_pids+=($!)
}

wait_listening() {
  local addr=$1 i
  for i in $(seq 100); do
    in_ns bash -c "exec 9<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $addr:$port" >&2
  return 1
}

# Resets the shaping and the loss rules, then sets up those of the current
# edges; shaped holds the class minor numbers (10 + edge index).
shape() {
  in_ns tc qdisc del dev lo ingress 2>/dev/null || true
  in_ns tc qdisc del dev ifb0 root 2>/dev/null || true
  in_ns nft delete table inet velquist-bench 2>/dev/null || true
  shaped=()
  in_ns tc qdisc add dev lo handle ffff: ingress
  in_ns tc qdisc add dev ifb0 root handle 1: htb
  in_ns nft add table inet velquist-bench
  in_ns nft add chain inet velquist-bench pre '{ type filter hook prerouting priority 0; policy accept; }'
  local i addr spec rate loss burst cls
  for i in "${!edges[@]}"; do
    addr="127.0.0.$((i + 1))" spec=${edges[$i]}
    rate=${spec%%,*}
    [[ "$rate" =~ ^[0-9.]+$ ]] || continue
    loss=""
    [[ "$spec" != *,loss=* ]] || loss=${spec##*,loss=}
    cls=$((10 + i))
    # A burst of 2 ms of the rate, and at least two full-size packets.
    burst=$(awk -v r="$rate" 'BEGIN { b = r * 1e6 / 8 * 0.002; if (b < 3028) b = 3028; printf "%d", b }')
    in_ns tc class add dev ifb0 parent 1: classid "1:$cls" htb rate "${rate}mbit" ceil "${rate}mbit" \
      burst "$burst" cburst "$burst" quantum 15140
    in_ns tc qdisc add dev ifb0 parent "1:$cls" handle "$cls:" bfifo limit $((queue_pkts * 1514))
    in_ns tc filter add dev lo parent ffff: protocol ip prio 1 u32 match ip src "$addr/32" \
      match ip sport "$port" 0xffff action mirred egress redirect dev ifb0
    in_ns tc filter add dev ifb0 parent 1: protocol ip prio 1 u32 match ip src "$addr/32" \
      match ip sport "$port" 0xffff flowid "1:$cls"
    shaped+=("$cls")
    if [[ -n "$loss" ]]; then
      in_ns nft add rule inet velquist-bench pre ip saddr "$addr" tcp sport "$port" \
        numgen random mod 100 '<' "$loss" drop
    fi
  done
}

# "BYTES DROPS" per shaped class, one line each, in edge order.
class_counters() {
  local cls
  for cls in "${shaped[@]}"; do
    in_ns tc -s class show dev ifb0 classid "1:$cls" |
      awk '/Sent/ { gsub(/[(,]/, " "); print $2, $7; exit }'
  done
}

# The namespace's count of retransmitted TCP segments (drops by the queues
# and by the loss rule alike, both ways).
retrans_segs() {
  in_ns cat /proc/net/snmp | awk '$1 == "Tcp:" { if (!n++) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") k = i }
    else print $k }'
}

# Runs one tool once; sets fig (wall seconds, ">LIMIT" or "FAIL"), wire
# (MiB through the shapers, or "-"), per_edge, drops (by the queues) and
# retrans.
run_once() {
  local tool=$1 run=$2 out="$work/out.bin" start end rc=0 ips="" mirrors=() i addr
  local path=/file.bin
  for i in "${!edges[@]}"; do
    addr="127.0.0.$((i + 1))"
    mirrors+=("https://$addr:$port$path")
    ((i == 0)) || ips+="${ips:+,}$addr"
  done
  rm -rf "$out" "$out".* "$work/cache" "$work/home"
  mkdir -p "$work/home"
  # The kernel remembers each peer's ssthresh; every run starts afresh.
  in_ns ip tcp_metrics flush all 2>/dev/null || true
  local before after retrans_before
  before=$(class_counters)
  retrans_before=$(retrans_segs)
  start=$(date +%s.%N)
  case "$tool" in
    all | best)
      local extra=()
      [[ "$tool" == best ]] || extra=(--ips "$ips")
      timeout -k 5 "$run_limit" ip netns exec "$ns" env SSL_CERT_FILE="$ca" SSL_CERT_DIR= \
        XDG_CACHE_HOME="$work/cache" HOME="$work/home" \
        "$velquist" get -connections "$conns" "${extra[@]}" -o "$out" "https://localhost:$port$path" \
        >"$work/last.log" 2>&1 || rc=$? ;;
    aria2c)
      timeout -k 5 "$run_limit" ip netns exec "$ns" aria2c -q -x "$conns" -s "$conns" -k 1M --check-certificate=false \
        --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
        -d "$work" -o out.bin "${mirrors[@]}" >"$work/last.log" 2>&1 || rc=$? ;;
    axel)
      timeout -k 5 "$run_limit" ip netns exec "$ns" axel -q -k -n "$conns" -o "$out" "${mirrors[@]}" \
        >"$work/last.log" 2>&1 || rc=$? ;;
    *) echo "unknown tool $tool" >&2; exit 2 ;;
  esac
  end=$(date +%s.%N)
  after=$(class_counters)
  retrans=$(($(retrans_segs) - retrans_before))
  [[ -z "$logs" ]] || cp "$work/last.log" "$logs/$s-$tool-$run.log"
  if ((${#shaped[@]})); then
    read -r wire drops per_edge < <(paste <(echo "$before") <(echo "$after") |
      awk -v M="$MiB" '{ b = $3 - $1; w += b; d += $4 - $2; e = e sprintf(" %.1f", b / M) }
        END { printf "%.1f %d%s\n", w / M, d, e }')
  else
    wire="-" drops="-" per_edge=""
  fi
  if ((rc == 124)); then fig=">$run_limit"; return; fi
  if ((rc != 0)) || [[ ! -f "$out" ]] || [[ "$(sha256sum "$out" | cut -d' ' -f1)" != "$want" ]]; then
    fig="FAIL"
    return
  fi
  fig=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
}

describe() {
  local i d=()
  for i in "${!edges[@]}"; do
    case "${edges[$i]}" in
      free) d+=("127.0.0.$((i + 1)) unshaped") ;;
      silent) d+=("127.0.0.$((i + 1)) silent") ;;
      *,loss=*) d+=("127.0.0.$((i + 1)) ${edges[$i]%%,*} Mbit/s dropping ${edges[$i]##*,loss=} %") ;;
      *) d+=("127.0.0.$((i + 1)) ${edges[$i]} Mbit/s") ;;
    esac
  done
  local IFS=';'
  echo "${d[*]}"
}

declare -A result worst_fig wire_med
echo "kernel-shaped set-ups: $setups; repeat=$repeat; run limit ${run_limit}s; queue $queue_pkts packets per edge; cubic" >&2
for s in $setups; do
  setup_edges "$s"
  conns=${CONNS:-$conns}
  head -c $((size_mib * MiB)) /dev/urandom >"$work/html/file.bin"
  want=$(sha256sum "$work/html/file.bin" | cut -d' ' -f1)
  silent=()
  for i in "${!edges[@]}"; do
    addr="127.0.0.$((i + 1))"
    if [[ "${edges[$i]}" == silent ]]; then silent+=("$addr"); else start_nginx "$addr"; fi
  done
  ((${#silent[@]} == 0)) || start_silent "${silent[@]}"
  for i in "${!edges[@]}"; do wait_listening "127.0.0.$((i + 1))"; done
  shape
  echo "$s: ${size_mib} MiB, $conns connections; $(describe | sed 's/;/, /g')" >&2
  declare -A figs=() wires=()
  for run in $(seq "$repeat"); do
    for tool in $tools; do
      run_once "$tool" "$run"
      figs[$tool]+="$fig "
      # A failed run's bytes are shown, not counted in the median.
      unit=""
      if [[ "$fig" =~ ^[0-9.]+$ ]]; then wires[$tool]+="$wire "; unit=" s"; else wires[$tool]+="- "; fi
      echo "  $s run $run $tool: $fig$unit, wire $wire MiB${per_edge:+ (per edge: $per_edge)}, queue drops $drops, retransmitted $retrans" >&2
    done
  done
  for tool in $tools; do
    # shellcheck disable=SC2086
    result[$s,$tool]=$(median ${figs[$tool]})
    # shellcheck disable=SC2086
    worst_fig[$s,$tool]=$(worst ${figs[$tool]})
    # shellcheck disable=SC2086
    wire_med[$s,$tool]=$(median ${wires[$tool]} | sed 's/^1e9$/-/')
    echo "  $s $tool: ${figs[$tool]}" >&2
  done
  unset figs wires
  stop_servers
done

# goal SETUP: the goal's text and whether it was met.
goal() {
  local s=$1 a b r w wa wr
  a=$(num "${result[$s,all]:-}"); b=$(num "${result[$s,best]:-}")
  r=$(num "${result[$s,aria2c]:-}")
  [[ -n "$a" && -n "$b" ]] || { echo "- no figure"; return; }
  case "$s" in
    caps3) awk -v a="$a" -v b="$b" -v r="${r:-1e9}" 'BEGIN {
        ok = (a <= 0.85 * b && a < r)
        printf "all/best %.2f (<= 0.85), all < aria2c: %s", a / b, ok ? "met" : "NOT met" }' ;;
    fastslow | unshaped) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "all/best %.2f (<= 1.05): %s", a / b, (a <= 1.05 * b) ? "met" : "NOT met" }' ;;
    lossy)
      w=$(num "${worst_fig[$s,all]:-}")
      awk -v a="$a" -v b="$b" -v w="${w:-1e9}" 'BEGIN {
        printf "all/best %.2f, slowest run %.2f (<= 0.70): %s", a / b, w / b, (w <= 0.70 * b) ? "met" : "NOT met" }' ;;
    equal3)
      wa=$(num "${wire_med[$s,all]:-}"); wr=$(num "${wire_med[$s,aria2c]:-}")
      awk -v a="$a" -v b="$b" -v wa="${wa:-1e9}" -v wr="${wr:-0}" 'BEGIN {
        ok = (a <= 0.40 * b && wr > 0 && wa <= 1.05 * wr)
        ratio = (wr > 0 && wa < 1e9) ? sprintf("%.2f", wa / wr) : "-"
        printf "all/best %.2f (<= 0.40), wire all/aria2c %s (<= 1.05): %s", a / b, ratio, ok ? "met" : "NOT met" }' ;;
    silent) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "all - best %+.2f s (<= +1 s): %s", a - b, (a - b <= 1) ? "met" : "NOT met" }' ;;
    slow150) awk -v a="$a" -v b="$b" 'BEGIN {
        printf "all - best %+.2f s (<= +0.2 s): %s", a - b, (a - b <= 0.2) ? "met" : "NOT met" }' ;;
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
printf '\nwire MiB per download (median; the servers'"'"' bytes through the shapers)\n'
printf '%-10s' set-up
for tool in $tools; do printf ' %9s' "$tool"; done
printf '\n'
for s in $setups; do
  printf '%-10s' "$s"
  for tool in $tools; do printf ' %9s' "${wire_med[$s,$tool]:--}"; done
  printf '\n'
done
