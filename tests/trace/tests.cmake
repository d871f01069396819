# SPDX-License-Identifier: Apache-2.0
# The masking check over the whole end-to-end suite: trace.suite runs every program of
# tests/e2e with the trace on at the apdu level (and the daemons they start with --trace),
# trace.no_secret searches both traces for every secret the fixtures recorded.
file(GLOB kavu_e2e_srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/e2e/*.cpp")
set(kavu_e2e_programs "")
foreach(src IN LISTS kavu_e2e_srcs)
  get_filename_component(stem "${src}" NAME_WE)
  list(APPEND kavu_e2e_programs "$<TARGET_FILE:test_e2e_${stem}>")
endforeach()
set(kavu_trace_run "${CMAKE_CURRENT_BINARY_DIR}/trace-run")

add_test(NAME trace.suite
         COMMAND "${CMAKE_COMMAND}" "-DOUT=${kavu_trace_run}" "-DPROGRAMS=${kavu_e2e_programs}"
                 -P "${CMAKE_CURRENT_LIST_DIR}/run_traced_suite.cmake")
# Like the real-backend tests of e2e, it takes the machine-wide mutex and the daemons' sockets.
set_tests_properties(trace.suite PROPERTIES LABELS e2e FIXTURES_SETUP kavu_traced_suite
                                            RESOURCE_LOCK kavu_mutex TIMEOUT 600)

add_executable(test_trace_leak_check "${CMAKE_CURRENT_LIST_DIR}/trace_leak_check.cpp")
target_link_libraries(test_trace_leak_check PRIVATE GTest::gtest_main)
# It reads the whole run's traces (some 25 MB) with regular expressions: unoptimised, as the
# sanitizer pass builds everything, that took most of a minute; optimised, a few seconds. (GCC
# then warns of uninitialised members inside std::regex under the sanitizers, wrongly.)
target_compile_options(test_trace_leak_check PRIVATE
                       "$<$<CONFIG:Debug>:-O2;-Wno-maybe-uninitialized>")
add_test(NAME trace.no_secret COMMAND test_trace_leak_check)
set_tests_properties(trace.no_secret PROPERTIES LABELS e2e FIXTURES_REQUIRED kavu_traced_suite
                                                ENVIRONMENT "KAVU_TRACE_RUN=${kavu_trace_run}"
                                                TIMEOUT 120)

# The environment of a set-ID program is its caller's: the library reads no setting from it.
add_test(NAME trace.set_id_program
         COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/set_id_program.sh" "$<TARGET_FILE:skf-tool>")
set_tests_properties(trace.set_id_program PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 60)
