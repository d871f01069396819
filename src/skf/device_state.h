// SPDX-License-Identifier: Apache-2.0
// Process-wide state of the device calls, and the token command they share.
#pragma once

#include "transport/exchange.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavu::skf {

// Tokens are addressed by their position in the drive scan, 0 to 9.
inline constexpr std::uint32_t kMaxTokens = 10;

// One flag per token index: set by an enumeration that lists every token, cleared by a later
// enumeration of the listed ones when that token can no longer be opened. Mutex held.
extern std::array<bool, kMaxTokens> devicePresent;

// Set by SKF_CancelWaitForDevEvent, cleared when a wait starts; read by the waiting thread
// between its polls, without the mutex.
extern std::atomic<bool> waitCancel;

// The token's device information answer: the first 286 bytes of DEVINFO.
inline constexpr std::size_t kDevInfoAnswerSize = 286;
inline constexpr std::size_t kDevInfoLabelOffset = 130;
inline constexpr std::size_t kDevInfoSerialOffset = 162;
inline constexpr std::size_t kDevInfoTextField = 32;

// Get device info: 80 04 00 00, no data, Le 286.
transport::ApduCommand getDeviceInfoCommand();

} // namespace kavu::skf
