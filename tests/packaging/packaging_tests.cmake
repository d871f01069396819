# SPDX-License-Identifier: Apache-2.0
# The packaging tests, included by packaging/CMakeLists.txt once the package table is known.
# They drive outside programs on the built tree (cmake --install, cpack, dpkg, pkg-config,
# man, systemd-analyze, Wine), so they carry the label external.
set(kavu_pkg_tests "${CMAKE_CURRENT_LIST_DIR}")

if(WIN32)
  if(KAVU_WINE)
    add_test(NAME packaging.windows_zip
             COMMAND bash "${kavu_pkg_tests}/windows_zip_test.sh"
                     "${PROJECT_BINARY_DIR}/CPackConfig.cmake" "${PROJECT_VERSION}"
                     "${CMAKE_C_COMPILER}" "${KAVU_WINE}")
    # It takes the machine-wide mutex, as the other Windows tests do: one at a time.
    set_tests_properties(packaging.windows_zip PROPERTIES LABELS "external;windows"
                         RUN_SERIAL TRUE TIMEOUT 300)
  endif()
  return()
endif()

add_test(NAME packaging.spdx COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/spdx.sh" --check)
set_tests_properties(packaging.spdx PROPERTIES LABELS external TIMEOUT 60)

# The install and package checks expect every component and the man pages.
if(NOT (TARGET skf-tool AND TARGET kavu-softtoken AND TARGET kavu-usb-token AND TARGET kavu-relay
        AND KAVU_BUILD_MANPAGES))
  return()
endif()
get_property(kavu_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(kavu_multi_config)
  return()
endif()
if(CMAKE_BUILD_TYPE)
  string(TOLOWER "${CMAKE_BUILD_TYPE}" kavu_pkg_config)
else()
  set(kavu_pkg_config noconfig)
endif()

add_test(NAME packaging.install
         COMMAND bash "${kavu_pkg_tests}/install_test.sh" "${CMAKE_COMMAND}" "${PROJECT_BINARY_DIR}"
                 "${PROJECT_VERSION}" "${CMAKE_INSTALL_LIBDIR}" "${kavu_pkg_config}"
                 "${CMAKE_C_COMPILER}" "${PROJECT_SOURCE_DIR}")
add_test(NAME packaging.deb
         COMMAND bash "${kavu_pkg_tests}/deb_test.sh" "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
                 "${PROJECT_VERSION}" "${CMAKE_INSTALL_LIBDIR}" "${kavu_pkg_config}")
add_test(NAME packaging.man
         COMMAND bash "${kavu_pkg_tests}/man_test.sh" "${KAVU_MAN_DIR}" "${PROJECT_VERSION}"
                 "$<TARGET_FILE:skf-tool>" "$<TARGET_FILE:kavu-softtoken>")
set_tests_properties(packaging.install packaging.deb packaging.man PROPERTIES
                     LABELS external TIMEOUT 300)
# The consumers reach the installed daemon through the library's machine-wide mutex.
set_tests_properties(packaging.install PROPERTIES RESOURCE_LOCK kavu_mutex)
