// SPDX-License-Identifier: Apache-2.0
// Finding tokens among the drives, opening them, and the record behind a device handle.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace kavu::transport {

// The record behind a DEVHANDLE. Handle slots hold the all-ones value when empty.
struct TokenDevice {
  std::uint32_t recordTag = 1;
  std::uintptr_t driveHandle = platform::kNoDriveHandle; // volume handle, or relayDeviceId
  std::uintptr_t spareHandle1 = platform::kNoDriveHandle;
  std::uintptr_t spareHandle2 = platform::kNoDriveHandle;
};

// 0: tokens are reached through the drives; 1: through the relay. Touched only under the mutex.
extern std::uint32_t relayMode;

// Letters of the token drives, ascending from D, as character codes; gives the count (0..23).
std::uint32_t ListTokenDrives(std::int32_t* letters);
// SAR_OK with a new record, or SAR_FAIL.
std::uint32_t OpenTokenByLetter(std::uint32_t letter, TokenDevice** device);
// The index-th token counting from Z down; SAR_OK, SAR_FAIL or kDeviceAccessDenied.
std::uint32_t OpenTokenByIndex(std::uint32_t index, TokenDevice** device);
// OpenTokenByIndex with the relay fallback and one retry after 200 ms; 1 opened, 0 not.
int OpenTokenWithRetry(std::uint32_t index, TokenDevice** device);
// Releases the record and whatever it holds open; always 1.
int FreeTokenDevice(TokenDevice* device);
// 64-byte standard INQUIRY; true when the system carried it out.
bool ScsiInquiry(platform::DriveHandle handle, std::uint8_t* data);

// Puts the process-wide transport state back as it is at load (relayMode, the relay pipe,
// transportKey). For test fixtures that install a new platform.
void ResetTransportState();

} // namespace kavu::transport
