// SPDX-License-Identifier: Apache-2.0
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>

namespace kavu::platform {
namespace {
Platform* installed = nullptr;
}

Platform& current() {
  return installed != nullptr ? *installed : backend();
}

void install(Platform* platform) {
  installed = platform;
}

std::uint32_t ParseIoTimeoutMs(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultIoTimeoutMs;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return kDefaultIoTimeoutMs;
  return static_cast<std::uint32_t>(value);
}

} // namespace kavu::platform
