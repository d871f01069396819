// SPDX-License-Identifier: Apache-2.0
// ECC keys and signatures: key pairs generated in a container (the signing pair) or handed out,
// an enveloped encryption pair opened with the container's signing key, and signatures over a
// given digest with a container's key or with keys the host sends. SM2 (P2 0, 256 bits) signs
// the digest as it is; the 192-bit curve (P2 1) is secp192r1 with ECDSA. Values travel as
// big-endian integers of exactly the curve's size; numbers are least significant byte first.
#include "application_commands.h"
#include "container_store.h"
#include "ec_support.h"
#include "firmware.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <optional>
#include <span>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsGenerateKeyPair = 0x70;
constexpr std::uint8_t kInsImportEnvelopedKeyPair = 0x72;
constexpr std::uint8_t kInsSignWithContainerKey = 0x74;
constexpr std::uint8_t kInsVerify = 0x76;
constexpr std::uint8_t kInsSignWithExternalKey = 0x7E;
constexpr std::uint8_t kInsVerifyExternal = 0x7F;
constexpr std::uint8_t kInsGenerateExternalKeyPair = 0xE0;

// Statuses of this family (GM/T 0016 codes in the low byte).
constexpr std::uint16_t kAlgorithmNotSupported = 0x0003; // an envelope under another cipher
constexpr std::uint16_t kWrongKeyKind = 0x000A;          // the container's pair is not ECC
constexpr std::uint16_t kBadEnvelope = 0x0011;           // the envelope does not open
constexpr std::uint16_t kBadSignature = status::kFail;

constexpr std::uint8_t kSignWithContainerKeyP1 = 2;
constexpr std::uint32_t kSm4Ecb = 0x00000401;
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kSm4KeySize = 16;
constexpr std::size_t kEncryptedKeyField = 64;
// The scalar is enciphered in ECB as the end of its field: the last two blocks hold it whether
// the host enciphered the whole field or only the value.
constexpr std::size_t kEncryptedScalar = 32;

struct Curve {
  const char* keyType; // OpenSSL key type
  const char* group;   // OpenSSL group name
  int nid;
  std::uint32_t bits;
  std::size_t n; // bytes per value
  bool sm2;
};
const Curve kSm2Curve{"SM2", "SM2", NID_sm2, 256, 32, true};
const Curve kP192Curve{"EC", "prime192v1", NID_X9_62_prime192v1, 192, 24, false};

// The curve that P2 names, when the bit length is the one it has.
const Curve* CurveOf(std::uint8_t p2, std::uint32_t bits) {
  if (p2 == 0 && bits == kSm2Curve.bits) return &kSm2Curve;
  if (p2 == 1 && bits == kP192Curve.bits) return &kP192Curve;
  return nullptr;
}

using namespace ec;

struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

Bn BnOf(std::span<const std::uint8_t> value) {
  return Bn(Check(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr)));
}

PKey GenerateKey(const Curve& curve) {
  EVP_PKEY* key = curve.sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.group);
  return PKey(Check(key));
}

// The curve of a stored pair, or nothing for a key of another kind.
const Curve* CurveOfKey(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return &kSm2Curve;
  if (!EVP_PKEY_is_a(key, "EC")) return nullptr;
  char name[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) !=
      1) {
    return nullptr;
  }
  return std::strcmp(name, kP192Curve.group) == 0 ? &kP192Curve : nullptr;
}

// The public point d * G as X and Y of the curve's size, or nothing when d is not a valid
// private scalar (zero or not below the order).
std::optional<std::pair<Bytes, Bytes>> PublicOfScalar(const Curve& curve, const BIGNUM* d) {
  std::unique_ptr<EC_GROUP, GroupFree> group(Check(EC_GROUP_new_by_curve_name(curve.nid)));
  if (BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
  std::unique_ptr<EC_POINT, PointFree> point(Check(EC_POINT_new(group.get())));
  Check(EC_POINT_mul(group.get(), point.get(), d, nullptr, nullptr, nullptr) == 1);
  Bn x(Check(BN_new())), y(Check(BN_new()));
  Check(EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) == 1);
  return std::pair{BnBytes(x.get(), curve.n), BnBytes(y.get(), curve.n)};
}

// A key from its public coordinates and, when given, its private scalar; nullptr when OpenSSL
// refuses them (a point off the curve).
PKey KeyOfValues(const Curve& curve, std::span<const std::uint8_t> x,
                 std::span<const std::uint8_t> y, const BIGNUM* d = nullptr) {
  Bytes point{0x04};
  Append(point, x);
  Append(point, y);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(Check(OSSL_PARAM_BLD_new()),
                                                                        OSSL_PARAM_BLD_free);
  Check(OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0));
  Check(OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()));
  if (d != nullptr) Check(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      Check(OSSL_PARAM_BLD_to_param(build.get())), OSSL_PARAM_free);
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, curve.keyType, nullptr)));
  Check(EVP_PKEY_fromdata_init(ctx.get()) == 1);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return PKey(key);
}

// A key pair from its private scalar alone; nullptr when the scalar is out of range.
PKey KeyOfScalar(const Curve& curve, std::span<const std::uint8_t> scalar) {
  Bn d = BnOf(scalar);
  auto pub = PublicOfScalar(curve, d.get());
  if (!pub) return nullptr;
  return KeyOfValues(curve, pub->first, pub->second, d.get());
}

// X and Y of a key's public point.
std::pair<Bytes, Bytes> PublicValues(const Curve& curve, const EVP_PKEY* key) {
  return {BnBytes(KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_X).get(), curve.n),
          BnBytes(KeyBn(key, OSSL_PKEY_PARAM_EC_PUB_Y).get(), curve.n)};
}

// What a digest must look like for the curve: SM2 signs exactly its 32-byte digest (the host
// has done the signer preprocessing); ECDSA takes any non-empty digest and uses its leftmost
// bits.
bool DigestFits(const Curve& curve, std::span<const std::uint8_t> digest) {
  return curve.sm2 ? digest.size() == kHashSize : !digest.empty();
}

// r and s of the curve's size each.
Bytes SignDigest(const Curve& curve, EVP_PKEY* key, std::span<const std::uint8_t> digest) {
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)));
  Check(EVP_PKEY_sign_init(ctx.get()) == 1);
  std::size_t size = 0;
  Check(EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) == 1);
  Bytes der(size);
  Check(EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) == 1);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(
      Check(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size))));
  Bytes out = BnBytes(ECDSA_SIG_get0_r(sig.get()), curve.n);
  Append(out, BnBytes(ECDSA_SIG_get0_s(sig.get()), curve.n));
  return out;
}

bool VerifyDigest(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                  std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(Check(ECDSA_SIG_new()));
  Bn rn = BnOf(r), sn = BnOf(s);
  Check(ECDSA_SIG_set0(sig.get(), rn.get(), sn.get()) == 1);
  rn.release();
  sn.release();
  unsigned char* der = nullptr;
  int size = Check(i2d_ECDSA_SIG(sig.get(), &der));
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)));
  Check(EVP_PKEY_verify_init(ctx.get()) == 1);
  int verdict =
      EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(size), digest.data(), digest.size());
  OPENSSL_free(der);
  return verdict == 1;
}

// Wipes a secret on every way out.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- Commands.

// Address, bit length: a new signing pair of the container. SM2 answers X, Y; the 192-bit curve
// answers its bit length (4), X, Y.
Response GenerateKeyPair(Context& ctx, const Command& command) {
  if (command.lc() != kContainerAddressSize + 4) return Response::Error(status::kDataLength);
  const Curve* curve = CurveOf(command.p2, U32At(command.data, kContainerAddressSize));
  if (curve == nullptr) return Response::Error(status::kInvalidParam);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  if (!UserPinVerified(ctx, found.container)) return Response::Error(status::kNotLoggedIn);

  PKey pair = GenerateKey(*curve);
  SetContainerKeyPair(ctx.store(), found.container, KeyUsage::kSignature, pair.get());
  auto [x, y] = PublicValues(*curve, pair.get());
  Bytes answer;
  if (!curve->sm2) PutU32(answer, curve->bits);
  Append(answer, x);
  Append(answer, y);
  return Response::Ok(std::move(answer));
}

// Bit length: a pair that leaves the token. Answer: bit length (4), X, Y, D.
Response GenerateExternalKeyPair(Context&, const Command& command) {
  if (command.lc() != 4) return Response::Error(status::kDataLength);
  const Curve* curve = CurveOf(command.p2, U32At(command.data, 0));
  if (curve == nullptr) return Response::Error(status::kInvalidParam);
  PKey pair = GenerateKey(*curve);
  auto [x, y] = PublicValues(*curve, pair.get());
  Wiped d{BnBytes(KeyBn(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY).get(), curve->n)};
  Bytes answer;
  PutU32(answer, curve->bits);
  Append(answer, x);
  Append(answer, y);
  Append(answer, d.bytes);
  return Response::Ok(std::move(answer));
}

// Address, version, symmetric algorithm, bit length, the enciphered private key field (64),
// the pair's X and Y, the cipher's X and Y, then for an ECC container the cipher's HASH and
// length before its bytes. The symmetric key is SM2-enciphered under the container's signing
// pair and enciphers the private key in SM4 ECB; the pair becomes the container's encryption
// pair once it proves to match its public key.
Response ImportEnvelopedKeyPair(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  const ContainerRow& container = found.container;
  if (!UserPinVerified(ctx, container)) return Response::Error(status::kNotLoggedIn);
  // Only an SM2 signing pair opens an envelope; other containers have no HASH in the layout.
  PKey signing = ContainerKeyPair(ctx.store(), container, KeyUsage::kSignature);
  if (!signing) return Response::Error(status::kNoKeyPair);
  if (container.type != kContainerEcc || CurveOfKey(signing.get()) != &kSm2Curve) {
    return Response::Error(kWrongKeyKind);
  }

  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  in.u32(); // version
  std::uint32_t symmAlg = in.u32();
  std::uint32_t bits = in.u32();
  std::span<const std::uint8_t> encryptedField = in.take(kEncryptedKeyField);
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (bits != kSm2Curve.bits) return Response::Error(status::kInvalidParam);
  const std::size_t n = kSm2Curve.n;
  std::span<const std::uint8_t> pubX = in.take(n), pubY = in.take(n);
  std::span<const std::uint8_t> cipherX = in.take(n), cipherY = in.take(n);
  std::span<const std::uint8_t> hash = in.take(kHashSize);
  std::span<const std::uint8_t> cipher = in.take(in.u32());
  if (!in.done()) return Response::Error(status::kDataLength);
  if (symmAlg != kSm4Ecb) return Response::Error(kAlgorithmNotSupported);

  std::optional<Bytes> opened =
      Sm2Decrypt(signing.get(), DerSm2Ciphertext(cipherX, cipherY, hash, cipher));
  if (!opened) return Response::Error(kBadEnvelope);
  Wiped symmetricKey{std::move(*opened)};
  if (symmetricKey.bytes.size() != kSm4KeySize) return Response::Error(kBadEnvelope);
  Key sm4Key{};
  std::memcpy(sm4Key.data(), symmetricKey.bytes.data(), sm4Key.size());
  Wiped scalar{Sm4EcbDecrypt(sm4Key, encryptedField.last(kEncryptedScalar))};
  OPENSSL_cleanse(sm4Key.data(), sm4Key.size());

  PKey pair = KeyOfScalar(kSm2Curve, std::span(scalar.bytes).last(n));
  if (!pair) return Response::Error(kBadEnvelope);
  auto [x, y] = PublicValues(kSm2Curve, pair.get());
  if (!std::equal(x.begin(), x.end(), pubX.begin(), pubX.end()) ||
      !std::equal(y.begin(), y.end(), pubY.begin(), pubY.end())) {
    return Response::Error(kBadEnvelope);
  }
  SetContainerKeyPair(ctx.store(), container, KeyUsage::kEncryption, pair.get());
  return Response::Ok();
}

// Address, digest: signed with the container's signing pair. Answer: bit length (4), r, s.
Response SignWithContainerKey(Context& ctx, const Command& command) {
  if (command.p1 != kSignWithContainerKeyP1 || command.p2 != 0) {
    return Response::Error(status::kInvalidParam);
  }
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  if (!UserPinVerified(ctx, found.container)) return Response::Error(status::kNotLoggedIn);
  PKey pair = ContainerKeyPair(ctx.store(), found.container, KeyUsage::kSignature);
  if (!pair) return Response::Error(status::kNoKeyPair);
  const Curve* curve = CurveOfKey(pair.get());
  if (curve == nullptr) return Response::Error(kWrongKeyKind);
  auto digest = std::span(command.data).subspan(kContainerAddressSize);
  if (!DigestFits(*curve, digest)) return Response::Error(status::kDataLength);

  Bytes answer;
  PutU32(answer, curve->bits);
  Append(answer, SignDigest(*curve, pair.get(), digest));
  return Response::Ok(std::move(answer));
}

// Bit length, D, digest length, digest. Answer: r, s.
Response SignWithExternalKey(Context&, const Command& command) {
  Fields in(command.data);
  const Curve* curve = CurveOf(command.p2, in.u32());
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (curve == nullptr) return Response::Error(status::kInvalidParam);
  std::span<const std::uint8_t> d = in.take(curve->n);
  std::span<const std::uint8_t> digest = in.take(in.u32());
  if (!in.done()) return Response::Error(status::kDataLength);
  if (!DigestFits(*curve, digest)) return Response::Error(status::kDataLength);
  PKey key = KeyOfScalar(*curve, d);
  if (!key) return Response::Error(status::kInvalidParam);
  return Response::Ok(SignDigest(*curve, key.get(), digest));
}

// Bit length, X, Y, digest length, digest, r, s: accepted or refused with kBadSignature.
Response Verify(Context&, const Command& command) {
  Fields in(command.data);
  const Curve* curve = CurveOf(command.p2, in.u32());
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (curve == nullptr) return Response::Error(status::kInvalidParam);
  std::span<const std::uint8_t> x = in.take(curve->n), y = in.take(curve->n);
  std::span<const std::uint8_t> digest = in.take(in.u32());
  std::span<const std::uint8_t> r = in.take(curve->n), s = in.take(curve->n);
  if (!in.done()) return Response::Error(status::kDataLength);
  if (!DigestFits(*curve, digest)) return Response::Error(status::kDataLength);
  PKey key = KeyOfValues(*curve, x, y);
  if (!key) return Response::Error(status::kInvalidParam);
  return VerifyDigest(key.get(), digest, r, s) ? Response::Ok() : Response::Error(kBadSignature);
}

const Handler kHandlers[] = {
    {.ins = kInsGenerateKeyPair, .run = Guarded<GenerateKeyPair>, .access = Access::kMutating},
    {.ins = kInsImportEnvelopedKeyPair,
     .run = Guarded<ImportEnvelopedKeyPair>,
     .access = Access::kMutating,
     .secrets = {.data = "enveloped key", .from = 4}},
    {.ins = kInsSignWithContainerKey, .run = Guarded<SignWithContainerKey>},
    {.ins = kInsVerify, .run = Guarded<Verify>},
    {.ins = kInsSignWithExternalKey,
     .run = Guarded<SignWithExternalKey>,
     .secrets = {.data = "private key and digest", .from = 4}},
    {.ins = kInsVerifyExternal, .run = Guarded<Verify>},
    {.ins = kInsGenerateExternalKeyPair,
     .run = Guarded<GenerateExternalKeyPair>,
     .secrets = {.answer = "key pair"}},
};

} // namespace

const Family& EccFamily() {
  static const Family family{.name = "ecc", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
