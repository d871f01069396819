// SPDX-License-Identifier: Apache-2.0
// Carrying out the 96-byte pass-through block on POSIX: through SG_IO on a SCSI generic node,
// or over the software token's socket protocol. Both check the block first and write the
// outcome (status, transferred length, sense) back into it as a Windows driver would.
#pragma once

#include "platform/pass_through_block.h"
#include "platform/platform.h"
#include "platform/posix/socket_io.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <scsi/sg.h>
#include <span>
#include <string>

namespace kavu::platform::posix {

// What the system call needs from a block: 1 to 16 CDB bytes, a known direction (data-out,
// data-in, or unspecified with nothing to move), a buffer when data move, and a sense area that
// lies in the block behind the structure. False (EINVAL) otherwise.
bool CheckBlock(const PassThroughBlock& block);

// Writes up to SenseInfoLength sense bytes at SenseInfoOffset of the raw block and sets
// SenseInfoLength to the number written. The block must have passed CheckBlock.
void StoreSense(std::uint8_t* rawBlock, const std::uint8_t* sense, std::size_t length);

// The SG_IO call, replaceable so that the translation can be tested without a device. Returns
// what ioctl returns, with errno set on -1.
using SgIoctl = std::function<int(int fd, sg_io_hdr_t* header)>;
int SystemSgIoctl(int fd, sg_io_hdr_t* header);

// Translates the block into an sg_io_hdr, runs it, and writes the outcome back. False when the
// block is refused, the call fails or the host adapter or driver reports an error; *error then
// holds the reason.
bool SgPassThrough(int fd, std::uint8_t* rawBlock, const SgIoctl& ioctl, int* error);

// The software token's socket protocol.
inline constexpr std::uint32_t kMaxSocketFrame = 1u << 20; // 1 MiB after the length field
inline constexpr std::uint8_t kSocketProtocolVersion = 1;

// A connection to a software token, and the receive time-out set on it (0: none).
struct SocketDrive {
  int fd = -1;
  std::uint32_t receiveTimeoutMs = 0;
};

// Connects a stream socket to `path` and gives it the I/O limit in force as its receive
// time-out. kAccessDenied for EACCES/EPERM, kFailed for anything else (with *error set).
DriveOpen ConnectSocketDrive(const std::string& path, SocketDrive* drive, int* error);
DriveOpen ConnectSocketDrive(const std::string& path, int* fd, int* error);

// One request and its reply, within the block's time limit and the I/O limit in force,
// whichever is shorter: the request in one write, the reply read without a poll first. False
// when the block is refused, the transfer fails or runs out of time (ETIMEDOUT), the reply
// breaks the protocol, or the token failed the command; nothing is written into the block or
// the data buffer then. *broken is set when the connection can no longer be used.
bool SocketPassThrough(const SocketDrive& drive, std::uint8_t* rawBlock, bool* broken, int* error,
                       SocketCalls& calls = SystemSocketCalls());
// The same on a connection whose receive time-out is not known (every read waits in poll).
bool SocketPassThrough(int fd, std::uint8_t* rawBlock, bool* broken, int* error);

// What a reply frame (the bytes after its length field) makes of the request in `rawBlock`.
enum class SocketReply {
  kCarriedOut,    // status, transferred length, data and sense written into the block
  kCommandFailed, // the token failed the command (EIO); nothing written
  kBroken,        // the frame breaks the protocol (EPROTO); nothing written
};
SocketReply ApplySocketReply(std::span<const std::uint8_t> frame, std::uint8_t* rawBlock);

} // namespace kavu::platform::posix
