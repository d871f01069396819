// SPDX-License-Identifier: Apache-2.0
// PIN services. A PIN never travels as entered when it is verified: the token's challenge is
// encrypted under a key derived from the PIN. Change and unblock send the new PIN sealed with
// the key of the PIN verified just before, which stays the process's transport key.
#include "crypto/sha1.h"
#include "crypto/sm4.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/pin_failure.h"
#include "transport/exchange.h"

#include <array>
#include <cstring>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using Block = std::array<std::uint8_t, 16>;

// Serves as the Le of the request, as the answer size the verification insists on and as the
// length PinResponse copies; the three must stay equal.
constexpr std::uint8_t kChallengeSize = 8;
constexpr std::uint16_t kPinInfoAnswerSize = 3;
constexpr ULONG kFallbackMaxRetries = 10;

std::uint8_t PinTypeByte(ULONG pinType) {
  return static_cast<std::uint8_t>(pinType);
}

// The PIN's first 16 bytes, zero-filled.
Block PinBlock(const char* pin) {
  Block block{};
  // strnlen stops at the terminator or at 16, so a longer PIN is cut and one of 16 fills the
  // block. "123456" gives 31 32 33 34 35 36 and ten zero bytes.
  std::memcpy(block.data(), pin, strnlen(pin, block.size()));
  return block;
}

// The first 16 bytes of the SHA-1 digest of the PIN block.
Block PinKey(const char* pin) {
  // The whole block is hashed, zeros included, so the digest covers 16 bytes whatever the PIN's
  // length. Of the 20 digest bytes the first 16 make the SM4 key; the last four are dropped.
  Block block = PinBlock(pin);
  crypto::Sha1Context ctx;
  crypto::Sha1Init(&ctx);
  crypto::Sha1Update(&ctx, block.data(), block.size());
  std::uint8_t digest[20];
  crypto::Sha1Final(&ctx, digest);
  Block key;
  std::memcpy(key.data(), digest, key.size());
  return key;
}

ApduCommand getChallengeCommand() {
  return ApduCommand(0x80, 0x50, 0x00, 0x00, kChallengeSize);
}

ApduCommand getPinInfoCommand(const ApplicationRecord& app, ULONG pinType) {
  ApduCommand command(0x80, 0x14, 0x00, PinTypeByte(pinType), kPinInfoAnswerSize);
  command.data().u16(app.applicationId);
  return command;
}

// Writes the application id and the 16-byte block of the new PIN, 18 bytes, still in the clear.
// The sealing is left to ExchangeApduSealed, so this command must go out through it and not
// through ExchangeApdu.
ApduCommand changePinCommand(const ApplicationRecord& app, ULONG pinType, const char* newPin) {
  ApduCommand command(0x84, 0x16, 0x00, PinTypeByte(pinType));
  command.data().u16(app.applicationId).raw(PinBlock(newPin));
  return command;
}

ApduCommand verifyPinCommand(const ApplicationRecord& app, ULONG pinType, const Block& response) {
  ApduCommand command(0x80, 0x18, 0x00, PinTypeByte(pinType));
  command.data().u16(app.applicationId).raw(response);
  return command;
}

// No PIN type is passed: P2 is 0. Like the change command it holds the PIN block unsealed and
// relies on ExchangeApduSealed.
ApduCommand unblockPinCommand(const ApplicationRecord& app, const char* newUserPin) {
  ApduCommand command(0x84, 0x1A, 0x00, 0x00);
  command.data().u16(app.applicationId).raw(PinBlock(newUserPin));
  return command;
}

ApduCommand clearSecureStateCommand(const ApplicationRecord& app) {
  ApduCommand command(0x80, 0x1C, 0x00, 0x00);
  command.data().u16(app.applicationId);
  return command;
}

// The challenge followed by eight zeros, encrypted under the PIN key.
Block PinResponse(const char* pin, std::span<const std::uint8_t> challenge) {
  Block key = PinKey(pin);
  Block response{};
  // The span's size is not checked here: the caller must pass at least eight bytes, which
  // SKF_VerifyPIN_NoMutex ensures before the call. Bytes 8 to 15 keep the zeros of the initialiser
  // and fill up the one SM4 block.
  std::memcpy(response.data(), challenge.data(), kChallengeSize);
  crypto::Sm4EncryptWithKey(key.data(), response.data(), response.data(),
                            static_cast<std::uint16_t>(response.size()));
  return response;
}

// Overwrites the process-wide transport key. Call it under the mutex and only after the token has
// accepted this very PIN; with another key in place the token could not open the sealed PIN that
// follows.
void InstallTransportKey(const char* pin) {
  Block key = PinKey(pin);
  std::memcpy(crypto::transportKey, key.data(), key.size());
}

} // namespace

// Does not take the cross-process mutex, which the caller must already hold; that lets
// SKF_ChangePIN and SKF_UnblockPIN verify and then send their own command under one hold. The
// outcome is also kept in pinFailure for SKF_GetPINInfo.
std::uint32_t SKF_VerifyPIN_NoMutex(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                    ULONG* pulRetryCount) {
  if (szPIN == nullptr) return frame::NullArgument("SKF_VerifyPIN_NoMutex");
  ApplicationRecord* app = LookupApplication(hApplication);
  if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

  Bytes challenge;
  std::uint32_t result = transport::ExchangeApdu(app->device, getChallengeCommand(), &challenge);
  if (result != SAR_OK) return result;
  // A response to a challenge the token did not give could only be refused.
  if (challenge.size() != kChallengeSize) return SAR_FAIL;

  result = transport::ExchangeApdu(
      app->device, verifyPinCommand(*app, ulPINType, PinResponse(szPIN, challenge)), nullptr);
  PinFailureEntry& entry = pinFailure.forType(ulPINType);
  if (result != SAR_OK) {
    // The token reports the tries left in bits 8 to 11 of its status.
    std::uint32_t triesLeft = (result >> 8) & 0x0F;
    entry.failed = true;
    entry.retries = triesLeft;
    if (pulRetryCount != nullptr) *pulRetryCount = triesLeft;
  } else {
    // Only the flag is cleared; the old count stays but is not reported while the flag is down.
    entry.failed = false;
  }
  // Drops the tries and keeps the error code: a status of 0x0A000324 gives 3 tries above and
  // returns 0x0A000024. SAR_OK passes as zero.
  return result & 0x0A0000FF;
}

} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                           ULONG* pulRetryCount) {
  KAVU_TRACE_EXPORT(SKF_VerifyPIN, hApplication, ulPINType, szPIN, pulRetryCount);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szPIN == nullptr) return frame::NullArgument("SKF_VerifyPIN");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::SKF_VerifyPIN_NoMutex(hApplication, ulPINType, szPIN, pulRetryCount);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType,
                                           LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount) {
  KAVU_TRACE_EXPORT(SKF_ChangePIN, hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szOldPin == nullptr || szNewPin == nullptr ||
        pulRetryCount == nullptr) {
      return frame::NullArgument("SKF_ChangePIN");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    std::uint32_t result =
        skf::SKF_VerifyPIN_NoMutex(hApplication, ulPINType, szOldPin, pulRetryCount);
    if (result != SAR_OK) return result;
    // The token opens the new PIN with the key of the PIN it has just accepted.
    skf::InstallTransportKey(szOldPin);
    return transport::ExchangeApduSealed(app->device,
                                         skf::changePinCommand(*app, ulPINType, szNewPin), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                            LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  KAVU_TRACE_EXPORT(SKF_UnblockPIN, hApplication, szAdminPIN, szNewUserPIN, pulRetryCount);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szAdminPIN == nullptr || szNewUserPIN == nullptr) {
      return frame::NullArgument("SKF_UnblockPIN");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    std::uint32_t result =
        skf::SKF_VerifyPIN_NoMutex(hApplication, ADMIN_TYPE, szAdminPIN, pulRetryCount);
    if (result != SAR_OK) return result;
    skf::InstallTransportKey(szAdminPIN);
    return transport::ExchangeApduSealed(app->device, skf::unblockPinCommand(*app, szNewUserPIN),
                                         nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                            ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                            BOOL* pbDefaultPin) {
  KAVU_TRACE_EXPORT(SKF_GetPINInfo, hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount,
                    pbDefaultPin);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr) return frame::NullArgument("SKF_GetPINInfo");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    auto report = [&](ULONG maxRetries, ULONG remaining, ULONG isDefault) {
      if (pulMaxRetryCount != nullptr) *pulMaxRetryCount = maxRetries;
      if (pulRemainRetryCount != nullptr) *pulRemainRetryCount = remaining;
      if (pbDefaultPin != nullptr) *pbDefaultPin = static_cast<BOOL>(isDefault);
    };

    Bytes answer;
    std::uint32_t result =
        transport::ExchangeApdu(app->device, skf::getPinInfoCommand(*app, ulPINType), &answer);
    if (result == SAR_OK) {
      ByteReader reader(answer);
      std::uint8_t maxRetries = reader.u8();
      std::uint8_t remaining = reader.u8();
      std::uint8_t isDefault = reader.u8();
      if (!reader.ok()) return SAR_FAIL;
      report(maxRetries, remaining, isDefault);
      return SAR_OK;
    }
    if (result == SAR_USER_NOT_LOGGED_IN) {
      // The token will not tell before a login; what the last refusal said stands in.
      const skf::PinFailureEntry* entry = nullptr;
      if (ulPINType == ADMIN_TYPE) entry = &skf::pinFailure.admin;
      if (ulPINType == USER_TYPE) entry = &skf::pinFailure.user;
      if (entry != nullptr && entry->failed) {
        report(skf::kFallbackMaxRetries, entry->retries, 0);
      }
      return SAR_OK;
    }
    report(skf::kFallbackMaxRetries, 0, 0);
    return result;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication) {
  KAVU_TRACE_EXPORT(SKF_ClearSecureState, hApplication);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr) return frame::NullArgument("SKF_ClearSecureState");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // Not looked up: a handle displaced from the table can still log out.
    auto* app = static_cast<skf::ApplicationRecord*>(hApplication);
    return transport::ExchangeApdu(app->device, skf::clearSecureStateCommand(*app), nullptr);
  });
}

} // extern "C"
