#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The tests inside the guest: the software token presented as USB mass-storage devices on
# dummy_hcd (kavu-usb-token over FunctionFS), reached by the library through its own sysfs scan
# and the kernel's sg driver. The exit status is the number of tests that failed.
#   run.sh suite | bench
mode=$1
G=/sys/kernel/config/usb_gadget
failed=0

say() { echo "guest: $*"; }
pass() { echo "TEST $1: PASS"; }
fail() {
  echo "TEST $1: FAIL: $2"
  failed=$((failed + 1))
}

# bounded COMMAND...: a program under test, ended after two minutes, so that a hang fails its
# own test and the others still run (the whole guest has its own bound).
bounded() {
  timeout 120 "$@"
  status=$?
  [ $status -ne 143 ] || say "$1 did not finish within 120s"
  return $status
}

# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  limit=$(($1 * 5))
  shift
  i=0
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -ge "$limit" ] && return 1
    sleep 0.2
  done
}

# The sg nodes (sgN) of the gadget with this serial number, one per logical unit.
sg_of() {
  for sg in /sys/class/scsi_generic/sg*; do
    [ -e "$sg" ] || continue
    usb=$(readlink -f "$sg/device/../../../..")
    [ "$(cat "$usb/serial" 2>/dev/null)" = "$1" ] && basename "$sg"
  done
}
# ... and its CD-ROM's block device (srN).
sr_of() {
  for sg in $(sg_of "$1"); do
    ls /sys/class/scsi_generic/$sg/device/block 2>/dev/null | grep '^sr'
  done
}

# gadget_up NAME UDC SERIAL VENDOR UNITS: a configfs gadget with one FunctionFS function served
# by kavu-usb-token, bound to the controller once the function is ready; returns when the
# kernel has made the sg node of each unit.
gadget_up() {
  name=$1 udc=$2 serial=$3 vendor=$4 units=$5
  g=$G/$name
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/ffs.$name"
  echo 0x1d6b >"$g/idVendor"  # Linux Foundation
  echo 0x0104 >"$g/idProduct" # multifunction composite gadget
  echo "$serial" >"$g/strings/0x409/serialnumber"
  echo "kavu-skf" >"$g/strings/0x409/manufacturer"
  echo "$vendor USB drive" >"$g/strings/0x409/product"
  echo "mass storage" >"$g/configs/c.1/strings/0x409/configuration"
  ln -s "$g/functions/ffs.$name" "$g/configs/c.1/"
  mkdir -p "/dev/ffs/$name"
  mount -t functionfs "$name" "/dev/ffs/$name"
  kavu-usb-token --ffs "/dev/ffs/$name" --serial "$serial" --label "guest $name" \
    --vendor "$vendor" --units "$units" >"/tmp/$name.log" 2>&1 &
  echo $! >"/tmp/$name.pid"
  wait_for 10 test -e "/dev/ffs/$name/ep2" || { cat "/tmp/$name.log"; return 1; }
  echo "$udc" >"$g/UDC"
  count=$(echo "$units" | tr ',' '\n' | wc -l)
  wait_for 60 sh -c "[ \$(ls /sys/class/scsi_generic 2>/dev/null | wc -l) -gt 0 ] &&
    [ \"\$(cd /sys/class/scsi_generic && for s in sg*; do
      u=\$(readlink -f \$s/device/../../../..); [ \"\$(cat \$u/serial 2>/dev/null)\" = $serial ] &&
      echo \$s; done | wc -l)\" -eq $count ]" || return 1
  # The CD-ROM driver has claimed its unit once the block device is there.
  case "$units" in *cdrom*) wait_for 30 sh -c "ls /sys/class/scsi_generic/*/device/block | grep -q sr" ;; esac
  for sg in $(sg_of "$serial"); do wait_for 10 test -c "/dev/$sg"; done
  say "$name ($serial, $vendor, $units) on $udc: $(sg_of "$serial" | tr '\n' ' ')"
}

# The letter the library's scan gives an sg node: removable and CD-ROM devices in the order of
# their numbers, from D.
letter_of() {
  letters=DEFGHIJKLMNOPQRSTUVWXYZ
  i=1
  for sg in $(ls /sys/class/scsi_generic | sed 's/^sg//' | sort -n); do
    [ "sg$sg" = "$1" ] && { echo "$letters" | cut -c$i; return; }
    i=$((i + 1))
  done
}

test_tool() {
  out=$(bounded skf-tool list 2>&1)
  echo "$out"
  letter=$(letter_of "$(sg_of KAVU-GUEST-A)")
  echo "$out" | grep -qE "^$letter: +KAVU-GUEST-A +guest a" || {
    fail tool.list "KAVU-GUEST-A is not listed on $letter:"
    return
  }
  out=$(bounded skf-tool info --device KAVU-GUEST-A 2>&1)
  echo "$out"
  echo "$out" | grep -qE "Serial number +KAVU-GUEST-A" || {
    fail tool.info "no device information"
    return
  }
  pass tool.list-info
}

# The transport's refusals and its recovery from a port reset and a Bulk-Only reset, as
# usb-storage sees them.
test_bot() {
  bounded guest_bot "/dev/$(sg_of KAVU-GUEST-A)" && pass bot ||
    fail bot "commands with mismatched transfers, or the resets"
}

test_session() {
  bounded guest_session KAVU-GUEST-A && pass session || fail session "the client session failed"
  if [ -x /opt/kavu/bin/kavu_standard_client ]; then
    bounded kavu_standard_client /opt/kavu/lib/libkavuskf.so && pass standard-client ||
      fail standard-client "kavu_standard_client failed"
  fi
}

test_demo() {
  out=$(bounded skf-tool demo --attached 2>&1)
  status=$?
  echo "$out" | tail -n 3
  [ $status -eq 0 ] && echo "$out" | grep -q "every result as expected" && pass demo ||
    fail demo "skf-tool demo --attached ended with $status"
}

test_hotplug() {
  bounded guest_hotplug "$G/a/UDC" "$1" && pass hotplug || fail hotplug "insertion and removal"
  # Plugged in again for the tests that follow, whatever happened.
  [ -n "$(cat "$G/a/UDC")" ] || echo "$1" >"$G/a/UDC"
  # The kernel has made new nodes for the token: wait for them before going on.
  wait_for 30 sh -c "[ -n \"\$(ls /sys/class/scsi_generic/*/device/block 2>/dev/null | grep sr)\" ]"
}

test_cd_area() {
  bounded skf-tool format-cd --device KAVU-GUEST-A /guest/cd.iso || {
    fail cd-area "SKF_FormatCD failed"
    return
  }
  sr=$(sr_of KAVU-GUEST-A)
  mkdir -p /mnt/cd
  mount -t iso9660 -o ro "/dev/$sr" /mnt/cd || {
    fail cd-area "the kernel does not mount /dev/$sr"
    return
  }
  ok=1
  for f in README.TXT DATA.BIN SUB/NUMBERS.TXT; do
    cmp "/guest/cd/$f" "/mnt/cd/$f" || ok=0
  done
  [ "$(ls /mnt/cd | tr '\n' ' ')" = "DATA.BIN README.TXT SUB " ] || ok=0
  umount /mnt/cd
  [ $ok -eq 1 ] && pass cd-area || fail cd-area "the mounted files differ from the image"
}

# A command as the user "tester" (uid 1000), with this environment.
as_user() { su -p -s /bin/sh tester -c "$*"; }

test_relay() {
  sg=$(sg_of KAVU-GUEST-A)
  [ "$(as_user id -u)" = 1000 ] || {
    fail relay "cannot run as the user"
    return
  }
  if as_user "exec 3<>/dev/$sg" 2>/dev/null; then
    fail relay "the user may open /dev/$sg"
    return
  fi
  mkdir -p /tmp/relay
  chown 1000:1000 /tmp/relay
  chmod 700 /tmp/relay
  socket=/tmp/relay/DunekServerCommPipe
  KAVU_SKF_RELAY_SOCKET=$socket kavu-relay --poll-ms 5 >/tmp/relay.log 2>&1 &
  relay=$!
  # The library's debug messages show the relay at work.
  out=$(KAVU_SKF_RELAY_SOCKET=$socket KAVU_SKF_DEBUG=1 as_user timeout 120 skf-tool info \
    2>/tmp/relay-user.err)
  status=$?
  kill $relay
  wait $relay 2>/dev/null
  echo "$out" | head -n 6
  grep -m 1 createPipe /tmp/relay-user.err
  [ $status -eq 0 ] && echo "$out" | grep -qE "Serial number +KAVU-GUEST-A" &&
    grep -q createPipe /tmp/relay-user.err && pass relay ||
    fail relay "skf-tool info as a user ended with $status, or not through the relay"
}

test_scan() {
  gadget_up stick dummy_udc.1 STICK-0001 Generic disk || { fail scan "no plain stick"; return; }
  gadget_up b dummy_udc.2 KAVU-GUEST-B Kavu cdrom || { fail scan "no second token"; return; }
  stick=$(sg_of STICK-0001)
  [ "$(cat /sys/class/scsi_generic/$stick/device/block/*/removable)" = 1 ] ||
    fail scan "the plain stick is not a removable disk"
  out=$(bounded skf-tool list 2>&1)
  echo "$out"
  a=$(letter_of "$(sg_of KAVU-GUEST-A)") b=$(letter_of "$(sg_of KAVU-GUEST-B)")
  s=$(letter_of "$stick")
  echo "$out" | grep -qE "^$a: +KAVU-GUEST-A " &&
    echo "$out" | grep -qE "^$b: +KAVU-GUEST-B " &&
    [ "$(echo "$out" | grep -cE '^[D-Z]: ')" -eq 2 ] &&
    ! echo "$out" | grep -qE "^$s: " && pass scan ||
    fail scan "expected KAVU-GUEST-A on $a:, KAVU-GUEST-B on $b: and nothing on $s:"

  # Stopping the program unplugs its token.
  pid=$(cat /tmp/b.pid)
  kill "$pid"
  wait "$pid"
  status=$?
  i=0
  while [ -n "$(sg_of KAVU-GUEST-B)" ] && [ $i -lt 50 ]; do
    sleep 0.2
    i=$((i + 1))
  done
  out=$(bounded skf-tool list 2>&1)
  [ $status -eq 0 ] && ! echo "$out" | grep -q KAVU-GUEST-B && echo "$out" | grep -q KAVU-GUEST-A &&
    pass stop || fail stop "kavu-usb-token ended with $status; still listed: $out"
}

bench() {
  bounded guest_bench 400 sg || failed=$((failed + 1))
  kavu-softtoken serve --socket /tmp/token.sock --serial KAVU-SOCKET >/tmp/softtoken.log 2>&1 &
  daemon=$!
  wait_for 10 test -S /tmp/token.sock
  KAVU_SKF_DRIVES=E=unix:/tmp/token.sock bounded guest_bench 400 socket || failed=$((failed + 1))
  kill $daemon
}

unset KAVU_SKF_DRIVES
say "kernel $(uname -r), $(ls /sys/class/udc | tr '\n' ' ')"
gadget_up a dummy_udc.0 KAVU-GUEST-A Kavu cdrom || {
  say "the token does not come up"
  dmesg | tail -n 30
  exit 1
}
if [ "$mode" = bench ]; then
  bench
  exit $failed
fi
test_tool
test_bot
test_session
test_demo
test_hotplug dummy_udc.0
test_cd_area
test_relay
test_scan
[ "${KAVU_GUEST_DMESG:-}" ] && dmesg | grep -vE "^\[ *[0-9.]+\] (ACPI|PCI|pci|x86|CPU|smpboot|Memory|e820|BIOS)" | tail -n 80
[ $failed -eq 0 ] || dmesg | tail -n 40
exit $failed
