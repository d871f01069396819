#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows part of the test suite: cross-builds kavuskf.dll and the Windows tests with
# mingw-w64 and runs them under Wine, in a fresh prefix inside the build directory, then leaves
# the ZIP of the DLL's folder in build-windows/package/. Installs mingw-w64 and wine64 when they
# are missing (as root). No display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${KAVU_WINDOWS_BUILD_DIR:-build-windows}

# socat joins the relay bridge under Wine to kavu-relay (Wine has no Unix sockets).
scripts/install-deps.sh mingw-w64 wine64 socat

# Debian's wine64 package ships the loader and the server outside PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

# The native build (scripts/test.sh makes it first) serves the standard client's session.
native=$PWD/${KAVU_BUILD_DIR:-build}
# Line tables only (-g1), as in the native build of scripts/test.sh.
ci_flags="-O2 -g1 -DNDEBUG"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVU_WINE="$wine" -DKAVU_NATIVE_BUILD_DIR="$native" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$ci_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$ci_flags"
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
# Drive E: is a CD-ROM drive whose volume the system refuses to open (Wine refuses a volume
# that is a folder), as it refuses a token's drive to a process without the right: the library
# then goes through its relay pipe.
mkdir -p "$WINEPREFIX/refused-drive"
ln -s ../refused-drive "$WINEPREFIX/dosdevices/e:"
ln -s ../refused-drive "$WINEPREFIX/dosdevices/e::"
"$wine" reg add 'HKLM\Software\Wine\Drives' /v e: /d cdrom /f >/dev/null 2>&1
# The mount manager reads drive types when it starts: the server and its services start again,
# here, so that the services do not keep a test program's output open.
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p
"$wine" wineboot >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$build/package" >/dev/null
echo "test-windows: $(ls "$build"/package/*.zip)"
