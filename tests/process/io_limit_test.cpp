// SPDX-License-Identifier: Apache-2.0
// A unix: drive peer that stops answering, or drips its answer, holds the machine-wide mutex
// no longer than the I/O limit: the call fails with the transport failure code and another
// process has the mutex at once.
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavu::test {
namespace {

constexpr ULONG kTransportFailed = 0x0A000003;

TEST(IoLimitProcessTest, SilentAndDrippingPeersFailTheCallAtTheLimit) {
  alarm(60);
  ScopedEnv limit("KAVU_SKF_IO_TIMEOUT_MS", "300");
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"silent", std::chrono::milliseconds(0)},
      {"a byte every 25 ms of 52", std::chrono::milliseconds(25)},
  };
  for (const auto& [name, drip] : cases) {
    SCOPED_TRACE(name);
    HangingPeer peer(drip);
    ScopedEnv drives("KAVU_SKF_DRIVES", peer.drives('F').c_str());
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_OpenUKey('F', &dev), SAR_OK);
    const auto start = std::chrono::steady_clock::now();
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), kTransportFailed);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(1200)) << "the whole drip takes 1300 ms";
    // Released: another process takes the mutex at once.
    Children children;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(children.wait(children.start([] { return static_cast<int>(KV_OpenDev()); })), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    peer.release();
    SKF_DisConnectDev(dev);
  }
  alarm(0);
}

} // namespace
} // namespace kavu::test
