// SPDX-License-Identifier: Apache-2.0
#include "medium.h"

#include <algorithm>

namespace kavu::usbtoken {

std::uint64_t CdArea::blockCount() {
  auto hold = token_.lock();
  softtoken::Statement q =
      token_.store().prepare("SELECT coalesce(max(number) + 1, 0) FROM cd_block");
  q.step();
  return static_cast<std::uint64_t>(q.integer(0));
}

Bytes CdArea::read(std::uint64_t lba, std::uint32_t count) {
  Bytes out(std::uint64_t{count} * kBlockSize, 0);
  auto hold = token_.lock();
  softtoken::Statement q = token_.store().prepare(
      "SELECT number, data FROM cd_block WHERE number >= ?1 AND number < ?2");
  q.bind(1, static_cast<std::int64_t>(lba)).bind(2, static_cast<std::int64_t>(lba + count));
  while (q.step()) {
    const std::uint64_t at = static_cast<std::uint64_t>(q.integer(0)) - lba;
    Bytes block = q.blob(1);
    block.resize(kBlockSize, 0);
    std::copy(block.begin(), block.end(),
              out.begin() + static_cast<std::ptrdiff_t>(at * kBlockSize));
  }
  return out;
}

Bytes MemoryDisk::read(std::uint64_t lba, std::uint32_t count) {
  auto first = data_.begin() + static_cast<std::ptrdiff_t>(lba * kBlockSize);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(std::uint64_t{count} * kBlockSize));
}

void MemoryDisk::write(std::uint64_t lba, const std::uint8_t* data, std::uint32_t count) {
  std::copy(data, data + std::uint64_t{count} * kBlockSize,
            data_.begin() + static_cast<std::ptrdiff_t>(lba * kBlockSize));
}

} // namespace kavu::usbtoken
