// SPDX-License-Identifier: Apache-2.0
// The 96-byte SCSI pass-through request block: the 64-bit Windows SCSI_PASS_THROUGH_DIRECT
// (56 bytes), a 32-bit filler, a 32-byte sense area and a 4-byte tail. The core fills it; the
// backends carry it out (Windows hands it to DeviceIoControl as it is, the others translate it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavu::platform {

#pragma pack(push, 1)
struct ScsiPassThroughDirect {
  std::uint16_t Length;
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;
  std::uint8_t DataIn;
  std::uint8_t padding0[3];
  std::uint32_t DataTransferLength;
  std::uint32_t TimeOutValue;
  std::uint8_t padding1[4];
  std::uint64_t DataBuffer; // a pointer on 64-bit Windows; kept 64-bit on every host
  std::uint32_t SenseInfoOffset;
  std::uint8_t Cdb[16];
  std::uint8_t padding2[4];
};

struct PassThroughBlock {
  ScsiPassThroughDirect sptd;
  std::uint32_t filler;
  std::uint8_t sense[32];
  std::uint8_t tail[4];
};
#pragma pack(pop)

static_assert(sizeof(ScsiPassThroughDirect) == 56);
static_assert(offsetof(ScsiPassThroughDirect, Length) == 0);
static_assert(offsetof(ScsiPassThroughDirect, ScsiStatus) == 2);
static_assert(offsetof(ScsiPassThroughDirect, PathId) == 3);
static_assert(offsetof(ScsiPassThroughDirect, TargetId) == 4);
static_assert(offsetof(ScsiPassThroughDirect, Lun) == 5);
static_assert(offsetof(ScsiPassThroughDirect, CdbLength) == 6);
static_assert(offsetof(ScsiPassThroughDirect, SenseInfoLength) == 7);
static_assert(offsetof(ScsiPassThroughDirect, DataIn) == 8);
static_assert(offsetof(ScsiPassThroughDirect, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughDirect, TimeOutValue) == 16);
static_assert(offsetof(ScsiPassThroughDirect, DataBuffer) == 24);
static_assert(offsetof(ScsiPassThroughDirect, SenseInfoOffset) == 32);
static_assert(offsetof(ScsiPassThroughDirect, Cdb) == 36);
static_assert(sizeof(PassThroughBlock) == 96);
static_assert(offsetof(PassThroughBlock, filler) == 56);
static_assert(offsetof(PassThroughBlock, sense) == 60);
static_assert(offsetof(PassThroughBlock, tail) == 92);

inline constexpr std::uint32_t kSenseAreaOffset = 60;
inline constexpr std::uint8_t kDataOut = 0; // SCSI_IOCTL_DATA_OUT
inline constexpr std::uint8_t kDataIn = 1;  // SCSI_IOCTL_DATA_IN

// Copies between raw bytes and the struct (the block is handled as bytes at the seam).
inline PassThroughBlock ReadBlock(const std::uint8_t* bytes) {
  PassThroughBlock block;
  std::memcpy(&block, bytes, sizeof block);
  return block;
}
inline void WriteBlock(const PassThroughBlock& block, std::uint8_t* bytes) {
  std::memcpy(bytes, &block, sizeof block);
}
inline std::uint8_t* DataBufferOf(const PassThroughBlock& block) {
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(block.sptd.DataBuffer));
}

} // namespace kavu::platform
