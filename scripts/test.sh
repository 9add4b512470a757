#!/usr/bin/env bash
# Installs, builds and runs every test: the plain build, then the unit tests
# under AddressSanitizer + UBSan, then the concurrent code's tests under
# ThreadSanitizer, then a short run of every fuzz target, then the
# cross-built Windows program under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== tests (plain build)"
ctest --test-dir build --output-on-failure -j2 -LE wine

echo "== tests (AddressSanitizer + UBSan)"
BUILD_DIR=build-asan BUILD_TARGET=tests_unit CMAKE_ARGS="-DVELQUIST_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug" scripts/setup.sh
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j2 -LE e2e

echo "== tests (ThreadSanitizer, concurrent code)"
BUILD_DIR=build-tsan BUILD_TARGET=tests_concurrent CMAKE_ARGS="-DVELQUIST_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug" scripts/setup.sh
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j2 -L concurrent

echo "== fuzzing (libFuzzer, AddressSanitizer + UBSan, 30 s a target)"
scripts/fuzz.sh 30

echo "== tests (Windows program, cross-built, under wine)"
scripts/test-windows.sh
