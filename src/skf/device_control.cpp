// SPDX-License-Identifier: Apache-2.0
// Device information, label, the lock that reserves the token for one handle, and raw command
// pass-through.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/device_state.h"
#include "transport/device_lock.h"
#include "transport/exchange.h"
#include "transport/results.h"
#include "transport/token_device.h"

#include <cstring>
#include <optional>

namespace kavu::skf {
namespace {

constexpr std::size_t kMaxLabel = 32;
// The raw command is copied into a command area of this size: header and data.
constexpr std::size_t kTransmitCommandArea = 4000;
constexpr std::size_t kHeaderSize = 8;

// Set label: 80 02 00 00, the label's bytes without a terminator.
transport::ApduCommand setLabelCommand(const char* label, std::size_t length) {
  transport::ApduCommand command(0x80, 0x02, 0x00, 0x00, 0);
  command.data().raw(label, length);
  return command;
}

// A caller-built command image: the 8-byte header, then Lc data bytes. Bytes after the data
// (a trailing answer size, say) are not sent. Nothing when the image is shorter than its
// header says.
std::optional<transport::ApduCommand> rawCommand(const BYTE* image, std::size_t length) {
  ByteReader reader(image, length);
  std::uint8_t cla = reader.u8(), ins = reader.u8(), p1 = reader.u8(), p2 = reader.u8();
  std::uint16_t lc = reader.u16();
  std::uint16_t le = reader.u16();
  auto data = reader.take(lc);
  if (!reader.ok()) return std::nullopt;
  transport::ApduCommand command(cla, ins, p1, p2, le);
  command.data().raw(data);
  return command;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;
using kavu::transport::TokenDevice;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  KAVU_TRACE_EXPORT(SKF_GetDevInfo, hDev, pDevInfo);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pDevInfo == nullptr) return frame::NullArgument("SKF_GetDevInfo");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    Bytes answer;
    ULONG result = transport::ExchangeApdu(static_cast<TokenDevice*>(hDev),
                                           skf::getDeviceInfoCommand(), &answer);
    if (result != SAR_OK) return result;
    // The answer covers the structure up to the last 8 reserved bytes, which stay as the
    // caller left them. A short answer is refused rather than half copied.
    if (answer.size() < skf::kDevInfoAnswerSize) return transport::kTransportFailed;
    std::memcpy(pDevInfo, answer.data(), skf::kDevInfoAnswerSize);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  KAVU_TRACE_EXPORT(SKF_SetLabel, hDev, szLabel);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || szLabel == nullptr) return frame::NullArgument("SKF_SetLabel");
    std::size_t length = strnlen(szLabel, skf::kMaxLabel + 1);
    if (length > skf::kMaxLabel) return frame::NullArgument("SKF_SetLabel");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return transport::ExchangeApdu(static_cast<TokenDevice*>(hDev),
                                   skf::setLabelCommand(szLabel, length), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  KAVU_TRACE_EXPORT(SKF_LockDev, hDev, ulTimeOut);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // A lock held by another handle is simply taken over.
    transport::LockDevice(static_cast<TokenDevice*>(hDev), ulTimeOut);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
  KAVU_TRACE_EXPORT(SKF_UnlockDev, hDev);
  return frame::RunExport([&]() -> ULONG {
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // Any handle releases whatever lock is held.
    transport::UnlockDevice();
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                          BYTE* pbData, ULONG* pulDataLen) {
  KAVU_TRACE_EXPORT(SKF_Transmit, hDev, pbCommand, ulCommandLen, pbData, pulDataLen);
  return frame::RunExport([&]() -> ULONG {
    if (hDev == nullptr || pbCommand == nullptr) return frame::NullArgument("SKF_Transmit");
    // The image must at least hold a header and fit the command area.
    if (ulCommandLen < skf::kHeaderSize || ulCommandLen > skf::kTransmitCommandArea) {
      return frame::NullArgument("SKF_Transmit");
    }
    std::optional<transport::ApduCommand> command = skf::rawCommand(pbCommand, ulCommandLen);
    if (!command) return frame::NullArgument("SKF_Transmit");
    // The last two bytes of the image give the size of the caller's answer buffer.
    ByteReader tail(pbCommand + ulCommandLen - 2, 2);
    std::size_t answerCapacity = tail.u16();

    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    Bytes answer;
    ULONG result = transport::ExchangeApdu(static_cast<TokenDevice*>(hDev), *command, &answer);
    if (result == SAR_OK && pbData != nullptr && answer.size() > answerCapacity) {
      // More than the caller made room for: deliver nothing rather than overrun the buffer,
      // as the exchange does with an answer longer than it asked for.
      result = transport::kTransportFailed;
    }
    if (result != SAR_OK) {
      if (pulDataLen != nullptr) *pulDataLen = 0;
      return result;
    }
    if (pbData != nullptr && !answer.empty()) std::memcpy(pbData, answer.data(), answer.size());
    if (pulDataLen != nullptr) *pulDataLen = static_cast<ULONG>(answer.size());
    return SAR_OK;
  });
}

} // extern "C"
