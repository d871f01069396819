// SPDX-License-Identifier: Apache-2.0
// One command to a token and its answer back: ApduCommand and the two exchanges.
#pragma once

#include "frame/bytes.h"
#include "transport/device_lock.h"
#include "transport/token_device.h"

#include <array>
#include <cstdint>

namespace kavu::transport {

inline constexpr std::size_t kMaxCommandData = 3992; // a 4000-byte command area less the header

// An 8-byte header (CLA, INS, P1, P2, Lc and Le least significant byte first) and Lc data
// bytes. Lc is always the size of the data.
class ApduCommand {
public:
  ApduCommand(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
              std::uint16_t le = 0)
      : cla_(cla), ins_(ins), p1_(p1), p2_(p2), le_(le) {}

  // Appends to the data.
  ByteWriter data() { return ByteWriter(&data_); }
  ApduCommand& setData(Bytes data) {
    data_ = std::move(data);
    return *this;
  }

  std::uint8_t cla() const { return cla_; }
  std::uint8_t ins() const { return ins_; }
  std::uint8_t p1() const { return p1_; }
  std::uint8_t p2() const { return p2_; }
  std::uint16_t lc() const { return static_cast<std::uint16_t>(data_.size()); }
  std::uint16_t le() const { return le_; }
  const Bytes& payload() const { return data_; }
  bool sealed() const { return (cla_ & 0x04) != 0; }
  std::array<std::uint8_t, 8> header() const {
    return {cla_,
            ins_,
            p1_,
            p2_,
            static_cast<std::uint8_t>(lc()),
            static_cast<std::uint8_t>(lc() >> 8),
            static_cast<std::uint8_t>(le_),
            static_cast<std::uint8_t>(le_ >> 8)};
  }

private:
  std::uint8_t cla_, ins_, p1_, p2_;
  std::uint16_t le_;
  Bytes data_;
};

// Sends `command` to `device` and delivers the answer data (the bytes after the status) into
// `answer` (may be nullptr when none are wanted). Gives SAR_OK, 0x0A000000 + status,
// SAR_NOTSUPPORTYETERR when the transport fails (an answer without a status, more bytes than
// were asked for, a sealed count beyond the data, the busy flag held too long by a live
// process) or SAR_TIMEOUTERR when the lock of another device did not go in time. On failure
// `answer` is left empty.
std::uint32_t ExchangeApdu(TokenDevice* device, const ApduCommand& command, Bytes* answer);
// ExchangeApdu for a caller that does not hold the cross-process mutex (KAVU_Clear): it honours
// the lock but leaves the lock words to those who hold the mutex.
std::uint32_t ExchangeApduOutsideMutex(TokenDevice* device, const ApduCommand& command,
                                       Bytes* answer);
// The same for the four sealed commands whose first two data bytes travel in clear.
std::uint32_t ExchangeApduSealed(TokenDevice* device, const ApduCommand& command, Bytes* answer);

} // namespace kavu::transport
