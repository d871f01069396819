# SPDX-License-Identifier: Apache-2.0
# The PKCS #11 module against kavu-softtoken daemons through the library's real POSIX backend:
# its entry points driven by tests that load it as applications do, the SM mechanisms checked
# by a C program against OpenSSL, and the Debian clients (pkcs11-tool, the OpenSSL engine,
# p11tool, certtool, p11-kit) in the tests labelled external.
if(TARGET kavupkcs11 AND TARGET kavu-softtoken)
  set(kavu_pkcs11_tests "${CMAKE_CURRENT_LIST_DIR}")

  add_library(kavu_pkcs11_test_support STATIC "${kavu_pkcs11_tests}/pkcs11_fixture.cpp"
                                              "${PROJECT_SOURCE_DIR}/pkcs11/skf_binding.cpp")
  target_include_directories(kavu_pkcs11_test_support PUBLIC
    "${kavu_pkcs11_tests}" "${PROJECT_SOURCE_DIR}/pkcs11" "${PROJECT_SOURCE_DIR}/include"
    "${KAVU_GENERATED_DIR}" "${KAVU_P11KIT_INCLUDE_DIR}")
  target_link_libraries(kavu_pkcs11_test_support PUBLIC kavu_test_support GTest::gtest
                                                       OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_compile_definitions(kavu_pkcs11_test_support PUBLIC
    "KAVU_PKCS11_MODULE_PATH=\"$<TARGET_FILE:kavupkcs11>\""
    "KAVU_SKF_LIBRARY_PATH=\"$<TARGET_FILE:kavuskf>\""
    "KAVU_SOFTTOKEN_PATH=\"$<TARGET_FILE:kavu-softtoken>\"")
  add_dependencies(kavu_pkcs11_test_support kavupkcs11 kavuskf kavu-softtoken)

  # The SM mechanisms from C, as a C program uses the module and its vendor header.
  add_executable(pkcs11_sm_check "${kavu_pkcs11_tests}/sm_check.c")
  set_target_properties(pkcs11_sm_check PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON)
  target_include_directories(pkcs11_sm_check PRIVATE "${PROJECT_SOURCE_DIR}/pkcs11"
                                                     "${KAVU_P11KIT_INCLUDE_DIR}")
  target_link_libraries(pkcs11_sm_check PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})

  set(kavu_pkcs11_lock "")
  file(GLOB kavu_pkcs11_srcs CONFIGURE_DEPENDS "${kavu_pkcs11_tests}/*_test.cpp")
  foreach(src IN LISTS kavu_pkcs11_srcs)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "test_pkcs11_${stem}")
    add_executable(${exe} "${src}")
    target_link_libraries(${exe} PRIVATE kavu_pkcs11_test_support GTest::gtest_main)
    kavu_test_program(${exe})
    target_compile_definitions(${exe} PRIVATE
      "KAVU_PKCS11_SM_CHECK=\"$<TARGET_FILE:pkcs11_sm_check>\""
      "KAVU_CMAKE_COMMAND=\"${CMAKE_COMMAND}\"" "KAVU_BUILD_DIR=\"${PROJECT_BINARY_DIR}\"")
    add_dependencies(${exe} pkcs11_sm_check)
    # Tests that run the Debian clients are external: the sanitizer pass leaves them out.
    set(labels pkcs11)
    if(stem MATCHES "clients")
      list(APPEND labels external)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 180)
    # Every one of them goes through the real POSIX backend and its machine-wide mutex.
    string(APPEND kavu_pkcs11_lock
           "if(${exe}_TESTS)\n"
           "  set_tests_properties(\${${exe}_TESTS} PROPERTIES RESOURCE_LOCK kavu_mutex)\n"
           "endif()\n")
  endforeach()
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/pkcs11_resource_lock.cmake" "${kavu_pkcs11_lock}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               "${CMAKE_CURRENT_BINARY_DIR}/pkcs11_resource_lock.cmake")

  # A test-only SKF library on an in-process software token, for the PKCS #11 benchmark: the
  # module and the benchmark's direct calls then go through the same library and token.
  add_library(kavuskf_inproc SHARED "${kavu_pkcs11_tests}/inproc_token.cpp"
                                    "${PROJECT_SOURCE_DIR}/tests/support/fake_platform.cpp"
                                    "${PROJECT_SOURCE_DIR}/tests/support/softtoken_harness.cpp"
                                    "${PROJECT_SOURCE_DIR}/tests/support/secret_registry.cpp")
  target_include_directories(kavuskf_inproc PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  target_link_libraries(kavuskf_inproc PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,kavu_skf>"
                                               kavu_softtoken OpenSSL::Crypto GTest::gtest)
  target_link_options(kavuskf_inproc PRIVATE
                      "-Wl,--version-script=${KAVU_GENERATED_DIR}/kavuskf.map" -Wl,--no-undefined)
  function(kavu_pkcs11_bench)
    if(TARGET bench_pkcs11_bench)
      add_dependencies(bench_pkcs11_bench kavupkcs11 kavuskf_inproc)
      target_compile_definitions(bench_pkcs11_bench PRIVATE
        "KAVU_PKCS11_MODULE_PATH=\"$<TARGET_FILE:kavupkcs11>\""
        "KAVU_INPROC_SKF_PATH=\"$<TARGET_FILE:kavuskf_inproc>\"")
      target_include_directories(bench_pkcs11_bench PRIVATE "${PROJECT_SOURCE_DIR}/pkcs11"
                                                           "${KAVU_P11KIT_INCLUDE_DIR}")
      target_sources(bench_pkcs11_bench PRIVATE "${PROJECT_SOURCE_DIR}/pkcs11/skf_binding.cpp")
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL kavu_pkcs11_bench)

  # The module links no SKF library and exports the C_ entry points only.
  add_test(NAME pkcs11.module_image
           COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DOBJDUMP=${CMAKE_OBJDUMP}"
                   "-DMODULE=$<TARGET_FILE:kavupkcs11>"
                   -P "${kavu_pkcs11_tests}/module_image.cmake")
  set_tests_properties(pkcs11.module_image PROPERTIES LABELS "pkcs11;unit" TIMEOUT 60)
endif()
