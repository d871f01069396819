// SPDX-License-Identifier: Apache-2.0
// The Win32 backend's cross-process mutex and shared words, with real processes.
#include "platform/platform.h"
#include "platform/win32/win32_platform.h"
#include "win_test.h"

#include <gtest/gtest.h>
#include <string>

namespace kavu {
namespace {

using wintest::Process;
using wintest::StartChild;

// Tests the backend's named mutex and shared words across processes, then log path choice and
// environment lookup inside the test process. Child processes run the KAVU_CHILD_MODE bodies and
// report through their exit codes, where 90 and above mean that the child could not do its check.
// Parent and children keep in step through named events and, for the contention test, a shared
// mapping; the parent creates these objects before it starts a child that opens them.
platform::Platform& Backend() {
  return platform::backend();
}

// Counters that the contending children share, in a mapping named after the parent.
struct Contention {
  // Children that have reached the start line. The counters are volatile because another process
  // changes them while the parent polls, and the children update them with interlocked calls.
  volatile LONG ready;
  // Children between taking and releasing the mutex: 0 or 1 as long as the mutex excludes.
  volatile LONG inside;
  volatile LONG overlaps;
  volatile LONG entries;
};

// The parent's process id in the name keeps test runs in the same session apart.
std::string ContentionName(const std::string& owner) {
  return "Local\\kavu-contention-" + owner;
}

// The first caller creates the mapping and later callers get the same memory by name. It is backed
// by the paging file, so the counters start at zero without being set.
Contention* MapContention(const std::string& owner, HANDLE* mapping) {
  *mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                sizeof(Contention), ContentionName(owner).c_str());
  if (*mapping == nullptr) return nullptr;
  return static_cast<Contention*>(
      MapViewOfFile(*mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Contention)));
}

constexpr int kRoundsPerChild = 60;

// Takes the mutex for each round and notes whether anyone else was inside at the same time.
KAVU_CHILD_MODE(contend) {
  if (args.size() != 1) return 90;
  HANDLE mapping = nullptr;
  Contention* shared = MapContention(args[0], &mapping);
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, ("Local\\kavu-go-" + args[0]).c_str());
  if (shared == nullptr || go == nullptr) return 91;
  // Counted only once the mapping and the event are open, so a ready count of 2 means that both
  // children can be released.
  InterlockedIncrement(&shared->ready);
  WaitForSingleObject(go, INFINITE);
  for (int round = 0; round < kRoundsPerChild; ++round) {
    // The handle is made and closed anew in each round, so creating and closing are contended
    // along with the wait.
    platform::MutexHandle mutex = Backend().createNamedMutex();
    if (mutex == nullptr) return 92;
    Backend().waitMutex(mutex);
    // InterlockedIncrement returns the new value. Alone, a child gets 1; if it enters while the
    // other is still in its Sleep, it gets 2 and an overlap is counted.
    if (InterlockedIncrement(&shared->inside) != 1) InterlockedIncrement(&shared->overlaps);
    Sleep(1);
    // This must come before the release. Otherwise the next owner could enter first, read 2 and
    // report an overlap that never happened.
    InterlockedDecrement(&shared->inside);
    InterlockedIncrement(&shared->entries);
    Backend().releaseMutex(mutex);
    Backend().closeMutex(mutex);
  }
  return 0;
}

// Takes the mutex, says so, and never lets go.
KAVU_CHILD_MODE(hold) {
  if (args.size() != 1) return 90;
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
  platform::MutexHandle mutex = Backend().createNamedMutex();
  if (held == nullptr || mutex == nullptr) return 91;
  Backend().waitMutex(mutex);
  // Signalled only after the wait has returned, so the parent terminates this process while it
  // really owns the mutex.
  SetEvent(held);
  Sleep(INFINITE);
  return 0;
}

// Exit code 1 when the mutex is held by someone else, 0 when it could be taken at once.
KAVU_CHILD_MODE(probe) {
  // Opens without creating, so the probe never brings the mutex into being itself.
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Global\\KAVU_UMS_KEY_MUTEX");
  if (mutex == nullptr) return 0; // nobody has it open, so nobody holds it
  DWORD wait = WaitForSingleObject(mutex, 0);
  // WAIT_ABANDONED grants ownership too, so both results need the release.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    ReleaseMutex(mutex);
    return 0;
  }
  return 1;
}

// Checks the shared words against the values given and writes new ones.
KAVU_CHILD_MODE(words) {
  if (args.size() != 4) return 90;
  // The arguments are hex: expected busy word, expected owner, new busy word, new owner. The
  // owners go through stoull because unsigned long has only 32 bits on Windows.
  std::uint32_t busy = static_cast<std::uint32_t>(std::stoul(args[0], nullptr, 16));
  std::uintptr_t owner = static_cast<std::uintptr_t>(std::stoull(args[1], nullptr, 16));
  if (Backend().exchangeBusy().load() != busy || Backend().lockOwner().load() != owner) return 1;
  Backend().exchangeBusy().store(static_cast<std::uint32_t>(std::stoul(args[2], nullptr, 16)));
  Backend().lockOwner().store(static_cast<std::uintptr_t>(std::stoull(args[3], nullptr, 16)));
  return 0;
}

constexpr DWORD kGenerousMs = 60000;

TEST(Win32Mutex, TwoProcessesContendingAreSerialised) {
  std::string owner = std::to_string(GetCurrentProcessId());
  HANDLE mapping = nullptr;
  Contention* shared = MapContention(owner, &mapping);
  ASSERT_NE(shared, nullptr);
  // Manual reset, so that a single SetEvent lets both children through; an auto-reset event would
  // release just one.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ("Local\\kavu-go-" + owner).c_str());
  ASSERT_NE(go, nullptr);

  Process first = StartChild("contend", {owner});
  Process second = StartChild("contend", {owner});
  ASSERT_TRUE(first && second);
  // Both wait at the start line, so that their rounds overlap in time.
  for (int i = 0; i < 30000 && shared->ready < 2; ++i)
    Sleep(1);
  ASSERT_EQ(shared->ready, 2);
  SetEvent(go);

  EXPECT_EQ(first.wait(kGenerousMs), 0u);
  EXPECT_EQ(second.wait(kGenerousMs), 0u);
  // 2 * 60 = 120 entries: each child completed every round.
  EXPECT_EQ(shared->entries, 2 * kRoundsPerChild);
  EXPECT_EQ(shared->overlaps, 0);
  UnmapViewOfFile(shared);
  CloseHandle(mapping);
  CloseHandle(go);
}

TEST(Win32Mutex, AProcessTerminatedWhileHoldingItDoesNotBlockTheNext) {
  std::string heldName = "Local\\kavu-held-" + std::to_string(GetCurrentProcessId());
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, heldName.c_str());
  ASSERT_NE(held, nullptr);
  Process holder = StartChild("hold", {heldName});
  ASSERT_TRUE(holder);
  ASSERT_EQ(WaitForSingleObject(held, kGenerousMs), WAIT_OBJECT_0);
  // Without this check a mutex that was never held would also pass the takeover below.
  EXPECT_EQ(StartChild("probe").wait(kGenerousMs), 1u) << "the holder should have it";

  holder.terminate();
  bool taken = wintest::FinishesWithin(kGenerousMs, [] {
    platform::MutexHandle mutex = Backend().createNamedMutex();
    ASSERT_NE(mutex, nullptr);
    Backend().waitMutex(mutex);
    Backend().releaseMutex(mutex);
    Backend().closeMutex(mutex);
  });
  EXPECT_TRUE(taken) << "the abandoned mutex was not handed over";
  CloseHandle(held);
}

TEST(Win32Mutex, TheOwningThreadReentersAndHoldsItUntilTheLastRelease) {
  DWORD whileTwice = 0, afterOne = 0, afterBoth = 0;
  // Run where a wait that blocks cannot hang the test.
  bool finished = wintest::FinishesWithin(kGenerousMs, [&] {
    // Two handles to one named mutex. Windows counts ownership by thread, not by handle, so the
    // waits bring the count to 2 and each release takes off one.
    platform::MutexHandle outer = Backend().createNamedMutex();
    platform::MutexHandle inner = Backend().createNamedMutex();
    // Leaving here keeps the results at 0, so the checks that expect 1 fail.
    if (outer == nullptr || inner == nullptr) return;
    Backend().waitMutex(outer);
    Backend().waitMutex(inner);
    whileTwice = StartChild("probe").wait(kGenerousMs);
    Backend().releaseMutex(inner);
    Backend().closeMutex(inner);
    afterOne = StartChild("probe").wait(kGenerousMs);
    Backend().releaseMutex(outer);
    Backend().closeMutex(outer);
    afterBoth = StartChild("probe").wait(kGenerousMs);
  });
  ASSERT_TRUE(finished) << "the second wait on the owning thread blocked";
  EXPECT_EQ(whileTwice, 1u);
  EXPECT_EQ(afterOne, 1u) << "released too early";
  EXPECT_EQ(afterBoth, 0u) << "still held after both releases";
}

TEST(Win32Mutex, TheDescriptorConversionSucceeds) {
  EXPECT_TRUE(Backend().convertSecurityDescriptor());
  EXPECT_TRUE(Backend().convertSecurityDescriptor());
}

TEST(Win32SharedWords, WrittenInOneProcessTheyAreSeenInAnother) {
  Backend().exchangeBusy().store(1);
  Backend().lockOwner().store(static_cast<std::uintptr_t>(0x1122334455667788ull));
  Process child = StartChild("words", {"1", "1122334455667788", "0", "a5a5a5a500c0ffee"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child.wait(kGenerousMs), 0u) << "the child saw other values";
  EXPECT_EQ(Backend().exchangeBusy().load(), 0u);
  EXPECT_EQ(Backend().lockOwner().load(), static_cast<std::uintptr_t>(0xa5a5a5a500c0ffeeull));
  // The child has already set the busy word to 0, so this leaves both words cleared.
  Backend().lockOwner().store(0);
}

struct LogPathCase {
  unsigned long major;
  std::string profile;
  std::string path;
};

// Only major version 5 selects the Application Data folder; 4, 6 and 10 share the other one. An
// empty profile gives an empty path, not one relative to the root.
TEST(Win32LogPath, ChosenByTheSystemsMajorVersion) {
  const LogPathCase cases[] = {
      {5, "C:\\Documents and Settings\\a",
       "C:\\Documents and Settings\\a\\Application Data\\VARNEL_LIB.txt"},
      {6, "C:\\Users\\a", "C:\\Users\\a\\appData\\locallow\\tesk\\VARNEL_LIB.txt"},
      {10, "C:\\Users\\a", "C:\\Users\\a\\appData\\locallow\\tesk\\VARNEL_LIB.txt"},
      {4, "D:\\p", "D:\\p\\appData\\locallow\\tesk\\VARNEL_LIB.txt"},
      {6, "", ""},
  };
  for (const LogPathCase& c : cases) {
    EXPECT_EQ(platform::win32::LogPathFor(c.major, c.profile), c.path)
        << c.major << " " << c.profile;
  }
}

TEST(Win32LogPath, APathThatDoesNotFitThePathBufferIsNotCut) {
  const std::string tail = "\\appData\\locallow\\tesk\\VARNEL_LIB.txt";
  // MAX_PATH is 260 and one place goes to the NUL. The tail has 37 characters, so the profile gets
  // 222 and the path is exactly 259 long; one more character must give an empty result.
  std::string fits(MAX_PATH - 1 - tail.size(), 'p');
  EXPECT_EQ(platform::win32::LogPathFor(6, fits), fits + tail);
  EXPECT_EQ(platform::win32::LogPathFor(6, fits + "p"), "");
}

TEST(Win32Environment, SetEmptyAndMissingVariables) {
  ASSERT_TRUE(SetEnvironmentVariableA("KAVU_TEST_VALUE", std::string(300, 'v').c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("KAVU_TEST_EMPTY", ""));
  std::string value = "untouched";
  EXPECT_TRUE(Backend().getEnvironment("KAVU_TEST_VALUE", &value));
  EXPECT_EQ(value, std::string(300, 'v'));
  // GetEnvironmentVariableA returns 0 for an empty and for a missing variable, so the backend has
  // to tell them apart: true with an empty value here, false with the output left alone below.
  EXPECT_TRUE(Backend().getEnvironment("KAVU_TEST_EMPTY", &value));
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_FALSE(Backend().getEnvironment("KAVU_TEST_MISSING", &value));
  EXPECT_EQ(value, "untouched");
}

} // namespace
} // namespace kavu
