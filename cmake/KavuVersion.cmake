# SPDX-License-Identifier: Apache-2.0
# The release number lives in the public header, which ships as it is checked in; the build
# reads it from there so that the header, the package files and the soname cannot disagree.
# Sets KAVU_VERSION (MAJOR.MINOR.PATCH).
set(kavu_header "${CMAKE_CURRENT_LIST_DIR}/../include/skf.h")
file(STRINGS "${kavu_header}" kavu_version_lines
     REGEX "^#define KAVU_SKF_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH STRING)
  if(NOT kavu_version_lines MATCHES "#define KAVU_SKF_VERSION_${part} +([0-9]+|\"[^\"]*\")")
    message(FATAL_ERROR "include/skf.h defines no KAVU_SKF_VERSION_${part}")
  endif()
  set(kavu_version_${part} "${CMAKE_MATCH_1}")
endforeach()
set(KAVU_VERSION "${kavu_version_MAJOR}.${kavu_version_MINOR}.${kavu_version_PATCH}")
if(NOT kavu_version_STRING STREQUAL "\"${KAVU_VERSION}\"")
  message(FATAL_ERROR "include/skf.h: KAVU_SKF_VERSION_STRING is ${kavu_version_STRING}, "
                      "the numbers make \"${KAVU_VERSION}\"")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kavu_header}")
