// SPDX-License-Identifier: Apache-2.0
// The object model: attributes, the objects built from the token's containers and files, and
// the handles that stand for them.
#include "module.h"
#include "results.h"

#include <openssl/sha.h>

namespace kavu::p11 {
namespace {

constexpr std::size_t kPublicKeyBlobSize = sizeof(RSAPUBLICKEYBLOB);
constexpr CK_BBOOL kTrue = CK_TRUE;

// CKA_TOKEN is fixed to true here, so this suits token objects only. A Build function that needs
// another value must set it after this call, since the last set wins.
void Common(Attributes& a, CK_OBJECT_CLASS cls, bool isPrivate, bool destroyable,
            const std::string& label) {
  a.setUlong(CKA_CLASS, cls);
  a.setBool(CKA_TOKEN, true);
  a.setBool(CKA_PRIVATE, isPrivate);
  a.setBool(CKA_MODIFIABLE, false);
  a.setBool(CKA_COPYABLE, false);
  a.setBool(CKA_DESTROYABLE, destroyable);
  a.setText(CKA_LABEL, label);
}

// What a key of this kind and pair does.
struct Usage {
  // Named from the private key's side; the public key of the pair turns them into CKA_VERIFY and
  // CKA_ENCRYPT.
  bool sign, decrypt;
};
Usage UsageOf(KeyKind kind, bool signaturePair) {
  // A kEc192 key never decrypts, so its encryption pair ends up as {false, false}, while an RSA
  // encryption pair gets {false, true}.
  if (kind == KeyKind::kEc192) return {signaturePair, false};
  // The token signs with the signing pair only; both pairs decrypt.
  return {signaturePair, true};
}

} // namespace

// The private key of the signing pair in container "abc" becomes "KS:abc", its encryption twin
// "KE:abc". A file takes the default pair, so "abc" as a file is "DS:abc" and cannot collide with
// a container.
std::string Identity(Thing what, const std::string& name, bool signaturePair) {
  return std::string{static_cast<char>(what), signaturePair ? 'S' : 'E', ':'} + name;
}

// Storing a value also lifts a sensitive mark, so setSensitive has to come after set for the same
// type. The Build functions mark secret parts without storing any value for them.
void Attributes::set(CK_ATTRIBUTE_TYPE type, Bytes value) {
  values_[type] = std::move(value);
  sensitive_.erase(type);
}
void Attributes::setBool(CK_ATTRIBUTE_TYPE type, bool value) {
  set(type, Bytes{static_cast<std::uint8_t>(value ? CK_TRUE : CK_FALSE)});
}
void Attributes::setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  set(type, std::move(bytes));
}
void Attributes::setText(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  set(type, Bytes(value.begin(), value.end()));
}
const Bytes* Attributes::find(CK_ATTRIBUTE_TYPE type) const {
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : &it->second;
}
// An absent attribute, or one that is not exactly one byte long, reads as false. Start in
// operations.cpp relies on this: a public key has no CKA_SIGN at all and is therefore refused for
// signing.
bool Attributes::boolean(CK_ATTRIBUTE_TYPE type) const {
  const Bytes* v = find(type);
  return v != nullptr && v->size() == 1 && (*v)[0] != CK_FALSE;
}

// The last byte keeps the two pairs apart: "abc" is hashed as 61 62 63 01 for signing and 61 62 63
// 02 for encryption. Private key, public key and certificate of a pair share the result, which
// lets applications match them.
Bytes KeyPairId(const std::string& container, bool signaturePair) {
  Bytes input(container.begin(), container.end());
  input.push_back(signaturePair ? 1 : 2);
  Bytes id(SHA_DIGEST_LENGTH);
  SHA1(input.data(), input.size(), id.data());
  return id;
}

CK_KEY_TYPE KeyTypeOf(KeyKind kind) {
  switch (kind) {
  case KeyKind::kRsa:
    return CKK_RSA;
  case KeyKind::kEc192:
    return CKK_EC;
  case KeyKind::kSm2:
    return CKK_KAVU_SM2;
  default:
    return CKK_KAVU_SM4;
  }
}

// Reads objectClass, name, signaturePair and key from the object, so the caller must fill those
// first. `subject` is empty when the pair has no certificate.
void BuildKeyAttributes(Object& o, const Bytes& subject) {
  Attributes& a = o.attributes;
  const bool priv = o.objectClass == CKO_PRIVATE_KEY;
  Common(a, o.objectClass, priv, true, o.name);
  a.setUlong(CKA_KEY_TYPE, KeyTypeOf(o.key.kind));
  a.set(CKA_ID, KeyPairId(o.name, o.signaturePair));
  a.set(CKA_START_DATE, {});
  a.set(CKA_END_DATE, {});
  a.setBool(CKA_DERIVE, false);
  // PKCS #11 ties these two together: with CKA_LOCAL false, the generation mechanism has to read
  // as unavailable.
  a.setBool(CKA_LOCAL, false);
  a.setUlong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
  a.set(CKA_SUBJECT, subject);
  a.set(CKA_PUBLIC_KEY_INFO, SubjectPublicKeyInfo(o.key));
  const Usage usage = UsageOf(o.key.kind, o.signaturePair);
  if (priv) {
    a.setBool(CKA_SIGN, usage.sign);
    a.setBool(CKA_DECRYPT, usage.decrypt);
    a.setBool(CKA_SIGN_RECOVER, false);
    a.setBool(CKA_UNWRAP, false);
    a.setBool(CKA_SENSITIVE, true);
    a.setBool(CKA_EXTRACTABLE, false);
    a.setBool(CKA_ALWAYS_SENSITIVE, true);
    a.setBool(CKA_NEVER_EXTRACTABLE, true);
    a.setBool(CKA_WRAP_WITH_TRUSTED, false);
    a.setBool(CKA_ALWAYS_AUTHENTICATE, false);
  } else {
    a.setBool(CKA_VERIFY, usage.sign);
    a.setBool(CKA_ENCRYPT, usage.decrypt);
    a.setBool(CKA_VERIFY_RECOVER, false);
    a.setBool(CKA_WRAP, false);
    a.setBool(CKA_TRUSTED, false);
  }
  if (o.key.kind == KeyKind::kRsa) {
    a.set(CKA_MODULUS, o.key.modulus);
    a.set(CKA_PUBLIC_EXPONENT, o.key.exponent);
    a.setUlong(CKA_MODULUS_BITS, o.key.bits);
    if (priv) {
      // Only the mark is stored, so a reader can tell a secret component from an attribute the key
      // does not have.
      for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                  CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        a.setSensitive(t);
      }
    }
  } else {
    a.set(CKA_EC_PARAMS, EcParams(o.key.kind));
    a.set(CKA_EC_POINT, EcPoint(o.key));
    if (priv) a.setSensitive(CKA_VALUE);
  }
}

void BuildCertificateAttributes(Object& o, const CertificateFields& fields) {
  Attributes& a = o.attributes;
  Common(a, CKO_CERTIFICATE, false, false, o.name);
  a.setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  a.setBool(CKA_TRUSTED, false);
  a.setUlong(CKA_CERTIFICATE_CATEGORY, 0);
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(o.certificate.data(), o.certificate.size(), digest.data());
  // PKCS #11 defines a certificate's check value as the first three bytes of the SHA-1 of its
  // encoding.
  a.set(CKA_CHECK_VALUE, Bytes(digest.begin(), digest.begin() + 3));
  a.set(CKA_START_DATE, {});
  a.set(CKA_END_DATE, {});
  a.set(CKA_ID, KeyPairId(o.name, o.signaturePair));
  a.set(CKA_SUBJECT, fields.subject);
  a.set(CKA_ISSUER, fields.issuer);
  a.set(CKA_SERIAL_NUMBER, fields.serial);
  a.set(CKA_VALUE, o.certificate);
  a.set(CKA_URL, {});
  a.set(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
  a.set(CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
  a.setUlong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
  a.set(CKA_PUBLIC_KEY_INFO,
        fields.key.kind == KeyKind::kNone ? Bytes{} : SubjectPublicKeyInfo(fields.key));
}

void BuildDataAttributes(Object& o, const FILEATTRIBUTE& file) {
  Attributes& a = o.attributes;
  // Any read right other than "anyone" makes the object private, and visibleObject then hides it
  // until the user logs in.
  Common(a, CKO_DATA, file.ReadRights != SECURE_ANYONE_ACCOUNT, true, o.name);
  a.set(CKA_APPLICATION, {});
  a.set(CKA_OBJECT_ID, {});
}

const CK_ATTRIBUTE* FindInTemplate(CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                   CK_ATTRIBUTE_TYPE type) {
  // With duplicates the first entry wins. A count of 0 never touches the array, so a null template
  // is fine then.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attributes[i].type == type) return &attributes[i];
  }
  return nullptr;
}

// An absent attribute returns CKR_OK and leaves *value alone, so a default the caller put there
// stands. Check for an empty optional to tell "absent" from "false".
CK_RV TemplateBool(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                   std::optional<bool>* value) {
  const CK_ATTRIBUTE* a = FindInTemplate(attributes, count, type);
  if (a == nullptr) return CKR_OK;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  *value = *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
  return CKR_OK;
}

CK_RV TemplateUlong(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                    std::optional<CK_ULONG>* value) {
  const CK_ATTRIBUTE* a = FindInTemplate(attributes, count, type);
  if (a == nullptr) return CKR_OK;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG v;
  // Copied rather than dereferenced because the caller's pointer need not be aligned for a
  // CK_ULONG.
  std::memcpy(&v, a->pValue, sizeof v);
  *value = v;
  return CKR_OK;
}

// A present but zero-length attribute gives an empty string, not nullopt. The length comes from
// ulValueLen, as the text carries no terminator.
std::optional<std::string> TemplateText(CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                        CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* a = FindInTemplate(attributes, count, type);
  if (a == nullptr || (a->pValue == nullptr && a->ulValueLen != 0)) return std::nullopt;
  return std::string(static_cast<const char*>(a->pValue), a->ulValueLen);
}

// A known identity gets its old object back with attributes emptied and the generation brought up
// to date. Everything else in it (class, name, pair, key, certificate, skfKeys) carries over, so
// the caller must set again whatever may have changed.
Object& Module::tokenObject(Slot& slot, const std::string& identity) {
  auto it = slot.identities.find(identity);
  if (it != slot.identities.end()) {
    auto object = slot.objects.find(it->second);
    if (object != slot.objects.end()) {
      object->second->attributes = Attributes{};
      object->second->generation = slot.generation;
      return *object->second;
    }
  }
  auto object = std::make_unique<Object>();
  object->handle = nextObject++;
  object->generation = slot.generation;
  Object& ref = *object;
  slot.identities[identity] = ref.handle;
  slot.objects.emplace(ref.handle, std::move(object));
  return ref;
}

// Gets no identity and keeps generation 0; what spares it from the sweep in refreshObjects is its
// owner. With CK_INVALID_HANDLE as owner it would count as a token object and be swept.
Object& Module::sessionObject(Slot& slot, CK_SESSION_HANDLE owner) {
  auto object = std::make_unique<Object>();
  object->handle = nextObject++;
  object->session = owner;
  Object& ref = *object;
  slot.objects.emplace(ref.handle, std::move(object));
  return ref;
}

void Module::removeObject(Slot& slot, CK_OBJECT_HANDLE handle) {
  auto it = slot.objects.find(handle);
  if (it == slot.objects.end()) return;
  // The key handles are known only to this object, so they are closed before it is erased.
  // References to the object are dead afterwards.
  for (auto& [alg, key] : it->second->skfKeys)
    skf().SKF_CloseHandle(key);
  slot.objects.erase(it);
  for (auto id = slot.identities.begin(); id != slot.identities.end();) {
    id = id->second == handle ? slot.identities.erase(id) : std::next(id);
  }
}

// A private object gives the same nullptr as an unknown handle, so a caller without a user login
// cannot learn that it exists.
Object* Module::visibleObject(Slot& slot, CK_OBJECT_HANDLE handle) {
  auto it = slot.objects.find(handle);
  if (it == slot.objects.end()) return nullptr;
  if (it->second->isPrivate() && slot.login != CKU_USER) return nullptr;
  return it->second.get();
}

CK_RV Module::sessionAndObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Session** s,
                               Slot** slot, Object** o) {
  if (CK_RV rv = this->session(session, s, slot); rv != CKR_OK) return rv;
  *o = visibleObject(**slot, object);
  return *o != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

// Opened handles are cached per name and belong to slot.containers: callers must not close them
// but go through closeContainer. A failed open caches nothing, so the next call tries again.
CK_RV Module::container(Slot& slot, const std::string& name, HCONTAINER* out) {
  auto it = slot.containers.find(name);
  if (it != slot.containers.end()) {
    *out = it->second;
    return CKR_OK;
  }
  std::string text = name;
  HCONTAINER h = nullptr;
  const ULONG sar = skf().SKF_OpenContainer(slot.app, text.data(), &h);
  if (sar != SAR_OK) return skfFailure(slot, sar);
  slot.containers.emplace(name, h);
  *out = h;
  return CKR_OK;
}

void Module::closeContainer(Slot& slot, const std::string& name) {
  auto it = slot.containers.find(name);
  if (it == slot.containers.end()) return;
  skf().SKF_CloseContainer(it->second);
  slot.containers.erase(it);
}

CK_RV Module::addContainerObjects(Slot& slot, const std::string& name) {
  HCONTAINER h = nullptr;
  if (CK_RV rv = container(slot, name, &h); rv != CKR_OK) return rv;
  ULONG type = 0;
  ULONG sar = skf().SKF_GetContainerType(h, &type);
  if (sar != SAR_OK) return skfFailure(slot, sar);
  if (type != CONTAINER_TYPE_RSA && type != CONTAINER_TYPE_ECC) return CKR_OK;
  for (const bool pair : {true, false}) {
    // One buffer, sized by the RSA blob, serves both key types, so the ECC blob copied out below
    // must not be larger. The length is set anew for each pair because the export call overwrites
    // it.
    BYTE blob[kPublicKeyBlobSize] = {};
    ULONG blobLen = sizeof blob;
    sar = skf().SKF_ExportPublicKey(h, pair ? TRUE : FALSE, blob, &blobLen);
    if (sar != SAR_OK) {
      // A container without this pair; unless the device went.
      if (CK_RV rv = skfFailure(slot, sar); rv == CKR_DEVICE_REMOVED) return rv;
      continue;
    }
    std::optional<PublicKey> key;
    if (type == CONTAINER_TYPE_RSA) {
      RSAPUBLICKEYBLOB rsa;
      std::memcpy(&rsa, blob, sizeof rsa);
      key = FromRsaBlob(rsa);
    } else {
      ECCPUBLICKEYBLOB ecc;
      std::memcpy(&ecc, blob, sizeof ecc);
      key = FromEccBlob(ecc);
    }
    // A public key that cannot be converted drops the whole pair, its certificate included.
    if (!key) continue;

    // Filled from the certificate, which is handled before the keys so that both of them can carry
    // its subject.
    Bytes subject;
    ULONG certLen = 0;
    if (skf().SKF_ExportCertificate(h, pair ? TRUE : FALSE, nullptr, &certLen) == SAR_OK &&
        certLen > 0) {
      Bytes der(certLen);
      if (skf().SKF_ExportCertificate(h, pair ? TRUE : FALSE, der.data(), &certLen) == SAR_OK &&
          certLen <= der.size()) {
        der.resize(certLen);
        if (auto fields = ParseCertificate(der)) {
          Object& cert = tokenObject(slot, Identity(Thing::kCertificate, name, pair));
          cert.objectClass = CKO_CERTIFICATE;
          cert.name = name;
          cert.signaturePair = pair;
          cert.key = fields->key;
          cert.certificate = std::move(der);
          BuildCertificateAttributes(cert, *fields);
          subject = fields->subject;
        }
      }
    }
    for (const CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      Object& o = tokenObject(
          slot,
          Identity(cls == CKO_PRIVATE_KEY ? Thing::kPrivateKey : Thing::kPublicKey, name, pair));
      o.objectClass = cls;
      o.name = name;
      o.signaturePair = pair;
      o.key = *key;
      BuildKeyAttributes(o, subject);
    }
  }
  return CKR_OK;
}

CK_RV Module::refreshObjects(Slot& slot) {
  // Both lists are read before the generation moves, so a failure while listing leaves the
  // existing objects and handles as they were.
  if (slot.application.empty()) return CKR_OK;
  std::vector<std::string> names;
  ULONG sar = ReadNames(
      [&](LPSTR list, ULONG* size) { return skf().SKF_EnumContainer(slot.app, list, size); },
      &names);
  if (sar != SAR_OK) return skfFailure(slot, sar);
  std::vector<std::string> files;
  sar = ReadNames(
      [&](LPSTR list, ULONG* size) { return skf().SKF_EnumFiles(slot.app, list, size); }, &files);
  if (sar != SAR_OK) return skfFailure(slot, sar);

  // Objects are made afresh; the handles of those still there stay.
  ++slot.generation;
  std::vector<std::string> gone;
  for (auto it = slot.containers.begin(); it != slot.containers.end(); ++it) {
    if (std::find(names.begin(), names.end(), it->first) == names.end()) gone.push_back(it->first);
  }
  for (const std::string& name : gone)
    closeContainer(slot, name);
  for (const std::string& name : names) {
    // Any other failure skips just this container: its objects keep the old generation and go in
    // the sweep below. On device removal the sweep is not reached.
    if (CK_RV rv = addContainerObjects(slot, name); rv != CKR_OK) {
      if (rv == CKR_DEVICE_REMOVED) return rv;
    }
  }
  for (const std::string& name : files) {
    std::string text = name;
    FILEATTRIBUTE file{};
    sar = skf().SKF_GetFileInfo(slot.app, text.data(), &file);
    if (sar != SAR_OK) {
      if (CK_RV rv = skfFailure(slot, sar); rv == CKR_DEVICE_REMOVED) return rv;
      continue;
    }
    Object& o = tokenObject(slot, Identity(Thing::kFile, name));
    o.objectClass = CKO_DATA;
    o.name = name;
    BuildDataAttributes(o, file);
  }
  // Token objects whose thing is no longer on the token go.
  std::vector<CK_OBJECT_HANDLE> stale;
  // Handles are gathered first because removeObject erases from the map being walked here.
  for (const auto& [handle, object] : slot.objects) {
    if (!object->isSessionObject() && object->generation != slot.generation)
      stale.push_back(handle);
  }
  for (CK_OBJECT_HANDLE h : stale)
    removeObject(slot, h);
  return CKR_OK;
}

} // namespace kavu::p11
