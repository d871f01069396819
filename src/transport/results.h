// SPDX-License-Identifier: Apache-2.0
// The result codes the transport produces itself.
#pragma once

#include <cstdint>

namespace kavu::transport {

inline constexpr std::uint32_t kOk = 0;
inline constexpr std::uint32_t kFail = 0x0A000001;            // SAR_FAIL
inline constexpr std::uint32_t kTransportFailed = 0x0A000003; // SAR_NOTSUPPORTYETERR
inline constexpr std::uint32_t kTimeOut = 0x0A00000F;         // SAR_TIMEOUTERR
inline constexpr std::uint32_t kStatusBase = 0x0A000000;      // + a non-zero token status

} // namespace kavu::transport
