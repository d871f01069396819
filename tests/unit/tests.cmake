# SPDX-License-Identifier: Apache-2.0
# Checks on the public header and on the shared library as built.

# One consumer program, compiled as strict C99 and as C++, linked to the shared library.
add_executable(test_header_c99 "${CMAKE_CURRENT_LIST_DIR}/header_c99.c")
set_target_properties(test_header_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                 C_EXTENSIONS OFF)
target_compile_options(test_header_c99 PRIVATE -std=c99 -pedantic -Wall -Wextra -Werror)
target_include_directories(test_header_c99 PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_link_libraries(test_header_c99 PRIVATE kavuskf)
add_test(NAME header.c99 COMMAND test_header_c99)

configure_file("${CMAKE_CURRENT_LIST_DIR}/header_c99.c"
               "${CMAKE_CURRENT_BINARY_DIR}/header_cxx.cpp" COPYONLY)
add_executable(test_header_cxx "${CMAKE_CURRENT_BINARY_DIR}/header_cxx.cpp")
target_compile_options(test_header_cxx PRIVATE -pedantic -Wall -Wextra -Werror)
target_include_directories(test_header_cxx PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_link_libraries(test_header_cxx PRIVATE kavuskf)
add_test(NAME header.cxx COMMAND test_header_cxx)

# The shared library defines exactly the names of src/skf/exports.txt.
add_test(NAME exports.table
         COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:kavuskf>
                 -DEXPORTS=${PROJECT_SOURCE_DIR}/src/skf/exports.txt
                 -P "${CMAKE_CURRENT_LIST_DIR}/export_table.cmake")
# Each of them runs in the call trace.
add_test(NAME exports.traced
         COMMAND "${CMAKE_COMMAND}" -DEXPORTS=${PROJECT_SOURCE_DIR}/src/skf/exports.txt
                 -DSOURCES=${PROJECT_SOURCE_DIR}/src/skf
                 -P "${CMAKE_CURRENT_LIST_DIR}/export_traced.cmake")
set_tests_properties(header.c99 header.cxx exports.table exports.traced PROPERTIES LABELS unit
                                                                                  TIMEOUT 60)

# The identifier table test reads the header itself as well.
target_compile_definitions(test_unit_header_identifiers
                           PRIVATE KAVU_PUBLIC_HEADER="${PROJECT_SOURCE_DIR}/include/skf.h")
