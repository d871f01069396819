// SPDX-License-Identifier: Apache-2.0
// Slots, tokens and login: C_InitToken makes the application SKF then sees, the PINs of the
// application are the SO's and the user's, their errors and counters show in the token flags,
// and the configuration decides the SKF library and the device-authentication key.
#include "p11.h" // the PKCS #11 3.0 interface types
#include "pkcs11_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace kavu::test {
namespace {

// The pointer leads into the string's own buffer, so the string must outlive the call and keep its
// size meanwhile. A temporary does not bind to the reference, which is why the tests give their
// PINs and labels names.
CK_UTF8CHAR_PTR Text(std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(s.data());
}

// PKCS #11 text fields are padded with blanks and carry no terminating NUL, so the size has to
// come from the caller. "signing" in 32 bytes has its last non-blank at index 6 and yields 7
// characters; in an all-blank field npos + 1 wraps to 0 and yields the empty string.
std::string Field(const CK_UTF8CHAR* field, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// A 32-byte blank-padded label.
std::string Label(const std::string& text) {
  // C_InitToken takes the label without a length, so it has to be filled to exactly 32 bytes:
  // "signing" gets 25 blanks. The text may have at most 32 characters, as the subtraction is
  // unsigned.
  return text + std::string(32 - text.size(), ' ');
}

// Looks at the token from two sides: through the module under test, and through the SKF library
// directly, so that what the module reports can be held against what the device accepts.
class TokensTest : public Pkcs11Test {
protected:
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The
  // structure starts zeroed, so no flag is set by chance if the call fails.
  CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module->C_GetTokenInfo(slot, &info), CKR_OK);
    return info;
  }
  // The PIN is taken by value, so that literals and constants can be passed and Text still gets a
  // string it may point into.
  CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string pin) {
    return module->C_Login(session, user, Text(pin), pin.size());
  }
  // Whether SKF verifies `pin` of `type` on the application (outside the module).
  bool skfVerifies(const std::string& app, ULONG type, std::string pin) {
    // A connection of its own, apart from the one the module holds. A wrong PIN given here would
    // use up one of the application's tries, as any SKF_VerifyPIN does.
    const p11::SkfApi& api = skf.api();
    std::string serial = "P11-TEST-E", name = app;
    DEVHANDLE dev = nullptr;
    HAPPLICATION h = nullptr;
    ULONG tries = 0;
    // The chain stops at the first failure and leaves the later handles null, so the clean-up
    // below closes just what was opened.
    bool ok = api.SKF_ConnectDev(serial.data(), &dev) == SAR_OK &&
              api.SKF_OpenApplication(dev, name.data(), &h) == SAR_OK &&
              api.SKF_VerifyPIN(h, type, pin.data(), &tries) == SAR_OK;
    // The application goes before the device, because its handle belongs to that connection.
    if (h != nullptr) api.SKF_CloseApplication(h);
    if (dev != nullptr) api.SKF_DisConnectDev(dev);
    return ok;
  }
};

TEST_F(TokensTest, InitTokenMakesTheApplicationAndInitPinItsUserPin) {
  ASSERT_EQ(initialize(), CKR_OK);
  const CK_SLOT_ID slot = tokenSlot();
  CK_TOKEN_INFO info = tokenInfo(slot);
  EXPECT_FALSE(info.flags & CKF_TOKEN_INITIALIZED) << "a device without an application";
  EXPECT_EQ(Field(info.serialNumber, sizeof info.serialNumber), "P11-TEST-E");

  std::string label = Label("signing");
  // Sixteen and fifteen characters lie on either side of the limit for the SO PIN, so a limit off
  // by one in either direction fails the test.
  std::string tooLong(16, '7'), longest(15, '7');
  // The PIN and label tried while this session is open are the ones that succeed later, so the
  // refusal can come from nothing but the session.
  CK_SESSION_HANDLE open = openSession(slot);
  EXPECT_EQ(module->C_InitToken(slot, Text(longest), longest.size(), Text(label)),
            CKR_SESSION_EXISTS);
  ASSERT_EQ(module->C_CloseSession(open), CKR_OK);
  // The application's record holds a PIN of 15 bytes.
  EXPECT_EQ(module->C_InitToken(slot, Text(tooLong), tooLong.size(), Text(label)),
            CKR_PIN_LEN_RANGE);
  ASSERT_EQ(module->C_InitToken(slot, Text(longest), longest.size(), Text(label)), CKR_OK);
  EXPECT_TRUE(skfVerifies("signing", ADMIN_TYPE, longest)) << "the SO PIN is the admin PIN";

  info = tokenInfo(slot);
  EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_TRUE(info.flags & CKF_LOGIN_REQUIRED);
  EXPECT_EQ(Field(info.label, sizeof info.label), "signing");

  CK_SESSION_HANDLE session = openSession(slot);
  ASSERT_EQ(login(session, CKU_SO, longest), CKR_OK);
  std::string user = "2468";
  ASSERT_EQ(module->C_InitPIN(session, Text(user), user.size()), CKR_OK);
  EXPECT_TRUE(tokenInfo(slot).flags & CKF_USER_PIN_TO_BE_CHANGED) << "set by the SO";
  // One kind of user can be logged in at a time, so the SO has to leave before the user's login.
  ASSERT_EQ(module->C_Logout(session), CKR_OK);
  EXPECT_EQ(login(session, CKU_USER, user), CKR_OK);
  EXPECT_TRUE(skfVerifies("signing", USER_TYPE, user));

  CK_OBJECT_HANDLE priv, pub;
  // Gives the application something to lose: without a key pair in it, the empty container list at
  // the end would prove nothing.
  generateKeyPair(session, CKM_EC_KEY_PAIR_GEN, "doomed", &priv, &pub);
  // Left open, this session would turn both calls below into CKR_SESSION_EXISTS before the PIN
  // mattered.
  ASSERT_EQ(module->C_CloseSession(session), CKR_OK);
  // A token made again: only for its SO, and without what it held.
  std::string wrong = "87654321";
  EXPECT_EQ(module->C_InitToken(slot, Text(wrong), wrong.size(), Text(label)), CKR_PIN_INCORRECT);
  ASSERT_EQ(module->C_InitToken(slot, Text(longest), longest.size(), Text(label)), CKR_OK);
  EXPECT_TRUE(containers("signing").empty());
}

// The steps build on one another: the lock made by the loop is what the SO lifts, and the PIN set
// by the SO is what C_SetPIN then replaces.
TEST_F(TokensTest, PinErrorsMapAndTheFlagsCountDown) {
  // Three tries are just enough to see the three counter flags one after the other.
  createApplication("app", 3);
  ASSERT_EQ(initialize(), CKR_OK);
  const CK_SLOT_ID slot = tokenSlot();
  CK_SESSION_HANDLE rw = openSession(slot);
  // Has to be opened before the SO's login is tried, as it is the cause of the refusal checked
  // further down.
  CK_SESSION_HANDLE ro = openSession(slot, false);

  // What a login with a wrong PIN returns, and the flag the token shows right after it.
  struct Step {
    CK_RV rv;
    CK_FLAGS flag;
  };
  // The tries left after each wrong login are 2, 1 and 0. The third one already reports the lock
  // and not a mere wrong PIN.
  const Step steps[] = {{CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
                        {CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
                        {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED}};
  for (const Step& step : steps) {
    EXPECT_EQ(login(ro, CKU_USER, "0000"), step.rv);
    // Tests the one bit, since other token flags are set at the same time.
    EXPECT_TRUE(tokenInfo(slot).flags & step.flag) << std::hex << step.flag;
  }
  // The PIN is the right one, so this shows that a locked PIN is refused whatever is entered.
  EXPECT_EQ(login(ro, CKU_USER, kUserPin), CKR_PIN_LOCKED);

  // The SO unblocks the user PIN with a new one; not while a read-only session is open.
  EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(module->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
  // The user PIN is still locked here, yet the answer names the other login: that the SO is logged
  // in takes precedence over the state of the PIN.
  EXPECT_EQ(login(rw, CKU_USER, kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  std::string fresh = "1111";
  ASSERT_EQ(module->C_InitPIN(rw, Text(fresh), fresh.size()), CKR_OK);
  ASSERT_EQ(module->C_Logout(rw), CKR_OK);
  EXPECT_EQ(module->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  // The counter is reset by C_InitPIN itself; no user login has taken place since the lock.
  EXPECT_FALSE(tokenInfo(slot).flags & CKF_USER_PIN_LOCKED);

  // PINs of 16 bytes are the longest the token takes.
  std::string longest(16, '5'), tooLong(17, '5');
  // Nobody is logged in at this point; in a read/write public session C_SetPIN changes the user's
  // PIN. The refused change leaves the old PIN valid, which the next call depends on.
  EXPECT_EQ(module->C_SetPIN(rw, Text(fresh), fresh.size(), Text(tooLong), tooLong.size()),
            CKR_PIN_LEN_RANGE);
  ASSERT_EQ(module->C_SetPIN(rw, Text(fresh), fresh.size(), Text(longest), longest.size()), CKR_OK);
  EXPECT_FALSE(tokenInfo(slot).flags & CKF_USER_PIN_TO_BE_CHANGED) << "chosen by its user";
  // The replaced PIN costs a try, so the right PIN has to follow before the counter runs out.
  EXPECT_EQ(login(rw, CKU_USER, fresh), CKR_PIN_INCORRECT);
  // 17 bytes and 0 bytes are refused for their length, with another code than a PIN of proper
  // length that does not match.
  EXPECT_EQ(login(rw, CKU_USER, tooLong), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(login(rw, CKU_USER, ""), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(login(rw, CKU_USER, longest), CKR_OK);
  EXPECT_EQ(login(rw, CKU_USER, longest), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_TRUE(skfVerifies("app", USER_TYPE, longest));

  CK_SESSION_INFO info{};
  ASSERT_EQ(module->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  // Closing the last session ends the login.
  ASSERT_EQ(module->C_CloseSession(rw), CKR_OK);
  // The login belongs to the token and not to a session: had it outlived the last one, this
  // session would start as CKS_RW_USER_FUNCTIONS.
  CK_SESSION_HANDLE again = openSession(slot);
  ASSERT_EQ(module->C_GetSessionInfo(again, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(TokensTest, TheDeviceKeyOfInitTokenComesFromTheConfiguration) {
  // A token whose device-authentication key is not the build's default.
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  std::string store = dir / "keyed.db";
  // The token the fixture started makes room for one with the same letter and the same serial
  // number but another store.
  daemons[0].reset();
  {
    // The lone "-" makes the tool read the key from its standard input, which echo supplies. The
    // paths are quoted for the shell that std::system starts.
    std::string command = std::string("echo ") + key + " | '" + kSoftTokenPath +
                          "' init --store '" + store + "' --serial P11-TEST-E --dev-auth-key - " +
                          ">/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  ASSERT_TRUE(startToken('E', {"--store", store}));
  std::string label = Label("keyed"), pin = kSoPin;

  ASSERT_EQ(initialize(), CKR_OK);
  const CK_SLOT_ID slot = tokenSlot();
  // The configuration names no key yet, so the module authenticates with its default, which this
  // device does not accept.
  EXPECT_EQ(module->C_InitToken(slot, Text(pin), pin.size(), Text(label)), CKR_DEVICE_ERROR);
  EXPECT_FALSE(tokenInfo(slot).flags & CKF_TOKEN_INITIALIZED) << "nothing made";
  // The settings are read by C_Initialize, so the key written below takes effect only once the
  // module has been shut down and started again.
  finalize();

  writeConfig("devauth_key = " + key + "\n");
  ASSERT_EQ(initialize(), CKR_OK);
  ASSERT_EQ(module->C_InitToken(tokenSlot(), Text(pin), pin.size(), Text(label)), CKR_OK);
  EXPECT_TRUE(skfVerifies("keyed", ADMIN_TYPE, kSoPin));
}

TEST_F(TokensTest, ConfigurationFaultsFailInitialize) {
  // Each entry is a whole configuration with one thing wrong. The key that is not hex has the full
  // 32 characters, 31 digits and a G, so its length cannot be what fails.
  const struct {
    const char* what;
    std::string lines;
  } faults[] = {
      {"unknown setting", "libary = x\n"},
      {"short key", "devauth_key = 0011\n"},
      {"key not hex", "devauth_key = 0011223344556677889900112233445G\n"},
      {"token label", "token_label = both\n"},
      {"retries out of range", "so_pin_retries = 16\n"},
      {"a line without =", "library\n"},
      {"a library that is not there", "library = /nonexistent/libskf.so\n"},
  };
  // No finalize() between the rounds: a failed C_Initialize must leave the module uninitialised,
  // or the next round would get CKR_CRYPTOKI_ALREADY_INITIALIZED.
  for (const auto& fault : faults) {
    writeConfig(fault.lines);
    EXPECT_EQ(initialize(), CKR_GENERAL_ERROR) << fault.what;
  }
  {
    ScopedEnv missing("KAVU_PKCS11_CONF", (dir / "absent.conf").c_str());
    EXPECT_EQ(initialize(), CKR_GENERAL_ERROR) << "a file named and missing";
  }
  // The counterpart of the faults: a known token_label, a comment behind a value, and 15 retries,
  // one below the count refused above.
  writeConfig("token_label = application  # comment\nuser_pin_retries = 15\n");
  EXPECT_EQ(initialize(), CKR_OK);
  EXPECT_EQ(initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST_F(TokensTest, TwoTokensOfOneNameAreToldApartByTheirDevices) {
  ASSERT_TRUE(startToken('F'));
  useDrives("F=unix:" + socketPath('F'));
  createApplication("app", 10, 'E');
  createApplication("app", 10, 'F');
  ASSERT_EQ(initialize(), CKR_OK);
  // Room for more slots than expected, so that a surplus one shows in the count and does not end
  // in CKR_BUFFER_TOO_SMALL.
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  ASSERT_EQ(module->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  std::set<std::string> serials;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info = tokenInfo(slots[i]);
    // Both labels read the same even with the device's name added, which leaves the serial number
    // to tell the tokens apart.
    EXPECT_EQ(Field(info.label, sizeof info.label), "app (Kavu SoftToken)");
    // A set, because the order of the slots does not matter; two equal serials would collapse into
    // one entry and fail the comparison.
    serials.insert(Field(info.serialNumber, sizeof info.serialNumber));
  }
  EXPECT_EQ(serials, (std::set<std::string>{"P11-TEST-E", "P11-TEST-F"}));
}

// Mutex calls of an application that does not let the module use the system's own.
std::atomic<int> gLocks{0};
CK_RV CreateMutex(void** mutex) {
  *mutex = new std::mutex;
  return CKR_OK;
}
CK_RV DestroyMutex(void* mutex) {
  delete static_cast<std::mutex*>(mutex);
  return CKR_OK;
}
CK_RV LockMutex(void* mutex) {
  static_cast<std::mutex*>(mutex)->lock();
  // Counted while the mutex is held. The test reads the counter without holding it, hence the
  // atomic.
  ++gLocks;
  return CKR_OK;
}
CK_RV UnlockMutex(void* mutex) {
  static_cast<std::mutex*>(mutex)->unlock();
  return CKR_OK;
}

// PKCS #11 wants the four calls given together or not at all. The flags start at 0, which means
// that the module may not fall back on the system's locking.
CK_C_INITIALIZE_ARGS MutexCalls(CK_CREATEMUTEX create, CK_DESTROYMUTEX destroy, CK_LOCKMUTEX lock,
                                 CK_UNLOCKMUTEX unlock) {
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = create;
  args.DestroyMutex = destroy;
  args.LockMutex = lock;
  args.UnlockMutex = unlock;
  return args;
}

TEST_F(TokensTest, TheApplicationsMutexCallsLockTheModule) {
  CK_C_INITIALIZE_ARGS args = MutexCalls(CreateMutex, DestroyMutex, LockMutex, UnlockMutex);
  ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
  // C_Initialize was called directly and not through initialize(), so the fixture's record of it
  // is set by hand.
  initialized = true;
  // Read after C_Initialize, so that locks taken during the start do not count towards the two
  // expected below.
  const int before = gLocks;
  CK_INFO info{};
  ASSERT_EQ(module->C_GetInfo(&info), CKR_OK);
  tokenSlot();
  EXPECT_GE(gLocks - before, 2) << "each entry point holds the application's mutex";
  finalize();
  // With the system's locking allowed, the module uses its own.
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
  initialized = true;
  const int after = gLocks;
  ASSERT_EQ(module->C_GetInfo(&info), CKR_OK);
  // The four calls were still passed in, but with CKF_OS_LOCKING_OK the module leaves them alone,
  // so the counter stands still.
  EXPECT_EQ(gLocks, after);
}

// An application's mutex that tells its misuse: taken or given back after it was destroyed,
// destroyed while a thread waits for it, or never given to a thread that waits (2 s).
struct CheckedMutex {
  // Timed, so that a lock which is never released ends as a counted misuse and does not hang the
  // test.
  std::timed_mutex mutex;
  std::atomic<int> waiting{0};
  std::atomic<bool> destroyed{false};
};
std::atomic<int> gMisuses{0};
// The vector owns the mutexes, not the module: a destroyed one stays readable, so a late use can
// be counted without touching freed memory.
std::vector<std::unique_ptr<CheckedMutex>> gCheckedMutexes; // kept to the end of the test
CK_RV CreateChecked(void** mutex) {
  gCheckedMutexes.push_back(std::make_unique<CheckedMutex>());
  *mutex = gCheckedMutexes.back().get();
  return CKR_OK;
}
CK_RV DestroyChecked(void* mutex) {
  auto* m = static_cast<CheckedMutex*>(mutex);
  // exchange sets the mark and tells in one step whether it was set before, so a second
  // destruction counts too.
  if (m->waiting.load() != 0 || m->destroyed.exchange(true)) ++gMisuses;
  return CKR_OK;
}
CK_RV LockChecked(void* mutex) {
  auto* m = static_cast<CheckedMutex*>(mutex);
  // Raised before the attempt and lowered after it, so a destruction in between sees that somebody
  // is waiting.
  ++m->waiting;
  const bool taken = m->mutex.try_lock_for(std::chrono::seconds(2));
  --m->waiting;
  // Looked at after the wait, which also catches a mutex destroyed while this thread was queued
  // for it.
  if (!taken || m->destroyed) ++gMisuses;
  return taken ? CKR_OK : CKR_GENERAL_ERROR;
}
CK_RV UnlockChecked(void* mutex) {
  auto* m = static_cast<CheckedMutex*>(mutex);
  if (m->destroyed) ++gMisuses;
  m->mutex.unlock();
  return CKR_OK;
}

// C_Finalize while threads call, on the application's mutex: it is used by the module's calls
// only while it lives, and every call after C_Finalize is refused.
TEST_F(TokensTest, FinalizeWhileThreadsCallOnTheApplicationsMutex) {
  CK_C_INITIALIZE_ARGS args =
      MutexCalls(CreateChecked, DestroyChecked, LockChecked, UnlockChecked);
  // Whether a call meets C_Finalize at a bad moment is a matter of timing; the rounds give it
  // twenty chances.
  constexpr int kRounds = 20, kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(module->C_Initialize(&args), CKR_OK);
    std::atomic<int> calls{0};
    // One element per thread, written by that thread alone and read after the join, so no lock is
    // needed.
    std::vector<CK_RV> last(kThreads, CKR_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop goes on changing its own; the rest is
      // shared by reference and outlives the threads.
      threads.emplace_back([&, t] {
        CK_INFO info{};
        while ((last[t] = module->C_GetInfo(&info)) == CKR_OK)
          ++calls;
      });
    }
    // 200 successful calls, counted over the threads together, show that calls are in full flow
    // before C_Finalize comes in.
    while (calls.load() < 200)
      std::this_thread::yield();
    EXPECT_EQ(module->C_Finalize(nullptr), CKR_OK);
    for (std::thread& t : threads)
      t.join();
    // Compares the exact code: a thread stopped by anything else, such as the error LockChecked
    // returns after its 2 s, fails here.
    EXPECT_EQ(last, std::vector<CK_RV>(kThreads, CKR_CRYPTOKI_NOT_INITIALIZED));
  }
  EXPECT_EQ(gMisuses.load(), 0);
  gCheckedMutexes.clear();
}

TEST_F(TokensTest, ModuleInfoInterfacesAndMechanisms) {
  ASSERT_EQ(initialize(), CKR_OK);
  CK_INFO info{};
  ASSERT_EQ(module->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);

  using GetInterfaceList = CK_RV (*)(CK_INTERFACE_PTR, CK_ULONG_PTR);
  using GetInterface = CK_RV (*)(CK_UTF8CHAR_PTR, CK_VERSION_PTR, CK_INTERFACE_PTR_PTR, CK_FLAGS);
  // The 2.40 function list has no member for the two interface functions, so they are looked up as
  // exported symbols.
  auto list = reinterpret_cast<GetInterfaceList>(module.symbol("C_GetInterfaceList"));
  auto get = reinterpret_cast<GetInterface>(module.symbol("C_GetInterface"));
  ASSERT_TRUE(list && get);
  CK_ULONG n = 0;
  // Without a buffer the call reports just the number of interfaces; that it is 1 is asserted
  // before the one-element array is filled.
  ASSERT_EQ(list(nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  CK_INTERFACE interfaces[1];
  ASSERT_EQ(list(interfaces, &n), CKR_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(interfaces[0].pInterfaceName), "PKCS 11");
  EXPECT_EQ(interfaces[0].pFunctionList, module.functions());
  CK_INTERFACE_PTR found = nullptr;
  std::string name = "PKCS 11", other = "Vendor";
  CK_VERSION v240{2, 40}, v30{3, 0};
  EXPECT_EQ(get(Text(name), &v240, &found, 0), CKR_OK);
  EXPECT_EQ(found->pFunctionList, module.functions());
  // With neither name nor version the module picks its default interface.
  EXPECT_EQ(get(nullptr, nullptr, &found, 0), CKR_OK);
  EXPECT_EQ(get(Text(name), &v30, &found, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(get(Text(other), nullptr, &found, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(get(nullptr, nullptr, &found, CKF_INTERFACE_FORK_SAFE), CKR_ARGUMENTS_BAD);

  // Key sizes are in bits for RSA, EC and SM2 but in bytes for SM4, where 16 stands for a 128-bit
  // key. Digests have no key and report 0.
  const struct {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } expected[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
      {CKM_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_SHA1_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA256_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY},
      {CKM_EC_KEY_PAIR_GEN, 192, 192, CKF_GENERATE_KEY_PAIR | CKF_EC_NAMEDCURVE},
      {CKM_ECDSA, 192, 192, CKF_SIGN | CKF_VERIFY | CKF_EC_F_P},
      {CKM_ECDSA_SHA1, 192, 192, CKF_SIGN | CKF_VERIFY},
      {CKM_ECDSA_SHA256, 192, 192, CKF_SIGN | CKF_VERIFY},
      {CKM_KAVU_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR},
      {CKM_KAVU_SM2, 256, 256, CKF_SIGN | CKF_VERIFY},
      {CKM_KAVU_SM2_SM3, 256, 256, CKF_SIGN | CKF_VERIFY},
      {CKM_KAVU_SM2_ENCRYPT, 256, 256, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_KAVU_SM4_KEY_GEN, 16, 16, CKF_GENERATE},
      {CKM_KAVU_SM4_ECB, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_KAVU_SM4_CBC, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_KAVU_SM4_CBC_PAD, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_KAVU_SM4_MAC, 16, 16, CKF_SIGN | CKF_VERIFY},
      {CKM_SHA_1, 0, 0, CKF_DIGEST},
      {CKM_SHA256, 0, 0, CKF_DIGEST},
      {CKM_KAVU_SM3, 0, 0, CKF_DIGEST},
  };
  const CK_SLOT_ID slot = tokenSlot();
  CK_MECHANISM_TYPE types[32];
  CK_ULONG count = 32;
  ASSERT_EQ(module->C_GetMechanismList(slot, types, &count), CKR_OK);
  // The same count, together with finding each of the twenty distinct types in the loop, means
  // that the module lists nothing beyond this table.
  EXPECT_EQ(count, std::size(expected));
  for (const auto& e : expected) {
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(module->C_GetMechanismInfo(slot, e.type, &mi), CKR_OK) << std::hex << e.type;
    EXPECT_EQ(mi.ulMinKeySize, e.min) << std::hex << e.type;
    EXPECT_EQ(mi.ulMaxKeySize, e.max) << std::hex << e.type;
    // Only the expected bits are compared, so the module may report further flags.
    EXPECT_EQ(mi.flags & e.flags, e.flags) << std::hex << e.type;
    EXPECT_NE(std::find(types, types + count, e.type), types + count);
  }
  CK_MECHANISM_INFO mi{};
  EXPECT_EQ(module->C_GetMechanismInfo(slot, CKM_MD5, &mi), CKR_MECHANISM_INVALID);
}

} // namespace
} // namespace kavu::test
