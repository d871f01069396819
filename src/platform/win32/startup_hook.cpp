// SPDX-License-Identifier: Apache-2.0
// The DLL's start-up hook: runs once when the library is loaded into a process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "frame/logger.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Without a log file the library works all the same; nothing may stop the load.
    try {
      kavu::frame::LibraryStartup();
    } catch (...) {
    }
  }
  return TRUE;
}
