// SPDX-License-Identifier: Apache-2.0
// The device record in the store (table `device` of the device family).
#pragma once

#include "firmware.h"

namespace kavu::softtoken {

// A new token's record: names, capabilities and sizes; the keys are left to the caller.
DeviceRecord DefaultDevice();
// The build's default device-authentication key. Hosts seal the key change under it, and go on
// sealing with it afterwards.
Key DefaultDevAuthKey();
// False when the store holds no device yet.
bool LoadDevice(Store& store, DeviceRecord* out);
void SaveDevice(Store& store, const DeviceRecord& record);

} // namespace kavu::softtoken
