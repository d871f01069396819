# SPDX-License-Identifier: Apache-2.0
# Helpers of the package table in packaging/CMakeLists.txt.

# kavu_package(<component> PACKAGE <name> SECTION <section> SUMMARY <line> DESCRIPTION <text>
#              [DEPENDS <relation>...] [SUGGESTS <relation>...] [CONTROL <script>...])
# Makes the install component <component> the Debian package <name>: control fields, Depends
# (the given relations, plus those dpkg-shlibdeps computes from its programs and libraries),
# maintainer scripts, and in /usr/share/doc/<name> the licence as copyright and the changelog
# ${kavu_changelog} as changelog.Debian.gz. A macro, so that the CPack variables land in the
# scope that includes CPack.
macro(kavu_package component)
  cmake_parse_arguments(kavu_pkg "" "PACKAGE;SECTION;SUMMARY;DESCRIPTION"
                        "DEPENDS;SUGGESTS;CONTROL" ${ARGN})
  foreach(kavu_pkg_field PACKAGE SECTION SUMMARY DESCRIPTION)
    if(NOT kavu_pkg_${kavu_pkg_field})
      message(FATAL_ERROR "kavu_package(${component}): ${kavu_pkg_field} is missing")
    endif()
  endforeach()
  string(TOUPPER "${component}" kavu_pkg_upper)
  list(APPEND CPACK_COMPONENTS_ALL "${component}")
  set(CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_NAME "${kavu_pkg_PACKAGE}")
  set(CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_SECTION "${kavu_pkg_SECTION}")
  set(CPACK_DEBIAN_${kavu_pkg_upper}_DESCRIPTION "${kavu_pkg_SUMMARY}\n${kavu_pkg_DESCRIPTION}")
  list(JOIN kavu_pkg_DEPENDS ", " CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_DEPENDS)
  list(JOIN kavu_pkg_SUGGESTS ", " CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_SUGGESTS)
  set(CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_SHLIBDEPS ON)
  if(kavu_pkg_CONTROL)
    set(CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_CONTROL_EXTRA "${kavu_pkg_CONTROL}")
    set(CPACK_DEBIAN_${kavu_pkg_upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${kavu_changelog}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${kavu_pkg_PACKAGE}"
          COMPONENT "${component}")
endmacro()

# kavu_install_configured(<template> <destination> <component>)
# Installs <template> (without its .in) configured at install time, so that the paths in it
# name the prefix it is installed to (cmake --install --prefix, /usr in the Debian packages)
# rather than the prefix of the configure run. The template sees @CMAKE_INSTALL_PREFIX@,
# @CMAKE_INSTALL_FULL_<DIR>@ for BINDIR, SBINDIR, LIBDIR, INCLUDEDIR and DATAROOTDIR, and
# @PROJECT_VERSION@.
set(kavu_install_time "${CMAKE_CURRENT_BINARY_DIR}/install-time.cmake")
file(CONFIGURE OUTPUT "${kavu_install_time}" @ONLY CONTENT [==[
# Generated: run by the install scripts of configured files.
set(PROJECT_VERSION [[@PROJECT_VERSION@]])
set(kavu_dirs_BINDIR [[@CMAKE_INSTALL_BINDIR@]])
set(kavu_dirs_SBINDIR [[@CMAKE_INSTALL_SBINDIR@]])
set(kavu_dirs_LIBDIR [[@CMAKE_INSTALL_LIBDIR@]])
set(kavu_dirs_INCLUDEDIR [[@CMAKE_INSTALL_INCLUDEDIR@]])
set(kavu_dirs_DATAROOTDIR [[@CMAKE_INSTALL_DATAROOTDIR@]])
function(kavu_configure_at_install template name destination)
  foreach(dir BINDIR SBINDIR LIBDIR INCLUDEDIR DATAROOTDIR)
    set(CMAKE_INSTALL_${dir} "${kavu_dirs_${dir}}")
    if(IS_ABSOLUTE "${kavu_dirs_${dir}}")
      set(CMAKE_INSTALL_FULL_${dir} "${kavu_dirs_${dir}}")
    else()
      set(CMAKE_INSTALL_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${kavu_dirs_${dir}}")
    endif()
  endforeach()
  # One scratch folder per destination, so that installs to different places may run at once.
  string(MD5 key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
  set(out "@CMAKE_CURRENT_BINARY_DIR@/install-time/${key}/${name}")
  configure_file("${template}" "${out}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE FILE FILES "${out}")
endfunction()
]==])

function(kavu_install_configured template destination component)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  install(CODE "include([[${kavu_install_time}]])
kavu_configure_at_install([[${template}]] [[${name}]] [[${destination}]])"
          COMPONENT "${component}")
endfunction()
