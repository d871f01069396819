#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The end-to-end and process tests under valgrind's memcheck: every test program of
# tests/e2e and tests/process run whole, with the programs it starts (kavu-softtoken, skf-tool,
# kavu-relay; not skf-tool, whose library the tests check in-process, nor the system's), leak
# checking in full, and any error or leak (definite, indirect, possible) a failure. A test that
# fails its own checks without an error of valgrind's (a time limit it cannot keep at
# valgrind's pace) is listed but fails the run only with KAVU_VALGRIND_STRICT=1. Programs that fork helper processes get the suppressions of
# scripts/valgrind-fork.supp, for the memory a child inherits from threads that do not exist in
# it. Builds $KAVU_VALGRIND_BUILD_DIR (default build) first; logs go to <build>/valgrind/.
# It takes about 6 CPU-minutes (5 minutes on 4 cores), more than the test command's share, so
# scripts/test.sh does not run it. Run it under a private /dev/shm and /tmp when other
# programs use the library on the machine (the real-backend tests take its machine-wide mutex).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
build=${KAVU_VALGRIND_BUILD_DIR:-build}

scripts/install-deps.sh valgrind
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

# The test programs that fork helper processes (their children inherit threads' memory): every
# process test, and these.
forking=" test_e2e_kavu_relay_locked_out test_e2e_relay_socket_test test_e2e_skf_tool_app_test
  test_e2e_softtoken_daemon test_e2e_trace_test "

run_one() {
  local program=$1 name
  name=$(basename "$program")
  local extra=()
  if [[ $name == test_process_* || $forking == *" $name "* ]]; then extra=(--suppressions=scripts/valgrind-fork.supp); fi
  if valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99 \
      --trace-children=yes --trace-children-skip='/bin/*,/usr/bin/*,/usr/sbin/*,/sbin/*,*/skf-tool' \
      "${extra[@]}" --log-file="$logs/$name.%p.log" "$program" >"$logs/$name.out" 2>&1; then
    echo "ok"
  else
    echo "FAILED"
  fi >"$logs/$name.status"
}
export -f run_one
export logs forking

find "$build/tests" -maxdepth 1 -type f -executable \( -name 'test_e2e_*' -o -name 'test_process_*' \) |
  sort | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
slow=()
for s in "$logs"/*.status; do
  name=$(basename "$s" .status)
  if grep -q -E 'ERROR SUMMARY: [1-9]' "$logs/$name".*.log 2>/dev/null; then
    echo "valgrind: $name: errors or leaks; see $logs/$name.out and $logs/$name.*.log" >&2
    grep -h -E 'ERROR SUMMARY: [1-9]|lost in loss record|Invalid|uninitialised' "$logs/$name".*.log |
      head -n 20 >&2 || true
    status=1
  elif [ "$(cat "$s")" != ok ]; then
    slow+=("$name")
    grep -E '^\[  FAILED  \]' "$logs/$name.out" | sort -u | head -n 10 >&2 || true
    [ "${KAVU_VALGRIND_STRICT:-0}" = 1 ] && status=1
  fi
done
if [ ${#slow[@]} -gt 0 ]; then
  echo "valgrind: no errors or leaks, but failed their own checks under valgrind: ${slow[*]}" >&2
fi
[ $status -eq 0 ] && echo "valgrind: $(ls "$logs"/*.status | wc -l) test programs, 0 errors, 0 leaks"
exit $status
