// SPDX-License-Identifier: Apache-2.0
// The record behind every session-key, hash, MAC and key-agreement HANDLE.
#pragma once

#include "frame/bytes.h"
#include "transport/token_device.h"

#include <array>
#include <cstdint>

namespace kavu::skf {

// A block-cipher stream: init, updates and final on one key handle. Each key keeps its own,
// so that streams on different keys (in different threads, say) never disturb each other.
struct CipherStream {
  std::uint32_t paddingOn = 0; // PaddingType of the last init, as a flag
  std::array<std::uint8_t, 16> heldBlock{};
  std::uint32_t heldCount = 0; // valid bytes of heldBlock, 0 to 16
};

// The 16-bit identifiers are the token's opaque two bytes, kept in the order they arrived
// (first byte in the high half) and sent back in that order.
struct HandleRecord {
  std::uint32_t agreementId = 0;
  std::uint32_t algId = 0;
  std::uint16_t keyId = 0;
  std::uint16_t containerId = 0;
  std::uint16_t applicationId = 0;
  transport::TokenDevice* device = nullptr;
  CipherStream cipherStream; // session keys only
};

// The key address that starts every command on a session key: application id, container id,
// key id, two bytes each as stored.
inline void WriteKeyAddress(ByteWriter& out, const HandleRecord& key) {
  for (std::uint16_t id : {key.applicationId, key.containerId, key.keyId}) {
    out.u8(static_cast<std::uint8_t>(id >> 8)).u8(static_cast<std::uint8_t>(id));
  }
}

// Two identifier bytes from an answer, kept in arrival order.
inline std::uint16_t ReadId(ByteReader& in) {
  std::uint8_t first = in.u8();
  std::uint8_t second = in.u8();
  return static_cast<std::uint16_t>((first << 8) | second);
}

} // namespace kavu::skf
