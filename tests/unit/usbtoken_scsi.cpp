// SPDX-License-Identifier: Apache-2.0
// The USB token's logical units: the standard commands a host's disk and CD-ROM drivers send,
// their refusals with fixed-format sense data, the CD area the firmware writes, and the vendor
// commands carried to the firmware.
#include "scsi_target.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace kavu::usbtoken {

void PrintTo(const Sense& s, std::ostream* out) {
  *out << std::hex << int(s.key) << "/" << int(s.asc) << "/" << int(s.ascq);
}

namespace {

constexpr std::uint8_t kCd = 0, kDisk = 1, kNoUnit = 2;

Bytes Read10(std::uint32_t lba, std::uint16_t count, std::uint8_t opcode = 0x28) {
  return {opcode,
          0,
          static_cast<std::uint8_t>(lba >> 24),
          static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba),
          0,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          0};
}

Bytes Send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint16_t lc, std::uint16_t le) {
  return {0xEF,
          0x01,
          0x80,
          ins,
          p1,
          p2,
          static_cast<std::uint8_t>(lc),
          static_cast<std::uint8_t>(lc >> 8),
          static_cast<std::uint8_t>(le),
          static_cast<std::uint8_t>(le >> 8)};
}
const Bytes kReceive = {0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};

std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

class UsbTokenScsi : public ::testing::Test {
protected:
  CommandResult run(std::uint8_t lun, const Bytes& cdb, const Bytes& data = {},
                    std::uint32_t hostLength = 4096) {
    return target.execute(lun, cdb, data, hostLength);
  }
  // REQUEST SENSE: sense key, ASC and ASCQ.
  Sense requestSense(std::uint8_t lun) {
    CommandResult r = run(lun, {0x03, 0, 0, 0, 18, 0});
    EXPECT_EQ(r.status, kStatusGood);
    EXPECT_EQ(r.dataIn.size(), 18u);
    if (r.dataIn.size() < 14) return {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(r.dataIn[0], 0x70);
    EXPECT_EQ(r.dataIn[7], 10);
    return {r.dataIn[2], r.dataIn[12], r.dataIn[13]};
  }
  // Sends one firmware command through EF 01 and EF 02; gives the answer (status first).
  Bytes firmware(const Bytes& send, const Bytes& data = {}) {
    EXPECT_EQ(run(kCd, send, data, static_cast<std::uint32_t>(data.size())).status, kStatusGood);
    CommandResult r = run(kCd, kReceive, {}, 4096);
    EXPECT_EQ(r.status, kStatusGood);
    return r.dataIn;
  }
  void writeDiscBlock(std::uint16_t number, const Bytes& block) {
    Bytes answer = firmware(Send(0x0A, number >> 8, number & 0xFF, 2048, 0), block);
    ASSERT_EQ(answer, (Bytes{0, 0}));
  }

  softtoken::SoftToken token{softtoken::TokenOptions{.serial = "USB-TOKEN-1"}};
  ScsiTarget target{token, TargetOptions{.vendor = "Kavu",
                                         .units = {UnitKind::kCdRom, UnitKind::kDisk},
                                         .diskBlocks = 64}};
};

TEST_F(UsbTokenScsi, InquiryIdentifiesEachUnit) {
  CommandResult cd = run(kCd, {0x12, 0, 0, 0, 64, 0});
  ASSERT_EQ(cd.status, kStatusGood);
  ASSERT_EQ(cd.dataIn.size(), 36u);
  EXPECT_EQ(cd.dataIn[0], 0x05); // CD-ROM
  EXPECT_EQ(cd.dataIn[1], 0x80); // removable
  EXPECT_EQ(std::string(cd.dataIn.begin() + 8, cd.dataIn.begin() + 16), "Kavu    ");

  CommandResult disk = run(kDisk, {0x12, 0, 0, 0, 5, 0});
  ASSERT_EQ(disk.dataIn.size(), 5u); // the allocation length cuts the data
  EXPECT_EQ(disk.dataIn[0], 0x00);
  EXPECT_EQ(disk.dataIn[1], 0x80);

  CommandResult none = run(kNoUnit, {0x12, 0, 0, 0, 36, 0});
  ASSERT_EQ(none.status, kStatusGood);
  EXPECT_EQ(none.dataIn[0], 0x7F); // no unit at this number
}

TEST_F(UsbTokenScsi, AnotherVendorMakesAPlainDrive) {
  ScsiTarget stick(token, TargetOptions{.vendor = "Generic", .units = {UnitKind::kDisk}});
  const Bytes inquiry = {0x12, 0, 0, 0, 36, 0};
  CommandResult r = stick.execute(0, inquiry, {}, 36);
  EXPECT_EQ(std::string(r.dataIn.begin() + 8, r.dataIn.begin() + 16), "Generic ");
  EXPECT_THROW(ScsiTarget(token, TargetOptions{.vendor = "TooLong12"}), std::invalid_argument);
}

TEST_F(UsbTokenScsi, RefusalsCarryTheirSense) {
  struct Case {
    const char* name;
    std::uint8_t lun;
    Bytes cdb;
    Sense sense;
  };
  const Case cases[] = {
      {"unknown operation code", kCd, {0x04, 0, 0, 0, 0, 0}, sense::kInvalidOpcode},
      {"WRITE(10) on the CD-ROM", kCd, Read10(0, 1, 0x2A), sense::kInvalidOpcode},
      {"READ TOC on the disk", kDisk, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, sense::kInvalidOpcode},
      {"CDB shorter than its group", kDisk, {0x28, 0, 0, 0, 0, 0}, sense::kInvalidField},
      {"vital product data", kCd, {0x12, 1, 0x80, 0, 36, 0}, sense::kInvalidField},
      {"descriptor-format sense", kCd, {0x03, 1, 0, 0, 18, 0}, sense::kInvalidField},
      {"saved mode pages", kDisk, {0x1A, 0, 0xC8, 0, 64, 0}, sense::kSavingNotSupported},
      {"unknown mode page", kDisk, {0x1A, 0, 0x01, 0, 64, 0}, sense::kInvalidField},
      {"events not polled", kCd, {0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, sense::kInvalidField},
      {"no medium: TEST UNIT READY", kCd, kTestUnitReady, sense::kMediumNotPresent},
      {"no medium: READ CAPACITY", kCd, Read10(0, 0, 0x25), sense::kMediumNotPresent},
      {"no medium: READ(10)", kCd, Read10(0, 1), sense::kMediumNotPresent},
      {"read past the last block", kDisk, Read10(63, 2), sense::kLbaOutOfRange},
      {"read from past the end", kDisk, Read10(64, 1), sense::kLbaOutOfRange},
      {"write past the last block", kDisk, Read10(63, 2, 0x2A), sense::kLbaOutOfRange},
      {"an address that would wrap", kDisk, Read10(0xFFFFFFFF, 2), sense::kLbaOutOfRange},
      {"no medium: READ TOC", kCd, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0}, sense::kMediumNotPresent},
      {"reserved configuration request",
       kCd,
       {0x46, 3, 0, 0, 0, 0, 0, 0, 8, 0},
       sense::kInvalidField},
      {"vendor command unknown", kCd, {0xEF, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}, sense::kInvalidField},
      {"no such unit", kNoUnit, kTestUnitReady, sense::kLunNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = run(c.lun, c.cdb);
    EXPECT_EQ(r.status, kStatusCheckCondition);
    EXPECT_TRUE(r.dataIn.empty());
    EXPECT_EQ(requestSense(c.lun), c.sense);
    if (c.lun != kNoUnit) {
      EXPECT_EQ(requestSense(c.lun), sense::kNone); // read once
    }
  }
}

TEST_F(UsbTokenScsi, CommandsWithoutDataSucceed) {
  const Bytes commands[] = {
      kTestUnitReady,
      {0x1E, 0, 0, 0, 1, 0},             // PREVENT ALLOW MEDIUM REMOVAL: prevent
      {0x1E, 0, 0, 0, 0, 0},             // ... allow
      {0x1B, 0, 0, 0, 0x02, 0},          // START STOP UNIT: eject
      {0x1B, 0, 0, 0, 0x01, 0},          // ... start
      {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // SYNCHRONIZE CACHE(10)
  };
  for (const Bytes& cdb : commands) {
    SCOPED_TRACE(int(cdb[0]));
    CommandResult r = run(kDisk, cdb);
    EXPECT_EQ(r.status, kStatusGood);
    EXPECT_TRUE(r.dataIn.empty());
  }
  // Sense data are cut to the allocation length too.
  EXPECT_EQ(run(kDisk, Read10(64, 1)).status, kStatusCheckCondition);
  CommandResult sense = run(kDisk, {0x03, 0, 0, 0, 8, 0});
  ASSERT_EQ(sense.dataIn.size(), 8u);
  EXPECT_EQ(sense.dataIn[2], 0x05);
}

TEST_F(UsbTokenScsi, ALaterCommandReplacesTheSense) {
  EXPECT_EQ(run(kDisk, Read10(64, 1)).status, kStatusCheckCondition);
  EXPECT_EQ(run(kDisk, kTestUnitReady).status, kStatusGood);
  EXPECT_EQ(requestSense(kDisk), sense::kNone);
}

TEST_F(UsbTokenScsi, VendorCommandsReachTheFirmware) {
  Bytes answer = firmware(Send(0x04, 0, 0, 0, 0x011E));
  ASSERT_EQ(answer.size(), 2u + 286u);
  EXPECT_EQ(answer[0], 0);
  EXPECT_EQ(answer[1], 0);
  // The serial number field of the device information.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.data()) + 2 + 162), "USB-TOKEN-1");
  // The receive command's transfer length limits the answer.
  EXPECT_EQ(run(kCd, kReceive, {}, 10).dataIn.size(), 10u);
}

// GET CONFIGURATION's feature descriptors: code, then version, persistent and current bits.
// A feature whose currency follows the medium is not persistent.
TEST_F(UsbTokenScsi, TheConfigurationFollowsTheMedium) {
  auto features = [&] {
    CommandResult r = run(kCd, {0x46, 0, 0, 0, 0, 0, 0, 0, 255, 0});
    EXPECT_EQ(r.status, kStatusGood);
    std::map<int, int> flags; // feature code -> persistent (2) and current (1) bits
    for (std::size_t at = 8; at + 4 <= r.dataIn.size(); at += 4 + r.dataIn[at + 3])
      flags[r.dataIn[at] << 8 | r.dataIn[at + 1]] = r.dataIn[at + 2] & 0x03;
    return std::make_pair(r.dataIn.size() >= 8 ? r.dataIn[6] << 8 | r.dataIn[7] : -1, flags);
  };
  const std::map<int, int> empty = {{0x0000, 3}, {0x0001, 3}, {0x0003, 3}, {0x001E, 0}};
  EXPECT_EQ(features(), std::make_pair(0x0000, empty)); // no current profile
  writeDiscBlock(0, Pattern(2048, 1));
  const std::map<int, int> loaded = {{0x0000, 3}, {0x0001, 3}, {0x0003, 3}, {0x001E, 1}};
  EXPECT_EQ(features(), std::make_pair(0x0008, loaded)); // CD-ROM
}

TEST_F(UsbTokenScsi, TheCdAreaReadsBackAsAMedium) {
  const Bytes first = Pattern(2048, 1), third = Pattern(2048, 3);
  writeDiscBlock(0, first);
  writeDiscBlock(2, third);

  // The change is reported once, to the first command that uses the medium, and as an event.
  const Bytes events = {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0};
  CommandResult event = run(kCd, events);
  ASSERT_EQ(event.dataIn.size(), 8u);
  EXPECT_EQ(event.dataIn[2], 0x04); // media class
  EXPECT_EQ(event.dataIn[4], 2);    // new media
  EXPECT_EQ(event.dataIn[5], 0x02); // present
  EXPECT_EQ(run(kCd, events).dataIn[4], 0);
  EXPECT_EQ(run(kCd, kTestUnitReady).status, kStatusCheckCondition);
  EXPECT_EQ(requestSense(kCd), sense::kMediumChanged);
  EXPECT_EQ(run(kCd, kTestUnitReady).status, kStatusGood);

  CommandResult capacity = run(kCd, Read10(0, 0, 0x25));
  ASSERT_EQ(capacity.dataIn.size(), 8u);
  EXPECT_EQ(Be32(capacity.dataIn, 0), 2u); // the last block
  EXPECT_EQ(Be32(capacity.dataIn, 4), 2048u);

  CommandResult all = run(kCd, Read10(0, 3));
  ASSERT_EQ(all.status, kStatusGood);
  Bytes expected = first;
  expected.resize(2 * 2048, 0); // never written: zeros
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(all.dataIn, expected);
  EXPECT_EQ(run(kCd, Read10(2, 1)).dataIn, third);
  EXPECT_EQ(run(kCd, Read10(3, 0)).status, kStatusGood);
  EXPECT_EQ(run(kCd, Read10(2, 2)).status, kStatusCheckCondition);
  EXPECT_EQ(requestSense(kCd), sense::kLbaOutOfRange);

  // One data track and the lead-out after the last block, as blocks and as minutes, seconds
  // and frames; the session information starts at block 0.
  CommandResult toc = run(kCd, {0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0});
  ASSERT_EQ(toc.dataIn.size(), 20u);
  EXPECT_EQ(toc.dataIn[1], 18);
  EXPECT_EQ(toc.dataIn[5], 0x14);
  EXPECT_EQ(toc.dataIn[6], 1);
  EXPECT_EQ(Be32(toc.dataIn, 8), 0u);
  EXPECT_EQ(toc.dataIn[14], 0xAA);
  EXPECT_EQ(Be32(toc.dataIn, 16), 3u);
  CommandResult msf = run(kCd, {0x43, 2, 0, 0, 0, 0, 0xAA, 0, 100, 0});
  ASSERT_EQ(msf.dataIn.size(), 12u);
  EXPECT_EQ(Bytes(msf.dataIn.begin() + 8, msf.dataIn.end()), (Bytes{0, 0, 2, 3}));
  CommandResult session = run(kCd, {0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40});
  ASSERT_EQ(session.dataIn.size(), 12u);
  EXPECT_EQ(session.dataIn[1], 10);
  EXPECT_EQ(session.dataIn[6], 1);

  CommandResult configuration = run(kCd, {0x46, 0, 0, 0, 0, 0, 0, 0, 255, 0});
  ASSERT_GE(configuration.dataIn.size(), 8u);
  EXPECT_EQ(configuration.dataIn[6] << 8 | configuration.dataIn[7], 0x0008); // CD-ROM
  EXPECT_EQ(Be32(configuration.dataIn, 0), configuration.dataIn.size() - 4);
}

TEST_F(UsbTokenScsi, TheDiskIsWrittenAndRead) {
  const Bytes write = Read10(1, 2, 0x2A);
  ASSERT_EQ(target.dataOutLength(kDisk, write, 1024), 1024u);
  EXPECT_EQ(target.dataOutLength(kDisk, Read10(63, 2, 0x2A), 1024), 0u); // out of range
  EXPECT_EQ(target.dataOutLength(kDisk, Read10(1, 2), 1024), 0u);        // a read
  CommandResult capacity = run(kDisk, Read10(0, 0, 0x25));
  ASSERT_EQ(capacity.dataIn.size(), 8u);
  EXPECT_EQ(Be32(capacity.dataIn, 0), 63u); // the last block
  EXPECT_EQ(Be32(capacity.dataIn, 4), 512u);
  const Bytes data = Pattern(1024, 9);
  EXPECT_EQ(run(kDisk, write, data).status, kStatusGood);
  EXPECT_EQ(run(kDisk, Read10(1, 2)).dataIn, data);

  CommandResult mode = run(kDisk, {0x1A, 0, 0x3F, 0, 255, 0});
  ASSERT_EQ(mode.dataIn.size(), 24u);
  EXPECT_EQ(mode.dataIn[0], 23);
  EXPECT_EQ(mode.dataIn[2] & 0x80, 0); // not write-protected
  EXPECT_EQ(mode.dataIn[4], 0x08);     // caching page
  CommandResult mode10 = run(kCd, {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 255, 0});
  ASSERT_EQ(mode10.dataIn.size(), 30u);
  EXPECT_EQ(mode10.dataIn[1], 28);
  EXPECT_EQ(mode10.dataIn[8], 0x2A);
}

} // namespace
} // namespace kavu::usbtoken
