// SPDX-License-Identifier: Apache-2.0
// The shared object's start-up hook: runs once when the library is loaded into a process.
#include "frame/logger.h"

namespace {
__attribute__((constructor)) void KavuLibraryLoaded() {
  kavu::frame::LibraryStartup();
}
} // namespace
