// Session-key commands: set a plain key, import one wrapped under a container's encryption key
// pair, close what a key address names. The keys live in RAM only (session_key_store.h).
#include "session_key_store.h"

#include "application_commands.h"
#include "firmware.h"

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsImportSessionKey = 0xA0;
constexpr std::uint8_t kInsSetSymmKey = 0xA2;
constexpr std::uint8_t kInsCloseHandle = 0xC4;

constexpr std::size_t kSymmKeySize = 16;
constexpr std::size_t kSetSymmKeySize = kSymmKeySize + 4;

Response AnswerNewKey(Context& ctx, SessionKey key) {
  std::optional<std::uint16_t> id = AddSessionKey(ctx, std::move(key));
  if (!id) return Response::Error(status::kNoRoom);
  return Response::Ok(IdentifierBytes(*id));
}

Response SetSymmKey(Context& ctx, const Command& command) {
  if (command.lc() != kSetSymmKeySize) return Response::Error(status::kDataLength);
  std::uint32_t algId = U32At(command.data, kSymmKeySize);
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);
  SessionKey key;
  key.algId = algId;
  key.key.assign(command.data.begin(), command.data.begin() + kSymmKeySize);
  return AnswerNewKey(ctx, std::move(key));
}

// Hash and agreement handles carry no key (key id 0): closing them has nothing to drop here.
// A MAC handle carries its key's address and ends the MAC running on the key.
Response CloseHandle(Context& ctx, const Command& command) {
  if (command.lc() != kKeyAddressSize) return Response::Error(status::kDataLength);
  std::optional<KeyAddress> address = KeyAddressInData(command.data);
  if (address->keyId == 0) return Response::Ok();
  SessionKey* key = FindSessionKey(ctx, *address);
  if (key == nullptr) return Response::Error(status::kKeyNotFound);
  if (!key->handleOperations.empty()) {
    key->endOperation(key->handleOperations.back());
    return Response::Ok();
  }
  RemoveSessionKey(ctx, *address);
  return Response::Ok();
}

const Handler kHandlers[] = {
    {.ins = kInsSetSymmKey, .run = SetSymmKey},
    {.ins = kInsCloseHandle, .run = CloseHandle},
};

} // namespace

const Family& SessionKeyFamily() {
  static const Family family{.name = "session key", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
