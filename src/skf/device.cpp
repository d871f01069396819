// SPDX-License-Identifier: Apache-2.0
// Device enumeration, connection, presence and insertion events. The library keeps no device
// list: every call that needs names opens the tokens one by one and asks each for its device
// information. A token's name is its SerialNumber field.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "frame/logger.h"
#include "skf.h"
#include "skf/device_state.h"
#include "skf/pin_failure.h"
#include "transport/exchange.h"
#include "transport/token_device.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace kavu::skf {
namespace {

using transport::TokenDevice;

constexpr std::uint32_t kEnumSizeBeforeScan = 256;
constexpr std::uint32_t kEventNameLength = 128;
constexpr std::uint32_t kEventPollMs = 100;

// A 32-byte text field of the device information: the bytes before the first NUL. Nothing
// when the answer is too short to hold the field.
std::optional<std::string> DevInfoText(const Bytes& answer, std::size_t offset) {
  ByteReader reader(answer);
  reader.skip(offset);
  auto field = reader.take(kDevInfoTextField);
  if (!reader.ok()) return std::nullopt;
  return std::string(field.begin(), std::find(field.begin(), field.end(), 0));
}

// Sends Get device info and reads one text field; nothing when the token refuses the query
// or answers with too little.
std::optional<std::string> QueryDevInfoText(TokenDevice* device, std::size_t offset) {
  Bytes answer;
  if (transport::ExchangeApdu(device, getDeviceInfoCommand(), &answer) != SAR_OK) {
    return std::nullopt;
  }
  return DevInfoText(answer, offset);
}

std::optional<std::string> QueryName(TokenDevice* device) {
  return QueryDevInfoText(device, kDevInfoSerialOffset);
}

// The name with its NUL into the caller's buffer; the length without the NUL.
void ReportEventName(const std::string& name, LPSTR buffer, ULONG* length) {
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *length = static_cast<ULONG>(name.size());
}

// Connects to the first token whose `nameOf` equals `wanted`; the probes of the others are
// closed again. The scan stops at the first index that cannot be opened.
template <class NameOf> TokenDevice* ConnectMatching(const char* wanted, NameOf nameOf) {
  for (std::uint32_t i = 0; i < kMaxTokens; ++i) {
    TokenDevice* device = nullptr;
    if (!transport::OpenTokenWithRetry(i, &device)) break;
    std::optional<std::string> name = nameOf(device, i);
    if (name && *name == wanted) return device;
    transport::FreeTokenDevice(device);
  }
  return nullptr;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::skf::devicePresent;
using kavu::skf::kMaxTokens;
using kavu::transport::TokenDevice;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  KAVU_TRACE_EXPORT(SKF_EnumDev, bPresent, szNameList, pulSize);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_EnumDev");
    // The size reads 256 until a list has been made, also when the mutex cannot be had.
    if (pulSize != nullptr) *pulSize = skf::kEnumSizeBeforeScan;
    frame::MutexHold hold;
    if (!hold) {
      frame::LogRecord(615, "getMutexHandle() failed!");
      return frame::kMutexFailed;
    }

    Bytes list;
    auto append = [&list](const std::string& name) {
      list.insert(list.end(), name.begin(), name.end());
      list.push_back(0);
    };
    if (bPresent == 1) {
      for (std::uint32_t i = 0; i < kMaxTokens; ++i) {
        TokenDevice* device = nullptr;
        if (!transport::OpenTokenWithRetry(i, &device)) break;
        std::optional<std::string> name = skf::QueryName(device);
        transport::FreeTokenDevice(device);
        if (!name) break;
        append(*name);
        devicePresent[i] = true;
      }
    } else {
      for (std::uint32_t i = 0; i < kMaxTokens; ++i) {
        if (!devicePresent[i]) continue;
        TokenDevice* device = nullptr;
        if (!transport::OpenTokenWithRetry(i, &device)) {
          devicePresent[i] = false;
          continue;
        }
        // A token that opens but will not say its name is left out: an empty entry would end
        // the list early for every reader of it.
        std::optional<std::string> name = skf::QueryName(device);
        transport::FreeTokenDevice(device);
        if (name) append(*name);
      }
    }

    if (list.empty()) return SAR_FAIL;
    list.push_back(0);
    if (szNameList != nullptr) std::memcpy(szNameList, list.data(), list.size());
    if (pulSize != nullptr) *pulSize = static_cast<ULONG>(list.size());
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  KAVU_TRACE_EXPORT(SKF_ConnectDev, szName, phDev);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_ConnectDev");
    if (szName == nullptr || phDev == nullptr) return frame::NullArgument("SKF_ConnectDev");
    frame::MutexHold hold;
    if (!hold) {
      frame::LogRecord(674, "getMutexHandle() failed!");
      return frame::kMutexFailed;
    }
    TokenDevice* device = skf::ConnectMatching(
        szName, [](TokenDevice* dev, std::uint32_t) { return skf::QueryName(dev); });
    if (device == nullptr) return SAR_UNKNOWNERR;
    skf::pinFailure.clearFlags();
    *phDev = device;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ConnectSpecLabelDev(LPSTR szLabel, DEVHANDLE* phDev) {
  KAVU_TRACE_EXPORT(SKF_ConnectSpecLabelDev, szLabel, phDev);
  return frame::RunExport([&]() -> ULONG {
    if (szLabel == nullptr || phDev == nullptr) {
      return frame::NullArgument("SKF_ConnectSpecLabelDev");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // The label name is the label followed by the token's 1-based place in the scan, so
    // that tokens sharing a label can be told apart.
    TokenDevice* device = skf::ConnectMatching(szLabel, [](TokenDevice* dev, std::uint32_t index) {
      std::optional<std::string> label = skf::QueryDevInfoText(dev, skf::kDevInfoLabelOffset);
      if (label) *label += std::to_string(index + 1);
      return label;
    });
    if (device == nullptr) return SAR_UNKNOWNERR;
    *phDev = device;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
  KAVU_TRACE_EXPORT(SKF_DisConnectDev, hDev);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr) return frame::NullArgument("SKF_DisConnectDev");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // A lock held by this handle ends with it: left in place, it would hold every other
    // handle back, and a record allocated later at the same address would own it.
    transport::EndLockOf(static_cast<TokenDevice*>(hDev));
    transport::FreeTokenDevice(static_cast<TokenDevice*>(hDev));
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  KAVU_TRACE_EXPORT(SKF_GetDevState, szDevName, pulDevState);
  return frame::RunExport([&]() -> ULONG {
    if (szDevName == nullptr || pulDevState == nullptr) {
      return frame::NullArgument("SKF_GetDevState");
    }
    *pulDevState = DEV_UNKNOW_STATE;
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // Unlike the connect calls this visits every index: a gap in the scan is not the end.
    for (std::uint32_t i = 0; i < kMaxTokens; ++i) {
      TokenDevice* device = nullptr;
      if (!transport::OpenTokenWithRetry(i, &device)) continue;
      if (!ExterAuth(device, nullptr)) {
        transport::FreeTokenDevice(device);
        continue;
      }
      std::optional<std::string> name = skf::QueryName(device);
      transport::FreeTokenDevice(device);
      if (name && *name == szDevName) {
        *pulDevState = DEV_PRESENT_STATE;
        return SAR_OK;
      }
    }
    *pulDevState = DEV_ABSENT_STATE;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen,
                                                 ULONG* pulEvent) {
  KAVU_TRACE_EXPORT(SKF_WaitForDevEvent, szDevName, pulDevNameLen, pulEvent);
  return frame::RunExport([&]() -> ULONG {
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) {
      return frame::NullArgument("SKF_WaitForDevEvent");
    }
    frame::DebugMessage("SKF_WaitForDevEvent");
    std::optional<frame::MutexHold> hold;
    hold.emplace();
    if (!*hold) return frame::kMutexFailed;
    skf::waitCancel.store(false);
    *pulDevNameLen = skf::kEventNameLength;

    // Only the token at index 0 is watched. When its name cannot be read, an event reports
    // an empty name.
    TokenDevice* device = nullptr;
    bool present = transport::OpenTokenWithRetry(0, &device) != 0;
    std::string keptName;
    if (present) {
      keptName = skf::QueryName(device).value_or(std::string());
      transport::FreeTokenDevice(device);
    }

    for (;;) {
      device = nullptr;
      bool opened = transport::OpenTokenWithRetry(0, &device) != 0;
      if (present && !opened) {
        *pulEvent = DEV_EVENT_REMOVED;
        skf::ReportEventName(keptName, szDevName, pulDevNameLen);
        return SAR_OK;
      }
      if (!present && opened) {
        std::string name = skf::QueryName(device).value_or(std::string());
        transport::FreeTokenDevice(device);
        *pulEvent = DEV_EVENT_INSERTED;
        skf::ReportEventName(name, szDevName, pulDevNameLen);
        return SAR_OK;
      }
      if (opened) transport::FreeTokenDevice(device);

      // Other calls, the cancel among them, proceed while the wait sleeps.
      hold.reset();
      platform::current().sleepMs(skf::kEventPollMs);
      if (skf::waitCancel.load()) return SAR_FAIL;
      hold.emplace();
      if (!*hold) return frame::kMutexFailed;
    }
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CancelWaitForDevEvent() {
  KAVU_TRACE_EXPORT(SKF_CancelWaitForDevEvent);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_CancelWaitForDevEvent");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::waitCancel.store(true);
    return SAR_OK;
  });
}

} // extern "C"
