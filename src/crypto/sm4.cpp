// SPDX-License-Identifier: Apache-2.0
// SM4 block cipher (GB/T 32907) with the process-wide round-key table.
#include "crypto/sm4.h"

#include "kavu_settings.h"

#include <array>
#include <cstddef>

namespace kavu::crypto {

// Written by Sm4SetKey and read by Crypt, which serves both directions from the same 32 entries.
std::uint32_t sm4RoundKeys[32];

namespace {

// clang-format off
constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};
// clang-format on

constexpr std::uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// Valid for n from 1 to 31; 0 would shift right by the full width.
constexpr std::uint32_t Rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// CK(i) has the bytes (4i + j) * 7 mod 256, j = 0..3, first byte most significant.
constexpr std::array<std::uint32_t, 32> MakeCk() {
  std::array<std::uint32_t, 32> ck{};
  for (std::uint32_t i = 0; i < 32; ++i) {
    // For i = 1 the bytes are 28, 35, 42 and 49, giving 0x1c232a31. The mask first matters at 4i +
    // j = 37, where 259 wraps to 3.
    std::uint32_t word = 0;
    for (std::uint32_t j = 0; j < 4; ++j)
      word = (word << 8) | (((4 * i + j) * 7) & 0xff);
    ck[i] = word;
  }
  return ck;
}
constexpr std::array<std::uint32_t, 32> kCk = MakeCk();

// Spreads each input bit over the word: 0xd6000000 becomes 0x8ed55b5b.
constexpr std::uint32_t Linear(std::uint32_t b) {
  return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}

// L is linear and commutes with rotation, so the round function T(x) = L(S(x)) is the XOR of
// one table entry per input byte, each rotated into its byte's position.
constexpr std::array<std::uint32_t, 256> MakeRoundTable() {
  // Entry i is T for byte i in the top position with the other bytes' share left out. Entry 0 is
  // Linear(0xd6000000), because kSbox[0] is 0xd6.
  std::array<std::uint32_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i)
    t[i] = Linear(std::uint32_t{kSbox[i]} << 24);
  return t;
}
constexpr std::array<std::uint32_t, 256> kRoundTable = MakeRoundTable();

// The table is built for the top byte, so a byte one place lower needs its entry rotated right by
// 8, written here as left by 24; the next two take 16 and 8.
inline std::uint32_t RoundT(std::uint32_t x) {
  return kRoundTable[x >> 24] ^ Rotl(kRoundTable[(x >> 16) & 0xff], 24) ^
         Rotl(kRoundTable[(x >> 8) & 0xff], 16) ^ Rotl(kRoundTable[x & 0xff], 8);
}

// S-box step alone, for the key schedule. kRoundTable cannot serve there, because it has the
// cipher's linear step folded in and the schedule uses rotations by 13 and 23 instead.
constexpr std::uint32_t SubstituteWord(std::uint32_t x) {
  return (std::uint32_t{kSbox[x >> 24]} << 24) | (std::uint32_t{kSbox[(x >> 16) & 0xff]} << 16) |
         (std::uint32_t{kSbox[(x >> 8) & 0xff]} << 8) | kSbox[x & 0xff];
}

// Runs the 32 rounds for either direction. All of in is copied to locals before out is written, so
// both may be the same array.
void Crypt(const std::uint32_t in[4], std::uint32_t out[4], bool decrypt) {
  std::uint32_t x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
  for (int i = 0; i < 32; ++i) {
    // Decryption differs only in key order: its round 0 takes entry 31 and its last round entry 0.
    const std::uint32_t rk = sm4RoundKeys[decrypt ? 31 - i : i];
    const std::uint32_t x4 = x0 ^ RoundT(x1 ^ x2 ^ x3 ^ rk);
    x0 = x1;
    x1 = x2;
    x2 = x3;
    x3 = x4;
  }
  // The words leave in reverse order. This is what lets the same rounds, with the keys reversed,
  // undo an encryption.
  out[0] = x3;
  out[1] = x2;
  out[2] = x1;
  out[3] = x0;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
std::uint32_t LoadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void StoreBigEndian(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

} // namespace

// Constant-initialised, so it holds the setting before any static constructor runs.
std::uint8_t transportKey[16] = {
    settings::kInitialTransportKey[0],  settings::kInitialTransportKey[1],
    settings::kInitialTransportKey[2],  settings::kInitialTransportKey[3],
    settings::kInitialTransportKey[4],  settings::kInitialTransportKey[5],
    settings::kInitialTransportKey[6],  settings::kInitialTransportKey[7],
    settings::kInitialTransportKey[8],  settings::kInitialTransportKey[9],
    settings::kInitialTransportKey[10], settings::kInitialTransportKey[11],
    settings::kInitialTransportKey[12], settings::kInitialTransportKey[13],
    settings::kInitialTransportKey[14], settings::kInitialTransportKey[15],
};

// k[0] to k[3] hold the key mixed with kFk, and k[4] to k[35] become the 32 round keys. Each
// depends on the four words before it, so the order is fixed even for a decryption; Crypt does the
// reversing.
void Sm4SetKey(const std::uint32_t key[4]) {
  std::uint32_t k[36];
  for (int i = 0; i < 4; ++i)
    k[i] = key[i] ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t b = SubstituteWord(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ kCk[i]);
    k[i + 4] = k[i] ^ b ^ Rotl(b, 13) ^ Rotl(b, 23);
    sm4RoundKeys[i] = k[i + 4];
  }
}

// Uses whatever schedule is in force, so a key must have been set before.
void Sm4EncryptBlock(const std::uint32_t in[4], std::uint32_t out[4]) {
  Crypt(in, out, false);
}

void Sm4DecryptBlock(const std::uint32_t in[4], std::uint32_t out[4]) {
  Crypt(in, out, true);
}

// Blocks are independent, with no chaining and no padding, and a length of 0 gives 0 without
// touching out. The offset is wider than length on purpose: at length 65520 a 16-bit offset would
// wrap to 0 and the loop would never end.
std::uint8_t Sm4Ecb(std::uint8_t mode, std::uint8_t* in, std::uint8_t* out, std::uint16_t length) {
  if (length % 16 != 0) return 255;
  // Each block is read whole before its output is written, so in and out may be the same.
  for (std::size_t offset = 0; offset < length; offset += 16) {
    std::uint32_t words[4];
    for (int w = 0; w < 4; ++w)
      words[w] = LoadBigEndian(in + offset + 4 * w);
    Crypt(words, words, mode != 1);
    for (int w = 0; w < 4; ++w)
      StoreBigEndian(words[w], out + offset + 4 * w);
  }
  return 0;
}

// Key bytes 01 23 45 67 give the first word 0x01234567.
int Sm4SetKeyBytes(const std::uint8_t key[16]) {
  std::uint32_t words[4];
  for (int w = 0; w < 4; ++w)
    words[w] = LoadBigEndian(key + 4 * w);
  Sm4SetKey(words);
  return 0;
}

// The schedule is replaced before the length is tested, so `key` is in force afterwards even when
// no data was encrypted.
int Sm4EncryptWithKey(const std::uint8_t key[16], std::uint8_t* in, std::uint8_t* out,
                      std::uint16_t length) {
  Sm4SetKeyBytes(key);
  Sm4Ecb(1, in, out, length);
  return 0;
}

// Here the length is tested first, so a refused call leaves the previous schedule in force.
// transportKey is scheduled afresh on each accepted call, so a change to it takes effect at the
// next one.
int Sm4DecryptWithTransportKey(std::uint8_t* in, std::uint8_t* out, std::uint16_t length) {
  if (length % 16 != 0) return 255;
  Sm4SetKeyBytes(transportKey);
  return Sm4Ecb(0, in, out, length);
}

} // namespace kavu::crypto
