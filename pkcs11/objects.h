// SPDX-License-Identifier: Apache-2.0
// The objects a token shows: for each container a private and a public key per key pair and a
// certificate per certificate, a data object per file, and the session's secret keys. Token
// objects are built from what the token reports each time a search starts; their handles stay
// the same for as long as the thing they stand for is there.
#pragma once

#include "key_material.h"
#include "p11.h"

#include <map>
#include <optional>
#include <set>
#include <skf.h>
#include <string>

namespace kavu::p11 {

class Attributes {
public:
  void set(CK_ATTRIBUTE_TYPE type, Bytes value);
  void setBool(CK_ATTRIBUTE_TYPE type, bool value);
  void setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  void setText(CK_ATTRIBUTE_TYPE type, const std::string& value);
  // An attribute that exists but is never given out.
  void setSensitive(CK_ATTRIBUTE_TYPE type) { sensitive_.insert(type); }

  const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
  bool sensitive(CK_ATTRIBUTE_TYPE type) const { return sensitive_.count(type) != 0; }
  bool boolean(CK_ATTRIBUTE_TYPE type) const;

private:
  std::map<CK_ATTRIBUTE_TYPE, Bytes> values_;
  std::set<CK_ATTRIBUTE_TYPE> sensitive_;
};

struct Object {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  std::string name;          // the container's or the file's
  bool signaturePair = true; // keys and certificates: which pair of the container
  PublicKey key;             // keys and certificates (a certificate's subject key)
  Bytes certificate;         // DER
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE; // the owner of a session object
  Secret secret;                                 // an SM4 key's value
  std::map<ULONG, HANDLE> skfKeys;               // the SM4 key set on the token, per algorithm
  Attributes attributes;
  unsigned generation = 0; // token objects: the slot's look at the token that last saw it

  bool isPrivate() const { return attributes.boolean(CKA_PRIVATE); }
  bool isSessionObject() const { return session != CK_INVALID_HANDLE; }
};

// What a token object stands for; with the container or file name and the pair, the key under
// which its handle is kept.
enum class Thing : char { kPrivateKey = 'K', kPublicKey = 'P', kCertificate = 'C', kFile = 'D' };
std::string Identity(Thing what, const std::string& name, bool signaturePair = true);

// CKA_ID of a key pair and its certificate: SHA-1 of the container name and the pair.
Bytes KeyPairId(const std::string& container, bool signaturePair);

// The attributes of each kind of object.
void BuildKeyAttributes(Object& object, const Bytes& subject);
void BuildCertificateAttributes(Object& object, const CertificateFields& fields);
void BuildDataAttributes(Object& object, const FILEATTRIBUTE& file);

// The key type of a key object (CKK_RSA, CKK_EC, CKK_KAVU_SM2, CKK_KAVU_SM4).
CK_KEY_TYPE KeyTypeOf(KeyKind kind);

// The template's value of `type`, if it has one.
const CK_ATTRIBUTE* FindInTemplate(CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                   CK_ATTRIBUTE_TYPE type);
// A CK_BBOOL or CK_ULONG of a template: CKR_ATTRIBUTE_VALUE_INVALID for a wrong size.
CK_RV TemplateBool(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                   std::optional<bool>* value);
CK_RV TemplateUlong(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                    std::optional<CK_ULONG>* value);
std::optional<std::string> TemplateText(CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                        CK_ATTRIBUTE_TYPE type);

} // namespace kavu::p11
