// SPDX-License-Identifier: Apache-2.0
// The mechanisms the module offers and what the families need to make their operations.
#pragma once

#include "key_material.h"
#include "operations.h"
#include "p11.h"

#include <memory>
#include <span>

namespace kavu::p11 {

class Module;
struct Slot;
struct Object;

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKeySize, maxKeySize;
  CK_FLAGS flags;
};
std::span<const MechanismEntry> Mechanisms();
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type);

// A key of the token as an operation holds it: where it lives and its public half. Slots are
// never freed while the module lives, so the pointers stay good.
struct TokenKey {
  Module* module = nullptr;
  Slot* slot = nullptr;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  std::string container;
  bool signaturePair = true;
  PublicKey key;

  TokenKey(Module& m, Slot& s, const Object& o);
  // The container's open handle.
  CK_RV open(HANDLE* out) const;
  // The PKCS #11 code of a failed SKF call.
  CK_RV failure(ULONG sar) const;
};

// Each family makes the operations of its mechanisms; CKR_MECHANISM_INVALID for others,
// CKR_KEY_TYPE_INCONSISTENT for a key of another kind.
using Family = CK_RV (*)(const CK_MECHANISM& mechanism, const TokenKey& key,
                         std::unique_ptr<Operation>* out);

CK_RV RsaSigner(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV RsaVerifier(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV RsaEncryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV RsaDecryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV EcSigner(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV EcVerifier(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm2Encryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm2Decryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm4MacSigner(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm4MacVerifier(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm4Encryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);
CK_RV Sm4Decryptor(const CK_MECHANISM&, const TokenKey&, std::unique_ptr<Operation>*);

// Public-key encryption and private-key decryption by the token, for RSA and SM2: the output
// bound for an input size, the encryption of the whole plaintext, and the token's input made
// from the caller's ciphertext.
using CipherBound = CK_ULONG (*)(const PublicKey& key, std::size_t input);
using Encrypt = CK_RV (*)(const TokenKey& key, ByteSpan plain, Bytes* cipher);
using TokenCipherInput = CK_RV (*)(const PublicKey& key, const Bytes& cipher, Bytes* input);
std::unique_ptr<Cipher> NewEncryption(const TokenKey& key, std::size_t limit, CipherBound bound,
                                      Encrypt encrypt);
CK_RV NewTokenDecryption(const TokenKey& key, std::size_t limit, CipherBound bound,
                         TokenCipherInput prepare, std::unique_ptr<Operation>* out);

// Digests on the host (OpenSSL): also the hashing of the hash-and-sign mechanisms.
std::unique_ptr<Accumulator> NewDigest(CK_MECHANISM_TYPE type);

// The SM2 ciphertext as OpenSSL writes it (DER) and as the token takes it (ECCCIPHERBLOB);
// empty when the input is not one.
Bytes CipherBlobOfDer(ByteSpan der);
Bytes DerOfCipherBlob(ByteSpan blob);
// PKCS #1 v1.5 encryption on the host, or nothing when OpenSSL refuses.
std::optional<Bytes> RsaEncryptOnHost(const PublicKey& key, ByteSpan plain);
// SM2 encryption by the token under `key`: the ECCCIPHERBLOB.
CK_RV Sm2EncryptOnToken(Module& m, Slot& slot, const PublicKey& key, ByteSpan plain, Bytes* blob);

} // namespace kavu::p11
