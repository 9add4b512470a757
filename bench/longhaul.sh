#!/usr/bin/env bash
# `velquist get` over long, lossy links, against other downloaders (not a
# test: prints figures). kernel.sh shapes loopback, where the round trip is
# nearly nil; here every edge sits a few hundred milliseconds away, so what
# counts is how many round trips a tool spends before and between its bytes:
# handshakes, the pre-screen, the samples, slow start, and idle gaps between
# the ranges of one connection.
#
# Three network namespaces the script makes (so it needs root): the client C,
# the servers S and the wire W. Per edge i a link of its own:
#   C:c_i = veth = W:wc_i -- bridge brc_i -- tap tb_i
#     <- wirefilter (user space: the delay, half the round trip each way) ->
#   vde_switch hub -- tap ta_i -- bridge brs_i -- W:ws_i = veth = S:s_i
# The rate cap is an htb class on W:wc_i's egress, server to client, after
# the delay, over a drop-tail pfifo of QUEUE_MS milliseconds of full-size
# packets, so a burst beyond it is dropped like at a real bottleneck. Loss
# is an nftables rule in C on what arrives from the edge, past the shaper, so
# a lost packet still crossed the wire (and is counted there). There is no
# netem on this kernel; wirefilter runs with its plug on vde_switch's socket,
# never through dpipe, which damages packets. Offloads are off everywhere and
# the MTU is 1500, so the shaper and the loss rule see real packets; every
# route carries congctl cubic (a namespace may not pick a default of its
# own), neighbours are static and IPv6 is off, so nothing but the tools'
# traffic crosses the links. Edge i is 10.77.i.2, the client 10.77.i.1; those
# addresses exist only inside the namespaces, which have no default route.
#
# Names: /etc/netns/C/hosts (ip netns exec mounts it over /etc/hosts) maps
# site.test to edge 1, the one DNS gives, and eI.test to edge I; one
# certificate of a fresh CA names them all. One nginx (HTTP/2 over TLS,
# sendfile on, a random file) listens on every edge, each with an access log
# of its own, which tells requests, connections and the gaps between the
# requests of one connection.
#
# Per set-up, the tools take turns run by run, REPEAT runs each, every run
# bounded by RUN_LIMIT seconds and its output's SHA-256 checked:
#   all     velquist get, DNS gives edge 1, --ips the others
#   best    velquist get through the set-up's best edge alone (no --ips)
#   one     as best, with -connections 1 (by default only in fat64m)
#   aria2c  every edge as a mirror, -x C -s C -k 1M
#   axel    every edge as a mirror, -n C
#   curl    one HTTP/2 connection to the best edge
# velquist verifies certificates against the CA, with a cache and home of
# its own per run so that no run inherits the last one's history; the peers
# check against the CA too, but for axel, which cannot be given one. Times
# are wall seconds of the whole command, medians of REPEAT, every run's
# figure printed too; a run that hits RUN_LIMIT shows as ">LIMIT", a wrong
# file or an error exit as "FAIL", and either fails its goal. Wire bytes are
# the htb class's bytes per edge (frames as they leave the shaper, so
# Ethernet, IP and TCP headers and TLS included: about 1.046 x the payload on
# a clean path), read once the link has drained; "tcp" is the same with the
# 66 bytes of headers per packet taken off. SYNs are an nftables counter per
# link in C. For velquist the console lines are timestamped as they arrive;
# the time line gives the first stage line, the end of the pre-screen (the
# [3/7] line), the vote ([4/7]), the first progress line of the download
# stage ([5/7]) that shows bytes, and the end.
#
# Set-ups (per edge: round trip, rate cap server to client, loss of what the
# edge sends; the best edge marked *):
#   small2m    3 x (250 ms, 20 Mbit/s);                      2 MiB
#              goal: all <= 1.0 x curl
#   small200k  the same links;                                200 KiB
#              goal: all <= 1.15 x curl
#   fat64m     1 x (250 ms, 50 Mbit/s);                       64 MiB
#              goal: best <= 0.72 x curl, one <= 1.1 x curl
#   lossy3     3 x (200 +-10 ms, 20 Mbit/s, 0.5 %);           16 MiB
#              goal: all <= 0.85 x aria2c, and no all run slower than
#              aria2c's median
#   mixed3     (300 ms, 4 Mbit/s, 2 %), *(180 ms, 30 Mbit/s, 0.2 %),
#              (250 ms, 10 Mbit/s, 1 %);                      16 MiB
#              goal: all <= 0.95 x best, and all <= 0.7 x aria2c
#   far2       (150 ms, 100 Mbit/s, 0.1 %), (170 ms, 100 Mbit/s, 0.1 %):
#              an edge across an ocean and its neighbour;     32 MiB
#              no goal: the ratios are printed
# and in every set-up: all's wire bytes <= 1.05 x (file + each other sampled
# edge's min(1 MiB, file)).
#
#   sudo bench/longhaul.sh [BUILD_DIR]
#   SETUPS="small2m small200k fat64m lossy3 mixed3 far2" REPEAT=3 RUN_LIMIT=90
#   TOOLS="all best one aria2c axel curl" (unset: "one" only in fat64m)
#   CONNS=N     connections for velquist, aria2c and axel (default 8)
#   PORT=8443   QUEUE_MS=60 (the bottleneck's queue)
#   VELQUIST=PATH  the binary (default BUILD_DIR/cmd/velquist/velquist)
#   LOGS=DIR    keeps every run's output (velquist's timestamped) and the
#               access log lines it caused, as DIR/SETUP-TOOL-RUN.*
#   CALIBRATE=1 also loads every link for a while (16 connections each, loss
#               off) and prints the loaded round trip, the shaper's rate
#               against its cap and wirefilter's CPU; CALIBRATE=only does
#               that and skips the runs. Idle pings are always taken.
#   CAPTURE=1   headers-only tcpdump in C during every run, and the servers'
#               sockets sampled with ss; prints the pauses in what the edges
#               send and the busiest connection's window and limits
set -euo pipefail

if [[ "$(id -u)" -ne 0 ]]; then
  echo "bench/longhaul.sh needs root: it makes network namespaces, taps and shapers (try: sudo $0 $*)" >&2
  exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$root/$build"
setups="${SETUPS:-small2m small200k fat64m lossy3 mixed3 far2}"
repeat="${REPEAT:-3}"
run_limit="${RUN_LIMIT:-90}"
tools_knob="${TOOLS:-}"
conns_knob="${CONNS:-}"
port="${PORT:-8443}"
logs="${LOGS:-}"
queue_ms="${QUEUE_MS:-60}"
calibrate="${CALIBRATE:-0}"
capture="${CAPTURE:-0}"
velquist="${VELQUIST:-$build/cmd/velquist/velquist}"
[[ -x "$velquist" ]] || { echo "missing $velquist; build first: bash scripts/setup.sh" >&2; exit 2; }
source "$root/scripts/packages.sh"
source "$root/bench/figures.sh"
install_packages vde-switch vde-wirefilter nftables aria2 axel wget2 curl tcpdump iputils-ping ethtool nginx openssl \
  python3 iproute2
[[ -z "$logs" ]] || { mkdir -p "$logs"; logs="$(cd "$logs" && pwd)"; }

tag="lh$$"
C="$tag-c" S="$tag-s" W="$tag-w"
work="$(mktemp -d /tmp/velquist-longhaul-XXXXXX)"
# nginx's workers drop to nobody and serve from here.
chmod 755 "$work"
netns_etc="/etc/netns/$C"
# /etc/netns itself goes too at the end, if this run made it.
made_etc_netns=0
[[ -d /etc/netns ]] || made_etc_netns=1
nginx_pid=""
cleanup_links() {
  local f p ns
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
  for f in "$work"/link*/switch.pid; do
    [[ -f "$f" ]] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  for f in "$work"/link*/wire.pgid; do
    [[ -f "$f" ]] || continue
    # The wire's shell leads its own group: sleep, wirefilter and the shell go together.
    kill -- "-$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
  # Whatever is still inside the namespaces was started by this script.
  for ns in "$C" "$S" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "$C" "$S" "$W"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$netns_etc" "$work"/link*
}
cleanup() {
  cleanup_links
  ((made_etc_netns == 0)) || rmdir /etc/netns 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A copy, so that a rebuild while the benchmark runs does not change what it measures.
cp "$velquist" "$work/velquist"
velquist="$work/velquist"

# Timestamps console output as it arrives: one line per segment ended by \r
# or \n, "seconds<TAB>r|n<TAB>text", r when the segment began after a \r (a
# progress line). The time is that of the read that brought the segment's
# first byte: a progress line is only ended by the next one.
cat >"$work/stamp.py" <<'PY'
import os, re, sys, time
start = float(sys.argv[1])
out = sys.stdout.buffer
seg, began, kind = b"", None, b"n"
def emit():
    if seg:
        out.write(b"%.3f\t%s\t%s\n" % (began - start, kind, seg))
while True:
    chunk = os.read(0, 65536)
    now = time.time()
    if not chunk:
        break
    for tok in re.split(rb"([\r\n])", chunk):
        if tok in (b"\r", b"\n"):
            emit()
            seg, began, kind = b"", None, (b"r" if tok == b"\r" else b"n")
        elif tok:
            if began is None:
                began = now
            seg += tok
emit()
out.flush()
PY

# One CA, one certificate for every name and address of every set-up.
max_edges=3
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=longhaul-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=site.test \
  -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
san="DNS:site.test"
for i in $(seq "$max_edges"); do san+=",DNS:e$i.test,IP:10.77.$i.2"; done
printf 'subjectAltName=%s\n' "$san" >"$work/san.ext"
openssl x509 -req -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/site.pem" 2>/dev/null
ca="$work/ca.pem"
mkdir -p "$work/html"

MiB=1048576
# Per set-up: size (KiB), best edge (1-based), the tools run unless TOOLS
# says otherwise, and one description per edge, the DNS edge first:
# RTT_MS[+JITTER_MS]/RATE_MBIT/LOSS_PERCENT. The jitter is the round trip's
# spread either way; each direction gets half.
setup_edges() {
  default_tools="all best aria2c axel curl"
  case "$1" in
    small2m) size_kib=2048; best=1; edges=(250/20/0 250/20/0 250/20/0) ;;
    small200k) size_kib=200; best=1; edges=(250/20/0 250/20/0 250/20/0) ;;
    fat64m) size_kib=65536; best=1; edges=(250/50/0); default_tools="all best one aria2c axel curl" ;;
    lossy3) size_kib=16384; best=1; edges=(200+10/20/0.5 200+10/20/0.5 200+10/20/0.5) ;;
    mixed3) size_kib=16384; best=2; edges=(300/4/2 180/30/0.2 250/10/1) ;;
    far2) size_kib=32768; best=1; edges=(150/100/0.1 170/100/0.1) ;;
    *) echo "unknown set-up $1" >&2; exit 2 ;;
  esac
  conns="${conns_knob:-8}"
  tools="${tools_knob:-$default_tools}"
  n_edges=${#edges[@]}
}
edge_rtt() { local r=${1%%/*}; echo "${r%%+*}"; }
edge_jitter() { local r=${1%%/*}; [[ "$r" == *+* ]] && echo "${r##*+}" || echo 0; }
edge_rate() { local r=${1#*/}; echo "${r%%/*}"; }
edge_loss() { echo "${1##*/}"; }

in_c() { ip netns exec "$C" "$@"; }
in_s() { ip netns exec "$S" "$@"; }
in_w() { ip netns exec "$W" "$@"; }
no_offloads() {
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1 || true
  ip netns exec "$1" ethtool -K "$2" tx-udp-segmentation off >/dev/null 2>&1 || true
}

# Builds the namespaces and one link per edge of the current set-up.
make_links() {
  local ns i d rtt jit half halfj rate qpkts burst mac_c mac_s
  for ns in "$C" "$S" "$W"; do
    ip netns add "$ns"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set dev lo up
  done
  # One run's losses must not shape the next run's start.
  in_c sysctl -qw net.ipv4.tcp_no_metrics_save=1
  in_s sysctl -qw net.ipv4.tcp_no_metrics_save=1
  # vde_switch hands packets to wirefilter over a unix datagram socket; at the
  # default queue of 10 a burst from the server is dropped there, unseen.
  in_w sysctl -qw net.unix.max_dgram_qlen=4096
  in_c nft add table inet lh
  in_c nft add chain inet lh pre '{ type filter hook prerouting priority -300; policy accept; }'
  in_c nft add chain inet lh loss
  in_c nft add chain inet lh out '{ type filter hook output priority 0; policy accept; }'
  in_c nft add rule inet lh pre tcp sport "$port" jump loss
  for i in $(seq "$n_edges"); do
    d="$work/link$i"
    mkdir -p "$d"
    ip link add "c$i" netns "$C" type veth peer name "wc$i" netns "$W"
    ip link add "s$i" netns "$S" type veth peer name "ws$i" netns "$W"
    ip -n "$W" link add "brc$i" type bridge stp_state 0
    ip -n "$W" link add "brs$i" type bridge stp_state 0
    rtt=$(edge_rtt "${edges[$((i - 1))]}") jit=$(edge_jitter "${edges[$((i - 1))]}")
    half=$(awk -v r="$rtt" 'BEGIN { printf "%g", r / 2 }')
    halfj=$(awk -v j="$jit" 'BEGIN { printf "%g", j / 2 }')
    ip netns exec "$W" vde_switch --daemon --hub --tap "ta$i" --sock "$d/sw" --pidfile "$d/switch.pid" \
      </dev/null >"$d/switch.log" 2>&1
    for _ in $(seq 50); do [[ -S "$d/sw/ctl" ]] && break; sleep 0.1; done
    # wirefilter reads commands from its standard input and ends at its end;
    # sleep keeps it open.
    local delay="$half"
    [[ "$halfj" == 0 ]] || delay="$half+$halfj"
    ip netns exec "$W" setsid -f sh -c "echo \$\$ >'$d/wire.pgid'; sleep infinity | wirefilter -v '$d/sw:tap://tb$i' -d $delay" \
      </dev/null >"$d/wire.log" 2>&1
    for _ in $(seq 50); do
      ip -n "$W" link show "ta$i" >/dev/null 2>&1 && ip -n "$W" link show "tb$i" >/dev/null 2>&1 && break
      sleep 0.1
    done
    ip -n "$W" link show "tb$i" >/dev/null 2>&1 || { echo "wirefilter made no tap tb$i:"; cat "$d/wire.log"; exit 1; } >&2
    ip -n "$W" link set "ta$i" master "brs$i"
    ip -n "$W" link set "ws$i" master "brs$i"
    ip -n "$W" link set "tb$i" master "brc$i"
    ip -n "$W" link set "wc$i" master "brc$i"
    # The taps' rings hold what vde_switch and wirefilter have not read yet: a
    # burst of a whole window must not overflow them before it meets the shaper.
    ip -n "$W" link set "ta$i" txqueuelen 10000
    ip -n "$W" link set "tb$i" txqueuelen 10000
    local dev
    for dev in "ta$i" "tb$i" "ws$i" "wc$i" "brc$i" "brs$i"; do
      ip -n "$W" link set "$dev" mtu 1500 up
      no_offloads "$W" "$dev"
    done
    ip -n "$C" link set "c$i" mtu 1500 up
    ip -n "$S" link set "s$i" mtu 1500 up
    no_offloads "$C" "c$i"
    no_offloads "$S" "s$i"
    ip -n "$C" addr add "10.77.$i.1/24" dev "c$i"
    ip -n "$S" addr add "10.77.$i.2/24" dev "s$i"
    ip -n "$C" route replace "10.77.$i.0/24" dev "c$i" proto kernel scope link src "10.77.$i.1" congctl cubic
    ip -n "$S" route replace "10.77.$i.0/24" dev "s$i" proto kernel scope link src "10.77.$i.2" congctl cubic
    mac_s=$(in_s cat "/sys/class/net/s$i/address")
    mac_c=$(in_c cat "/sys/class/net/c$i/address")
    ip -n "$C" neigh replace "10.77.$i.2" lladdr "$mac_s" dev "c$i" nud permanent
    ip -n "$S" neigh replace "10.77.$i.1" lladdr "$mac_c" dev "s$i" nud permanent
    # The cap: rate = ceil, a burst of 2 ms of the rate and at least two
    # packets, over QUEUE_MS of full-size packets.
    rate=$(edge_rate "${edges[$((i - 1))]}")
    qpkts=$(awk -v r="$rate" -v q="$queue_ms" 'BEGIN { n = r * 1e6 / 8 * q / 1000 / 1514; n = int(n + 0.5); if (n < 4) n = 4; print n }')
    burst=$(awk -v r="$rate" 'BEGIN { b = r * 1e6 / 8 * 0.002; if (b < 3028) b = 3028; printf "%d", b }')
    in_w tc qdisc add dev "wc$i" root handle 1: htb default 10
    in_w tc class add dev "wc$i" parent 1: classid 1:10 htb rate "${rate}mbit" ceil "${rate}mbit" \
      burst "$burst" cburst "$burst" quantum 15140
    in_w tc qdisc add dev "wc$i" parent 1:10 handle 10: pfifo limit "$qpkts"
    echo "$qpkts" >"$d/queue"
    in_c nft add counter inet lh "syn$i"
    in_c nft add rule inet lh out oifname "c$i" tcp dport "$port" tcp flags '&' '(syn | ack)' == syn counter name "syn$i"
  done
  loss_on
  mkdir -p "$netns_etc"
  {
    echo "127.0.0.1 localhost"
    echo "10.77.1.2 site.test"
    for i in $(seq "$n_edges"); do echo "10.77.$i.2 e$i.test"; done
  } >"$netns_etc/hosts"
  # Any query that does reach DNS stays on the client's loopback.
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$netns_etc/resolv.conf"
}

loss_on() {
  local i loss per10k
  in_c nft flush chain inet lh loss
  for i in $(seq "$n_edges"); do
    loss=$(edge_loss "${edges[$((i - 1))]}")
    per10k=$(awk -v l="$loss" 'BEGIN { printf "%d", l * 100 + 0.5 }')
    ((per10k > 0)) || continue
    in_c nft add rule inet lh loss iifname "c$i" ip saddr "10.77.$i.2" numgen random mod 10000 '<' "$per10k" drop
  done
}
loss_off() { in_c nft flush chain inet lh loss; }

# Servers outlive no set-up: every run ends by RUN_LIMIT, so this bounds them.
server_lifetime() { echo $((repeat * 6 * (run_limit + 15) + 300)); }

start_nginx() {
  local dir="$work/nginx" i
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  {
    cat <<EOF
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  log_format lh '\$msec \$request_time \$connection \$connection_requests \$request_method \$status \$bytes_sent \$http_range \$server_protocol \$ssl_session_reused';
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  ssl_certificate $work/site.pem;
  ssl_certificate_key $work/site.key;
EOF
    for i in $(seq "$n_edges"); do
      cat <<EOF
  server {
    listen 10.77.$i.2:$port ssl http2;
    server_name site.test e$i.test;
    access_log $dir/edge$i.log lh;
    root $work/html;
  }
EOF
      : >"$dir/edge$i.log"
    done
    echo "}"
  } >"$dir/nginx.conf"
  timeout -k 5 "$(server_lifetime)" ip netns exec "$S" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" \
    -e "$dir/error.log" >/dev/null 2>&1 &
  nginx_pid=$!
  for i in $(seq "$n_edges"); do
    local t
    for t in $(seq 100); do
      in_s bash -c "exec 9<>/dev/tcp/10.77.$i.2/$port" 2>/dev/null && break
      sleep 0.1
    done
  done
}

# "BYTES PACKETS DROPS" of the shaper of each edge, one line each.
class_counters() {
  local i
  for i in $(seq "$n_edges"); do
    in_w tc -s class show dev "wc$i" classid 1:10 |
      awk '/Sent/ { gsub(/[(,]/, " "); print $2, $4, $7; exit }'
  done
}
# What the server's side of each link took in, and what wirefilter passed on
# towards the client, in packets: the difference is what vde_switch or
# wirefilter dropped, a loss the shaper never saw.
path_counters() {
  local i
  for i in $(seq "$n_edges"); do
    echo "$(in_w cat "/sys/class/net/ws$i/statistics/rx_packets") $(in_w cat "/sys/class/net/tb$i/statistics/rx_packets")"
  done
}
syn_counters() {
  local i
  for i in $(seq "$n_edges"); do
    in_c nft list counter inet lh "syn$i" | awk '/packets/ { for (k = 1; k <= NF; k++) if ($k == "packets") print $(k + 1) }'
  done
}
log_lines() {
  local i
  for i in $(seq "$n_edges"); do wc -l <"$work/nginx/edge$i.log"; done
}
retrans_segs() {
  in_s cat /proc/net/snmp | awk '$1 == "Tcp:" { if (!n++) { for (i = 2; i <= NF; i++) if ($i == "RetransSegs") k = i }
    else print $k }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
wire_pids() {
  local i pg
  for i in $(seq "$n_edges"); do
    pg=$(cat "$work/link$i/wire.pgid")
    pgrep -g "$pg" -x wirefilter | head -1
  done
}

# Idle round trips, always; with CALIBRATE, the same under load, the shaper's
# rate and wirefilter's CPU.
calibrate_links() {
  local i e pings=()
  for i in $(seq "$n_edges"); do
    in_c ping -n -q -c 8 -i 0.2 -W 3 "10.77.$i.2" >"$work/ping$i" 2>&1 &
    pings+=($!)
  done
  # Not a bare wait: nginx runs in the background too.
  for i in "${pings[@]}"; do wait "$i" || true; done
  for i in $(seq "$n_edges"); do
    e=${edges[$((i - 1))]}
    echo "  edge $i (10.77.$i.2): set $(edge_rtt "$e") ms$( [[ $(edge_jitter "$e") == 0 ]] || echo " +-$(edge_jitter "$e")"), $(edge_rate "$e") Mbit/s, loss $(edge_loss "$e") %, queue $(cat "$work/link$i/queue") packets; idle ping min/avg/max/mdev $(awk -F'= ' '/rtt/ { sub(/, pipe.*/, "", $2); print $2 }' "$work/ping$i")" >&2
  done
  [[ "$calibrate" == 1 || "$calibrate" == only ]] || return 0
  # A sparse file: the contents do not matter, only that it outlasts the load.
  truncate -s 1G "$work/html/load.bin"
  loss_off
  local pids=() k load_s=14 from=6 to=12 p0 p1
  p0=$(path_counters)
  for i in $(seq "$n_edges"); do
    for k in $(seq 16); do
      timeout -k 2 "$load_s" ip netns exec "$C" curl -s -f --http1.1 --cacert "$ca" -o /dev/null \
        "https://e$i.test:$port/load.bin" >/dev/null 2>&1 &
      pids+=($!)
    done
  done
  sleep "$from"
  local c0 c1 t0 t1 wp w0=() w1=()
  mapfile -t wp < <(wire_pids)
  for k in "${!wp[@]}"; do w0[$k]=$(cpu_ticks "${wp[$k]}"); done
  c0=$(class_counters); t0=$(date +%s.%N)
  pings=()
  for i in $(seq "$n_edges"); do
    in_c ping -n -q -c 20 -i 0.25 -W 3 "10.77.$i.2" >"$work/lping$i" 2>&1 &
    pings+=($!)
  done
  sleep $((to - from))
  c1=$(class_counters); t1=$(date +%s.%N)
  for k in "${!wp[@]}"; do w1[$k]=$(cpu_ticks "${wp[$k]}"); done
  for k in "${pids[@]}" "${pings[@]}"; do wait "$k" 2>/dev/null || true; done
  # Counted once the delay line has drained: what went in either came out or was lost.
  sleep 1.5
  p1=$(path_counters)
  loss_on
  rm -f "$work/html/load.bin"
  local hz
  hz=$(getconf CLK_TCK)
  for i in $(seq "$n_edges"); do
    e=${edges[$((i - 1))]}
    paste <(sed -n "${i}p" <<<"$c0") <(sed -n "${i}p" <<<"$c1") <(sed -n "${i}p" <<<"$p0") <(sed -n "${i}p" <<<"$p1") |
      awk -v cap="$(edge_rate "$e")" -v dt="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" \
        -v cpu="$(( ${w1[$((i - 1))]:-0} - ${w0[$((i - 1))]:-0} ))" -v hz="$hz" -v i="$i" \
        -v ping="$(awk -F'= ' '/rtt/ { sub(/, pipe.*/, "", $2); print $2 }' "$work/lping$i")" '{
        rate = ($4 - $1) * 8 / dt / 1e6
        printf "  edge %d loaded (16 connections, loss off): shaper %.2f Mbit/s of %g (%.1f %%), queue drops %d, dropped before the shaper %d packets (whole load), wirefilter CPU %.0f %%; ping min/avg/max/mdev %s\n",
          i, rate, cap, 100 * rate / cap, $6 - $3, ($9 - $7) - ($10 - $8), 100 * cpu / hz / dt, ping }' >&2
  done
}

# From a timestamped console log: seconds to the first stage line, the
# [3/7] and [4/7] lines, and the first download progress showing bytes.
timeline() {
  awk -F'\t' '
    a == "" && $3 ~ /^\[[0-9]+\/7\]/ { a = $1 }
    b == "" && $3 ~ /^\[3\/7\]/ { b = $1 }
    c == "" && $3 ~ /^\[4\/7\]/ { c = $1 }
    $3 ~ /^\[5\/7\]/ { five = 1 }
    five && d == "" && $2 == "r" {
      pct = 0; speed = ""
      if (match($3, /\] *[0-9.]+%/)) { s = substr($3, RSTART + 1, RLENGTH - 2); gsub(/ /, "", s); pct = s + 0 }
      if (match($3, /%  *[0-9.]+ [KMG]?i?B\/s/)) { speed = substr($3, RSTART + 1, RLENGTH - 1); gsub(/^ +/, "", speed) }
      if (pct > 0 || (speed != "" && speed !~ /^0(\.0+)? B/)) d = $1
    }
    END { printf "%s %s %s %s\n", a == "" ? "-" : a, b == "" ? "-" : b, c == "" ? "-" : c, d == "" ? "-" : d }' "$1"
}

# Access-log lines one run caused, all edges: requests, connections, the
# most requests on one connection, and the gaps on one connection between a
# request's last byte handed to the kernel and the next request's arrival.
log_summary() {
  awk '{ n++; e = $1; s = $1 - $2; c = $3; conns[c]++; if (conns[c] > most) most = conns[c]
         k = c SUBSEP conns[c]; st[k] = s; en[k] = e }
    END {
      g = 0
      for (c in conns) for (j = 2; j <= conns[c]; j++) gap[++g] = 1000 * (st[c SUBSEP j] - en[c SUBSEP (j - 1)])
      nc = 0; for (c in conns) nc++
      printf "%d requests on %d connections (at most %d on one)", n, nc, most
      if (g) {
        # insertion sort: a few hundred gaps at most
        for (x = 2; x <= g; x++) { v = gap[x]; y = x - 1; while (y > 0 && gap[y] > v) { gap[y + 1] = gap[y]; y-- } gap[y + 1] = v }
        printf ", gaps on one connection: median %.0f ms, max %.0f ms", gap[int((g + 1) / 2)], gap[g]
      }
      printf "\n" }' "$1"
}

# Pauses of at least 50 ms in what the edges send, from a capture in C.
capture_gaps() {
  tcpdump -n -tt -r "$1" 2>/dev/null | awk '
    / > 10\.77\.[0-9]+\.1\./ && / length [1-9]/ {
      t = $1 + 0
      if (last) { g = (t - last) * 1000; if (g >= 50) { n++; sum += g; if (g > max) max = g } }
      last = t }
    END { printf "%d pauses >= 50 ms in what the edges sent, %.1f s in all, longest %.0f ms\n", n, sum / 1000, max }'
}

# From the servers' samples of their sockets: per edge, the connection that
# carried the most, its bytes, lifetime, busy and limited times (the kernel's
# own accounting), and its congestion window over the samples.
ss_summary() {
  awk '
    /^@ / { now = $2 + 0; next }
    /^[0-9]/ { key = $3 " " $4; split($3, a, ":"); edge[key] = a[1]; if (!(key in first)) first[key] = now; last[key] = now; next }
    key != "" {
      for (i = 1; i <= NF; i++) {
        split($i, kv, ":")
        if (kv[1] == "cwnd") { nc[key]++; cw[key, nc[key]] = kv[2] + 0 }
        else if (kv[1] == "bytes_acked") acked[key] = kv[2] + 0
        else if (kv[1] == "busy") busy[key] = kv[2]
        else if (kv[1] == "rwnd_limited") rwnd[key] = kv[2]
        else if (kv[1] == "sndbuf_limited") sndbuf[key] = kv[2]
        else if (kv[1] == "rto") rto[key] = kv[2]
        else if ($i == "app_limited") app[key]++
      }
      key = "" }
    END {
      for (k in acked) if (acked[k] > most[edge[k]]) { most[edge[k]] = acked[k]; pick[edge[k]] = k }
      for (e in pick) {
        k = pick[e]; n = nc[k]
        for (x = 1; x <= n; x++) v[x] = cw[k, x]
        for (x = 2; x <= n; x++) { t = v[x]; y = x - 1; while (y > 0 && v[y] > t) { v[y + 1] = v[y]; y-- } v[y + 1] = t }
        printf "%s: busiest connection %.1f MiB over %.1f s, busy %s, rwnd-limited %s, sndbuf-limited %s, cwnd median %d max %d packets, rto %s ms, app-limited in %d of %d samples\n",
          e, acked[k] / 1048576, last[k] - first[k], busy[k] == "" ? "-" : busy[k], rwnd[k] == "" ? "0" : rwnd[k],
          sndbuf[k] == "" ? "0" : sndbuf[k], v[int((n + 1) / 2)], v[n], rto[k], app[k], n
      }
    }' "$1" | sort
}

# One tool's whole command, bounded by RUN_LIMIT; its exit status is the
# tool's (velquist's, not its timestamper's).
tool_cmd() {
  local tool=$1 start=$2 i ips="" mirrors=() path=/file.bin
  local burl="https://e$best.test:$port$path" out="$work/dl/out.bin"
  for i in $(seq "$n_edges"); do
    mirrors+=("https://e$i.test:$port$path")
    ((i == 1)) || ips+="${ips:+,}10.77.$i.2"
  done
  case "$tool" in
    all | best | one)
      local extra=() url="$burl" c="$conns"
      if [[ "$tool" == all ]]; then
        url="https://site.test:$port$path"
        [[ -z "$ips" ]] || extra=(--ips "$ips")
      fi
      [[ "$tool" != one ]] || c=1
      if timeout -k 5 "$run_limit" ip netns exec "$C" env SSL_CERT_FILE="$ca" SSL_CERT_DIR= \
        XDG_CACHE_HOME="$work/cache" HOME="$work/home" \
        "$velquist" get -connections "$c" "${extra[@]}" -o "$out" "$url" 2>&1 |
        python3 "$work/stamp.py" "$start" >"$work/last.log"; then return 0; else return "${PIPESTATUS[0]}"; fi ;;
    aria2c)
      exec timeout -k 5 "$run_limit" ip netns exec "$C" aria2c -q -x "$conns" -s "$conns" -k 1M --ca-certificate="$ca" \
        --allow-overwrite=true --auto-file-renaming=false --file-allocation=none \
        -d "$work/dl" -o out.bin "${mirrors[@]}" >"$work/last.log" 2>&1 ;;
    axel)
      exec timeout -k 5 "$run_limit" ip netns exec "$C" axel -q -k -n "$conns" -o "$out" "${mirrors[@]}" \
        >"$work/last.log" 2>&1 ;;
    curl)
      exec timeout -k 5 "$run_limit" ip netns exec "$C" curl --http2 -s -S -f --cacert "$ca" -o "$out" "$burl" \
        >"$work/last.log" 2>&1 ;;
    *) echo "unknown tool $tool" >&2; return 2 ;;
  esac
}

# Runs one tool once; sets fig (wall seconds, ">LIMIT" or "FAIL"), and the
# run's per-edge wire MiB, tcp MiB, SYNs, queue drops, path drops and the
# velquist time line.
run_once() {
  local tool=$1 run=$2 dl="$work/dl" out="$work/dl/out.bin" start end rc=0 i
  rm -rf "$dl" "${work:?}/cache" "${work:?}/home"
  mkdir -p "$dl" "$work/home"
  in_c ip tcp_metrics flush all 2>/dev/null || true
  in_s ip tcp_metrics flush all 2>/dev/null || true
  local before after pbefore pafter sbefore safter lbefore rbefore cap_pids=()
  before=$(class_counters); pbefore=$(path_counters); sbefore=$(syn_counters); lbefore=$(log_lines)
  rbefore=$(retrans_segs)
  local stamped=0
  [[ ! "$tool" =~ ^(all|best|one)$ ]] || stamped=1
  if [[ "$capture" == 1 ]]; then
    # One capture per link; headers only.
    for i in $(seq "$n_edges"); do
      ip netns exec "$C" timeout -k 2 $((run_limit + 10)) tcpdump -q -n -s 96 -i "c$i" -w "$work/cap$i.pcap" \
        "tcp port $port" >/dev/null 2>&1 &
      cap_pids+=($!)
    done
    # The servers' view of each connection: window, limits, busy time.
    ip netns exec "$S" timeout -k 2 $((run_limit + 10)) bash -c \
      "while :; do echo \"@ \$(date +%s.%N)\"; ss -tinH state established '( sport = :$port )'; sleep 0.2; done" \
      >"$work/ss.txt" 2>/dev/null &
    cap_pids+=($!)
    sleep 1
  fi
  start=$(date +%s.%N)
  # In the background, waited for: a signal then reaches the trap at once,
  # not only once the tool has finished.
  tool_cmd "$tool" "$start" &
  wait $! || rc=$?
  end=$(date +%s.%N)
  # What the servers still send after the client is gone crosses the wire too.
  sleep 1.5
  if ((${#cap_pids[@]})); then
    for i in "${cap_pids[@]}"; do kill -INT "$i" 2>/dev/null || true; done
    for i in "${cap_pids[@]}"; do wait "$i" 2>/dev/null || true; done
  fi
  after=$(class_counters); pafter=$(path_counters); safter=$(syn_counters)
  retrans=$(($(retrans_segs) - rbefore))
  # The run's own access-log lines, every edge together.
  : >"$work/run.access.e"
  for i in $(seq "$n_edges"); do
    tail -n +"$(($(sed -n "${i}p" <<<"$lbefore") + 1))" "$work/nginx/edge$i.log" | sed "s/^/$i /" >>"$work/run.access.e"
  done
  reqs_per_edge=$(awk -v n="$n_edges" '{ r[$1]++ } END { for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? "/" : ""), r[i] + 0 }' "$work/run.access.e")
  cut -d' ' -f2- "$work/run.access.e" >"$work/run.access"
  logsum=$(log_summary "$work/run.access")
  gaps="" sockets=""
  if ((${#cap_pids[@]})); then
    gaps=$(for i in $(seq "$n_edges"); do echo "edge $i: $(capture_gaps "$work/cap$i.pcap")"; done | paste -sd';' -)
    sockets=$(ss_summary "$work/ss.txt" | sed 's/^/    server /')
  fi
  read -r wire tcp per_edge_wire _ qdrops < <(paste <(echo "$before") <(echo "$after") |
    awk -v M="$MiB" '{ b = $4 - $1; p = $5 - $2; w += b; t += b - 66 * p; d += $6 - $3
        e = e sprintf("%s%.2f", NR > 1 ? "/" : "", b / M); f = f sprintf("%s%.2f", NR > 1 ? "/" : "", (b - 66 * p) / M) }
      END { printf "%.2f %.2f %s %s %d\n", w / M, t / M, e, f, d }')
  pdrops=$(paste <(echo "$pbefore") <(echo "$pafter") | awk '{ d += ($3 - $1) - ($4 - $2) } END { print d + 0 }')
  syns=$(paste <(echo "$sbefore") <(echo "$safter") | awk '{ s = s sprintf("%s%d", NR > 1 ? "/" : "", $2 - $1) } END { print s }')
  line="-"
  if ((stamped)); then line=$(timeline "$work/last.log"); fi
  if [[ -n "$logs" ]]; then
    cp "$work/last.log" "$logs/$s-$tool-$run.log"
    cp "$work/run.access.e" "$logs/$s-$tool-$run.access"
    if ((${#cap_pids[@]})); then
      for i in $(seq "$n_edges"); do cp "$work/cap$i.pcap" "$logs/$s-$tool-$run.edge$i.pcap"; done
      cp "$work/ss.txt" "$logs/$s-$tool-$run.ss"
    fi
  fi
  rm -f "$work/run.access.e" "$work"/cap*.pcap
  if ((rc == 124 || rc == 137)); then fig=">$run_limit"; return; fi
  if ((rc != 0)) || [[ ! -f "$out" ]] || [[ "$(sha256sum "$out" | cut -d' ' -f1)" != "$want" ]]; then
    fig="FAIL"
    return
  fi
  fig=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
}

# Medians field by field of "a/b/c" figures ("-" ignored).
median_fields() {
  printf '%s\n' "$@" | awk -F/ '{ for (i = 1; i <= NF; i++) if ($i != "-") v[i, ++n[i]] = $i; if (NF > m) m = NF }
    END {
      for (i = 1; i <= m; i++) {
        k = n[i]; for (x = 1; x <= k; x++) a[x] = v[i, x]
        for (x = 2; x <= k; x++) { t = a[x]; y = x - 1; while (y > 0 && a[y] + 0 > t + 0) { a[y + 1] = a[y]; y-- } a[y + 1] = t }
        printf "%s%s", (i > 1 ? "/" : ""), (k ? a[int((k + 1) / 2)] : "-")
      }
      printf "\n" }'
}

describe() {
  local i e d=()
  for i in $(seq "$n_edges"); do
    e=${edges[$((i - 1))]}
    local j
    j=$(edge_jitter "$e")
    d+=("e$i$( ((i == best)) && echo '*') $(edge_rtt "$e")$( [[ $j == 0 ]] || echo "+-$j") ms $(edge_rate "$e") Mbit/s loss $(edge_loss "$e") %")
  done
  local IFS=';'
  echo "${d[*]}"
}

# longhaul-test.sh borrows everything above: the links, names and servers.
if [[ "${LONGHAUL_LIB:-0}" == 1 ]]; then return 0; fi

for tool in ${tools_knob:-}; do
  [[ "$tool" =~ ^(all|best|one|aria2c|axel|curl)$ ]] || { echo "unknown tool $tool" >&2; exit 2; }
done

declare -A result worst_fig allruns wire_med tcp_med wire_edges syn_med tl_med size_of goal_tools nedges_of
echo "long-haul set-ups: $setups; repeat=$repeat; run limit ${run_limit}s; queue ${queue_ms} ms per link; cubic; $(nproc) CPUs" >&2
for s in $setups; do
  setup_edges "$s"
  size_of[$s]=$((size_kib * 1024))
  nedges_of[$s]=$n_edges
  goal_tools[$s]="$tools"
  head -c $((size_kib * 1024)) /dev/urandom >"$work/html/file.bin"
  want=$(sha256sum "$work/html/file.bin" | cut -d' ' -f1)
  make_links
  start_nginx
  echo "$s: $(awk -v k="$size_kib" 'BEGIN { if (k >= 1024) printf "%g MiB", k / 1024; else printf "%d KiB", k }'), $conns connections; $(describe | sed 's/;/, /g')" >&2
  calibrate_links
  if [[ "$calibrate" == only ]]; then cleanup_links; continue; fi
  declare -A figs=() wires=() tcps=() edgew=() synsr=() tls=()
  for run in $(seq "$repeat"); do
    for tool in $tools; do
      run_once "$tool" "$run"
      figs[$tool]+="$fig "
      unit=""
      # A failed run's bytes are shown, not counted in the medians.
      if [[ "$fig" =~ ^[0-9.]+$ ]]; then
        unit=" s"
        wires[$tool]+="$wire " tcps[$tool]+="$tcp "
        edgew[$tool]+="$per_edge_wire "
        synsr[$tool]+="$syns "
        [[ "$line" == - ]] || tls[$tool]+="$(tr ' ' / <<<"$line")/$fig "
      fi
      echo "  $s run $run $tool: $fig$unit; wire $wire MiB (per edge $per_edge_wire; tcp $tcp), queue drops $qdrops, dropped before the shaper $pdrops, retransmitted $retrans; SYNs $syns; requests $reqs_per_edge: $logsum${gaps:+; $gaps}" >&2
      [[ -z "$sockets" ]] || echo "$sockets" >&2
      [[ "$line" == - ]] || echo "    time line: first stage $(cut -d' ' -f1 <<<"$line") s, [3/7] $(cut -d' ' -f2 <<<"$line") s, [4/7] $(cut -d' ' -f3 <<<"$line") s, first byte $(cut -d' ' -f4 <<<"$line") s, end $fig" >&2
    done
  done
  for tool in $tools; do
    # shellcheck disable=SC2086
    result[$s,$tool]=$(median ${figs[$tool]})
    # shellcheck disable=SC2086
    worst_fig[$s,$tool]=$(worst ${figs[$tool]})
    allruns[$s,$tool]="${figs[$tool]% }"
    if [[ -n "${wires[$tool]:-}" ]]; then
      # shellcheck disable=SC2086
      wire_med[$s,$tool]=$(median ${wires[$tool]})
      # shellcheck disable=SC2086
      tcp_med[$s,$tool]=$(median ${tcps[$tool]})
      # shellcheck disable=SC2086
      wire_edges[$s,$tool]=$(median_fields ${edgew[$tool]})
      # shellcheck disable=SC2086
      syn_med[$s,$tool]=$(median_fields ${synsr[$tool]})
    fi
    # shellcheck disable=SC2086
    [[ -z "${tls[$tool]:-}" ]] || tl_med[$s,$tool]=$(median_fields ${tls[$tool]})
    echo "  $s $tool: ${figs[$tool]}" >&2
  done
  unset figs wires tcps edgew synsr tls
  cleanup_links
done
[[ "$calibrate" != only ]] || exit 0

# ratio NAME A B LIMIT: "NAME 0.93 (<= LIMIT)", or "NAME - (<= LIMIT)"
# when either figure is missing, failed or over the limit.
ratio() {
  local name=$1 a b limit=$4
  a=$(num "$2") b=$(num "$3")
  if [[ -z "$a" || -z "$b" ]]; then printf '%s - (<= %s)' "$name" "$limit"; return; fi
  awk -v a="$a" -v b="$b" -v l="$limit" -v n="$name" 'BEGIN { printf "%s %.3f (<= %s)", n, a / b, l }'
}
goal() {
  local s=$1 text="" w
  case "$s" in
    small2m) text=$(ratio all/curl "${result[$s,all]:-}" "${result[$s,curl]:-}" 1.0) ;;
    small200k) text=$(ratio all/curl "${result[$s,all]:-}" "${result[$s,curl]:-}" 1.15) ;;
    fat64m)
      text="$(ratio best/curl "${result[$s,best]:-}" "${result[$s,curl]:-}" 0.72), $(ratio one/curl "${result[$s,one]:-}" "${result[$s,curl]:-}" 1.1)" ;;
    lossy3)
      w=$(num "${worst_fig[$s,all]:-}")
      text="$(ratio all/aria2c "${result[$s,all]:-}" "${result[$s,aria2c]:-}" 0.85), $(ratio slowest-all/aria2c "${w:-x}" "${result[$s,aria2c]:-}" 1.0)" ;;
    mixed3)
      text="$(ratio all/best "${result[$s,all]:-}" "${result[$s,best]:-}" 0.95), $(ratio all/aria2c "${result[$s,all]:-}" "${result[$s,aria2c]:-}" 0.7)" ;;
    *)
      local a b r c
      a=$(num "${result[$s,all]:-}") b=$(num "${result[$s,best]:-}") r=$(num "${result[$s,aria2c]:-}") c=$(num "${result[$s,curl]:-}")
      echo "no goal; all/best $(awk -v a="$a" -v b="$b" 'BEGIN { print (a && b) ? sprintf("%.2f", a / b) : "-" }'), all/aria2c $(awk -v a="$a" -v b="$r" 'BEGIN { print (a && b) ? sprintf("%.2f", a / b) : "-" }'), all/curl $(awk -v a="$a" -v b="$c" 'BEGIN { print (a && b) ? sprintf("%.2f", a / b) : "-" }')"
      return ;;
  esac
  # Met only when every term is: each ratio within its limit.
  awk -v t="$text" 'BEGIN {
    n = split(t, terms, ", "); bad = 0
    for (i = 1; i <= n; i++) { split(terms[i], f, " "); lim = f[4]; sub(/\)$/, "", lim); if (f[2] == "-" || f[2] + 0 > lim + 0) bad = 1 }
    printf "%s: %s", t, bad ? "NOT met" : "met" }'
}
wire_goal() {
  local s=$1 f=${size_of[$1]} n=${nedges_of[$1]} w
  w=$(num "${wire_med[$s,all]:-}")
  awk -v w="${w:-}" -v f="$f" -v n="$n" -v M="$MiB" -v t="$(num "${tcp_med[$s,all]:-}")" 'BEGIN {
    lim = 1.05 * (f + (n - 1) * (f < M ? f : M)) / M
    if (w == "") { printf "all wire - MiB (<= %.2f): NOT met", lim; exit }
    printf "all wire %.2f MiB (<= %.2f; tcp %.2f): %s", w, lim, t, (w <= lim) ? "met" : "NOT met" }'
}

# The columns: every tool some set-up ran, velquist's first.
all_tools=""
for t in all best one aria2c axel curl; do
  for s in $setups; do
    if [[ " ${goal_tools[$s]} " == *" $t "* ]]; then all_tools+="${all_tools:+ }$t"; break; fi
  done
done

printf '\nseconds per download (median of %s; the whole command)\n' "$repeat"
printf '%-10s' set-up
for tool in $all_tools; do printf ' %8s' "$tool"; done
printf '  %s\n' goal
for s in $setups; do
  printf '%-10s' "$s"
  for tool in $all_tools; do printf ' %8s' "${result[$s,$tool]:--}"; done
  printf '  %s\n' "$(goal "$s")"
done
printf '\nevery run (seconds, in run order)\n'
for s in $setups; do
  for tool in ${goal_tools[$s]}; do printf '%-10s %-7s %s\n' "$s" "$tool" "${allruns[$s,$tool]:--}"; done
done
printf '\nwire MiB per download (median; the shapers'"'"' bytes, server to client; ratio = sum / file; per edge e1/e2/..., each edge'"'"'s own median, so they need not add up to the sum)\n'
printf '%-10s %-7s %8s %7s %8s  %s\n' set-up tool sum ratio tcp per-edge
for s in $setups; do
  for tool in ${goal_tools[$s]}; do
    w=${wire_med[$s,$tool]:--}
    printf '%-10s %-7s %8s %7s %8s  %s\n' "$s" "$tool" "$w" \
      "$(awk -v w="$(num "$w")" -v f="${size_of[$s]}" -v M="$MiB" 'BEGIN { print (w == "") ? "-" : sprintf("%.3f", w * M / f) }')" \
      "${tcp_med[$s,$tool]:--}" "${wire_edges[$s,$tool]:--}"
  done
done
printf '\nSYNs per edge (median per run, e1/e2/...)\n'
for s in $setups; do
  for tool in ${goal_tools[$s]}; do printf '%-10s %-7s %s\n' "$s" "$tool" "${syn_med[$s,$tool]:--}"; done
done
printf '\nvelquist time line (median seconds from the start: first stage, [3/7] pre-screen done, [4/7] vote, first download byte, end)\n'
printf '%-10s %-5s %7s %7s %7s %7s %7s\n' set-up tool stage1 '[3/7]' '[4/7]' byte1 end
for s in $setups; do
  for tool in ${goal_tools[$s]}; do
    [[ -n "${tl_med[$s,$tool]:-}" ]] || continue
    printf '%-10s %-5s' "$s" "$tool"
    tr / ' ' <<<"${tl_med[$s,$tool]}" | awk '{ for (i = 1; i <= NF; i++) printf " %7s", $i; printf "\n" }'
  done
done
printf '\nwire goal (file + each other sampled edge'"'"'s min(1 MiB, file), + 5 %%)\n'
for s in $setups; do printf '%-10s %s\n' "$s" "$(wire_goal "$s")"; done
