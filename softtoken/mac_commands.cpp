// SPDX-License-Identifier: Apache-2.0
// MAC commands: SM4 CBC-MAC under a session key. The MAC runs on the key (a MAC handle carries
// the key's address), keeps the init's IV and padding until the handle is closed, and starts
// again from the IV after each MAC it gives out.
//
// Padding: with PaddingType 0 an incomplete last block is filled with zeros (an empty message
// is one zero block); any other value pads as PKCS #7, always adding 1 to 16 bytes. MAC data
// commands carry whole blocks, so the padding of a multi-part MAC is added by the final command.
#include "application_commands.h"
#include "firmware.h"
#include "session_key_store.h"
#include "skf.h"

#include <memory>
#include <new>
#include <openssl/evp.h>
#include <optional>

namespace kavu::softtoken {
namespace {

namespace mac_status {
inline constexpr std::uint16_t kNotInitialized = 0x000C; // no MAC started on the key
} // namespace mac_status

constexpr std::uint8_t kInsMacInit = 0xBC;
constexpr std::uint8_t kInsMac = 0xBE;
constexpr std::uint8_t kInsMacData = 0xC0;
constexpr std::uint8_t kInsMacFinal = 0xC2;

constexpr std::size_t kBlockSize = 16;
// Key address, the key's algorithm, then BLOCKCIPHERPARAM (IV 32, IVLen, PaddingType,
// FeedBitLen).
constexpr std::size_t kParamAt = kKeyAddressSize + 4;
constexpr std::size_t kIvLenAt = kParamAt + 32;
constexpr std::size_t kPaddingAt = kIvLenAt + 4;
constexpr std::size_t kInitSize = kParamAt + sizeof(BLOCKCIPHERPARAM);

struct MacOperation {
  Bytes iv = Bytes(kBlockSize, 0);
  bool pkcs7 = false;
  Bytes chain = Bytes(kBlockSize, 0); // the CBC value after the blocks given so far
  bool anyData = false;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// CBC over whole blocks from `chain`; gives the last cipher block.
std::optional<Bytes> CbcChain(const Bytes& key, const Bytes& chain,
                              std::span<const std::uint8_t> blocks) {
  if (blocks.empty()) return chain;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bytes out(blocks.size());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), chain.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, blocks.data(),
                        static_cast<int>(blocks.size())) != 1 ||
      static_cast<std::size_t>(n) != blocks.size()) {
    return std::nullopt;
  }
  return Bytes(out.end() - kBlockSize, out.end());
}

// The padding that completes a message whose last block holds `tail` bytes (0 to 15).
Bytes Padding(const MacOperation& op, std::size_t tail, bool empty) {
  if (op.pkcs7) return Bytes(kBlockSize - tail, static_cast<std::uint8_t>(kBlockSize - tail));
  if (tail != 0) return Bytes(kBlockSize - tail, 0);
  return empty ? Bytes(kBlockSize, 0) : Bytes{};
}

struct MacLookup {
  std::uint16_t status = status::kOk;
  SessionKey* key = nullptr;
  MacOperation* op = nullptr;
};

// The key at the address that starts the data and the MAC started on it.
MacLookup MacInData(Context& ctx, std::span<const std::uint8_t> data) {
  std::optional<KeyAddress> address = KeyAddressInData(data);
  if (!address) return {status::kDataLength};
  SessionKey* key = FindSessionKey(ctx, *address);
  if (key == nullptr) return {status::kKeyNotFound};
  auto it = key->operations.find(StateKeyOf<MacOperation>());
  if (it == key->operations.end()) return {mac_status::kNotInitialized};
  return {status::kOk, key, static_cast<MacOperation*>(it->second.get())};
}

Response MacInit(Context& ctx, const Command& command) {
  if (command.lc() != kInitSize) return Response::Error(status::kDataLength);
  std::optional<KeyAddress> address = KeyAddressInData(command.data);
  SessionKey* key = FindSessionKey(ctx, *address);
  if (key == nullptr) return Response::Error(status::kKeyNotFound);
  std::uint32_t algId = U32At(command.data, kKeyAddressSize);
  // A CBC-MAC runs on a MAC key or a CBC key, named as it was brought in.
  if (algId != key->algId || (algId != SGD_SM4_MAC && algId != SGD_SM4_CBC) ||
      key->key.size() != kBlockSize) {
    return Response::Error(status::kKeyUsage);
  }
  std::uint32_t ivLen = U32At(command.data, kIvLenAt);
  if (ivLen != 0 && ivLen != kBlockSize) return Response::Error(status::kInvalidParam);

  MacOperation& op = key->operationWithHandle<MacOperation>();
  op.iv = ivLen == 0 ? Bytes(kBlockSize, 0)
                     : Bytes(command.data.begin() + kParamAt,
                             command.data.begin() + kParamAt + kBlockSize);
  op.pkcs7 = U32At(command.data, kPaddingAt) != 0;
  op.chain = op.iv;
  op.anyData = false;
  return Response::Ok();
}

// A MAC over one whole message from the IV; the running multi-part MAC is left as it was.
Response Mac(Context& ctx, const Command& command) {
  MacLookup found = MacInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  Bytes message(command.data.begin() + kKeyAddressSize, command.data.end());
  Bytes padding = Padding(*found.op, message.size() % kBlockSize, message.empty());
  message.insert(message.end(), padding.begin(), padding.end());
  std::optional<Bytes> mac = CbcChain(found.key->key, found.op->iv, message);
  if (!mac) return Response::Error(status::kFail);
  return Response::Ok(std::move(*mac));
}

Response MacData(Context& ctx, const Command& command) {
  MacLookup found = MacInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  std::span<const std::uint8_t> blocks = std::span(command.data).subspan(kKeyAddressSize);
  if (blocks.size() % kBlockSize != 0) return Response::Error(status::kDataLength);
  std::optional<Bytes> chain = CbcChain(found.key->key, found.op->chain, blocks);
  if (!chain) return Response::Error(status::kFail);
  found.op->chain = std::move(*chain);
  found.op->anyData = found.op->anyData || !blocks.empty();
  return Response::Ok();
}

Response MacFinal(Context& ctx, const Command& command) {
  if (command.lc() != kKeyAddressSize) return Response::Error(status::kDataLength);
  MacLookup found = MacInData(ctx, command.data);
  if (found.status != status::kOk) return Response::Error(found.status);
  MacOperation& op = *found.op;
  std::optional<Bytes> mac = CbcChain(found.key->key, op.chain, Padding(op, 0, !op.anyData));
  if (!mac) return Response::Error(status::kFail);
  op.chain = op.iv;
  op.anyData = false;
  return Response::Ok(std::move(*mac));
}

const Handler kHandlers[] = {
    {.ins = kInsMacInit, .run = MacInit},
    {.ins = kInsMac, .run = Mac},
    {.ins = kInsMacData, .run = MacData},
    {.ins = kInsMacFinal, .run = MacFinal},
};

} // namespace

const Family& MacFamily() {
  static const Family family{.name = "mac", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
