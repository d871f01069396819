// SPDX-License-Identifier: Apache-2.0
// Device authentication, the change of the device-authentication key, and the initialisation
// of a token. Authentication proves knowledge of the token's 16-byte key: the token hands out
// an 8-byte challenge and the host returns its SM4 encryption under the key.
#include "crypto/sm4.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "kavu_settings.h"
#include "skf.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kChallengeSize = 8;
constexpr std::size_t kInitRecordSize = 228;
// Device authentication data travel in one command area.
constexpr std::size_t kMaxAuthData = 3984; // the largest multiple of 16 within 3992 bytes

// Get challenge: 80 50 00 00, Le 8.
ApduCommand getChallengeCommand() {
  return ApduCommand(0x80, 0x50, 0x00, 0x00, static_cast<std::uint16_t>(kChallengeSize));
}

// Device authentication: 80 10 00 02, the authentication data.
ApduCommand deviceAuthenticationCommand(const std::uint8_t* data, std::size_t length) {
  ApduCommand command(0x80, 0x10, 0x00, 0x02, 0);
  command.data().raw(data, length);
  return command;
}

// Change device authentication key: 84 12 00 02, two zero bytes then the new key.
ApduCommand changeDeviceAuthenticationKeyCommand(const std::uint8_t* key, std::size_t length) {
  ApduCommand command(0x84, 0x12, 0x00, 0x02, 0);
  command.data().zeros(2).raw(key, length);
  return command;
}

// Device initialisation: 84 E4 00 00, two zero bytes then the 228-byte record.
ApduCommand deviceInitialisationCommand(const std::array<std::uint8_t, kInitRecordSize>& record) {
  ApduCommand command(0x84, 0xE4, 0x00, 0x00, 0);
  command.data().zeros(2).raw(record);
  return command;
}

// The caller's record with the fields the library owns forced: version 1.0, the initial
// secure-messaging key, and the record format 1.
std::array<std::uint8_t, kInitRecordSize> initialisationRecord(const BYTE* callerRecord) {
  std::array<std::uint8_t, kInitRecordSize> record;
  std::memcpy(record.data(), callerRecord, record.size());
  record[0] = 1;
  record[1] = 0;
  std::memcpy(record.data() + 194, settings::kInitialTransportKey, kKeySize);
  record[226] = 1;
  record[227] = 0;
  return record;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::transport::ApduCommand;
using kavu::transport::TokenDevice;

extern "C" {

KAVU_SKF_EXPORT BYTE DEVAPI ExterAuth(DEVHANDLE hDev, BYTE* pbKey) {
  KAVU_TRACE_EXPORT(ExterAuth, hDev, pbKey);
  ULONG ok = frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return 0;
    if (hDev == nullptr) {
      frame::NullArgument("SKF_DevAuth_NoMutex");
      return 0;
    }
    auto* device = static_cast<TokenDevice*>(hDev);
    // A failed challenge leaves the block zero; the token then refuses the answer.
    std::uint8_t block[16] = {};
    Bytes challenge;
    if (transport::ExchangeApdu(device, skf::getChallengeCommand(), &challenge) == SAR_OK) {
      ByteReader(challenge).copy(block, std::min(challenge.size(), skf::kChallengeSize));
    }
    const std::uint8_t* key = pbKey != nullptr ? pbKey : settings::kDefaultDevAuthKey;
    std::uint8_t response[16];
    crypto::Sm4EncryptWithKey(key, block, response, sizeof block);
    ULONG result = transport::ExchangeApdu(
        device, skf::deviceAuthenticationCommand(response, sizeof response), nullptr);
    return result == SAR_OK ? 1 : 0;
  });
  return ok == 1 ? 1 : 0;
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  KAVU_TRACE_EXPORT(SKF_DevAuth, hDev, pbAuthData, ulLen);
  return frame::RunExport([&]() -> ULONG {
    // A length beyond the command area is refused like a malformed one.
    if (hDev == nullptr || pbAuthData == nullptr || ulLen % 16 != 0 || ulLen > skf::kMaxAuthData) {
      return frame::NullArgument("SKF_DevAuth");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    ULONG result =
        transport::ExchangeApdu(static_cast<TokenDevice*>(hDev),
                                skf::deviceAuthenticationCommand(pbAuthData, ulLen), nullptr);
    return result == SAR_OK ? SAR_OK : SAR_FAIL;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue,
                                                  ULONG ulKeyLen) {
  KAVU_TRACE_EXPORT(SKF_ChangeDevAuthKey, hDev, pbKeyValue, ulKeyLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pbKeyValue == nullptr || ulKeyLen > skf::kKeySize) {
      return frame::NullArgument("SKF_ChangeDevAuthKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    ApduCommand command = skf::changeDeviceAuthenticationKeyCommand(pbKeyValue, ulKeyLen);
    // The token unseals this command with the key it holds, taken to be the default one; the
    // process keeps sealing with it afterwards.
    std::memcpy(crypto::transportKey, settings::kDefaultDevAuthKey, skf::kKeySize);
    return transport::ExchangeApduSealed(static_cast<TokenDevice*>(hDev), command, nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI DevInit(DEVHANDLE hDev, BYTE* pbDevInfo) {
  KAVU_TRACE_EXPORT(DevInit, hDev, pbDevInfo);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pbDevInfo == nullptr) return frame::NullArgument("DevInit");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    ApduCommand command = skf::deviceInitialisationCommand(skf::initialisationRecord(pbDevInfo));
    return transport::ExchangeApduSealed(static_cast<TokenDevice*>(hDev), command, nullptr);
  });
}

} // extern "C"
