// SPDX-License-Identifier: Apache-2.0
// Cipher streams of several threads in several processes at once, each thread on a key of its
// own: every ciphertext is OpenSSL's, because each key handle keeps its own stream (one stream
// per process gave threads each other's held bytes and padding).
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavu::test {
namespace {

constexpr char kSerial[] = "STREAMS";
constexpr int kProcesses = 2;
constexpr int kThreads = 3;
constexpr int kStreams = 40;

// One process: threads that each encrypt streams of random lengths, cut at random, under a key
// of their own. The exit code is the number of wrong or failed streams (capped).
int EncryptInThreads(int process) {
  alarm(60);
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kSerial), &dev) != SAR_OK) return 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(process * 100 + t));
      auto next = [&] { return static_cast<std::uint32_t>(random()); };
      std::uint8_t key[16], iv[16];
      for (auto& b : key)
        b = static_cast<std::uint8_t>(next());
      for (auto& b : iv)
        b = static_cast<std::uint8_t>(next());
      const bool cbc = t % 2 == 0;
      HANDLE handle = nullptr;
      if (SKF_SetSymmKey(dev, key, cbc ? SGD_SM4_CBC : SGD_SM4_ECB, &handle) != SAR_OK) {
        wrong += kStreams;
        return;
      }
      for (int s = 0; s < kStreams; ++s) {
        // Without padding the updates must come in whole blocks.
        const bool padding = s % 3 != 0;
        Bytes plain(padding ? next() % 100 : 16 * (1 + next() % 6));
        for (auto& b : plain)
          b = static_cast<std::uint8_t>(next());
        std::vector<std::size_t> parts = RandomParts(plain.size(), next);
        if (!padding) parts = {plain.size()};
        if (!EncryptMatchesOpenSsl(handle, key, cbc, iv, padding, plain, parts,
                                   [] { std::this_thread::yield(); })) {
          ++wrong;
        }
      }
      SKF_CloseHandle(handle);
    });
  }
  for (std::thread& t : threads)
    t.join();
  SKF_DisConnectDev(dev);
  return std::min(wrong.load(), 99);
}

TEST(CipherStreamsProcessTest, ThreadsOnTheirOwnKeysGetOpenSslsCiphertexts) {
  alarm(90);
  ServedToken token(kSerial);
  ScopedEnv drives("KAVU_SKF_DRIVES", token.drives().c_str());
  Children children;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p)
    pids.push_back(children.start([p] { return EncryptInThreads(p); }));
  // This process takes part as well.
  EXPECT_EQ(EncryptInThreads(kProcesses), 0) << "wrong streams here";
  for (pid_t pid : pids)
    EXPECT_EQ(children.wait(pid), 0) << "wrong streams in a child";
  alarm(0);
}

} // namespace
} // namespace kavu::test
