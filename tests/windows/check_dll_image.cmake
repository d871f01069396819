# SPDX-License-Identifier: Apache-2.0
# Checks the built DLL's image with the cross objdump:
#  - a 64-bit PE image;
#  - its export table names exactly the names of the export list, undecorated;
#  - it imports only system DLLs (the compiler's runtime is linked in);
#  - the two shared words sit in a section marked shared.
# cmake -DOBJDUMP=... -DDLL=... -DEXPORTS=... -P check_dll_image.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP DLL EXPORTS)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE private RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${DLL}")
endif()
execute_process(COMMAND "${OBJDUMP}" -h "${DLL}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -h failed on ${DLL}")
endif()

set(failures "")

if(NOT private MATCHES "file format pei-x86-64")
  string(APPEND failures "not a 64-bit PE image\n")
endif()

# Export names: the lines of the name pointer table, "[   n] Name".
string(REPLACE "\n" ";" lines "${private}")
set(in_table FALSE)
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_table TRUE)
  elseif(in_table)
    if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    else()
      set(in_table FALSE)
    endif()
  endif()
endforeach()

file(STRINGS "${EXPORTS}" listed REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(SORT exported)
list(SORT listed)
if(NOT exported STREQUAL listed)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${listed})
  set(missing ${listed})
  list(REMOVE_ITEM missing ${exported})
  string(APPEND failures "export table differs from the export list\n"
         "  exported but not listed: ${extra}\n  listed but not exported: ${missing}\n")
endif()
list(LENGTH exported exported_count)
if(exported_count EQUAL 0)
  string(APPEND failures "no export table\n")
endif()

# Imports: system DLLs only.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${private}")
set(system_dlls kernel32.dll advapi32.dll msvcrt.dll ntdll.dll user32.dll)
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: *" "" name "${entry}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    string(APPEND failures "imports a DLL that is not part of the system: ${name}\n")
  endif()
endforeach()

# The shared section: "n .shared size ..." followed by a flags line with SHARED.
if(NOT headers MATCHES "\\.shared[^\n]*\n[^\n]*DATA, SHARED")
  string(APPEND failures "no data section marked shared\n")
endif()

if(failures)
  message(FATAL_ERROR "${DLL}:\n${failures}")
endif()
list(JOIN exported " " names)
message(STATUS "${exported_count} exports: ${names}")
