// SPDX-License-Identifier: Apache-2.0
// The mechanism list, with the key sizes and what each mechanism does.
#include "mechanisms.h"

#include "module.h"
#include "trace.h"

namespace kavu::p11 {
namespace {

// Holds the fixed table of mechanisms and answers C_GetMechanismList and C_GetMechanismInfo from
// it. Both calls first need a slot that presentSlot accepts, but the table itself does not depend
// on the slot. TokenKey is implemented here too: it bundles what an operation needs to reach its
// key later, and passes container opening and error translation on to the module.
constexpr CK_FLAGS kEcFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_FLAGS kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;

// RSA in bits, the curves in bits, SM4 in bytes.
constexpr MechanismEntry kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 2048, kSignVerify | kCipher},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignVerify},
    {CKM_EC_KEY_PAIR_GEN, 192, 192, CKF_HW | CKF_GENERATE_KEY_PAIR | kEcFlags},
    {CKM_ECDSA, 192, 192, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA1, 192, 192, kSignVerify | kEcFlags},
    {CKM_ECDSA_SHA256, 192, 192, kSignVerify | kEcFlags},
    {CKM_KAVU_SM2_KEY_PAIR_GEN, 256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_KAVU_SM2, 256, 256, kSignVerify},
    {CKM_KAVU_SM2_SM3, 256, 256, kSignVerify},
    {CKM_KAVU_SM2_ENCRYPT, 256, 256, kCipher},
    {CKM_KAVU_SM4_KEY_GEN, 16, 16, CKF_HW | CKF_GENERATE},
    {CKM_KAVU_SM4_ECB, 16, 16, kCipher},
    {CKM_KAVU_SM4_CBC, 16, 16, kCipher},
    {CKM_KAVU_SM4_CBC_PAD, 16, 16, kCipher},
    {CKM_KAVU_SM4_MAC, 16, 16, kSignVerify},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_KAVU_SM3, 0, 0, CKF_DIGEST},
};

} // namespace

std::span<const MechanismEntry> Mechanisms() {
  return kMechanisms;
}

// Returns a pointer into the static table, which the caller must not free, or null for a type that
// is not listed.
const MechanismEntry* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismEntry& e : kMechanisms) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// Keeps module and slot as plain pointers without owning them, so both must outlive the operation
// that holds this TokenKey. The handle serves the SM4 key lookup, the container serves open().
TokenKey::TokenKey(Module& m, Slot& s, const Object& o)
    : module(&m), slot(&s), handle(o.handle), container(o.name), signaturePair(o.signaturePair),
      key(o.key) {}

CK_RV TokenKey::open(HANDLE* out) const {
  return module->container(*slot, container, out);
}

CK_RV TokenKey::failure(ULONG sar) const {
  return module->skfFailure(*slot, sar);
}

} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount) {
  KAVU_P11_TRACE(C_GetMechanismList, slotID, pMechanismList, pulCount);
  return Guarded([&](Module& m) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = nullptr;
    if (CK_RV rv = m.presentSlot(slotID, &s); rv != CKR_OK) return rv;
    const auto list = Mechanisms();
    if (pMechanismList == nullptr) {
      *pulCount = list.size();
      return CKR_OK;
    }
    // On input *pulCount is the capacity of the caller's array, so it is compared before being
    // overwritten. Too small an array gets no entries, only the size needed: room for 5 gets 20
    // back.
    if (*pulCount < list.size()) {
      *pulCount = list.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
      pMechanismList[i] = list[i].type;
    *pulCount = list.size();
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  KAVU_P11_TRACE(C_GetMechanismInfo, slotID, type, pInfo);
  return Guarded([&](Module& m) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = nullptr;
    if (CK_RV rv = m.presentSlot(slotID, &s); rv != CKR_OK) return rv;
    const MechanismEntry* e = FindMechanism(type);
    if (e == nullptr) return CKR_MECHANISM_INVALID;
    // The units are the table's own: 2048 means bits for RSA but 16 means bytes for SM4, and the
    // digests report 0 because they take no key.
    pInfo->ulMinKeySize = e->minKeySize;
    pInfo->ulMaxKeySize = e->maxKeySize;
    pInfo->flags = e->flags;
    return CKR_OK;
  });
}

} // extern "C"
