/*
 * Holds one unowned pointer that install() sets and current() reads, with backend() standing in
 * while it is null.
 */
#include "platform/platform.h"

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

} // namespace kavu::platform
