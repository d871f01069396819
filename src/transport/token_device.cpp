// SPDX-License-Identifier: Apache-2.0
#include "transport/token_device.h"

#include "crypto/sm4.h"
#include "frame/frame.h"
#include "kavu_settings.h"
#include "transport/exchange.h"
#include "transport/relay.h"
#include "transport/results.h"

#include <array>
#include <cstring>
#include <memory>

namespace kavu::transport {

std::uint32_t relayMode = 0;

namespace {

constexpr char kFirstScanLetter = 'D';
constexpr char kLastScanLetter = 'Z';
constexpr std::uint32_t kRetryPauseMs = 200;

bool IsCandidate(char letter) {
  const std::uint32_t type = platform::current().driveType(letter);
  return type == platform::kDriveRemovable || type == platform::kDriveCdRom;
}

// The vendor identification starts with "Kavu", case-sensitively.
bool IsToken(platform::DriveHandle handle) {
  std::array<std::uint8_t, 64> inquiry{};
  if (!ScsiInquiry(handle, inquiry.data())) return false;
  return std::memcmp(inquiry.data() + 8, "Kavu", 4) == 0;
}

// One attempt of the open by index, falling back to the relay when a drive refuses us.
std::uint32_t OpenAttempt(std::uint32_t index, TokenDevice** device, bool* relayed) {
  std::uint32_t rc = OpenTokenByIndex(index, device);
  if (rc == frame::kDeviceAccessDenied) {
    // Stays 1 even if the relay open fails; OpenTokenWithRetry clears it after the second failed
    // attempt.
    relayMode = 1;
    *relayed = true;
    rc = PIPE_OpenUDisk(index, device);
  } else if (rc == kOk && *relayed) {
    // An earlier relayed attempt of this open switched the process over; the record handed
    // out now holds a drive handle, so its exchanges must go to the drive.
    relayMode = 0;
  }
  return rc;
}

} // namespace

// The caller's array needs room for 23 entries, one for each letter from D to Z.
std::uint32_t ListTokenDrives(std::int32_t* letters) {
  platform::Platform& p = platform::current();
  std::uint32_t count = 0;
  for (char letter = kFirstScanLetter; letter <= kLastScanLetter; ++letter) {
    if (!IsCandidate(letter)) continue;
    platform::DriveHandle handle = platform::kNoDriveHandle;
    // A drive that refuses access is skipped here, whereas OpenTokenByIndex stops at it.
    if (p.openDrive(letter, &handle) != platform::DriveOpen::kOk) continue;
    if (IsToken(handle)) letters[count++] = static_cast<unsigned char>(letter);
    p.closeDrive(handle);
  }
  return count;
}

std::uint32_t OpenTokenByLetter(std::uint32_t letter, TokenDevice** device) {
  platform::Platform& p = platform::current();
  auto record = std::make_unique<TokenDevice>();
  const char drive = static_cast<char>(letter);
  platform::DriveHandle handle = platform::kNoDriveHandle;
  if (!IsCandidate(drive) || p.openDrive(drive, &handle) != platform::DriveOpen::kOk) {
    return kFail;
  }
  if (!IsToken(handle)) {
    p.closeDrive(handle);
    return kFail;
  }
  record->driveHandle = handle;
  *device = record.release();
  return kOk;
}

// Only tokens advance position. With tokens on E and G, index 0 opens G and index 1 opens E, the
// reverse of the order ListTokenDrives reports.
std::uint32_t OpenTokenByIndex(std::uint32_t index, TokenDevice** device) {
  platform::Platform& p = platform::current();
  auto record = std::make_unique<TokenDevice>();
  std::uint32_t position = 0;
  for (char letter = kLastScanLetter; letter >= kFirstScanLetter; --letter) {
    if (!IsCandidate(letter)) continue;
    platform::DriveHandle handle = platform::kNoDriveHandle;
    const platform::DriveOpen opened = p.openDrive(letter, &handle);
    // A drive that cannot be opened cannot be identified, so skipping it could give the index to
    // the wrong token. The scan ends and OpenAttempt turns to the relay.
    if (opened == platform::DriveOpen::kAccessDenied) return frame::kDeviceAccessDenied;
    if (opened != platform::DriveOpen::kOk) continue;
    record->driveHandle = handle;
    if (IsToken(handle)) {
      if (position == index) {
        *device = record.release();
        return kOk;
      }
      ++position;
    }
    p.closeDrive(handle);
    record->driveHandle = platform::kNoDriveHandle;
  }
  return kFail;
}

int OpenTokenWithRetry(std::uint32_t index, TokenDevice** device) {
  // Shared by both attempts, so a direct open on the second can undo the relay mode set by the
  // first.
  bool relayed = false;
  if (OpenAttempt(index, device, &relayed) == kOk) return 1;
  platform::current().sleepMs(kRetryPauseMs);
  if (OpenAttempt(index, device, &relayed) == kOk) return 1;
  relayMode = 0;
  return 0;
}

int FreeTokenDevice(TokenDevice* device) {
  if (device == nullptr || reinterpret_cast<std::uintptr_t>(device) == platform::kNoDriveHandle) {
    return 1;
  }
  // driveHandle must come last: in relay mode PIPE_CloseHandle reads it from the record, and each
  // slot is overwritten once it is handled.
  for (std::uintptr_t* slot :
       {&device->spareHandle1, &device->spareHandle2, &device->driveHandle}) {
    if (*slot == 0 || *slot == platform::kNoDriveHandle) continue;
    if (relayMode == 0) {
      platform::current().closeDrive(*slot);
    } else {
      PIPE_CloseHandle(device);
    }
    *slot = platform::kNoDriveHandle;
  }
  delete device;
  return 1;
}

void ResetTransportState() {
  relayMode = 0;
  relayPipe = nullptr;
  std::memcpy(crypto::transportKey, settings::kInitialTransportKey, sizeof crypto::transportKey);
}

} // namespace kavu::transport
