# SPDX-License-Identifier: Apache-2.0
# Compares the functions that a built shared library defines in its dynamic symbol table with
# the list of exported names, in both directions.
#   cmake -DNM=... -DLIBRARY=... -DEXPORTS=... -P export_table.cmake
execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${LIBRARY}"
                OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${table}")
set(defined "")
foreach(line IN LISTS lines)
  # "name type value size"; the symbol version, if any, follows the name after '@'.
  if(line MATCHES "^([^ @]+)(@[^ ]*)? ([A-Za-z]) ")
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_3}")
    if(type STREQUAL "A")
      continue()  # version node names, not symbols
    endif()
    list(APPEND defined "${name}")
  endif()
endforeach()

file(STRINGS "${EXPORTS}" listed REGEX "^[A-Za-z_][A-Za-z0-9_]*$")

list(REMOVE_DUPLICATES defined)
list(SORT defined)
list(REMOVE_DUPLICATES listed)
list(SORT listed)

set(missing "${listed}")
list(REMOVE_ITEM missing ${defined})
set(extra "${defined}")
list(REMOVE_ITEM extra ${listed})

list(LENGTH defined defined_count)
if(missing OR extra)
  list(JOIN missing " " missing_text)
  list(JOIN extra " " extra_text)
  message(FATAL_ERROR "export table differs from the list\n"
                      "  listed but not defined: ${missing_text}\n"
                      "  defined but not listed: ${extra_text}")
endif()
message(STATUS "export table matches the list (${defined_count} names)")
