// SPDX-License-Identifier: Apache-2.0
// Hostile replies on a `unix:` drive: the POSIX backend's socket pass-through sends its
// request over one end of a socket pair and reads replies that the input wrote on the other,
// well made from chosen fields and then perhaps spoilt, or bytes of any kind. Whatever comes,
// nothing may be written past the caller's data buffer, and a refused reply leaves the block
// as it was.
#include "frame/bytes.h"
#include "fuzz_support.h"
#include "platform/posix/pass_through.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kavu::fuzz::Bytes;
using kavu::fuzz::Check;
using kavu::fuzz::Input;
namespace platform = kavu::platform;

struct Exchange {
  std::uint8_t direction = 0;
  std::uint32_t transfer = 0;
};

// A reply whose fields the input chooses, its lengths agreeing unless the input spoils them.
Bytes MakeReply(Input& in, const Exchange& exchange) {
  if (in.pick(8) == 0) {
    Bytes raw = in.bytes(2048);
    return raw;
  }
  Bytes data = in.take(exchange.direction == platform::kDataIn && in.pick(4) != 0
                           ? in.u16() % (std::uint64_t{exchange.transfer} + 1)
                           : in.u16() % 64);
  Bytes reply;
  kavu::ByteWriter out(&reply);
  out.u32(static_cast<std::uint32_t>(40 + data.size()))
      .u8(in.pick(8) == 0 ? in.u8() : 1)
      .u8(in.pick(4) == 0 ? 0 : 1)
      .u8(in.pick(3) == 0 ? 2 : 0);
  std::uint8_t senseLength = in.pick(4) == 0 ? in.u8() : in.u8() % 33;
  Bytes sense = in.take(32);
  sense.resize(32);
  out.u8(senseLength).raw(sense.data(), sense.size());
  out.u32(static_cast<std::uint32_t>(data.size())).raw(data.data(), data.size());
  switch (in.pick(6)) {
  case 0: // the frame length changed
  {
    std::uint32_t n = in.flag() ? in.u32() : in.u16();
    std::memcpy(reply.data(), &n, sizeof n);
    break;
  }
  case 1: // the data length changed
  {
    std::uint32_t n = in.u16();
    std::memcpy(reply.data() + 40, &n, sizeof n);
    break;
  }
  case 2: // cut short
    reply.resize(in.u16() % (reply.size() + 1));
    break;
  default:
    break;
  }
  return reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;

  // The exchanges first, then every reply written at once: the stream holds them in order, and
  // the end closed behind them lets a reader that wants more see the end instead of waiting.
  std::vector<Exchange> exchanges(1 + in.pick(3));
  Bytes stream;
  for (Exchange& e : exchanges) {
    e.direction = static_cast<std::uint8_t>(in.pick(3));
    e.transfer = in.pick(4) == 0 ? in.u32() : in.u16() % 4096;
    Bytes reply = MakeReply(in, e);
    stream.insert(stream.end(), reply.begin(), reply.end());
  }
  Check(write(ends[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  shutdown(ends[1], SHUT_WR);

  for (const Exchange& e : exchanges) {
    const std::uint32_t transfer =
        e.direction == platform::kDataOut ? e.transfer % 4096 : e.transfer;
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(transfer, 4096), 0xAA);
    platform::PassThroughBlock block{};
    block.sptd.Length = sizeof block.sptd;
    block.sptd.TargetId = 1;
    block.sptd.CdbLength = 10;
    block.sptd.DataIn = e.direction;
    // A data-in length beyond the buffer is refused before any byte moves (CheckBlock) only
    // when it has no buffer at all; keep the length the buffer's.
    block.sptd.DataTransferLength = static_cast<std::uint32_t>(buffer.size());
    block.sptd.TimeOutValue = 1;
    block.sptd.DataBuffer = reinterpret_cast<std::uintptr_t>(buffer.data());
    block.sptd.SenseInfoOffset = platform::kSenseAreaOffset;
    block.sptd.SenseInfoLength = 24;
    block.sptd.Cdb[0] = 0xEF;
    block.sptd.Cdb[1] = e.direction == platform::kDataIn ? 0x02 : 0x01;
    std::uint8_t raw[platform::kPassThroughBlockSize];
    platform::WriteBlock(block, raw);
    std::uint8_t before[platform::kPassThroughBlockSize];
    std::memcpy(before, raw, sizeof raw);
    bool broken = false;
    int error = 0;
    bool ok = platform::posix::SocketPassThrough(ends[0], raw, &broken, &error);
    if (!ok) Check(std::memcmp(before, raw, sizeof raw) == 0);
    if (ok) {
      platform::PassThroughBlock after = platform::ReadBlock(raw);
      Check(after.sptd.DataTransferLength <= buffer.size());
    }
    // The request went to the other end; take it out so the next one has room.
    std::uint8_t sink[8192];
    while (recv(ends[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    if (broken) break;
  }
  close(ends[0]);
  close(ends[1]);
  return 0;
}
