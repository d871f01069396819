# SPDX-License-Identifier: Apache-2.0
# Process tests take the machine-wide mutex and its shared memory: no two run at the same time.
# The test names are known only once ctest has discovered them, so the lock is set from a file
# that ctest reads after the discovery files.
file(GLOB kavu_process_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
set(kavu_process_lock "")
foreach(src IN LISTS kavu_process_srcs)
  get_filename_component(stem "${src}" NAME_WE)
  string(APPEND kavu_process_lock
         "if(test_process_${stem}_TESTS)\n"
         "  set_tests_properties(\${test_process_${stem}_TESTS} PROPERTIES RESOURCE_LOCK kavu_mutex)\n"
         "endif()\n")
endforeach()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/process_resource_lock.cmake" "${kavu_process_lock}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             "${CMAKE_CURRENT_BINARY_DIR}/process_resource_lock.cmake")

# Process tests that run a program get it built first, and its path. Deferred to the end of
# the configuration, when the program targets exist.
function(kavu_process_program_tests)
  foreach(pair IN ITEMS "relay_processes_test:kavu-relay:KAVU_RELAY_PROGRAM"
                        "stress_test:kavu-softtoken:KAVU_SOFTTOKEN_PROGRAM")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 stem)
    list(GET pair 1 program)
    list(GET pair 2 define)
    if(TARGET test_process_${stem} AND TARGET ${program})
      add_dependencies(test_process_${stem} ${program})
      set_property(TARGET test_process_${stem} APPEND PROPERTY COMPILE_DEFINITIONS
                   "${define}=\"$<TARGET_FILE:${program}>\"")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL kavu_process_program_tests)
