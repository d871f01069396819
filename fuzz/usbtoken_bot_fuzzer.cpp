// SPDX-License-Identifier: Apache-2.0
// Hostile USB traffic for kavu-usb-token: CBWs well formed or not, with any transfer length,
// direction, unit and CDB, host data of any length, resets between commands, a CD area the
// firmware has written. The device must end each command in at most one CSW, for the tag of
// the CBW it answers, never send the host more than it asked for, never ask for more than
// kMaxReceive in one transfer, and stay within its buffers (ASan).
#include "bot.h"
#include "scsi_target.h"
#include "soft_token.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

using namespace kavu::usbtoken;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The host: the transfers it sends, one command at a time, and what it checks in the answer.
class Host final : public BulkPipe {
public:
  PipeResult receive(std::size_t capacity, Bytes* data) override {
    Check(capacity <= kMaxReceive);
    if (out.empty()) return PipeResult::kGone;
    Bytes& next = out.front();
    const std::size_t n = std::min(capacity, next.size());
    data->assign(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) out.pop_front();
    return PipeResult::kOk;
  }
  PipeResult send(std::span<const std::uint8_t> data) override {
    const Bytes b(data.begin(), data.end());
    if (b.size() == kCswSize && Le32(b, 0) == kCswSignature) {
      Check(csws++ == 0);
      Check(cbw.size() == kCbwSize && Le32(b, 4) == Le32(cbw, 4));
      Check(Le32(b, 8) <= Le32(cbw, 8) && b[12] <= 2);
    } else {
      Check(csws == 0 && cbw.size() == kCbwSize && (cbw[12] & 0x80) != 0);
      sentIn += data.size();
      Check(sentIn <= Le32(cbw, 8));
    }
    return PipeResult::kOk;
  }
  void stallIn() override {}
  void stallOut() override {}
  std::size_t packetSize() override { return packet; }

  std::deque<Bytes> out;
  Bytes cbw; // the block that opened the command
  std::uint64_t sentIn = 0;
  int csws = 0;
  std::size_t packet = 512;
};

// Operation codes the units answer, so that most CDBs reach a handler.
const std::uint8_t kOpcodes[] = {0x00, 0x03, 0x12, 0x1A, 0x1B, 0x1E, 0x25, 0x28,
                                 0x2A, 0x35, 0x43, 0x46, 0x4A, 0x51, 0x5A, 0xEF};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One token for the run, as found at power-up with an empty CD area: a store per input
  // would cost most of the time.
  static kavu::softtoken::SoftToken token(kavu::softtoken::TokenOptions{.serial = "FUZZ"});
  token.store().prepare("DELETE FROM cd_block").run();
  token.powerCycle();
  ScsiTarget target(token,
                    TargetOptions{.units = {UnitKind::kCdRom, UnitKind::kDisk}, .diskBlocks = 16});
  BulkOnlyTransport bot(target);
  Host host;
  FuzzedDataProvider in(data, size);
  host.packet = std::size_t{64} << in.ConsumeIntegralInRange(0, 4); // 64 to 1024
  for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
    host.out.clear();
    host.sentIn = 0;
    host.csws = 0;
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: { // a CBW built from fields, its CDB led by an opcode the units know, perhaps with
              // one byte changed
      Cbw cbw;
      cbw.cdb = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 16));
      if (!cbw.cdb.empty() && in.ConsumeBool()) cbw.cdb[0] = kOpcodes[cbw.cdb[0] % sizeof kOpcodes];
      cbw.tag = in.ConsumeIntegral<std::uint32_t>();
      cbw.transferLength = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                            : in.ConsumeIntegralInRange<std::uint32_t>(0, 8192);
      cbw.dataIn = in.ConsumeBool();
      cbw.lun = in.ConsumeIntegralInRange(0, 3);
      host.cbw = MakeCbw(cbw);
      if (in.ConsumeBool()) {
        host.cbw[in.ConsumeIntegralInRange<std::size_t>(0, kCbwSize - 1)] ^=
            in.ConsumeIntegral<std::uint8_t>();
      }
      break;
    }
    case 1: // raw bytes
      host.cbw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 40));
      break;
    case 2: { // a disc block written through the firmware, so that the CD-ROM has a medium
      const std::uint8_t number = in.ConsumeIntegralInRange(0, 7);
      host.cbw = MakeCbw(Cbw{.tag = 1,
                             .transferLength = 2048,
                             .cdb = {0xEF, 0x01, 0x80, 0x0A, 0, number, 0x00, 0x08, 0, 0}});
      host.out.push_back(host.cbw);
      host.out.push_back(Bytes(2048, in.ConsumeIntegral<std::uint8_t>()));
      bot.serveOne(host);
      continue;
    }
    case 3:
      bot.reset();
      continue;
    case 4: // the host goes away before its CBW is whole
      host.cbw.clear();
      bot.serveOne(host);
      continue;
    }
    host.out.push_back(host.cbw);
    // Host data for a data-out phase, in up to two transfers.
    for (int i = 0, n = in.ConsumeIntegralInRange(0, 2); i < n; ++i)
      host.out.push_back(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8192)));
    bot.serveOne(host);
  }
  return 0;
}
