#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of the built tree (cpack -G DEB): one per package of installed-files.txt
# holding exactly its files under /usr, their control fields and dependencies, the licence;
# lintian; then dpkg -i of all of them into a scratch root whose status lists the host's
# packages they depend on (a package alone with a missing dependency is refused), skf-tool
# --version run from there, and dpkg --purge of them all.
#   deb_test.sh CPACK_CONFIG VERSION LIBDIR CONFIG
source "$(dirname "$0")/common.sh"
config_file=$1 version=$2 libdir=$3 config=$4
debversion=$version-1
arch=$(dpkg --print-architecture)
out=$scratch/packages

cpack -G DEB --config "$config_file" -B "$out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; finish; }

# Relations each package must declare beyond those of dpkg-shlibdeps, and one library that
# dpkg-shlibdeps must have found for it.
declare -A relation=(
  [libkavuskf0]="libc6"
  [libkavuskf-dev]="libkavuskf0 (= $debversion)"
  [kavu-tools]="libkavuskf0 (= $debversion)"
  [kavu-softtoken]="libssl3"
  [kavu-relay]="libstdc++6"
)
copyright_format="Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
ours=$(packages)
debs=()
for package in $ours; do
  deb=$out/${package}_${debversion}_${arch}.deb
  if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb")"
    continue
  fi
  debs+=("$deb")
  same_list "files of $package" "$(expected_files "$package" | sed 's|^|usr/|')" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | sort)"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$package: Package field"
  [ "$(dpkg-deb -f "$deb" Version)" = "$debversion" ] || fail "$package: Version field"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$package: Architecture field"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$package: no Description"
  depends=$(dpkg-deb -f "$deb" Depends)
  wanted=${relation[$package]:-}
  if [ -n "$wanted" ] && ! grep -qF "$wanted" <<<"$depends"; then
    fail "$package: Depends '$depends' lacks '$wanted'"
  fi
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright")
  [ "${copyright%%$'\n'*}" = "$copyright_format" ] || fail "$package: copyright file"
  # The changelog's latest entry is this release (a new release adds its entry).
  said=$(dpkg-deb --fsys-tarfile "$deb" |
         tar -xOf - "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc |
         dpkg-parsechangelog -l - -S Version) || said=
  [ "$said" = "$debversion" ] || fail "$package: changelog.Debian.gz is for '$said'"
done
dpkg-deb -I "$out/libkavuskf0_${debversion}_${arch}.deb" shlibs 2>/dev/null |
  grep -qx "libkavuskf ${version%%.*} libkavuskf0 (>= $debversion)" ||
  fail "libkavuskf0: no shlibs entry for libkavuskf.so.${version%%.*}"

# Debian's package checker: no error or warning, but for these tags, each for its reason:
#   bogus-mail-host*: the Maintainer is the build setting CPACK_PACKAGE_CONTACT, whose
#     default names no real host;
#   initial-upload-closes-no-bugs: these packages are not uploaded to Debian, so no ITP bug;
#   maintscript-calls-ldconfig: libkavuskf0's scripts stand in for CPack's (see
#     packaging/debian/ldconfig.in); its trigger refreshes the cache.
lintian --fail-on error,warning --suppress-tags \
    bogus-mail-host,bogus-mail-host-in-debian-changelog,initial-upload-closes-no-bugs,maintscript-calls-ldconfig \
    "${debs[@]}" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian: $(grep -E '^[EW]: ' "$scratch/lintian.log")"

# A scratch root: an admin folder whose status holds the host's entries for the packages ours
# depend on. Maintainer scripts run outside a chroot (the root has no shell); they see
# DPKG_ROOT and act on the root.
new_root() {
  local root=$1 dependency
  mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
    "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/available"
  for dependency in $(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done |
                      tr ',' '\n' | sed -e 's/[(|].*//' -e 's/ //g' | sort -u); do
    if ! grep -qx "$dependency" <<<"$ours"; then
      dpkg-query -s "$dependency" || fail "the host lacks $dependency"
      echo
    fi
  done >"$root/var/lib/dpkg/status"
}
# dpkg_in ROOT ACTION...: dpkg acting on the scratch root.
dpkg_in() {
  local root=$1
  shift
  dpkg --root="$root" --force-not-root --force-script-chrootless --log=/dev/null "$@"
}

new_root "$scratch/alone"
if dpkg_in "$scratch/alone" -i "$out/kavu-tools_${debversion}_${arch}.deb" \
    >"$scratch/alone.log" 2>&1; then
  fail "dpkg -i kavu-tools without libkavuskf0 succeeds"
fi
grep -q "depends on libkavuskf0" "$scratch/alone.log" ||
  fail "dpkg -i kavu-tools alone: $(cat "$scratch/alone.log")"

root=$scratch/root
new_root "$root"
dpkg_in "$root" -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i of every package"; }
for package in $(packages); do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$package" 2>/dev/null)" = \
    "install ok installed" ] || fail "$package is not installed in the root"
done
if command -v systemd-sysusers >/dev/null; then
  grep -q "^kavu-relay:" "$root/etc/group" || fail "kavu-relay's postinst made no group"
  grep -q "^kavu-softtoken:" "$root/etc/passwd" || fail "kavu-softtoken's postinst made no user"
fi
# The root is not the system's: its library folder is named for the dynamic linker.
said=$(LD_LIBRARY_PATH=$root/usr/$libdir "$root/usr/bin/skf-tool" --version) ||
  fail "skf-tool --version from the root"
[ "$said" = "skf-tool (kavu-skf) $version" ] || fail "skf-tool --version says '$said'"

# Purged again, they leave none of their files behind.
dpkg_in "$root" --purge $(packages) >"$scratch/purge.log" 2>&1 ||
  { cat "$scratch/purge.log" >&2; fail "dpkg --purge of every package"; }
left=$(cd "$root" && find . -path ./usr -o -path './usr/*' \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "purged, the packages leave: $left"
finish
