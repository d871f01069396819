// SPDX-License-Identifier: Apache-2.0
// Frames of the socket protocol (docs/softtoken-socket.md): one request per SCSI command, one
// reply per request. All numbers little-endian.
#pragma once

#include "soft_token.h"

#include <cstdint>
#include <span>

namespace kavu::softtoken {

inline constexpr std::uint8_t kSocketProtocolVersion = 1;
inline constexpr std::uint32_t kMaxFrameLength = 1024 * 1024;

struct SocketRequest {
  Bytes cdb;
  ScsiDirection direction = ScsiDirection::kNone;
  std::uint32_t transferLength = 0;
  Bytes dataOut;
};

// Collects bytes from a stream and cuts them into frame bodies (without the length field).
class FrameReader {
public:
  enum class Next { kNeedMore, kFrame, kBad };
  void append(std::span<const std::uint8_t> bytes);
  // kBad: the length field exceeds the limit; the connection is to be closed.
  Next next(Bytes* body);
  std::size_t buffered() const { return buffer_.size() - start_; }

private:
  Bytes buffer_;
  std::size_t start_ = 0;
};

// False when the body disagrees with its own fields or carries another version.
bool ParseRequest(std::span<const std::uint8_t> body, SocketRequest* out);
Bytes EncodeRequest(const SocketRequest& request); // the whole frame, length field included

// The whole reply frame for a result (data clipped to the transfer length for data-in).
Bytes EncodeReply(const ScsiResult& result, const SocketRequest& request);

} // namespace kavu::softtoken
