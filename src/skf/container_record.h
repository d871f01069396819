// SPDX-License-Identifier: Apache-2.0
// The record behind an HCONTAINER: which container on which token.
#pragma once

#include "frame/bytes.h"
#include "skf.h"
#include "transport/token_device.h"

#include <cstdint>

namespace kavu::skf {

// The identifiers are the token's opaque two bytes, kept in the order they arrived (first byte
// in the high half) and sent back in that order.
struct ContainerRecord {
  std::uint16_t containerId = 0;
  std::uint16_t applicationId = 0;
  transport::TokenDevice* device = nullptr;
};

// Appends application id then container id, each as the token gave them.
inline void WriteContainerAddress(ByteWriter& out, const ContainerRecord& container) {
  out.u8(static_cast<std::uint8_t>(container.applicationId >> 8))
      .u8(static_cast<std::uint8_t>(container.applicationId))
      .u8(static_cast<std::uint8_t>(container.containerId >> 8))
      .u8(static_cast<std::uint8_t>(container.containerId));
}

// Container types as the token reports them.
inline constexpr std::uint32_t kContainerEmpty = 0;
inline constexpr std::uint32_t kContainerRsa = 1;
inline constexpr std::uint32_t kContainerSm2 = 2;

// The type query for callers that already hold the mutex (no mutex of its own).
std::uint32_t SKF_GetContainerType_Mutex(HCONTAINER hContainer, ULONG* pulContainerType);

} // namespace kavu::skf
