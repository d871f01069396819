#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows ZIP of the cross build (cpack -G ZIP): one folder holding exactly the DLL, its
# import library, the .def file, the header and the licence; a C program compiled and linked
# against that folder alone (the import library, not the DLL) runs under Wine and calls the
# library.
#   windows_zip_test.sh CPACK_CONFIG VERSION C_COMPILER WINE
source "$(dirname "$0")/common.sh"
config_file=$1 version=$2 cc=$3 wine=$4
folder=kavuskf-$version-win64
zip=$scratch/$folder.zip

cpack -G ZIP --config "$config_file" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G ZIP"; finish; }
expected=$(printf '%s\n' LICENSE kavuskf.def kavuskf.dll libkavuskf.dll.a skf.h |
           sed "s|^|$folder/|")
listed=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
same_list "files of the ZIP" "$expected" "$listed"

mkdir "$scratch/unpacked"
(cd "$scratch/unpacked" && cmake -E tar xf "$zip")
dir=$scratch/unpacked/$folder
cmp -s "$dir/LICENSE" "$here/../../LICENSE" || fail "the ZIP's LICENSE is not the licence"
if "$cc" -std=c99 -Wall -Wextra -Werror -static-libgcc -I"$dir" -o "$dir/consumer.exe" \
    "$here/consumer.c" "$dir/libkavuskf.dll.a"; then
  # The program finds the DLL beside it, as a Windows program does.
  (cd "$dir" && "$wine" ./consumer.exe "$version") || fail "the consumer under Wine"
else
  fail "the consumer does not build against the ZIP"
fi
finish
