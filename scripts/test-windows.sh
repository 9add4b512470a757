#!/usr/bin/env bash
# Tests of the Windows program under wine: cross-builds velquist.exe and the
# unit tests that need no server (scripts/build-windows.sh), runs those under
# wine, then runs velquist.exe under wine against the edge farm of the Linux
# build in ./build (tests/windows_e2e_test.cc). Needs that Linux build.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/build-windows.sh velquist tests_unit

# A fresh prefix under the build tree, headless, reporting Windows 10 (curl
# turns ALPN off on older versions).
export WINEPREFIX=$ROOT/build-windows/wine
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine's own programs: Debian's wrapper scripts add a hint about 32-bit
# support to every start and keep the server from staying up.
VELQUIST_WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$VELQUIST_WINE" ] || VELQUIST_WINE=$(command -v wine)
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)
export VELQUIST_WINE
rm -rf "$WINEPREFIX"
echo "== wine prefix"
timeout 300 "$VELQUIST_WINE" wineboot -i
timeout 120 "$VELQUIST_WINE" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
timeout 60 "$WINESERVER" -w
# One server and one set of wine's background services for every run, so
# each start is quick; stopped on the way out. The services are started here
# with no output: started by a test they would keep its pipes open.
timeout 60 "$WINESERVER" -p
trap 'timeout 60 "$WINESERVER" -k || true' EXIT
timeout 120 "$VELQUIST_WINE" wineboot </dev/null >/dev/null 2>&1

echo "== unit tests (Windows build, under wine)"
ctest --test-dir build-windows --output-on-failure -j2

echo "== velquist.exe under wine against the edge farm"
cmake --build build --target windows_e2e_test
VELQUIST_WINDOWS_EXE=$ROOT/build-windows/velquist.exe \
  ctest --test-dir build --output-on-failure -L wine
