// SPDX-License-Identifier: Apache-2.0
// What the module's call trace shows of every entry point's arguments, and what it never
// shows. This is the one place that says what is secret: PINs, the values of secret keys and
// private-key components in templates, plaintext going into an encryption or coming out of a
// decryption, random numbers, seeds, operation states, and the parameters of every mechanism
// not listed here as public. A secret is shown as its length only ("<pin 8 bytes>").
#pragma once

#include "p11.h"

#include <cstdint>
#include <span>

namespace kavu::p11::trace {

enum class Kind : std::uint8_t {
  // Read on entry.
  kNumber,         // a slot id, a session or object handle, a count: decimal
  kBool,           // CK_BBOOL
  kUserType,       // CKU_ by name
  kMechanismType,  // CKM_ by name
  kSessionFlags,   // CKF_ of C_OpenSession by name
  kWaitFlags,      // CKF_DONT_BLOCK
  kInterfaceFlags, // CKF_INTERFACE_FORK_SAFE
  kMechanism,      // CK_MECHANISM*: its type by name, its parameter as kMechanismParameters says
  kTemplate,       // CK_ATTRIBUTE* (their count in `length`): types by name, values as
                   // kAttributes says
  kPin,            // secret text of `length` bytes
  kLabel,          // a token label: 32 blank-padded bytes
  kText,           // NUL-terminated text
  kVersion,        // CK_VERSION*
  kInitArgs,       // CK_C_INITIALIZE_ARGS*
  kPointer,        // a pointer the module keeps or ignores: whether it is set
  kBytes,          // bytes (their count in `length`)
  kSecret,         // secret bytes
  // Written by the call, shown on return.
  kOutNumber,        // CK_ULONG*
  kInOutNumber,      // CK_ULONG* the call reads too: its value on entry as well
  kOutBytes,         // bytes (their count: the CK_ULONG or CK_ULONG* named by `length`)
  kOutSecret,        // secret bytes
  kOutTemplate,      // C_GetAttributeValue's template: types and room on entry, what came back
  kOutNumbers,       // CK_ULONG[] (slot ids, object handles; their count named by `length`)
  kOutMechanisms,    // CK_MECHANISM_TYPE[]
  kOutInfo,          // CK_INFO*
  kOutSlotInfo,      // CK_SLOT_INFO*
  kOutTokenInfo,     // CK_TOKEN_INFO*
  kOutSessionInfo,   // CK_SESSION_INFO*
  kOutMechanismInfo, // CK_MECHANISM_INFO*
  kOutFunctionList,  // CK_FUNCTION_LIST**
  kOutInterface,     // CK_INTERFACE**
  kOutInterfaces,    // CK_INTERFACE[]
};

constexpr bool IsOutput(Kind kind) {
  return kind >= Kind::kOutNumber;
}

struct Arg {
  const char* name;
  Kind kind;
  const char* length = nullptr; // the argument that holds the count
  const char* label = nullptr;  // what a secret is
};

struct EntryInfo {
  const char* name;
  std::span<const Arg> args;
};

// --- attributes in templates ---

enum class Shown : std::uint8_t {
  kLength,             // its length only (what the table does not know is shown so)
  kHex,                // bytes, at most kShownBytes of them
  kText,               // UTF-8 text
  kNumber,             // CK_ULONG
  kBool,               // CK_BBOOL
  kClass,              // CKO_ by name
  kKeyType,            // CKK_ by name
  kCertificateType,    // CKC_ by name
  kMechanism,          // CKM_ by name
  kSecret,             // a key component: its length only
  kSecretUnlessPublic, // CKA_VALUE: secret but in a template of a certificate or a public key
};

struct AttributeRule {
  CK_ATTRIBUTE_TYPE type;
  Shown shown;
};

inline constexpr AttributeRule kAttributes[] = {
    {CKA_CLASS, Shown::kClass},
    {CKA_TOKEN, Shown::kBool},
    {CKA_PRIVATE, Shown::kBool},
    {CKA_LABEL, Shown::kText},
    {CKA_APPLICATION, Shown::kText},
    {CKA_VALUE, Shown::kSecretUnlessPublic},
    {CKA_OBJECT_ID, Shown::kHex},
    {CKA_CERTIFICATE_TYPE, Shown::kCertificateType},
    {CKA_ISSUER, Shown::kHex},
    {CKA_SERIAL_NUMBER, Shown::kHex},
    {CKA_TRUSTED, Shown::kBool},
    {CKA_CERTIFICATE_CATEGORY, Shown::kNumber},
    {CKA_CHECK_VALUE, Shown::kHex},
    {CKA_KEY_TYPE, Shown::kKeyType},
    {CKA_SUBJECT, Shown::kHex},
    {CKA_ID, Shown::kHex},
    {CKA_SENSITIVE, Shown::kBool},
    {CKA_ENCRYPT, Shown::kBool},
    {CKA_DECRYPT, Shown::kBool},
    {CKA_WRAP, Shown::kBool},
    {CKA_UNWRAP, Shown::kBool},
    {CKA_SIGN, Shown::kBool},
    {CKA_SIGN_RECOVER, Shown::kBool},
    {CKA_VERIFY, Shown::kBool},
    {CKA_VERIFY_RECOVER, Shown::kBool},
    {CKA_DERIVE, Shown::kBool},
    {CKA_START_DATE, Shown::kText},
    {CKA_END_DATE, Shown::kText},
    {CKA_MODULUS, Shown::kHex},
    {CKA_MODULUS_BITS, Shown::kNumber},
    {CKA_PUBLIC_EXPONENT, Shown::kHex},
    {CKA_PRIVATE_EXPONENT, Shown::kSecret},
    {CKA_PRIME_1, Shown::kSecret},
    {CKA_PRIME_2, Shown::kSecret},
    {CKA_EXPONENT_1, Shown::kSecret},
    {CKA_EXPONENT_2, Shown::kSecret},
    {CKA_COEFFICIENT, Shown::kSecret},
    {CKA_PRIME, Shown::kHex},
    {CKA_SUBPRIME, Shown::kHex},
    {CKA_BASE, Shown::kHex},
    {CKA_VALUE_BITS, Shown::kNumber},
    {CKA_VALUE_LEN, Shown::kNumber},
    {CKA_EXTRACTABLE, Shown::kBool},
    {CKA_LOCAL, Shown::kBool},
    {CKA_NEVER_EXTRACTABLE, Shown::kBool},
    {CKA_ALWAYS_SENSITIVE, Shown::kBool},
    {CKA_KEY_GEN_MECHANISM, Shown::kMechanism},
    {CKA_MODIFIABLE, Shown::kBool},
    {CKA_COPYABLE, Shown::kBool},
    {CKA_DESTROYABLE, Shown::kBool},
    {CKA_EC_PARAMS, Shown::kHex},
    {CKA_EC_POINT, Shown::kHex},
    {CKA_ALWAYS_AUTHENTICATE, Shown::kBool},
    {CKA_WRAP_WITH_TRUSTED, Shown::kBool},
    {CKA_PUBLIC_KEY_INFO, Shown::kHex},
    {CKA_URL, Shown::kText},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Shown::kHex},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Shown::kHex},
    {CKA_NAME_HASH_ALGORITHM, Shown::kMechanism},
};

constexpr Shown ShownAs(CK_ATTRIBUTE_TYPE type) {
  for (const AttributeRule& r : kAttributes) {
    if (r.type == type) return r.shown;
  }
  return Shown::kLength;
}

// --- mechanism parameters ---

enum class Parameter : std::uint8_t {
  kLength, // its length only: what a mechanism not listed carries may be a key
  kHex,    // an IV or a signer's ID
  kPss,    // CK_RSA_PKCS_PSS_PARAMS
  kOaep,   // CK_RSA_PKCS_OAEP_PARAMS (its source data as their length)
};

struct MechanismRule {
  CK_MECHANISM_TYPE type;
  Parameter parameter;
};

inline constexpr MechanismRule kMechanismParameters[] = {
    {CKM_KAVU_SM4_CBC, Parameter::kHex},        {CKM_KAVU_SM4_CBC_PAD, Parameter::kHex},
    {CKM_KAVU_SM2_SM3, Parameter::kHex},        {CKM_AES_CBC, Parameter::kHex},
    {CKM_AES_CBC_PAD, Parameter::kHex},         {CKM_DES3_CBC, Parameter::kHex},
    {CKM_DES3_CBC_PAD, Parameter::kHex},        {CKM_RSA_PKCS_PSS, Parameter::kPss},
    {CKM_SHA1_RSA_PKCS_PSS, Parameter::kPss},   {CKM_SHA224_RSA_PKCS_PSS, Parameter::kPss},
    {CKM_SHA256_RSA_PKCS_PSS, Parameter::kPss}, {CKM_SHA384_RSA_PKCS_PSS, Parameter::kPss},
    {CKM_SHA512_RSA_PKCS_PSS, Parameter::kPss}, {CKM_RSA_PKCS_OAEP, Parameter::kOaep},
};

constexpr Parameter ParameterOf(CK_MECHANISM_TYPE type) {
  for (const MechanismRule& r : kMechanismParameters) {
    if (r.type == type) return r.parameter;
  }
  return Parameter::kLength;
}

// --- the entry points ---

namespace arg {
constexpr Arg Number(const char* n) {
  return {n, Kind::kNumber};
}
constexpr Arg Of(const char* n, Kind kind) {
  return {n, kind};
}
constexpr Arg Template(const char* n, const char* length) {
  return {n, Kind::kTemplate, length};
}
constexpr Arg Pin(const char* n, const char* length) {
  return {n, Kind::kPin, length, "pin"};
}
constexpr Arg Bytes(const char* n, const char* length) {
  return {n, Kind::kBytes, length};
}
constexpr Arg Secret(const char* n, const char* label, const char* length) {
  return {n, Kind::kSecret, length, label};
}
constexpr Arg Out(const char* n) {
  return {n, Kind::kOutNumber};
}
constexpr Arg InOut(const char* n) {
  return {n, Kind::kInOutNumber};
}
constexpr Arg OutBytes(const char* n, const char* length) {
  return {n, Kind::kOutBytes, length};
}
constexpr Arg OutSecret(const char* n, const char* label, const char* length) {
  return {n, Kind::kOutSecret, length, label};
}
constexpr Arg Mechanism(const char* n) {
  return {n, Kind::kMechanism};
}
constexpr Arg Session() {
  return {"hSession", Kind::kNumber};
}
} // namespace arg

// One entry per entry point: `traced::C_Sign` describes C_Sign's arguments in order.
#define KAVU_P11_TRACED(fn, ...)                                                                   \
  inline constexpr Arg fn##_args[] = {__VA_ARGS__};                                                \
  inline constexpr EntryInfo fn = {#fn, fn##_args};

namespace traced {
using namespace arg;

// General purpose and the function lists
KAVU_P11_TRACED(C_Initialize, Of("pInitArgs", Kind::kInitArgs))
KAVU_P11_TRACED(C_Finalize, Of("pReserved", Kind::kPointer))
KAVU_P11_TRACED(C_GetInfo, Of("pInfo", Kind::kOutInfo))
KAVU_P11_TRACED(C_GetFunctionList, Of("ppFunctionList", Kind::kOutFunctionList))
KAVU_P11_TRACED(C_GetInterfaceList, {"pInterfacesList", Kind::kOutInterfaces, "pulCount"},
                InOut("pulCount"))
KAVU_P11_TRACED(C_GetInterface, Of("pInterfaceName", Kind::kText), Of("pVersion", Kind::kVersion),
                Of("ppInterface", Kind::kOutInterface), Of("flags", Kind::kInterfaceFlags))
KAVU_P11_TRACED(C_GetFunctionStatus, Session())
KAVU_P11_TRACED(C_CancelFunction, Session())

// Slots and tokens
KAVU_P11_TRACED(C_GetSlotList, Of("tokenPresent", Kind::kBool),
                {"pSlotList", Kind::kOutNumbers, "pulCount"}, InOut("pulCount"))
KAVU_P11_TRACED(C_GetSlotInfo, Number("slotID"), Of("pInfo", Kind::kOutSlotInfo))
KAVU_P11_TRACED(C_GetTokenInfo, Number("slotID"), Of("pInfo", Kind::kOutTokenInfo))
KAVU_P11_TRACED(C_WaitForSlotEvent, Of("flags", Kind::kWaitFlags), Out("pSlot"),
                Of("pReserved", Kind::kPointer))
KAVU_P11_TRACED(C_GetMechanismList, Number("slotID"),
                {"pMechanismList", Kind::kOutMechanisms, "pulCount"}, InOut("pulCount"))
KAVU_P11_TRACED(C_GetMechanismInfo, Number("slotID"), Of("type", Kind::kMechanismType),
                Of("pInfo", Kind::kOutMechanismInfo))
KAVU_P11_TRACED(C_InitToken, Number("slotID"), Pin("pPin", "ulPinLen"), Number("ulPinLen"),
                Of("pLabel", Kind::kLabel))
KAVU_P11_TRACED(C_InitPIN, Session(), Pin("pPin", "ulPinLen"), Number("ulPinLen"))
KAVU_P11_TRACED(C_SetPIN, Session(), Pin("pOldPin", "ulOldLen"), Number("ulOldLen"),
                Pin("pNewPin", "ulNewLen"), Number("ulNewLen"))

// Sessions
KAVU_P11_TRACED(C_OpenSession, Number("slotID"), Of("flags", Kind::kSessionFlags),
                Of("pApplication", Kind::kPointer), Of("Notify", Kind::kPointer), Out("phSession"))
KAVU_P11_TRACED(C_CloseSession, Session())
KAVU_P11_TRACED(C_CloseAllSessions, Number("slotID"))
KAVU_P11_TRACED(C_GetSessionInfo, Session(), Of("pInfo", Kind::kOutSessionInfo))
KAVU_P11_TRACED(C_GetOperationState, Session(),
                OutSecret("pOperationState", "operation state", "pulOperationStateLen"),
                InOut("pulOperationStateLen"))
KAVU_P11_TRACED(C_SetOperationState, Session(),
                Secret("pOperationState", "operation state", "ulOperationStateLen"),
                Number("ulOperationStateLen"), Number("hEncryptionKey"),
                Number("hAuthenticationKey"))
KAVU_P11_TRACED(C_Login, Session(), Of("userType", Kind::kUserType), Pin("pPin", "ulPinLen"),
                Number("ulPinLen"))
KAVU_P11_TRACED(C_Logout, Session())

// Objects
KAVU_P11_TRACED(C_CreateObject, Session(), Template("pTemplate", "ulCount"), Number("ulCount"),
                Out("phObject"))
KAVU_P11_TRACED(C_CopyObject, Session(), Number("hObject"), Template("pTemplate", "ulCount"),
                Number("ulCount"), Out("phNewObject"))
KAVU_P11_TRACED(C_DestroyObject, Session(), Number("hObject"))
KAVU_P11_TRACED(C_GetObjectSize, Session(), Number("hObject"), Out("pulSize"))
KAVU_P11_TRACED(C_GetAttributeValue, Session(), Number("hObject"),
                {"pTemplate", Kind::kOutTemplate, "ulCount"}, Number("ulCount"))
KAVU_P11_TRACED(C_SetAttributeValue, Session(), Number("hObject"), Template("pTemplate", "ulCount"),
                Number("ulCount"))
KAVU_P11_TRACED(C_FindObjectsInit, Session(), Template("pTemplate", "ulCount"), Number("ulCount"))
KAVU_P11_TRACED(C_FindObjects, Session(), {"phObject", Kind::kOutNumbers, "pulObjectCount"},
                Number("ulMaxObjectCount"), Out("pulObjectCount"))
KAVU_P11_TRACED(C_FindObjectsFinal, Session())

// Encryption and decryption
KAVU_P11_TRACED(C_EncryptInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_Encrypt, Session(), Secret("pData", "plaintext", "ulDataLen"),
                Number("ulDataLen"), OutBytes("pEncryptedData", "pulEncryptedDataLen"),
                InOut("pulEncryptedDataLen"))
KAVU_P11_TRACED(C_EncryptUpdate, Session(), Secret("pPart", "plaintext", "ulPartLen"),
                Number("ulPartLen"), OutBytes("pEncryptedPart", "pulEncryptedPartLen"),
                InOut("pulEncryptedPartLen"))
KAVU_P11_TRACED(C_EncryptFinal, Session(),
                OutBytes("pLastEncryptedPart", "pulLastEncryptedPartLen"),
                InOut("pulLastEncryptedPartLen"))
KAVU_P11_TRACED(C_DecryptInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_Decrypt, Session(), Bytes("pEncryptedData", "ulEncryptedDataLen"),
                Number("ulEncryptedDataLen"), OutSecret("pData", "plaintext", "pulDataLen"),
                InOut("pulDataLen"))
KAVU_P11_TRACED(C_DecryptUpdate, Session(), Bytes("pEncryptedPart", "ulEncryptedPartLen"),
                Number("ulEncryptedPartLen"), OutSecret("pPart", "plaintext", "pulPartLen"),
                InOut("pulPartLen"))
KAVU_P11_TRACED(C_DecryptFinal, Session(), OutSecret("pLastPart", "plaintext", "pulLastPartLen"),
                InOut("pulLastPartLen"))

// Digests
KAVU_P11_TRACED(C_DigestInit, Session(), Mechanism("pMechanism"))
KAVU_P11_TRACED(C_Digest, Session(), Bytes("pData", "ulDataLen"), Number("ulDataLen"),
                OutBytes("pDigest", "pulDigestLen"), InOut("pulDigestLen"))
KAVU_P11_TRACED(C_DigestUpdate, Session(), Bytes("pPart", "ulPartLen"), Number("ulPartLen"))
KAVU_P11_TRACED(C_DigestKey, Session(), Number("hKey"))
KAVU_P11_TRACED(C_DigestFinal, Session(), OutBytes("pDigest", "pulDigestLen"),
                InOut("pulDigestLen"))

// Signatures
KAVU_P11_TRACED(C_SignInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_Sign, Session(), Bytes("pData", "ulDataLen"), Number("ulDataLen"),
                OutBytes("pSignature", "pulSignatureLen"), InOut("pulSignatureLen"))
KAVU_P11_TRACED(C_SignUpdate, Session(), Bytes("pPart", "ulPartLen"), Number("ulPartLen"))
KAVU_P11_TRACED(C_SignFinal, Session(), OutBytes("pSignature", "pulSignatureLen"),
                InOut("pulSignatureLen"))
KAVU_P11_TRACED(C_SignRecoverInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_SignRecover, Session(), Bytes("pData", "ulDataLen"), Number("ulDataLen"),
                OutBytes("pSignature", "pulSignatureLen"), InOut("pulSignatureLen"))
KAVU_P11_TRACED(C_VerifyInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_Verify, Session(), Bytes("pData", "ulDataLen"), Number("ulDataLen"),
                Bytes("pSignature", "ulSignatureLen"), Number("ulSignatureLen"))
KAVU_P11_TRACED(C_VerifyUpdate, Session(), Bytes("pPart", "ulPartLen"), Number("ulPartLen"))
KAVU_P11_TRACED(C_VerifyFinal, Session(), Bytes("pSignature", "ulSignatureLen"),
                Number("ulSignatureLen"))
KAVU_P11_TRACED(C_VerifyRecoverInit, Session(), Mechanism("pMechanism"), Number("hKey"))
KAVU_P11_TRACED(C_VerifyRecover, Session(), Bytes("pSignature", "ulSignatureLen"),
                Number("ulSignatureLen"), OutBytes("pData", "pulDataLen"), InOut("pulDataLen"))

// Dual-function calls
KAVU_P11_TRACED(C_DigestEncryptUpdate, Session(), Secret("pPart", "plaintext", "ulPartLen"),
                Number("ulPartLen"), OutBytes("pEncryptedPart", "pulEncryptedPartLen"),
                InOut("pulEncryptedPartLen"))
KAVU_P11_TRACED(C_DecryptDigestUpdate, Session(), Bytes("pEncryptedPart", "ulEncryptedPartLen"),
                Number("ulEncryptedPartLen"), OutSecret("pPart", "plaintext", "pulPartLen"),
                InOut("pulPartLen"))
KAVU_P11_TRACED(C_SignEncryptUpdate, Session(), Secret("pPart", "plaintext", "ulPartLen"),
                Number("ulPartLen"), OutBytes("pEncryptedPart", "pulEncryptedPartLen"),
                InOut("pulEncryptedPartLen"))
KAVU_P11_TRACED(C_DecryptVerifyUpdate, Session(), Bytes("pEncryptedPart", "ulEncryptedPartLen"),
                Number("ulEncryptedPartLen"), OutSecret("pPart", "plaintext", "pulPartLen"),
                InOut("pulPartLen"))

// Keys
KAVU_P11_TRACED(C_GenerateKey, Session(), Mechanism("pMechanism"), Template("pTemplate", "ulCount"),
                Number("ulCount"), Out("phKey"))
KAVU_P11_TRACED(C_GenerateKeyPair, Session(), Mechanism("pMechanism"),
                Template("pPublicKeyTemplate", "ulPublicKeyAttributeCount"),
                Number("ulPublicKeyAttributeCount"),
                Template("pPrivateKeyTemplate", "ulPrivateKeyAttributeCount"),
                Number("ulPrivateKeyAttributeCount"), Out("phPublicKey"), Out("phPrivateKey"))
KAVU_P11_TRACED(C_WrapKey, Session(), Mechanism("pMechanism"), Number("hWrappingKey"),
                Number("hKey"), OutBytes("pWrappedKey", "pulWrappedKeyLen"),
                InOut("pulWrappedKeyLen"))
KAVU_P11_TRACED(C_UnwrapKey, Session(), Mechanism("pMechanism"), Number("hUnwrappingKey"),
                Bytes("pWrappedKey", "ulWrappedKeyLen"), Number("ulWrappedKeyLen"),
                Template("pTemplate", "ulAttributeCount"), Number("ulAttributeCount"), Out("phKey"))
KAVU_P11_TRACED(C_DeriveKey, Session(), Mechanism("pMechanism"), Number("hBaseKey"),
                Template("pTemplate", "ulAttributeCount"), Number("ulAttributeCount"), Out("phKey"))

// Random numbers
KAVU_P11_TRACED(C_SeedRandom, Session(), Secret("pSeed", "seed", "ulSeedLen"), Number("ulSeedLen"))
KAVU_P11_TRACED(C_GenerateRandom, Session(), OutSecret("pRandomData", "random", "ulRandomLen"),
                Number("ulRandomLen"))

} // namespace traced

#undef KAVU_P11_TRACED

} // namespace kavu::p11::trace
