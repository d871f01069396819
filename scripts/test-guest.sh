#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library against a real Linux kernel: boots Debian's own kernel in QEMU with an initramfs
# of busybox, the kernel's USB gadget, mass-storage and SCSI modules, and this build's programs;
# inside, kavu-usb-token presents the software token as a USB mass-storage device on dummy_hcd
# and the tests (tests/guest/run.sh) drive it through the kernel's sg driver, with no
# KAVU_SKF_DRIVES. Results come back over the serial console.
#
#   scripts/test-guest.sh [suite|bench]     (KAVU_BUILD_DIR: the build tree, default build)
#
# KAVU_GUEST_TIMEOUT bounds the run (seconds, default 600); KAVU_GUEST_DMESG=1 shows the guest
# kernel's messages at the end.
# The kernel and busybox packages are fetched with apt-get download and kept, with the modules
# taken from them, in $KAVU_BUILD_DIR/guest, so that a rerun fetches nothing. Exit status: 0
# passed (or skipped: QEMU cannot run here at all), 1 failed or timed out.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-suite}
build=$(cd "${KAVU_BUILD_DIR:-build}" && pwd)
work="$build/guest"
limit=${KAVU_GUEST_TIMEOUT:-600} # seconds for the whole boot and run
case "$mode" in suite | bench) ;; *)
  echo "usage: $0 [suite|bench]" >&2
  exit 2
  ;;
esac

say() { echo "test-guest: $*"; }

if ! command -v qemu-system-x86_64 >/dev/null 2>&1; then
  scripts/install-deps.sh qemu-system-x86 || true
fi
if ! command -v qemu-system-x86_64 >/dev/null 2>&1; then
  say "SKIP: qemu-system-x86_64 is not installed and cannot be installed here"
  exit 0
fi
for tool in cpio depmod genisoimage strip objdump; do
  command -v "$tool" >/dev/null 2>&1 || {
    say "missing $tool (scripts/install-deps.sh installs it)"
    exit 1
  }
done

# --- the programs under test ---
find_built() { find "$build" -name "$1" -type f -perm -u+x -not -path "$work/*" | head -n 1; }
programs=(skf-tool kavu-usb-token kavu-relay kavu-softtoken guest_session guest_hotplug
          guest_bench guest_bot)
declare -A built
for p in "${programs[@]}"; do
  built[$p]=$(find_built "$p")
  [ -n "${built[$p]}" ] || {
    say "$p is not built in $build (cmake --build $build)"
    exit 1
  }
done
library=$(find "$build" -name libkavuskf.so -not -path "$work/*" | head -n 1)
[ -n "$library" ] || {
  say "libkavuskf.so is not built in $build"
  exit 1
}
# The interoperability client, once the build has it.
standard_client=$(find_built kavu_standard_client)

# --- Debian's kernel and busybox, fetched once ---
mkdir -p "$work/debs"
fetch() { # package: its .deb in $work/debs, downloaded when missing
  local deb
  deb=$(ls "$work/debs/$1"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$work/debs" && apt-get -o APT::Sandbox::User=root download "$1" >/dev/null) || {
      say "apt-get download $1 failed"
      return 1
    }
    deb=$(ls "$work/debs/$1"_*.deb | head -n 1)
  fi
  echo "$deb"
}
kernel_package=$(cat "$work/kernel-package" 2>/dev/null || true)
if [ -z "$kernel_package" ]; then
  # linux-image-amd64 is a metapackage: the kernel is the versioned package it depends on.
  resolve() { apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1; }
  kernel_package=$(resolve)
  if [ -z "$kernel_package" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    kernel_package=$(resolve)
  fi
  [ -n "$kernel_package" ] || {
    say "cannot resolve the kernel package of linux-image-amd64"
    exit 1
  }
  echo "$kernel_package" >"$work/kernel-package"
fi
kernel_version=${kernel_package#linux-image-}

modules=(dummy_hcd libcomposite usb_f_fs usb-storage sg sr_mod sd_mod isofs)
kernel_dir="$work/kernel-$kernel_version"
if [ ! -f "$kernel_dir/load-order" ]; then
  say "taking the kernel and modules from $kernel_package"
  deb=$(fetch "$kernel_package")
  tree=$(mktemp -d "$work/extract.XXXXXX")
  trap 'rm -rf "$tree"' EXIT
  dpkg-deb -x "$deb" "$tree"
  depmod -b "$tree" "$kernel_version"
  moddir="$tree/lib/modules/$kernel_version"
  rm -rf "$kernel_dir"
  mkdir -p "$kernel_dir/modules"
  cp "$tree/boot/vmlinuz-$kernel_version" "$kernel_dir/vmlinuz"
  # Each module after the modules it depends on, as modprobe would load them.
  declare -A loaded
  order=()
  load() {
    local path deps dep
    path=$(grep -E "(^|/)$1\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | head -n 1 | cut -d: -f1)
    [ -n "$path" ] || {
      say "module $1 not in $kernel_package"
      exit 1
    }
    [ -n "${loaded[$path]:-}" ] && return
    deps=$(grep -E "^$path:" "$moddir/modules.dep" | cut -d: -f2)
    for dep in $deps; do load "$(basename "$dep" | sed 's/\.ko.*$//')"; done
    loaded[$path]=1
    cp "$moddir/$path" "$kernel_dir/modules/"
    order+=("$(basename "$path")")
  }
  for m in "${modules[@]}"; do load "$m"; done
  printf '%s\n' "${order[@]}" >"$kernel_dir/load-order"
  rm -rf "$tree"
  trap - EXIT
fi
busybox_deb=$(fetch busybox-static)
if [ ! -x "$work/busybox/bin/busybox" ]; then
  rm -rf "$work/busybox"
  dpkg-deb -x "$busybox_deb" "$work/busybox"
fi

# --- the initramfs ---
root="$work/root"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,etc,mnt,lib/modules,opt/kavu/bin,opt/kavu/lib,guest}
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
cp "$kernel_dir"/modules/* "$root/lib/modules/"
cp "$kernel_dir/load-order" "$root/lib/modules/load-order"

# A program and every shared library it needs, at the paths the loader looks for them.
add_libraries() {
  ldd "$1" | grep -oE '/[^ ]+' | while read -r lib; do
    case "$lib" in "$build"/*) continue ;; esac
    [ -e "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"; }
  done
}
for p in "${programs[@]}"; do
  strip --strip-debug -o "$root/opt/kavu/bin/$p" "${built[$p]}"
  add_libraries "${built[$p]}"
done
soname=$(objdump -p "$library" | awk '/SONAME/ { print $2 }')
strip --strip-debug -o "$root/opt/kavu/lib/libkavuskf.so" "$library"
[ -z "$soname" ] || ln -sf libkavuskf.so "$root/opt/kavu/lib/$soname"
add_libraries "$library"
if [ -n "$standard_client" ]; then
  strip --strip-debug -o "$root/opt/kavu/bin/kavu_standard_client" "$standard_client"
  add_libraries "$standard_client"
fi
cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/tmp:/bin/sh
tester:x:1000:1000:a user without access to the drives:/tmp:/bin/sh
PASSWD
printf 'root:x:0:\ntester:x:1000:\n' >"$root/etc/group"
cp tests/guest/init "$root/init"
cp tests/guest/run.sh "$root/guest/run.sh"
chmod 755 "$root/init" "$root/guest/run.sh"
echo "$mode" >"$root/guest/mode"

# The disc image for the CD area: a few files of text and of random bytes.
mkdir -p "$root/guest/cd"
echo "kavu-skf: the CD area as the guest's kernel mounts it" >"$root/guest/cd/README.TXT"
head -c 150000 /dev/urandom >"$root/guest/cd/DATA.BIN"
mkdir -p "$root/guest/cd/SUB"
seq 1 2000 >"$root/guest/cd/SUB/NUMBERS.TXT"
genisoimage -quiet -r -V KAVU_CD -no-pad -o "$root/guest/cd.iso" "$root/guest/cd"

(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

# --- boot ---
log="$work/console-$mode.log"
say "booting $kernel_package under QEMU (TCG, 2 CPUs), at most ${limit}s; console in $log"
start=$(date +%s)
set +e
timeout --kill-after=10 "$limit" qemu-system-x86_64 -accel tcg -smp 2 -m 1024 -nographic \
  -no-reboot -kernel "$kernel_dir/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 ${KAVU_GUEST_DMESG:+KAVU_GUEST_DMESG=1}" \
  </dev/null >"$log" 2>&1
qemu=$?
set -e
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$log" | grep -E '^(guest|TEST|session|hotplug|bench|bot|skf-tool|kavu)' || true
if [ "$qemu" -eq 124 ] || [ "$qemu" -eq 137 ]; then
  say "FAIL: the guest did not finish within ${limit}s (KAVU_GUEST_TIMEOUT); see $log"
  exit 1
fi
result=$(tr -d '\r' <"$log" | sed -n 's/^KAVU-GUEST-RESULT: \([0-9]*\)$/\1/p' | tail -n 1)
if [ -z "$result" ]; then
  say "FAIL: the guest ended without a result (QEMU status $qemu); see $log"
  exit 1
fi
if [ "$mode" = bench ]; then
  tr -d '\r' <"$log" | awk '
    /^bench: sg:/ { for (i = 1; i <= NF; i++) if ($i == "commands/s") sg = $(i - 1) }
    /^bench: socket:/ { for (i = 1; i <= NF; i++) if ($i == "commands/s") sock = $(i - 1) }
    END { if (sg && sock) printf "test-guest: kernel path / socket path = %.2f\n", sg / sock }'
fi
if [ "$result" != 0 ]; then
  say "FAIL: $result guest test(s) failed after ${elapsed}s; see $log"
  exit 1
fi
say "PASS in ${elapsed}s"
