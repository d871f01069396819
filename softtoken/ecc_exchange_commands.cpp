// SPDX-License-Identifier: Apache-2.0
// Elliptic-curve exchange commands: encryption and decryption with keys the host sends, a new
// session key exported under a host's public key, the SM2 key agreement (initiator and
// responder), Diffie-Hellman on the 192-bit curve, and the export of a container's public key.
//
// SM2 ciphertexts travel as 04 || X || Y || HASH || C. On the 192-bit curve (secp192r1) the
// token encrypts exactly 2n bytes: C1 = kG, then the plaintext XOR the SM3 KDF of the
// coordinates of kP, so the ciphertext is X (n), Y (n), cipher (2n). Agreements live in RAM, like
// session keys; one is used once, since its temporary key must not serve a second exchange.
#include "application_commands.h"
#include "container_store.h"
#include "ec_support.h"
#include "firmware.h"
#include "session_key_store.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <optional>
#include <string>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsExportSessionKey = 0x78;
constexpr std::uint8_t kInsEncrypt = 0x7A;
constexpr std::uint8_t kInsDecrypt = 0x7C;
constexpr std::uint8_t kInsAgreementData = 0x82;
constexpr std::uint8_t kInsAgreementDataAndKey = 0x84;
constexpr std::uint8_t kInsKeyFromAgreement = 0x86; // P2 1: Diffie-Hellman on the 192-bit curve
constexpr std::uint8_t kInsExportPublicKey = 0x88;

constexpr std::uint16_t kInDataError = 0x0011;      // a point off the curve, a bad ciphertext
constexpr std::uint16_t kUnknownAgreement = 0x0005; // no agreement with that identifier

constexpr std::uint32_t kSm2Bits = 256;
constexpr std::uint32_t kP192Bits = 192;
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kSessionKeySize = 16;
constexpr std::size_t kMaxAgreements = 16;
// Sizes, in bytes, of the IDs of the agreement commands (ENTL counts bits in 16 bits).
constexpr std::size_t kMaxIdSize = 0xFFFF / 8;

using namespace ec;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;

// One of the two curves, with the arithmetic the commands need.
class Curve {
public:
  explicit Curve(int nid) : group_(Check(EC_GROUP_new_by_curve_name(nid))), ctx_(BN_CTX_new()) {
    Check(ctx_.get());
    size_ = static_cast<std::size_t>((EC_GROUP_get_degree(group_.get()) + 7) / 8);
  }
  static Curve Sm2() { return Curve(NID_sm2); }
  static Curve P192() { return Curve(NID_X9_62_prime192v1); }

  std::size_t size() const { return size_; }
  const EC_GROUP* group() const { return group_.get(); }
  const BIGNUM* order() const { return EC_GROUP_get0_order(group_.get()); }
  BN_CTX* ctx() const { return ctx_.get(); }

  // The point X || Y, or nothing when it is not on the curve (or is the point at infinity).
  std::optional<Point> point(std::span<const std::uint8_t> x,
                             std::span<const std::uint8_t> y) const {
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), x.begin(), x.end());
    encoded.insert(encoded.end(), y.begin(), y.end());
    Point p(Check(EC_POINT_new(group())));
    if (EC_POINT_oct2point(group(), p.get(), encoded.data(), encoded.size(), ctx()) != 1 ||
        EC_POINT_is_at_infinity(group(), p.get())) {
      return std::nullopt;
    }
    return p;
  }
  // A scalar in [1, n - 1], or nothing.
  std::optional<Bn> scalar(std::span<const std::uint8_t> bytes) const {
    Bn d(Check(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), order()) >= 0) return std::nullopt;
    return d;
  }
  Bn randomScalar() const {
    Bn k(Check(BN_new()));
    do {
      Check(BN_priv_rand_range(k.get(), order()));
    } while (BN_is_zero(k.get()));
    return k;
  }
  // k·G + l·P (either term may be left out).
  Point mul(const BIGNUM* k, const EC_POINT* p = nullptr, const BIGNUM* l = nullptr) const {
    Point r(Check(EC_POINT_new(group())));
    Check(EC_POINT_mul(group(), r.get(), k, p, l, ctx()) == 1);
    return r;
  }
  Point add(const EC_POINT* a, const EC_POINT* b) const {
    Point r(Check(EC_POINT_new(group())));
    Check(EC_POINT_add(group(), r.get(), a, b, ctx()) == 1);
    return r;
  }
  // X || Y, each of size() bytes; throws for the point at infinity.
  Bytes coordinates(const EC_POINT* p) const {
    Check(!EC_POINT_is_at_infinity(group(), p));
    Bn x(Check(BN_new())), y(Check(BN_new()));
    Check(EC_POINT_get_affine_coordinates(group(), p, x.get(), y.get(), ctx()) == 1);
    Bytes out(2 * size_);
    Check(BN_bn2binpad(x.get(), out.data(), static_cast<int>(size_)) >= 0);
    Check(BN_bn2binpad(y.get(), out.data() + size_, static_cast<int>(size_)) >= 0);
    return out;
  }

private:
  Group group_;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  std::size_t size_ = 0;
};

Bytes Sm3(std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int size = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sm3(), nullptr) == 1);
  return out;
}

// The SM3 key derivation: SM3(z || counter) for counters 1, 2, ... (32 bits, big-endian).
Bytes Sm3Kdf(std::span<const std::uint8_t> z, std::size_t size) {
  Bytes out;
  for (std::uint32_t counter = 1; out.size() < size; ++counter) {
    Bytes block(z.begin(), z.end());
    for (int shift = 24; shift >= 0; shift -= 8)
      block.push_back(static_cast<std::uint8_t>(counter >> shift));
    Bytes digest = Sm3(block);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  out.resize(size);
  return out;
}

// ---- SM2 encryption through OpenSSL, ciphertexts converted between DER and 04||X||Y||HASH||C.

// An SM2 key from its public point and, when given, its private scalar.
PKey Sm2Key(const Curve& curve, const EC_POINT* pub, const BIGNUM* priv = nullptr) {
  Bytes encoded(1 + 2 * curve.size());
  Check(EC_POINT_point2oct(curve.group(), pub, POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                           encoded.size(), curve.ctx()) == encoded.size());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(Check(OSSL_PARAM_BLD_new()),
                                                                        OSSL_PARAM_BLD_free);
  Check(OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) == 1);
  Check(OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                         encoded.size()) == 1);
  if (priv != nullptr) {
    Check(OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1);
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      Check(OSSL_PARAM_BLD_to_param(build.get())), OSSL_PARAM_free);
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr)));
  Check(EVP_PKEY_fromdata_init(ctx.get()) == 1);
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) == 1);
  return PKey(key);
}

struct TypeStackFree {
  void operator()(STACK_OF(ASN1_TYPE) * s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using TypeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), TypeStackFree>;

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher } to the raw form.
std::optional<Bytes> RawSm2Ciphertext(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  TypeStack items(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  if (!items || sk_ASN1_TYPE_num(items.get()) != 4) return std::nullopt;
  Bytes out{0x04};
  for (int i = 0; i < 2; ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(items.get(), i);
    if (ASN1_TYPE_get(t) != V_ASN1_INTEGER) return std::nullopt;
    Bn v(Check(ASN1_INTEGER_to_BN(t->value.integer, nullptr)));
    Append(out, BnBytes(v.get(), 32));
  }
  for (int i = 2; i < 4; ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(items.get(), i);
    if (ASN1_TYPE_get(t) != V_ASN1_OCTET_STRING) return std::nullopt;
    Append(out, {ASN1_STRING_get0_data(t->value.octet_string),
                 static_cast<std::size_t>(ASN1_STRING_length(t->value.octet_string))});
  }
  return out;
}

Bytes Sm2Encrypt(const Curve& curve, const EC_POINT* pub, std::span<const std::uint8_t> plain) {
  PKey key = Sm2Key(curve, pub);
  PKeyCtx ctx(Check(EVP_PKEY_CTX_new(key.get(), nullptr)));
  Check(EVP_PKEY_encrypt_init(ctx.get()) == 1);
  std::size_t size = 0;
  Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) == 1);
  Bytes der(size);
  Check(EVP_PKEY_encrypt(ctx.get(), der.data(), &size, plain.data(), plain.size()) == 1);
  der.resize(size);
  std::optional<Bytes> raw = RawSm2Ciphertext(der);
  if (!raw) throw CryptoError{};
  return std::move(*raw);
}

std::optional<Bytes> Sm2Decrypt(const Curve& curve, const BIGNUM* d,
                                std::span<const std::uint8_t> der) {
  Point pub = curve.mul(d);
  PKey key = Sm2Key(curve, pub.get(), d);
  return ec::Sm2Decrypt(key.get(), Bytes(der.begin(), der.end()));
}

// ---- The 192-bit curve: exactly 2n bytes under a key derived from a shared point.

// The plaintext XOR KDF(x || y of the shared point). The coordinates themselves must not be the
// mask: y follows from x up to its sign, so a known half of the plaintext would give away the
// rest (the zero padding of an exported session key would give away the key).
Bytes MaskWithSharedPoint(const Curve& curve, const EC_POINT* shared,
                          std::span<const std::uint8_t> data) {
  Bytes coordinates = curve.coordinates(shared);
  Bytes mask = Sm3Kdf(coordinates, data.size());
  OPENSSL_cleanse(coordinates.data(), coordinates.size());
  Bytes out(data.begin(), data.end());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] ^= mask[i];
  OPENSSL_cleanse(mask.data(), mask.size());
  return out;
}

// X (n), Y (n), cipher (2n); `plain` is 2n bytes.
Bytes P192Encrypt(const Curve& curve, const EC_POINT* pub, std::span<const std::uint8_t> plain) {
  Bn k = curve.randomScalar();
  Bytes out = curve.coordinates(curve.mul(k.get()).get());
  Point shared = curve.mul(nullptr, pub, k.get());
  Append(out, MaskWithSharedPoint(curve, shared.get(), plain));
  return out;
}

// ---- Keys from command data.

struct PublicKeyField {
  std::uint32_t bits = 0;
  std::span<const std::uint8_t> x, y;
};

// BitLen and X, Y of n = BitLen / 8 bytes each.
PublicKeyField ReadPublicKey(Fields& in) {
  PublicKeyField key;
  key.bits = in.u32();
  std::size_t n = key.bits / 8;
  if (n > 64) n = 64; // no curve of the token is larger; the check of bits refuses it later
  key.x = in.take(n);
  key.y = in.take(n);
  return key;
}

// The curve that P2 names, with the one bit length it accepts.
std::optional<Curve> CurveOfP2(std::uint8_t p2, std::uint32_t bits) {
  if (p2 == 0 && bits == kSm2Bits) return Curve::Sm2();
  if (p2 == 1 && bits == kP192Bits) return Curve::P192();
  return std::nullopt;
}

bool Sm2KeyPair(const EVP_PKEY* key) {
  char name[32] = {};
  std::size_t size = 0;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return false;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &size) !=
      1) {
    return false;
  }
  return std::string(name) == "SM2";
}

Response AnswerNewKey(Context& ctx, std::uint32_t algId, Bytes key, std::uint16_t applicationId,
                      std::uint16_t containerId, Bytes answerHead = {}) {
  std::optional<std::uint16_t> id =
      AddSessionKey(ctx, SessionKey{algId, std::move(key), applicationId, containerId});
  if (!id) return Response::Error(status::kNoRoom);
  Bytes idBytes = IdentifierBytes(*id);
  answerHead.insert(answerHead.begin(), idBytes.begin(), idBytes.end());
  return Response::Ok(std::move(answerHead));
}

// ---- Commands.

// Address, BitLen, X, Y, algorithm: a new session key of the container, encrypted under the
// host's public key.
Response ExportSessionKey(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  PublicKeyField key = ReadPublicKey(in);
  std::uint32_t algId = in.u32();
  if (!in.done()) return Response::Error(status::kDataLength);
  std::optional<Curve> curve = CurveOfP2(command.p2, key.bits);
  if (!curve) return Response::Error(status::kNotSupportedYet);
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);
  std::optional<Point> pub = curve->point(key.x, key.y);
  if (!pub) return Response::Error(kInDataError);

  Bytes sessionKey = ctx.random(kSessionKeySize);
  Bytes answer;
  if (command.p2 == 0) {
    Bytes cipher = Sm2Encrypt(*curve, pub->get(), sessionKey);
    PutU32(answer, static_cast<std::uint32_t>(cipher.size()));
    Append(answer, cipher);
  } else {
    // The key fills the front of the 2n-byte block; the bit length and two zero bytes lead.
    Bytes block(2 * curve->size(), 0);
    std::copy(sessionKey.begin(), sessionKey.end(), block.begin());
    PutU32(answer, key.bits);
    answer.insert(answer.end(), 2, 0);
    Append(answer, P192Encrypt(*curve, pub->get(), block));
  }
  const ContainerRow& container = found.container;
  return AnswerNewKey(ctx, algId, std::move(sessionKey), container.applicationId,
                      container.containerId, std::move(answer));
}

// BitLen, X, Y, L, plaintext.
Response Encrypt(Context&, const Command& command) {
  Fields in(command.data);
  PublicKeyField key = ReadPublicKey(in);
  std::uint32_t length = in.u32();
  std::span<const std::uint8_t> plain = in.take(length);
  if (!in.done()) return Response::Error(status::kDataLength);
  std::optional<Curve> curve = CurveOfP2(command.p2, key.bits);
  if (!curve) return Response::Error(status::kNotSupportedYet);
  if (command.p2 == 0 ? plain.empty() : plain.size() != 2 * curve->size()) {
    return Response::Error(status::kDataLength);
  }
  std::optional<Point> pub = curve->point(key.x, key.y);
  if (!pub) return Response::Error(kInDataError);
  if (command.p2 == 0) return Response::Ok(Sm2Encrypt(*curve, pub->get(), plain));
  return Response::Ok(P192Encrypt(*curve, pub->get(), plain));
}

// SM2: BitLen, D, X, Y, HASH, C, cipher; 192-bit: BitLen, D, X, Y, cipher (2n).
Response Decrypt(Context&, const Command& command) {
  Fields in(command.data);
  std::uint32_t bits = in.u32();
  std::optional<Curve> curve = CurveOfP2(command.p2, bits);
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (!curve) return Response::Error(status::kNotSupportedYet);
  const std::size_t n = curve->size();
  auto d = in.take(n);
  auto x = in.take(n);
  auto y = in.take(n);
  std::span<const std::uint8_t> hash, cipher;
  if (command.p2 == 0) {
    hash = in.take(kHashSize);
    cipher = in.take(in.u32());
  } else {
    cipher = in.take(2 * n);
  }
  if (!in.done()) return Response::Error(status::kDataLength);
  std::optional<Bn> scalar = curve->scalar(d);
  if (!scalar) return Response::Error(status::kInvalidParam);

  Bytes answer;
  if (command.p2 == 0) {
    std::optional<Bytes> plain =
        Sm2Decrypt(*curve, scalar->get(), DerSm2Ciphertext(x, y, hash, cipher));
    if (!plain) return Response::Error(kInDataError);
    PutU32(answer, static_cast<std::uint32_t>(plain->size()));
    Append(answer, *plain);
    return Response::Ok(std::move(answer));
  }
  std::optional<Point> c1 = curve->point(x, y);
  if (!c1) return Response::Error(kInDataError);
  Point shared = curve->mul(nullptr, c1->get(), scalar->get());
  PutU32(answer, static_cast<std::uint32_t>(cipher.size()));
  Append(answer, MaskWithSharedPoint(*curve, shared.get(), cipher));
  return Response::Ok(std::move(answer));
}

// ---- SM2 key agreement.

struct Agreement {
  std::uint32_t id = 0;
  std::uint32_t algId = 0;
  std::uint16_t applicationId = 0;
  std::uint16_t containerId = 0;
  Bytes temporaryPrivate; // r, 32 bytes
  Bytes temporaryPublic;  // X || Y
  Bytes ownId;
};

struct AgreementTable {
  std::deque<Agreement> agreements; // oldest first
};

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes UserHash(const Curve& curve, std::span<const std::uint8_t> id,
               std::span<const std::uint8_t> pub) {
  Bn a(Check(BN_new())), b(Check(BN_new())), p(Check(BN_new()));
  Check(EC_GROUP_get_curve(curve.group(), p.get(), a.get(), b.get(), curve.ctx()) == 1);
  std::size_t bits = id.size() * 8;
  Bytes z{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  Append(z, id);
  Append(z, BnBytes(a.get(), curve.size()));
  Append(z, BnBytes(b.get(), curve.size()));
  Append(z, curve.coordinates(EC_GROUP_get0_generator(curve.group())));
  Append(z, pub);
  return Sm3(z);
}

// x̄ = 2^w + (x mod 2^w), w = 127 for SM2.
Bn ReducedX(const Curve& curve, std::span<const std::uint8_t> point) {
  Bn x(Check(BN_bin2bn(point.data(), static_cast<int>(curve.size()), nullptr)));
  const int w = (BN_num_bits(curve.order()) + 1) / 2 - 1;
  // Fails, leaving x as it is, when x is already shorter than w bits.
  (void)BN_mask_bits(x.get(), w);
  Check(BN_set_bit(x.get(), w) == 1);
  return x;
}

// The shared key of one side: t = (d + x̄_own · r) mod n, then
// K = KDF(x || y of [t](P_peer + [x̄_peer] R_peer) || ZA || ZB).
std::optional<Bytes> AgreedKey(const Curve& curve, const BIGNUM* d, std::span<const std::uint8_t> r,
                               std::span<const std::uint8_t> ownTemporary, const EC_POINT* peer,
                               std::span<const std::uint8_t> peerTemporary, const Bytes& za,
                               const Bytes& zb) {
  std::optional<Point> peerR =
      curve.point(peerTemporary.first(curve.size()), peerTemporary.subspan(curve.size()));
  if (!peerR) return std::nullopt;
  Bn rBn(Check(BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr)));
  Bn t(Check(BN_new()));
  Bn ownX = ReducedX(curve, ownTemporary);
  Check(BN_mod_mul(t.get(), ownX.get(), rBn.get(), curve.order(), curve.ctx()) == 1);
  Check(BN_mod_add(t.get(), t.get(), d, curve.order(), curve.ctx()) == 1);
  Bn peerX = ReducedX(curve, peerTemporary);
  Point sum = curve.add(peer, curve.mul(nullptr, peerR->get(), peerX.get()).get());
  Point shared = curve.mul(nullptr, sum.get(), t.get());
  if (EC_POINT_is_at_infinity(curve.group(), shared.get())) return std::nullopt;
  Bytes z = curve.coordinates(shared.get());
  Append(z, za);
  Append(z, zb);
  return Sm3Kdf(z, kSessionKeySize);
}

// The container's SM2 encryption pair, once the user PIN is verified.
struct OwnKey {
  std::uint16_t status = status::kOk;
  Bn d;
  Bytes pub; // X || Y
};

OwnKey ContainerAgreementKey(Context& ctx, const ContainerRow& container, const Curve& curve) {
  if (!UserPinVerified(ctx, container)) return {status::kNotLoggedIn, {}, {}};
  PKey pair = ContainerKeyPair(ctx.store(), container, KeyUsage::kEncryption);
  if (!pair) return {status::kNoKeyPair, {}, {}};
  if (!Sm2KeyPair(pair.get())) return {status::kKeyUsage, {}, {}};
  OwnKey own{status::kOk, KeyBn(pair.get(), OSSL_PKEY_PARAM_PRIV_KEY), {}};
  Append(own.pub, BnBytes(KeyBn(pair.get(), OSSL_PKEY_PARAM_EC_PUB_X).get(), curve.size()));
  Append(own.pub, BnBytes(KeyBn(pair.get(), OSSL_PKEY_PARAM_EC_PUB_Y).get(), curve.size()));
  return own;
}

// A temporary SM2 key pair: r and R = X || Y.
std::pair<Bytes, Bytes> TemporaryKeyPair(const Curve& curve) {
  Bn r = curve.randomScalar();
  return {BnBytes(r.get(), curve.size()), curve.coordinates(curve.mul(r.get()).get())};
}

Bytes TemporaryKeyAnswer(const Bytes& pub) {
  Bytes answer;
  PutU32(answer, kSm2Bits);
  Append(answer, pub);
  return answer;
}

std::span<const std::uint8_t> ReadId(Fields& in) {
  std::uint32_t size = in.u32();
  return in.take(size);
}

// Address, algorithm, I, own ID: the initiator's temporary key and an agreement identifier.
Response AgreementData(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::uint32_t algId = in.u32();
  std::span<const std::uint8_t> ownId = ReadId(in);
  if (!in.done() || ownId.size() > kMaxIdSize) return Response::Error(status::kDataLength);
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);
  Curve curve = Curve::Sm2();
  OwnKey own = ContainerAgreementKey(ctx, found.container, curve);
  if (own.status != status::kOk) return Response::Error(own.status);

  auto [r, pub] = TemporaryKeyPair(curve);
  auto& table = ctx.volatileState<AgreementTable>().agreements;
  std::uint32_t id = 0;
  while (id == 0 ||
         std::any_of(table.begin(), table.end(), [&](const Agreement& a) { return a.id == id; })) {
    Bytes random = ctx.random(4);
    id = U32At(random, 0);
  }
  if (table.size() >= kMaxAgreements) table.pop_front();
  table.push_back(Agreement{id, algId, found.container.applicationId, found.container.containerId,
                            r, pub, Bytes(ownId.begin(), ownId.end())});
  Bytes answer = TemporaryKeyAnswer(pub);
  PutU32(answer, id);
  return Response::Ok(std::move(answer));
}

// The SM2 public keys of an agreement command: BitLen 256 and a point on the curve.
bool ReadSm2Point(Fields& in, const Curve& curve, Bytes* xy) {
  PublicKeyField key = ReadPublicKey(in);
  if (!in.ok() || key.bits != kSm2Bits || !curve.point(key.x, key.y)) return false;
  xy->assign(key.x.begin(), key.x.end());
  Append(*xy, key.y);
  return true;
}

// Address, algorithm, initiator's key and temporary key, initiator's ID, own ID: the
// responder's temporary key and the agreed session key.
Response AgreementDataAndKey(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  Curve curve = Curve::Sm2();
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::uint32_t algId = in.u32();
  Bytes initiatorKey, initiatorTemporary;
  bool points =
      ReadSm2Point(in, curve, &initiatorKey) && ReadSm2Point(in, curve, &initiatorTemporary);
  std::span<const std::uint8_t> initiatorId = ReadId(in);
  std::span<const std::uint8_t> ownId = ReadId(in);
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (!points) return Response::Error(kInDataError);
  if (!in.done() || initiatorId.size() > kMaxIdSize || ownId.size() > kMaxIdSize) {
    return Response::Error(status::kDataLength);
  }
  if (!SessionKeyAlgorithmSupported(algId)) return Response::Error(status::kNotSupportedYet);
  OwnKey own = ContainerAgreementKey(ctx, found.container, curve);
  if (own.status != status::kOk) return Response::Error(own.status);

  auto [r, pub] = TemporaryKeyPair(curve);
  Point initiator =
      *curve.point(std::span(initiatorKey).first(32), std::span(initiatorKey).subspan(32));
  std::optional<Bytes> key =
      AgreedKey(curve, own.d.get(), r, pub, initiator.get(), initiatorTemporary,
                UserHash(curve, initiatorId, initiatorKey), UserHash(curve, ownId, own.pub));
  if (!key) return Response::Error(kInDataError);
  Response made = AnswerNewKey(ctx, algId, std::move(*key), found.container.applicationId,
                               found.container.containerId);
  if (made.status != status::kOk) return made;
  Bytes answer = TemporaryKeyAnswer(pub);
  Append(answer, made.data);
  return Response::Ok(std::move(answer));
}

// Address, agreement identifier, responder's key and temporary key, responder's ID: the
// initiator's session key.
Response KeyFromAgreement(Context& ctx, const Command& command) {
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  Curve curve = Curve::Sm2();
  Fields in(std::span(command.data).subspan(kContainerAddressSize));
  std::uint32_t agreementId = in.u32();
  Bytes responderKey, responderTemporary;
  bool points =
      ReadSm2Point(in, curve, &responderKey) && ReadSm2Point(in, curve, &responderTemporary);
  std::span<const std::uint8_t> responderId = ReadId(in);
  if (!in.ok()) return Response::Error(status::kDataLength);
  if (!points) return Response::Error(kInDataError);
  if (!in.done() || responderId.size() > kMaxIdSize) return Response::Error(status::kDataLength);

  auto& table = ctx.volatileState<AgreementTable>().agreements;
  const ContainerRow& container = found.container;
  auto it = std::find_if(table.begin(), table.end(), [&](const Agreement& a) {
    return a.id == agreementId && a.applicationId == container.applicationId &&
           a.containerId == container.containerId;
  });
  if (it == table.end()) return Response::Error(kUnknownAgreement);
  OwnKey own = ContainerAgreementKey(ctx, container, curve);
  if (own.status != status::kOk) return Response::Error(own.status);

  Agreement agreement = std::move(*it);
  table.erase(it);
  Point responder =
      *curve.point(std::span(responderKey).first(32), std::span(responderKey).subspan(32));
  std::optional<Bytes> key =
      AgreedKey(curve, own.d.get(), agreement.temporaryPrivate, agreement.temporaryPublic,
                responder.get(), responderTemporary, UserHash(curve, agreement.ownId, own.pub),
                UserHash(curve, responderId, responderKey));
  OPENSSL_cleanse(agreement.temporaryPrivate.data(), agreement.temporaryPrivate.size());
  if (!key) return Response::Error(kInDataError);
  return AnswerNewKey(ctx, agreement.algId, std::move(*key), container.applicationId,
                      container.containerId);
}

// 192, X, Y, 192, D: the point D·P (its X and Y after the bit length).
Response Ecdh(Context&, const Command& command) {
  Fields in(command.data);
  PublicKeyField key = ReadPublicKey(in);
  std::uint32_t bits = in.u32();
  std::span<const std::uint8_t> d = in.take(key.bits / 8);
  if (!in.done()) return Response::Error(status::kDataLength);
  if (key.bits != kP192Bits || bits != kP192Bits) return Response::Error(status::kNotSupportedYet);
  Curve curve = Curve::P192();
  std::optional<Point> pub = curve.point(key.x, key.y);
  std::optional<Bn> scalar = curve.scalar(d);
  if (!pub || !scalar) return Response::Error(kInDataError);
  Bytes answer;
  PutU32(answer, kP192Bits);
  Append(answer, curve.coordinates(curve.mul(nullptr, pub->get(), scalar->get()).get()));
  return Response::Ok(std::move(answer));
}

Response KeyFromAgreementOrEcdh(Context& ctx, const Command& command) {
  if (command.p2 == 0) return KeyFromAgreement(ctx, command);
  if (command.p2 == 1) return Ecdh(ctx, command);
  return Response::Error(status::kInvalidParam);
}

// Address: the public key of the signing pair (P1 nonzero) or the encryption pair.
// RSA: BitLen (2), exponent (4, big-endian), modulus; EC: BitLen (4), X, Y.
Response ExportPublicKey(Context& ctx, const Command& command) {
  if (command.lc() != kContainerAddressSize) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  KeyUsage usage = command.p1 != 0 ? KeyUsage::kSignature : KeyUsage::kEncryption;
  PKey pair = ContainerKeyPair(ctx.store(), found.container, usage);
  if (!pair) return Response::Error(status::kNoKeyPair);

  Bytes answer;
  if (EVP_PKEY_get_base_id(pair.get()) == EVP_PKEY_RSA) {
    Bn n = KeyBn(pair.get(), OSSL_PKEY_PARAM_RSA_N);
    Bn e = KeyBn(pair.get(), OSSL_PKEY_PARAM_RSA_E);
    auto bits = static_cast<std::uint16_t>(BN_num_bits(n.get()));
    answer = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)};
    Append(answer, BnBytes(e.get(), 4));
    Append(answer, BnBytes(n.get(), static_cast<std::size_t>(bits + 7) / 8));
    return Response::Ok(std::move(answer));
  }
  auto bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(pair.get()));
  std::size_t size = (bits + 7) / 8;
  PutU32(answer, bits);
  Append(answer, BnBytes(KeyBn(pair.get(), OSSL_PKEY_PARAM_EC_PUB_X).get(), size));
  Append(answer, BnBytes(KeyBn(pair.get(), OSSL_PKEY_PARAM_EC_PUB_Y).get(), size));
  return Response::Ok(std::move(answer));
}

const Handler kHandlers[] = {
    {.ins = kInsExportSessionKey,
     .run = Guarded<ExportSessionKey>,
     .secrets = {.answer = "wrapped key"}},
    {.ins = kInsEncrypt, .run = Guarded<Encrypt>, .secrets = {.data = "public key and plaintext"}},
    {.ins = kInsDecrypt,
     .run = Guarded<Decrypt>,
     .secrets = {.data = "private key and cipher", .answer = "plaintext"}},
    {.ins = kInsAgreementData, .run = Guarded<AgreementData>},
    {.ins = kInsAgreementDataAndKey, .run = Guarded<AgreementDataAndKey>},
    {.ins = kInsKeyFromAgreement,
     .run = Guarded<KeyFromAgreementOrEcdh>,
     .secrets = {.data = "private key", .from = 56, .answer = "shared secret", .p2 = 1}},
    {.ins = kInsExportPublicKey, .run = Guarded<ExportPublicKey>},
};

} // namespace

const Family& EccExchangeFamily() {
  static const Family family{.name = "ecc exchange", .handlers = kHandlers};
  return family;
}

} // namespace kavu::softtoken
