// SPDX-License-Identifier: Apache-2.0
// The module's life (C_Initialize, C_Finalize), its lock, its description, and the function
// lists by which applications find the entry points.
#include "module.h"

#include "trace.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavu::p11 {
namespace {

// The module lock: the operating system's, or the application's own mutex calls when it asks
// for them without allowing the system's.
class ModuleLock {
public:
  // Initialize calls this before it publishes the module, so no thread is using the lock while it
  // is chosen. Four callbacks with CKF_OS_LOCKING_OK set still give the operating system's mutex.
  CK_RV choose(const CK_C_INITIALIZE_ARGS* args) {
    useApplication_ = false;
    if (args == nullptr || args->CreateMutex == nullptr || (args->flags & CKF_OS_LOCKING_OK))
      return CKR_OK;
    callbacks_ = *args;
    if (callbacks_.CreateMutex(&mutex_) != CKR_OK) return CKR_CANT_LOCK;
    // Set only once CreateMutex has succeeded: after a failure the lock stays the system's, and
    // release() has no mutex to destroy.
    useApplication_ = true;
    return CKR_OK;
  }
  void lock() {
    if (useApplication_)
      callbacks_.LockMutex(mutex_);
    else
      os_.lock();
  }
  void unlock() {
    if (useApplication_)
      callbacks_.UnlockMutex(mutex_);
    else
      os_.unlock();
  }
  // Going back to the system's mutex lets the next C_Initialize choose afresh.
  void release() {
    if (useApplication_) callbacks_.DestroyMutex(mutex_);
    useApplication_ = false;
  }

private:
  std::mutex os_;
  bool useApplication_ = false;
  CK_C_INITIALIZE_ARGS callbacks_{};
  void* mutex_ = nullptr;
};

std::mutex gLifecycle; // C_Initialize and C_Finalize
ModuleLock gLock;
std::atomic<Module*> gModule{nullptr};
// Threads between the start of Enter and the end of Leave: those that found the module may
// still take and give back its lock after C_Finalize let go of it, and the lock (the
// application's mutex, or the choice of it) must outlive them.
std::atomic<int> gInside{0};
// SKF calls in progress without the module lock.
std::mutex gOutsideMutex;
std::condition_variable gOutsideDone;
int gOutsideCalls = 0;

// The four callbacks come together or not at all: three of them give given == 3 and
// CKR_ARGUMENTS_BAD. That is why choose() can go by CreateMutex alone.
CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  return given == 0 || given == 4 ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV Initialize(CK_VOID_PTR pInitArgs) {
  const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
  if (CK_RV rv = CheckInitArgs(args); rv != CKR_OK) return rv;
  std::lock_guard lifecycle(gLifecycle);
  // Tested under gLifecycle, so of two threads initialising at once the second finds the first
  // one's module.
  if (gModule.load() != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  // Until the store at the end the unique_ptr owns the module, so a failed configuration, library
  // load or lock choice frees it and leaves gModule null.
  auto module = std::make_unique<Module>();
  if (CK_RV rv = LoadConfig(ConfigPath(), &module->config); rv != CKR_OK) return rv;
  if (!module->library.load(module->config.library)) return CKR_GENERAL_ERROR;
  if (CK_RV rv = gLock.choose(args); rv != CKR_OK) return rv;
  // Comes last, because from here on other threads pass Enter and use both the module and gLock.
  gModule.store(module.release());
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard lifecycle(gLifecycle);
  Module* module = gModule.load();
  if (module == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Taking the lock waits for the entry point now holding it. A thread that gets the lock later
  // sees the null pointer in Enter's second check.
  gLock.lock();
  gModule.store(nullptr);
  gLock.unlock();
  detail::WakeWaiters();
  {
    std::unique_lock outside(gOutsideMutex);
    // Outside calls run in the SKF library without the module lock, so the lock above does not
    // wait for them. They must end before the module, and the library with it, is deleted.
    gOutsideDone.wait(outside, [] { return gOutsideCalls == 0; });
  }
  // Those that came in before the module went only take the lock, see that it went and give
  // the lock back; then nobody uses the lock and the module any more.
  while (gInside.load() != 0)
    std::this_thread::yield();
  delete module;
  // Only after gInside reached zero: earlier, a thread still in Enter could lock or unlock a mutex
  // already destroyed.
  gLock.release();
  return CKR_OK;
}

} // namespace

namespace detail {

Module* Enter() {
  // Counted before gModule is read. Finalize clears gModule first and reads the count afterwards,
  // so either this thread sees null or Finalize sees the thread and waits.
  ++gInside;
  Module* module = gModule.load();
  if (module == nullptr) {
    --gInside;
    return nullptr;
  }
  gLock.lock();
  // The module may have gone while this thread waited for the lock. No new module can have taken
  // its place, since Finalize holds gLifecycle until gInside drops to zero.
  if (gModule.load() != module) {
    gLock.unlock();
    --gInside;
    return nullptr;
  }
  return module;
}

// Raised while the caller holds the module lock, so Finalize, which takes that lock before it
// waits, cannot miss a call about to start.
void BeginOutsideCall() {
  std::lock_guard lock(gOutsideMutex);
  ++gOutsideCalls;
}

void EndOutsideCall() {
  {
    std::lock_guard lock(gOutsideMutex);
    --gOutsideCalls;
  }
  gOutsideDone.notify_all();
}

// Lost devices are closed while the lock is still held. An exception must not escape here, or the
// lock would stay taken and block every later entry point.
void Leave(Module* module) {
  try {
    module->reapLostDevices();
  } catch (...) {
    // What is left is closed at the next entry point or at C_Finalize.
  }
  gLock.unlock();
  // Lowered after the unlock, because the mutex is in use until unlock returns and Finalize may
  // destroy it once the count is zero.
  --gInside;
}

} // namespace detail

// For a 32-byte value, *outLen of 20 copies nothing and returns 32 with CKR_BUFFER_TOO_SMALL;
// *outLen of 64 copies 32 bytes and is set to 32.
CK_RV Deliver(ByteSpan value, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *outLen = value.size();
    return CKR_OK;
  }
  if (*outLen < value.size()) {
    *outLen = value.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  *outLen = value.size();
  return CKR_OK;
}

Module::~Module() {
  // Sessions go first, as their operations may hold a TokenKey that points at this module and a
  // slot. Slots then let go of the token before the devices are disconnected. The library member
  // outlives this body, so SKF calls still work.
  sessions.clear();
  for (auto& slot : slots)
    releaseSlot(*slot);
  for (auto& [name, device] : devices)
    skf().SKF_DisConnectDev(device.handle);
  devices.clear();
}

} // namespace kavu::p11

using namespace kavu::p11;

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  KAVU_P11_TRACE(C_Initialize, pInitArgs);
  // No C++ exception may cross the C interface. Guarded cannot serve here, since it needs a module
  // that already exists.
  try {
    return Initialize(pInitArgs);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  KAVU_P11_TRACE(C_Finalize, pReserved);
  try {
    return Finalize(pReserved);
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  KAVU_P11_TRACE(C_GetInfo, pInfo);
  return Guarded([&](Module&) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    *pInfo = CK_INFO{};
    pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    PadField(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "kavu-skf");
    PadField(pInfo->libraryDescription, sizeof pInfo->libraryDescription,
             "PKCS #11 module over SKF");
    pInfo->libraryVersion = {KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR};
    return CKR_OK;
  });
}

// Parallel functions of PKCS #11 1.x.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  KAVU_P11_TRACE(C_GetFunctionStatus, hSession);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    // The handle is checked first, so a bad session gets its own error instead of
    // CKR_FUNCTION_NOT_PARALLEL.
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  KAVU_P11_TRACE(C_CancelFunction, hSession);
  return Guarded([&](Module& m) -> CK_RV {
    Session* s = nullptr;
    if (CK_RV rv = m.session(hSession, &s); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

} // extern "C"

namespace {

// Filled by position, so the order must be that of CK_FUNCTION_LIST. Some neighbours share a
// signature (C_SignFinal and C_DigestFinal, for example), and swapping those would still compile.
CK_FUNCTION_LIST gFunctions = {
    {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

CK_CHAR gInterfaceName[] = "PKCS 11";
CK_INTERFACE gInterface = {gInterfaceName, &gFunctions, 0};

} // namespace

extern "C" {

// Needs no module and takes no lock: applications call it before C_Initialize to find C_Initialize
// itself.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  KAVU_P11_TRACE(C_GetFunctionList, ppFunctionList);
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &gFunctions;
  return CKR_OK;
}

CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount) {
  KAVU_P11_TRACE(C_GetInterfaceList, pInterfacesList, pulCount);
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pInterfacesList == nullptr) {
    *pulCount = 1;
    return CKR_OK;
  }
  // A buffer given with a count of 0 gets the needed count, 1, and CKR_BUFFER_TOO_SMALL.
  if (*pulCount < 1) {
    *pulCount = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  pInterfacesList[0] = gInterface;
  *pulCount = 1;
  return CKR_OK;
}

CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                     CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags) {
  KAVU_P11_TRACE(C_GetInterface, pInterfaceName, pVersion, ppInterface, flags);
  if (ppInterface == nullptr) return CKR_ARGUMENTS_BAD;
  // A null name or version means no preference, so both null select the one interface. Otherwise
  // the name must be equal and both version numbers must match exactly; a lower minor version is
  // refused too.
  if (pInterfaceName != nullptr &&
      std::strcmp(reinterpret_cast<const char*>(pInterfaceName),
                  reinterpret_cast<const char*>(gInterfaceName)) != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  if (pVersion != nullptr && (pVersion->major != gFunctions.version.major ||
                              pVersion->minor != gFunctions.version.minor)) {
    return CKR_ARGUMENTS_BAD;
  }
  // The interface's flags are 0, so a request for any flag fails.
  if ((flags & ~gInterface.flags) != 0) return CKR_ARGUMENTS_BAD;
  *ppInterface = &gInterface;
  return CKR_OK;
}

} // extern "C"
