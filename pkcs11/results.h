// SPDX-License-Identifier: Apache-2.0
// SKF result codes as PKCS #11 return values.
#pragma once

#include "p11.h"

#include <skf.h>

namespace kavu::p11 {

// The PKCS #11 value of an SKF result; CKR_DEVICE_ERROR for the codes that have none.
CK_RV FromSar(ULONG sar);

// Results after which the device may be gone (a failed transport, a removed device): the
// caller checks whether it still answers.
bool MayBeRemoved(ULONG sar);

} // namespace kavu::p11
