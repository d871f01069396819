// SPDX-License-Identifier: Apache-2.0
// Vendor calls: the CD area writer, clear, RandXN, primes, the chip serial number and the
// algorithm self-test.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace kavu::skf {
namespace {

constexpr std::size_t kDiscBlockSize = 2048;
// The block number travels in P1 and P2.
constexpr std::uint64_t kMaxDiscBlocks = 65536;
constexpr std::size_t kChipSerialSize = 32;

// Write disc block: 80 0A, the block number in P1 (high) and P2 (low), the 2048 bytes.
transport::ApduCommand writeDiscBlockCommand(std::uint16_t block, Bytes data) {
  transport::ApduCommand command(0x80, 0x0A, static_cast<std::uint8_t>(block >> 8),
                                 static_cast<std::uint8_t>(block), 0);
  command.setData(std::move(data));
  return command;
}

// Clear: 80 07, the selector in P1.
transport::ApduCommand clearCommand(std::uint8_t selector) {
  return transport::ApduCommand(0x80, 0x07, selector, 0x00, 0);
}

// RandXN: 80 0F 00 00 with `count` zero bytes of data.
transport::ApduCommand randXnCommand(std::uint16_t count) {
  transport::ApduCommand command(0x80, 0x0F, 0x00, 0x00, 0);
  command.data().zeros(count);
  return command;
}

// Generate prime: 80 06 00 00, Le = the prime's length in bytes.
transport::ApduCommand generatePrimeCommand(std::uint16_t length) {
  return transport::ApduCommand(0x80, 0x06, 0x00, 0x00, length);
}

// Read chip serial number: 80 EE 00 00, Le 32.
transport::ApduCommand readChipSerialCommand() {
  return transport::ApduCommand(0x80, 0xEE, 0x00, 0x00, kChipSerialSize);
}

// Algorithm self-test: 80 EE 00 02.
transport::ApduCommand algorithmSelfTestCommand() {
  return transport::ApduCommand(0x80, 0xEE, 0x00, 0x02, 0);
}

// Writes the whole blocks of the image one at a time, so that memory stays at one block
// whatever the file's size. The size is known before the first block goes out: an image that
// cannot be numbered is refused with nothing written.
ULONG WriteDiscImage(transport::TokenDevice* device, const char* fileName) {
  std::ifstream file(fileName, std::ios::in | std::ios::binary);
  if (!file.is_open()) return SAR_FAIL;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (!file || size < 0) return SAR_FILEERR;
  file.seekg(0, std::ios::beg);
  if (!file) return SAR_FILEERR;
  // A directory opens and seeks like a file of some huge size but gives no bytes.
  if (size > 0 && file.peek() == std::ifstream::traits_type::eof()) return SAR_FILEERR;

  const std::uint64_t blocks = static_cast<std::uint64_t>(size) / kDiscBlockSize;
  if (blocks > kMaxDiscBlocks) return SAR_INDATALENERR;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    Bytes data(kDiscBlockSize);
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A block the size promised but the file did not give: say so rather than stop quietly.
    if (file.gcount() != static_cast<std::streamsize>(kDiscBlockSize)) return SAR_FILEERR;
    const ULONG rc = transport::ExchangeApdu(
        device, writeDiscBlockCommand(static_cast<std::uint16_t>(b), std::move(data)), nullptr);
    if (rc != SAR_OK) return rc;
  }
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::transport::TokenDevice;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_FormatCD(DEVHANDLE hDev, LPSTR szFileName) {
  KAVU_TRACE_EXPORT(SKF_FormatCD, hDev, szFileName);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || szFileName == nullptr) return frame::NullArgument("SKF_FormatCD");
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    return skf::WriteDiscImage(static_cast<TokenDevice*>(hDev), szFileName);
  });
}

// No mutex: only the exchange's busy flag orders it against other exchanges, so it can reach
// a token while another call holds the mutex.
KAVU_SKF_EXPORT ULONG DEVAPI KAVU_Clear(DEVHANDLE hDev, ULONG ulSelector) {
  KAVU_TRACE_EXPORT(KAVU_Clear, hDev, ulSelector);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr) return SAR_FAIL;
    return transport::ExchangeApduOutsideMutex(
        static_cast<TokenDevice*>(hDev), skf::clearCommand(static_cast<std::uint8_t>(ulSelector)),
        nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI KAVU_RandXN(DEVHANDLE hDev, ULONG ulCount) {
  KAVU_TRACE_EXPORT(KAVU_RandXN, hDev, ulCount);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    if (hDev == nullptr) return SAR_FAIL;
    const auto count = static_cast<std::uint16_t>(ulCount);
    if (count > transport::kMaxCommandData) return SAR_INDATALENERR;
    Bytes answer; // the token's answer data are not used
    return transport::ExchangeApdu(static_cast<TokenDevice*>(hDev), skf::randXnCommand(count),
                                   &answer);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI KAVU_GenPrime(DEVHANDLE hDev, BYTE* pbPrime, ULONG ulLen) {
  KAVU_TRACE_EXPORT(KAVU_GenPrime, hDev, pbPrime, ulLen);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    if (hDev == nullptr) return SAR_FAIL;
    const auto length = static_cast<std::uint16_t>(ulLen);
    // Le 0 would ask for the default length, more than an empty output holds.
    if (pbPrime == nullptr || length == 0) return SAR_INVALIDPARAMERR;
    Bytes answer;
    const ULONG rc = transport::ExchangeApdu(static_cast<TokenDevice*>(hDev),
                                             skf::generatePrimeCommand(length), &answer);
    if (rc != SAR_OK) return rc;
    // The caller reads `length` bytes as the prime: a shorter answer is no such prime.
    if (answer.size() != length) return SAR_FAIL;
    std::memcpy(pbPrime, answer.data(), length);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI KV_ReadChipSN(DEVHANDLE hDev, BYTE* pbSerial) {
  KAVU_TRACE_EXPORT(KV_ReadChipSN, hDev, pbSerial);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    if (hDev == nullptr) return SAR_FAIL;
    if (pbSerial == nullptr) return SAR_INVALIDPARAMERR;
    Bytes answer;
    const ULONG rc = transport::ExchangeApdu(static_cast<TokenDevice*>(hDev),
                                             skf::readChipSerialCommand(), &answer);
    if (rc != SAR_OK) return rc;
    if (!answer.empty()) {
      std::memcpy(pbSerial, answer.data(), std::min(answer.size(), skf::kChipSerialSize));
    }
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI KV_TestAlg(DEVHANDLE hDev) {
  KAVU_TRACE_EXPORT(KV_TestAlg, hDev);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return SAR_MUTEX_FAILED;
    if (hDev == nullptr) return SAR_FAIL;
    Bytes answer;
    return transport::ExchangeApdu(static_cast<TokenDevice*>(hDev), skf::algorithmSelfTestCommand(),
                                   &answer);
  });
}

} // extern "C"
