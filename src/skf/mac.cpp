// SPDX-License-Identifier: Apache-2.0
// MACs under a session key held by the token. A MAC handle carries its key's address, so every
// MAC command names the key; the MAC in progress is the token's.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/handle_record.h"
#include "transport/exchange.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

// Serves both as the answer length asked of the token and as the length reported to callers.
constexpr std::uint16_t kMacSize = 16;
constexpr std::size_t kMacBlock = 16;
// Three identifiers of two bytes each, as WriteKeyAddress writes them. It must change together
// with that function, or kMaxMacInput no longer matches the room left in a command.
constexpr std::size_t kKeyAddressSize = 6;
// The whole input travels in one command after the key address.
constexpr std::size_t kMaxMacInput = transport::kMaxCommandData - kKeyAddressSize;

// After the key address come the algorithm id and the parameter block, copied byte for byte as it
// lies in memory, so the layout of BLOCKCIPHERPARAM is part of the command.
ApduCommand macInitCommand(const HandleRecord& key, const BLOCKCIPHERPARAM& param) {
  ApduCommand command(0x80, 0xBC, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteKeyAddress(data, key);
  data.u32(key.algId).raw(&param, sizeof(param));
  return command;
}

ApduCommand macCommand(const HandleRecord& mac, std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0xBE, 0x00, 0x00, kMacSize);
  ByteWriter data = command.data();
  WriteKeyAddress(data, mac);
  data.raw(input);
  return command;
}

// Asks for no answer: the token takes the input into its running MAC, and the result comes only
// with macFinalCommand.
ApduCommand macDataCommand(const HandleRecord& mac, std::span<const std::uint8_t> input) {
  ApduCommand command(0x80, 0xC0, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteKeyAddress(data, mac);
  data.raw(input);
  return command;
}

ApduCommand macFinalCommand(const HandleRecord& mac) {
  ApduCommand command(0x80, 0xC2, 0x00, 0x00, kMacSize);
  ByteWriter data = command.data();
  WriteKeyAddress(data, mac);
  return command;
}

// Sends a command answered by a MAC and copies the 16 bytes out; a shorter answer writes
// nothing.
std::uint32_t FetchMac(TokenDevice* device, const ApduCommand& command, BYTE* output) {
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(device, command, &answer);
  if (result != SAR_OK) return result;
  ByteReader reader(answer);
  // Takes the first 16 bytes; anything behind them in a longer answer is ignored.
  std::span<const std::uint8_t> mac = reader.take(kMacSize);
  if (!reader.ok()) return SAR_FAIL;
  std::memcpy(output, mac.data(), mac.size());
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  KAVU_TRACE_EXPORT(SKF_MacInit, hKey, pMacParam, phMac);
  return frame::RunExport([&]() -> ULONG {
    if (hKey == nullptr || pMacParam == nullptr || phMac == nullptr) {
      return frame::NullArgument("SKF_MacInit");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& key = *static_cast<skf::HandleRecord*>(hKey);
    std::uint32_t result =
        transport::ExchangeApdu(key.device, skf::macInitCommand(key, *pMacParam), nullptr);
    if (result != SAR_OK) return result;
    auto mac = std::make_unique<skf::HandleRecord>();
    mac->keyId = key.keyId;
    mac->containerId = key.containerId;
    mac->applicationId = key.applicationId;
    mac->device = key.device;
    *phMac = mac.release();
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                     ULONG* pulMacLen) {
  KAVU_TRACE_EXPORT(SKF_Mac, hMac, pbData, ulDataLen, pbMacData, pulMacLen);
  return frame::RunExport([&]() -> ULONG {
    if (hMac == nullptr || pbData == nullptr) return frame::NullArgument("SKF_Mac");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (pulMacLen != nullptr) *pulMacLen = skf::kMacSize;
    if (pbMacData == nullptr) return SAR_OK;
    if (ulDataLen > skf::kMaxMacInput) return SAR_INDATALENERR;
    const auto& mac = *static_cast<skf::HandleRecord*>(hMac);
    return skf::FetchMac(mac.device, skf::macCommand(mac, {pbData, ulDataLen}), pbMacData);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  KAVU_TRACE_EXPORT(SKF_MacUpdate, hMac, pbData, ulDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hMac == nullptr || pbData == nullptr || ulDataLen % skf::kMacBlock != 0) {
      return frame::NullArgument("SKF_MacUpdate");
    }
    if (ulDataLen > skf::kMaxMacInput) return SAR_INDATALENERR;
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& mac = *static_cast<skf::HandleRecord*>(hMac);
    return transport::ExchangeApdu(mac.device, skf::macDataCommand(mac, {pbData, ulDataLen}),
                                   nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  KAVU_TRACE_EXPORT(SKF_MacFinal, hMac, pbMacData, pulMacDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hMac == nullptr) return frame::NullArgument("SKF_MacFinal");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    if (pulMacDataLen != nullptr) *pulMacDataLen = skf::kMacSize;
    if (pbMacData == nullptr) return SAR_OK;
    const auto& mac = *static_cast<skf::HandleRecord*>(hMac);
    return skf::FetchMac(mac.device, skf::macFinalCommand(mac), pbMacData);
  });
}

} // extern "C"
