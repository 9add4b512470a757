#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer under AddressSanitizer +
# UBSan (in build-fuzz/, apart from the g++ builds), then fuzzes each one.
#
#   scripts/fuzz.sh                   every target, 30 s each
#   scripts/fuzz.sh 3600 history      one target for an hour
#   scripts/fuzz.sh 600 site_url options
#
# Inputs that reach new code collect in build-fuzz/corpus/NAME and are kept
# between runs; the seed corpus (fuzz/corpus/NAME) is only read. A failure
# stops the run with the target's log and leaves the input that caused it in
# build-fuzz/crashes/. See fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
wanted=" $* "

BUILD_DIR=build-fuzz BUILD_TARGET=fuzz_targets \
  CMAKE_ARGS="-DVELQUIST_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16" scripts/setup.sh

mkdir -p build-fuzz/corpus build-fuzz/crashes build-fuzz/logs
ran=0
while read -r name bin seeds; do
  if [ -n "${wanted// /}" ] && [[ "$wanted" != *" $name "* ]]; then continue; fi
  mkdir -p "build-fuzz/corpus/$name"
  log="build-fuzz/logs/$name.log"
  echo "== fuzz $name: $seconds s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$name-" "build-fuzz/corpus/$name" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz $name: FAILED (input in build-fuzz/crashes/, full log in $log)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
  echo
  ran=$((ran + 1))
done < build-fuzz/fuzz_targets.txt
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no target named$wanted (see build-fuzz/fuzz_targets.txt)"
  exit 1
fi
echo "fuzz: $ran targets passed"
