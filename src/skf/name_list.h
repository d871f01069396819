// SPDX-License-Identifier: Apache-2.0
// Lists of names from the token: NUL-terminated names with an extra NUL after the last. An
// answer may lack one or both final NULs; the lists go out with them, so that a reader that
// scans for the double NUL stops inside what it was given.
#pragma once

#include "frame/bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kavu::skf {

// Length of a list up to and including its double NUL, counting the NULs that an answer
// without them at its end needs added.
inline std::size_t ListLength(const Bytes& list) {
  if (list.empty()) return 2;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] == 0 && list[i + 1] == 0) return i + 2;
  }
  return list.size() + (list.back() == 0 ? 1 : 2);
}

// The size a caller asking for it is told: the answer's length, or more when the list handed
// out is longer for the NULs it adds, so that a buffer of that size takes it. No answer, no
// list: 0.
inline std::size_t ListSizeToReport(const Bytes& list) {
  return list.empty() ? 0 : std::max(list.size(), ListLength(list));
}

// Copies the answer and the NULs it lacks: ListSizeToReport(list) bytes.
inline void CopyList(const Bytes& list, char* out) {
  if (list.empty()) return;
  std::memcpy(out, list.data(), list.size());
  std::memset(out + list.size(), 0, ListSizeToReport(list) - list.size());
}

} // namespace kavu::skf
