// SPDX-License-Identifier: Apache-2.0
// The SCSI commands the library sends through pass-through: the standard INQUIRY that
// identifies a token and the two vendor commands that carry a token command and its answer.
#pragma once

#include "platform/pass_through_block.h"
#include "platform/platform.h"

#include <array>
#include <cstdint>

namespace kavu::transport {

inline constexpr std::uint32_t kInquiryLength = 64;
inline constexpr std::uint32_t kInquiryTimeOutSeconds = 200;
inline constexpr std::uint32_t kExchangeTimeOutSeconds = 10000;

using Cdb10 = std::array<std::uint8_t, 10>;

// EF 01 followed by the 8 command header bytes as they are sent.
Cdb10 SendCommandBlock(const std::array<std::uint8_t, 8>& header);
// EF 02 followed by eight zeros.
Cdb10 ReceiveCommandBlock();

// The filled request blocks, before the system sees them.
platform::PassThroughBlock InquiryBlock(std::uint8_t* data);
platform::PassThroughBlock SendBlock(const Cdb10& cdb, const std::uint8_t* data,
                                     std::uint32_t length);
platform::PassThroughBlock ReceiveBlock(const Cdb10& cdb, std::uint8_t* buffer,
                                        std::uint32_t length);

// Carries `length` bytes of `data` to the drive; true when the system carried it out.
bool ScsiSendCommand(platform::DriveHandle handle, const Cdb10& cdb, const std::uint8_t* data,
                     std::uint32_t length);
// Asks for `*length` bytes into `buffer`; on success `*length` holds the bytes that arrived.
// False at once for the all-ones handle.
bool ScsiReceiveAnswer(platform::DriveHandle handle, const Cdb10& cdb, std::uint8_t* buffer,
                       std::uint32_t* length);

} // namespace kavu::transport
