// SPDX-License-Identifier: Apache-2.0
#include "skf/pin_failure.h"

namespace kavu::skf {

PinFailure pinFailure;

} // namespace kavu::skf
