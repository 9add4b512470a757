#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzing and the demo
# need, then configures and builds velquist in ./build. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libc-ares-dev libboost-dev
  libgtest-dev libgmock-dev
  nginx
  clang-16 libclang-rt-16-dev
  ccache
)

source scripts/packages.sh
install_packages "${PACKAGES[@]}"

source scripts/compiler-cache.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${COMPILER_CACHE_ARGS[@]}" ${CMAKE_ARGS:-} >/dev/null
# BUILD_TARGET narrows the build (e.g. tests_unit); default: everything.
cmake --build "$BUILD_DIR" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
