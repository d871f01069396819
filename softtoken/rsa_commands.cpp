// SPDX-License-Identifier: Apache-2.0
// RSA commands: key pairs generated in a container or handed out whole, key pairs imported
// plain (whole or in three parts) or wrapped under the container's signing pair, PKCS #1 v1.5
// signatures and verification, a session key exported under a host's public key, and raw
// operations with the host's keys or a container's.
//
// Keys travel as big-endian value bytes: modulus and private exponent of n = bits / 8 bytes,
// the CRT values of h = bits / 16 bytes, the public exponent in 4 bytes. The token runs 1024-
// and 2048-bit keys. Signatures are made over the bytes the host sends (a digest, or a
// DigestInfo, prepared by the host) with PKCS #1 v1.5 type 1 padding.
#include "application_commands.h"
#include "container_store.h"
#include "firmware.h"
#include "session_key_store.h"
#include "skf.h"

#include <array>
#include <map>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <optional>
#include <tuple>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsGenerateExternal = 0x52;
constexpr std::uint8_t kInsGenerateInContainer = 0x54;
constexpr std::uint8_t kInsSign = 0x58;
constexpr std::uint8_t kInsExportSessionKey = 0x5A;
constexpr std::uint8_t kInsContainerKeyOperation = 0x5C;
constexpr std::uint8_t kInsImportWrapped = 0x5E;
constexpr std::uint8_t kInsImportPlain = 0xD8;
constexpr std::uint8_t kInsPrivateKeyOperation = 0xE8;
constexpr std::uint8_t kInsPublicKeyOperation = 0xEA;
constexpr std::uint8_t kInsVerify = 0xEC;

// Statuses of this family (GM/T 0016 codes in the low byte).
constexpr std::uint16_t kModulusLength = 0x000B; // a key length the token does not run
constexpr std::uint16_t kInDataError = 0x0011;   // data that do not fit the key or open to nothing
constexpr std::uint16_t kBadSignature = status::kFail;

constexpr std::size_t kExponentSize = 4;
constexpr std::size_t kSessionKeySize = 16;
// The room the host gives a container operation's output.
constexpr std::size_t kMaxKeyOperationOutput = 256;
// A wrapped import carries the standard's private-key blob: AlgID, BitLen, the modulus and the
// private exponent in 256-byte fields, the exponent, five CRT values in 128-byte fields.
constexpr std::size_t kPrivateBlobSize = 1164;
constexpr std::size_t kBlobModulusField = 256;
constexpr std::size_t kBlobPrimeField = 128;

// Container operation: P2 names the operation, the field byte the padding.
constexpr std::uint8_t kOperationDecrypt = 0;
constexpr std::uint8_t kOperationSign = 1;
constexpr std::uint8_t kPaddingPkcs1 = 0;
constexpr std::uint8_t kPaddingNone = 1;

// Any OpenSSL failure inside a command: answered as a general failure.
struct CryptoError {};

template <class T> T Check(T value) {
  if (!value) throw CryptoError{};
  return value;
}

template <class T, void (*Free)(T*)> struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;

// Bytes that held key material, cleared when they go.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Sizes {
  std::uint32_t bits = 0;
  std::size_t n = 0;
  std::size_t h = 0;
};

std::optional<Sizes> SizesOf(std::uint32_t bits) {
  if (bits != 1024 && bits != 2048) return std::nullopt;
  return Sizes{bits, bits / 8u, bits / 16u};
}

// Reads command data front to back; a read past the end marks it failed.
class Fields {
public:
  explicit Fields(std::span<const std::uint8_t> data) : data_(data) {}
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok_ || n > data_.size() - at_) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }
  std::uint32_t u32() {
    auto b = take(4);
    return b.empty() ? 0 : U32At(b, 0);
  }
  std::uint16_t u16() {
    auto b = take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  bool ok() const { return ok_; }
  // Everything read, nothing left over.
  bool done() const { return ok_ && at_ == data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - at_ : 0; }

private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

void Append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void PutU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bn BnOf(std::span<const std::uint8_t> bytes) {
  return Bn(Check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

Bn KeyBn(const EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &b) == 1);
  return Bn(b);
}

// A key value as `size` big-endian bytes; nothing when it does not fit.
std::optional<Bytes> ValueBytes(const EVP_PKEY* key, const char* name, std::size_t size) {
  Bn b = KeyBn(key, name);
  Bytes out(size);
  if (BN_bn2binpad(b.get(), out.data(), static_cast<int>(size)) < 0) return std::nullopt;
  return out;
}

// The values of a key pair in the token's order: n, e, d, p, q, dp, dq, qinv.
struct RsaValues {
  std::span<const std::uint8_t> n, e, d;
  std::array<std::span<const std::uint8_t>, 5> crt;
};

const char* const kCrtNames[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// An RSA key from its values; a public key when d is empty. Nothing when OpenSSL will not take
// them or (for a pair) the values do not belong together, or the modulus is not `bits` long.
PKey RsaKey(const RsaValues& v, std::uint32_t bits) {
  ParamBld bld(Check(OSSL_PARAM_BLD_new()));
  Bn n = BnOf(v.n), e = BnOf(v.e);
  if (static_cast<std::uint32_t>(BN_num_bits(n.get())) != bits) return nullptr;
  Check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) == 1);
  Check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1);
  bool pair = !v.d.empty();
  std::vector<Bn> keep;
  if (pair) {
    keep.push_back(BnOf(v.d));
    Check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, keep.back().get()) == 1);
    for (std::size_t i = 0; i < 5; ++i) {
      keep.push_back(BnOf(v.crt[i]));
      Check(OSSL_PARAM_BLD_push_BN(bld.get(), kCrtNames[i], keep.back().get()) == 1);
    }
  }
  Params params(Check(OSSL_PARAM_BLD_to_param(bld.get())));
  PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, pair ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  PKey key(raw);
  PkeyCtx check(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)));
  int good = pair ? EVP_PKEY_pairwise_check(check.get()) : EVP_PKEY_public_check(check.get());
  if (good != 1) return nullptr;
  return key;
}

PKey Generate(std::uint32_t bits) {
  PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)));
  Check(EVP_PKEY_keygen_init(ctx.get()) == 1);
  Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1);
  EVP_PKEY* raw = nullptr;
  Check(EVP_PKEY_generate(ctx.get(), &raw) == 1);
  return PKey(raw);
}

// A value of a key the token made itself, which always fits its size.
Bytes OwnValue(const EVP_PKEY* key, const char* name, std::size_t size) {
  std::optional<Bytes> value = ValueBytes(key, name, size);
  if (!value) throw CryptoError{};
  return std::move(*value);
}

// Modulus (n) and public exponent (4).
Bytes PackedPublicKey(const EVP_PKEY* key, const Sizes& s) {
  Bytes out = OwnValue(key, OSSL_PKEY_PARAM_RSA_N, s.n);
  Append(out, OwnValue(key, OSSL_PKEY_PARAM_RSA_E, kExponentSize));
  return out;
}

// The public key, then the private exponent (n) and the CRT values (h each).
Bytes PackedPrivateKey(const EVP_PKEY* key, const Sizes& s) {
  Bytes out = PackedPublicKey(key, s);
  Wiped d{OwnValue(key, OSSL_PKEY_PARAM_RSA_D, s.n)};
  Append(out, d.bytes);
  for (const char* name : kCrtNames) {
    Wiped v{OwnValue(key, name, s.h)};
    Append(out, v.bytes);
  }
  return out;
}

// The packed values after n and e: d (n), then five CRT values (h each).
RsaValues ReadPrivateValues(Fields& in, const Sizes& s) {
  RsaValues v;
  v.n = in.take(s.n);
  v.e = in.take(kExponentSize);
  v.d = in.take(s.n);
  for (auto& value : v.crt)
    value = in.take(s.h);
  return v;
}

// BitLen (4), modulus (n), exponent (4): a public key the host sends.
struct HostPublicKey {
  std::uint16_t status = status::kOk;
  PKey key;
  Sizes sizes;
};

HostPublicKey ReadHostPublicKey(Fields& in) {
  std::optional<Sizes> s = SizesOf(in.u32());
  if (!in.ok()) return {status::kDataLength, nullptr, {}};
  if (!s) return {kModulusLength, nullptr, {}};
  RsaValues v;
  v.n = in.take(s->n);
  v.e = in.take(kExponentSize);
  if (!in.ok()) return {status::kDataLength, nullptr, {}};
  PKey key = RsaKey(v, s->bits);
  if (!key) return {kInDataError, nullptr, {}};
  return {status::kOk, std::move(key), *s};
}

Sizes SizesOfKey(const EVP_PKEY* key) {
  auto bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
  return Sizes{bits, (bits + 7) / 8u, (bits + 15) / 16u};
}

enum class Direction { kPublic, kPrivate };

// One RSA operation: PKCS #1 v1.5 or none, encrypt (public) / sign (private) or decrypt with
// the private key. Nothing when OpenSSL refuses the input (too long, bad padding).
std::optional<Bytes> Run(EVP_PKEY* key, int padding, bool decrypt, bool sign,
                         std::span<const std::uint8_t> input) {
  PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)));
  int init = sign ? EVP_PKEY_sign_init(ctx.get())
                  : (decrypt ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get()));
  Check(init == 1);
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1);
  auto step = [&](unsigned char* out, std::size_t* size) {
    if (sign) return EVP_PKEY_sign(ctx.get(), out, size, input.data(), input.size());
    if (decrypt) return EVP_PKEY_decrypt(ctx.get(), out, size, input.data(), input.size());
    return EVP_PKEY_encrypt(ctx.get(), out, size, input.data(), input.size());
  };
  std::size_t size = 0;
  if (step(nullptr, &size) != 1) return std::nullopt;
  Bytes out(size);
  if (step(out.data(), &size) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// Raw input is a big-endian number of at most n bytes, taken as n bytes.
std::optional<Bytes> RawInput(std::span<const std::uint8_t> input, std::size_t n) {
  if (input.empty() || input.size() > n) return std::nullopt;
  Bytes block(n - input.size(), 0);
  Append(block, input);
  return block;
}

KeyUsage UsageOfFlag(std::uint8_t flag) {
  return flag != 0 ? KeyUsage::kSignature : KeyUsage::kEncryption;
}

// The container's RSA pair of that usage, once the user PIN is verified.
struct ContainerPair {
  std::uint16_t status = status::kOk;
  ContainerRow container;
  PKey pair;
};

// The command's container, once the user PIN of its application is verified.
ContainerLookup ContainerAfterUserPin(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (found && !UserPinVerified(ctx, found.container)) found.status = status::kNotLoggedIn;
  return found;
}

ContainerPair RsaPairOf(Context& ctx, const Command& command, KeyUsage usage) {
  ContainerLookup found = ContainerAfterUserPin(ctx, command);
  if (!found) return {found.status, {}, nullptr};
  PKey pair = ContainerKeyPair(ctx.store(), found.container, usage);
  if (!pair || !EVP_PKEY_is_a(pair.get(), "RSA")) return {status::kNoKeyPair, {}, nullptr};
  return {status::kOk, std::move(found.container), std::move(pair)};
}

// Answer of a raw operation with a host key: length (4), output.
Response KeyOperationAnswer(std::optional<Bytes> output) {
  if (!output) return Response::Error(kInDataError);
  Wiped out{std::move(*output)};
  Bytes answer;
  PutU32(answer, static_cast<std::uint32_t>(out.bytes.size()));
  Append(answer, out.bytes);
  return Response::Ok(std::move(answer));
}

// Bit length (2): a pair that leaves the token, packed.
Response GenerateExternal(Context&, const Command& command) {
  if (command.lc() != 2) return Response::Error(status::kDataLength);
  std::optional<Sizes> s =
      SizesOf(static_cast<std::uint32_t>(command.data[0] | (command.data[1] << 8)));
  if (!s) return Response::Error(kModulusLength);
  PKey pair = Generate(s->bits);
  return Response::Ok(PackedPrivateKey(pair.get(), *s));
}

// Address, bit length (2); P1 the pair (nonzero: signing). Answer: the packed public key.
Response GenerateInContainer(Context& ctx, const Command& command) {
  if (command.lc() != kContainerAddressSize + 2) return Response::Error(status::kDataLength);
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::optional<Sizes> s = SizesOf(in.u16());
  if (!s) return Response::Error(kModulusLength);
  ContainerLookup found = ContainerAfterUserPin(ctx, command);
  if (!found) return Response::Error(found.status);

  PKey pair = Generate(s->bits);
  SetContainerKeyPair(ctx.store(), found.container, UsageOfFlag(command.p1), pair.get());
  return Response::Ok(PackedPublicKey(pair.get(), *s));
}

// Address, data: a PKCS #1 v1.5 signature with the signing pair. Answer: length (4), signature.
Response Sign(Context& ctx, const Command& command) {
  ContainerPair found = RsaPairOf(ctx, command, KeyUsage::kSignature);
  if (found.status != status::kOk) return Response::Error(found.status);
  auto data = std::span(command.data).subspan(kContainerAddressSize);
  std::optional<Bytes> signature = Run(found.pair.get(), RSA_PKCS1_PADDING, false, true, data);
  return KeyOperationAnswer(std::move(signature));
}

// BitLen, modulus, exponent, L, data (L), S, signature (S).
Response Verify(Context&, const Command& command) {
  Fields in(command.data);
  HostPublicKey key = ReadHostPublicKey(in);
  if (key.status != status::kOk) return Response::Error(key.status);
  auto data = in.take(in.u32());
  auto signature = in.take(in.u32());
  if (!in.done()) return Response::Error(status::kDataLength);
  PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.key.get(), nullptr)));
  Check(EVP_PKEY_verify_init(ctx.get()) == 1);
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1);
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) !=
      1) {
    return Response::Error(kBadSignature);
  }
  return Response::Ok();
}

// Address, algorithm (4), the host's public key: a new session key of the container, given
// out PKCS #1 v1.5 enciphered. Answer: key id (2), the enciphered key (n).
Response ExportSessionKey(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::uint32_t algId = in.u32();
  HostPublicKey key = ReadHostPublicKey(in);
  if (key.status != status::kOk) return Response::Error(key.status);
  if (!in.done()) return Response::Error(status::kDataLength);
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);

  Wiped sessionKey{ctx.random(kSessionKeySize)};
  std::optional<Bytes> wrapped =
      Run(key.key.get(), RSA_PKCS1_PADDING, false, false, sessionKey.bytes);
  if (!wrapped || wrapped->size() != key.sizes.n) return Response::Error(kInDataError);
  SessionKey entry;
  entry.algId = algId;
  entry.key = sessionKey.bytes;
  entry.applicationId = found.container.applicationId;
  entry.containerId = found.container.containerId;
  std::optional<std::uint16_t> id = AddSessionKey(ctx, std::move(entry));
  if (!id) return Response::Error(status::kNoRoom);
  Bytes answer = IdentifierBytes(*id);
  Append(answer, *wrapped);
  return Response::Ok(std::move(answer));
}

// Address, field (2), input; P1 the pair (nonzero: signing), P2 the operation (0 decrypt,
// 1 sign), the field's first byte the padding (0 PKCS #1 v1.5, 1 none).
Response ContainerKeyOperation(Context& ctx, const Command& command) {
  if (command.lc() < kContainerAddressSize + 2) return Response::Error(status::kDataLength);
  std::uint8_t padding = command.data[kContainerAddressSize];
  if (command.data[kContainerAddressSize + 1] != 0 ||
      (padding != kPaddingPkcs1 && padding != kPaddingNone) ||
      (command.p2 != kOperationDecrypt && command.p2 != kOperationSign)) {
    return Response::Error(status::kInvalidParam);
  }
  ContainerPair found = RsaPairOf(ctx, command, UsageOfFlag(command.p1));
  if (found.status != status::kOk) return Response::Error(found.status);
  auto input = std::span(command.data).subspan(kContainerAddressSize + 2);
  Sizes s = SizesOfKey(found.pair.get());

  std::optional<Bytes> output;
  if (padding == kPaddingNone) {
    std::optional<Bytes> block = RawInput(input, s.n);
    if (!block) return Response::Error(status::kDataLength);
    output = Run(found.pair.get(), RSA_NO_PADDING, true, false, *block);
  } else {
    output = Run(found.pair.get(), RSA_PKCS1_PADDING, command.p2 == kOperationDecrypt,
                 command.p2 == kOperationSign, input);
  }
  if (!output) return Response::Error(kInDataError);
  Wiped out{std::move(*output)};
  if (out.bytes.size() > kMaxKeyOperationOutput) return Response::Error(status::kDataLength);
  return Response::Ok(out.bytes);
}

// Address, symmetric algorithm (4), W (4), wrapped key (W), E (4), enciphered pair (E). The
// symmetric key is PKCS #1 v1.5 enciphered under the container's signing pair; it enciphers,
// in SM4 ECB with PKCS #7 padding, the private-key blob of the pair that becomes the
// container's encryption pair.
Response ImportWrapped(Context& ctx, const Command& command) {
  Fields in(command.data);
  in.take(kContainerAddressSize);
  std::uint32_t algId = in.u32();
  auto wrapped = in.take(in.u32());
  auto encrypted = in.take(in.u32());
  if (!in.done()) return Response::Error(status::kDataLength);
  if (algId != SGD_SM4_ECB) return Response::Error(status::kNotSupportedYet);
  ContainerPair found = RsaPairOf(ctx, command, KeyUsage::kSignature);
  if (found.status != status::kOk) return Response::Error(found.status);

  std::optional<Bytes> opened = Run(found.pair.get(), RSA_PKCS1_PADDING, true, false, wrapped);
  if (!opened) return Response::Error(kInDataError);
  Wiped symmetric{std::move(*opened)};
  if (symmetric.bytes.size() != kSessionKeySize || encrypted.empty() ||
      encrypted.size() % 16 != 0) {
    return Response::Error(kInDataError);
  }
  Key sm4{};
  std::copy(symmetric.bytes.begin(), symmetric.bytes.end(), sm4.begin());
  Wiped plain{Sm4EcbDecrypt(sm4, encrypted)};
  OPENSSL_cleanse(sm4.data(), sm4.size());
  std::size_t pad = plain.bytes.empty() ? 0 : plain.bytes.back();
  if (pad == 0 || pad > 16 || plain.bytes.size() - pad != kPrivateBlobSize) {
    return Response::Error(kInDataError);
  }
  for (std::size_t i = kPrivateBlobSize; i < plain.bytes.size(); ++i) {
    if (plain.bytes[i] != pad) return Response::Error(kInDataError);
  }

  std::span<const std::uint8_t> blob(plain.bytes.data(), kPrivateBlobSize);
  std::optional<Sizes> s = SizesOf(U32At(blob, 4));
  if (!s) return Response::Error(kModulusLength);
  RsaValues v;
  std::size_t at = 8;
  v.n = blob.subspan(at + kBlobModulusField - s->n, s->n);
  at += kBlobModulusField;
  v.e = blob.subspan(at, kExponentSize);
  at += kExponentSize;
  v.d = blob.subspan(at + kBlobModulusField - s->n, s->n);
  at += kBlobModulusField;
  for (auto& value : v.crt) {
    value = blob.subspan(at + kBlobPrimeField - s->h, s->h);
    at += kBlobPrimeField;
  }
  PKey pair = RsaKey(v, s->bits);
  if (!pair) return Response::Error(kInDataError);
  SetContainerKeyPair(ctx.store(), found.container, KeyUsage::kEncryption, pair.get());
  return Response::Ok();
}

// Parts of a plain import received so far, per container and pair, until the third arrives.
struct PendingImport {
  std::uint32_t bits = 0;
  Wiped publicKey, privateExponent, crt;
};
struct PendingImports {
  std::map<std::tuple<std::uint16_t, std::uint16_t, bool>, PendingImport> byPair;
};

Response StorePlainKey(Context& ctx, const ContainerRow& container, KeyUsage usage, const Sizes& s,
                       std::span<const std::uint8_t> packed) {
  Fields in(packed);
  RsaValues v = ReadPrivateValues(in, s);
  if (!in.done()) return Response::Error(status::kDataLength);
  PKey pair = RsaKey(v, s.bits);
  if (!pair) return Response::Error(kInDataError);
  SetContainerKeyPair(ctx.store(), container, usage, pair.get());
  return Response::Ok();
}

// Address, bit length (2), then by P2: 0 the packed pair (optionally after two zero bytes);
// 1, 2, 3 two zero bytes and the public key, the private exponent or the CRT values. P1 the
// pair (nonzero: signing). The pair is kept once all three parts are in.
Response ImportPlain(Context& ctx, const Command& command) {
  if (command.lc() < kContainerAddressSize + 2) return Response::Error(status::kDataLength);
  if (command.p2 > 3) return Response::Error(status::kInvalidParam);
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::optional<Sizes> s = SizesOf(in.u16());
  if (!s) return Response::Error(kModulusLength);
  ContainerLookup found = ContainerAfterUserPin(ctx, command);
  if (!found) return Response::Error(found.status);
  const ContainerRow& container = found.container;
  KeyUsage usage = UsageOfFlag(command.p1);

  const std::size_t packedSize = kExponentSize + 2 * s->n + 5 * s->h;
  std::span<const std::uint8_t> rest = in.take(in.remaining());
  auto zeroLead = [&] { return rest.size() >= 2 && rest[0] == 0 && rest[1] == 0; };
  if (command.p2 == 0) {
    if (rest.size() == packedSize + 2 && zeroLead()) rest = rest.subspan(2);
    if (rest.size() != packedSize) return Response::Error(status::kDataLength);
    return StorePlainKey(ctx, container, usage, *s, rest);
  }

  const std::size_t partSize[] = {0, s->n + kExponentSize, s->n, 5 * s->h};
  if (!zeroLead() || rest.size() != 2 + partSize[command.p2]) {
    return Response::Error(status::kDataLength);
  }
  rest = rest.subspan(2);
  auto& pending = ctx.volatileState<PendingImports>().byPair;
  auto slot = std::make_tuple(container.applicationId, container.containerId,
                              usage == KeyUsage::kSignature);
  PendingImport& parts = pending[slot];
  if (parts.bits != s->bits) {
    // A part of another length starts over.
    pending.erase(slot);
    pending[slot].bits = s->bits;
  }
  PendingImport& now = pending[slot];
  Wiped* target[] = {nullptr, &now.publicKey, &now.privateExponent, &now.crt};
  Bytes& part = target[command.p2]->bytes;
  OPENSSL_cleanse(part.data(), part.size());
  part.assign(rest.begin(), rest.end());
  if (now.publicKey.bytes.empty() || now.privateExponent.bytes.empty() || now.crt.bytes.empty()) {
    return Response::Ok();
  }
  Wiped packed{now.publicKey.bytes};
  Append(packed.bytes, now.privateExponent.bytes);
  Append(packed.bytes, now.crt.bytes);
  pending.erase(slot);
  return StorePlainKey(ctx, container, usage, *s, packed.bytes);
}

// BitLen, modulus, exponent, then for the private operation d and the CRT values; L, input.
// A raw operation: input of at most n bytes taken as a number below the modulus.
Response HostKeyOperation(const Command& command, Direction direction) {
  Fields in(command.data);
  std::optional<Sizes> s = SizesOf(in.u32());
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (!s) return Response::Error(kModulusLength);
  RsaValues v;
  if (direction == Direction::kPrivate) {
    v = ReadPrivateValues(in, *s);
  } else {
    v.n = in.take(s->n);
    v.e = in.take(kExponentSize);
  }
  auto input = in.take(in.u32());
  if (!in.done()) return Response::Error(status::kDataLength);
  PKey key = RsaKey(v, s->bits);
  if (!key) return Response::Error(kInDataError);
  std::optional<Bytes> block = RawInput(input, s->n);
  if (!block) return Response::Error(status::kDataLength);
  return KeyOperationAnswer(
      Run(key.get(), RSA_NO_PADDING, direction == Direction::kPrivate, false, *block));
}

Response PublicKeyOperation(Context&, const Command& command) {
  return HostKeyOperation(command, Direction::kPublic);
}
Response PrivateKeyOperation(Context&, const Command& command) {
  return HostKeyOperation(command, Direction::kPrivate);
}

// OpenSSL failures become a general failure instead of escaping the handler.
template <Response (*Handler)(Context&, const Command&)>
Response Guarded(Context& ctx, const Command& command) {
  try {
    return Handler(ctx, command);
  } catch (const CryptoError&) {
    return Response::Error(status::kFail);
  }
}

const Handler kHandlers[] = {
    {.ins = kInsGenerateExternal,
     .run = Guarded<GenerateExternal>,
     .secrets = {.answer = "private key"}},
    {.ins = kInsGenerateInContainer,
     .run = Guarded<GenerateInContainer>,
     .access = Access::kMutating},
    {.ins = kInsSign, .run = Guarded<Sign>},
    {.ins = kInsExportSessionKey,
     .run = Guarded<ExportSessionKey>,
     .secrets = {.answer = "wrapped key"}},
    {.ins = kInsContainerKeyOperation,
     .run = Guarded<ContainerKeyOperation>,
     .secrets = {.answer = "plaintext"}},
    {.ins = kInsImportWrapped,
     .run = Guarded<ImportWrapped>,
     .access = Access::kMutating,
     .secrets = {.data = "wrapped key pair", .from = 8}},
    {.ins = kInsImportPlain,
     .run = Guarded<ImportPlain>,
     .access = Access::kMutating,
     .secrets = {.data = "private key", .from = 6}},
    {.ins = kInsPrivateKeyOperation,
     .run = Guarded<PrivateKeyOperation>,
     .secrets = {.data = "private key and input", .from = 4, .answer = "result"}},
    {.ins = kInsPublicKeyOperation,
     .run = Guarded<PublicKeyOperation>,
     .secrets = {.data = "public key and input"}},
    {.ins = kInsVerify, .run = Guarded<Verify>},
};

} // namespace

const Family& RsaFamily() {
  static const Family family{.name = "rsa", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
