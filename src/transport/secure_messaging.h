// SPDX-License-Identifier: Apache-2.0
// Sealing of commands whose class has bit 0x04: data encrypted under transportKey and a 4-byte
// MAC chained from a fresh challenge of the token; sealed answers are decrypted the same way.
#pragma once

#include "frame/bytes.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <array>
#include <cstdint>
#include <span>

namespace kavu::transport {

// Which exchange seals: ExchangeApdu encrypts all the data when Lc is a multiple of 16;
// ExchangeApduSealed keeps the 2-byte identifier in clear and encrypts the 16 bytes after it.
enum class SealVariant { kExchange, kSealed };

inline constexpr std::size_t kMacSize = 4;
inline constexpr std::size_t kSealedClearBytes = 2;
inline constexpr std::size_t kSealedMinData = kSealedClearBytes + 16;

// Get challenge: 80 50 00 00, Lc 0, Le 8.
ApduCommand challengeCommand();

// The MAC over the header (Lc already counting the MAC) and the data as sent, chained from
// `initial` (the challenge followed by zeros).
std::array<std::uint8_t, kMacSize> ComputeMac(const std::array<std::uint8_t, 16>& initial,
                                              const std::array<std::uint8_t, 8>& header,
                                              std::span<const std::uint8_t> data);

// Fetches a challenge from `device`, encrypts `data` as `variant` says, appends the MAC and adds
// 4 to Lc in `header`. False (nothing sent but the challenge) when the command cannot be
// sealed: too few bytes for the sealed variant, or no room in Lc for the MAC.
bool SealCommand(TokenDevice* device, SealVariant variant, std::array<std::uint8_t, 8>* header,
                 Bytes* data);

// Decrypts the bytes after the status in place (left as they are when their length is not a
// multiple of 16) and delivers the count they announce, the two count bytes included. False
// when fewer than two bytes came or the count exceeds what came.
bool UnsealAnswer(std::span<std::uint8_t> encrypted, Bytes* answer);

} // namespace kavu::transport
