// SPDX-License-Identifier: Apache-2.0
#include "skf/device_state.h"

namespace kavu::skf {

// Starts all false, so SKF_EnumDev without bPresent == 1 fails until a full scan marks a token.
std::array<bool, kMaxTokens> devicePresent{};
std::atomic<bool> waitCancel{false};

transport::ApduCommand getDeviceInfoCommand() {
  return transport::ApduCommand(0x80, 0x04, 0x00, 0x00,
                                static_cast<std::uint16_t>(kDevInfoAnswerSize));
}

} // namespace kavu::skf
