// SPDX-License-Identifier: Apache-2.0
// Token drives by letter: the driver list and the open of one letter's token.
#include "frame/frame.h"
#include "skf.h"
#include "transport/token_device.h"

#include <array>

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetUkeyDriverList(ULONG* pulLetters) {
  KAVU_TRACE_EXPORT(SKF_GetUkeyDriverList, pulLetters);
  return kavu::frame::RunExport([&]() -> ULONG {
    if (pulLetters == nullptr) return SAR_INVALIDPARAMERR;
    kavu::frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    std::array<std::int32_t, 23> letters{}; // D to Z
    const std::uint32_t count = kavu::transport::ListTokenDrives(letters.data());
    for (std::uint32_t i = 0; i < count; ++i)
      pulLetters[i] = static_cast<ULONG>(letters[i]);
    return count;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenUKey(ULONG ulLetter, DEVHANDLE* phDev) {
  KAVU_TRACE_EXPORT(SKF_OpenUKey, ulLetter, phDev);
  return kavu::frame::RunExport([&]() -> ULONG {
    if (phDev == nullptr || ulLetter < 'A' || ulLetter > 'Z') return SAR_INVALIDPARAMERR;
    kavu::frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    kavu::transport::TokenDevice* device = nullptr;
    const std::uint32_t rc = kavu::transport::OpenTokenByLetter(ulLetter, &device);
    // The handle is the record's full address.
    if (rc == SAR_OK) *phDev = device;
    return rc;
  });
}

} // extern "C"
