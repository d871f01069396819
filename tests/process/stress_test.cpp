// SPDX-License-Identifier: Apache-2.0
// Load and faults together: processes of several threads each make mixed calls against one
// kavu-softtoken daemon through the real POSIX backend, every result checked (ciphertexts
// against OpenSSL, file contents read back), while one process is killed holding the mutex (in
// a call to a drive that does not answer) and another holding the lock of SKF_LockDev. Every
// other process finishes, and no call waits longer than the I/O limit. Bounded in time: the
// load runs for a few seconds, under a hard deadline.
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef KAVU_SOFTTOKEN_PROGRAM
#define KAVU_SOFTTOKEN_PROGRAM ""
#endif

namespace kavu::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSerial[] = "STRESS-TOKEN";
constexpr char kApp[] = "STRESS";
constexpr char kAdminPin[] = "admin-1234";
constexpr char kUserPin[] = "user-5678";
constexpr int kWorkers = 3;
constexpr int kThreads = 3;
constexpr std::uint32_t kIoLimitMs = 2000;
constexpr auto kLoad = std::chrono::milliseconds(2500);

struct Board {
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::atomic<int> killsDone{0};
  std::atomic<int> lockHeld{0};
  std::atomic<long long> slowestMs{0};
  std::atomic<int> calls[kWorkers]{};
  std::atomic<int> callsAfterKills[kWorkers]{};
};

std::string FileName(int worker, int thread) {
  return "f" + std::to_string(worker) + std::to_string(thread);
}

// Runs one call, noting how long it took.
template <class Call> ULONG Timed(Board* board, Call&& call) {
  const auto start = Clock::now();
  const ULONG rc = call();
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  long long seen = board->slowestMs.load();
  while (ms > seen && !board->slowestMs.compare_exchange_weak(seen, ms)) {
  }
  return rc;
}

// One thread's round: a cipher stream, a file written and read back, random bytes and the
// device information. False when any result is wrong.
bool Round(Board* board, DEVHANDLE dev, HAPPLICATION app, HANDLE key, const std::uint8_t* keyBytes,
           const std::string& file, std::mt19937& random) {
  auto next = [&] { return static_cast<std::uint32_t>(random()); };
  const std::uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes plain(next() % 200);
  for (auto& b : plain)
    b = static_cast<std::uint8_t>(next());
  bool ok = false;
  Timed(board, [&] {
    ok = EncryptMatchesOpenSsl(key, keyBytes, true, iv, true, plain,
                               RandomParts(plain.size(), next));
    return 0u;
  });
  if (!ok) return false;

  Bytes content(1 + next() % 256);
  for (auto& b : content)
    b = static_cast<std::uint8_t>(next());
  char* name = const_cast<char*>(file.c_str());
  if (Timed(board, [&] {
        return SKF_WriteFile(app, name, 0, content.data(), static_cast<ULONG>(content.size()));
      }) != SAR_OK) {
    return false;
  }
  Bytes back(content.size());
  ULONG got = 0;
  if (Timed(board,
            [&] {
              return SKF_ReadFile(app, name, 0, static_cast<ULONG>(back.size()), back.data(), &got);
            }) != SAR_OK ||
      got != content.size() || back != content) {
    return false;
  }

  BYTE bytes[48];
  if (Timed(board, [&] { return SKF_GenRandom(dev, bytes, sizeof bytes); }) != SAR_OK) return false;
  DEVINFO info{};
  return Timed(board, [&] { return SKF_GetDevInfo(dev, &info); }) == SAR_OK &&
         std::string(info.SerialNumber) == kSerial;
}

// A worker process: threads making rounds until told to stop. The exit code is the number of
// threads that met a wrong result.
int Worker(Board* board, int worker) {
  alarm(25);
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kSerial), &dev) != SAR_OK) return 100;
  if (SKF_OpenApplication(dev, const_cast<char*>(kApp), &app) != SAR_OK) return 101;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(worker * 10 + t));
      std::uint8_t keyBytes[16];
      for (auto& b : keyBytes)
        b = static_cast<std::uint8_t>(random());
      HANDLE key = nullptr;
      if (SKF_SetSymmKey(dev, keyBytes, SGD_SM4_CBC, &key) != SAR_OK) {
        ++wrong;
        return;
      }
      ++board->ready;
      const std::string file = FileName(worker, t);
      while (!board->stop.load()) {
        const bool afterKills = board->killsDone.load() == 2;
        if (!Round(board, dev, app, key, keyBytes, file, random)) {
          ++wrong;
          return;
        }
        ++board->calls[worker];
        if (afterKills) ++board->callsAfterKills[worker];
      }
      SKF_CloseHandle(key);
    });
  }
  for (std::thread& t : threads)
    t.join();
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return wrong.load();
}

bool Listening(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// The application and the workers' files, made once before the load.
void Prepare() {
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kSerial), &dev), SAR_OK);
  ASSERT_EQ(ExterAuth(dev, nullptr), 1);
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>(kApp), const_cast<char*>(kAdminPin), 10,
                                  const_cast<char*>(kUserPin), 10, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK);
  for (int w = 0; w < kWorkers; ++w) {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>(FileName(w, t).c_str()), 256,
                               SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
                SAR_OK);
    }
  }
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
}

TEST(StressTest, ProcessesAndThreadsFinishWhileHoldersOfTheMutexAndTheLockAreKilled) {
  if (std::string(KAVU_SOFTTOKEN_PROGRAM).empty()) GTEST_SKIP() << "kavu-softtoken not built";
  alarm(40); // the hard deadline: a call that never returns fails the test here
  TempDir dir;
  const std::string socketPath = dir / "token.sock";
  Children children;
  children.start([&] {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execl(KAVU_SOFTTOKEN_PROGRAM, KAVU_SOFTTOKEN_PROGRAM, "serve", "--socket", socketPath.c_str(),
          "--serial", kSerial, static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_TRUE(WaitUntil([&] { return Listening(socketPath); }));
  ScopedEnv drives("KAVU_SKF_DRIVES", ("E=unix:" + socketPath).c_str());
  ScopedEnv limit("KAVU_SKF_IO_TIMEOUT_MS", std::to_string(kIoLimitMs).c_str());
  Prepare();
  ASSERT_FALSE(HasFatalFailure());

  SharedMemory<Board> board;
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.push_back(children.start([&, w] { return Worker(&*board, w); }));
  ASSERT_TRUE(WaitUntil([&] { return board->ready.load() == kWorkers * kThreads; }));
  const auto loadStart = Clock::now();

  // Killed holding the mutex (and the busy flag) inside SKF_GetDevInfo.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    HangingPeer peer;
    pid_t holder = children.start([&] {
      setenv("KAVU_SKF_DRIVES", peer.drives('F').c_str(), 1);
      DEVHANDLE dev = nullptr;
      if (SKF_OpenUKey('F', &dev) != SAR_OK) return 2;
      DEVINFO info;
      SKF_GetDevInfo(dev, &info);
      return 3;
    });
    ASSERT_TRUE(peer.waitUntilHanging());
    EXPECT_EQ(children.kill(holder), 128 + SIGKILL);
  }
  ++board->killsDone;

  // Killed holding the lock, with no time limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pid_t locker = children.start([&] {
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(kSerial), &dev) != SAR_OK) return 2;
    if (SKF_LockDev(dev, 0) != SAR_OK) return 3;
    board->lockHeld = 1;
    pause();
    return 4;
  });
  ASSERT_TRUE(WaitUntil([&] { return board->lockHeld.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the others are held back now
  EXPECT_EQ(children.kill(locker), 128 + SIGKILL);
  ++board->killsDone;

  std::this_thread::sleep_until(loadStart + kLoad);
  board->stop = true;
  for (int w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(children.wait(workers[w]), 0) << "threads that met a wrong result";
    EXPECT_GT(board->callsAfterKills[w].load(), 0) << "no round finished after the kills";
  }
  EXPECT_LT(board->slowestMs.load(), kIoLimitMs) << "a call waited longer than the I/O limit";
  int rounds = 0;
  for (const auto& c : board->calls)
    rounds += c.load();
  RecordProperty("rounds", rounds);
  RecordProperty("slowest_ms", static_cast<int>(board->slowestMs.load()));
  alarm(0);
}

} // namespace
} // namespace kavu::test
