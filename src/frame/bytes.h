// SPDX-License-Identifier: Apache-2.0
// Byte writer for building command data and a bounds-checked reader for answers. Numbers are
// least significant byte first, as the token and the relay speak them. No caller does offset
// arithmetic on raw buffers: a read past the end fails instead of reading garbage.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kavu {

using Bytes = std::vector<std::uint8_t>;

class ByteWriter {
public:
  ByteWriter() = default;
  explicit ByteWriter(Bytes* out) : out_(out) {}

  ByteWriter& u8(std::uint8_t v) {
    buf().push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    return u8(static_cast<std::uint8_t>(v >> 8));
  }
  ByteWriter& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    return u16(static_cast<std::uint16_t>(v >> 16));
  }
  ByteWriter& raw(std::span<const std::uint8_t> bytes) { return raw(bytes.data(), bytes.size()); }
  ByteWriter& raw(const void* data, std::size_t size) {
    // Grow, then copy: GCC 12 misreads an insert into a vector that has just grown as a write
    // past its old end (-Warray-bounds).
    if (size == 0) return *this;
    Bytes& out = buf();
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
    return *this;
  }
  ByteWriter& text(std::string_view s) { return raw(s.data(), s.size()); }
  ByteWriter& zeros(std::size_t n) {
    buf().insert(buf().end(), n, 0);
    return *this;
  }
  // The last `n` bytes of a fixed field of `fieldSize` bytes (a big-endian value
  // right-aligned in its field, as the standard's key blobs hold them).
  ByteWriter& rightAligned(const std::uint8_t* field, std::size_t fieldSize, std::size_t n) {
    n = std::min(n, fieldSize);
    return raw(field + (fieldSize - n), n);
  }

  std::size_t size() const { return out_ ? out_->size() : own_.size(); }
  const Bytes& bytes() const { return out_ ? *out_ : own_; }
  Bytes take() { return out_ ? *out_ : std::move(own_); }

private:
  Bytes& buf() { return out_ ? *out_ : own_; }
  Bytes* out_ = nullptr;
  Bytes own_;
};

// Reads a byte string front to back. Every read checks the remaining length; after a failed
// read ok() is false and every later read fails too, so a parser can read a whole layout and
// test once at the end.
class ByteReader {
public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteReader(std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  std::size_t position() const { return pos_; }

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = static_cast<std::uint32_t>(data_[pos_]) |
                      (static_cast<std::uint32_t>(data_[pos_ + 1]) << 8) |
                      (static_cast<std::uint32_t>(data_[pos_ + 2]) << 16) |
                      (static_cast<std::uint32_t>(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
  }
  // Copies `n` bytes into `out`; fails (and copies nothing) when fewer remain.
  bool copy(void* out, std::size_t n) {
    if (!need(n)) return false;
    if (n > 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // A view of the next `n` bytes; empty and failed when fewer remain.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!need(n)) return {};
    std::span<const std::uint8_t> s(data_ + pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> rest() { return take(remaining()); }
  bool skip(std::size_t n) { return need(n) && ((pos_ += n), true); }

private:
  bool need(std::size_t n) {
    if (!ok_ || n > size_ - pos_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

} // namespace kavu
