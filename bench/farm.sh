# Sourced by the benchmarks that run the edge farm on loopback, serving its
# /gen/<N>.bin content.
#
#   farm_start FARM_BIN WORK_DIR EDGE_SPEC...
#     starts the farm with one --edge per spec and waits until it is ready;
#     sets farm_pid, port and ca; returns 1, with the farm's errors on
#     standard error, when it did not start. WORK_DIR/farm is its state.
#   farm_stop
#     ends it; safe to call again, and when none was started.

farm_pid=""

farm_start() {
  local farm_bin=$1 work=$2 e args=()
  shift 2
  for e in "$@"; do args+=(--edge "$e"); done
  rm -rf "$work/farm" "$work/farm-stdin"
  # The farm's standard input is a pipe held by the calling shell (fd 7), so
  # it also ends if the benchmark dies without running its trap.
  mkfifo "$work/farm-stdin"
  "$farm_bin" --state-dir "$work/farm" --gen --exit-on-stdin-eof "${args[@]}" \
    <"$work/farm-stdin" >"$work/farm-out" 2>"$work/farm-err" &
  farm_pid=$!
  exec 7>"$work/farm-stdin"
  local i
  for i in $(seq 600); do
    grep -q READY "$work/farm-out" 2>/dev/null && break
    sleep 0.1
  done
  port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$work/farm-out")
  [[ -n "$port" ]] || { cat "$work/farm-err" >&2; return 1; }
  ca=$(sed -n 's/.* ca=\(.*\)$/\1/p' "$work/farm-out")
}

farm_stop() {
  if [[ -n "$farm_pid" ]]; then
    kill "$farm_pid" 2>/dev/null || true
    wait "$farm_pid" 2>/dev/null || true
    farm_pid=""
  fi
  # Only fd 7 is closed: "exec 7>&- 2>/dev/null" would also send the rest of
  # the script's error output away.
  { exec 7>&-; } 2>/dev/null || true
}
