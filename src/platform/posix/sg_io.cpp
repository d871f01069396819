// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/pass_through.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <sys/ioctl.h>

namespace kavu::platform::posix {
namespace {

constexpr int kDriverStatusMask = 0x0F;
constexpr int kDriverSense = 0x08; // sense data came with the status: not a failure

int SgDirection(const ScsiPassThroughDirect& sptd) {
  if (sptd.DataTransferLength == 0) return SG_DXFER_NONE;
  return sptd.DataIn == kDataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
}

} // namespace

bool CheckBlock(const PassThroughBlock& block) {
  const ScsiPassThroughDirect& sptd = block.sptd;
  if (sptd.CdbLength == 0 || sptd.CdbLength > sizeof sptd.Cdb) return false;
  if (sptd.DataIn != kDataOut && sptd.DataIn != kDataIn) {
    // SCSI_IOCTL_DATA_UNSPECIFIED: only without data, since the direction is not known.
    if (sptd.DataIn != 2 || sptd.DataTransferLength != 0) return false;
  }
  if (sptd.DataTransferLength != 0 && sptd.DataBuffer == 0) return false;
  if (sptd.SenseInfoLength != 0) {
    // Added in 64 bits so that a huge offset cannot wrap to a small sum. In the 96-byte block, 16
    // sense bytes at offset 80 end at 96 and pass; 17 do not.
    std::uint64_t end = std::uint64_t{sptd.SenseInfoOffset} + sptd.SenseInfoLength;
    if (sptd.SenseInfoOffset < sizeof(ScsiPassThroughDirect) || end > kPassThroughBlockSize) {
      return false;
    }
  }
  return true;
}

void StoreSense(std::uint8_t* rawBlock, const std::uint8_t* sense, std::size_t length) {
  PassThroughBlock block = ReadBlock(rawBlock);
  // Extra sense is cut off: 18 bytes with room for 16 store 16. The count never exceeds the old
  // length, so the narrowing below loses nothing.
  std::size_t count = std::min<std::size_t>(length, block.sptd.SenseInfoLength);
  block.sptd.SenseInfoLength = static_cast<std::uint8_t>(count);
  WriteBlock(block, rawBlock);
  if (count == 0) return;
  std::span<std::uint8_t> raw(rawBlock, kPassThroughBlockSize);
  std::memcpy(raw.subspan(block.sptd.SenseInfoOffset, count).data(), sense, count);
}

int SystemSgIoctl(int fd, sg_io_hdr_t* header) {
  return ioctl(fd, SG_IO, header);
}

bool SgPassThrough(int fd, std::uint8_t* rawBlock, const SgIoctl& ioctl, int* error) {
  PassThroughBlock block = ReadBlock(rawBlock);
  if (!CheckBlock(block)) {
    *error = EINVAL;
    return false;
  }
  ScsiPassThroughDirect& sptd = block.sptd;
  // As large as the whole block, so a sense length that passed CheckBlock fits.
  std::uint8_t sense[kPassThroughBlockSize] = {};

  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.dxfer_direction = SgDirection(sptd);
  header.cmd_len = sptd.CdbLength;
  header.cmdp = sptd.Cdb;
  header.dxfer_len = sptd.DataTransferLength;
  header.dxferp = header.dxfer_len != 0 ? DataBufferOf(block) : nullptr;
  header.mx_sb_len = sptd.SenseInfoLength;
  header.sbp = sense;
  // Seconds become milliseconds, 5 giving 5000; products beyond the field's range are capped
  // instead of wrapping to a short timeout.
  header.timeout = static_cast<unsigned int>(
      std::min<std::uint64_t>(std::uint64_t{sptd.TimeOutValue} * 1000, UINT_MAX));

  if (ioctl(fd, &header) < 0) {
    *error = errno;
    return false;
  }
  int driverStatus = header.driver_status & kDriverStatusMask;
  if (header.host_status != 0 || (driverStatus != 0 && driverStatus != kDriverSense)) {
    *error = EIO;
    return false;
  }
  // resid is the number of bytes not moved: 512 asked for with a resid of 476 gives 36. Clamping
  // keeps the subtraction below from wrapping on an odd value.
  int resid = std::clamp(header.resid, 0,
                         static_cast<int>(std::min<std::uint32_t>(header.dxfer_len, INT_MAX)));
  sptd.ScsiStatus = header.status;
  sptd.DataTransferLength = header.dxfer_len - static_cast<std::uint32_t>(resid);
  WriteBlock(block, rawBlock);
  // Must follow WriteBlock: StoreSense reads the raw block again and changes its sense length,
  // which the local copy would overwrite with the old one.
  StoreSense(rawBlock, sense, std::min<std::size_t>(header.sb_len_wr, header.mx_sb_len));
  return true;
}

} // namespace kavu::platform::posix
