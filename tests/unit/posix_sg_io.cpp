// SPDX-License-Identifier: Apache-2.0
// The translation of the 96-byte request block into SG_IO and of the outcome back, through a
// stand-in for the ioctl, and the device-node drives of the real backend.
#include "platform/posix/pass_through.h"
#include "posix_test_support.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::test {
namespace {

using platform::DriveHandle;
using platform::DriveOpen;
using platform::PassThroughBlock;
using platform::ReadBlock;
using platform::posix::SgIoctl;
using platform::posix::SgPassThrough;

// What the stand-in saw of one call, copied while the pointers were valid.
struct SeenCall {
  int calls = 0;
  int fd = -1;
  // Its pointers may dangle once the call is over, so the tests only compare them and never follow
  // them. The command bytes are copied into cdb for that reason.
  sg_io_hdr_t header{};
  ByteString cdb;
};

// The header is copied before outcome changes it, so the record shows what the translation
// produced. Without an outcome the call succeeds with the status fields as they were passed in.
// The SeenCall must outlive the returned function.
SgIoctl Recorder(SeenCall* seen, std::function<int(sg_io_hdr_t*)> outcome = nullptr) {
  return [seen, outcome](int fd, sg_io_hdr_t* h) {
    ++seen->calls;
    seen->fd = fd;
    seen->header = *h;
    seen->cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
    return outcome ? outcome(h) : 0;
  };
}

struct TranslationCase {
  const char* name;
  BlockSpec spec;
  int direction;
  unsigned int timeoutMs;
};

TEST(PosixSgIo, TranslatesTheBlockIntoTheHeader) {
  std::uint8_t buffer[300] = {};
  // After the command bytes a spec gives direction, transfer length, buffer, sense length, sense
  // offset and time-out in seconds. Direction 1 reads from the device, 0 writes to it and 2 is
  // unspecified. A length of 0 gives SG_DXFER_NONE even for direction 0. Seconds become
  // milliseconds, so 200 gives 200000, and 0xFFFFFFFF, which would overflow, is held at UINT_MAX.
  const TranslationCase cases[] = {
      {"inquiry",
       {{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 60, 200},
       SG_DXFER_FROM_DEV,
       200000},
      {"send",
       {{0xEF, 0x01, 0x80, 0x50, 0, 0, 0, 0, 8, 0}, 0, 8, buffer, 0, 60, 10000},
       SG_DXFER_TO_DEV,
       10000000},
      {"receive",
       {{0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 290, buffer, 0, 60, 10000},
       SG_DXFER_FROM_DEV,
       10000000},
      {"send without data",
       {{0xEF, 0x01, 0x80, 0x50, 0, 0, 0, 0, 8, 0}, 0, 0, nullptr, 0, 60, 10},
       SG_DXFER_NONE,
       10000},
      {"longest time-out",
       {{0, 0, 0, 0, 0, 0}, 2, 0, nullptr, 0, 60, 0xFFFFFFFFu},
       SG_DXFER_NONE,
       UINT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteString block = MakeBlock(c.spec);
    SeenCall seen;
    int error = 0;
    ASSERT_TRUE(SgPassThrough(7, block.data(), Recorder(&seen), &error));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.fd, 7);
    EXPECT_EQ(seen.header.interface_id, 'S');
    EXPECT_EQ(seen.header.dxfer_direction, c.direction);
    EXPECT_EQ(seen.cdb, c.spec.cdb);
    EXPECT_EQ(seen.header.dxfer_len, c.spec.transferLength);
    // Without data the header carries no buffer pointer.
    EXPECT_EQ(seen.header.dxferp, c.spec.transferLength != 0 ? c.spec.buffer : nullptr);
    EXPECT_EQ(seen.header.mx_sb_len, c.spec.senseLength);
    EXPECT_NE(seen.header.sbp, nullptr);
    EXPECT_EQ(seen.header.timeout, c.timeoutMs);
  }
}

TEST(PosixSgIo, WritesStatusLengthAndSenseBack) {
  std::uint8_t buffer[64] = {};
  ByteString block = MakeBlock({{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 60, 200});
  const ByteString before = block;
  const std::uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0};
  SeenCall seen;
  auto outcome = [&](sg_io_hdr_t* h) {
    // A device status other than good is still a completed pass-through: the call returns true and
    // the caller finds the status in the block. The driver status 0x08 that comes with the sense
    // data is no failure either.
    h->status = 0x02; // CHECK CONDITION
    h->driver_status = 0x08;
    // The residue is what was not transferred, so 64 - 28 = 36 bytes are reported back.
    h->resid = 28;
    std::memcpy(h->sbp, sense, sizeof sense);
    h->sb_len_wr = sizeof sense;
    std::memset(h->dxferp, 0xAB, 36);
    return 0;
  };
  int error = 0;
  ASSERT_TRUE(SgPassThrough(3, block.data(), Recorder(&seen, outcome), &error));

  PassThroughBlock out = ReadBlock(block.data());
  EXPECT_EQ(out.sptd.ScsiStatus, 0x02);
  EXPECT_EQ(out.sptd.DataTransferLength, 36u);
  EXPECT_EQ(out.sptd.SenseInfoLength, sizeof sense);
  EXPECT_EQ(0, std::memcmp(out.sense, sense, sizeof sense));
  // Nothing else of the block changes, the rest of the sense area included.
  ByteString expected = before;
  // Byte 2 is the status, byte 7 the sense length and byte 12 the low byte of the transfer length,
  // whose upper bytes stay 0. Of the 24 sense bytes asked for, 18 are written and the last 6 keep
  // their old content.
  expected[2] = 0x02;
  expected[7] = sizeof sense;
  expected[12] = 36;
  std::memcpy(expected.data() + 60, sense, sizeof sense);
  EXPECT_EQ(block, expected);
  // The last of the 36 bytes is in the caller's own buffer.
  EXPECT_EQ(buffer[35], 0xAB);
}

TEST(PosixSgIo, KeepsWhatTheDriverReportsInsideTheBlock) {
  struct Case {
    const char* name;
    int resid;
    unsigned char senseWritten;
    std::uint32_t expectedLength;
    std::uint8_t expectedSense;
  };
  // A negative residue counts as none, so the length stays 64. A residue of 1000 would take 64
  // below zero, so the length becomes 0. A sense count of 200 is cut to the 8 bytes requested.
  const Case cases[] = {
      {"negative residue", -5, 0, 64, 0},
      {"residue beyond the transfer", 1000, 0, 0, 0},
      {"sense count beyond what was asked for", 0, 200, 64, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buffer[64] = {};
    // A sense area of 8 bytes at the end of the block.
    ByteString block = MakeBlock({{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 8, 88, 200});
    SeenCall seen;
    auto outcome = [&](sg_io_hdr_t* h) {
      h->resid = c.resid;
      // Fills exactly the room the header offers. Offset 88 plus 8 bytes ends at 96, so this is
      // the last sense area that fits the block.
      std::memset(h->sbp, 0x5A, h->mx_sb_len);
      h->sb_len_wr = c.senseWritten;
      return 0;
    };
    int error = 0;
    ASSERT_TRUE(SgPassThrough(3, block.data(), Recorder(&seen, outcome), &error));
    PassThroughBlock out = ReadBlock(block.data());
    EXPECT_EQ(out.sptd.DataTransferLength, c.expectedLength);
    EXPECT_EQ(out.sptd.SenseInfoLength, c.expectedSense);
    EXPECT_EQ(block.size(), 96u);
  }
}

TEST(PosixSgIo, RefusesBlocksTheSystemCannotCarryOut) {
  std::uint8_t buffer[64] = {};
  // Sense at 80 with 24 bytes would end at 104, beyond the 96-byte block. Offset 0xFFFFFFF0 plus
  // 24 wraps to 8 in 32 bits, so a plain 32-bit sum would let it pass. Offset 20 lies within the
  // structure's own fields, which sense data would overwrite. Direction 2 is refused here only
  // because there is data to move.
  const std::pair<const char*, BlockSpec> cases[] = {
      {"no CDB", {{}, 1, 64, buffer, 24, 60, 200}},
      {"CDB longer than 16", {ByteString(17, 0), 1, 64, buffer, 24, 60, 200}},
      {"sense past the block", {{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 80, 200}},
      {"sense offset far away", {{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 0xFFFFFFF0u, 200}},
      {"sense over the structure", {{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 8, 20, 200}},
      {"unknown direction", {{0x12, 0, 0, 0, 0x40, 0}, 3, 64, buffer, 24, 60, 200}},
      {"unspecified direction with data", {{0x12, 0, 0, 0, 0x40, 0}, 2, 64, buffer, 0, 60, 200}},
      {"data without a buffer", {{0x12, 0, 0, 0, 0x40, 0}, 1, 64, nullptr, 24, 60, 200}},
  };
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    ByteString block = MakeBlock(spec);
    const ByteString before = block;
    SeenCall seen;
    int error = 0;
    EXPECT_FALSE(SgPassThrough(3, block.data(), Recorder(&seen), &error));
    EXPECT_EQ(error, EINVAL);
    // The checks come before the system call, so a refused block causes no device traffic and is
    // left as it was.
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(block, before);
  }
}

// A failed ioctl passes its errno on. A host or driver error arrives with the ioctl itself
// returning 0, so it has to be found in the header and is reported as EIO. In each case the block
// keeps its old content.
TEST(PosixSgIo, SystemAndTransportFailuresFailThePassThrough) {
  struct Case {
    const char* name;
    std::function<int(sg_io_hdr_t*)> outcome;
    int error;
  };
  const Case cases[] = {
      {"ioctl refused",
       [](sg_io_hdr_t*) {
         errno = ENODEV;
         return -1;
       },
       ENODEV},
      {"host adapter time-out",
       [](sg_io_hdr_t* h) {
         h->host_status = 0x03; // DID_TIME_OUT
         return 0;
       },
       EIO},
      {"driver error",
       [](sg_io_hdr_t* h) {
         // Unlike the 0x08 that accompanies sense data, this driver status fails the call.
         h->driver_status = 0x06; // DRIVER_TIMEOUT
         return 0;
       },
       EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t buffer[64] = {};
    ByteString block = MakeBlock({{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 60, 200});
    const ByteString before = block;
    SeenCall seen;
    int error = 0;
    EXPECT_FALSE(SgPassThrough(3, block.data(), Recorder(&seen, c.outcome), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(block, before);
  }
}

// The real backend with device-node entries of KAVU_SKF_DRIVES.
TEST(PosixDeviceNodeDrive, OpensCarriesOutAndCloses) {
  // E can be opened, F is listed but its node does not exist, and G is not listed at all.
  ScopedEnv drives("KAVU_SKF_DRIVES", "E=/dev/null,F=/nonexistent/sg9");
  platform::Platform& p = platform::backend();

  DriveHandle handle = platform::kNoDriveHandle;
  ASSERT_EQ(p.openDrive('E', &handle), DriveOpen::kOk);
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, platform::kNoDriveHandle);
  // Opening the same drive twice gives two separate handles.
  DriveHandle second = platform::kNoDriveHandle;
  ASSERT_EQ(p.openDrive('E', &second), DriveOpen::kOk);
  EXPECT_NE(second, handle);

  // /dev/null knows no SG_IO: the system refuses, as DeviceIoControl would.
  std::uint8_t buffer[64] = {};
  ByteString block = MakeBlock({{0x12, 0, 0, 0, 0x40, 0}, 1, 64, buffer, 24, 60, 200});
  EXPECT_FALSE(p.passThrough(handle, block.data()));
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(ENOTTY));

  p.closeDrive(handle);
  p.closeDrive(second);
  // The block is still valid, because the failed call left it unchanged, so the error comes from
  // the closed handle.
  EXPECT_FALSE(p.passThrough(handle, block.data()));
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(EBADF));

  EXPECT_EQ(p.openDrive('F', &handle), DriveOpen::kFailed);
  EXPECT_EQ(p.lastError(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(p.openDrive('G', &handle), DriveOpen::kFailed);
}

TEST(PosixDeviceNodeDrive, RefusedOpenIsAccessDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  std::string node = dir / "sg0";
  // A plain file is enough, since the open is refused before anything depends on the kind of node.
  int fd = open(node.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // Opens the folder to others, so that the refusal comes from the file's own mode 0600.
  chmod(dir.path().c_str(), 0755);
  std::string list = "E=" + node;
  ScopedEnv drives("KAVU_SKF_DRIVES", list.c_str());

  // The change of user is made in a child so that the test process keeps its rights. Codes 10 to
  // 12 tell which step failed.
  int code = RunInChild([] {
    if (!BecomeUser(kNobody)) return 10;
    DriveHandle handle = platform::kNoDriveHandle;
    platform::Platform& p = platform::backend();
    // A permission error has its own result here, whereas a missing node gives kFailed.
    if (p.openDrive('E', &handle) != DriveOpen::kAccessDenied) return 11;
    return p.lastError() == EACCES ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

} // namespace
} // namespace kavu::test
