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

# Process tests that run the programs get them built first. Deferred to the end of the
# configuration, when the program targets exist.
function(kavu_process_program_tests)
  foreach(program IN ITEMS kavu-relay kavu-softtoken)
    if(NOT TARGET ${program})
      continue()
    endif()
    foreach(stem IN ITEMS relay_processes_test stress_test)
      if(TARGET test_process_${stem})
        add_dependencies(test_process_${stem} ${program})
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL kavu_process_program_tests)
