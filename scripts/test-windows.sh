#!/usr/bin/env bash
# The Windows part of the test suite: cross-builds kavuskf.dll and the Windows tests with
# mingw-w64 and runs them under Wine, in a fresh prefix inside the build directory, then leaves
# the ZIP of the DLL's folder in build-windows/package/. Installs mingw-w64 and wine64 when they
# are missing (as root). No display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${KAVU_WINDOWS_BUILD_DIR:-build-windows}

scripts/install-deps.sh mingw-w64 wine64

# Debian's wine64 package ships the loader and the server outside PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_WINE="$wine"
cmake --build "$build" -j "$jobs"

export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
# Console programs only: no Mono or Gecko installers, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# One server for the whole run, so that every test program starts quickly.
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$build/package" >/dev/null
echo "test-windows: $(ls "$build"/package/*.zip)"
