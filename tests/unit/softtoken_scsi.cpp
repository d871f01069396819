// SPDX-License-Identifier: Apache-2.0
// The software token's SCSI side: INQUIRY, the vendor send and receive commands, and refusals.
#include "soft_token.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kavu::softtoken {
namespace {

// Runs the software token through its SCSI entry point, with no drive or socket between. A vendor
// command takes two steps: Send carries the command and the token keeps the answer, then Receive
// fetches it, repeatedly if wanted, until another command replaces it or a power cycle drops it.
// Failure therefore shows at two levels. A CDB the token does not accept fails with check
// condition and sense data, while a bad command inside a valid Send succeeds and leaves its status
// in the answer.
class SoftTokenScsi : public ::testing::Test {
protected:
  ScsiResult in(const Bytes& cdb, std::uint32_t length) {
    return token.execute({cdb, ScsiDirection::kDataIn, length, {}});
  }
  ScsiResult out(const Bytes& cdb, const Bytes& data) {
    return token.execute(
        {cdb, ScsiDirection::kDataOut, static_cast<std::uint32_t>(data.size()), data});
  }
  // Lc and Le go out low byte first, so an Lc of 0x0102 becomes 02 01. Lc is passed in apart from
  // the data, which lets a test announce a wrong count.
  static Bytes Send(std::uint8_t ins, std::uint16_t lc, std::uint16_t le) {
    return {0xEF,
            0x01,
            0x80,
            ins,
            0,
            0,
            static_cast<std::uint8_t>(lc),
            static_cast<std::uint8_t>(lc >> 8),
            static_cast<std::uint8_t>(le),
            static_cast<std::uint8_t>(le >> 8)};
  }
  static Bytes Receive() { return {0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}; }

  SoftToken token{TokenOptions{.serial = "SCSI-1"}};
};

TEST_F(SoftTokenScsi, InquiryNamesTheVendor) {
  ScsiResult r = in({0x12, 0, 0, 0, 64, 0}, 64);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.scsiStatus, kScsiGood);
  ASSERT_EQ(r.dataIn.size(), 36u);
  EXPECT_EQ(std::string(r.dataIn.begin() + 8, r.dataIn.begin() + 12), "Kavu");
  EXPECT_EQ(std::string(r.dataIn.begin() + 16, r.dataIn.begin() + 25), "SoftToken");
  // Counts the bytes after itself: 36 - 5 = 31.
  EXPECT_EQ(r.dataIn[4], 31) << "additional length";

  // The 36 bytes are cut to the allocation length in byte 4 of the CDB and to the transfer length,
  // whichever is smaller.
  EXPECT_EQ(in({0x12, 0, 0, 0, 12, 0}, 64).dataIn.size(), 12u) << "allocation length";
  EXPECT_EQ(in({0x12, 0, 0, 0, 64, 0}, 5).dataIn.size(), 5u) << "transfer length";
}

TEST_F(SoftTokenScsi, OtherCommandsFailLikeUnknownOnes) {
  // The last two cases are valid CDBs sent in the wrong direction.
  struct Case {
    const char* what;
    Bytes cdb;
    ScsiDirection direction;
  } cases[] = {
      {"empty CDB", {}, ScsiDirection::kNone},
      {"TEST UNIT READY", {0, 0, 0, 0, 0, 0}, ScsiDirection::kNone},
      {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, ScsiDirection::kDataIn},
      {"vital product data", {0x12, 1, 0x80, 0, 64, 0}, ScsiDirection::kDataIn},
      {"short INQUIRY", {0x12, 0, 0}, ScsiDirection::kDataIn},
      {"vendor sub-command 3", {0xEF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}, ScsiDirection::kDataIn},
      {"short vendor CDB", {0xEF, 0x01, 0x80, 0x50, 0, 0}, ScsiDirection::kDataOut},
      {"send as data-in", Send(0x50, 0, 8), ScsiDirection::kDataIn},
      {"receive as data-out", Receive(), ScsiDirection::kDataOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScsiResult r = token.execute({c.cdb, c.direction, 16, {}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.scsiStatus, kScsiCheckCondition);
    // ASSERT, because the next check reads sense[2], the sense key.
    ASSERT_GE(r.sense.size(), 13u);
    EXPECT_EQ(r.sense[2], 0x05) << "ILLEGAL REQUEST";
    EXPECT_TRUE(r.dataIn.empty());
  }
}

TEST_F(SoftTokenScsi, SendThenReceiveCarriesTheAnswer) {
  // Le 8 makes an answer of 10 bytes: the two status bytes and the challenge.
  ScsiResult sent = out(Send(0x50, 0, 8), {});
  EXPECT_TRUE(sent.success);
  ScsiResult answer = in(Receive(), 10);
  ASSERT_TRUE(answer.success);
  ASSERT_EQ(answer.dataIn.size(), 10u);
  EXPECT_EQ(answer.dataIn[0], 0);
  EXPECT_EQ(answer.dataIn[1], 0);
  EXPECT_EQ(in(Receive(), 10).dataIn, answer.dataIn) << "the answer stays until the next command";

  out(Send(0x04, 0, 0), {});
  // The status and 286 bytes of device information make 288, so a receive of 290 comes back
  // shorter.
  EXPECT_EQ(in(Receive(), 290).dataIn.size(), 288u);
  EXPECT_EQ(in(Receive(), 4).dataIn.size(), 4u) << "clipped to the transfer length";
}

TEST_F(SoftTokenScsi, MisfitCommandsGetAStatus) {
  // Nothing sent yet.
  EXPECT_EQ(in(Receive(), 16).dataIn, (Bytes{status::kNoCommand, 0}));

  // Lc 4, two data bytes carried.
  EXPECT_TRUE(out(Send(0x02, 4, 0), {'a', 'b'}).success);
  EXPECT_EQ(in(Receive(), 16).dataIn, (Bytes{status::kDataLength, 0}));

  // The largest command the header can announce.
  EXPECT_TRUE(out(Send(0x02, 0xFFFF, 0), Bytes(0xFFFF, 'x')).success);
  EXPECT_EQ(in(Receive(), 16).dataIn, (Bytes{status::kNameLength, 0}));

  // After a power cycle there is no answer to give.
  token.powerCycle();
  EXPECT_EQ(in(Receive(), 16).dataIn, (Bytes{status::kNoCommand, 0}));
}

} // namespace
} // namespace kavu::softtoken
