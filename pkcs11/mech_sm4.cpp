// SPDX-License-Identifier: Apache-2.0
// SM4 with session keys: ECB, CBC and CBC with PKCS #7 padding, and the CBC-MAC. The token runs
// the cipher on a key set with SKF_SetSymmKey (one per algorithm, as the token keeps a key to
// the algorithm it came with); every call starts the token's stream afresh from the chaining
// value kept here, so that sessions and threads never share a stream, and the padding is done
// here.
#include "mechanisms.h"
#include "module.h"
#include "object_create.h"
#include "results.h"
#include "trace.h"

namespace kavu::p11 {
namespace {

// Runs SM4 on the token for session keys, and creates those keys. The factory functions check key
// and mechanism, then return a Sm4Cipher or one of the MAC classes, which reach the token through
// Module::symmetricKey; that loads the key on first use and caches the token's handle in the
// object. Sm4Cipher sends whole blocks as they arrive and carries the CBC chaining value between
// calls, while the MAC classes collect their input and call Mac once at the end. C_GenerateKey
// draws a random value and passes it to NewSecretKey, which also takes values from a template.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeySize = 16;
// A MAC's input is collected; the token takes whole blocks, at most this many per command.
constexpr std::size_t kMacPiece = 3984;
constexpr std::size_t kMaxMacInput = 1 << 20;

class Sm4Cipher final : public Cipher {
public:
  // The IV becomes the first chaining value. For ECB it is empty, and cbc_ keeps run from reading
  // chain_.
  Sm4Cipher(const TokenKey& key, CK_MECHANISM_TYPE mechanism, ByteSpan iv, bool encrypt)
      : key_(key), encrypt_(encrypt), cbc_(mechanism != CKM_KAVU_SM4_ECB),
        pad_(mechanism == CKM_KAVU_SM4_CBC_PAD), chain_(iv.begin(), iv.end()) {}

  // Counts the bytes already held as well: with 10 held and 10 more coming in, one block of 16 is
  // put out.
  CK_ULONG updateLength(CK_ULONG in) const override { return Processed(held_.size() + in); }
  CK_ULONG finalLength(CK_ULONG) const override { return pad_ ? kBlock : 0; }

  CK_RV update(ByteSpan in, Bytes* out) override {
    held_.insert(held_.end(), in.begin(), in.end());
    const std::size_t n = Processed(held_.size());
    out->clear();
    if (n == 0) return CKR_OK;
    Bytes blocks(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    return run(blocks, out);
  }

  CK_RV final(Bytes* out) override {
    out->clear();
    if (encrypt_) {
      if (!pad_) return held_.empty() ? CKR_OK : CKR_DATA_LEN_RANGE;
      // Full blocks have already gone, so 0 to 15 bytes are held and padding adds 1 to 16. With 5
      // held, 11 bytes of value 11 follow; with none held, a whole block of 16s is added, so that
      // decryption always finds padding to remove.
      const std::size_t fill = kBlock - held_.size() % kBlock;
      held_.insert(held_.end(), fill, static_cast<std::uint8_t>(fill));
      return run(held_, out);
    }
    if (!pad_) return held_.empty() ? CKR_OK : CKR_ENCRYPTED_DATA_LEN_RANGE;
    // Processed has kept back the last block, so exactly 16 bytes must be left. Fewer mean that
    // the ciphertext was empty or not a multiple of the block size.
    if (held_.size() != kBlock) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    Bytes plain;
    if (CK_RV rv = run(held_, &plain); rv != CKR_OK) return rv;
    const std::uint8_t fill = plain.back();
    // The last byte gives the padding length, which must be 1 to 16, and that many trailing bytes
    // must hold the same value. The loop tests good first, so a fill out of range is never used to
    // index plain.
    bool good = fill >= 1 && fill <= kBlock;
    for (std::size_t i = 0; good && i < fill; ++i)
      good = plain[kBlock - 1 - i] == fill;
    if (!good) return CKR_ENCRYPTED_DATA_INVALID;
    out->assign(plain.begin(), plain.end() - fill);
    return CKR_OK;
  }

private:
  // How many of `total` bytes are processed now: whole blocks, except that a decryption with
  // padding keeps its last block for the final call.
  std::size_t Processed(std::size_t total) const {
    // Taking one off the total keeps a full last block back: 32 bytes give 31 / 16 * 16 = 16, and
    // 33 give 32. The test for 16 or less also covers zero, where total - 1 would wrap round.
    if (!encrypt_ && pad_) return total <= kBlock ? 0 : (total - 1) / kBlock * kBlock;
    return total / kBlock * kBlock;
  }

  // Needs a non-empty whole number of blocks, which its callers see to, because the next chaining
  // value is taken from the last 16 bytes.
  CK_RV run(const Bytes& in, Bytes* out) {
    const SkfApi& skf = key_.module->skf();
    HANDLE key = nullptr;
    const ULONG alg = cbc_ ? SGD_SM4_CBC : SGD_SM4_ECB;
    if (CK_RV rv = key_.module->symmetricKey(*key_.slot, key_.handle, alg, &key); rv != CKR_OK)
      return rv;
    BLOCKCIPHERPARAM param{};
    if (cbc_) {
      std::memcpy(param.IV, chain_.data(), kBlock);
      param.IVLen = kBlock;
    }
    param.PaddingType = NO_PADDING;
    Bytes data = in;
    out->assign(in.size(), 0);
    ULONG size = static_cast<ULONG>(out->size());
    ULONG sar = encrypt_ ? skf.SKF_EncryptInit(key, param) : skf.SKF_DecryptInit(key, param);
    if (sar == SAR_OK) {
      sar = encrypt_ ? skf.SKF_Encrypt(key, data.data(), static_cast<ULONG>(data.size()),
                                       out->data(), &size)
                     : skf.SKF_Decrypt(key, data.data(), static_cast<ULONG>(data.size()),
                                       out->data(), &size);
    }
    if (sar != SAR_OK) return key_.failure(sar);
    if (size != in.size()) return CKR_DEVICE_ERROR;
    if (cbc_) {
      // CBC chains on ciphertext, which is the output when encrypting and the input when
      // decrypting. The value moves on only after success.
      const Bytes& cipher = encrypt_ ? *out : in;
      chain_.assign(cipher.end() - kBlock, cipher.end());
    }
    return CKR_OK;
  }

  TokenKey key_;
  bool encrypt_, cbc_, pad_;
  Bytes chain_;
  Bytes held_;
};

// The CBC-MAC of the collected input, its last block filled with zeros.
CK_RV Mac(const TokenKey& key, const Bytes& input, Bytes* out) {
  const SkfApi& skf = key.module->skf();
  HANDLE handle = nullptr;
  if (CK_RV rv = key.module->symmetricKey(*key.slot, key.handle, SGD_SM4_MAC, &handle);
      rv != CKR_OK)
    return rv;
  Bytes data = input;
  // Rounds up to whole blocks: 20 bytes become 32. Empty input would round to 0, so it is given
  // one block of zeros.
  data.resize(data.empty() ? kBlock : (data.size() + kBlock - 1) / kBlock * kBlock, 0);
  BLOCKCIPHERPARAM param{};
  HANDLE mac = nullptr;
  ULONG sar = skf.SKF_MacInit(handle, &param, &mac);
  if (sar != SAR_OK) return key.failure(sar);
  // The piece size is 249 blocks, so splitting keeps every update block-aligned. The loop stops at
  // the first error, and sar carries it past the steps below.
  for (std::size_t at = 0; sar == SAR_OK && at < data.size(); at += kMacPiece) {
    const std::size_t n = std::min(kMacPiece, data.size() - at);
    sar = skf.SKF_MacUpdate(mac, data.data() + at, static_cast<ULONG>(n));
  }
  BYTE value[kBlock] = {};
  ULONG size = sizeof value;
  if (sar == SAR_OK) sar = skf.SKF_MacFinal(mac, value, &size);
  // The MAC handle is closed on success and on failure alike, before sar is judged.
  skf.SKF_CloseHandle(mac);
  if (sar != SAR_OK) return key.failure(sar);
  if (size != kBlock) return CKR_DEVICE_ERROR;
  out->assign(value, value + kBlock);
  return CKR_OK;
}

class Sm4MacSign final : public Accumulator {
public:
  explicit Sm4MacSign(const TokenKey& key) : key_(key), input_(kMaxMacInput) {}
  CK_RV update(ByteSpan data) override { return input_.add(data); }
  CK_RV final(Bytes* out) override { return Mac(key_, input_.bytes(), out); }
  CK_ULONG length() const override { return kBlock; }

private:
  TokenKey key_;
  Collected input_;
};

class Sm4MacVerify final : public Verifier {
public:
  explicit Sm4MacVerify(const TokenKey& key) : key_(key), input_(kMaxMacInput) {}
  CK_RV update(ByteSpan data) override { return input_.add(data); }
  CK_RV final(ByteSpan signature) override {
    if (signature.size() != kBlock) return CKR_SIGNATURE_LEN_RANGE;
    Bytes mac;
    if (CK_RV rv = Mac(key_, input_.bytes(), &mac); rv != CKR_OK) return rv;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many bytes matched.
    return CRYPTO_memcmp(mac.data(), signature.data(), kBlock) == 0 ? CKR_OK
                                                                    : CKR_SIGNATURE_INVALID;
  }

private:
  TokenKey key_;
  Collected input_;
};

// The MAC factories pass mac as true, the cipher factories false. The CBC mechanisms must bring a
// 16-byte IV, which IvOf and run rely on; the others must bring no parameter.
CK_RV CheckSm4(const CK_MECHANISM& m, const TokenKey& key, bool mac) {
  if (key.key.kind != KeyKind::kSm4) return CKR_KEY_TYPE_INCONSISTENT;
  if (mac) {
    if (m.mechanism != CKM_KAVU_SM4_MAC) return CKR_MECHANISM_INVALID;
    return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
  }
  if (m.mechanism == CKM_KAVU_SM4_ECB)
    return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
  if (m.mechanism != CKM_KAVU_SM4_CBC && m.mechanism != CKM_KAVU_SM4_CBC_PAD)
    return CKR_MECHANISM_INVALID;
  return m.pParameter != nullptr && m.ulParameterLen == kBlock ? CKR_OK
                                                               : CKR_MECHANISM_PARAM_INVALID;
}

ByteSpan IvOf(const CK_MECHANISM& m) {
  return m.mechanism == CKM_KAVU_SM4_ECB ? ByteSpan{} : SpanOf(m.pParameter, m.ulParameterLen);
}

} // namespace

// Looks the object up by handle on each call, so a key no longer among the slot's objects yields
// CKR_KEY_HANDLE_INVALID even in the middle of an operation. Handles are cached per algorithm: a
// key used for both ECB and CBC is set twice, once under each identifier.
CK_RV Module::symmetricKey(Slot& slot, CK_OBJECT_HANDLE handle, ULONG algId, HANDLE* out) {
  auto it = slot.objects.find(handle);
  if (it == slot.objects.end() || it->second->key.kind != KeyKind::kSm4)
    return CKR_KEY_HANDLE_INVALID;
  Object& o = *it->second;
  auto key = o.skfKeys.find(algId);
  if (key != o.skfKeys.end()) {
    *out = key->second;
    return CKR_OK;
  }
  const Device* d = device(slot);
  if (d == nullptr) return CKR_DEVICE_REMOVED;
  BYTE value[kKeySize];
  std::memcpy(value, o.secret.data(), kKeySize);
  HANDLE h = nullptr;
  const ULONG sar = skf().SKF_SetSymmKey(d->handle, value, algId, &h);
  // The stack copy is wiped before the result is looked at, so the failure path clears it too.
  OPENSSL_cleanse(value, sizeof value);
  if (sar != SAR_OK) return skfFailure(slot, sar);
  o.skfKeys.emplace(algId, h);
  *out = h;
  return CKR_OK;
}

CK_RV Sm4Encryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm4(m, key, false); rv != CKR_OK) return rv;
  *out = std::make_unique<Sm4Cipher>(key, m.mechanism, IvOf(m), true);
  return CKR_OK;
}

CK_RV Sm4Decryptor(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm4(m, key, false); rv != CKR_OK) return rv;
  *out = std::make_unique<Sm4Cipher>(key, m.mechanism, IvOf(m), false);
  return CKR_OK;
}

CK_RV Sm4MacSigner(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm4(m, key, true); rv != CKR_OK) return rv;
  *out = std::make_unique<Sm4MacSign>(key);
  return CKR_OK;
}

CK_RV Sm4MacVerifier(const CK_MECHANISM& m, const TokenKey& key, std::unique_ptr<Operation>* out) {
  if (CK_RV rv = CheckSm4(m, key, true); rv != CKR_OK) return rv;
  *out = std::make_unique<Sm4MacVerify>(key);
  return CKR_OK;
}

// A non-null generated carries a value made by the token; null means that the value must come from
// CKA_VALUE in the template. All checks come before sessionObject is called, so a rejected
// template leaves no half-filled object behind.
CK_RV NewSecretKey(Module& m, Slot& slot, Session& session, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                   const Secret* generated, CK_OBJECT_HANDLE* out) {
  std::optional<CK_ULONG> cls, keyType, valueLen;
  std::optional<bool> token, isPrivate, sensitive, extractable;
  for (auto [type, value] : {std::pair{CKA_CLASS, &cls}, std::pair{CKA_KEY_TYPE, &keyType},
                             std::pair{CKA_VALUE_LEN, &valueLen}}) {
    if (CK_RV rv = TemplateUlong(t, n, type, value); rv != CKR_OK) return rv;
  }
  for (auto [type, value] :
       {std::pair{CKA_TOKEN, &token}, std::pair{CKA_PRIVATE, &isPrivate},
        std::pair{CKA_SENSITIVE, &sensitive}, std::pair{CKA_EXTRACTABLE, &extractable}}) {
    if (CK_RV rv = TemplateBool(t, n, type, value); rv != CKR_OK) return rv;
  }
  if (cls && *cls != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
  // A generated key's type is fixed by its mechanism, so only an imported one has to state it; if
  // given, it must still be SM4.
  if (!generated && !keyType) return CKR_TEMPLATE_INCOMPLETE;
  if (keyType && *keyType != CKK_KAVU_SM4) return CKR_ATTRIBUTE_VALUE_INVALID;
  // SKF keeps no secret keys: they live as long as the session.
  if (token.value_or(false)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (valueLen && *valueLen != kKeySize) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_ATTRIBUTE* value = FindInTemplate(t, n, CKA_VALUE);
  if (generated && value != nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (!generated && value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // symmetricKey copies 16 bytes out of the secret, so a shorter value must not get in.
  if (!generated && (value->pValue == nullptr || value->ulValueLen != kKeySize))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  if (isPrivate.value_or(false) && slot.login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;

  Object& o = m.sessionObject(slot, session.handle);
  o.objectClass = CKO_SECRET_KEY;
  o.key.kind = KeyKind::kSm4;
  o.secret.assign(generated ? generated->span() : SpanOf(value->pValue, value->ulValueLen));
  Attributes& a = o.attributes;
  const bool isSensitive = sensitive.value_or(false);
  const bool isExtractable = extractable.value_or(true);
  a.setUlong(CKA_CLASS, CKO_SECRET_KEY);
  a.setUlong(CKA_KEY_TYPE, CKK_KAVU_SM4);
  a.setBool(CKA_TOKEN, false);
  a.setBool(CKA_PRIVATE, isPrivate.value_or(false));
  a.setBool(CKA_MODIFIABLE, true);
  a.setBool(CKA_COPYABLE, false);
  a.setBool(CKA_DESTROYABLE, true);
  a.set(CKA_LABEL, {});
  a.set(CKA_ID, {});
  for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
    // A label or ID without a value pointer keeps the empty default set above.
    if (const CK_ATTRIBUTE* given = FindInTemplate(t, n, type); given && given->pValue)
      a.set(type, Bytes(static_cast<const std::uint8_t*>(given->pValue),
                        static_cast<const std::uint8_t*>(given->pValue) + given->ulValueLen));
  }
  a.set(CKA_START_DATE, {});
  a.set(CKA_END_DATE, {});
  for (CK_ATTRIBUTE_TYPE type : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY})
    a.setBool(type, true);
  for (CK_ATTRIBUTE_TYPE type :
       {CKA_WRAP, CKA_UNWRAP, CKA_DERIVE, CKA_TRUSTED, CKA_WRAP_WITH_TRUSTED})
    a.setBool(type, false);
  a.setBool(CKA_SENSITIVE, isSensitive);
  a.setBool(CKA_EXTRACTABLE, isExtractable);
  // An imported value was known outside the token, so it can claim neither always-sensitive nor
  // never-extractable, whatever the template says.
  a.setBool(CKA_ALWAYS_SENSITIVE, generated && isSensitive);
  a.setBool(CKA_NEVER_EXTRACTABLE, generated && !isExtractable);
  a.setBool(CKA_LOCAL, generated != nullptr);
  a.setUlong(CKA_KEY_GEN_MECHANISM, generated ? CKM_KAVU_SM4_KEY_GEN : CK_UNAVAILABLE_INFORMATION);
  a.setUlong(CKA_VALUE_LEN, kKeySize);
  // A value that may be read is read from o.secret: no copy of it stays in the attributes.
  if (isSensitive || !isExtractable) a.setSensitive(CKA_VALUE);
  *out = o.handle;
  return CKR_OK;
}

} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  KAVU_P11_TRACE(C_GenerateKey, hSession, pMechanism, pTemplate, ulCount, phKey);
  return Guarded([&](Module& m) -> CK_RV {
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0))
      return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    if (pMechanism->mechanism != CKM_KAVU_SM4_KEY_GEN) return CKR_MECHANISM_INVALID;
    if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const Device* d = m.device(*slot);
    if (d == nullptr) return CKR_DEVICE_REMOVED;
    Secret value(Bytes(kKeySize, 0));
    const ULONG sar = m.skf().SKF_GenRandom(d->handle, value.data(), kKeySize);
    if (sar != SAR_OK) return m.skfFailure(*slot, sar);
    // phKey is written only when NewSecretKey succeeds; after any failure the caller's variable
    // stays as it was.
    return NewSecretKey(m, *slot, *s, pTemplate, ulCount, &value, phKey);
  });
}

} // extern "C"
