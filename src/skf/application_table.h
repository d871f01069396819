// SPDX-License-Identifier: Apache-2.0
// The record behind an application handle and the process-wide table of open applications
// that the PIN, file and container calls consult before they send anything.
#pragma once

#include "skf.h"
#include "transport/token_device.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavu::skf {

// The record behind an HAPPLICATION. The identifier is opaque: read least significant byte
// first from the two answer bytes, so writing it back with ByteWriter::u16 gives the bytes in
// the order received; its high byte is the second byte received.
struct ApplicationRecord {
  std::uint16_t applicationId = 0;
  transport::TokenDevice* device = nullptr;

  std::uint8_t idHigh() const { return static_cast<std::uint8_t>(applicationId >> 8); }
  std::uint8_t idLow() const { return static_cast<std::uint8_t>(applicationId); }
};

struct ApplicationSlot {
  ApplicationRecord* handle = nullptr; // none when free
  std::uint8_t age = 0;
};

inline constexpr std::size_t kApplicationSlots = 16;
inline constexpr std::uint8_t kFreshAge = 16;

// Per process, empty at load; touched only under the cross-process mutex.
extern std::array<ApplicationSlot, kApplicationSlots> applicationTable;

// Registers a newly opened handle: the first free slot, else the first slot whose age has run
// out (its handle drops out of the table), else none. Every occupied slot passed on the way
// to a free one ages by one. Gives the slot index, or -1 when the handle was not registered.
int RegisterApplication(ApplicationRecord* record);

// The record when `handle` is registered, else nullptr. Compares addresses only, so an unknown
// or stale handle is never dereferenced.
ApplicationRecord* LookupApplication(const void* handle);

// Frees the slot holding `handle`, if any.
void UnregisterApplication(const void* handle);

// Empties the table (tests run several cases in one process).
void ResetApplicationTable();

// Internal variants that run inside the frame of another export: they test their own
// arguments but take no mutex.
std::uint32_t SKF_OpenApplication_NoMutex(DEVHANDLE hDev, LPSTR szAppName,
                                          HAPPLICATION* phApplication);
std::uint32_t SKF_VerifyPIN_NoMutex(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                    ULONG* pulRetryCount);
std::uint32_t SKF_GetFileInfo_NoMutex(HAPPLICATION hApplication, LPSTR szFileName,
                                      FILEATTRIBUTE* pFileInfo);

} // namespace kavu::skf
