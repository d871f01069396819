// SPDX-License-Identifier: Apache-2.0
// Sessions and login: the user and the SO log in with the application's user and
// administrator PINs; the SO sets the user PIN, either changes their own.
#include "module.h"
#include "results.h"
#include "trace.h"

namespace kavu::p11 {
namespace {

// A PIN from the caller, as the NUL-terminated text the SKF calls take; wiped when it goes.
class PinText {
public:
  // The length is checked before the copy, so `text_` never holds more than `max` bytes; kMinPin
  // and `max` themselves are accepted. A PIN refused for its content stays in `text_` until the
  // destructor wipes it.
  CK_RV take(CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_ULONG max) {
    if (pin == nullptr) return CKR_ARGUMENTS_BAD;
    if (length < kMinPin || length > max) return CKR_PIN_LEN_RANGE;
    text_.assign(reinterpret_cast<const char*>(pin), length);
    // The SKF calls read text up to its first NUL, so "1234\0xyz" would count as "1234"; such a
    // PIN is refused instead of being cut short.
    return text_.find('\0') == std::string::npos ? CKR_OK : CKR_PIN_INVALID;
  }
  ~PinText() { Wipe(text_); }
  char* data() { return text_.data(); }
  ByteSpan bytes() const { return SpanOf(text_.data(), text_.size()); }

private:
  std::string text_;
};

// Anything but CKU_SO selects the user PIN, so CKU_CONTEXT_SPECIFIC has to be resolved to the
// actual login first, as C_Login does.
ULONG PinType(CK_USER_TYPE user) {
  return user == CKU_SO ? ADMIN_TYPE : USER_TYPE;
}

// Login state belongs to the slot, not to a session, so this ends it for all sessions of the slot.
// The token is told only while an application is open; the recorded login and the kept SO PIN go
// in either case.
void Logout(Module& m, Slot& slot) {
  if (slot.login == kNobody) return;
  if (slot.app != nullptr) m.skf().SKF_ClearSecureState(slot.app);
  slot.login = kNobody;
  slot.soPin.clear();
}

} // namespace

// For an unknown handle both outputs stay untouched. `slotOut` may be null when the caller needs
// only the session.
CK_RV Module::session(CK_SESSION_HANDLE handle, Session** out, Slot** slotOut) {
  auto it = sessions.find(handle);
  if (it == sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  *out = it->second.get();
  if (slotOut != nullptr) *slotOut = slot(it->second->slot);
  return CKR_OK;
}

std::size_t Module::sessionCount(CK_SLOT_ID slotId, bool readWriteOnly) const {
  std::size_t n = 0;
  for (const auto& [handle, s] : sessions) {
    if (s->slot == slotId && (!readWriteOnly || (s->flags & CKF_RW_SESSION))) ++n;
  }
  return n;
}

// An unknown handle is ignored. The session is erased before its objects are removed and before
// the count at the end, which must no longer include it: closing the only session has to give zero
// there.
void Module::closeSession(CK_SESSION_HANDLE handle) {
  auto it = sessions.find(handle);
  if (it == sessions.end()) return;
  Slot* s = slot(it->second->slot);
  sessions.erase(it);
  // The handles are gathered first so that no loop over `objects` is running while objects are
  // removed.
  std::vector<CK_OBJECT_HANDLE> owned;
  for (const auto& [objectHandle, object] : s->objects) {
    if (object->session == handle) owned.push_back(objectHandle);
  }
  for (CK_OBJECT_HANDLE h : owned)
    removeObject(*s, h);
  // The last session of an application ends its login.
  if (sessionCount(s->id) == 0) Logout(*this, *s);
}

} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  KAVU_P11_TRACE(C_OpenSession, slotID, flags, pApplication, Notify, phSession);
  return Guarded([&](Module& m) -> CK_RV {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = nullptr;
    if (CK_RV rv = m.presentSlot(slotID, &s); rv != CKR_OK) return rv;
    if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // Together with the session count check in C_Login, this keeps read-only sessions and an SO
    // login from existing side by side on one slot.
    if (!(flags & CKF_RW_SESSION) && s->login == CKU_SO) return CKR_SESSION_READ_WRITE_SO_EXISTS;
    auto session = std::make_unique<Session>();
    // Handles come from a counter, so the next session does not get the handle of one just closed.
    session->handle = m.nextSession++;
    session->slot = s->id;
    // Other flag bits from the caller are dropped, so C_GetSessionInfo reports at most these two.
    session->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *phSession = session->handle;
    m.sessions.emplace(session->handle, std::move(session));
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  KAVU_P11_TRACE(C_CloseSession, hSession);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    m.closeSession(hSession);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  KAVU_P11_TRACE(C_CloseAllSessions, slotID);
  return Guarded([&](Module& m) -> CK_RV {
    if (m.slot(slotID) == nullptr) return CKR_SLOT_ID_INVALID;
    // closeSession erases from `m.sessions`, which would invalidate the iterator of a loop over
    // that map, so the handles are copied out first. Closing the last one also ends the login.
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& [handle, s] : m.sessions) {
      if (s->slot == slotID) handles.push_back(handle);
    }
    for (CK_SESSION_HANDLE h : handles)
      m.closeSession(h);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  KAVU_P11_TRACE(C_GetSessionInfo, hSession, pInfo);
  return Guarded([&](Module& m) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    const bool rw = (s->flags & CKF_RW_SESSION) != 0;
    pInfo->slotID = s->slot;
    pInfo->flags = s->flags;
    pInfo->ulDeviceError = 0;
    // The state follows the slot's login, so a login made through one session shows in the others
    // of that slot. The SO has a single state because it never shares the slot with read-only
    // sessions.
    if (slot->login == CKU_SO)
      pInfo->state = CKS_RW_SO_FUNCTIONS;
    else if (slot->login == CKU_USER)
      pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
      pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen) {
  KAVU_P11_TRACE(C_Login, hSession, userType, pPin, ulPinLen);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    if (userType != CKU_USER && userType != CKU_SO && userType != CKU_CONTEXT_SPECIFIC)
      return CKR_USER_TYPE_INVALID;
    PinText pin;
    if (CK_RV rv = pin.take(pPin, ulPinLen, kMaxPin); rv != CKR_OK) return rv;
    if (slot->application.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    // `as` is the role whose PIN gets verified. CKU_CONTEXT_SPECIFIC repeats the check for whoever
    // is logged in: after a CKU_USER login it verifies the user PIN again and the recorded login
    // stays CKU_USER.
    CK_USER_TYPE as = userType;
    if (userType == CKU_CONTEXT_SPECIFIC) {
      if (slot->login == kNobody) return CKR_USER_NOT_LOGGED_IN;
      as = slot->login;
    } else if (slot->login == userType) {
      return CKR_USER_ALREADY_LOGGED_IN;
    } else if (slot->login != kNobody) {
      return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    // The counts differ as soon as one session is read-only: three sessions with two of them
    // read-write give 3 against 2, and the SO is refused.
    if (as == CKU_SO && m.sessionCount(slot->id) != m.sessionCount(slot->id, true))
      return CKR_SESSION_READ_ONLY_EXISTS;
    ULONG tries = 0;
    const ULONG sar = m.skf().SKF_VerifyPIN(slot->app, PinType(as), pin.data(), &tries);
    // The slot's login is written only after the token accepted the PIN, so a failed attempt
    // leaves the recorded state as it was.
    if (sar != SAR_OK) return m.skfFailure(*slot, sar);
    slot->login = as;
    // C_InitPIN has to present the administrator PIN again, long after this call returned, so it
    // is kept until Logout clears it.
    if (as == CKU_SO) slot->soPin.assign(pin.bytes());
    return CKR_OK;
  });
}

// The sessions of the slot stay open and fall back to their public states.
CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  KAVU_P11_TRACE(C_Logout, hSession);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    if (slot->login == kNobody) return CKR_USER_NOT_LOGGED_IN;
    Logout(m, *slot);
    return CKR_OK;
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  KAVU_P11_TRACE(C_InitPIN, hSession, pPin, ulPinLen);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    PinText pin;
    if (CK_RV rv = pin.take(pPin, ulPinLen, kMaxPin); rv != CKR_OK) return rv;
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (slot->login != CKU_SO) return CKR_USER_NOT_LOGGED_IN;
    // The kept SO PIN authorises the unblock, which also sets the new user PIN. This plain string
    // does not wipe itself, so that is done right after the call, before the result is looked at.
    std::string soPin = slot->soPin.text();
    ULONG tries = 0;
    const ULONG sar = m.skf().SKF_UnblockPIN(slot->app, soPin.data(), pin.data(), &tries);
    Wipe(soPin);
    return sar == SAR_OK ? CKR_OK : m.skfFailure(*slot, sar);
  });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  KAVU_P11_TRACE(C_SetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    Slot* slot = nullptr;
    if (CK_RV rv = m.session(hSession, &s, &slot); rv != CKR_OK) return rv;
    PinText oldPin, newPin;
    if (CK_RV rv = oldPin.take(pOldPin, ulOldLen, kMaxPin); rv != CKR_OK) return rv;
    if (CK_RV rv = newPin.take(pNewPin, ulNewLen, kMaxPin); rv != CKR_OK) return rv;
    if (!(s->flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (slot->application.empty()) return CKR_USER_PIN_NOT_INITIALIZED;
    // Without a login the user PIN is the one changed; only an SO login selects the administrator
    // PIN. The old PIN goes to the token in both cases.
    const CK_USER_TYPE who = slot->login == CKU_SO ? CKU_SO : CKU_USER;
    ULONG tries = 0;
    const ULONG sar =
        m.skf().SKF_ChangePIN(slot->app, PinType(who), oldPin.data(), newPin.data(), &tries);
    if (sar != SAR_OK) return m.skfFailure(*slot, sar);
    // Without this a later C_InitPIN under the same login would present the replaced PIN.
    if (who == CKU_SO) slot->soPin.assign(newPin.bytes());
    return CKR_OK;
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen) {
  KAVU_P11_TRACE(C_GetOperationState, hSession, pOperationState, pulOperationStateLen);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    // The handle is checked first, so a stale one gives CKR_SESSION_HANDLE_INVALID and not the
    // unsupported result.
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey) {
  KAVU_P11_TRACE(C_SetOperationState, hSession, pOperationState, ulOperationStateLen,
                 hEncryptionKey, hAuthenticationKey);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    // The same order as in C_GetOperationState; the state buffer and key handles play no part in
    // the answer.
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
  });
}

} // extern "C"
