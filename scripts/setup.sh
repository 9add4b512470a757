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

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # nginx is only a test peer: keep its package scripts from starting a system service.
  $SUDO env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

source scripts/compiler-cache.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${COMPILER_CACHE_ARGS[@]}" ${CMAKE_ARGS:-} >/dev/null
# BUILD_TARGET narrows the build (e.g. tests_unit); default: everything.
cmake --build "$BUILD_DIR" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
