// SPDX-License-Identifier: Apache-2.0
// The busy flag across real processes: a process killed inside KAVU_Clear (which runs outside
// the mutex) while it holds the flag, waiting for a drive that does not answer, leaves the
// other processes free, also those started after it died.
#include "platform/platform.h"
#include "posix_test_support.h"
#include "process_support.h"
#include "skf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace kavu::test {
namespace {

constexpr char kSerial[] = "BUSY-TEST";

// Connects to the token and makes a few calls, KAVU_Clear among them; the exit code says which
// step failed.
int CallsGoThrough() {
  alarm(20); // a flag that is never freed would keep every call waiting
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(kSerial), &dev) != SAR_OK) return 10;
  DEVINFO info;
  if (SKF_GetDevInfo(dev, &info) != SAR_OK) return 11;
  if (KAVU_Clear(dev, 0) != SAR_OK) return 12;
  BYTE random[16];
  if (SKF_GenRandom(dev, random, sizeof random) != SAR_OK) return 13;
  if (SKF_DisConnectDev(dev) != SAR_OK) return 14;
  return 0;
}

TEST(BusyOwnerProcessTest, AProcessKilledInsideKavuClearStallsNobody) {
  alarm(60);
  ServedToken token(kSerial);
  HangingPeer peer;
  ScopedEnv drives("KAVU_SKF_DRIVES", token.drives().c_str());
  // This process keeps the shared words mapped throughout, as a running application would.
  ASSERT_EQ(KV_OpenDev(), 0u);

  Children children;
  pid_t clearer = children.start([&peer] {
    // Only this process sees the peer: a scan by the others would wait for it as well.
    setenv("KAVU_SKF_DRIVES", peer.drives('F').c_str(), 1);
    DEVHANDLE hanging = nullptr;
    if (SKF_OpenUKey('F', &hanging) != SAR_OK) return 2;
    KAVU_Clear(hanging, 1); // holds the busy flag until it is killed
    return 3;
  });
  ASSERT_TRUE(peer.waitUntilHanging());
  platform::Platform& p = platform::backend();
  EXPECT_EQ(p.exchangeBusy().load(), 1u);
  EXPECT_EQ(static_cast<pid_t>(p.busyOwner().load() & 0xFFFFFFFFu), clearer);
  EXPECT_EQ(children.kill(clearer), 128 + SIGKILL);

  // A process that was there before the kill, and two started after it.
  EXPECT_EQ(CallsGoThrough(), 0);
  pid_t first = children.start(CallsGoThrough);
  pid_t second = children.start(CallsGoThrough);
  EXPECT_EQ(children.wait(first), 0);
  EXPECT_EQ(children.wait(second), 0);
  EXPECT_EQ(p.exchangeBusy().load(), 0u);
  EXPECT_EQ(p.busyOwner().load(), platform::kNoProcess);
  peer.release();
  alarm(0);
}

} // namespace
} // namespace kavu::test
