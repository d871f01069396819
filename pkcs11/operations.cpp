// SPDX-License-Identifier: Apache-2.0
// The cryptographic entry points: each starts an operation of the key's family and drives it
// the PKCS #11 way (a NULL output asks for the length, a short buffer keeps the result for the
// next call, any other failure ends the operation).
#include "mechanisms.h"
#include "module.h"
#include "trace.h"

namespace kavu::p11 {
namespace {

// Implements the sign, verify, encrypt, decrypt and digest calls as thin entry points over a few
// shared drivers. Start checks session, mechanism and key, lets the key's family build an
// Operation and parks it in the session's slot for that use. Later calls fetch it through Running,
// cast it to Accumulator, Verifier or Cipher according to the slot, and feed or finish it. Finish
// keeps a computed result in the operation's `pending` until the caller takes it with a large
// enough buffer. An Init call must therefore come before any other call of its use, and a slot
// holds one operation at a time.
enum class Use { kSign, kVerify, kEncrypt, kDecrypt };

// Ties a use to its mechanism flag, the key attribute that permits it and the session member
// holding its operation. As each use has its own member, one session can sign and encrypt side by
// side.
struct UseInfo {
  CK_FLAGS mechanismFlag;
  CK_ATTRIBUTE_TYPE keyAttribute;
  std::unique_ptr<Operation> Session::*slot;
};

UseInfo InfoOf(Use use) {
  switch (use) {
  case Use::kSign:
    return {CKF_SIGN, CKA_SIGN, &Session::sign};
  case Use::kVerify:
    return {CKF_VERIFY, CKA_VERIFY, &Session::verify};
  case Use::kEncrypt:
    return {CKF_ENCRYPT, CKA_ENCRYPT, &Session::encrypt};
  default:
    return {CKF_DECRYPT, CKA_DECRYPT, &Session::decrypt};
  }
}

// The rows follow the declaration order of Use, because the enum value is the index: reordering
// one means reordering the other. Use::kDecrypt is 3 and an SM4 key gives column 2, so the pick is
// Sm4Decryptor.
Family FamilyOf(Use use, KeyKind kind) {
  static constexpr Family kByUse[4][3] = {
      // RSA, ECC (192-bit and SM2), SM4
      {RsaSigner, EcSigner, Sm4MacSigner},
      {RsaVerifier, EcVerifier, Sm4MacVerifier},
      {RsaEncryptor, Sm2Encryptor, Sm4Encryptor},
      {RsaDecryptor, Sm2Decryptor, Sm4Decryptor},
  };
  // Every kind that is neither RSA nor SM4 lands in column 1. A kEc192 key asked to encrypt would
  // thus reach Sm2Encryptor, but Start turns it away earlier, since such keys carry CKA_ENCRYPT
  // and CKA_DECRYPT as false.
  const int column = kind == KeyKind::kRsa ? 0 : kind == KeyKind::kSm4 ? 2 : 1;
  return kByUse[static_cast<int>(use)][column];
}

// An Init call without a mechanism ends the operation running, if any (as PKCS #11 3.0 has
// it; applications written for it cancel that way).
CK_RV Cancel(std::unique_ptr<Operation>& op) {
  op.reset();
  return CKR_OK;
}

// The order of the checks decides which error a caller sees when several things are wrong:
// session, parameter, running operation, key handle, mechanism, permission, and last the family's
// own verdict.
CK_RV Start(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
            Use use) {
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    const UseInfo info = InfoOf(use);
    // Must come before the check for a running operation, which would otherwise refuse the very
    // call meant to end it. The key handle is ignored here, and having nothing to cancel still
    // counts as success.
    if (pMechanism == nullptr) return Cancel(s->*info.slot);
    // A length without a pointer is refused here, before a family gets to read the parameter.
    if (pMechanism->pParameter == nullptr && pMechanism->ulParameterLen != 0)
      return CKR_ARGUMENTS_BAD;
    if (s->*info.slot) return CKR_OPERATION_ACTIVE;
    Object* key = m.visibleObject(*slot, hKey);
    // Certificates and data objects have handles too, so the class is checked. A private key
    // looked up without a user login also ends here, since visibleObject hides it.
    if (key == nullptr ||
        (key->objectClass != CKO_PRIVATE_KEY && key->objectClass != CKO_PUBLIC_KEY &&
         key->objectClass != CKO_SECRET_KEY)) {
      return CKR_KEY_HANDLE_INVALID;
    }
    const MechanismEntry* entry = FindMechanism(pMechanism->mechanism);
    if (entry == nullptr || !(entry->flags & info.mechanismFlag)) return CKR_MECHANISM_INVALID;
    // This also settles the direction: CKA_SIGN is set on private keys only and CKA_VERIFY on
    // public ones, and a missing attribute reads as false. The wrong half of a pair therefore
    // fails here, before its family is asked.
    if (!key->attributes.boolean(info.keyAttribute)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    std::unique_ptr<Operation> op;
    // The mechanism is known to be on the list by now, so CKR_MECHANISM_INVALID from the family
    // can only concern the key. An SM4 mechanism with an RSA key, for instance, is reported as an
    // inconsistent key type.
    if (CK_RV rv = FamilyOf(use, key->key.kind)(*pMechanism, TokenKey(m, *slot, *key), &op);
        rv != CKR_OK) {
      // A mechanism of the list that is not for this kind of key.
      return rv == CKR_MECHANISM_INVALID ? CKR_KEY_TYPE_INCONSISTENT : rv;
    }
    // The slot is filled only once the family has succeeded, so a failed Init leaves nothing to
    // cancel.
    s->*info.slot = std::move(op);
    return CKR_OK;
  });
}

// The operation of a session started for `use` (or for a digest).
CK_RV Running(Module& m, CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
              std::unique_ptr<Operation>** out) {
  Session* s = nullptr;
  if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
  // What goes out is the address of the session's slot, not of the operation, so that callers can
  // reset the slot and thereby end the operation.
  if (!(s->*which)) return CKR_OPERATION_NOT_INITIALIZED;
  *out = &(s->*which);
  return CKR_OK;
}

// Ends an operation with its result: computed once (`compute`), then given out.
template <class Compute>
CK_RV Finish(std::unique_ptr<Operation>& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG bound,
             Compute compute) {
  // With `pending` set the work is already done and `compute` must not run again, as it would feed
  // the same input twice. Say a signature of 256 bytes meets a buffer of 100: the first call
  // computes it, stores it and returns CKR_BUFFER_TOO_SMALL; a second call with 256 bytes skips
  // straight to Deliver and ends the operation.
  if (!op->pending) {
    // A length query before any result exists answers with `bound` and computes nothing, so the
    // operation can still take its input in the next call.
    if (out == nullptr) {
      *outLen = bound;
      return CKR_OK;
    }
    Bytes result;
    if (CK_RV rv = compute(&result); rv != CKR_OK) {
      op.reset();
      return rv;
    }
    op->pending = std::move(result);
  }
  const CK_RV rv = Deliver(*op->pending, out, outLen);
  // The operation survives in two cases: a length query that succeeds and a buffer that is too
  // small. A result handed over, or any other error, ends it, and `pending` goes with it.
  if ((rv == CKR_OK && out != nullptr) || (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)) op.reset();
  return rv;
}

// Feeds an accumulating operation; a failure ends it.
CK_RV Feed(std::unique_ptr<Operation>& op, CK_BYTE_PTR data, CK_ULONG length) {
  // Once a result is waiting to be collected, more input could no longer be part of it.
  if (op->pending) return CKR_OPERATION_ACTIVE;
  // The cast is unchecked: it holds only while whatever is put in the sign and digest slots
  // derives from Accumulator.
  const CK_RV rv = static_cast<Accumulator&>(*op).update(SpanOf(data, length));
  if (rv != CKR_OK) op.reset();
  return rv;
}

// Serves C_Sign and C_Digest. On a repeat call after a short buffer the data is checked for null
// again but not read, since Finish already has the result.
CK_RV OneShot(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
              CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (outLen == nullptr || (pData == nullptr && ulDataLen != 0)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    auto& acc = static_cast<Accumulator&>(**op);
    // `acc` refers into the operation that Finish may destroy, so it is used only inside the
    // callback, which runs before any reset on success.
    return Finish(*op, out, outLen, acc.length(), [&](Bytes* result) {
      if (CK_RV rv = acc.update(SpanOf(pData, ulDataLen)); rv != CKR_OK) return rv;
      return acc.final(result);
    });
  });
}

// An argument error returns before the operation is looked up and so leaves it running; a failure
// while feeding ends it in Feed.
CK_RV Update(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
             CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    return Feed(*op, pPart, ulPartLen);
  });
}

CK_RV Final(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which, CK_BYTE_PTR out,
            CK_ULONG_PTR outLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    auto& acc = static_cast<Accumulator&>(**op);
    // No input is left to feed, so the callback only closes the accumulator. After a short buffer
    // the next call finds `pending` set and does not get here again.
    return Finish(*op, out, outLen, acc.length(), [&](Bytes* result) { return acc.final(result); });
  });
}

// Verification hands nothing back but a return code, so there is no length query and no `pending`.
// `single` says whether pData is the whole message (C_Verify) or everything came in earlier
// through C_VerifyUpdate.
CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, bool single,
             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if ((pData == nullptr && ulDataLen != 0) || pSignature == nullptr) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, &Session::verify, &op); rv != CKR_OK) return rv;
    auto& verifier = static_cast<Verifier&>(**op);
    CK_RV rv = single ? verifier.update(SpanOf(pData, ulDataLen)) : CKR_OK;
    if (rv == CKR_OK) rv = verifier.final(SpanOf(pSignature, ulSignatureLen));
    // Ends the operation whatever the outcome: a signature that does not match needs a new
    // C_VerifyInit before another try. Only the argument checks above leave it running.
    op->reset();
    return rv;
  });
}

CK_RV CipherOneShot(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
                    CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    auto& cipher = static_cast<Cipher&>(**op);
    // Nothing has been fed when this is worked out, so finalLength is told about the input still
    // to come; CipherFinal passes 0 because there is none.
    const CK_ULONG bound = cipher.updateLength(inLen) + cipher.finalLength(inLen);
    return Finish(*op, out, outLen, bound, [&](Bytes* result) {
      // `part` is an ordinary buffer that may hold plaintext, so each piece moves into a Secret
      // and `part` is wiped before it is reused or freed. The wiping comes before the error check
      // so that a failure takes the same path.
      Secret first, last;
      Bytes part;
      CK_RV rv = cipher.update(SpanOf(in, inLen), &part);
      first.assign(part);
      OPENSSL_cleanse(part.data(), part.size());
      if (rv == CKR_OK) rv = cipher.final(&part);
      last.assign(part);
      OPENSSL_cleanse(part.data(), part.size());
      if (rv != CKR_OK) return rv;
      // The result in one piece, with no copy of either part left behind.
      result->reserve(first.size() + last.size());
      // Without the reserve above, this second growth of the vector could move the data and free
      // the old block with its contents still in it.
      result->insert(result->end(), first.span().begin(), first.span().end());
      result->insert(result->end(), last.span().begin(), last.span().end());
      return CKR_OK;
    });
  });
}

// Does not go through Finish, because the operation goes on after a successful update and its
// output is never stored for later.
CK_RV CipherUpdate(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
                   CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    // A one-shot or final call has computed its result and waits for a larger buffer; the cipher
    // is finished and takes no more input.
    if ((*op)->pending) return CKR_OPERATION_ACTIVE;
    auto& cipher = static_cast<Cipher&>(**op);
    const CK_ULONG size = cipher.updateLength(inLen);
    if (out == nullptr) {
      *outLen = size;
      return CKR_OK;
    }
    // Tested before the cipher sees the input, because an update cannot be undone. If 48 bytes are
    // needed and the buffer has 32, *outLen becomes 48, the cipher's state is untouched and the
    // caller can repeat the call with the same data.
    if (*outLen < size) {
      *outLen = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    Bytes result;
    // A failed update leaves the cipher in the middle of its stream, so the operation ends instead
    // of allowing a retry.
    if (CK_RV rv = cipher.update(SpanOf(in, inLen), &result); rv != CKR_OK) {
      op->reset();
      return rv;
    }
    return Deliver(result, out, outLen);
  });
}

CK_RV CipherFinal(CK_SESSION_HANDLE hSession, std::unique_ptr<Operation> Session::*which,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Guarded([&](Module& m) -> CK_RV {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, which, &op); rv != CKR_OK) return rv;
    auto& cipher = static_cast<Cipher&>(**op);
    // The callback may run only once per operation; Finish sees to that by storing the result
    // before it tries to deliver it.
    return Finish(*op, out, outLen, cipher.finalLength(0),
                  [&](Bytes* result) { return cipher.final(result); });
  });
}

// Entry points for what the module does not do: the session is checked first.
CK_RV Unsupported(CK_SESSION_HANDLE hSession) {
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

} // namespace
} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

// A null pMechanism cancels a running signature instead of starting one, and hKey plays no part
// then. The other Init functions behave the same way.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_SignInit, hSession, pMechanism, hKey);
  return Start(hSession, pMechanism, hKey, Use::kSign);
}
// To learn the length, call with a null pSignature: the operation stays active and the data has to
// be passed again with the real buffer.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  KAVU_P11_TRACE(C_Sign, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
  return OneShot(hSession, &Session::sign, pData, ulDataLen, pSignature, pulSignatureLen);
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  KAVU_P11_TRACE(C_SignUpdate, hSession, pPart, ulPartLen);
  return Update(hSession, &Session::sign, pPart, ulPartLen);
}
// Like C_Sign, this can be called first for the length and then for the value; only handing out
// the signature, or an error, ends the operation.
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  KAVU_P11_TRACE(C_SignFinal, hSession, pSignature, pulSignatureLen);
  return Final(hSession, &Session::sign, pSignature, pulSignatureLen);
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_VerifyInit, hSession, pMechanism, hKey);
  return Start(hSession, pMechanism, hKey, Use::kVerify);
}
CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  KAVU_P11_TRACE(C_Verify, hSession, pData, ulDataLen, pSignature, ulSignatureLen);
  return Verify(hSession, pData, ulDataLen, true, pSignature, ulSignatureLen);
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  KAVU_P11_TRACE(C_VerifyUpdate, hSession, pPart, ulPartLen);
  // Not routed through Update, which casts to Accumulator, whereas the verify slot is used as a
  // Verifier. The test for `pending` is left out as well, since no verify path ever sets it.
  return Guarded([&](Module& m) -> CK_RV {
    if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<Operation>* op = nullptr;
    if (CK_RV rv = Running(m, hSession, &Session::verify, &op); rv != CKR_OK) return rv;
    const CK_RV rv = static_cast<Verifier&>(**op).update(SpanOf(pPart, ulPartLen));
    if (rv != CKR_OK) op->reset();
    return rv;
  });
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  KAVU_P11_TRACE(C_VerifyFinal, hSession, pSignature, ulSignatureLen);
  // `single` is false, so the null data stands for "nothing more to feed" and is never passed to
  // the verifier.
  return Verify(hSession, nullptr, 0, false, pSignature, ulSignatureLen);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_EncryptInit, hSession, pMechanism, hKey);
  return Start(hSession, pMechanism, hKey, Use::kEncrypt);
}
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  KAVU_P11_TRACE(C_Encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  return CipherOneShot(hSession, &Session::encrypt, pData, ulDataLen, pEncryptedData,
                       pulEncryptedDataLen);
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  KAVU_P11_TRACE(C_EncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  return CipherUpdate(hSession, &Session::encrypt, pPart, ulPartLen, pEncryptedPart,
                      pulEncryptedPartLen);
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  KAVU_P11_TRACE(C_EncryptFinal, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
  return CipherFinal(hSession, &Session::encrypt, pLastEncryptedPart, pulLastEncryptedPartLen);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_DecryptInit, hSession, pMechanism, hKey);
  return Start(hSession, pMechanism, hKey, Use::kDecrypt);
}
// A length query returns the cipher's upper estimate, so the plaintext may turn out shorter; the
// caller must use the length set by the call that delivers it.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  KAVU_P11_TRACE(C_Decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  return CipherOneShot(hSession, &Session::decrypt, pEncryptedData, ulEncryptedDataLen, pData,
                       pulDataLen);
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  KAVU_P11_TRACE(C_DecryptUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  return CipherUpdate(hSession, &Session::decrypt, pEncryptedPart, ulEncryptedPartLen, pPart,
                      pulPartLen);
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
  KAVU_P11_TRACE(C_DecryptFinal, hSession, pLastPart, pulLastPartLen);
  return CipherFinal(hSession, &Session::decrypt, pLastPart, pulLastPartLen);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  KAVU_P11_TRACE(C_DigestInit, hSession, pMechanism);
  // Has its own checks instead of using Start because a digest involves no key, and thus no
  // permission or family to look up.
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return Cancel(s->digest);
    // Looks at the digest slot alone, so hashing can run in a session that is also signing or
    // encrypting.
    if (s->digest) return CKR_OPERATION_ACTIVE;
    const MechanismEntry* entry = FindMechanism(pMechanism->mechanism);
    if (entry == nullptr || !(entry->flags & CKF_DIGEST)) return CKR_MECHANISM_INVALID;
    // Digest mechanisms take no parameter, so any non-zero length is refused, whether or not a
    // pointer comes with it.
    if (pMechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    s->digest = NewDigest(pMechanism->mechanism);
    return CKR_OK;
  });
}
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  KAVU_P11_TRACE(C_Digest, hSession, pData, ulDataLen, pDigest, pulDigestLen);
  // Shares OneShot with C_Sign, so a short buffer here also keeps the finished digest for the next
  // call.
  return OneShot(hSession, &Session::digest, pData, ulDataLen, pDigest, pulDigestLen);
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  KAVU_P11_TRACE(C_DigestUpdate, hSession, pPart, ulPartLen);
  return Update(hSession, &Session::digest, pPart, ulPartLen);
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  KAVU_P11_TRACE(C_DigestFinal, hSession, pDigest, pulDigestLen);
  return Final(hSession, &Session::digest, pDigest, pulDigestLen);
}
// Every key the module holds is sensitive or lives in the token.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_DigestKey, hSession, hKey);
  return Unsupported(hSession);
}

// From here on the entry points only trace the call and check the session. Their other arguments
// are not validated, and operations already running in the session are left alone.
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_SignRecoverInit, hSession, pMechanism, hKey);
  return Unsupported(hSession);
}
CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  KAVU_P11_TRACE(C_SignRecover, hSession, pData, ulDataLen, pSignature, pulSignatureLen);
  return Unsupported(hSession);
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
  KAVU_P11_TRACE(C_VerifyRecoverInit, hSession, pMechanism, hKey);
  return Unsupported(hSession);
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  KAVU_P11_TRACE(C_VerifyRecover, hSession, pSignature, ulSignatureLen, pData, pulDataLen);
  return Unsupported(hSession);
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  KAVU_P11_TRACE(C_DigestEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart,
                 pulEncryptedPartLen);
  return Unsupported(hSession);
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
  KAVU_P11_TRACE(C_DecryptDigestUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                 pulPartLen);
  return Unsupported(hSession);
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  KAVU_P11_TRACE(C_SignEncryptUpdate, hSession, pPart, ulPartLen, pEncryptedPart,
                 pulEncryptedPartLen);
  return Unsupported(hSession);
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                            CK_ULONG_PTR pulPartLen) {
  KAVU_P11_TRACE(C_DecryptVerifyUpdate, hSession, pEncryptedPart, ulEncryptedPartLen, pPart,
                 pulPartLen);
  return Unsupported(hSession);
}
CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen) {
  KAVU_P11_TRACE(C_WrapKey, hSession, pMechanism, hWrappingKey, hKey, pWrappedKey,
                 pulWrappedKeyLen);
  return Unsupported(hSession);
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  KAVU_P11_TRACE(C_UnwrapKey, hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                 pTemplate, ulAttributeCount, phKey);
  return Unsupported(hSession);
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey) {
  KAVU_P11_TRACE(C_DeriveKey, hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
  return Unsupported(hSession);
}

} // extern "C"
