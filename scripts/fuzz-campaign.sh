#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A longer fuzz campaign: every target (or those named) for SECONDS each from its committed
# seeds, PARALLEL targets at a time (at most 4), then line coverage per target of the files it
# aims at, measured by replaying its final corpus through a build with clang's source-based
# coverage (-fprofile-instr-generate -fcoverage-mapping, llvm-profdata and llvm-cov).
#   scripts/fuzz-campaign.sh [SECONDS [PARALLEL]] [TARGET...]
# e.g. scripts/fuzz-campaign.sh 900 4 (15 minutes each, 4 at a time). The working corpora grow
# in $KAVU_FUZZ_CAMPAIGN_DIR (default build-fuzz-campaign/corpus), crash inputs land beside
# them, and the report is written to build-fuzz-campaign/coverage.txt. The suite does not run
# this; scripts/fuzz-smoke.sh is its short form. KAVU_FUZZ_REPORT_ONLY=1 skips the runs and
# reports the coverage of the corpora as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=900
parallel=4
if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
if [[ ${1:-} =~ ^[0-9]+$ ]]; then parallel=$1; shift; fi
[ "$parallel" -gt 4 ] && parallel=4
jobs=${KAVU_JOBS:-4}
[ "$jobs" -gt 4 ] && jobs=4
out=${KAVU_FUZZ_CAMPAIGN_DIR:-build-fuzz-campaign}
fuzzbuild="$out/build-fuzz"
covbuild="$out/build-cov"
scripts/install-deps.sh llvm-14
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
llvmcov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
if [ -z "$profdata" ] || [ -z "$llvmcov" ]; then
  echo "fuzz-campaign: llvm-profdata and llvm-cov are needed (Debian: llvm-14)" >&2
  exit 1
fi

# The sources each target is meant to reach.
declare -A aims=(
  [library_answers_fuzzer]="src/skf/device.cpp src/skf/device_control.cpp src/skf/device_auth.cpp src/skf/device_state.cpp src/skf/application.cpp src/skf/pin.cpp src/skf/file.cpp src/skf/vendor.cpp src/skf/vendor_calls.cpp src/skf/random.cpp src/transport/exchange.cpp src/transport/secure_messaging.cpp"
  [container_answers_fuzzer]="src/skf/container.cpp"
  [rsa_answers_fuzzer]="src/skf/rsa.cpp src/skf/rsa_operations.cpp"
  [ecc_answers_fuzzer]="src/skf/ecc.cpp src/skf/ecc_exchange.cpp"
  [symmetric_answers_fuzzer]="src/skf/session_key.cpp src/skf/cipher.cpp src/skf/digest.cpp src/skf/mac.cpp"
  [relay_reply_fuzzer]="src/transport/relay.cpp"
  [socket_drive_reply_fuzzer]="src/platform/posix/socket_drive.cpp"
  [relay_request_fuzzer]="tools/kavu-relay/request_handler.cpp"
  [softtoken_families_fuzzer]="$(ls softtoken/*_commands.cpp softtoken/device_family.cpp softtoken/firmware.cpp softtoken/socket_protocol.cpp | tr '\n' ' ')"
  [softtoken_scsi_fuzzer]="softtoken/soft_token.cpp softtoken/firmware.cpp"
  [softtoken_socket_fuzzer]="softtoken/socket_protocol.cpp"
  [usbtoken_bot_fuzzer]="usbtoken/bot.cpp usbtoken/scsi_target.cpp"
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

configure() { # folder, flags
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" \
    -DKAVU_BUILD_FUZZ=ON -DKAVU_BUILD_TESTS=OFF -DKAVU_BUILD_BENCH=OFF \
    -DKAVU_RELATIVE_SOURCE_PATHS=OFF >/dev/null  # the report names the sources it aims at
  cmake --build "$1" --target "${targets[@]}" -j "$jobs" >"$1.log" 2>&1 ||
    { echo "fuzz-campaign: build failed, see $1.log" >&2; exit 1; }
}
echo "fuzz-campaign: building"
if [ "${KAVU_FUZZ_REPORT_ONLY:-0}" != 1 ]; then
  configure "$fuzzbuild" "-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"
fi
configure "$covbuild" "-fprofile-instr-generate -fcoverage-mapping"

run_one() {
  local name=$1 corpus="$out/corpus/$1"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  ASAN_OPTIONS=detect_leaks=1 "$fuzzbuild/fuzz/$name" -max_total_time="$seconds" -max_len=8192 \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/$name-" \
    "$corpus" >"$out/$name.log" 2>&1 && echo ok >"$out/$name.status" || echo failed >"$out/$name.status"
}

if [ "${KAVU_FUZZ_REPORT_ONLY:-0}" != 1 ]; then
  echo "fuzz-campaign: ${#targets[@]} targets, $seconds s each, $parallel at a time"
  running=0
  for name in "${targets[@]}"; do
    run_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
fi

report="$out/coverage.txt"
: >"$report"
for name in "${targets[@]}"; do
  corpus="$out/corpus/$name"
  rm -f "$out/$name".*.profraw
  LLVM_PROFILE_FILE="$out/$name.%p.profraw" "$covbuild/fuzz/$name" -runs=0 -max_len=8192 \
    -timeout=60 "$corpus" >"$out/$name.replay.log" 2>&1 || true
  "$profdata" merge -sparse "$out/$name".*.profraw -o "$out/$name.profdata"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo "?")
  files=$(find "$corpus" -type f | wc -l)
  # shellcheck disable=SC2086
  total=$("$llvmcov" report "$covbuild/fuzz/$name" -instr-profile="$out/$name.profdata" \
    ${aims[$name]} | awk '/^TOTAL/ {print $(NF-3)}')
  {
    echo "== $name: $(cat "$out/$name.status"), $execs inputs run, corpus $files, lines $total"
    # shellcheck disable=SC2086
    "$llvmcov" report "$covbuild/fuzz/$name" -instr-profile="$out/$name.profdata" ${aims[$name]} |
      awk 'NR > 2 && $1 != "TOTAL" && NF > 9 {printf "   %-45s lines %s\n", $1, $(NF-3)}'
  } >>"$report"
done
cat "$report"
if grep -q ': failed' "$report"; then
  echo "fuzz-campaign: a target failed; the crash inputs are in $out/" >&2
  exit 1
fi
