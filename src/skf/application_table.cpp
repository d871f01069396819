// SPDX-License-Identifier: Apache-2.0
#include "skf/application_table.h"

namespace kavu::skf {

std::array<ApplicationSlot, kApplicationSlots> applicationTable{};

int RegisterApplication(ApplicationRecord* record) {
  for (std::size_t i = 0; i < applicationTable.size(); ++i) {
    ApplicationSlot& slot = applicationTable[i];
    if (slot.handle == nullptr) {
      slot = {record, kFreshAge};
      return static_cast<int>(i);
    }
    if (slot.age > 0) --slot.age;
  }
  // Full: the oldest entry gives way, so that a program that never closes its handles can still
  // use the ones it opened last.
  for (std::size_t i = 0; i < applicationTable.size(); ++i) {
    ApplicationSlot& slot = applicationTable[i];
    if (slot.age == 0) {
      slot = {record, kFreshAge};
      return static_cast<int>(i);
    }
  }
  return -1;
}

ApplicationRecord* LookupApplication(const void* handle) {
  if (handle == nullptr) return nullptr;
  for (const ApplicationSlot& slot : applicationTable) {
    if (slot.handle == handle) return slot.handle;
  }
  return nullptr;
}

void UnregisterApplication(const void* handle) {
  if (handle == nullptr) return;
  for (ApplicationSlot& slot : applicationTable) {
    if (slot.handle == handle) {
      slot = {};
      return;
    }
  }
}

void ResetApplicationTable() {
  applicationTable.fill({});
}

} // namespace kavu::skf
