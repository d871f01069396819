// SPDX-License-Identifier: Apache-2.0
// The module's state and the frame of its entry points. One Module exists between
// C_Initialize and C_Finalize; every entry point takes the module lock, works on the state
// and gives the lock back. The family files (slots, sessions, objects, mechanisms) each add
// their part of the state's behaviour and their entry points.
#pragma once

#include "config.h"
#include "objects.h"
#include "operations.h"
#include "p11.h"
#include "skf_binding.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace kavu::p11 {

// No user is logged in.
inline constexpr CK_USER_TYPE kNobody = CK_UNAVAILABLE_INFORMATION;

// PIN lengths: the token takes 16 bytes of a PIN; an application's creation record holds 15.
inline constexpr CK_ULONG kMinPin = 1;
inline constexpr CK_ULONG kMaxPin = 16;
inline constexpr CK_ULONG kMaxCreatedPin = 15;

struct Device {
  std::string name; // the SKF device name (its serial number)
  DEVHANDLE handle = nullptr;
  DEVINFO info{};
};

// Reads an SKF list of names (NUL-terminated names, an empty name at the end) through `call`,
// which takes a buffer (NULL: the size only) and the size in and out.
template <class Call> ULONG ReadNames(Call call, std::vector<std::string>* names) {
  // SKF libraries write the whole list whatever room they are given; a list may grow between
  // the two calls, so the buffer has room for the longest the library makes (its file list).
  constexpr std::size_t kRoom = 4096;
  // SKF_EnumApplication copies only when the size given is below 2048.
  constexpr ULONG kRoomGiven = 2047;
  names->clear();
  ULONG size = 0;
  ULONG sar = call(nullptr, &size);
  if (sar != SAR_OK || size == 0) return sar;
  std::vector<char> list(std::max<std::size_t>(size + 2, kRoom), '\0');
  ULONG got = std::min<ULONG>(static_cast<ULONG>(list.size()), std::max(size + 2, kRoomGiven));
  sar = call(list.data(), &got);
  if (sar != SAR_OK) return sar;
  const std::size_t end = std::min<std::size_t>(got, list.size());
  for (std::size_t at = 0; at < end && list[at] != '\0';) {
    const std::size_t n = strnlen(list.data() + at, end - at);
    names->emplace_back(list.data() + at, n);
    at += n + 1;
  }
  return SAR_OK;
}

// One application of one device, or the one token of a device without an application.
struct Slot {
  CK_SLOT_ID id = 0;
  std::string device;
  std::string application; // empty: the token is not initialised
  HAPPLICATION app = nullptr;
  bool present = false;
  DEVINFO info{}; // the device's, as last seen
  CK_USER_TYPE login = kNobody;
  Secret soPin; // while the SO is logged in, for C_InitPIN
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> objects;
  std::map<std::string, CK_OBJECT_HANDLE> identities; // token objects: what -> handle
  std::map<std::string, HCONTAINER> containers;       // open container handles by name
  unsigned generation = 0;                            // counts the looks at the token's objects

  // The token object for `what`, or CK_INVALID_HANDLE when there is none.
  CK_OBJECT_HANDLE handleOf(Thing what, const std::string& name, bool signaturePair = true) const {
    auto it = identities.find(Identity(what, name, signaturePair));
    return it == identities.end() ? CK_INVALID_HANDLE : it->second;
  }
};

struct FindState {
  bool active = false;
  std::vector<CK_OBJECT_HANDLE> results;
  std::size_t next = 0;
};

struct Session {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  FindState find;
  // Accumulator (sign, digest), Verifier (verify), Cipher (encrypt, decrypt).
  std::unique_ptr<Operation> sign, verify, encrypt, decrypt, digest;
};

class Module {
public:
  Config config;
  SkfLibrary library;
  const SkfApi& skf() const { return library.api(); }

  // ---- slots.cpp: devices and slots.
  // Brings devices, applications and slots up to date with the devices attached (`names`, as
  // ScanDevices found them); events for the slots whose token came or went.
  void refreshSlots(const std::vector<std::string>& names);
  Slot* slot(CK_SLOT_ID id);
  Device* device(const Slot& slot);
  // The token of a slot that is present, or CKR_SLOT_ID_INVALID / CKR_TOKEN_NOT_PRESENT.
  CK_RV presentSlot(CK_SLOT_ID id, Slot** out);
  // Checks that the slot's device still answers (a slot whose device went is marked absent).
  void checkPresent(Slot& slot);
  // An SKF call failed on `slot`: its PKCS #11 code, CKR_DEVICE_REMOVED when the device no
  // longer answers (the slot's sessions then close as the entry point ends).
  CK_RV skfFailure(const Slot& slot, ULONG sar);
  // Closes what was lost since the entry point began.
  void reapLostDevices();
  void dropDevice(const std::string& name);
  // The slot's token is gone: its sessions close and it lets go of the token.
  void markAbsent(Slot& slot);
  void syncApplications(const Device& device);
  Slot& slotFor(const std::string& device, const std::string& application);
  std::vector<std::unique_ptr<Slot>> slots; // a slot's id is its index; slots are never removed
  std::map<std::string, Device> devices;
  std::set<CK_SLOT_ID> events;
  std::set<std::string> lostDevices;
  bool baseline = false; // events count from the first look at the devices

  // ---- sessions.cpp.
  CK_RV session(CK_SESSION_HANDLE handle, Session** out, Slot** slot = nullptr);
  void closeSession(CK_SESSION_HANDLE handle);
  std::size_t sessionCount(CK_SLOT_ID slot, bool readWriteOnly = false) const;
  std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions;
  CK_SESSION_HANDLE nextSession = 1;

  // ---- objects.cpp.
  // Rebuilds the slot's token objects from its containers and files.
  CK_RV refreshObjects(Slot& slot);
  // The object, if the session may see it.
  Object* visibleObject(Slot& slot, CK_OBJECT_HANDLE handle);
  // The session, its slot and an object it sees; CKR_OBJECT_HANDLE_INVALID for one it does not.
  CK_RV sessionAndObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Session** s,
                         Slot** slot, Object** o);
  // A token object for `identity`, keeping the handle it had before.
  Object& tokenObject(Slot& slot, const std::string& identity);
  Object& sessionObject(Slot& slot, CK_SESSION_HANDLE owner);
  void removeObject(Slot& slot, CK_OBJECT_HANDLE handle);
  // An open handle of the container `name`, opened once and kept.
  CK_RV container(Slot& slot, const std::string& name, HCONTAINER* out);
  void closeContainer(Slot& slot, const std::string& name);
  // Adds the objects of one container (after it was made or changed).
  CK_RV addContainerObjects(Slot& slot, const std::string& name);
  // The SKF key handle of a session SM4 key for `algId`, set on the token once.
  CK_RV symmetricKey(Slot& slot, CK_OBJECT_HANDLE key, ULONG algId, HANDLE* out);
  CK_OBJECT_HANDLE nextObject = 1;

  // Lets go of everything a slot holds on the token (its token went or the module ends).
  void releaseSlot(Slot& slot);
  ~Module();
};

namespace detail {
// The module, locked, or nullptr when it is not initialised.
Module* Enter();
void Leave(Module* module);
// Ends the waits of C_WaitForSlotEvent (C_Finalize calls it).
void WakeWaiters();
// An SKF call made without the module lock (the device scan, which pauses between its
// probes): C_Finalize waits for it to end before it unloads the library. Begun under the lock.
void BeginOutsideCall();
void EndOutsideCall();
} // namespace detail

// The names of the devices attached, found without holding the module lock: CKR_OK,
// CKR_FUNCTION_FAILED when the scan itself failed (nothing is known then), or
// CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV ScanDevices(std::vector<std::string>* names);

// The frame of every entry point but C_Initialize, C_Finalize and the function lists.
template <class Body> CK_RV Guarded(Body&& body) {
  Module* module = detail::Enter();
  if (module == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv;
  try {
    rv = body(*module);
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_GENERAL_ERROR;
  }
  detail::Leave(module);
  return rv;
}

// Copies `value` out the PKCS #11 way: a NULL buffer asks for the size; a buffer too small
// gets CKR_BUFFER_TOO_SMALL with the size.
CK_RV Deliver(ByteSpan value, CK_BYTE_PTR out, CK_ULONG_PTR outLen);

} // namespace kavu::p11
