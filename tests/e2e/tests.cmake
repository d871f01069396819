# SPDX-License-Identifier: Apache-2.0
# End-to-end tests that go through the real POSIX backend (the daemon, skf-tool) share the
# machine-wide mutex, shared words and device lock with the process tests: a lock taken by one
# would hold back the others' exchanges, so none of them runs at the same time as another.
set(kavu_real_backend_tests skf_tool_test skf_tool_app_test softtoken_daemon vendor_tool_test kavu_relay_locked_out
    digest_tool_test skf_tool_openssl_test skf_tool_selftest_test skf_tool_tokens_test
    tool_exit_codes_test softtoken_outputs)
# Of those, the ones that drive outside programs (the openssl command line, jq).
set(kavu_external_tests skf_tool_openssl_test softtoken_outputs)
set(kavu_e2e_lock "")
foreach(stem IN LISTS kavu_real_backend_tests)
  string(APPEND kavu_e2e_lock
         "if(test_e2e_${stem}_TESTS)\n"
         "  set_tests_properties(\${test_e2e_${stem}_TESTS} PROPERTIES RESOURCE_LOCK kavu_mutex)\n"
         "endif()\n")
endforeach()
foreach(stem IN LISTS kavu_external_tests)
  string(APPEND kavu_e2e_lock
         "if(test_e2e_${stem}_TESTS)\n"
         "  set_tests_properties(\${test_e2e_${stem}_TESTS} PROPERTIES LABELS \"e2e;external\")\n"
         "endif()\n")
endforeach()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/e2e_resource_lock.cmake" "${kavu_e2e_lock}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             "${CMAKE_CURRENT_BINARY_DIR}/e2e_resource_lock.cmake")
