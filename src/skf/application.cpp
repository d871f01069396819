// SPDX-License-Identifier: Apache-2.0
// Applications: create, open, delete, list and close. The token keeps the applications; the
// library keeps only the handle record and its entry in applicationTable.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/name_list.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

constexpr std::size_t kNameField = 48; // the create record's name field, terminator included
constexpr std::size_t kPinField = 16;  // each PIN field, terminator included
constexpr std::uint16_t kListAnswerSize = 0x0400;
constexpr std::uint16_t kOpenAnswerSize = 0x000A;
constexpr std::uint32_t kCopyModeLimit = 2048;

// A text in a fixed field with its terminator and zero fill; the caller has checked that it
// fits.
void FixedText(ByteWriter& out, std::string_view text, std::size_t field) {
  out.text(text).zeros(field - text.size());
}

ApduCommand createApplicationCommand(std::string_view name, std::string_view adminPin,
                                     std::uint32_t adminRetries, std::string_view userPin,
                                     std::uint32_t userRetries, std::uint32_t createFileRights) {
  ApduCommand command(0x80, 0x20, 0x00, 0x00);
  ByteWriter data = command.data();
  FixedText(data, name, kNameField);
  FixedText(data, adminPin, kPinField);
  data.u32(adminRetries);
  FixedText(data, userPin, kPinField);
  data.u32(userRetries);
  data.u32(createFileRights);
  data.u8(0x10).u8(0x10).u16(0x0010);
  return command;
}

ApduCommand listApplicationsCommand() {
  return ApduCommand(0x80, 0x22, 0x00, 0x00, kListAnswerSize);
}

ApduCommand deleteApplicationCommand(std::string_view name) {
  ApduCommand command(0x80, 0x24, 0x00, 0x00);
  command.data().text(name);
  return command;
}

ApduCommand openApplicationCommand(std::string_view name) {
  ApduCommand command(0x80, 0x26, 0x00, 0x00, kOpenAnswerSize);
  command.data().text(name);
  return command;
}

// Open and delete send the name as it is; one that the command area cannot carry (or Lc
// could not count) is refused rather than cut.
bool NameFitsCommand(std::string_view name) {
  return !name.empty() && name.size() <= transport::kMaxCommandData;
}

std::uint32_t ListApplications(TokenDevice* device, Bytes* list) {
  std::uint32_t result = transport::ExchangeApdu(device, listApplicationsCommand(), list);
  // One or two bytes hold no name.
  if (list->size() <= 2) list->clear();
  return result;
}

} // namespace

std::uint32_t SKF_OpenApplication_NoMutex(DEVHANDLE hDev, LPSTR szAppName,
                                          HAPPLICATION* phApplication) {
  if (hDev == nullptr || szAppName == nullptr || phApplication == nullptr) {
    return frame::NullArgument("SKF_OpenApplication_NoMutex");
  }
  std::string_view name(szAppName);
  if (!NameFitsCommand(name)) return SAR_INVALIDPARAMERR;

  auto* device = static_cast<TokenDevice*>(hDev);
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(device, openApplicationCommand(name), &answer);
  if (result != SAR_OK) return result;

  ByteReader reader(answer);
  reader.skip(8);
  std::uint16_t id = reader.u16();
  // Without its identifier the application cannot be addressed.
  if (!reader.ok()) return SAR_FAIL;

  auto record = std::make_unique<ApplicationRecord>();
  record->applicationId = id;
  record->device = device;
  RegisterApplication(record.get());
  *phApplication = record.release();
  return SAR_OK;
}

} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName,
                                                   LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                                   LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                                   DWORD dwCreateFileRights,
                                                   HAPPLICATION* phApplication) {
  KAVU_TRACE_EXPORT(SKF_CreateApplication, hDev, szAppName, szAdminPin, dwAdminPinRetryCount,
                    szUserPin, dwUserPinRetryCount, dwCreateFileRights, phApplication);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || szAppName == nullptr || szAdminPin == nullptr || szUserPin == nullptr ||
        phApplication == nullptr) {
      return frame::NullArgument("SKF_CreateApplication");
    }
    // The record's fields keep their terminators; a longer text would be cut into another
    // name or another PIN than the caller gave.
    std::string_view name(szAppName), adminPin(szAdminPin), userPin(szUserPin);
    if (name.size() >= skf::kNameField) return SAR_INVALIDPARAMERR;
    if (adminPin.size() >= skf::kPinField || userPin.size() >= skf::kPinField) {
      return SAR_PIN_LEN_RANGE;
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;

    auto* device = static_cast<transport::TokenDevice*>(hDev);
    std::uint32_t result = transport::ExchangeApdu(
        device,
        skf::createApplicationCommand(name, adminPin, dwAdminPinRetryCount, userPin,
                                      dwUserPinRetryCount, dwCreateFileRights),
        nullptr);
    if (result != SAR_OK) return result;
    return skf::SKF_OpenApplication_NoMutex(hDev, szAppName, phApplication);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                                 HAPPLICATION* phApplication) {
  KAVU_TRACE_EXPORT(SKF_OpenApplication, hDev, szAppName, phApplication);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || szAppName == nullptr || phApplication == nullptr) {
      return frame::NullArgument("SKF_OpenApplication");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::SKF_OpenApplication_NoMutex(hDev, szAppName, phApplication);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  KAVU_TRACE_EXPORT(SKF_DeleteApplication, hDev, szAppName);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || szAppName == nullptr)
      return frame::NullArgument("SKF_DeleteApplication");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    std::string_view name(szAppName);
    if (!skf::NameFitsCommand(name)) return SAR_INVALIDPARAMERR;
    return transport::ExchangeApdu(static_cast<transport::TokenDevice*>(hDev),
                                   skf::deleteApplicationCommand(name), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  KAVU_TRACE_EXPORT(SKF_EnumApplication, hDev, szAppName, pulSize);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr) return frame::NullArgument("SKF_EnumApplication");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    auto* device = static_cast<transport::TokenDevice*>(hDev);

    // The size given in only chooses the mode; it is never compared with the list.
    bool copyMode = pulSize != nullptr && *pulSize >= 1 && *pulSize < skf::kCopyModeLimit;
    Bytes list;
    std::uint32_t result = skf::ListApplications(device, &list);
    if (!copyMode) {
      if (pulSize != nullptr) *pulSize = static_cast<ULONG>(skf::ListSizeToReport(list));
      return SAR_OK;
    }

    // The list goes out with its double NUL, which an answer may lack, and inside the 1024
    // bytes the caller's buffer holds: an answer that leaves no room for the NULs is refused
    // before anything is written.
    std::size_t length = skf::ListLength(list);
    if (szAppName != nullptr && result == SAR_OK && length > skf::kListAnswerSize) return SAR_FAIL;
    if (szAppName == nullptr) {
      *pulSize = static_cast<ULONG>(skf::ListSizeToReport(list));
      return result;
    }
    *pulSize = static_cast<ULONG>(list.size());
    if (!list.empty()) std::memcpy(szAppName, list.data(), list.size());
    if (result != SAR_OK) return result;
    if (length > list.size()) std::memset(szAppName + list.size(), 0, length - list.size());
    *pulSize = static_cast<ULONG>(length);
    return result;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
  KAVU_TRACE_EXPORT(SKF_CloseApplication, hApplication);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_CloseApplication\n");
    if (hApplication == nullptr) return frame::NullArgument("SKF_CloseApplication");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // A handle displaced from the table is still the caller's to free.
    skf::UnregisterApplication(hApplication);
    delete static_cast<skf::ApplicationRecord*>(hApplication);
    return SAR_OK;
  });
}

} // extern "C"
