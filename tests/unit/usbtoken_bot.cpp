// SPDX-License-Identifier: Apache-2.0
// The USB token's Bulk-Only Transport against a scripted host: for each CBW, the data phase,
// the stalls and the CSW the device answers with, in the cases where the host's transfer and
// the device's intention agree or differ; invalid CBWs and the reset that ends them.
#include "bot.h"

#include <algorithm>
#include <deque>
#include <gtest/gtest.h>
#include <string>

namespace kavu::usbtoken {
namespace {

constexpr std::size_t kPacket = 512;

// One thing the device did on the bus.
struct Event {
  enum Kind { kData, kStallIn, kStallOut, kCsw } kind;
  std::size_t size = 0;                  // kData
  CswStatus status = CswStatus::kPassed; // kCsw
  std::uint32_t residue = 0;             // kCsw
  std::uint32_t tag = 0;                 // kCsw
};
bool operator==(const Event& a, const Event& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Event::kData) return a.size == b.size;
  if (a.kind == Event::kCsw) return a.status == b.status && a.residue == b.residue;
  return true;
}
std::ostream& operator<<(std::ostream& out, const Event& e) {
  switch (e.kind) {
  case Event::kData:
    return out << "data(" << e.size << ")";
  case Event::kStallIn:
    return out << "stall-in";
  case Event::kStallOut:
    return out << "stall-out";
  case Event::kCsw:
    return out << "csw(status " << int(e.status) << ", residue " << e.residue << ")";
  }
  return out;
}
Event Data(std::size_t n) {
  return {Event::kData, n};
}
Event Csw(CswStatus s, std::uint32_t residue) {
  return {Event::kCsw, 0, s, residue};
}
const Event kStallIn{Event::kStallIn};
const Event kStallOut{Event::kStallOut};

// The host's side: transfers it sends, what it received.
class ScriptedHost final : public BulkPipe {
public:
  PipeResult receive(std::size_t capacity, Bytes* data) override {
    largestReceive = std::max(largestReceive, capacity);
    if (out.empty()) return PipeResult::kGone;
    Bytes& next = out.front();
    std::size_t n = std::min(capacity, next.size());
    data->assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) out.pop_front();
    return PipeResult::kOk;
  }
  PipeResult send(std::span<const std::uint8_t> data) override {
    if (data.size() == kCswSize && data[0] == 'U' && data[1] == 'S' && data[2] == 'B' &&
        data[3] == 'S') {
      Event e{Event::kCsw};
      e.tag = data[4] | data[5] << 8 | data[6] << 16 | std::uint32_t{data[7]} << 24;
      e.residue = data[8] | data[9] << 8 | data[10] << 16 | std::uint32_t{data[11]} << 24;
      e.status = static_cast<CswStatus>(data[12]);
      events.push_back(e);
    } else {
      events.push_back(Data(data.size()));
      received.assign(data.begin(), data.end());
    }
    return PipeResult::kOk;
  }
  void stallIn() override { events.push_back(kStallIn); }
  void stallOut() override { events.push_back(kStallOut); }
  std::size_t packetSize() override { return kPacket; }

  std::deque<Bytes> out;
  std::vector<Event> events;
  Bytes received;
  std::size_t largestReceive = 0; // the most the device asked for in one transfer
};

Bytes MakeCbw(std::uint32_t tag, std::uint32_t length, bool in, std::uint8_t lun,
              const Bytes& cdb) {
  return MakeCbw(Cbw{.tag = tag, .transferLength = length, .dataIn = in, .lun = lun, .cdb = cdb});
}

Bytes Rw10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t count) {
  return {opcode,
          0,
          0,
          0,
          static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba),
          0,
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count),
          0};
}
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kInquiry36 = {0x12, 0, 0, 0, 36, 0};
constexpr std::uint8_t kDisk = 1;

class UsbTokenBot : public ::testing::Test {
protected:
  // Runs one CBW (and the host's data-out bytes) and gives what the device did.
  std::vector<Event> serve(const Bytes& cbw, std::size_t hostData = 0) {
    host.events.clear();
    host.out.push_back(cbw);
    if (hostData > 0) host.out.push_back(Bytes(hostData, 0x5A));
    EXPECT_EQ(bot.serveOne(host), PipeResult::kOk);
    EXPECT_TRUE(host.out.empty()) << "the device left host data unread";
    host.out.clear();
    return host.events;
  }

  softtoken::SoftToken token{};
  ScsiTarget target{token,
                    TargetOptions{.units = {UnitKind::kCdRom, UnitKind::kDisk}, .diskBlocks = 16}};
  BulkOnlyTransport bot{target};
  ScriptedHost host;
};

TEST_F(UsbTokenBot, EachCaseOfHostAndDeviceIntention) {
  using S = CswStatus;
  struct Case {
    const char* name;
    std::uint32_t length;
    bool in;
    Bytes cdb;
    std::size_t hostData;
    std::vector<Event> expected;
  };
  const Case cases[] = {
      {"1 Hn = Dn", 0, false, kTestUnitReady, 0, {Csw(S::kPassed, 0)}},
      {"2 Hn < Di", 0, true, kInquiry36, 0, {Csw(S::kPhaseError, 0)}},
      {"3 Hn < Do", 0, false, Rw10(0x2A, 0, 1), 0, {Csw(S::kPhaseError, 0)}},
      {"4 Hi > Dn", 512, true, kTestUnitReady, 0, {kStallIn, Csw(S::kPassed, 512)}},
      {"5 Hi > Di, short packet", 64, true, kInquiry36, 0, {Data(36), Csw(S::kPassed, 28)}},
      {"5 Hi > Di, whole packets",
       1024,
       true,
       Rw10(0x28, 0, 1),
       0,
       {Data(512), kStallIn, Csw(S::kPassed, 512)}},
      {"6 Hi = Di", 1024, true, Rw10(0x28, 0, 2), 0, {Data(1024), Csw(S::kPassed, 0)}},
      {"7 Hi < Di", 512, true, Rw10(0x28, 0, 2), 0, {Data(512), Csw(S::kPhaseError, 0)}},
      {"8 Hi <> Do", 512, true, Rw10(0x2A, 0, 1), 0, {kStallIn, Csw(S::kPhaseError, 512)}},
      {"9 Ho > Dn", 512, false, kTestUnitReady, 0, {kStallOut, Csw(S::kPassed, 512)}},
      {"10 Ho <> Di", 64, false, kInquiry36, 0, {kStallOut, Csw(S::kPhaseError, 64)}},
      {"11 Ho > Do", 1024, false, Rw10(0x2A, 0, 1), 1024, {Csw(S::kPassed, 512)}},
      {"12 Ho = Do", 512, false, Rw10(0x2A, 0, 1), 512, {Csw(S::kPassed, 0)}},
      {"13 Ho < Do", 512, false, Rw10(0x2A, 0, 2), 0, {kStallOut, Csw(S::kPhaseError, 512)}},
      {"failed command, Hi", 512, true, Rw10(0x28, 16, 1), 0, {kStallIn, Csw(S::kFailed, 512)}},
      {"failed command, Hn", 0, false, Rw10(0x28, 16, 1), 0, {Csw(S::kFailed, 0)}},
      {"failed command, Ho", 512, false, Rw10(0x2A, 16, 1), 0, {kStallOut, Csw(S::kFailed, 512)}},
      {"host data ended early", 1024, false, Rw10(0x2A, 0, 2), 100, {Csw(S::kPhaseError, 924)}},
  };
  std::uint32_t tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> events = serve(MakeCbw(++tag, c.length, c.in, kDisk, c.cdb), c.hostData);
    EXPECT_EQ(events, c.expected);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().tag, tag); // the CSW answers this CBW
    EXPECT_FALSE(bot.needsReset());
  }
}

TEST_F(UsbTokenBot, DataOutReachesTheUnitAndAFailureLeavesItsSense) {
  serve(MakeCbw(1, 512, false, kDisk, Rw10(0x2A, 3, 1)), 512);
  EXPECT_EQ(serve(MakeCbw(2, 512, true, kDisk, Rw10(0x28, 3, 1))),
            (std::vector<Event>{Data(512), Csw(CswStatus::kPassed, 0)}));
  EXPECT_EQ(host.received, Bytes(512, 0x5A));

  serve(MakeCbw(3, 512, true, kDisk, Rw10(0x28, 16, 1)));
  EXPECT_EQ(serve(MakeCbw(4, 18, true, kDisk, {0x03, 0, 0, 0, 18, 0})),
            (std::vector<Event>{Data(18), Csw(CswStatus::kPassed, 0)}));
  EXPECT_EQ(host.received[2], 0x05);  // ILLEGAL REQUEST
  EXPECT_EQ(host.received[12], 0x21); // LOGICAL BLOCK ADDRESS OUT OF RANGE
}

TEST_F(UsbTokenBot, VendorCommandsTakeWhatTheHostSends) {
  // Get challenge: no data out; then the answer, shorter than the host asks for.
  EXPECT_EQ(serve(MakeCbw(1, 0, false, 0, {0xEF, 0x01, 0x80, 0x50, 0, 0, 0, 0, 8, 0})),
            (std::vector<Event>{Csw(CswStatus::kPassed, 0)}));
  EXPECT_EQ(serve(MakeCbw(2, 64, true, 0, {0xEF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0})),
            (std::vector<Event>{Data(10), Csw(CswStatus::kPassed, 54)}));
  // A command with data: as many bytes as the host carries.
  EXPECT_EQ(serve(MakeCbw(3, 3, false, 0, {0xEF, 0x01, 0x80, 0x0F, 0, 0, 3, 0, 0, 0}), 3),
            (std::vector<Event>{Csw(CswStatus::kPassed, 0)}));
}

TEST_F(UsbTokenBot, AnInvalidCbwStallsUntilReset) {
  Bytes good = MakeCbw(7, 0, false, kDisk, kTestUnitReady);
  Bytes badSignature = good;
  badSignature[3] = 0x44;
  Bytes tooLong = good;
  tooLong.push_back(0);
  Bytes reservedFlags = good;
  reservedFlags[12] = 0x01;
  Bytes lunHighBits = good;
  lunHighBits[13] = 0x11;
  Bytes noCdb = good;
  noCdb[14] = 0;
  Bytes cdbTooLong = good;
  cdbTooLong[14] = 17;
  for (const Bytes& bad : {badSignature, tooLong, Bytes(good.begin(), good.end() - 1),
                           reservedFlags, lunHighBits, noCdb, cdbTooLong}) {
    EXPECT_EQ(serve(bad), (std::vector<Event>{kStallIn, kStallOut}));
    EXPECT_TRUE(bot.needsReset());
    // A good CBW before the reset is not carried out either.
    EXPECT_EQ(serve(good), (std::vector<Event>{kStallIn, kStallOut}));
    bot.reset();
    EXPECT_EQ(serve(good), (std::vector<Event>{Csw(CswStatus::kPassed, 0)}));
  }
  Bytes sixteen = good;
  sixteen[14] = 16;
  EXPECT_EQ(serve(sixteen), (std::vector<Event>{Csw(CswStatus::kPassed, 0)}));
}

TEST_F(UsbTokenBot, MaxLunCountsTheUnits) {
  EXPECT_EQ(bot.maxLun(), 1);
  // A unit number past the last: INQUIRY says there is none.
  serve(MakeCbw(1, 36, true, 2, kInquiry36));
  EXPECT_EQ(host.received[0], 0x7F);
}

// The host's transfer length is outside input: it may say far more than the command carries,
// and must not size what the device allocates for one transfer or keeps for the command.
TEST_F(UsbTokenBot, TheHostsTransferLengthDoesNotSizeTheBuffers) {
  // WRITE(10) of one block in a transfer announced as almost 4 GiB, which the host ends early:
  // the block is written, the rest read in pieces and dropped.
  const std::uint32_t huge = 0xFFFFFFF0;
  EXPECT_EQ(serve(MakeCbw(1, huge, false, kDisk, Rw10(0x2A, 2, 1)), 3 * kPacket + 100),
            (std::vector<Event>{Csw(CswStatus::kPassed, huge - 512)}));
  EXPECT_LE(host.largestReceive, kMaxReceive);
  serve(MakeCbw(2, 512, true, kDisk, Rw10(0x28, 2, 1)));
  EXPECT_EQ(host.received, Bytes(512, 0x5A));

  // A vendor command's data has a 16-bit length: the device takes 65535 bytes and no more.
  const std::uint32_t longer = 0xFFFF + 10;
  EXPECT_EQ(
      serve(MakeCbw(3, longer, false, 0, {0xEF, 0x01, 0x80, 0x0F, 0, 0, 0xFF, 0xFF, 0, 0}), longer),
      (std::vector<Event>{Csw(CswStatus::kPassed, longer - 0xFFFF)}));
  EXPECT_LE(host.largestReceive, kMaxReceive);
}

TEST_F(UsbTokenBot, AHostThatGoesAwayEndsTheCommand) {
  host.out.push_back(MakeCbw(1, 1024, false, kDisk, Rw10(0x2A, 0, 2)));
  EXPECT_EQ(bot.serveOne(host), PipeResult::kGone);
  EXPECT_TRUE(host.events.empty());
}

} // namespace
} // namespace kavu::usbtoken
