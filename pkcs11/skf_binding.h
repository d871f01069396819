// SPDX-License-Identifier: Apache-2.0
// The SKF library the module stands on, loaded by name at C_Initialize: every SKF call the
// module makes goes through a pointer bound here, so the module works with any SKF library
// and never links one.
#pragma once

#include "skf.h"

#include <string>

namespace kavu::p11 {

// Calls every SKF library has.
#define KAVU_SKF_CALLS(X)                                                                          \
  X(SKF_EnumDev)                                                                                   \
  X(SKF_ConnectDev)                                                                                \
  X(SKF_DisConnectDev)                                                                             \
  X(SKF_GetDevInfo)                                                                                \
  X(SKF_DevAuth)                                                                                   \
  X(SKF_GenRandom)                                                                                 \
  X(SKF_CreateApplication)                                                                         \
  X(SKF_EnumApplication)                                                                           \
  X(SKF_DeleteApplication)                                                                         \
  X(SKF_OpenApplication)                                                                           \
  X(SKF_CloseApplication)                                                                          \
  X(SKF_GetPINInfo)                                                                                \
  X(SKF_VerifyPIN)                                                                                 \
  X(SKF_ChangePIN)                                                                                 \
  X(SKF_UnblockPIN)                                                                                \
  X(SKF_ClearSecureState)                                                                          \
  X(SKF_CreateFile)                                                                                \
  X(SKF_DeleteFile)                                                                                \
  X(SKF_EnumFiles)                                                                                 \
  X(SKF_GetFileInfo)                                                                               \
  X(SKF_ReadFile)                                                                                  \
  X(SKF_WriteFile)                                                                                 \
  X(SKF_CreateContainer)                                                                           \
  X(SKF_DeleteContainer)                                                                           \
  X(SKF_OpenContainer)                                                                             \
  X(SKF_CloseContainer)                                                                            \
  X(SKF_EnumContainer)                                                                             \
  X(SKF_GetContainerType)                                                                          \
  X(SKF_ImportCertificate)                                                                         \
  X(SKF_ExportCertificate)                                                                         \
  X(SKF_ExportPublicKey)                                                                           \
  X(SKF_GenRSAKeyPair)                                                                             \
  X(SKF_ImportRSAKeyPair)                                                                          \
  X(SKF_RSASignData)                                                                               \
  X(SKF_GenECCKeyPair)                                                                             \
  X(SKF_ImportECCKeyPair)                                                                          \
  X(SKF_ECCSignData)                                                                               \
  X(SKF_ExtECCEncrypt)                                                                             \
  X(SKF_SetSymmKey)                                                                                \
  X(SKF_CloseHandle)                                                                               \
  X(SKF_EncryptInit)                                                                               \
  X(SKF_Encrypt)                                                                                   \
  X(SKF_DecryptInit)                                                                               \
  X(SKF_Decrypt)                                                                                   \
  X(SKF_MacInit)                                                                                   \
  X(SKF_MacUpdate)                                                                                 \
  X(SKF_MacFinal)

// Vendor calls: without them the features that need them answer CKR_FUNCTION_NOT_SUPPORTED.
#define KAVU_SKF_VENDOR_CALLS(X)                                                                   \
  X(SKFX_PriKeyDecrypt)                                                                            \
  X(SKF_ImportRSAKey)

// Gives the module one table of SKF function pointers and an owner for the library they come from.
// The two lists above are the single source of names: expanding them here yields one member for
// each call. SkfLibrary::load() fills the table and code reaches it through api(), so load() has
// to succeed before a pointer is called. After that the standard pointers are set, while a vendor
// pointer may still be null and has to be tested before use.
struct SkfApi {
// The type is taken from the declaration in skf.h, so a pointer cannot drift from the prototype it
// stands for, and decltype does not evaluate its operand, so nothing has to be linked.
// SKF_EnumDev, for example, becomes `decltype(&::SKF_EnumDev) SKF_EnumDev = nullptr;`. The leading
// :: names the global function, which the member of the same name would otherwise clash with.
#define KAVU_SKF_POINTER(name) decltype(&::name) name = nullptr;
  // A call added to either list above gets its member here without further edits; the list it goes
  // in decides whether a library that lacks it can still be loaded.
  KAVU_SKF_CALLS(KAVU_SKF_POINTER)
  KAVU_SKF_VENDOR_CALLS(KAVU_SKF_POINTER)
#undef KAVU_SKF_POINTER
};

// Holds the loader's handle and the table bound from it side by side, because the pointers are
// good only as long as the library stays loaded. What api() returns must not be used past the life
// of this object.
class SkfLibrary {
public:
  // Written out because declaring any constructor, even a deleted one, takes away the implicit
  // default constructor.
  SkfLibrary() = default;
  // A copy would put the same handle_ in two objects that each take themselves for its owner.
  // Declaring these also suppresses the implicit moves, so the object, and the table that api()
  // refers to, stay at one address.
  SkfLibrary(const SkfLibrary&) = delete;
  SkfLibrary& operator=(const SkfLibrary&) = delete;
  ~SkfLibrary();

  // Loads the library at `path` (a name the dynamic loader searches for, or a path) and binds
  // every call; false, with nothing loaded, when it cannot be loaded or lacks a standard call.
  bool load(const std::string& path);
  // Returns a reference into this object; until load() is called, each pointer seen through it is
  // null.
  const SkfApi& api() const { return api_; }

private:
  // Null from construction, which stands for no library loaded.
  void* handle_ = nullptr;
  SkfApi api_;
};

} // namespace kavu::p11
