// SPDX-License-Identifier: Apache-2.0
// Binds the SKF calls by name in the library given by the configuration.
#include "skf_binding.h"

#include <dlfcn.h>

namespace kavu::p11 {

SkfLibrary::~SkfLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool SkfLibrary::load(const std::string& path) {
  // An SKF library keeps process-wide state for the life of the process (ours: its platform and
  // the relay pipe, never destroyed because exports may run while static objects go away), so
  // it stays mapped after C_Finalize instead of leaking that state on every unload; a later
  // C_Initialize finds it loaded.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return false;
  SkfApi api;
  bool complete = true;
#define KAVU_SKF_BIND(name)                                                                        \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name));                           \
  complete = complete && api.name != nullptr;
  KAVU_SKF_CALLS(KAVU_SKF_BIND)
#undef KAVU_SKF_BIND
#define KAVU_SKF_BIND_VENDOR(name)                                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name));
  KAVU_SKF_VENDOR_CALLS(KAVU_SKF_BIND_VENDOR)
#undef KAVU_SKF_BIND_VENDOR
  if (!complete) {
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  api_ = api;
  return true;
}

} // namespace kavu::p11
