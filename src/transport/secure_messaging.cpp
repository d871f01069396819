// SPDX-License-Identifier: Apache-2.0
#include "transport/secure_messaging.h"

#include "crypto/sm4.h"

#include <algorithm>
#include <cstring>

namespace kavu::transport {
namespace {

// Sm4 takes 16-bit lengths; answers may be longer, and ECB works block by block anyway.
constexpr std::size_t kCryptChunk = 0xFFF0;

void EncryptInPlace(std::uint8_t* data, std::size_t size) {
  // A chunk is 65520 bytes, a whole number of 16-byte blocks, so chunking never splits one: 70000
  // bytes go as 65520 and 4480.
  for (std::size_t done = 0; done < size; done += kCryptChunk) {
    auto n = static_cast<std::uint16_t>(std::min(kCryptChunk, size - done));
    crypto::Sm4EncryptWithKey(crypto::transportKey, data + done, data + done, n);
  }
}

void DecryptInPlace(std::uint8_t* data, std::size_t size) {
  for (std::size_t done = 0; done < size; done += kCryptChunk) {
    auto n = static_cast<std::uint16_t>(std::min(kCryptChunk, size - done));
    crypto::Sm4DecryptWithTransportKey(data + done, data + done, n);
  }
}

} // namespace

ApduCommand challengeCommand() {
  // Class 0x80 lacks bit 0x04, so the challenge command does not itself call for sealing.
  return ApduCommand(0x80, 0x50, 0x00, 0x00, 8);
}

std::array<std::uint8_t, kMacSize> ComputeMac(const std::array<std::uint8_t, 16>& initial,
                                              const std::array<std::uint8_t, 8>& header,
                                              std::span<const std::uint8_t> data) {
  // The blocks that cover the header and the data; the 0x80 pad byte only counts when it
  // falls inside them.
  const std::size_t blocks = (data.size() + 8 + 15) / 16;
  Bytes input;
  ByteWriter(&input).raw(header).raw(data).u8(0x80).zeros(15);
  // This only ever shortens the input. With 8 data bytes, header and data fill one block and the
  // pad is cut off; with 18 they make 26 bytes, so two blocks are kept, with 0x80 at offset 26.
  input.resize(blocks * 16);

  std::array<std::uint8_t, 16> state = initial;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < 16; ++i)
      state[i] ^= input[b * 16 + i];
    crypto::Sm4EncryptWithKey(crypto::transportKey, state.data(), state.data(), 16);
  }
  std::array<std::uint8_t, kMacSize> mac;
  std::copy_n(state.begin(), kMacSize, mac.begin());
  return mac;
}

bool SealCommand(TokenDevice* device, SealVariant variant, std::array<std::uint8_t, 8>* header,
                 Bytes* data) {
  const std::size_t lc = data->size();
  if (lc + kMacSize > 0xFFFF) return false;
  if (variant == SealVariant::kSealed && lc < kSealedMinData) return false;

  if (variant == SealVariant::kExchange) {
    if (lc % 16 == 0) EncryptInPlace(data->data(), lc);
  } else {
    EncryptInPlace(data->data() + kSealedClearBytes, 16);
  }

  // A failed challenge leaves zeros: the token's status then tells the outcome.
  std::array<std::uint8_t, 16> initial{};
  Bytes challenge;
  ExchangeApdu(device, challengeCommand(), &challenge);
  std::copy_n(challenge.begin(), std::min(challenge.size(), std::size_t{8}), initial.begin());

  const auto sentLc = static_cast<std::uint16_t>(lc + kMacSize);
  (*header)[4] = static_cast<std::uint8_t>(sentLc);
  (*header)[5] = static_cast<std::uint8_t>(sentLc >> 8);
  // The MAC covers the final Lc and the encrypted data, so it must follow both steps.
  std::array<std::uint8_t, kMacSize> mac = ComputeMac(initial, *header, *data);
  ByteWriter(data).raw(mac);
  return true;
}

bool UnsealAnswer(std::span<std::uint8_t> encrypted, Bytes* answer) {
  if (encrypted.size() % 16 == 0) DecryptInPlace(encrypted.data(), encrypted.size());
  ByteReader in(encrypted);
  const std::uint16_t count = in.u16();
  if (!in.ok() || count > encrypted.size()) return false;
  // With 32 bytes decrypted and a count of 20, the first 20 go out and the other 12 are dropped. A
  // null answer skips only the delivery.
  if (answer != nullptr) answer->assign(encrypted.begin(), encrypted.begin() + count);
  return true;
}

} // namespace kavu::transport
