// Session keys: a plain key or one wrapped under a container's encryption key pair is brought
// into the token, which keeps it; the handle records only where the key lives. Closing a
// handle tells the token to drop what the record addresses.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/handle_record.h"
#include "transport/exchange.h"

#include <cstddef>
#include <memory>
#include <span>

namespace kavu::skf {
namespace {

using transport::ApduCommand;
using transport::TokenDevice;

constexpr std::size_t kSymmKeySize = 16;
constexpr std::uint16_t kKeyIdAnswerSize = 2;

ApduCommand setSymmKeyCommand(const BYTE* key, std::uint32_t algId) {
  ApduCommand command(0x80, 0xA2, 0x00, 0x00, kKeyIdAnswerSize);
  command.data().raw(key, kSymmKeySize).u32(algId);
  return command;
}

ApduCommand closeHandleCommand(const HandleRecord& record) {
  ApduCommand command(0x80, 0xC4, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteKeyAddress(data, record);
  return command;
}

// Sends a command that creates a session key and, when the token takes it, gives the caller a
// handle to it.
std::uint32_t CreateKeyHandle(TokenDevice* device, const ApduCommand& command,
                              const HandleRecord& fields, HANDLE* phKey) {
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(device, command, &answer);
  if (result != SAR_OK) return result;
  ByteReader reader(answer);
  std::uint16_t keyId = ReadId(reader);
  // Without its identifier the key cannot be addressed.
  if (!reader.ok()) return SAR_FAIL;
  auto record = std::make_unique<HandleRecord>(fields);
  record->keyId = keyId;
  *phKey = record.release();
  return SAR_OK;
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID,
                                            HANDLE* phKey) {
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_SetSymmKey\n");
    if (hDev == nullptr || pbKey == nullptr || phKey == nullptr) {
      return frame::NullArgument("SKF_SetSymmKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    auto* device = static_cast<transport::TokenDevice*>(hDev);
    skf::HandleRecord fields;
    fields.algId = ulAlgID;
    fields.device = device;
    return skf::CreateKeyHandle(device, skf::setSymmKeyCommand(pbKey, ulAlgID), fields, phKey);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  return frame::RunExport([&]() -> ULONG {
    if (hHandle == nullptr) return frame::NullArgument("SKF_CloseHandle");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    // The record goes whatever the token says: the caller cannot use the handle again.
    std::unique_ptr<skf::HandleRecord> record(static_cast<skf::HandleRecord*>(hHandle));
    return transport::ExchangeApdu(record->device, skf::closeHandleCommand(*record), nullptr);
  });
}

} // extern "C"
