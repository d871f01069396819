// SPDX-License-Identifier: Apache-2.0
// The object entry points: searching, reading attributes, creating certificates and data
// objects (secret and private keys are made by their families), destroying what the token can
// remove.
#include "module.h"
#include "object_create.h"
#include "results.h"
#include "trace.h"

namespace kavu::p11 {
namespace {

constexpr std::size_t kMaxFileName = MAX_FILE_NAME_SIZE;
// The limit itself is allowed: 65535 bytes pass and 65536 are refused. CreateCertificate holds
// certificates to it as well.
constexpr std::size_t kMaxFileSize = 0xFFFF; // file offsets travel in 16 bits

CK_RV ReadFileValue(Module& m, Slot& slot, const Object& o, Secret* out) {
  // A copy, because the SKF calls take the name as a non-const pointer.
  std::string name = o.name;
  FILEATTRIBUTE file{};
  ULONG sar = m.skf().SKF_GetFileInfo(slot.app, name.data(), &file);
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  Bytes value(file.FileSize);
  ULONG got = file.FileSize;
  // An empty file is not read at all; its value is simply empty.
  if (!value.empty()) {
    sar = m.skf().SKF_ReadFile(slot.app, name.data(), 0, file.FileSize, value.data(), &got);
    if (sar != SAR_OK) return m.skfFailure(slot, sar);
    // The token may return fewer bytes than the file information announced, and the value is cut
    // to those. The minimum keeps a larger count from growing it past what was read.
    value.resize(std::min<std::size_t>(got, value.size()));
  }
  // A private file's contents are wiped with the value.
  out->assign(value);
  OPENSSL_cleanse(value.data(), value.size());
  return CKR_OK;
}

// The value of one attribute: CKR_OK with it, CKR_ATTRIBUTE_SENSITIVE or
// CKR_ATTRIBUTE_TYPE_INVALID, or the failure of reading it from the token. The value may be a
// secret (a secret key's, a private file's): it is wiped when it goes.
CK_RV ValueOf(Module& m, Slot& slot, const Object& o, CK_ATTRIBUTE_TYPE type, Secret* out) {
  // The contents of a token data object are not among its attributes, so each request for them
  // reads the file from the token.
  if (o.objectClass == CKO_DATA && type == CKA_VALUE && !o.isSessionObject())
    return ReadFileValue(m, slot, o, out);
  // Must stand before the secret key branch below, or the value of a sensitive key would be handed
  // out.
  if (o.attributes.sensitive(type)) return CKR_ATTRIBUTE_SENSITIVE;
  // A secret key that may be read has its value in its Secret only.
  if (o.objectClass == CKO_SECRET_KEY && type == CKA_VALUE) {
    out->assign(o.secret.span());
    return CKR_OK;
  }
  const Bytes* v = o.attributes.find(type);
  if (v == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  out->assign(*v);
  return CKR_OK;
}

// The return code and the match are separate: an attribute that is absent, sensitive or unreadable
// only makes the object not match, and the search goes on. A removed device ends it. A template of
// no attributes matches every object.
CK_RV Matches(Module& m, Slot& slot, const Object& o, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
              bool* matches) {
  *matches = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    Secret value;
    const CK_RV rv = ValueOf(m, slot, o, pTemplate[i].type, &value);
    if (rv == CKR_DEVICE_REMOVED) return rv;
    // Lengths are compared before the bytes, so memcmp stays within both buffers. An empty value
    // matches an entry of length 0, whose pValue may be null.
    if (rv != CKR_OK || value.size() != pTemplate[i].ulValueLen ||
        (!value.empty() && std::memcmp(value.data(), pTemplate[i].pValue, value.size()) != 0)) {
      return CKR_OK;
    }
  }
  *matches = true;
  return CKR_OK;
}

CK_RV CreateData(Module& m, Slot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE* out) {
  std::optional<bool> isPrivate;
  if (CK_RV rv = TemplateBool(t, n, CKA_PRIVATE, &isPrivate); rv != CKR_OK) return rv;
  std::optional<std::string> name = TemplateText(t, n, CKA_LABEL);
  if (!name) return CKR_TEMPLATE_INCOMPLETE;
  // A NUL inside the label would end the name early in the SKF calls, which take it as a C string,
  // and the file would not bear the label asked for.
  if (name->empty() || name->size() > kMaxFileName || name->find('\0') != std::string::npos)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  std::optional<std::string> value = TemplateText(t, n, CKA_VALUE);
  // A template without CKA_VALUE makes an empty file.
  Bytes data = value ? Bytes(value->begin(), value->end()) : Bytes{};
  if (data.size() > kMaxFileSize) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Files are written with the user's rights (and read with them when private): the token
  // would make the file and then refuse to fill it or to remove it again.
  if (slot.login != CKU_USER && (isPrivate.value_or(false) || !data.empty()))
    return CKR_USER_NOT_LOGGED_IN;

  // This record supplies the rights and size for the token and later the object's attributes, so
  // the new file need not be asked for them. The length check above bounds the name copied into
  // it.
  FILEATTRIBUTE file{};
  std::memcpy(file.FileName, name->data(), name->size());
  file.FileSize = static_cast<ULONG>(data.size());
  // Without CKA_PRIVATE the object is public: anyone may read the file, while writing still takes
  // the user's login.
  file.ReadRights = isPrivate.value_or(false) ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
  file.WriteRights = SECURE_USER_ACCOUNT;
  std::string text = *name;
  ULONG sar = m.skf().SKF_CreateFile(slot.app, text.data(), file.FileSize, file.ReadRights,
                                     file.WriteRights);
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  if (!data.empty()) {
    sar = m.skf().SKF_WriteFile(slot.app, text.data(), 0, data.data(), file.FileSize);
    if (sar != SAR_OK) {
      // Nothing is left half made.
      m.skf().SKF_DeleteFile(slot.app, text.data());
      // The caller gets the failure of the write; the result of the delete is ignored.
      return m.skfFailure(slot, sar);
    }
  }
  // The object is registered only after the token has taken the file and its contents, so a
  // failure above leaves no handle behind.
  Object& o = m.tokenObject(slot, Identity(Thing::kFile, *name));
  o.objectClass = CKO_DATA;
  o.name = *name;
  BuildDataAttributes(o, file);
  *out = o.handle;
  return CKR_OK;
}

CK_RV CreateCertificate(Module& m, Slot& slot, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                        CK_OBJECT_HANDLE* out) {
  std::optional<CK_ULONG> type;
  if (CK_RV rv = TemplateUlong(t, n, CKA_CERTIFICATE_TYPE, &type); rv != CKR_OK) return rv;
  // A missing certificate type is accepted and treated as X.509.
  if (type && *type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::optional<std::string> value = TemplateText(t, n, CKA_VALUE);
  if (!value) return CKR_TEMPLATE_INCOMPLETE;
  Bytes der(value->begin(), value->end());
  std::optional<CertificateFields> fields = ParseCertificate(der);
  if (!fields || fields->key.kind == KeyKind::kNone || der.size() > kMaxFileSize)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  // The certificate goes into the container whose key pair it certifies.
  if (CK_RV rv = m.refreshObjects(slot); rv != CKR_OK) return rv;
  const Object* pair = nullptr;
  // The match is by public key, whatever label or ID the template gives. The loop does not stop at
  // the first match, so if several pairs hold the same key, the one with the highest handle is
  // taken.
  for (const auto& [handle, o] : slot.objects) {
    if (!o->isSessionObject() && o->objectClass == CKO_PUBLIC_KEY && o->key == fields->key)
      pair = o.get();
  }
  if (pair == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Copied out of the object, so nothing below depends on that pointer while the container's
  // objects are added again.
  const std::string name = pair->name;
  const bool signaturePair = pair->signaturePair;
  HCONTAINER h = nullptr;
  if (CK_RV rv = m.container(slot, name, &h); rv != CKR_OK) return rv;
  const ULONG sar = m.skf().SKF_ImportCertificate(h, signaturePair ? TRUE : FALSE, der.data(),
                                                  static_cast<ULONG>(der.size()));
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  // The container is read again so that the certificate becomes an object; only then can its
  // handle be looked up.
  if (CK_RV rv = m.addContainerObjects(slot, name); rv != CKR_OK) return rv;
  *out = slot.handleOf(Thing::kCertificate, name, signaturePair);
  // The token accepted the import, but the certificate did not turn up in the container: there is
  // no handle to return, so this is reported as a device error.
  return *out != CK_INVALID_HANDLE ? CKR_OK : CKR_DEVICE_ERROR;
}

// Keys go with their container, which SKF removes only as a whole: a key is destroyed when its
// pair is the container's last.
CK_RV DestroyKey(Module& m, Slot& slot, const Object& key) {
  // This must be a copy: the loop below removes the object that `key` refers to and goes on using
  // the name.
  const std::string name = key.name;
  // The negated flag looks for the container's other pair. With a signature pair and an exchange
  // pair present, destroying a key of either is refused, since deleting the container would take
  // both.
  if (slot.handleOf(Thing::kPrivateKey, name, !key.signaturePair) != CK_INVALID_HANDLE ||
      slot.handleOf(Thing::kPublicKey, name, !key.signaturePair) != CK_INVALID_HANDLE) {
    return CKR_ACTION_PROHIBITED;
  }
  // The slot keeps container handles open for reuse; this one must go before its container does,
  // or a later call could find a handle to something deleted.
  m.closeContainer(slot, name);
  std::string text = name;
  const ULONG sar = m.skf().SKF_DeleteContainer(slot.app, text.data());
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  // Both halves of the pair and any certificate went with the container, so destroying the public
  // key also ends the private key's handle, and the other way round.
  for (const Thing what : {Thing::kPrivateKey, Thing::kPublicKey, Thing::kCertificate}) {
    for (const bool pair : {true, false}) {
      if (CK_OBJECT_HANDLE h = slot.handleOf(what, name, pair); h != CK_INVALID_HANDLE)
        m.removeObject(slot, h);
    }
  }
  return CKR_OK;
}

} // namespace
} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  KAVU_P11_TRACE(C_FindObjectsInit, hSession, pTemplate, ulCount);
  return Guarded([&](Module& m) -> CK_RV {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    // Each value compared is read: one that is not there has no length.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    }
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    // A session runs one search at a time; C_FindObjectsFinal must end it before another starts.
    if (s->find.active) return CKR_OPERATION_ACTIVE;
    // The search works on a fresh look at the token, so files and containers changed since the
    // last look are taken into account.
    if (CK_RV rv = m.refreshObjects(*slot); rv != CKR_OK) return rv;
    // Built aside and moved into the session at the end, so a failure on the way leaves no
    // half-filled search active.
    FindState find;
    find.active = true;
    for (const auto& [handle, object] : slot->objects) {
      if (m.visibleObject(*slot, handle) == nullptr) continue;
      bool matches = false;
      if (CK_RV rv = Matches(m, *slot, *object, pTemplate, ulCount, &matches); rv != CKR_OK)
        return rv;
      // Handles are kept, not pointers: an object destroyed before C_FindObjects returns it leaves
      // only a handle that no longer resolves.
      if (matches) find.results.push_back(handle);
    }
    s->find = std::move(find);
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  KAVU_P11_TRACE(C_FindObjects, hSession, phObject, ulMaxObjectCount, pulObjectCount);
  return Guarded([&](Module& m) -> CK_RV {
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    if (!s->find.active) return CKR_OPERATION_NOT_INITIALIZED;
    FindState& f = s->find;
    CK_ULONG n = 0;
    // With 5 results and room for 2, successive calls return 2, 2, 1 and then 0 handles. The count
    // of 0 tells the application that the search is exhausted; it stays active until
    // C_FindObjectsFinal.
    while (n < ulMaxObjectCount && f.next < f.results.size())
      phObject[n++] = f.results[f.next++];
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  KAVU_P11_TRACE(C_FindObjectsFinal, hSession);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    if (!s->find.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Drops the remaining results and clears the active flag, so C_FindObjectsInit works again.
    s->find = FindState{};
    return CKR_OK;
  });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  KAVU_P11_TRACE(C_GetAttributeValue, hSession, hObject, pTemplate, ulCount);
  return Guarded([&](Module& m) -> CK_RV {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    Object* o = nullptr;
    if (CK_RV rv = m.sessionAndObject(hSession, hObject, &s, &slot, &o); rv != CKR_OK) return rv;
    // Holds the latest per-attribute failure while the remaining attributes are still served. A
    // sensitive attribute followed by a buffer too small returns CKR_BUFFER_TOO_SMALL, and both
    // lengths are marked unavailable.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      Secret value;
      const CK_RV rv = ValueOf(m, *slot, *o, a.type, &value);
      if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = rv;
      } else if (rv != CKR_OK) {
        // A failure to read the token ends the call at once; entries before this one are already
        // filled in.
        return rv;
      } else if (a.pValue == nullptr) {
        a.ulValueLen = value.size();
      } else if (a.ulValueLen >= value.size()) {
        if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
        a.ulValueLen = value.size();
      } else {
        // The needed size is not given here: a 10-byte label with a 4-byte buffer gets the
        // unavailable mark, and the caller learns the 10 by asking with a null pValue.
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_BUFFER_TOO_SMALL;
      }
    }
    return result;
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  KAVU_P11_TRACE(C_SetAttributeValue, hSession, hObject, pTemplate, ulCount);
  return Guarded([&](Module& m) -> CK_RV {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    Object* o = nullptr;
    if (CK_RV rv = m.sessionAndObject(hSession, hObject, &s, &slot, &o); rv != CKR_OK) return rv;
    // Token objects are what the token says they are; a session key's names may change.
    if (!o->isSessionObject()) return CKR_ACTION_PROHIBITED;
    // The whole template is checked before the second loop changes anything, so a refused entry
    // leaves all the attributes as they were.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      if (pTemplate[i].type != CKA_LABEL && pTemplate[i].type != CKA_ID)
        return CKR_ATTRIBUTE_READ_ONLY;
      if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      // A null pValue has passed the check above only with length 0, which gives an empty range
      // and so sets an empty value.
      const auto* p = static_cast<const std::uint8_t*>(pTemplate[i].pValue);
      o->attributes.set(pTemplate[i].type, Bytes(p, p + pTemplate[i].ulValueLen));
    }
    return CKR_OK;
  });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  KAVU_P11_TRACE(C_GetObjectSize, hSession, hObject, pulSize);
  return Guarded([&](Module& m) -> CK_RV {
    if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    Object* o = nullptr;
    // The size is never known, but a bad session or object handle still gets its own error.
    if (CK_RV rv = m.sessionAndObject(hSession, hObject, &s, &slot, &o); rv != CKR_OK) return rv;
    *pulSize = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
  });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  KAVU_P11_TRACE(C_CopyObject, hSession, hObject, pTemplate, ulCount, phNewObject);
  return Guarded([&](Module& m) -> CK_RV {
    if (phNewObject == nullptr || (pTemplate == nullptr && ulCount != 0)) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    Object* o = nullptr;
    if (CK_RV rv = m.sessionAndObject(hSession, hObject, &s, &slot, &o); rv != CKR_OK) return rv;
    // No object can be copied; the checks above only let wrong arguments and handles be reported
    // first.
    return CKR_ACTION_PROHIBITED;
  });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  KAVU_P11_TRACE(C_CreateObject, hSession, pTemplate, ulCount, phObject);
  return Guarded([&](Module& m) -> CK_RV {
    if (pTemplate == nullptr || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    std::optional<CK_ULONG> cls;
    std::optional<bool> token;
    if (CK_RV rv = TemplateUlong(pTemplate, ulCount, CKA_CLASS, &cls); rv != CKR_OK) return rv;
    if (CK_RV rv = TemplateBool(pTemplate, ulCount, CKA_TOKEN, &token); rv != CKR_OK) return rv;
    if (!cls) return CKR_TEMPLATE_INCOMPLETE;
    // Handled before the token checks below, so this function asks neither a read/write session
    // nor an initialised token for a secret key.
    if (*cls == CKO_SECRET_KEY)
      return NewSecretKey(m, *slot, *s, pTemplate, ulCount, nullptr, phObject);
    // Public keys end here as well: they come to the token only as part of a pair.
    if (*cls != CKO_DATA && *cls != CKO_CERTIFICATE && *cls != CKO_PRIVATE_KEY)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // The rest live on the token, in files and containers.
    if (!token.value_or(false)) return CKR_TEMPLATE_INCONSISTENT;
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    // An empty application name means the token is not initialised, so it has no place for files
    // or containers.
    if (slot->application.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    if (*cls == CKO_DATA) return CreateData(m, *slot, pTemplate, ulCount, phObject);
    if (*cls == CKO_CERTIFICATE) return CreateCertificate(m, *slot, pTemplate, ulCount, phObject);
    return ImportPrivateKey(m, *slot, pTemplate, ulCount, phObject);
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  KAVU_P11_TRACE(C_DestroyObject, hSession, hObject);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    Object* o = nullptr;
    if (CK_RV rv = m.sessionAndObject(hSession, hObject, &s, &slot, &o); rv != CKR_OK) return rv;
    // Session objects live in the module alone, so a read-only session may destroy them and the
    // token is not called.
    if (o->isSessionObject()) {
      m.removeObject(*slot, hObject);
      return CKR_OK;
    }
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    // A certificate is not removed by itself; it goes when DestroyKey deletes its container.
    if (o->objectClass == CKO_CERTIFICATE) return CKR_ACTION_PROHIBITED;
    if (o->objectClass == CKO_DATA) {
      std::string name = o->name;
      const ULONG sar = m.skf().SKF_DeleteFile(slot->app, name.data());
      // The object is dropped only after the token has deleted the file, so after a failure its
      // handle stays valid.
      if (sar != SAR_OK) return m.skfFailure(*slot, sar);
      m.removeObject(*slot, hObject);
      return CKR_OK;
    }
    return DestroyKey(m, *slot, *o);
  });
}

} // extern "C"
