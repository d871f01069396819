// SPDX-License-Identifier: Apache-2.0
// Random numbers from the token.
#include "module.h"
#include "trace.h"

using namespace kavu::p11;

extern "C" {

// Serves the two PKCS #11 random-number calls inside Guarded: C_GenerateRandom has the slot's
// device fill the caller's buffer, while C_SeedRandom only checks its arguments and session before
// refusing the seed.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  KAVU_P11_TRACE(C_GenerateRandom, hSession, pRandomData, ulRandomLen);
  return Guarded([&](Module& m) -> CK_RV {
    if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    // A zero length succeeds without touching the device, but only once the session handle has
    // proved valid.
    if (ulRandomLen == 0) return CKR_OK;
    // The count goes to SKF as a ULONG, so a larger request is refused rather than cut short by
    // the cast.
    if (ulRandomLen > 0xFFFFFFFFUL) return CKR_ARGUMENTS_BAD;
    const Device* d = m.device(*slot);
    if (d == nullptr) return CKR_DEVICE_REMOVED;
    const ULONG sar =
        m.skf().SKF_GenRandom(d->handle, pRandomData, static_cast<ULONG>(ulRandomLen));
    return sar == SAR_OK ? CKR_OK : m.skfFailure(*slot, sar);
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  KAVU_P11_TRACE(C_SeedRandom, hSession, pSeed, ulSeedLen);
  return Guarded([&](Module& m) -> CK_RV {
    if (pSeed == nullptr && ulSeedLen != 0) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

} // extern "C"
