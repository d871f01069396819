// SPDX-License-Identifier: Apache-2.0
// Vendor calls outside the standard.
#include "frame/frame.h"
#include "skf.h"

extern "C" ULONG DEVAPI KV_OpenDev(void) {
  KAVU_TRACE_EXPORT(KV_OpenDev);
  return kavu::frame::RunExport([]() -> ULONG {
    // Only takes the mutex and gives it back; 0 even when it cannot be had.
    kavu::frame::MutexHold hold;
    return 0;
  });
}
