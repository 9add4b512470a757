#!/usr/bin/env bash
# Installs the Debian packages a build needs, then configures and builds
# velquist in ./build. Safe to run again.
#
#   SETUP_SCOPE=all      (the default) everything the tests, the sanitizer
#                        builds, the fuzzing and the demo need; builds every
#                        target (or BUILD_TARGET)
#   SETUP_SCOPE=program  only what building and running velquist and the edge
#                        farm need; builds those two (the demo's quick path)
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAM_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libc-ares-dev libboost-dev libnghttp2-dev
  ccache
)
TEST_PACKAGES=(
  openssl
  libgtest-dev libgmock-dev
  nginx
  apache2
  clang-16 libclang-rt-16-dev
)

SETUP_SCOPE=${SETUP_SCOPE:-all}
BUILD_DIR=${BUILD_DIR:-build}
case "$SETUP_SCOPE" in
  all)
    PACKAGES=("${PROGRAM_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
    TESTS_ARG=(-DVELQUIST_TESTS=ON)
    # BUILD_TARGET narrows the build (e.g. tests_unit); default: everything.
    TARGETS=(${BUILD_TARGET:+--target "$BUILD_TARGET"})
    ;;
  program)
    PACKAGES=("${PROGRAM_PACKAGES[@]}")
    # A build tree made by a full set-up keeps its tests; a new one gets none,
    # so GoogleTest need not be installed.
    TESTS_ARG=()
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || TESTS_ARG=(-DVELQUIST_TESTS=OFF)
    TARGETS=(--target velquist velquist-edgefarm)
    ;;
  *)
    echo "setup: SETUP_SCOPE must be all or program" >&2
    exit 2
    ;;
esac

source scripts/packages.sh
install_packages "${PACKAGES[@]}"

source scripts/compiler-cache.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${TESTS_ARG[@]}" "${COMPILER_CACHE_ARGS[@]}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" "${TARGETS[@]}"
