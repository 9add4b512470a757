# Sourced by the download benchmarks: serves one incompressible file over
# HTTPS on two loopback edge addresses (127.0.0.1 and 127.0.0.2, one port).
#
#   serve_file MODE SIZE_MIB WORK_DIR BUILD_DIR
#     MODE nginx: nginx with HTTP/2, unlimited, a random file, served by
#                 $NGINX_WORKERS worker processes (default 4);
#     MODE farm:  the edge farm over HTTP/1.1, every connection paced at
#                 $RATE bytes/s, its /gen/<N>.bin content.
#   Sets: url (host "localhost"), url_edge1 and url_edge2 (the two edges by
#   address, for tools that cannot pin a name), ca, want (SHA-256), server_pid.
#   serve_stop ends the server.

source "$(dirname "${BASH_SOURCE[0]}")/gen_digest.sh"
source "$(dirname "${BASH_SOURCE[0]}")/farm.sh"

serve_file() {
  local mode=$1 size_mib=$2 work=$3 build=$4
  local bytes=$((size_mib * 1048576))
  if [[ "$mode" == nginx ]]; then
    [[ -x /usr/sbin/nginx ]] || { echo "nginx is not installed (scripts/setup.sh installs it)" >&2; return 2; }
    mkdir -p "$work/html" "$work/tmp"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
      -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -keyout "$work/localhost.key" -out "$work/localhost.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n' >"$work/san.ext"
    openssl x509 -req -in "$work/localhost.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
      -days 2 -extfile "$work/san.ext" -out "$work/localhost.pem" 2>/dev/null
    head -c "$bytes" /dev/urandom >"$work/html/file.bin"
    want=$(sha256sum "$work/html/file.bin" | cut -d' ' -f1)
    local port
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    # One worker serves every connection from one CPU: where that CPU is the
    # limit, it is the server that is measured, not the clients.
    # Workers run as the caller (a master started as root would make them
    # "nobody", who cannot read the private work directory).
    local workers=${NGINX_WORKERS:-4} master=off
    ((workers > 1)) && master=on
    cat >"$work/nginx.conf" <<EOF
daemon off;
master_process $master;
worker_processes $workers;
user $(id -un) $(id -gn);
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl http2;
    listen 127.0.0.2:$port ssl http2;
    server_name localhost;
    ssl_certificate $work/localhost.pem;
    ssl_certificate_key $work/localhost.key;
    root $work/html;
  }
}
EOF
    /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
    server_pid=$!
    local i
    for i in $(seq 100); do
      (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
    done
    ca="$work/ca.pem"
    url="https://localhost:$port/file.bin"
    url_edge1="https://127.0.0.1:$port/file.bin"
    url_edge2="https://127.0.0.2:$port/file.bin"
  else
    farm_start "$build/tools/edgefarm/velquist-edgefarm" "$work" "127.0.0.1,rate=$RATE" "127.0.0.2,rate=$RATE" ||
      return 1
    server_pid=$farm_pid
    url="https://localhost:$port/gen/$bytes.bin"
    url_edge1="https://127.0.0.1:$port/gen/$bytes.bin"
    url_edge2="https://127.0.0.2:$port/gen/$bytes.bin"
    want=$(gen_digest "$bytes")
  fi
}

serve_stop() {
  # nginx; the farm is farm_stop's.
  if [[ -n "${server_pid:-}" && "$server_pid" != "$farm_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
  farm_stop
}
