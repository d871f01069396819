/*
 * Carries SCSI pass-through blocks to a daemon over a Unix stream socket. ConnectSocketDrive opens
 * the connection, and SocketPassThrough then runs one request and one reply over it, each frame
 * led by a length that does not count itself. One Deadline, taken from the block's time limit,
 * covers the whole round trip. After a failure part-way *broken is set, because the stream may
 * hold half a frame.
 */
#include "frame/bytes.h"
#include "platform/posix/pass_through.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavu::platform::posix {
namespace {

// Version 1, CDB length 1, CDB field 16, direction 1 and transfer length 4 make 23; a write of 512
// bytes thus announces 535.
constexpr std::uint32_t kRequestFixed = 23; // version .. transfer length
// Four single bytes, the 32-byte sense field and the 4-byte data length make 40.
constexpr std::uint32_t kReplyFixed = 40;   // version .. data length
constexpr std::size_t kSenseField = 32;

using Clock = std::chrono::steady_clock;

// A time limit of 0 seconds waits without limit.
class Deadline {
public:
  explicit Deadline(std::uint32_t seconds)
      : limited_(seconds != 0), end_(Clock::now() + std::chrono::seconds(seconds)) {}
  // Milliseconds left for poll(): -1 when unlimited, 0 when over.
  int remainingMs() const {
    if (!limited_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    // poll() takes an int, so the count is held between 0 and INT_MAX; a negative value would mean
    // an endless wait.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
  }

private:
  bool limited_;
  Clock::time_point end_;
};

// The time left is worked out again on each round, so signals do not stretch the limit. An error
// or hang-up also counts as ready; the send or recv that follows reports it.
bool WaitReady(int fd, short events, const Deadline& deadline, int* error) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = deadline.remainingMs();
    int rc = poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) {
      *error = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size, const Deadline& deadline,
             int* error) {
  while (size > 0) {
    if (!WaitReady(fd, POLLOUT, deadline, error)) return false;
    // A short send is normal; the loop goes on with the rest. MSG_DONTWAIT keeps the waiting in
    // WaitReady, under the deadline, and MSG_NOSIGNAL turns a closed peer into EPIPE instead of a
    // SIGPIPE.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* data, std::size_t size, const Deadline& deadline,
                int* error) {
  while (size > 0) {
    if (!WaitReady(fd, POLLIN, deadline, error)) return false;
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *error = errno;
      return false;
    }
    if (n == 0) {
      *error = ECONNRESET; // the daemon closed the connection
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

DriveOpen ConnectSocketDrive(const std::string& path, int* fd, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a NUL, which the zeroed address supplies.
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
    // *error is set first because close() may change errno.
    close(s);
    return (*error == EACCES || *error == EPERM) ? DriveOpen::kAccessDenied : DriveOpen::kFailed;
  }
  *fd = s;
  return DriveOpen::kOk;
}

bool SocketPassThrough(int fd, std::uint8_t* rawBlock, bool* broken, int* error) {
  *broken = false;
  PassThroughBlock block = ReadBlock(rawBlock);
  ScsiPassThroughDirect& sptd = block.sptd;
  const std::uint32_t transfer = sptd.DataTransferLength;
  const bool dataOut = sptd.DataIn == kDataOut && transfer != 0;
  const bool dataIn = sptd.DataIn == kDataIn && transfer != 0;
  // Refused before anything is sent, so the connection stays in step.
  if (!CheckBlock(block) || (dataOut && transfer > kMaxSocketFrame - kRequestFixed)) {
    *error = EINVAL;
    return false;
  }
  const Deadline deadline(sptd.TimeOutValue);
  std::uint8_t* buffer = DataBufferOf(block);

  Bytes request;
  ByteWriter w(&request);
  w.u32(kRequestFixed + (dataOut ? transfer : 0))
      .u8(kSocketProtocolVersion)
      .u8(sptd.CdbLength)
      .raw(sptd.Cdb, sptd.CdbLength)
      .zeros(sizeof sptd.Cdb - sptd.CdbLength)
      .u8(sptd.DataIn) // 0 out, 1 in, 2 none: the same values as the block's
      .u32(transfer);
  if (dataOut) w.raw(buffer, transfer);
  if (!SendAll(fd, request.data(), request.size(), deadline, error)) {
    *broken = true;
    return false;
  }

  std::uint8_t lengthField[4];
  if (!ReceiveAll(fd, lengthField, sizeof lengthField, deadline, error)) {
    *broken = true;
    return false;
  }
  const std::uint32_t frameLength = ByteReader(lengthField, sizeof lengthField).u32();
  // Checked before the allocation, so the announced length cannot demand more than kMaxSocketFrame
  // bytes.
  if (frameLength < kReplyFixed || frameLength > kMaxSocketFrame) {
    *error = EPROTO;
    *broken = true;
    return false;
  }
  Bytes reply(frameLength);
  if (!ReceiveAll(fd, reply.data(), reply.size(), deadline, error)) {
    *broken = true;
    return false;
  }

  ByteReader r(reply.data(), reply.size());
  const std::uint8_t version = r.u8();
  const std::uint8_t success = r.u8();
  const std::uint8_t status = r.u8();
  const std::uint8_t senseLength = r.u8();
  std::span<const std::uint8_t> sense = r.take(kSenseField);
  const std::uint32_t dataLength = r.u32();
  const std::uint32_t allowed = dataIn ? transfer : 0;
  if (!r.ok() || version != kSocketProtocolVersion || senseLength > kSenseField ||
      dataLength != r.remaining() || dataLength > allowed) {
    // The stream can no longer be trusted to be in step with our requests.
    *error = EPROTO;
    *broken = true;
    return false;
  }
  // The whole reply has been read, so the stream is still in step: the command failed, but *broken
  // stays false and the block unchanged.
  if (success == 0) {
    *error = EIO;
    return false;
  }
  if (dataLength != 0) r.copy(buffer, dataLength);
  sptd.ScsiStatus = status;
  // A read reports what arrived, so 36 bytes for 512 asked leaves 36; a write keeps its requested
  // length.
  sptd.DataTransferLength = dataIn ? dataLength : transfer;
  WriteBlock(block, rawBlock);
  StoreSense(rawBlock, sense.data(), senseLength);
  return true;
}

} // namespace kavu::platform::posix
