// SPDX-License-Identifier: Apache-2.0
// The relay's side of each conversation: one request from the library in, one reply out.
// Opens tokens through the drives, keeps the ones it opened by relayDeviceId, and carries
// commands to them. Every request comes from another process and is checked before use.
#pragma once

#include "frame/bytes.h"
#include "transport/token_device.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>

namespace kavu::relay {

// A request is at most one message buffer of the library; a reply too.
inline constexpr std::size_t kMessageSize = 3072;
inline constexpr std::size_t kRequestHeaderSize = 16;
inline constexpr std::size_t kReplyHeaderSize = 16;
// The most answer bytes a command reply can carry.
inline constexpr std::uint32_t kMaxAnswer = kMessageSize - kReplyHeaderSize;

inline constexpr std::uint8_t kOpenRequest = 0xC2;
inline constexpr std::uint8_t kCommandRequest = 0xC3;
inline constexpr std::uint8_t kCloseRequest = 0xC4;
inline constexpr std::uint8_t kOpenReply = 0xA2;
inline constexpr std::uint8_t kCommandReply = 0xA3;
inline constexpr std::uint8_t kCloseReply = 0xA4;

class RequestHandler {
public:
  RequestHandler() = default;
  // Releases every token still open.
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // The reply to one request, as it goes on the wire (never more than kMessageSize bytes).
  Bytes handle(std::span<const std::uint8_t> request);

  // The size of the whole request that starts with `prefix`: 16, or 16 + the length field of
  // a command request whose length fits a message. A length out of range asks for no more
  // bytes: the request is refused as it is instead of waiting for data that may never come.
  static std::size_t expectedSize(std::span<const std::uint8_t> prefix);

  std::size_t openCount() const { return devices_.size(); }

private:
  struct Release {
    void operator()(transport::TokenDevice* device) const;
  };
  using Device = std::unique_ptr<transport::TokenDevice, Release>;

  Bytes open(ByteReader& in);
  Bytes command(ByteReader& in);
  Bytes close(ByteReader& in);
  std::uint32_t takeId();

  std::map<std::uint32_t, Device> devices_;
  std::uint32_t nextId_ = 1;
};

} // namespace kavu::relay
