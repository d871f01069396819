// SPDX-License-Identifier: Apache-2.0
// What a logical unit holds: the token's CD area (blocks of 2048 bytes as the firmware keeps
// them, read-only to the host) or a disk in memory (blocks of 512 bytes, read and write).
#pragma once

#include "soft_token.h"

#include <cstdint>
#include <vector>

namespace kavu::usbtoken {

using Bytes = std::vector<std::uint8_t>;

class Medium {
public:
  virtual ~Medium() = default;
  virtual std::uint32_t blockSize() const = 0;
  // 0 when there is no medium (an empty CD area).
  virtual std::uint64_t blockCount() = 0;
  virtual bool writable() const = 0;
  // `count` blocks from `lba`; the caller has checked the range.
  virtual Bytes read(std::uint64_t lba, std::uint32_t count) = 0;
  virtual void write(std::uint64_t lba, const std::uint8_t* data, std::uint32_t count) = 0;
};

// The CD area the firmware writes with its write-disc-block command: as many blocks as the
// highest block written, blocks never written reading as zeros.
class CdArea final : public Medium {
public:
  static constexpr std::uint32_t kBlockSize = 2048;
  explicit CdArea(softtoken::SoftToken& token) : token_(token) {}
  std::uint32_t blockSize() const override { return kBlockSize; }
  std::uint64_t blockCount() override;
  bool writable() const override { return false; }
  Bytes read(std::uint64_t lba, std::uint32_t count) override;
  void write(std::uint64_t, const std::uint8_t*, std::uint32_t) override {}

private:
  softtoken::SoftToken& token_;
};

class MemoryDisk final : public Medium {
public:
  static constexpr std::uint32_t kBlockSize = 512;
  explicit MemoryDisk(std::uint64_t blocks) : data_(blocks * kBlockSize, 0) {}
  std::uint32_t blockSize() const override { return kBlockSize; }
  std::uint64_t blockCount() override { return data_.size() / kBlockSize; }
  bool writable() const override { return true; }
  Bytes read(std::uint64_t lba, std::uint32_t count) override;
  void write(std::uint64_t lba, const std::uint8_t* data, std::uint32_t count) override;

private:
  Bytes data_;
};

} // namespace kavu::usbtoken
