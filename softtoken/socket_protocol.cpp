// SPDX-License-Identifier: Apache-2.0
#include "socket_protocol.h"

#include <algorithm>

namespace kavu::softtoken {
namespace {

constexpr std::size_t kCdbField = 16;
constexpr std::size_t kRequestFixed = 1 + 1 + kCdbField + 1 + 4; // before the data-out bytes
constexpr std::size_t kSenseField = 32;
constexpr std::size_t kReplyFixed = 1 + 1 + 1 + 1 + kSenseField + 4; // before the data-in bytes

// Each byte is widened before its shift, as a high byte shifted by 24 would not fit in an int.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void PutU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  // Bytes already handed out are dropped here and not after each frame, so taking several frames
  // from one read moves no data.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Next FrameReader::next(Bytes* body) {
  std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
  if (pending.size() < 4) return Next::kNeedMore;
  std::uint32_t length = U32(pending, 0);
  // Tested before waiting for the body, so an oversized length is refused at once instead of being
  // buffered for. Nothing is consumed, so the next call gives kBad again.
  if (length > kMaxFrameLength) return Next::kBad;
  if (pending.size() - 4 < length) return Next::kNeedMore;
  body->assign(pending.begin() + 4, pending.begin() + 4 + length);
  // A 23-byte body moves the start by 27, past its length field too.
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Next::kFrame;
}

// All checks come before the first write, so a refused body leaves the output as it was.
bool ParseRequest(std::span<const std::uint8_t> body, SocketRequest* out) {
  if (body.size() < kRequestFixed) return false;
  if (body[0] != kSocketProtocolVersion) return false;
  std::size_t cdbLength = body[1];
  if (cdbLength < 1 || cdbLength > kCdbField) return false;
  std::uint8_t direction = body[2 + kCdbField];
  if (direction > static_cast<std::uint8_t>(ScsiDirection::kNone)) return false;
  std::uint32_t transfer = U32(body, 3 + kCdbField);
  std::size_t data = body.size() - kRequestFixed;
  auto dir = static_cast<ScsiDirection>(direction);
  // Data-out must bring exactly the bytes it announces; other directions must bring none, and
  // their transfer length may be nonzero.
  if (dir == ScsiDirection::kDataOut ? data != transfer : data != 0) return false;
  out->cdb.assign(body.begin() + 2, body.begin() + 2 + cdbLength);
  out->direction = dir;
  out->transferLength = transfer;
  out->dataOut.assign(body.begin() + kRequestFixed, body.end());
  return true;
}

Bytes EncodeRequest(const SocketRequest& request) {
  Bytes out;
  std::size_t data = request.direction == ScsiDirection::kDataOut ? request.dataOut.size() : 0;
  PutU32(out, static_cast<std::uint32_t>(kRequestFixed + data));
  out.push_back(kSocketProtocolVersion);
  // A longer command block is cut to 16 bytes, and an empty one is encoded with length 0, which
  // ParseRequest refuses.
  std::size_t cdb = std::min(request.cdb.size(), kCdbField);
  out.push_back(static_cast<std::uint8_t>(cdb));
  out.insert(out.end(), request.cdb.begin(), request.cdb.begin() + cdb);
  out.insert(out.end(), kCdbField - cdb, 0);
  out.push_back(static_cast<std::uint8_t>(request.direction));
  // Data-out sends the real byte count in place of the caller's transferLength, which keeps the
  // count check in ParseRequest satisfied.
  PutU32(out, request.direction == ScsiDirection::kDataOut ? static_cast<std::uint32_t>(data)
                                                           : request.transferLength);
  out.insert(out.end(), request.dataOut.begin(), request.dataOut.begin() + data);
  return out;
}

Bytes EncodeReply(const ScsiResult& result, const SocketRequest& request) {
  std::size_t data = 0;
  if (request.direction == ScsiDirection::kDataIn) {
    // With 512 bytes of result and a transfer length of 36, 36 are sent: the length field says 76
    // and the frame takes 80 bytes.
    data = std::min<std::size_t>(result.dataIn.size(), request.transferLength);
  }
  std::size_t sense = std::min(result.sense.size(), kSenseField);
  Bytes out;
  out.reserve(4 + kReplyFixed + data);
  PutU32(out, static_cast<std::uint32_t>(kReplyFixed + data));
  out.push_back(kSocketProtocolVersion);
  out.push_back(result.success ? 1 : 0);
  out.push_back(result.scsiStatus);
  out.push_back(static_cast<std::uint8_t>(sense));
  out.insert(out.end(), result.sense.begin(), result.sense.begin() + sense);
  // Zero padding keeps the data count at a fixed offset whatever the sense length.
  out.insert(out.end(), kSenseField - sense, 0);
  PutU32(out, static_cast<std::uint32_t>(data));
  out.insert(out.end(), result.dataIn.begin(), result.dataIn.begin() + data);
  return out;
}

} // namespace kavu::softtoken
