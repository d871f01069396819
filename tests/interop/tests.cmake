# SPDX-License-Identifier: Apache-2.0
# A standard SKF client: C99, built against the public header alone (as an installed header),
# loading the shared library by name, run against a software token served on a socket.
set(kavu_interop_dir "${CMAKE_CURRENT_LIST_DIR}")

function(kavu_standard_client target)
  add_executable(${target} "${kavu_interop_dir}/standard_client.c")
  set_target_properties(${target} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                             C_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -pedantic)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_compile_definitions(${target} PRIVATE KAVU_CLIENT_WITH_OPENSSL
                             KAVU_CLIENT_DEVAUTH_KEY="${KAVU_DEFAULT_DEVAUTH_KEY}")
  target_link_libraries(${target} PRIVATE OpenSSL::Crypto ${CMAKE_DL_LIBS})
  add_dependencies(${target} kavuskf)
endfunction()

kavu_standard_client(kavu_standard_client)

# A shared object that defines every exported name, each ending the process when called. A
# program that has it loaded ahead of the library (here linked in first) must still get the
# library's own functions whenever the library calls one of its exports itself.
set(kavu_interposer_src "${CMAKE_CURRENT_BINARY_DIR}/interposer.c")
string(CONCAT kavu_interposer_text
    "/* Generated from src/skf/exports.txt: every export, ending the process when called. */\n"
    "#include <stdio.h>\n#include <unistd.h>\n\n"
    "static void Called(const char* name) {\n"
    "  fprintf(stderr, \"interposer: %s was called instead of the library's own\\n\", name);\n"
    "  fflush(stderr);\n  _exit(86);\n}\n\n")
foreach(name IN LISTS KAVU_EXPORTS)
  string(APPEND kavu_interposer_text
         "__attribute__((visibility(\"default\"))) void ${name}(void) { Called(\"${name}\"); }\n")
endforeach()
file(WRITE "${kavu_interposer_src}.in" "${kavu_interposer_text}")
configure_file("${kavu_interposer_src}.in" "${kavu_interposer_src}" COPYONLY)
add_library(kavu_interposer SHARED "${kavu_interposer_src}")
kavu_standard_client(kavu_interposed_client)
target_link_options(kavu_interposed_client PRIVATE -Wl,--no-as-needed)
target_link_libraries(kavu_interposed_client PRIVATE kavu_interposer)

if(TARGET kavu-softtoken)
  set(kavu_with_softtoken "${kavu_interop_dir}/with_softtoken.sh" "$<TARGET_FILE:kavu-softtoken>")
  add_test(NAME interop.standard_client
           COMMAND ${kavu_with_softtoken} "$<TARGET_FILE:kavu_standard_client>"
                   "$<TARGET_FILE:kavuskf>")
  add_test(NAME interop.own_exports_bind_inside
           COMMAND ${kavu_with_softtoken} "$<TARGET_FILE:kavu_interposed_client>"
                   "$<TARGET_FILE:kavuskf>")
  # The real POSIX backend: the machine-wide mutex, as the daemon tests take it.
  set_tests_properties(interop.standard_client interop.own_exports_bind_inside
                       PROPERTIES LABELS interop TIMEOUT 120 RESOURCE_LOCK kavu_mutex)
endif()
