#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build and the tests need, when run as root and when any is
# missing. Without root it only says what is missing.
set -euo pipefail
packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
          libsqlite3-dev libcli11-dev nlohmann-json3-dev)
packages+=(clang libclang-rt-14-dev)  # the short fuzz run of the suite
# Man pages, Debian packages and their checks: help2man, man and groff, dpkg-shlibdeps and the
# file command for CPack, lintian, systemd-analyze and systemd-sysusers for the units.
packages+=(help2man man-db groff-base dpkg-dev file systemd lintian)
packages+=(qemu-system-x86 cpio kmod genisoimage)  # the guest test (scripts/test-guest.sh)
packages+=(openssl)  # the command line that checks skf-tool's results from outside
packages+=(jq)  # reads kavu-softtoken show --json in the tests
# The PKCS #11 module's header, and the Debian clients its tests drive.
packages+=(libp11-kit-dev p11-kit opensc gnutls-bin libengine-pkcs11-openssl)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
