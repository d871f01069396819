// SPDX-License-Identifier: Apache-2.0
#include "transport/scsi_commands.h"

#include "transport/token_device.h"

#include <cstring>

namespace kavu::transport {
namespace {

using platform::PassThroughBlock;

PassThroughBlock BaseBlock() {
  PassThroughBlock block;
  // Clearing everything also zeroes the command bytes past CdbLength, such as those after the
  // 6-byte INQUIRY.
  std::memset(&block, 0, sizeof block);
  block.sptd.Length = sizeof(platform::ScsiPassThroughDirect);
  block.sptd.PathId = 0;
  block.sptd.TargetId = 1;
  block.sptd.Lun = 0;
  block.sptd.SenseInfoOffset = platform::kSenseAreaOffset;
  return block;
}

// The block keeps only the address, so the buffer must stay alive until Carry returns.
std::uint64_t PointerField(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The platform works on the raw byte form, so the block is copied out and back. ScsiReceiveAnswer
// depends on the copy back for the updated DataTransferLength.
bool Carry(platform::DriveHandle handle, PassThroughBlock* block) {
  std::uint8_t raw[platform::kPassThroughBlockSize];
  platform::WriteBlock(*block, raw);
  bool ok = platform::current().passThrough(handle, raw);
  *block = platform::ReadBlock(raw);
  return ok;
}

} // namespace

Cdb10 SendCommandBlock(const std::array<std::uint8_t, 8>& header) {
  Cdb10 cdb{0xEF, 0x01};
  std::memcpy(cdb.data() + 2, header.data(), header.size());
  return cdb;
}

Cdb10 ReceiveCommandBlock() {
  return Cdb10{0xEF, 0x02};
}

PassThroughBlock InquiryBlock(std::uint8_t* data) {
  PassThroughBlock block = BaseBlock();
  block.sptd.CdbLength = 6;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = platform::kDataIn;
  block.sptd.DataTransferLength = kInquiryLength;
  block.sptd.TimeOutValue = kInquiryTimeOutSeconds;
  block.sptd.DataBuffer = PointerField(data);
  // Byte 4 is the INQUIRY allocation length and matches DataTransferLength, 64 bytes.
  const std::uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, kInquiryLength, 0x00};
  std::memcpy(block.sptd.Cdb, cdb, sizeof cdb);
  return block;
}

PassThroughBlock SendBlock(const Cdb10& cdb, const std::uint8_t* data, std::uint32_t length) {
  PassThroughBlock block = BaseBlock();
  block.sptd.CdbLength = static_cast<std::uint8_t>(cdb.size());
  block.sptd.SenseInfoLength = 0;
  block.sptd.DataIn = platform::kDataOut;
  block.sptd.DataTransferLength = length;
  block.sptd.TimeOutValue = kExchangeTimeOutSeconds;
  block.sptd.DataBuffer = PointerField(data);
  std::memcpy(block.sptd.Cdb, cdb.data(), cdb.size());
  return block;
}

PassThroughBlock ReceiveBlock(const Cdb10& cdb, std::uint8_t* buffer, std::uint32_t length) {
  // Only the direction differs from a send; the same address field now names the destination.
  PassThroughBlock block = SendBlock(cdb, buffer, length);
  block.sptd.DataIn = platform::kDataIn;
  return block;
}

bool ScsiInquiry(platform::DriveHandle handle, std::uint8_t* data) {
  PassThroughBlock block = InquiryBlock(data);
  return Carry(handle, &block);
}

bool ScsiSendCommand(platform::DriveHandle handle, const Cdb10& cdb, const std::uint8_t* data,
                     std::uint32_t length) {
  PassThroughBlock block = SendBlock(cdb, data, length);
  return Carry(handle, &block);
}

bool ScsiReceiveAnswer(platform::DriveHandle handle, const Cdb10& cdb, std::uint8_t* buffer,
                       std::uint32_t* length) {
  if (handle == platform::kNoDriveHandle) return false;
  PassThroughBlock block = ReceiveBlock(cdb, buffer, *length);
  // On failure *length keeps the requested size.
  if (!Carry(handle, &block)) return false;
  *length = block.sptd.DataTransferLength;
  return true;
}

} // namespace kavu::transport
