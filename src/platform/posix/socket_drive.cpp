// SPDX-License-Identifier: Apache-2.0
#include "frame/bytes.h"
#include "platform/posix/pass_through.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

constexpr std::uint32_t kRequestFixed = 23; // version .. transfer length
constexpr std::uint32_t kReplyFixed = 40;   // version .. data length
constexpr std::size_t kLengthField = 4;
constexpr std::size_t kSenseField = 32;

struct Transfer {
  std::uint32_t length;
  bool dataOut;
  bool dataIn;
};

Transfer TransferOf(const ScsiPassThroughDirect& sptd) {
  const std::uint32_t length = sptd.DataTransferLength;
  return {length, sptd.DataIn == kDataOut && length != 0, sptd.DataIn == kDataIn && length != 0};
}

// Reads until `buffer` holds `wanted` bytes; false with *error set (ECONNRESET when the daemon
// closed the connection).
bool ReceiveUntil(const SocketDrive& drive, std::uint8_t* buffer, std::size_t* have,
                  std::size_t wanted, std::size_t capacity, const Deadline& deadline, int* error,
                  SocketCalls& calls) {
  while (*have < wanted) {
    const ssize_t n = ReceiveSome(drive.fd, buffer + *have, capacity - *have, deadline,
                                  drive.receiveTimeoutMs, error, calls);
    if (n < 0) return false;
    if (n == 0) {
      *error = ECONNRESET;
      return false;
    }
    *have += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

DriveOpen ConnectSocketDrive(const std::string& path, SocketDrive* drive, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = ENAMETOOLONG;
    return DriveOpen::kFailed;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *error = errno;
    return DriveOpen::kFailed;
  }
  int rc;
  do {
    rc = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *error = errno;
    close(s);
    return (*error == EACCES || *error == EPERM) ? DriveOpen::kAccessDenied : DriveOpen::kFailed;
  }
  // A reply is then read with one blocking call, the limit kept by the socket itself.
  drive->receiveTimeoutMs = 0;
  if (const std::uint32_t limit = IoTimeoutMs(); limit != 0) {
    timeval t{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>(limit % 1000) * 1000};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0) drive->receiveTimeoutMs = limit;
  }
  drive->fd = s;
  return DriveOpen::kOk;
}

DriveOpen ConnectSocketDrive(const std::string& path, int* fd, int* error) {
  SocketDrive drive;
  DriveOpen result = ConnectSocketDrive(path, &drive, error);
  if (result == DriveOpen::kOk) *fd = drive.fd;
  return result;
}

SocketReply ApplySocketReply(std::span<const std::uint8_t> frame, std::uint8_t* rawBlock) {
  PassThroughBlock block = ReadBlock(rawBlock);
  ScsiPassThroughDirect& sptd = block.sptd;
  const Transfer transfer = TransferOf(sptd);
  ByteReader r(frame.data(), frame.size());
  const std::uint8_t version = r.u8();
  const std::uint8_t success = r.u8();
  const std::uint8_t status = r.u8();
  const std::uint8_t senseLength = r.u8();
  std::span<const std::uint8_t> sense = r.take(kSenseField);
  const std::uint32_t dataLength = r.u32();
  const std::uint32_t allowed = transfer.dataIn ? transfer.length : 0;
  if (!r.ok() || version != kSocketProtocolVersion || senseLength > kSenseField ||
      dataLength != r.remaining() || dataLength > allowed) {
    return SocketReply::kBroken;
  }
  if (success == 0) return SocketReply::kCommandFailed;
  if (dataLength != 0) r.copy(DataBufferOf(block), dataLength);
  sptd.ScsiStatus = status;
  sptd.DataTransferLength = transfer.dataIn ? dataLength : transfer.length;
  WriteBlock(block, rawBlock);
  StoreSense(rawBlock, sense.data(), senseLength);
  return SocketReply::kCarriedOut;
}

bool SocketPassThrough(const SocketDrive& drive, std::uint8_t* rawBlock, bool* broken, int* error,
                       SocketCalls& calls) {
  *broken = false;
  PassThroughBlock block = ReadBlock(rawBlock);
  const ScsiPassThroughDirect& sptd = block.sptd;
  const Transfer transfer = TransferOf(sptd);
  if (!CheckBlock(block) ||
      (transfer.dataOut && transfer.length > kMaxSocketFrame - kRequestFixed)) {
    *error = EINVAL;
    return false;
  }
  const std::uint64_t blockLimitMs = std::uint64_t{sptd.TimeOutValue} * 1000;
  const Deadline deadline(
      ShorterLimit(static_cast<std::uint32_t>(std::min<std::uint64_t>(blockLimitMs, 0xFFFFFFFFu)),
                   IoTimeoutMs()));
  std::uint8_t* buffer = DataBufferOf(block);

  Bytes head;
  ByteWriter(&head)
      .u32(kRequestFixed + (transfer.dataOut ? transfer.length : 0))
      .u8(kSocketProtocolVersion)
      .u8(sptd.CdbLength)
      .raw(sptd.Cdb, sptd.CdbLength)
      .zeros(sizeof sptd.Cdb - sptd.CdbLength)
      .u8(sptd.DataIn) // 0 out, 1 in, 2 none: the same values as the block's
      .u32(transfer.length);
  iovec parts[2] = {{head.data(), head.size()},
                    {buffer, transfer.dataOut ? transfer.length : std::size_t{0}}};
  if (!SendAll(drive.fd, parts, deadline, error, calls)) {
    *broken = true;
    return false;
  }

  // Room for the longest reply this request may have: one read takes it whole.
  const std::uint32_t allowed = transfer.dataIn ? transfer.length : 0;
  Bytes reply(kLengthField + kReplyFixed + allowed);
  std::size_t have = 0;
  if (!ReceiveUntil(drive, reply.data(), &have, kLengthField, reply.size(), deadline, error,
                    calls)) {
    *broken = true;
    return false;
  }
  const std::uint32_t frameLength = ByteReader(reply.data(), kLengthField).u32();
  // A longer frame could only carry more data than was asked for; bytes beyond the frame
  // would put the stream out of step with our requests.
  if (frameLength < kReplyFixed || frameLength > kReplyFixed + allowed ||
      have > kLengthField + frameLength) {
    *error = EPROTO;
    *broken = true;
    return false;
  }
  const std::size_t whole = kLengthField + frameLength;
  if (!ReceiveUntil(drive, reply.data(), &have, whole, whole, deadline, error, calls)) {
    *broken = true;
    return false;
  }

  switch (ApplySocketReply({reply.data() + kLengthField, frameLength}, rawBlock)) {
  case SocketReply::kCarriedOut:
    return true;
  case SocketReply::kCommandFailed:
    *error = EIO;
    return false;
  case SocketReply::kBroken:
    break;
  }
  // The stream can no longer be trusted to be in step with our requests.
  *error = EPROTO;
  *broken = true;
  return false;
}

bool SocketPassThrough(int fd, std::uint8_t* rawBlock, bool* broken, int* error) {
  return SocketPassThrough(SocketDrive{fd, 0}, rawBlock, broken, error);
}

} // namespace kavu::platform::posix
