// SPDX-License-Identifier: Apache-2.0
// The frame every export runs in: argument tests with the NULL-argument message, the
// cross-process mutex held for the body and released and closed on every way out, and no C++
// exception crossing the C boundary.
#pragma once

#include "frame/trace.h"
#include "platform/platform.h"

#include <cstdint>
#include <new>

namespace kavu::frame {

// Result codes of the library's own, beside the SAR_ codes of skf.h.
inline constexpr std::uint32_t kMutexFailed = 0x0C00000A;        // SAR_MUTEX_FAILED
inline constexpr std::uint32_t kDeviceAccessDenied = 0x0C00000B; // never leaves the library

// A new handle to the cross-process mutex, or nullptr when the descriptor conversion or the
// creation fails. The conversion is made once per process, retried until it succeeds.
platform::MutexHandle getMutexHandle();

// Forgets that the conversion succeeded, so that the next getMutexHandle converts again. For
// tests that install a fresh platform in a process that already converted.
void ForgetSecurityDescriptor();

// Holds the cross-process mutex for its scope. Test with operator bool: false means no
// handle could be had (the caller returns SAR_MUTEX_FAILED).
class MutexHold {
public:
  MutexHold();
  ~MutexHold();
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }

private:
  platform::Platform& platform_; // the one that gave the handle closes it
  platform::MutexHandle handle_;
};

// Sends "<name>, warning!! input pointer parameter is NULL, return!! \n" to the debugger
// channel and gives SAR_INVALIDPARAMERR.
std::uint32_t NullArgument(const char* name);

// printf-style message to the debugger channel (cut at 1024 bytes).
void DebugMessage(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Runs an export body. std::bad_alloc becomes SAR_MEMORYERR, any other exception SAR_FAIL.
// The result goes to the call trace of the export (KAVU_TRACE_EXPORT) when it is on.
template <class Body> std::uint32_t RunExport(Body&& body) noexcept {
  std::uint32_t result;
  try {
    result = body();
  } catch (const std::bad_alloc&) {
    result = 0x0A00000E; // SAR_MEMORYERR
  } catch (...) {
    result = 0x0A000001; // SAR_FAIL
  }
  if (!trace::Quiet()) [[unlikely]]
    trace::Returned(result);
  return result;
}

} // namespace kavu::frame
