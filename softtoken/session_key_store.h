// SPDX-License-Identifier: Apache-2.0
// Session keys: the token's volatile table of symmetric keys, shared by the session-key,
// cipher, MAC and key-export families. Keys live in RAM only and are lost with power.
//
// Every command on a session key starts its data with the six-byte key address: application
// id, container id, key id, two bytes each, least significant byte first (the same encoding
// the token uses when it hands an identifier out). Keys set in plain carry application and
// container id 0.
//
// Using it from another family:
//
//     std::optional<KeyAddress> address = KeyAddressInData(command.data);
//     if (!address) return Response::Error(status::kDataLength);
//     SessionKey* key = FindSessionKey(ctx, *address);
//     if (!key) return Response::Error(status::kKeyNotFound);
//     auto& op = key->operation<MyCipherState>();   // per-key state, dropped with the key
//     auto& mac = key->operationWithHandle<MyMacState>();  // one with a handle of its own
//
//     std::optional<std::uint16_t> id = AddSessionKey(ctx, SessionKey{algId, bytes, app, cont});
//     if (!id) return Response::Error(status::kNoRoom);
//     return Response::Ok(IdentifierBytes(*id));
#pragma once

#include "firmware.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kavu::softtoken {

namespace status {
inline constexpr std::uint16_t kNotSupportedYet = 0x0003; // algorithm the token does not run
inline constexpr std::uint16_t kKeyUsage = 0x000A;        // key of the wrong kind for the command
inline constexpr std::uint16_t kKeyNotFound = 0x001B;     // no session key at that address
} // namespace status

inline constexpr std::size_t kKeyAddressSize = 6;
// Session keys one power cycle can hold at once.
inline constexpr std::size_t kMaxSessionKeys = 64;

struct KeyAddress {
  std::uint16_t applicationId = 0;
  std::uint16_t containerId = 0;
  std::uint16_t keyId = 0;
};

struct SessionKey {
  std::uint32_t algId = 0; // GM/T 0006 identifier the key was brought in with
  Bytes key{};             // the key bytes (16 for SM4)
  std::uint16_t applicationId = 0;
  std::uint16_t containerId = 0;

  // State of an operation running on this key (cipher, MAC), one per family type, created on
  // first use and dropped with the key.
  template <class T> T& operation() {
    auto& slot = operations[StateKeyOf<T>()];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }
  // The same for an operation that hands the host a handle of its own carrying this key's
  // address (a MAC); call it once per handle given out. Such handles and the key's own handle
  // send the same close command, so the token counts them: each close drops one of them, and
  // only the close that finds none left removes the key. Closing two MAC handles made from one
  // key thus leaves the key to its own handle.
  template <class T> T& operationWithHandle() {
    T& op = operation<T>();
    handleOperations.push_back(StateKeyOf<T>());
    return op;
  }
  // One close of a handle counted above: the newest one goes, and its operation ends with the
  // last handle of that type. False when no such handle is open.
  bool closeOperationHandle() {
    if (handleOperations.empty()) return false;
    StateKey type = handleOperations.back();
    handleOperations.pop_back();
    if (std::find(handleOperations.begin(), handleOperations.end(), type) ==
        handleOperations.end()) {
      operations.erase(type);
    }
    return true;
  }
  // Ends an operation (the next operation<T>() starts from a fresh T).
  template <class T> void endOperation() { endOperation(StateKeyOf<T>()); }
  void endOperation(StateKey type) {
    operations.erase(type);
    std::erase(handleOperations, type);
  }

  std::unordered_map<StateKey, std::shared_ptr<void>> operations{};
  std::vector<StateKey> handleOperations{}; // one per open handle, oldest first
};

// The address at the start of command data, or nothing when the data are shorter than six bytes.
std::optional<KeyAddress> KeyAddressInData(std::span<const std::uint8_t> data);

// Two bytes of an identifier as the token sends it (least significant first).
Bytes IdentifierBytes(std::uint16_t id);

// A fresh identifier nobody can predict (so that a host has to use the one it was given and
// cannot reach another by guessing the next number): never 0, and not one `taken` reports.
template <class Taken> std::uint16_t FreshIdentifier(Context& ctx, Taken taken) {
  for (;;) {
    Bytes r = ctx.random(2);
    auto id = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
    if (id != 0 && !taken(id)) return id;
  }
}

// Whether the token runs this symmetric algorithm (the SM4 modes and SM4 MAC).
bool SessionKeyAlgorithmSupported(std::uint32_t algId);

// Adds a key and gives its new identifier (never 0, unique among the keys held), or nothing
// when the table is full.
std::optional<std::uint16_t> AddSessionKey(Context& ctx, SessionKey key);

// The key held at exactly this address (application, container and key id must all match),
// or nullptr. The pointer is good until the key is removed.
SessionKey* FindSessionKey(Context& ctx, const KeyAddress& address);

// Removes the key at this address with its operations; false when there was none.
bool RemoveSessionKey(Context& ctx, const KeyAddress& address);

// Removes every key of a container (when it is deleted or its keys are replaced) or, with
// containerId nullopt, of an application.
void RemoveSessionKeysOf(Context& ctx, std::uint16_t applicationId,
                         std::optional<std::uint16_t> containerId);

} // namespace kavu::softtoken
