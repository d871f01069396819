// SPDX-License-Identifier: Apache-2.0
// SM4 (GB/T 32907) on the host, for secure messaging, device authentication and the PIN
// challenge-response. One process-wide round-key table: a key is in force from its schedule
// until the next one, so callers schedule immediately before the block operations (all of them
// run under the cross-process mutex).
#pragma once

#include <cstdint>

namespace kavu::crypto {

extern std::uint32_t sm4RoundKeys[32];

// The process's current secure-messaging key; starts as the build setting.
extern std::uint8_t transportKey[16];

void Sm4SetKey(const std::uint32_t key[4]);
void Sm4EncryptBlock(const std::uint32_t in[4], std::uint32_t out[4]);
void Sm4DecryptBlock(const std::uint32_t in[4], std::uint32_t out[4]);
// Mode 1 encrypts, anything else decrypts; 255 (and nothing done) when length % 16 != 0.
std::uint8_t Sm4Ecb(std::uint8_t mode, std::uint8_t* in, std::uint8_t* out, std::uint16_t length);
// Key schedule from 16 key bytes read as big-endian words; gives 0.
int Sm4SetKeyBytes(const std::uint8_t key[16]);
// Schedules `key` and encrypts in ECB; always 0 (data left as they are when length % 16 != 0).
int Sm4EncryptWithKey(const std::uint8_t key[16], std::uint8_t* in, std::uint8_t* out,
                      std::uint16_t length);
// 255 when length % 16 != 0; else schedules transportKey, decrypts in ECB and gives 0.
int Sm4DecryptWithTransportKey(std::uint8_t* in, std::uint8_t* out, std::uint16_t length);

} // namespace kavu::crypto
