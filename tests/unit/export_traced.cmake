# SPDX-License-Identifier: Apache-2.0
# Every export of the list opens its body with its trace line, KAVU_TRACE_EXPORT(name, ...),
# before it runs (the compiler checks each line against the trace table; this checks that no
# export is without one).
#   cmake -DEXPORTS=... -DSOURCES=dir -P export_traced.cmake
file(STRINGS "${EXPORTS}" listed REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
file(GLOB sources "${SOURCES}/*.cpp")
set(code "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(APPEND code "${text}")
endforeach()

set(untraced "")
foreach(name IN LISTS listed)
  string(FIND "${code}" "DEVAPI ${name}(" at)
  if(at LESS 0)
    list(APPEND untraced "${name} (no definition found)")
    continue()
  endif()
  string(SUBSTRING "${code}" ${at} -1 rest)
  string(FIND "${rest}" "RunExport(" run)
  string(FIND "${rest}" "KAVU_TRACE_EXPORT(${name}" traced)
  if(traced LESS 0 OR run LESS 0 OR traced GREATER run)
    list(APPEND untraced "${name}")
  endif()
endforeach()
if(untraced)
  list(JOIN untraced ", " names)
  message(FATAL_ERROR "exports without their trace line: ${names}")
endif()
