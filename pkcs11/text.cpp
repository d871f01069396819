// SPDX-License-Identifier: Apache-2.0
// Text fields: PKCS #11's blank-padded UTF-8 ones and the SKF structures' NUL-terminated ones.
#include "p11.h"

namespace kavu::p11 {
namespace {

// The length of the UTF-8 sequence that starts `text` at `i`, or 0 when none does.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

} // namespace

void PadField(CK_UTF8CHAR* field, std::size_t size, std::string_view text) {
  std::memset(field, ' ', size);
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = SequenceLength(text, i);
    const bool valid = n != 0;
    if (!valid) n = 1;
    if (at + (valid ? n : 1) > size) break;
    if (valid)
      std::memcpy(field + at, text.data() + i, n);
    else
      field[at] = '?';
    at += valid ? n : 1;
    i += n;
  }
}

std::string FieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

} // namespace kavu::p11
