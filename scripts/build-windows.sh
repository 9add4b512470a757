#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/velquist.exe, on Debian 12:
# one static executable that needs only Windows' own DLLs.
#
#   scripts/build-windows.sh [TARGET...]   (default target: velquist)
#
# Installs the mingw-w64 toolchain and wine (Debian packages), then builds
# libcurl (Schannel, HTTP/2, c-ares), nghttp2, c-ares and googletest as static
# Windows libraries from Debian's own sources, once: they go to a cache outside
# the checkout, keyed by a hash of this recipe and the source versions, so a
# fresh clone builds only velquist itself. The system's apt set-up is left
# alone: the deb-src list and its package lists live under the build tree.
#
# Environment:
#   VELQUIST_WIN_CACHE  cache root (default ~/.cache/velquist-win-deps)
#   BUILD_DIR           build tree (default build-windows)
#   DEBIAN_MIRROR, DEBIAN_SECURITY_MIRROR   archive URIs for the sources
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-windows}
mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
CACHE_ROOT=${VELQUIST_WIN_CACHE:-$HOME/.cache/velquist-win-deps}
DEBIAN_MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
DEBIAN_SECURITY_MIRROR=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
RECIPE=$ROOT/scripts/windows/deps.sh

started=$SECONDS
say() { printf '== %s (%ds)\n' "$*" $((SECONDS - started)); }
# shellcheck source=windows/deps.sh
source "$RECIPE"

# --- toolchain ---------------------------------------------------------------
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 dpkg-dev cmake ninja-build
  googletest nlohmann-json3-dev ca-certificates
)
source "$ROOT/scripts/packages.sh"
install_packages "${PACKAGES[@]}"

# --- source versions ---------------------------------------------------------
APT_DIR=$BUILD_DIR/apt
mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial"
cat >"$APT_DIR/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: $DEBIAN_MIRROR
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: $DEBIAN_SECURITY_MIRROR
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
APT_OPTS=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
  -o "Dir::State::Lists=$APT_DIR/lists" -o APT::Sandbox::User=root)
say "reading the source package index"
apt-get "${APT_OPTS[@]}" update -qq
# Each source package's .dsc file: name (with the version), size and digest.
dsc_lines=$(apt-get "${APT_OPTS[@]}" source --print-uris "${DEP_SOURCES[@]}" | awk '$2 ~ /\.dsc$/ {print $2, $3, $4}' | sort)
[ "$(wc -l <<<"$dsc_lines")" -eq "${#DEP_SOURCES[@]}" ] || { echo "build-windows: source packages not found" >&2; exit 1; }

tool_versions=$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
  mingw-w64-x86-64-dev googletest nlohmann-json3-dev | sort)
DEP_VERSIONS="$dsc_lines
$tool_versions"
key=$({
  cat "$RECIPE" "$TOOLCHAIN" "${DEP_PATCHES[@]}"
  echo "$DEP_VERSIONS"
} | sha256sum | cut -c1-16)
DEPS=$CACHE_ROOT/$key

# --- the libraries, once per key ---------------------------------------------

if [ -f "$DEPS/.complete" ]; then
  say "libraries: cached in $DEPS"
else
  mkdir -p "$CACHE_ROOT"
  tmp=$CACHE_ROOT/.tmp-$key-$$
  trap 'rm -rf "$tmp"' EXIT
  deps_started=$SECONDS
  build_deps "$tmp"
  touch "$tmp/.complete"
  rm -rf "$DEPS"
  mv "$tmp" "$DEPS"
  trap - EXIT
  say "libraries built in $((SECONDS - deps_started)) s into $DEPS"
fi

# --- velquist ----------------------------------------------------------------
say "building velquist.exe"
source scripts/compiler-cache.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release "${COMPILER_CACHE_ARGS[@]}" \
  -DVELQUIST_WIN_DEPS="$DEPS" ${CMAKE_ARGS:-} >/dev/null
targets=("$@")
((${#targets[@]})) || targets=(velquist)
cmake --build "$BUILD_DIR" --target "${targets[@]}"
ls -l "$BUILD_DIR/velquist.exe" 2>/dev/null || true
say "done"
