// SPDX-License-Identifier: Apache-2.0
// Slots and tokens: one slot per application of each attached device, or one slot with a token
// that is not initialised for a device without an application. The list follows the devices
// as they come and go; C_InitToken makes (or remakes) the application.
#include "module.h"
#include "results.h"
#include "trace.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavu::p11 {
namespace {

// Keeps the module's slot list in step with the attached devices and answers the PKCS #11 slot and
// token calls from it. ScanDevices collects device names outside the guard; refreshSlots then
// drops what went, connects what came and has syncApplications match slots to applications,
// queueing the events that C_WaitForSlotEvent hands out. A slot's index is its ID, so a slot whose
// token goes is marked absent and keeps its place. A device that stops answering is noted in
// lostDevices, and reapLostDevices drops it later.
constexpr auto kEventPoll = std::chrono::milliseconds(500);
constexpr std::size_t kChallengeSize = 8;
constexpr std::size_t kBlockSize = 16;

// Guards gWakeGeneration. A counter, unlike a flag, needs no reset: each waiter compares it with
// the value it read itself, so one wake-up reaches several waiters.
std::mutex gWakeMutex;
std::condition_variable gWake;
unsigned gWakeGeneration = 0;

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Proves the configured device key to the token: its challenge, padded with zeros to a block,
// encrypted under the key with the token's own SM4.
ULONG DeviceAuthenticate(const SkfApi& skf, DEVHANDLE dev, const Config& config) {
  // The token fills the first 8 of the 16 bytes; the other 8 stay zero from this initialiser,
  // which makes the single full block that ECB needs.
  BYTE challenge[kBlockSize] = {};
  ULONG sar = skf.SKF_GenRandom(dev, challenge, kChallengeSize);
  if (sar != SAR_OK) return sar;
  BYTE key[kBlockSize];
  std::copy(config.devAuthKey.begin(), config.devAuthKey.end(), key);
  HANDLE handle = nullptr;
  sar = skf.SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &handle);
  // Wiped before the result is tested, so the stack copy is gone on the failure path too.
  OPENSSL_cleanse(key, sizeof key);
  if (sar != SAR_OK) return sar;
  BLOCKCIPHERPARAM param{};
  BYTE auth[kBlockSize] = {};
  ULONG authLen = sizeof auth;
  sar = skf.SKF_EncryptInit(handle, param);
  if (sar == SAR_OK) sar = skf.SKF_Encrypt(handle, challenge, kBlockSize, auth, &authLen);
  // Closed whether or not the encryption worked; its own result is dropped so that sar still tells
  // how the encryption went.
  skf.SKF_CloseHandle(handle);
  if (sar != SAR_OK) return sar;
  if (authLen != kBlockSize) return SAR_FAIL;
  return skf.SKF_DevAuth(dev, auth, kBlockSize);
}

// A user PIN nobody knows, for an application made by C_InitToken: the SO sets the real one
// with C_InitPIN.
ULONG UnknownPin(const SkfApi& skf, DEVHANDLE dev, std::string* pin) {
  // Letters and digits that are easily confused (I, O, l, 0, 1) are left out, which leaves 57
  // characters. The `- 1` below keeps the terminating NUL out of the choice: a random byte of 60
  // gives index 60 % 57 = 3, the letter D.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  BYTE random[kMaxCreatedPin] = {};
  ULONG sar = skf.SKF_GenRandom(dev, random, sizeof random);
  if (sar != SAR_OK) return sar;
  pin->resize(sizeof random);
  for (std::size_t i = 0; i < sizeof random; ++i)
    (*pin)[i] = kAlphabet[random[i] % (sizeof kAlphabet - 1)];
  OPENSSL_cleanse(random, sizeof random);
  return SAR_OK;
}

// Drops blanks at the end only: "My token   " becomes "My token", inner blanks stay, and a field
// of nothing but blanks gives an empty string, which C_InitToken refuses.
std::string Trimmed(const CK_UTF8CHAR* field, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Sets at most one of the three counter flags. With a maximum of 10, 10 tries left set none, 3 set
// countLow, 1 sets finalTry and 0 sets locked. The caller passes the user's or the SO's set of
// flags to match `type`.
CK_FLAGS PinFlags(const SkfApi& skf, HAPPLICATION app, ULONG type, CK_FLAGS countLow,
                  CK_FLAGS finalTry, CK_FLAGS locked, CK_FLAGS toBeChanged) {
  // Some answers leave the outputs as they were: then nothing is known.
  constexpr ULONG kUnknown = 0xFFFFFFFF;
  ULONG max = kUnknown, remaining = kUnknown;
  BOOL isDefault = FALSE;
  if (skf.SKF_GetPINInfo(app, type, &max, &remaining, &isDefault) != SAR_OK || max == kUnknown ||
      remaining == kUnknown) {
    return 0;
  }
  CK_FLAGS flags = 0;
  if (remaining == 0)
    flags |= locked;
  else if (remaining == 1)
    flags |= finalTry;
  else if (remaining < max)
    flags |= countLow;
  if (isDefault) flags |= toBeChanged;
  return flags;
}

} // namespace

namespace detail {
// The count changes under the mutex because a waiter tests it under the same mutex before it
// sleeps; without that, a wake-up could fall between the test and the sleep and be missed.
void WakeWaiters() {
  {
    std::lock_guard lock(gWakeMutex);
    ++gWakeGeneration;
  }
  gWake.notify_all();
}
} // namespace detail

// IDs are indexes into `slots`, so an unknown ID is simply one past the end.
Slot* Module::slot(CK_SLOT_ID id) {
  return id < slots.size() ? slots[id].get() : nullptr;
}

Device* Module::device(const Slot& slot) {
  auto it = devices.find(slot.device);
  return it == devices.end() ? nullptr : &it->second;
}

// Tells an ID that was never given out from a slot whose token is gone. `*out` is written only on
// success.
CK_RV Module::presentSlot(CK_SLOT_ID id, Slot** out) {
  Slot* s = slot(id);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  if (!s->present) return CKR_TOKEN_NOT_PRESENT;
  *out = s;
  return CKR_OK;
}

// The search takes in absent slots, so a device that comes back with the same application gets its
// old slot ID again. The returned reference survives later growth of `slots`, since the vector
// holds pointers and not the slots themselves.
Slot& Module::slotFor(const std::string& device, const std::string& application) {
  for (auto& s : slots) {
    if (s->device == device && s->application == application) return *s;
  }
  auto s = std::make_unique<Slot>();
  s->id = slots.size();
  s->device = device;
  s->application = application;
  slots.push_back(std::move(s));
  return *slots.back();
}

// Closes what the slot has open from the inside out: sessions, key handles, containers, then the
// application. The maps are cleared after their handles are closed, as they are the only record of
// them here, and the login ends with the application. The slot keeps its names and its present
// flag.
void Module::releaseSlot(Slot& slot) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    it = it->second->slot == slot.id ? sessions.erase(it) : std::next(it);
  }
  for (auto& [handle, object] : slot.objects) {
    for (auto& [alg, key] : object->skfKeys)
      skf().SKF_CloseHandle(key);
  }
  slot.objects.clear();
  slot.identities.clear();
  for (auto& [name, container] : slot.containers)
    skf().SKF_CloseContainer(container);
  slot.containers.clear();
  if (slot.app != nullptr) skf().SKF_CloseApplication(slot.app);
  slot.app = nullptr;
  slot.login = kNobody;
  slot.soPin.clear();
}

// Does nothing for a slot already absent, so repeated calls neither release twice nor queue a
// second event. The handles are released before the flag changes.
void Module::markAbsent(Slot& slot) {
  if (!slot.present) return;
  releaseSlot(slot);
  slot.present = false;
  // While the first scan fills the list there is nothing to compare with, so no events are
  // recorded until refreshSlots has finished once.
  if (baseline) events.insert(slot.id);
}

// The slots go first, because their key, container and application handles were opened through
// this device's connection and have to be closed before it ends. A name with no connected device
// still has its slots marked absent.
void Module::dropDevice(const std::string& name) {
  for (auto& s : slots) {
    if (s->device == name) markAbsent(*s);
  }
  auto it = devices.find(name);
  if (it == devices.end()) return;
  skf().SKF_DisConnectDev(it->second.handle);
  devices.erase(it);
}

void Module::reapLostDevices() {
  while (!lostDevices.empty()) {
    // Copied before the erase, which destroys the string that the iterator points to.
    const std::string name = *lostDevices.begin();
    lostDevices.erase(lostDevices.begin());
    dropDevice(name);
  }
}

// A code that may mean removal is checked by asking the device for its information; if it still
// answers, the code is translated like any other. A dead device is only noted in lostDevices here,
// not dropped, since callers such as C_InitToken still hold references to its slot.
CK_RV Module::skfFailure(const Slot& slot, ULONG sar) {
  if (MayBeRemoved(sar)) {
    DEVINFO info{};
    const Device* d = device(slot);
    if (d == nullptr || skf().SKF_GetDevInfo(d->handle, &info) != SAR_OK) {
      lostDevices.insert(slot.device);
      return CKR_DEVICE_REMOVED;
    }
  }
  return FromSar(sar);
}

// Asks the device itself, so a removal is noticed without a full scan. When it does not answer,
// reaping marks `s` absent along with the device's other slots; `s` stays valid because slots are
// not removed from the list.
void Module::checkPresent(Slot& s) {
  if (!s.present) return;
  const Device* d = device(s);
  DEVINFO info{};
  if (d == nullptr || skf().SKF_GetDevInfo(d->handle, &info) != SAR_OK) {
    lostDevices.insert(s.device);
    reapLostDevices();
    return;
  }
  s.info = info;
}

void Module::syncApplications(const Device& d) {
  std::vector<std::string> apps;
  ReadNames(
      [&](LPSTR list, ULONG* size) {
        if (list == nullptr) *size = 0; // asks for the size
        return skf().SKF_EnumApplication(d.handle, list, size);
      },
      &apps);
  for (auto& s : slots) {
    if (s->device != d.name || !s->present) continue;
    // The slot with an empty name stands for a device without applications, so it stays only while
    // the list is empty. If "A" is created on such a device, this slot goes absent and a slot for
    // "A" appears below.
    const bool stays = s->application.empty() ? apps.empty() : Contains(apps, s->application);
    if (!stays)
      markAbsent(*s);
    else
      s->info = d.info;
  }
  auto appear = [&](Slot& s) {
    s.info = d.info;
    s.present = true;
    if (baseline) events.insert(s.id);
  };
  if (apps.empty()) {
    Slot& s = slotFor(d.name, "");
    if (!s.present) appear(s);
    return;
  }
  for (const std::string& name : apps) {
    Slot& s = slotFor(d.name, name);
    if (s.present) continue;
    // The SKF call takes a writable char*, so it gets a copy and not the const name.
    std::string text = name;
    HAPPLICATION app = nullptr;
    // An application that cannot be opened leaves its slot in the list but absent, and as it is
    // not present the next refresh tries again.
    if (skf().SKF_OpenApplication(d.handle, text.data(), &app) != SAR_OK) continue;
    s.app = app;
    appear(s);
  }
}

// Runs in two steps so that the enumeration, which can be slow, happens after Guarded has
// returned. BeginOutsideCall is called while still inside the guard and EndOutsideCall after the
// last use of `skf`, so the pair spans the whole time the pointer is used outside.
CK_RV ScanDevices(std::vector<std::string>* names) {
  const SkfApi* skf = nullptr;
  const CK_RV rv = Guarded([&](Module& m) -> CK_RV {
    skf = &m.skf();
    detail::BeginOutsideCall();
    return CKR_OK;
  });
  if (rv != CKR_OK) return rv;
  const ULONG sar =
      ReadNames([&](LPSTR list, ULONG* size) { return skf->SKF_EnumDev(TRUE, list, size); }, names);
  detail::EndOutsideCall();
  // SAR_FAIL: no device attached.
  return sar == SAR_OK || sar == SAR_FAIL ? CKR_OK : CKR_FUNCTION_FAILED;
}

void Module::refreshSlots(const std::vector<std::string>& names) {
  for (const auto& [name, device] : devices) {
    // Collected first and dropped after the loop, because dropDevice erases from `devices`, which
    // is being iterated here.
    if (!Contains(names, name)) lostDevices.insert(name);
  }
  reapLostDevices();
  for (const std::string& name : names) {
    auto it = devices.find(name);
    if (it != devices.end()) {
      DEVINFO info{};
      if (skf().SKF_GetDevInfo(it->second.handle, &info) == SAR_OK) {
        it->second.info = info;
      } else {
        // A handle from before the device went away and came back.
        dropDevice(name);
        // Falls through to the connect below, so a device that came back is connected afresh in
        // the same pass.
        it = devices.end();
      }
    }
    if (it == devices.end()) {
      Device d;
      d.name = name;
      std::string text = name;
      if (skf().SKF_ConnectDev(text.data(), &d.handle) != SAR_OK) continue;
      if (skf().SKF_GetDevInfo(d.handle, &d.info) != SAR_OK) {
        // The connection is not in `devices` yet, so nothing else would end it. The next refresh
        // tries the device again.
        skf().SKF_DisConnectDev(d.handle);
        continue;
      }
      it = devices.emplace(name, d).first;
    }
    syncApplications(it->second);
  }
  // From now on changes are events, and C_GetSlotList no longer scans when it is asked for the IDs
  // themselves.
  baseline = true;
}

} // namespace kavu::p11

using namespace kavu::p11;

namespace {

// With kAuto the device is added only when another present slot has the same application name: two
// tokens with "Sign" show as "Sign (Dev1)" and "Sign (Dev2)", a single one as "Sign". The label
// can therefore change when another device comes or goes.
std::string TokenLabelOf(const Module& m, const Slot& s) {
  const std::string device = FieldText(s.info.Label, sizeof s.info.Label);
  if (s.application.empty()) return device;
  bool shared = false;
  for (const auto& other : m.slots) {
    shared = shared || (other.get() != &s && other->present && other->application == s.application);
  }
  const bool withDevice = m.config.tokenLabel == TokenLabel::kDevice ||
                          (m.config.tokenLabel == TokenLabel::kAuto && shared);
  return withDevice ? s.application + " (" + device + ")" : s.application;
}

// PKCS #11 has 16 characters for the serial number; the end of a longer one tells most apart.
std::string SerialOf(const Slot& s) {
  std::string serial = FieldText(s.info.SerialNumber, sizeof s.info.SerialNumber);
  // A serial number of 20 characters loses its first 4.
  return serial.size() > 16 ? serial.substr(serial.size() - 16) : serial;
}

void Versions(const DEVINFO& info, CK_VERSION* hardware, CK_VERSION* firmware) {
  *hardware = {info.HWVersion.major, info.HWVersion.minor};
  *firmware = {info.FirmwareVersion.major, info.FirmwareVersion.minor};
}

} // namespace

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  KAVU_P11_TRACE(C_GetSlotList, tokenPresent, pSlotList, pulCount);
  // The devices are looked at when the application asks for the list's length (and the first
  // time): a scan pauses for every place without a token.
  std::vector<std::string> names;
  bool scan = pSlotList == nullptr;
  if (!scan) {
    if (CK_RV rv = Guarded([&](Module& m) -> CK_RV {
          scan = !m.baseline;
          return CKR_OK;
        });
        rv != CKR_OK) {
      return rv;
    }
  }
  if (scan && pulCount != nullptr) {
    const CK_RV rv = ScanDevices(&names);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return rv;
    // A failed scan leaves the list as it was.
    scan = rv == CKR_OK;
  }
  return Guarded([&](Module& m) -> CK_RV {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (scan) m.refreshSlots(names);
    std::vector<CK_SLOT_ID> ids;
    for (const auto& s : m.slots) {
      // With tokenPresent false, absent slots are listed too, so IDs given out earlier stay in the
      // list.
      if (s->present || !tokenPresent) ids.push_back(s->id);
    }
    if (pSlotList == nullptr) {
      *pulCount = ids.size();
      return CKR_OK;
    }
    // The count needed goes back with the error and nothing is written to pSlotList, so the caller
    // can retry with more room.
    if (*pulCount < ids.size()) {
      *pulCount = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), pSlotList);
    *pulCount = ids.size();
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  KAVU_P11_TRACE(C_GetSlotInfo, slotID, pInfo);
  return Guarded([&](Module& m) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = m.slot(slotID);
    if (s == nullptr) return CKR_SLOT_ID_INVALID;
    // An absent slot is still answered, with the device information it last had and without
    // CKF_TOKEN_PRESENT.
    m.checkPresent(*s);
    *pInfo = CK_SLOT_INFO{};
    const std::string label = FieldText(s->info.Label, sizeof s->info.Label);
    PadField(pInfo->slotDescription, sizeof pInfo->slotDescription,
             label + " (" + s->device + ")" + (s->application.empty() ? "" : " " + s->application));
    PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID,
             FieldText(s->info.Manufacturer, sizeof s->info.Manufacturer));
    pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (s->present ? CKF_TOKEN_PRESENT : 0);
    Versions(s->info, &pInfo->hardwareVersion, &pInfo->firmwareVersion);
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  KAVU_P11_TRACE(C_GetTokenInfo, slotID, pInfo);
  return Guarded([&](Module& m) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = nullptr;
    // Checked before presentSlot, so a token pulled out since the last scan gives
    // CKR_TOKEN_NOT_PRESENT and not stale data.
    if (m.slot(slotID) != nullptr) m.checkPresent(*m.slot(slotID));
    if (CK_RV rv = m.presentSlot(slotID, &s); rv != CKR_OK) return rv;
    const DEVINFO& info = s->info;
    *pInfo = CK_TOKEN_INFO{};
    PadField(pInfo->label, sizeof pInfo->label, TokenLabelOf(m, *s));
    PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID,
             FieldText(info.Manufacturer, sizeof info.Manufacturer));
    PadField(pInfo->model, sizeof pInfo->model, FieldText(info.Issuer, sizeof info.Issuer));
    PadField(pInfo->serialNumber, sizeof pInfo->serialNumber, SerialOf(*s));
    pInfo->flags = CKF_RNG;
    // PIN flags are asked for only when there is an application, as a token not yet initialised
    // has no open handle to ask with.
    if (!s->application.empty()) {
      pInfo->flags |= CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
      pInfo->flags |=
          PinFlags(m.skf(), s->app, USER_TYPE, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                   CKF_USER_PIN_LOCKED, CKF_USER_PIN_TO_BE_CHANGED);
      pInfo->flags |= PinFlags(m.skf(), s->app, ADMIN_TYPE, CKF_SO_PIN_COUNT_LOW,
                               CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED, CKF_SO_PIN_TO_BE_CHANGED);
    }
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = m.sessionCount(s->id);
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = m.sessionCount(s->id, true);
    pInfo->ulMaxPinLen = kMaxPin;
    pInfo->ulMinPinLen = kMinPin;
    pInfo->ulTotalPublicMemory = info.TotalSpace;
    pInfo->ulFreePublicMemory = info.FreeSpace;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    Versions(info, &pInfo->hardwareVersion, &pInfo->firmwareVersion);
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
  });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  KAVU_P11_TRACE(C_WaitForSlotEvent, flags, pSlot, pReserved);
  if (pSlot == nullptr || pReserved != nullptr) {
    // Arguments are tested once the module is known to be there.
    return Guarded([](Module&) -> CK_RV { return CKR_ARGUMENTS_BAD; });
  }
  for (;;) {
    unsigned generation = 0;
    {
      std::lock_guard lock(gWakeMutex);
      // Read before the scan: a wake-up that comes during the scan makes the count differ, and the
      // wait below returns at once instead of sleeping through it.
      generation = gWakeGeneration;
    }
    std::vector<std::string> names;
    const CK_RV scanned = ScanDevices(&names);
    if (scanned == CKR_CRYPTOKI_NOT_INITIALIZED) return scanned;
    const CK_RV rv = Guarded([&](Module& m) -> CK_RV {
      if (scanned == CKR_OK) m.refreshSlots(names);
      if (m.events.empty()) return CKR_NO_EVENT;
      *pSlot = *m.events.begin();
      // One event is handed out for each call; the others stay queued for the next calls.
      m.events.erase(m.events.begin());
      return CKR_OK;
    });
    if (rv != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK)) return rv;
    std::unique_lock lock(gWakeMutex);
    // Sleeps until WakeWaiters is called or the poll interval ends, then scans again. A module
    // finalised meanwhile is noticed by that scan, which ends the loop.
    gWake.wait_for(lock, kEventPoll, [&] { return gWakeGeneration != generation; });
  }
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel) {
  KAVU_P11_TRACE(C_InitToken, slotID, pPin, ulPinLen, pLabel);
  return Guarded([&](Module& m) -> CK_RV {
    if (pPin == nullptr || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    Slot* s = nullptr;
    if (CK_RV rv = m.presentSlot(slotID, &s); rv != CKR_OK) return rv;
    if (m.sessionCount(s->id) != 0) return CKR_SESSION_EXISTS;
    if (ulPinLen < kMinPin || ulPinLen > kMaxCreatedPin) return CKR_PIN_LEN_RANGE;
    std::string soPin(reinterpret_cast<const char*>(pPin), ulPinLen);
    // Wipes the string on every way out of the function. It holds a reference, so userPin can be
    // declared empty and filled later.
    struct WipeOnExit {
      std::string& s;
      ~WipeOnExit() { Wipe(s); }
    } wipeSoPin{soPin};
    // The PIN is passed on as a NUL-terminated string, so a NUL inside would silently cut it
    // short; the label is tested for the same reason.
    if (soPin.find('\0') != std::string::npos) return CKR_PIN_INVALID;
    // The label argument has no length of its own: PKCS #11 fixes it at 32 blank-padded bytes
    // without a NUL.
    std::string name = Trimmed(pLabel, 32);
    if (name.empty() || name.find('\0') != std::string::npos) return CKR_ARGUMENTS_BAD;
    Device* d = m.device(*s);
    if (d == nullptr) return CKR_TOKEN_NOT_PRESENT;

    const SkfApi& skf = m.skf();
    if (!s->application.empty()) {
      // A token already initialised is made again only for its SO.
      ULONG tries = 0;
      ULONG sar = skf.SKF_VerifyPIN(s->app, ADMIN_TYPE, soPin.data(), &tries);
      if (sar != SAR_OK) return m.skfFailure(*s, sar);
    }
    // Authentication and the random PIN come before the deletion, so a failure in either leaves
    // the old application in place.
    ULONG sar = DeviceAuthenticate(skf, d->handle, m.config);
    if (sar != SAR_OK) return m.skfFailure(*s, sar);
    std::string userPin;
    WipeOnExit wipeUserPin{userPin};
    if ((sar = UnknownPin(skf, d->handle, &userPin)) != SAR_OK) return m.skfFailure(*s, sar);
    if (!s->application.empty()) {
      std::string old = s->application;
      if ((sar = skf.SKF_DeleteApplication(d->handle, old.data())) != SAR_OK)
        return m.skfFailure(*s, sar);
      m.releaseSlot(*s);
      // From here the slot is that of a token not initialised, which is its true state if the
      // creation below fails.
      s->application.clear();
    }
    HAPPLICATION app = nullptr;
    sar = skf.SKF_CreateApplication(
        d->handle, name.data(), soPin.data(), static_cast<DWORD>(m.config.soPinRetries),
        userPin.data(), static_cast<DWORD>(m.config.userPinRetries), SECURE_ANYONE_ACCOUNT, &app);
    if (sar != SAR_OK) return m.skfFailure(*s, sar);
    // The application is the slot's now; a slot that named it before is this one.
    for (auto& other : m.slots) {
      if (other.get() != s && other->device == s->device && other->application == name)
        other->application = "\n"; // never matches a real name again
    }
    s->application = name;
    s->app = app;
    return CKR_OK;
  });
}

} // extern "C"
