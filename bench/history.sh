#!/usr/bin/env bash
# Benchmark of reading the speed history file: decode time against the number
# of hosts (it should grow in step with them), and HistoricalIPs on the file.
# Not a test: it prints figures and asserts nothing.
#
#   bench/history.sh [BUILD_DIR] [HOSTS...]    (default: build; 10000 40000 80000 160000)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
shift || true
[[ "$build" = /* ]] || build="$root/$build"
bin="$build/internal/probe/history_bench"
cmake --build "$build" --target history_bench >/dev/null
"$bin" "$@"
