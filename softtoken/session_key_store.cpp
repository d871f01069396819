// SPDX-License-Identifier: Apache-2.0
#include "session_key_store.h"

#include <map>
#include <skf.h>

namespace kavu::softtoken {
namespace {

struct SessionKeyTable {
  std::map<std::uint16_t, SessionKey> keys;
};

SessionKeyTable& Table(Context& ctx) {
  return ctx.volatileState<SessionKeyTable>();
}

// Reads two bytes without a bounds check, so the caller must have tested the length; 34 12 gives
// 0x1234.
std::uint16_t IdAt(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

} // namespace

std::optional<KeyAddress> KeyAddressInData(std::span<const std::uint8_t> data) {
  if (data.size() < kKeyAddressSize) return std::nullopt;
  return KeyAddress{IdAt(data, 0), IdAt(data, 2), IdAt(data, 4)};
}

Bytes IdentifierBytes(std::uint16_t id) {
  return Bytes{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
}

bool SessionKeyAlgorithmSupported(std::uint32_t algId) {
  switch (algId) {
  case SGD_SM4_ECB:
  case SGD_SM4_CBC:
  case SGD_SM4_CFB:
  case SGD_SM4_OFB:
  case SGD_SM4_MAC:
    return true;
  default:
    return false;
  }
}

std::optional<std::uint16_t> AddSessionKey(Context& ctx, SessionKey key) {
  auto& keys = Table(ctx).keys;
  // Checked before an id is drawn, so at most 63 ids are taken and the random search ends quickly.
  if (keys.size() >= kMaxSessionKeys) return std::nullopt;
  std::uint16_t id = FreshIdentifier(ctx, [&](std::uint16_t id) { return keys.contains(id); });
  keys.emplace(id, std::move(key));
  return id;
}

SessionKey* FindSessionKey(Context& ctx, const KeyAddress& address) {
  auto& keys = Table(ctx).keys;
  auto it = keys.find(address.keyId);
  if (it == keys.end() || it->second.applicationId != address.applicationId ||
      it->second.containerId != address.containerId) {
    return nullptr;
  }
  // Map entries stay in place, so adding or removing other keys leaves this pointer valid.
  return &it->second;
}

bool RemoveSessionKey(Context& ctx, const KeyAddress& address) {
  // The full address is checked first, since erasing by key id alone could drop another
  // container's key.
  if (!FindSessionKey(ctx, address)) return false;
  Table(ctx).keys.erase(address.keyId);
  return true;
}

void RemoveSessionKeysOf(Context& ctx, std::uint16_t applicationId,
                         std::optional<std::uint16_t> containerId) {
  std::erase_if(Table(ctx).keys, [&](const auto& entry) {
    const SessionKey& key = entry.second;
    return key.applicationId == applicationId && (!containerId || key.containerId == *containerId);
  });
}

} // namespace kavu::softtoken
