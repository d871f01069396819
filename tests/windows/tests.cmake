# SPDX-License-Identifier: Apache-2.0
# The Windows tests: cross-built with the DLL and run under Wine (scripts/test-windows.sh).
if(NOT WIN32)
  return()
endif()

set(kavu_win_dir "${CMAKE_CURRENT_LIST_DIR}")
# Test programs, their helpers and a copy of the DLL live side by side, so that LoadLibraryA
# and CreateProcess find them by name.
set(kavu_win_bin "${CMAKE_CURRENT_BINARY_DIR}/windows")

# GoogleTest from Debian's source package.
set(KAVU_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${KAVU_GOOGLETEST_SOURCE}" "${CMAKE_CURRENT_BINARY_DIR}/googletest"
                 EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

add_custom_command(
  OUTPUT "${kavu_win_bin}/kavuskf.dll"
  COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:kavuskf>" "${kavu_win_bin}/"
  DEPENDS kavuskf)
add_custom_target(kavu_windows_dll ALL DEPENDS "${kavu_win_bin}/kavuskf.dll")

add_library(kavu_windows_support STATIC "${kavu_win_dir}/support/win_test.cpp")
target_include_directories(kavu_windows_support PUBLIC "${kavu_win_dir}/support")
target_link_libraries(kavu_windows_support PUBLIC GTest::gtest GTest::gmock)

# The relay process stand-in: answers the library's pipe from a script.
add_executable(kavu_relay_script "${kavu_win_dir}/support/relay_script_client.cpp")
set_target_properties(kavu_relay_script PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${kavu_win_bin}")

# One program per test file. Programs named *_dll_test.cpp reach the library only through the
# DLL; the others link the static core.
file(GLOB kavu_win_tests CONFIGURE_DEPENDS "${kavu_win_dir}/*_test.cpp")
foreach(src IN LISTS kavu_win_tests)
  get_filename_component(stem "${src}" NAME_WE)
  set(exe "test_windows_${stem}")
  add_executable(${exe} "${src}")
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${kavu_win_bin}")
  target_link_libraries(${exe} PRIVATE kavu_windows_support)
  if(stem MATCHES "_dll_test$")
    target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  else()
    target_link_libraries(${exe} PRIVATE kavuskf_core)
  endif()
  add_dependencies(${exe} kavu_windows_dll kavu_relay_script)
  # The cases share one machine-wide mutex and the relay pipe's name: one at a time.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY "${kavu_win_bin}"
                       PROPERTIES LABELS windows RUN_SERIAL TRUE TIMEOUT 120)
endforeach()

# The DLL's image: exactly the listed exports, a shared data section, only system imports.
add_test(NAME windows_dll_image
         COMMAND "${CMAKE_COMMAND}" "-DOBJDUMP=${CMAKE_OBJDUMP}" "-DDLL=$<TARGET_FILE:kavuskf>"
                 "-DEXPORTS=${PROJECT_SOURCE_DIR}/src/skf/exports.txt"
                 -P "${kavu_win_dir}/check_dll_image.cmake")
set_tests_properties(windows_dll_image PROPERTIES LABELS windows)

# The standard client of tests/interop as a Windows program, against a software token on Linux
# reached through the DLL's relay pipe (standard_client_under_wine.sh says how). There is no
# OpenSSL in this build: the client checks the token with its calls on caller-held keys and a
# published SM4 vector instead.
set(KAVU_NATIVE_BUILD_DIR "" CACHE PATH
    "Native build whose kavu-softtoken and kavu-relay serve the standard client under Wine")
add_executable(kavu_standard_client "${PROJECT_SOURCE_DIR}/tests/interop/standard_client.c")
set_target_properties(kavu_standard_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${kavu_win_bin}"
                      C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(kavu_standard_client PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_compile_definitions(kavu_standard_client
                           PRIVATE KAVU_CLIENT_DEVAUTH_KEY="${KAVU_DEFAULT_DEVAUTH_KEY}")
add_dependencies(kavu_standard_client kavu_windows_dll)
add_executable(kavu_relay_bridge "${kavu_win_dir}/support/relay_bridge.cpp")
set_target_properties(kavu_relay_bridge PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${kavu_win_bin}")
target_link_libraries(kavu_relay_bridge PRIVATE ws2_32)
add_test(NAME windows_standard_client
         COMMAND sh "${kavu_win_dir}/standard_client_under_wine.sh" "${KAVU_WINE}"
                 "${kavu_win_bin}" "${KAVU_NATIVE_BUILD_DIR}")
set_tests_properties(windows_standard_client PROPERTIES LABELS windows RUN_SERIAL TRUE
                     TIMEOUT 180 SKIP_RETURN_CODE 77)
