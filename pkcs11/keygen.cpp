// SPDX-License-Identifier: Apache-2.0
// Key pairs made by the token: each in a container of its own, named by CKA_LABEL, as the
// container's signing pair (RSA 1024 or 2048 bits, the 192-bit curve, SM2).
#include "module.h"
#include "object_create.h"
#include "results.h"
#include "trace.h"

#include <openssl/rand.h>

namespace kavu::p11 {
namespace {

// Has the token generate a key pair in a container and returns handles to the two resulting
// objects. C_GenerateKeyPair reads the kind and size from the mechanism and public template,
// checks both templates, the session and the login, and only then turns to the container.
// KeyContainerName picks the name, OpenKeyContainer finds or creates an empty container under it,
// and Generate fills it. The made flag carries over whether this call set out to create the
// container, which decides if UndoContainer removes it after a failure.
constexpr std::size_t kMaxContainerName = 64;
const std::uint8_t kF4[] = {0x01, 0x00, 0x01};

// False can mean an absent name or a failed listing, so callers have to look at *sar before they
// rely on it.
bool ListHas(Module& m, Slot& slot, const std::string& name, ULONG* sar) {
  std::vector<std::string> names;
  *sar = ReadNames(
      [&](LPSTR list, ULONG* size) { return m.skf().SKF_EnumContainer(slot.app, list, size); },
      &names);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A template's class and key type must be those of the keys made.
CK_RV CheckTemplate(CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  // Empty optionals stand for attributes the template leaves out, which are accepted; only a value
  // that contradicts the request is refused.
  std::optional<CK_ULONG> givenClass, givenType;
  std::optional<bool> token;
  if (CK_RV rv = TemplateUlong(t, n, CKA_CLASS, &givenClass); rv != CKR_OK) return rv;
  if (CK_RV rv = TemplateUlong(t, n, CKA_KEY_TYPE, &givenType); rv != CKR_OK) return rv;
  if (CK_RV rv = TemplateBool(t, n, CKA_TOKEN, &token); rv != CKR_OK) return rv;
  if ((givenClass && *givenClass != cls) || (givenType && *givenType != keyType))
    return CKR_TEMPLATE_INCONSISTENT;
  // Key pairs live in the token's containers.
  if (token && !*token) return CKR_TEMPLATE_INCONSISTENT;
  return CKR_OK;
}

struct Request {
  KeyKind kind = KeyKind::kNone;
  CK_ULONG bits = 0;
};

CK_RV ReadRequest(CK_MECHANISM_TYPE mechanism, CK_ATTRIBUTE_PTR pub, CK_ULONG n, Request* r) {
  const CK_ATTRIBUTE* params = FindInTemplate(pub, n, CKA_EC_PARAMS);
  // A missing, null or unserved curve comes out as kNone, which matches neither of the curves
  // compared below.
  auto curve = [&]() {
    return params && params->pValue ? CurveOfParams(SpanOf(params->pValue, params->ulValueLen))
                                    : KeyKind::kNone;
  };
  switch (mechanism) {
  case CKM_RSA_PKCS_KEY_PAIR_GEN: {
    std::optional<CK_ULONG> bits;
    if (CK_RV rv = TemplateUlong(pub, n, CKA_MODULUS_BITS, &bits); rv != CKR_OK) return rv;
    if (!bits) return CKR_TEMPLATE_INCOMPLETE;
    // FromRsaBlob accepts the same two sizes, so a size added here alone would make keys whose
    // blobs it turns down.
    if (*bits != 1024 && *bits != 2048) return CKR_KEY_SIZE_RANGE;
    // The token makes keys with the exponent 65537.
    if (const CK_ATTRIBUTE* e = FindInTemplate(pub, n, CKA_PUBLIC_EXPONENT)) {
      // Leading zeros don't matter: 00 01 00 01 becomes 01 00 01 and passes. A null value is read
      // as empty, becomes 00 00 00 and is refused.
      std::optional<Bytes> value = FixedSize(SpanOf(e->pValue, e->pValue ? e->ulValueLen : 0), 3);
      if (!value || !std::equal(value->begin(), value->end(), std::begin(kF4)))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *r = {KeyKind::kRsa, *bits};
    return CKR_OK;
  }
  case CKM_EC_KEY_PAIR_GEN:
    if (params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (curve() != KeyKind::kEc192) return CKR_ATTRIBUTE_VALUE_INVALID;
    *r = {KeyKind::kEc192, 192};
    return CKR_OK;
  case CKM_KAVU_SM2_KEY_PAIR_GEN:
    // The mechanism already implies the curve, so the parameters may be left out, but if given
    // they must name SM2.
    if (params != nullptr && curve() != KeyKind::kSm2) return CKR_ATTRIBUTE_VALUE_INVALID;
    *r = {KeyKind::kSm2, 256};
    return CKR_OK;
  default:
    return CKR_MECHANISM_INVALID;
  }
}

ULONG Generate(const SkfApi& skf, HCONTAINER h, const Request& r) {
  if (r.kind == KeyKind::kRsa) {
    // The SKF call needs somewhere to write the public key; this copy is dropped, and the caller
    // registers the pair by container name.
    RSAPUBLICKEYBLOB blob{};
    return skf.SKF_GenRSAKeyPair(h, static_cast<ULONG>(r.bits), &blob);
  }
  ECCPUBLICKEYBLOB blob{};
  return skf.SKF_GenECCKeyPair(h, r.kind == KeyKind::kSm2 ? SGD_SM2_1 : KAVU_ALG_ECC192, &blob);
}

} // namespace

CK_RV KeyContainerName(Module& m, Slot& slot, CK_ATTRIBUTE_PTR privateTemplate,
                       CK_ULONG privateCount, CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                       std::string* name) {
  // The private template's label wins; the public one counts only when the private template yields
  // none.
  std::optional<std::string> label = TemplateText(privateTemplate, privateCount, CKA_LABEL);
  if (!label) label = TemplateText(publicTemplate, publicCount, CKA_LABEL);
  if (label) {
    // The name goes to SKF as a C string, so an embedded NUL would cut it short and the container
    // would differ from the name recorded in the slot. 64 bytes pass, 65 don't.
    if (label->empty() || label->size() > kMaxContainerName ||
        label->find('\0') != std::string::npos) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    *name = *label;
    return CKR_OK;
  }
  // Draws names until one is free. The bytes 0a 1b 2c 3d give key-0a1b2c3d, whose 12 characters
  // and terminator fit in text.
  for (;;) {
    std::uint8_t random[4];
    if (RAND_bytes(random, sizeof random) != 1) return CKR_GENERAL_ERROR;
    char text[16];
    std::snprintf(text, sizeof text, "key-%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3]);
    ULONG sar = SAR_OK;
    if (!ListHas(m, slot, text, &sar)) {
      if (sar != SAR_OK) return m.skfFailure(slot, sar);
      *name = text;
      return CKR_OK;
    }
  }
}

CK_RV OpenKeyContainer(Module& m, Slot& slot, const std::string& name, bool* made,
                       HCONTAINER* out) {
  ULONG sar = SAR_OK;
  const bool exists = ListHas(m, slot, name, &sar);
  // The caller's made is still false on this return, so its cleanup leaves the token's containers
  // alone.
  if (sar != SAR_OK) return m.skfFailure(slot, sar);
  *made = !exists;
  if (exists) {
    // Keys are never replaced: a container is taken only while it holds none.
    if (CK_RV rv = m.container(slot, name, out); rv != CKR_OK) return rv;
    ULONG type = 0;
    if ((sar = m.skf().SKF_GetContainerType(*out, &type)) != SAR_OK) return m.skfFailure(slot, sar);
    return type == CONTAINER_TYPE_EMPTY ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // SKF takes a writable string, hence the copy.
  std::string text = name;
  HCONTAINER h = nullptr;
  if ((sar = m.skf().SKF_CreateContainer(slot.app, text.data(), &h)) != SAR_OK)
    return m.skfFailure(slot, sar);
  // The handle is kept under the container's name, the same key that UndoContainer hands to
  // closeContainer.
  slot.containers[name] = h;
  *out = h;
  return CKR_OK;
}

void UndoContainer(Module& m, Slot& slot, const std::string& name, bool made) {
  // A container that was there before the call stays, even though it was empty.
  if (!made) return;
  // Our handle is given up before the container is deleted. The result of the delete is ignored,
  // since the caller already has an error to report.
  m.closeContainer(slot, name);
  std::string text = name;
  m.skf().SKF_DeleteContainer(slot.app, text.data());
}

} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  KAVU_P11_TRACE(C_GenerateKeyPair, hSession, pMechanism, pPublicKeyTemplate,
                 ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                 phPublicKey, phPrivateKey);
  return Guarded([&](Module& m) -> CK_RV {
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
        (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0)) {
      return CKR_ARGUMENTS_BAD;
    }
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    Request request;
    if (CK_RV rv = ReadRequest(pMechanism->mechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                               &request);
        rv != CKR_OK) {
      return rv;
    }
    if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    const CK_KEY_TYPE keyType = KeyTypeOf(request.kind);
    if (CK_RV rv =
            CheckTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY, keyType);
        rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv = CheckTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY,
                                 keyType);
        rv != CKR_OK) {
      return rv;
    }
    // State is checked after the templates, so a bad template is reported as such even in a
    // read-only or logged-out session.
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (slot->application.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    if (slot->login != CKU_USER) return CKR_USER_NOT_LOGGED_IN;

    std::string name;
    if (CK_RV rv = KeyContainerName(m, *slot, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                    pPublicKeyTemplate, ulPublicKeyAttributeCount, &name);
        rv != CKR_OK) {
      return rv;
    }
    bool made = false;
    HCONTAINER h = nullptr;
    if (CK_RV rv = OpenKeyContainer(m, *slot, name, &made, &h); rv != CKR_OK) {
      UndoContainer(m, *slot, name, made);
      return rv;
    }
    const ULONG sar = Generate(m.skf(), h, request);
    if (sar != SAR_OK) {
      // The failure is translated first because its outcome decides on the cleanup: with the
      // device gone there is nothing to delete from.
      const CK_RV rv = m.skfFailure(*slot, sar);
      if (rv != CKR_DEVICE_REMOVED) UndoContainer(m, *slot, name, made);
      return rv;
    }
    // The handles below are looked up by container name, so the new objects have to be registered
    // first.
    if (CK_RV rv = m.addContainerObjects(*slot, name); rv != CKR_OK) return rv;
    *phPrivateKey = slot->handleOf(Thing::kPrivateKey, name);
    *phPublicKey = slot->handleOf(Thing::kPublicKey, name);
    return *phPrivateKey != CK_INVALID_HANDLE && *phPublicKey != CK_INVALID_HANDLE
               ? CKR_OK
               : CKR_DEVICE_ERROR;
  });
}

} // extern "C"
