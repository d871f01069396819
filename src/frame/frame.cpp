// SPDX-License-Identifier: Apache-2.0
#include "frame/frame.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kavu::frame {
namespace {

// Set once the security descriptor exists; the descriptor itself lives in the backend until
// the process ends.
std::atomic<bool> descriptorConverted{false};

constexpr char kNullArgumentText[] = ", warning!! input pointer parameter is NULL, return!! \n";

} // namespace

platform::MutexHandle getMutexHandle() {
  platform::Platform& p = platform::current();
  if (!descriptorConverted.load()) {
    if (!p.convertSecurityDescriptor()) return nullptr;
    descriptorConverted.store(true);
  }
  return p.createNamedMutex();
}

void ForgetSecurityDescriptor() {
  descriptorConverted.store(false);
}

MutexHold::MutexHold() : platform_(platform::current()), handle_(getMutexHandle()) {
  // The result of the wait is not looked at: an abandoned mutex is ours like a released one.
  if (handle_ != nullptr) platform_.waitMutex(handle_);
}

MutexHold::~MutexHold() {
  if (handle_ == nullptr) return;
  platform_.releaseMutex(handle_);
  platform_.closeMutex(handle_);
}

std::uint32_t NullArgument(const char* name) {
  std::string text = name != nullptr ? name : "";
  text += kNullArgumentText;
  platform::current().outputDebugString(text.c_str());
  return 0x0A000006; // SAR_INVALIDPARAMERR
}

void DebugMessage(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  platform::current().outputDebugString(text);
}

} // namespace kavu::frame
