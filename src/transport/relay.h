// SPDX-License-Identifier: Apache-2.0
// The library's side of the relay pipe: the server end that a relay process connects to, once
// per request, when this process may not open the drives itself.
#pragma once

#include "platform/platform.h"
#include "transport/token_device.h"

#include <array>
#include <cstdint>

namespace kavu::transport {

// One buffer carries a request and then its reply.
inline constexpr std::uint32_t kRelayMessageSize = 3072;
inline constexpr std::uint32_t kRelayCommandHeaderSize = 24;
inline constexpr std::uint32_t kRelayMaxCommandData = kRelayMessageSize - kRelayCommandHeaderSize;

inline constexpr std::uint8_t kRelayOpenRequest = 0xC2;
inline constexpr std::uint8_t kRelayCommandRequest = 0xC3;
inline constexpr std::uint8_t kRelayCloseRequest = 0xC4;
inline constexpr std::uint8_t kRelayOpenReply = 0xA2;
inline constexpr std::uint8_t kRelayCommandReply = 0xA3;

// The server end, created on first use and kept for the life of the process.
extern platform::PipeHandle relayPipe;

// Creates the server end; nullptr on failure.
platform::PipeHandle createPipe();

// Asks the relay for the index-th of its tokens. 0 with a new record whose driveHandle holds
// the relay's device number, or SAR_FAIL.
std::uint32_t PIPE_OpenUDisk(std::uint32_t index, TokenDevice** device);

// Carries one command: `header` with Lc as sent and Lc bytes of `data`. `*length` is the most
// the caller takes into `answer` and, on success, the bytes delivered (status first). Gives 0,
// SAR_FAIL when the relay cannot be reached, or SAR_NOTSUPPORTYETERR when the request or the
// reply fails.
std::uint32_t PIPE_APDUInterface(TokenDevice* device, const std::array<std::uint8_t, 8>& header,
                                 const std::uint8_t* data, std::uint8_t* answer,
                                 std::uint32_t* length);

// Tells the relay that the device is released; the record is not freed here.
std::uint32_t PIPE_CloseHandle(TokenDevice* device);

} // namespace kavu::transport
