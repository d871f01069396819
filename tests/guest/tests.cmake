# SPDX-License-Identifier: Apache-2.0
# The programs the guest test (scripts/test-guest.sh) runs inside a QEMU guest against the USB
# token: they link the library and find their token through its own scan.
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
# The default device-authentication key as a C initialiser, for the client's own SM4.
string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1," kavu_guest_key "${KAVU_DEFAULT_DEVAUTH_KEY}")
foreach(program guest_session guest_hotplug guest_bench)
  add_executable(${program} "${CMAKE_CURRENT_LIST_DIR}/${program}.c")
  target_include_directories(${program} PRIVATE "${PROJECT_SOURCE_DIR}/include")
  target_link_libraries(${program} PRIVATE kavuskf OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(${program} PRIVATE "KAVU_GUEST_DEVAUTH_KEY=${kavu_guest_key}")
endforeach()
# The Bulk-Only Transport through SG_IO: no library, only the kernel's interface.
add_executable(guest_bot "${CMAKE_CURRENT_LIST_DIR}/guest_bot.c")
