#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# cmake --install of the built tree into a scratch prefix: exactly the files of
# installed-files.txt; the library's soname and links; no run path into the build tree; no file
# (programs, libraries, pkg-config and CMake files alike) naming the build or source folder; every
# tool's --version; the systemd units as systemd-analyze sees them; and two programs built
# against the prefix alone, one with pkg-config and one with find_package(kavuskf CONFIG), that
# connect to a token served by the installed kavu-softtoken.
#   install_test.sh CMAKE BUILD_DIR VERSION LIBDIR CONFIG C_COMPILER SOURCE_DIR
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 version=$3 libdir=$4 config=$5 cc=$6 source=$7
major=${version%%.*}
prefix=$scratch/prefix
# The installed programs carry no run path: outside the system's library folders they find the
# library through LD_LIBRARY_PATH, as any program installed to such a prefix does.
libpath=$prefix/$libdir

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log"
same_list "installed files" "$(expected_files)" \
  "$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)"

# What is installed works on another machine: no file names the folders it was built from.
for folder in "$build" "$source"; do
  if named=$(grep -rlF "$folder" "$prefix"); then
    fail "installed files name $folder: $(echo $named)"
  fi
done

# The library: soname, the links of the runtime and development packages.
soname=$(readelf -d "$libpath/libkavuskf.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libkavuskf.so.$major" ] || fail "soname is '$soname', not libkavuskf.so.$major"
[ "$(readlink "$libpath/libkavuskf.so.$major")" = "libkavuskf.so.$version" ] ||
  fail "libkavuskf.so.$major does not point at libkavuskf.so.$version"
[ "$(readlink "$libpath/libkavuskf.so")" = "libkavuskf.so.$major" ] ||
  fail "libkavuskf.so does not point at libkavuskf.so.$major"
readelf -d "$prefix/bin/skf-tool" | grep -q "NEEDED.*\[libkavuskf.so.$major\]" ||
  fail "skf-tool does not link libkavuskf.so.$major"
# Every program of the list.
tools=$(expected_files | grep -E '^s?bin/')
for elf in $tools "$libdir/libkavuskf.so.$version"; do
  if readelf -d "$prefix/$elf" | grep -E "\((RPATH|RUNPATH)\)" >&2; then
    fail "$elf has a run path"
  fi
done

for tool in $tools; do
  name=${tool#*/}
  said=$(LD_LIBRARY_PATH=$libpath "$prefix/$tool" --version) || fail "$name --version fails"
  [ "$said" = "$name (kavu-skf) $version" ] || fail "$name --version says '$said'"
done

# The units, with the pages their Documentation= names.
units=$prefix/lib/systemd/system
for unit in kavu-relay.service kavu-softtoken@check.service; do
  said=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/$unit" 2>&1) ||
    fail "systemd-analyze verify $unit fails"
  [ -z "$said" ] || fail "systemd-analyze verify $unit: $said"
done
grep -qx "ExecStart=$prefix/sbin/kavu-relay --socket \${KAVU_SKF_RELAY_SOCKET}" \
  "$units/kavu-relay.service" || fail "kavu-relay.service does not start the installed relay"

# A token served by the installed daemon.
serial=KAVUPKG1 label="packaged token"
"$prefix/bin/kavu-softtoken" init --store "$scratch/token.db" --serial "$serial" \
  --label "$label" >/dev/null
"$prefix/bin/kavu-softtoken" serve --store "$scratch/token.db" --socket "$scratch/token.sock" \
  >"$scratch/daemon.log" 2>&1 &
daemon=$!
cleanups+=("kill $daemon; wait $daemon")
for _ in $(seq 100); do
  grep -q "^listening on" "$scratch/daemon.log" && break
  sleep 0.05
done
grep -q "^listening on" "$scratch/daemon.log" || fail "kavu-softtoken did not start"
export KAVU_SKF_DRIVES="E=unix:$scratch/token.sock"

# Built with pkg-config alone.
export PKG_CONFIG_PATH=$libpath/pkgconfig
pkg-config --validate kavuskf || fail "pkg-config --validate kavuskf"
[ "$(pkg-config --modversion kavuskf)" = "$version" ] || fail "pkg-config --modversion kavuskf"
read -r cflags < <(pkg-config --cflags kavuskf)
[ "$cflags" = "-I$prefix/include/kavuskf" ] || fail "pkg-config --cflags kavuskf is '$cflags'"
# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
if "$cc" -std=c99 -Wall -Wextra -Werror -o "$scratch/pc-consumer" "$here/consumer.c" \
    $(pkg-config --cflags --libs kavuskf); then
  LD_LIBRARY_PATH=$libpath "$scratch/pc-consumer" "$version" "$serial" "$label" ||
    fail "the pkg-config consumer"
else
  fail "the pkg-config consumer does not build"
fi

# Built with find_package(kavuskf CONFIG) alone; CMake gives the program the library's folder
# as its run path in the build tree.
if "$cmake" -S "$here/cmake-consumer" -B "$scratch/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" >"$scratch/cmake-consumer.log" 2>&1 &&
    "$cmake" --build "$scratch/cmake-consumer" >>"$scratch/cmake-consumer.log" 2>&1; then
  grep -q "kavuskf $version from $prefix/$libdir/cmake/kavuskf" "$scratch/cmake-consumer.log" ||
    fail "find_package found another kavuskf: $(grep 'kavuskf .* from' "$scratch/cmake-consumer.log")"
  "$scratch/cmake-consumer/cmake-consumer" "$version" "$serial" "$label" ||
    fail "the CMake consumer"
else
  cat "$scratch/cmake-consumer.log" >&2
  fail "the CMake consumer does not build"
fi
finish
