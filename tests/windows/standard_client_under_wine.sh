#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# standard_client_under_wine.sh WINE BINDIR NATIVE_BUILD
# The standard client as a Windows program: kavu_standard_client.exe loads kavuskf.dll with
# LoadLibrary under Wine and takes the first token it finds. Wine's drive E: is a CD-ROM that
# the system refuses to open (scripts/test-windows.sh sets it up), as a token's drive is refused
# to a process without the right, so the library reaches tokens through its relay pipe;
# kavu_relay_bridge.exe carries each conversation over TCP (socat) to kavu-relay on Linux, which
# opens a fresh kavu-softtoken through its drive table. Exit 77 (skipped) without the native
# programs.
set -eu
# Run again inside with_softtoken.sh, which names the token in KAVU_SKF_DRIVES; a drive table
# of the caller's own is never used.
session=
if [ "${1:-}" = --in-session ]; then
  session=yes
  shift
fi
wine=$1
bin=$2
native=$3
relay=$native/tools/kavu-relay/kavu-relay
if [ -z "$session" ]; then
  softtoken=$native/softtoken/kavu-softtoken
  for program in "$softtoken" "$relay"; do
    if [ ! -x "$program" ]; then
      echo "skipped: $program is not built (the native build comes first)"
      exit 77
    fi
  done
  if ! command -v socat >/dev/null 2>&1; then
    echo "skipped: socat is not installed"
    exit 77
  fi
  # The software token first (named in KAVU_SKF_DRIVES), then the rest of this script.
  exec sh "$(dirname "$0")/../interop/with_softtoken.sh" "$softtoken" sh "$0" --in-session "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kavu-wine-session.XXXXXX")
pids="" # newest first: each is stopped before what it talks to
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The bridge says on which port it listens, once it listens. Each wait is bounded, inside the
# test's own time limit, so that a hung piece still leaves nothing running behind.
mkfifo "$dir/port"
(cd "$bin" && exec "$wine" kavu_relay_bridge.exe) >"$dir/port" &
pids="$! $pids"
port=$(timeout 60 head -n 1 "$dir/port" || true)
if [ -z "$port" ]; then
  echo "the relay bridge did not start" >&2
  exit 1
fi
socat UNIX-LISTEN:"$dir/relay.sock",fork TCP:127.0.0.1:"$port" &
pids="$! $pids"
"$relay" --socket "$dir/relay.sock" --poll-ms 20 &
pids="$! $pids"

cd "$bin"
timeout 120 "$wine" kavu_standard_client.exe kavuskf.dll
