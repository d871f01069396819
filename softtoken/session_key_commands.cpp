// SPDX-License-Identifier: Apache-2.0
// Session-key commands: set a plain key, import one wrapped under a container's encryption key
// pair, close what a key address names. The keys live in RAM only (session_key_store.h).
#include "application_commands.h"
#include "container_store.h"
#include "firmware.h"
#include "session_key_store.h"

#include <algorithm>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsImportSessionKey = 0xA0;
constexpr std::uint8_t kInsSetSymmKey = 0xA2;
constexpr std::uint8_t kInsCloseHandle = 0xC4;

constexpr std::size_t kSymmKeySize = 16;
constexpr std::size_t kSetSymmKeySize = kSymmKeySize + 4;
// Container address, algorithm and length come before the wrapped key.
constexpr std::size_t kImportHeaderSize = 12;
// The cipher blob: X and Y in 64-byte fields, the 32-byte hash, the cipher length, the cipher.
constexpr std::size_t kBlobField = 64;
constexpr std::size_t kSm2Coordinate = 32;
constexpr std::size_t kSm3Size = 32;
constexpr std::size_t kBlobHeader = 2 * kBlobField + kSm3Size + 4;

constexpr std::uint16_t kInDataError = 0x0011; // the wrapped key does not open to a key
constexpr std::uint16_t kRsaDecryptError = 0x0019;

template <class T, void (*Free)(T*)> struct Freer {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

Bytes Sm3(std::initializer_list<std::span<const std::uint8_t>> parts) {
  MdCtxPtr md(EVP_MD_CTX_new());
  Bytes out(kSm3Size);
  unsigned int n = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1) return {};
  for (std::span<const std::uint8_t> part : parts) {
    if (EVP_DigestUpdate(md.get(), part.data(), part.size()) != 1) return {};
  }
  if (EVP_DigestFinal_ex(md.get(), out.data(), &n) != 1) return {};
  return out;
}

// SM2 decryption from the point C1 (x, y), the cipher C2 and, when the layout carries it, the
// hash C3, which is then checked. Nothing when the point or the hash is wrong.
std::optional<Bytes> Sm2Decrypt(EVP_PKEY* pair, std::span<const std::uint8_t> x,
                                std::span<const std::uint8_t> y,
                                std::optional<std::span<const std::uint8_t>> hash,
                                std::span<const std::uint8_t> cipher) {
  BIGNUM* rawD = nullptr;
  if (EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) return std::nullopt;
  BnPtr d(rawD);
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnCtxPtr bn(BN_CTX_new());
  if (!group || !bn) return std::nullopt;
  BnPtr bx(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
  BnPtr by(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr));
  PointPtr c1(EC_POINT_new(group.get()));
  PointPtr shared(EC_POINT_new(group.get()));
  BnPtr sx(BN_new()), sy(BN_new());
  if (!bx || !by || !c1 || !shared || !sx || !sy ||
      EC_POINT_set_affine_coordinates(group.get(), c1.get(), bx.get(), by.get(), bn.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), c1.get(), bn.get()) != 1 ||
      EC_POINT_mul(group.get(), shared.get(), nullptr, c1.get(), d.get(), bn.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), sx.get(), sy.get(), bn.get()) !=
          1) {
    return std::nullopt;
  }
  Bytes x2(kSm2Coordinate), y2(kSm2Coordinate);
  if (BN_bn2binpad(sx.get(), x2.data(), kSm2Coordinate) < 0 ||
      BN_bn2binpad(sy.get(), y2.data(), kSm2Coordinate) < 0) {
    return std::nullopt;
  }
  // KDF with SM3: t = H(x2 || y2 || 1) || H(x2 || y2 || 2) || ...
  Bytes plain(cipher.begin(), cipher.end());
  bool allZero = true;
  for (std::uint32_t counter = 1, at = 0; at < plain.size(); ++counter) {
    std::uint8_t ct[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    Bytes block = Sm3({x2, y2, ct});
    if (block.empty()) return std::nullopt;
    for (std::size_t i = 0; i < block.size() && at < plain.size(); ++i, ++at) {
      allZero = allZero && block[i] == 0;
      plain[at] ^= block[i];
    }
  }
  if (allZero) return std::nullopt;
  if (hash) {
    Bytes check = Sm3({x2, plain, y2});
    if (check.size() != hash->size() || CRYPTO_memcmp(check.data(), hash->data(), check.size()))
      return std::nullopt;
  }
  return plain;
}

std::optional<Bytes> RsaDecrypt(EVP_PKEY* pair, std::span<const std::uint8_t> wrapped) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pair, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, wrapped.data(), wrapped.size()) != 1) {
    return std::nullopt;
  }
  Bytes plain(size);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, wrapped.data(), wrapped.size()) != 1) {
    return std::nullopt;
  }
  plain.resize(size);
  return plain;
}

// The last `n` bytes of a big-endian field, when the bytes before them are zero.
std::optional<std::span<const std::uint8_t>> Tail(std::span<const std::uint8_t> field,
                                                  std::size_t n) {
  if (field.size() < n) return std::nullopt;
  auto head = field.first(field.size() - n);
  if (std::any_of(head.begin(), head.end(), [](std::uint8_t b) { return b != 0; }))
    return std::nullopt;
  return field.last(n);
}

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

// Opens a session key wrapped under the container's encryption pair. The plain layout carries
// the wrapped bytes as given (RSA PKCS #1 v1.5, or a whole cipher blob for SM2); the cipher-blob
// layout carries the point as two equal parts and the cipher, without the hash.
Response ImportSessionKey(Context& ctx, const Command& command) {
  if (command.lc() < kImportHeaderSize) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  const ContainerRow& container = found.container;
  if (!UserPinVerified(ctx, container)) return Response::Error(status::kNotLoggedIn);
  std::uint32_t algId = U32At(command.data, 4);
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);

  std::size_t length = U32At(command.data, 8);
  std::span<const std::uint8_t> body = std::span(command.data).subspan(kImportHeaderSize);
  bool plainLayout = body.size() == length;
  std::size_t h = length / 2;
  if (!plainLayout && (length > body.size() || body.size() - length != 2 * h)) {
    return Response::Error(status::kDataLength);
  }

  PKey pair = ContainerKeyPair(ctx.store(), container, KeyUsage::kEncryption);
  if (!pair) return Response::Error(status::kNoKeyPair);
  std::optional<Bytes> key;
  switch (container.type) {
  case kContainerRsa:
    if (!plainLayout) return Response::Error(status::kInvalidParam);
    key = RsaDecrypt(pair.get(), body);
    if (!key) return Response::Error(kRsaDecryptError);
    break;
  case kContainerEcc: {
    std::optional<std::span<const std::uint8_t>> x, y, hash;
    std::span<const std::uint8_t> cipher;
    if (plainLayout) {
      if (body.size() < kBlobHeader) return Response::Error(status::kDataLength);
      std::size_t cipherLen = U32At(body, kBlobHeader - 4);
      if (cipherLen > body.size() - kBlobHeader) return Response::Error(status::kDataLength);
      x = Tail(body.subspan(0, kBlobField), kSm2Coordinate);
      y = Tail(body.subspan(kBlobField, kBlobField), kSm2Coordinate);
      hash = body.subspan(2 * kBlobField, kSm3Size);
      cipher = body.subspan(kBlobHeader, cipherLen);
    } else {
      x = Tail(body.subspan(0, h), kSm2Coordinate);
      y = Tail(body.subspan(h, h), kSm2Coordinate);
      cipher = body.subspan(2 * h);
    }
    if (!x || !y) return Response::Error(kInDataError);
    key = Sm2Decrypt(pair.get(), *x, *y, hash, cipher);
    if (!key) return Response::Error(kInDataError);
    break;
  }
  default:
    return Response::Error(status::kNoKeyPair);
  }
  if (key->size() != kSymmKeySize) {
    OPENSSL_cleanse(key->data(), key->size());
    return Response::Error(kInDataError);
  }
  SessionKey entry;
  entry.algId = algId;
  entry.key = std::move(*key);
  entry.applicationId = container.applicationId;
  entry.containerId = container.containerId;
  return AnswerNewKey(ctx, std::move(entry));
}

// Hash and agreement handles carry no key (key id 0): closing them has nothing to drop here.
// A MAC handle carries its key's address: while MAC handles are open on the key, a close drops
// one of them, and the key goes with the close that finds none left.
Response CloseHandle(Context& ctx, const Command& command) {
  if (command.lc() != kKeyAddressSize) return Response::Error(status::kDataLength);
  std::optional<KeyAddress> address = KeyAddressInData(command.data);
  if (address->keyId == 0) return Response::Ok();
  SessionKey* key = FindSessionKey(ctx, *address);
  if (key == nullptr) return Response::Error(status::kKeyNotFound);
  if (key->closeOperationHandle()) return Response::Ok();
  RemoveSessionKey(ctx, *address);
  return Response::Ok();
}

const Handler kHandlers[] = {
    {.ins = kInsImportSessionKey,
     .run = ImportSessionKey,
     .secrets = {.data = "wrapped key", .from = 12}},
    {.ins = kInsSetSymmKey, .run = SetSymmKey, .secrets = {.data = "key", .length = 16}},
    {.ins = kInsCloseHandle, .run = CloseHandle},
};

} // namespace

const Family& SessionKeyFamily() {
  static const Family family{.name = "session key", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
