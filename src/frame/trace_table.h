// SPDX-License-Identifier: Apache-2.0
// What the call trace shows of every export's arguments and of every token command, and what
// it never shows. This is the one place that says which argument and which command field is
// secret: PINs, PIN responses, device-authentication keys and responses, session keys in any
// form, private keys in any form, plaintext going into an encryption or coming out of a
// decryption, and everything a sealed command or its answer carries. The trace shows a secret
// as its length only ("<pin 8 bytes>").
#pragma once

#include "skf.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kavu::frame::trace {

enum class Kind : std::uint8_t {
  // Read on entry.
  kHandle,       // a handle: its id (dev#1, app#2, ...), or its address when it is not known
  kClose,        // a handle the call closes: shown like kHandle, its id dropped on success
  kNumber,       // decimal
  kHex,          // 0x hexadecimal
  kLetter,       // a drive letter's character code
  kResult,       // a result code, by its SAR_ name
  kAlgorithm,    // an algorithm identifier, by its SGD_ name
  kPinType,      // ADMIN_TYPE or USER_TYPE
  kRights,       // access rights, by their SECURE_ name
  kBool,         // TRUE or FALSE
  kText,         // NUL-terminated text
  kPin,          // secret NUL-terminated text
  kBytes,        // bytes (their count in `length` or `size`)
  kSecret,       // secret bytes
  kCommand,      // a command for SKF_Transmit: its header; the data's length only
  kCipherParam,  // BLOCKCIPHERPARAM, given by value or by pointer
  kRsaPublic,    // RSAPUBLICKEYBLOB*
  kEccPublic,    // ECCPUBLICKEYBLOB*
  kEccSignature, // ECCSIGNATUREBLOB*
  kEccCipher,    // ECCCIPHERBLOB*
  kRsaPrivate,   // secret RSAPRIVATEKEYBLOB*
  kEccPrivate,   // secret ECCPRIVATEKEYBLOB*
  kEnvelopedKey, // secret ENVELOPEDKEYBLOB*
  kUnused,       // a reserved argument: whether it is NULL
  // Written by the call, shown on return.
  kOutNumber,       // ULONG*
  kInOutNumber,     // ULONG* that the call also reads: its value on entry as well
  kOutBool,         // BOOL*
  kOutHandle,       // a new handle, given an id with the prefix in `label`
  kOutBytes,        // bytes (their count: the ULONG or ULONG* named by `length`, or `size`)
  kOutSecret,       // secret bytes
  kOutText,         // NUL-terminated text
  kOutNames,        // a list of names, NUL after each and after the last
  kOutLetters,      // the drive letters of SKF_GetUkeyDriverList, as many as it returns
  kOutAnswer,       // an answer of SKF_Transmit: its length only
  kOutDevInfo,      // DEVINFO*
  kOutFileInfo,     // FILEATTRIBUTE*
  kOutRsaPublic,    // RSAPUBLICKEYBLOB*
  kOutEccPublic,    // ECCPUBLICKEYBLOB*
  kOutEccSignature, // ECCSIGNATUREBLOB*
  kOutEccCipher,    // ECCCIPHERBLOB*
  kOutWrappedKey,   // secret ECCCIPHERBLOB*: a session key wrapped for another key
  kOutRsaPrivate,   // secret RSAPRIVATEKEYBLOB*
  kOutEccPrivate,   // secret ECCPRIVATEKEYBLOB*
};

constexpr bool IsSecret(Kind kind) {
  switch (kind) {
  case Kind::kPin:
  case Kind::kSecret:
  case Kind::kCommand:
  case Kind::kRsaPrivate:
  case Kind::kEccPrivate:
  case Kind::kEnvelopedKey:
  case Kind::kOutSecret:
  case Kind::kOutAnswer:
  case Kind::kOutWrappedKey:
  case Kind::kOutRsaPrivate:
  case Kind::kOutEccPrivate:
    return true;
  default:
    return false;
  }
}

constexpr bool IsOutput(Kind kind) {
  return kind >= Kind::kOutNumber || kind == Kind::kInOutNumber;
}

struct Arg {
  const char* name;
  Kind kind;
  const char* length = nullptr; // the argument that holds the count of bytes
  std::uint32_t size = 0;       // a fixed count, where no argument holds it
  const char* label = nullptr;  // what a secret is, or the prefix of a new handle's id
};

// How the value an export returns reads.
enum class Returns : std::uint8_t {
  kResult, // a result code
  kTruth,  // 1 or 0 (ExterAuth)
  kCount,  // a count (SKF_GetUkeyDriverList)
};

struct ExportInfo {
  const char* name;
  Returns returns;
  std::span<const Arg> args;
  // What the answers of the commands the export sends are, when they are secret however the
  // command table shows them (a get challenge whose answer becomes a key); nullptr: as the
  // table says.
  const char* secretAnswers = nullptr;
};

namespace arg {
constexpr Arg Handle(const char* n) {
  return {n, Kind::kHandle};
}
constexpr Arg Close(const char* n) {
  return {n, Kind::kClose};
}
constexpr Arg Number(const char* n) {
  return {n, Kind::kNumber};
}
constexpr Arg Hex(const char* n) {
  return {n, Kind::kHex};
}
constexpr Arg Algorithm(const char* n) {
  return {n, Kind::kAlgorithm};
}
constexpr Arg PinType(const char* n) {
  return {n, Kind::kPinType};
}
constexpr Arg Rights(const char* n) {
  return {n, Kind::kRights};
}
constexpr Arg Bool(const char* n) {
  return {n, Kind::kBool};
}
constexpr Arg Text(const char* n) {
  return {n, Kind::kText};
}
constexpr Arg Pin(const char* n) {
  return {n, Kind::kPin};
}
constexpr Arg Bytes(const char* n, const char* length) {
  return {n, Kind::kBytes, length};
}
constexpr Arg Secret(const char* n, const char* label, const char* length) {
  return {n, Kind::kSecret, length, 0, label};
}
constexpr Arg FixedSecret(const char* n, const char* label, std::uint32_t size) {
  return {n, Kind::kSecret, nullptr, size, label};
}
constexpr Arg Struct(const char* n, Kind kind) {
  return {n, kind};
}
constexpr Arg Out(const char* n) {
  return {n, Kind::kOutNumber};
}
constexpr Arg InOut(const char* n) {
  return {n, Kind::kInOutNumber};
}
constexpr Arg NewHandle(const char* n, const char* prefix) {
  return {n, Kind::kOutHandle, nullptr, 0, prefix};
}
constexpr Arg OutBytes(const char* n, const char* length) {
  return {n, Kind::kOutBytes, length};
}
constexpr Arg FixedOutBytes(const char* n, std::uint32_t size) {
  return {n, Kind::kOutBytes, nullptr, size};
}
constexpr Arg OutSecret(const char* n, const char* label, const char* length) {
  return {n, Kind::kOutSecret, length, 0, label};
}
constexpr Arg OutNames(const char* n, const char* length) {
  return {n, Kind::kOutNames, length};
}
} // namespace arg

// One entry per export: `traced::SKF_ConnectDev` describes SKF_ConnectDev's arguments in order.
#define KAVU_TRACED_EXPORT(fn, returns, ...)                                                       \
  inline constexpr Arg fn##_args[] = {__VA_ARGS__};                                                \
  inline constexpr ExportInfo fn{#fn, Returns::returns, fn##_args};
#define KAVU_TRACED_EXPORT_WITHOUT_ARGUMENTS(fn)                                                   \
  inline constexpr ExportInfo fn{#fn, Returns::kResult, {}};
#define KAVU_TRACED_EXPORT_WITH_SECRET_ANSWERS(fn, answers, ...)                                   \
  inline constexpr Arg fn##_args[] = {__VA_ARGS__};                                                \
  inline constexpr ExportInfo fn{#fn, Returns::kResult, fn##_args, answers};

namespace traced {
using namespace arg;

// Messages and drives
KAVU_TRACED_EXPORT(KAVU_GetErrorString, kResult, {"ulCode", Kind::kResult},
                   {"szText", Kind::kOutText})
KAVU_TRACED_EXPORT_WITHOUT_ARGUMENTS(KV_OpenDev)
KAVU_TRACED_EXPORT(SKF_GetUkeyDriverList, kCount, {"pulLetters", Kind::kOutLetters})
KAVU_TRACED_EXPORT(SKF_OpenUKey, kResult, {"ulLetter", Kind::kLetter}, NewHandle("phDev", "dev"))

// Devices
KAVU_TRACED_EXPORT(SKF_WaitForDevEvent, kResult, {"szDevName", Kind::kOutText},
                   InOut("pulDevNameLen"), Out("pulEvent"))
KAVU_TRACED_EXPORT_WITHOUT_ARGUMENTS(SKF_CancelWaitForDevEvent)
KAVU_TRACED_EXPORT(SKF_EnumDev, kResult, Bool("bPresent"), OutNames("szNameList", "pulSize"),
                   InOut("pulSize"))
KAVU_TRACED_EXPORT(SKF_ConnectDev, kResult, Text("szName"), NewHandle("phDev", "dev"))
KAVU_TRACED_EXPORT(SKF_ConnectSpecLabelDev, kResult, Text("szLabel"), NewHandle("phDev", "dev"))
KAVU_TRACED_EXPORT(SKF_DisConnectDev, kResult, Close("hDev"))
KAVU_TRACED_EXPORT(SKF_GetDevState, kResult, Text("szDevName"), Out("pulDevState"))
KAVU_TRACED_EXPORT(SKF_SetLabel, kResult, Handle("hDev"), Text("szLabel"))
KAVU_TRACED_EXPORT(SKF_GetDevInfo, kResult, Handle("hDev"), Struct("pDevInfo", Kind::kOutDevInfo))
KAVU_TRACED_EXPORT(SKF_LockDev, kResult, Handle("hDev"), Number("ulTimeOut"))
KAVU_TRACED_EXPORT(SKF_UnlockDev, kResult, Handle("hDev"))
KAVU_TRACED_EXPORT(SKF_Transmit, kResult, Handle("hDev"),
                   {"pbCommand", Kind::kCommand, "ulCommandLen"}, Number("ulCommandLen"),
                   {"pbData", Kind::kOutAnswer, "pulDataLen"}, InOut("pulDataLen"))

// Device authentication and initialisation
KAVU_TRACED_EXPORT(SKF_DevAuth, kResult, Handle("hDev"), Secret("pbAuthData", "auth data", "ulLen"),
                   Number("ulLen"))
KAVU_TRACED_EXPORT(SKF_ChangeDevAuthKey, kResult, Handle("hDev"),
                   Secret("pbKeyValue", "key", "ulKeyLen"), Number("ulKeyLen"))
KAVU_TRACED_EXPORT(ExterAuth, kTruth, Handle("hDev"), FixedSecret("pbKey", "key", 16))
KAVU_TRACED_EXPORT(DevInit, kResult, Handle("hDev"), FixedSecret("pbInitData", "init record", 228))

// Applications
KAVU_TRACED_EXPORT(SKF_CreateApplication, kResult, Handle("hDev"), Text("szAppName"),
                   Pin("szAdminPin"), Number("dwAdminPinRetryCount"), Pin("szUserPin"),
                   Number("dwUserPinRetryCount"), Rights("dwCreateFileRights"),
                   NewHandle("phApplication", "app"))
KAVU_TRACED_EXPORT(SKF_EnumApplication, kResult, Handle("hDev"), OutNames("szAppName", "pulSize"),
                   InOut("pulSize"))
KAVU_TRACED_EXPORT(SKF_DeleteApplication, kResult, Handle("hDev"), Text("szAppName"))
KAVU_TRACED_EXPORT(SKF_OpenApplication, kResult, Handle("hDev"), Text("szAppName"),
                   NewHandle("phApplication", "app"))
KAVU_TRACED_EXPORT(SKF_CloseApplication, kResult, Close("hApplication"))

// PINs
KAVU_TRACED_EXPORT(SKF_ChangePIN, kResult, Handle("hApplication"), PinType("ulPINType"),
                   Pin("szOldPin"), Pin("szNewPin"), Out("pulRetryCount"))
KAVU_TRACED_EXPORT(SKF_GetPINInfo, kResult, Handle("hApplication"), PinType("ulPINType"),
                   Out("pulMaxRetryCount"), Out("pulRemainRetryCount"),
                   {"pbDefaultPin", Kind::kOutBool})
KAVU_TRACED_EXPORT(SKF_VerifyPIN, kResult, Handle("hApplication"), PinType("ulPINType"),
                   Pin("szPIN"), Out("pulRetryCount"))
KAVU_TRACED_EXPORT(SKF_UnblockPIN, kResult, Handle("hApplication"), Pin("szAdminPIN"),
                   Pin("szNewUserPIN"), Out("pulRetryCount"))
KAVU_TRACED_EXPORT(SKF_ClearSecureState, kResult, Handle("hApplication"))

// Files
KAVU_TRACED_EXPORT(SKF_CreateFile, kResult, Handle("hApplication"), Text("szFileName"),
                   Number("ulFileSize"), Rights("ulReadRights"), Rights("ulWriteRights"))
KAVU_TRACED_EXPORT(SKF_DeleteFile, kResult, Handle("hApplication"), Text("szFileName"))
KAVU_TRACED_EXPORT(SKF_EnumFiles, kResult, Handle("hApplication"),
                   OutNames("szFileList", "pulSize"), InOut("pulSize"))
KAVU_TRACED_EXPORT(SKF_GetFileInfo, kResult, Handle("hApplication"), Text("szFileName"),
                   Struct("pFileInfo", Kind::kOutFileInfo))
KAVU_TRACED_EXPORT(SKF_ReadFile, kResult, Handle("hApplication"), Text("szFileName"),
                   Number("ulOffset"), Number("ulSize"), OutBytes("pbOutData", "pulOutLen"),
                   Out("pulOutLen"))
KAVU_TRACED_EXPORT(SKF_WriteFile, kResult, Handle("hApplication"), Text("szFileName"),
                   Number("ulOffset"), Bytes("pbData", "ulSize"), Number("ulSize"))

// Containers and certificates
KAVU_TRACED_EXPORT(SKF_CreateContainer, kResult, Handle("hApplication"), Text("szContainerName"),
                   NewHandle("phContainer", "con"))
KAVU_TRACED_EXPORT(SKF_DeleteContainer, kResult, Handle("hApplication"), Text("szContainerName"))
KAVU_TRACED_EXPORT(SKF_OpenContainer, kResult, Handle("hApplication"), Text("szContainerName"),
                   NewHandle("phContainer", "con"))
KAVU_TRACED_EXPORT(SKF_CloseContainer, kResult, Close("hContainer"))
KAVU_TRACED_EXPORT(SKF_EnumContainer, kResult, Handle("hApplication"),
                   OutNames("szContainerName", "pulSize"), InOut("pulSize"))
KAVU_TRACED_EXPORT(SKF_GetContainerType, kResult, Handle("hContainer"), Out("pulContainerType"))
KAVU_TRACED_EXPORT(SKF_ImportCertificate, kResult, Handle("hContainer"), Bool("bSignFlag"),
                   Bytes("pbCert", "ulCertLen"), Number("ulCertLen"))
KAVU_TRACED_EXPORT(SKF_ExportCertificate, kResult, Handle("hContainer"), Bool("bSignFlag"),
                   OutBytes("pbCert", "pulCertLen"), InOut("pulCertLen"))

// Random numbers
// Random bytes are what keys are made of (a session key for SKF_SetSymmKey, a prime for an RSA
// key): their get challenge commands' answers too.
KAVU_TRACED_EXPORT_WITH_SECRET_ANSWERS(SKF_GenRandom, "random", Handle("hDev"),
                                       OutSecret("pbRandom", "random", "ulRandomLen"),
                                       Number("ulRandomLen"))

// RSA keys
KAVU_TRACED_EXPORT(SKF_GenExtRSAKey, kResult, Handle("hDev"), Number("ulBitsLen"),
                   Struct("pBlob", Kind::kOutRsaPrivate))
KAVU_TRACED_EXPORT(GenExtRSAKey_Raw, kResult, Handle("hDev"), Number("ulBitsLen"),
                   {"pbBlob", Kind::kOutSecret, nullptr, 1164, "private key"})
KAVU_TRACED_EXPORT(SKF_GenRSAKeyPair, kResult, Handle("hContainer"), Number("ulBitsLen"),
                   Struct("pBlob", Kind::kOutRsaPublic))
KAVU_TRACED_EXPORT(SKF_GenRSAKeyPairQDRA, kResult, Handle("hContainer"), Number("ulBitsLen"),
                   Hex("bKeyPairFlag"), Struct("pBlob", Kind::kOutRsaPublic))
KAVU_TRACED_EXPORT(SKF_ImportRSAKeyPair, kResult, Handle("hContainer"), Algorithm("ulSymAlgId"),
                   Secret("pbWrappedKey", "wrapped key", "ulWrappedKeyLen"),
                   Number("ulWrappedKeyLen"),
                   Secret("pbEncryptedData", "encrypted private key", "ulEncryptedDataLen"),
                   Number("ulEncryptedDataLen"))
KAVU_TRACED_EXPORT(SKF_ImportRSAKey, kResult, Handle("hContainer"),
                   Struct("pBlob", Kind::kRsaPrivate), Hex("bKeyPairFlag"))
KAVU_TRACED_EXPORT(SKF_ImportRSAKeySeparate, kResult, Handle("hContainer"),
                   Struct("pBlob", Kind::kRsaPrivate), Hex("bKeyPairFlag"), Number("bPart"))

// RSA operations
KAVU_TRACED_EXPORT(SKF_RSASignData, kResult, Handle("hContainer"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), OutBytes("pbSignature", "pulSignLen"), InOut("pulSignLen"))
KAVU_TRACED_EXPORT(SKF_RSAVerify, kResult, Handle("hDev"),
                   Struct("pRSAPubKeyBlob", Kind::kRsaPublic), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), Bytes("pbSignature", "ulSignLen"), Number("ulSignLen"))
KAVU_TRACED_EXPORT(SKF_RSAExportSessionKey, kResult, Handle("hContainer"), Algorithm("ulAlgId"),
                   Struct("pPubKey", Kind::kRsaPublic),
                   OutSecret("pbData", "wrapped key", "pulDataLen"), InOut("pulDataLen"),
                   NewHandle("phSessionKey", "key"))
// A public-key operation may be an encryption: its input is taken for plaintext.
KAVU_TRACED_EXPORT(SKF_ExtRSAPubKeyOperation, kResult, Handle("hDev"),
                   Struct("pRSAPubKeyBlob", Kind::kRsaPublic),
                   Secret("pbInput", "input", "ulInputLen"), Number("ulInputLen"),
                   OutBytes("pbOutput", "pulOutputLen"), InOut("pulOutputLen"))
// A private-key operation may be an encryption with the private key: its input is as secret as
// its result (and the command leaves both out).
KAVU_TRACED_EXPORT(SKF_ExtRSAPriKeyOperation, kResult, Handle("hDev"),
                   Struct("pRSAPriKeyBlob", Kind::kRsaPrivate),
                   Secret("pbInput", "input", "ulInputLen"), Number("ulInputLen"),
                   OutSecret("pbOutput", "result", "pulOutputLen"), InOut("pulOutputLen"))
KAVU_TRACED_EXPORT(SKF_ExtKeyOperation, kResult, Handle("hContainer"), Hex("bField"), Hex("bP1"),
                   Hex("bP2"), Bytes("pbInput", "ulInputLen"), Number("ulInputLen"),
                   OutSecret("pbOutput", "result", "pulOutputLen"), InOut("pulOutputLen"))

// ECC keys and signatures
KAVU_TRACED_EXPORT(SKF_GenECCKeyPair, kResult, Handle("hContainer"), Algorithm("ulAlgId"),
                   Struct("pBlob", Kind::kOutEccPublic))
KAVU_TRACED_EXPORT(SKF_GenExtECCKeyPair, kResult, Handle("hDev"), Algorithm("ulAlgId"),
                   Struct("pPubBlob", Kind::kOutEccPublic),
                   Struct("pPriBlob", Kind::kOutEccPrivate))
KAVU_TRACED_EXPORT(SKF_ImportECCKeyPair, kResult, Handle("hContainer"),
                   Struct("pEnvelopedKeyBlob", Kind::kEnvelopedKey))
KAVU_TRACED_EXPORT(SKF_ECCSignData, kResult, Handle("hContainer"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), Struct("pSignature", Kind::kOutEccSignature))
KAVU_TRACED_EXPORT(SKF_ECCVerify, kResult, Handle("hDev"),
                   Struct("pECCPubKeyBlob", Kind::kEccPublic), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), Struct("pSignature", Kind::kEccSignature))
KAVU_TRACED_EXPORT(SKF_ExtECCSign, kResult, Handle("hDev"),
                   Struct("pECCPriKeyBlob", Kind::kEccPrivate), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), Struct("pSignature", Kind::kOutEccSignature))
KAVU_TRACED_EXPORT(SKF_ExtECCVerify, kResult, Handle("hDev"),
                   Struct("pECCPubKeyBlob", Kind::kEccPublic), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), Struct("pSignature", Kind::kEccSignature))

// ECC encryption, key agreement and public keys
KAVU_TRACED_EXPORT(SKF_ECCExportSessionKey, kResult, Handle("hContainer"), Algorithm("ulAlgId"),
                   Struct("pPubKey", Kind::kEccPublic),
                   {"pData", Kind::kOutWrappedKey, nullptr, 0, "wrapped key"},
                   NewHandle("phSessionKey", "key"))
KAVU_TRACED_EXPORT(SKF_ExtECCEncrypt, kResult, Handle("hDev"),
                   Struct("pECCPubKeyBlob", Kind::kEccPublic),
                   Secret("pbPlainText", "plaintext", "ulPlainTextLen"), Number("ulPlainTextLen"),
                   Struct("pCipherText", Kind::kOutEccCipher))
KAVU_TRACED_EXPORT(SKF_ExtECCDecrypt, kResult, Handle("hDev"),
                   Struct("pECCPriKeyBlob", Kind::kEccPrivate),
                   Struct("pCipherText", Kind::kEccCipher),
                   OutSecret("pbPlainText", "plaintext", "pulPlainTextLen"),
                   InOut("pulPlainTextLen"))
KAVU_TRACED_EXPORT(SKF_GenerateAgreementDataWithECC, kResult, Handle("hContainer"),
                   Algorithm("ulAlgId"), Struct("pTempECCPubKeyBlob", Kind::kOutEccPublic),
                   Bytes("pbID", "ulIDLen"), Number("ulIDLen"),
                   NewHandle("phAgreementHandle", "agreement"))
KAVU_TRACED_EXPORT(SKF_GenerateAgreementDataAndKeyWithECC, kResult, Handle("hContainer"),
                   Algorithm("ulAlgId"), Struct("pSponsorECCPubKeyBlob", Kind::kEccPublic),
                   Struct("pSponsorTempECCPubKeyBlob", Kind::kEccPublic),
                   Struct("pTempECCPubKeyBlob", Kind::kOutEccPublic), Bytes("pbID", "ulIDLen"),
                   Number("ulIDLen"), Bytes("pbSponsorID", "ulSponsorIDLen"),
                   Number("ulSponsorIDLen"), NewHandle("phKeyHandle", "key"))
KAVU_TRACED_EXPORT(SKF_GenerateKeyWithECC, kResult, Handle("hAgreementHandle"),
                   Struct("pECCPubKeyBlob", Kind::kEccPublic),
                   Struct("pTempECCPubKeyBlob", Kind::kEccPublic), Bytes("pbID", "ulIDLen"),
                   Number("ulIDLen"), NewHandle("phKeyHandle", "key"))
KAVU_TRACED_EXPORT(SKF_GenECDHKey, kResult, Handle("hDev"),
                   Struct("pECCPubKeyBlob", Kind::kEccPublic), {"pbReserved", Kind::kUnused},
                   Number("ulReserved"), Struct("pECCPriKeyBlob", Kind::kEccPrivate),
                   OutSecret("pbPoint", "shared secret", "pulPointLen"), InOut("pulPointLen"))
KAVU_TRACED_EXPORT(SKF_ExportPublicKey, kResult, Handle("hContainer"), Bool("bSignFlag"),
                   OutBytes("pbBlob", "pulBlobLen"), InOut("pulBlobLen"))

// Session keys and handles
KAVU_TRACED_EXPORT(SKF_ImportSessionKey, kResult, Handle("hContainer"), Algorithm("ulAlgId"),
                   Secret("pbWrapedData", "wrapped key", "ulWrapedLen"), Number("ulWrapedLen"),
                   NewHandle("phKey", "key"))
KAVU_TRACED_EXPORT(SKF_SetSymmKey, kResult, Handle("hDev"), FixedSecret("pbKey", "key", 16),
                   Algorithm("ulAlgID"), NewHandle("phKey", "key"))
KAVU_TRACED_EXPORT(SKF_CloseHandle, kResult, Close("hHandle"))

// Block encryption and decryption
KAVU_TRACED_EXPORT(SKF_EncryptInit, kResult, Handle("hKey"),
                   Struct("EncryptParam", Kind::kCipherParam))
KAVU_TRACED_EXPORT(SKF_Encrypt, kResult, Handle("hKey"), Secret("pbData", "plaintext", "ulDataLen"),
                   Number("ulDataLen"), OutBytes("pbEncryptedData", "pulEncryptedLen"),
                   InOut("pulEncryptedLen"))
KAVU_TRACED_EXPORT(SKF_EncryptUpdate, kResult, Handle("hKey"),
                   Secret("pbData", "plaintext", "ulDataLen"), Number("ulDataLen"),
                   OutBytes("pbEncryptedData", "pulEncryptedLen"), InOut("pulEncryptedLen"))
KAVU_TRACED_EXPORT(SKF_EncryptFinal, kResult, Handle("hKey"),
                   OutBytes("pbEncryptedData", "pulEncryptedDataLen"), InOut("pulEncryptedDataLen"))
KAVU_TRACED_EXPORT(SKF_DecryptInit, kResult, Handle("hKey"),
                   Struct("DecryptParam", Kind::kCipherParam))
KAVU_TRACED_EXPORT(SKF_Decrypt, kResult, Handle("hKey"), Bytes("pbEncryptedData", "ulEncryptedLen"),
                   Number("ulEncryptedLen"), OutSecret("pbData", "plaintext", "pulDataLen"),
                   InOut("pulDataLen"))
KAVU_TRACED_EXPORT(SKF_DecryptUpdate, kResult, Handle("hKey"),
                   Bytes("pbEncryptedData", "ulEncryptedLen"), Number("ulEncryptedLen"),
                   OutSecret("pbData", "plaintext", "pulDataLen"), InOut("pulDataLen"))
KAVU_TRACED_EXPORT(SKF_DecryptFinal, kResult, Handle("hKey"),
                   OutSecret("pbDecryptedData", "plaintext", "pulDecryptedDataLen"),
                   InOut("pulDecryptedDataLen"))
KAVU_TRACED_EXPORT(SKFX_PriKeyDecrypt, kResult, Handle("hContainer"), Bool("bSignFlag"),
                   Bytes("pbInput", "ulInputLen"), Number("ulInputLen"),
                   OutSecret("pbOutput", "plaintext", "pulOutputLen"), InOut("pulOutputLen"))

// Digest
KAVU_TRACED_EXPORT(SKF_DigestInit, kResult, Handle("hDev"), Algorithm("ulAlgID"),
                   Struct("pPubKey", Kind::kEccPublic), Bytes("pucID", "ulIDLen"),
                   Number("ulIDLen"), NewHandle("phHash", "hash"))
KAVU_TRACED_EXPORT(SKF_Digest, kResult, Handle("hHash"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), OutBytes("pbHashData", "pulHashLen"), InOut("pulHashLen"))
KAVU_TRACED_EXPORT(SKF_DigestUpdate, kResult, Handle("hHash"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"))
KAVU_TRACED_EXPORT(SKF_DigestFinal, kResult, Handle("hHash"), OutBytes("pHashData", "pulHashLen"),
                   InOut("pulHashLen"))

// MAC
KAVU_TRACED_EXPORT(SKF_MacInit, kResult, Handle("hKey"), Struct("pMacParam", Kind::kCipherParam),
                   NewHandle("phMac", "mac"))
KAVU_TRACED_EXPORT(SKF_Mac, kResult, Handle("hMac"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"), OutBytes("pbMacData", "pulMacLen"), InOut("pulMacLen"))
KAVU_TRACED_EXPORT(SKF_MacUpdate, kResult, Handle("hMac"), Bytes("pbData", "ulDataLen"),
                   Number("ulDataLen"))
KAVU_TRACED_EXPORT(SKF_MacFinal, kResult, Handle("hMac"), OutBytes("pbMacData", "pulMacDataLen"),
                   InOut("pulMacDataLen"))

// Vendor calls
KAVU_TRACED_EXPORT(SKF_FormatCD, kResult, Handle("hDev"), Text("szFileName"))
KAVU_TRACED_EXPORT(KAVU_Clear, kResult, Handle("hDev"), Hex("ulSelector"))
KAVU_TRACED_EXPORT(KAVU_RandXN, kResult, Handle("hDev"), Number("ulCount"))
KAVU_TRACED_EXPORT_WITH_SECRET_ANSWERS(KAVU_GenPrime, "prime", Handle("hDev"),
                                       OutSecret("pbPrime", "prime", "ulLen"), Number("ulLen"))
KAVU_TRACED_EXPORT(KV_ReadChipSN, kResult, Handle("hDev"), FixedOutBytes("pbSerial", 32))
KAVU_TRACED_EXPORT(KV_TestAlg, kResult, Handle("hDev"))

} // namespace traced

#undef KAVU_TRACED_EXPORT
#undef KAVU_TRACED_EXPORT_WITHOUT_ARGUMENTS
#undef KAVU_TRACED_EXPORT_WITH_SECRET_ANSWERS

// An entry for every name of the export list (generated from src/skf/exports.txt, so that an
// export without an entry does not build), for the tests that walk them.
inline constexpr const ExportInfo* kAllTracedExports[] = {
#define KAVU_EXPORT_NAME(fn) &traced::fn,
#include "kavu_export_names.inc"
#undef KAVU_EXPORT_NAME
};

// --- token commands ---

// Bytes of a command's data that the trace does not show: `length` bytes from `offset`, or
// everything from `offset` on when `length` is 0.
struct SecretField {
  std::uint16_t offset = 0;
  std::uint16_t length = 0;
  const char* label = nullptr; // nullptr: no secret field
};

struct CommandInfo {
  std::uint8_t ins;
  std::int16_t p2; // -1: any
  const char* name;
  SecretField data[2] = {};
  const char* secretAnswer = nullptr; // the answer data are secret: what they are
};

// The data and the answer of a command whose class has bit 0x04 travel sealed and are never
// shown; neither are the data of a command this table does not know (a raw command given to
// SKF_Transmit may carry anything).
inline constexpr CommandInfo kCommands[] = {
    {0x02, -1, "set label"},
    {0x04, -1, "get device information"},
    {0x06, -1, "generate prime"},
    {0x07, -1, "clear"},
    {0x0A, -1, "write disc block"},
    {0x0F, -1, "RandXN"},
    {0x10, -1, "device authentication", {{0, 0, "auth data"}}},
    {0x12, -1, "change device authentication key", {{0, 0, "key"}}},
    {0x14, -1, "get PIN information"},
    {0x16, -1, "change PIN", {{0, 0, "pin"}}},
    {0x18, -1, "verify PIN", {{2, 16, "pin response"}}},
    {0x1A, -1, "unblock PIN", {{0, 0, "pin"}}},
    {0x1C, -1, "clear secure state"},
    {0x20, -1, "create application", {{48, 16, "admin pin"}, {68, 16, "user pin"}}},
    {0x22, -1, "list applications"},
    {0x24, -1, "delete application"},
    {0x26, -1, "open application"},
    {0x30, -1, "create file"},
    {0x32, -1, "delete file"},
    {0x34, -1, "list files"},
    {0x36, -1, "get file information"},
    {0x38, -1, "read file"},
    {0x3A, -1, "write file"},
    {0x3C, -1, "begin certificate import"},
    {0x3E, -1, "get certificate length"},
    {0x40, -1, "create container"},
    {0x42, -1, "open container"},
    {0x46, -1, "list containers"},
    {0x48, -1, "delete container"},
    {0x4C, -1, "import certificate part"},
    {0x4E, -1, "export certificate part"},
    {0x50, -1, "get challenge"},
    {0x52, -1, "generate external RSA key pair", {}, "private key"},
    {0x54, -1, "generate RSA key pair"},
    {0x58, -1, "RSA sign"},
    {0x5A, -1, "RSA export session key", {}, "wrapped key"},
    {0x5C, -1, "private-key operation", {}, "plaintext"},
    {0x5E, -1, "import wrapped RSA key pair", {{8, 0, "wrapped key pair"}}},
    {0x70, -1, "generate ECC key pair"},
    {0x72, -1, "import ECC key pair", {{4, 0, "enveloped key"}}},
    {0x74, -1, "ECC sign"},
    {0x76, -1, "ECC verify"},
    {0x78, -1, "ECC export session key", {}, "wrapped key"},
    {0x7A, -1, "ECC encrypt", {{0, 0, "public key and plaintext"}}},
    {0x7C, -1, "ECC decrypt with an external key", {{0, 0, "private key and cipher"}}, "plaintext"},
    {0x7D, -1, "SM2 private-key decryption", {}, "plaintext"},
    {0x7E, -1, "ECC sign with an external key", {{4, 0, "private key and digest"}}},
    {0x7F, -1, "ECC verify with an external key"},
    {0x82, -1, "generate agreement data"},
    {0x84, -1, "generate agreement data and key"},
    {0x86, 0, "generate key from agreement"},
    {0x86, 1, "ECDH", {{56, 0, "private key"}}, "shared secret"},
    {0x88, -1, "export public key"},
    {0xA0, -1, "import session key", {{12, 0, "wrapped key"}}},
    {0xA2, -1, "set session key", {{0, 16, "key"}}},
    {0xA4, -1, "encrypt init"},
    {0xA8, -1, "encrypt", {{6, 0, "plaintext"}}},
    {0xAA, -1, "encrypt final", {{6, 0, "plaintext"}}},
    {0xAC, -1, "decrypt init"},
    {0xB0, -1, "decrypt", {}, "plaintext"},
    {0xB2, -1, "decrypt final", {}, "plaintext"},
    {0xB4, -1, "digest init"},
    {0xB8, -1, "digest"},
    {0xBA, -1, "digest final"},
    {0xBC, -1, "MAC init"},
    {0xBE, -1, "MAC"},
    {0xC0, -1, "MAC update"},
    {0xC2, -1, "MAC final"},
    {0xC4, -1, "close handle"},
    {0xD8, -1, "import RSA key", {{6, 0, "private key"}}},
    {0xE0, -1, "generate external ECC key pair", {}, "key pair"},
    {0xE4, -1, "device initialisation", {{0, 0, "init record"}}},
    {0xE6, -1, "get container type"},
    {0xE8,
     -1,
     "RSA operation with an external private key",
     {{4, 0, "private key and input"}},
     "result"},
    {0xEA, -1, "RSA operation with an external public key", {{0, 0, "public key and input"}}},
    {0xEC, -1, "RSA verify with an external key"},
    {0xEE, 0, "read chip serial number"},
    {0xEE, 2, "algorithm self-test"},
};

// The entry for a command, nullptr when there is none.
constexpr const CommandInfo* FindCommand(std::uint8_t ins, std::uint8_t p2) {
  for (const CommandInfo& c : kCommands) {
    if (c.ins == ins && (c.p2 < 0 || c.p2 == p2)) return &c;
  }
  return nullptr;
}

} // namespace kavu::frame::trace
