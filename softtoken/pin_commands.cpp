// SPDX-License-Identifier: Apache-2.0
// PIN commands: information, verification by challenge-response with retry counters, change
// and unblock (sealed with the key of the PIN verified just before), and clearing the verified
// state of an application.
#include "application_commands.h"
#include "firmware.h"

#include <algorithm>
#include <openssl/crypto.h>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsGetPinInfo = 0x14;
constexpr std::uint8_t kInsChangePin = 0x16;
constexpr std::uint8_t kInsVerifyPin = 0x18;
constexpr std::uint8_t kInsUnblockPin = 0x1A;
constexpr std::uint8_t kInsClearSecureState = 0x1C;

constexpr std::size_t kPinCommandSize = 2 + kPinBlockSize;

// The refusal of a PIN, with the tries left in bits 8 to 11.
std::uint16_t PinRefusal(std::uint32_t remaining) {
  std::uint16_t code = remaining == 0 ? status::kPinLocked : status::kPinIncorrect;
  return static_cast<std::uint16_t>(code | ((remaining & 0x0F) << 8));
}

// The user PIN's counters are anyone's to read; the administrator's only after device
// authentication or the administrator's own login, so that nobody can watch it being guessed.
Response GetPinInfo(Context& ctx, const Command& command) {
  if (command.p2 > kUserPin) return Response::Error(status::kUserTypeInvalid);
  if (command.lc() != 2) return Response::Error(status::kDataLength);
  std::uint16_t id = *IdentifierInData(command.data);
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), id);
  if (!app) return Response::Error(status::kApplicationNotExists);
  if (command.p2 == kAdminPin && !ctx.devAuthPassed() && !PinVerified(ctx, id, kAdminPin)) {
    return Response::Error(status::kNotLoggedIn);
  }
  const PinRecord& pin = app->pins[command.p2];
  return Response::Ok({static_cast<std::uint8_t>(pin.maxRetries),
                       static_cast<std::uint8_t>(pin.remaining),
                       static_cast<std::uint8_t>(pin.isDefault ? 1 : 0)});
}

// Runs without the command transaction: a refused PIN must still cost a try.
Response VerifyPin(Context& ctx, const Command& command) {
  // Any verification attempt uses up the challenge.
  std::optional<Key> challenge = ctx.takeChallenge();
  if (command.p2 > kUserPin) return Response::Error(status::kUserTypeInvalid);
  if (command.lc() != kPinCommandSize) return Response::Error(status::kDataLength);
  std::uint16_t id = *IdentifierInData(command.data);
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), id);
  if (!app) return Response::Error(status::kApplicationNotExists);

  std::uint8_t type = command.p2;
  SetPinVerified(ctx, id, type, false);
  PinRecord pin = app->pins[type];
  if (pin.remaining == 0) return Response::Error(PinRefusal(0));
  if (!challenge) return Response::Error(status::kNoChallenge);

  Bytes expected = Sm4EcbEncrypt(pin.key, *challenge);
  bool match = CRYPTO_memcmp(expected.data(), command.data.data() + 2, kPinBlockSize) == 0;
  if (match) {
    pin.remaining = pin.maxRetries;
  } else {
    --pin.remaining;
  }
  Store::Transaction transaction(ctx.store());
  SavePin(ctx.store(), id, type, pin);
  transaction.commit();
  if (!match) return Response::Error(PinRefusal(pin.remaining));
  SetPinVerified(ctx, id, type, true);
  return Response::Ok();
}

// The key of the application's PIN of `type`, once that PIN has been verified.
SealKey VerifiedPinKey(Context& ctx, const Command& command, std::uint8_t type) {
  std::optional<std::uint16_t> id = IdentifierInData(command.data);
  if (!id) return SealKey{status::kDataLength, {}};
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), *id);
  if (!app) return SealKey{status::kApplicationNotExists, {}};
  if (!PinVerified(ctx, *id, type)) return SealKey{status::kNotLoggedIn, {}};
  return SealKey{status::kOk, app->pins[type].key};
}

// Change PIN is opened with the key of the PIN of its type.
SealKey VerifiedPinSeal(Context& ctx, const Command& command) {
  if (command.p2 > kUserPin) return SealKey{status::kUserTypeInvalid, {}};
  return VerifiedPinKey(ctx, command, command.p2);
}

// Unblock PIN is opened with the administrator's key.
SealKey AdminPinSeal(Context& ctx, const Command& command) {
  return VerifiedPinKey(ctx, command, kAdminPin);
}

// A new PIN arrives as its block: the PIN's bytes, then zeros. An empty PIN is refused.
std::optional<Key> NewPinKey(const Command& command) {
  std::span<const std::uint8_t> block(command.data.data() + 2, kPinBlockSize);
  if (block[0] == 0) return std::nullopt;
  return PinKeyOfBlock(block);
}

Response ChangePin(Context& ctx, const Command& command) {
  if (command.p2 > kUserPin) return Response::Error(status::kUserTypeInvalid);
  if (command.lc() != kPinCommandSize) return Response::Error(status::kDataLength);
  std::uint16_t id = *IdentifierInData(command.data);
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), id);
  if (!app) return Response::Error(status::kApplicationNotExists);
  std::optional<Key> key = NewPinKey(command);
  if (!key) return Response::Error(status::kPinLengthRange);
  PinRecord pin = app->pins[command.p2];
  pin.key = *key;
  pin.remaining = pin.maxRetries;
  pin.isDefault = false;
  SavePin(ctx.store(), id, command.p2, pin);
  return Response::Ok();
}

// The administrator sets a new user PIN, which counts as issued, not chosen by its user.
Response UnblockPin(Context& ctx, const Command& command) {
  if (command.p2 != 0) return Response::Error(status::kInvalidParam);
  if (command.lc() != kPinCommandSize) return Response::Error(status::kDataLength);
  std::uint16_t id = *IdentifierInData(command.data);
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), id);
  if (!app) return Response::Error(status::kApplicationNotExists);
  std::optional<Key> key = NewPinKey(command);
  if (!key) return Response::Error(status::kPinLengthRange);
  PinRecord pin = app->pins[kUserPin];
  pin.key = *key;
  pin.remaining = pin.maxRetries;
  pin.isDefault = true;
  SavePin(ctx.store(), id, kUserPin, pin);
  SetPinVerified(ctx, id, kUserPin, false);
  return Response::Ok();
}

Response ClearSecureState(Context& ctx, const Command& command) {
  if (command.lc() != 2) return Response::Error(status::kDataLength);
  std::uint16_t id = *IdentifierInData(command.data);
  if (!FindApplication(ctx.store(), id)) return Response::Error(status::kApplicationNotExists);
  ClearSecurityState(ctx, id);
  return Response::Ok();
}

const Handler kHandlers[] = {
    {.ins = kInsGetPinInfo, .run = GetPinInfo},
    {.ins = kInsChangePin,
     .run = ChangePin,
     .access = Access::kMutating,
     .sealing = Sealing::kRequired,
     .layout = SealLayout::kSecretBlock,
     .sealKey = VerifiedPinSeal,
     .secrets = {.data = "pin"}},
    {.ins = kInsVerifyPin, .run = VerifyPin, .secrets = {.data = "pin response", .from = 2}},
    {.ins = kInsUnblockPin,
     .run = UnblockPin,
     .access = Access::kMutating,
     .sealing = Sealing::kRequired,
     .layout = SealLayout::kSecretBlock,
     .sealKey = AdminPinSeal,
     .secrets = {.data = "pin"}},
    {.ins = kInsClearSecureState, .run = ClearSecureState},
};

} // namespace

const Family& PinFamily() {
  static const Family family{.name = "pin", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
