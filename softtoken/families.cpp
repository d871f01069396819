// SPDX-License-Identifier: Apache-2.0
// The families of this build. Adding one: its file, and one X(...) line here.
#include "firmware.h"

// Expands one list of family functions twice, into their declarations and into the pointer table
// that AllFamilies returns in list order.
#define KAVU_SOFTTOKEN_FAMILIES(X) \
  X(DeviceFamily)                  \
  X(ApplicationFamily)             \
  X(PinFamily)                     \
  X(FileFamily)                    \
  X(VendorFamily)                  \
  X(ContainerFamily)               \
  X(SessionKeyFamily)              \
  X(EccExchangeFamily)             \
  X(EccFamily)                     \
  X(DigestFamily)                  \
  X(MacFamily)                     \
  X(CipherFamily)                  \
  X(RsaFamily)

namespace kavu::softtoken {

#define KAVU_DECLARE_FAMILY(fn) const Family& fn();
KAVU_SOFTTOKEN_FAMILIES(KAVU_DECLARE_FAMILY)
#undef KAVU_DECLARE_FAMILY

std::span<const Family* const> AllFamilies() {
// Takes the address of the returned reference, so the object must outlive the call.
#define KAVU_LIST_FAMILY(fn) &fn(),
  // Static storage keeps the table valid behind the returned span.
  static const Family* const families[] = {KAVU_SOFTTOKEN_FAMILIES(KAVU_LIST_FAMILY)};
#undef KAVU_LIST_FAMILY
  return families;
}

}  // namespace kavu::softtoken
