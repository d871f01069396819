// SPDX-License-Identifier: Apache-2.0
// What the process remembers of refused PIN verifications: one entry for the administrator PIN
// (type 0) and one for the user PIN (every other type value). The entries belong to no device
// or application. Touched only under the cross-process mutex.
#pragma once

#include <cstdint>

namespace kavu::skf {

struct PinFailureEntry {
  bool failed = false;       // the last verification of this PIN type was refused
  std::uint32_t retries = 0; // tries left as the refusal reported them (0 to 15)
};

struct PinFailure {
  PinFailureEntry admin;
  PinFailureEntry user;

  PinFailureEntry& forType(std::uint32_t pinType) { return pinType == 0 ? admin : user; }
  // A new connection forgets the refusals; the remembered counts stay.
  void clearFlags() {
    admin.failed = false;
    user.failed = false;
  }
};

extern PinFailure pinFailure;

} // namespace kavu::skf
