# SPDX-License-Identifier: Apache-2.0
# Runs every end-to-end test program with the call trace on at the apdu level, the software
# token daemons they start tracing too, and the fixtures recording the secrets they use:
#   cmake -DOUT=dir -DPROGRAMS="a;b;..." -P run_traced_suite.cmake
# Leaves OUT/library.trace, OUT/token.trace and OUT/secrets.txt for trace_leak_check. A program
# that fails fails the run: its trace would be cut short.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(failed "")
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env
            "KAVU_SKF_TRACE=${OUT}/library.trace" KAVU_SKF_TRACE_LEVEL=apdu
            "KAVU_SOFTTOKEN_TRACE=${OUT}/token.trace" "KAVU_TEST_SECRETS=${OUT}/secrets.txt"
            "${program}" --gtest_brief=1
    RESULT_VARIABLE rc
    OUTPUT_FILE "${OUT}/${name}.log"
    ERROR_FILE "${OUT}/${name}.log")
  if(NOT rc EQUAL 0)
    list(APPEND failed "${name}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "failed with the trace on (logs in ${OUT}): ${failed}")
endif()
