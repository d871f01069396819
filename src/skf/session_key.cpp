// SPDX-License-Identifier: Apache-2.0
// Session keys: a plain key or one wrapped under a container's encryption key pair is brought
// into the token, which keeps it; the handle records only where the key lives. Closing a
// handle tells the token to drop what the record addresses.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/container_record.h"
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
// Application id, container id, algorithm and length come before the wrapped key.
constexpr std::size_t kImportHeaderSize = 12;
constexpr std::size_t kMaxWrappedData = transport::kMaxCommandData - kImportHeaderSize;
// Below this a wrapped key for a container of another type cannot be a cipher blob.
constexpr std::size_t kMinCipherBlob = 292;
constexpr std::size_t kCoordinateSize = ECC_MAX_XCOORDINATE_BITS_LEN / 8;
constexpr std::size_t kHashSize = sizeof(ECCCIPHERBLOB{}.HASH);

ApduCommand setSymmKeyCommand(const BYTE* key, std::uint32_t algId) {
  ApduCommand command(0x80, 0xA2, 0x00, 0x00, kKeyIdAnswerSize);
  command.data().raw(key, kSymmKeySize).u32(algId);
  return command;
}

ApduCommand importSessionKeyCommand(const ContainerRecord& container, std::uint32_t algId,
                                    std::span<const std::uint8_t> wrapped) {
  ApduCommand command(0x80, 0xA0, 0x00, 0x00, kKeyIdAnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u32(algId).u32(static_cast<std::uint32_t>(wrapped.size())).raw(wrapped);
  return command;
}

// The cipher-blob layout: the last h bytes of each coordinate (h = half the cipher length) and
// the cipher; the hash stays behind.
ApduCommand importCipherBlobCommand(const ContainerRecord& container, std::uint32_t algId,
                                    std::span<const std::uint8_t> x,
                                    std::span<const std::uint8_t> y,
                                    std::span<const std::uint8_t> cipher) {
  ApduCommand command(0x80, 0xA0, 0x00, 0x00, kKeyIdAnswerSize);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  std::size_t h = cipher.size() / 2;
  data.u32(algId)
      .u32(static_cast<std::uint32_t>(cipher.size()))
      .rightAligned(x.data(), x.size(), h)
      .rightAligned(y.data(), y.size(), h)
      .raw(cipher);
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

std::uint32_t ImportSessionKey(ContainerRecord& container, ULONG algId, const BYTE* wrapped,
                               ULONG wrappedLen, HANDLE* phKey) {
  ULONG type = 0;
  std::uint32_t result = SKF_GetContainerType_Mutex(&container, &type);
  if (result != SAR_OK) return result;

  HandleRecord fields;
  fields.algId = algId;
  fields.applicationId = container.applicationId;
  fields.containerId = container.containerId;
  fields.device = container.device;

  if (type == kContainerRsa || type == kContainerSm2) {
    if (wrappedLen > kMaxWrappedData) return SAR_INDATALENERR;
    return CreateKeyHandle(container.device,
                           importSessionKeyCommand(container, algId, {wrapped, wrappedLen}), fields,
                           phKey);
  }

  if (wrappedLen < kMinCipherBlob) return SAR_INVALIDPARAMERR;
  ByteReader blob(wrapped, wrappedLen);
  std::span<const std::uint8_t> x = blob.take(kCoordinateSize);
  std::span<const std::uint8_t> y = blob.take(kCoordinateSize);
  blob.skip(kHashSize);
  std::uint32_t cipherLen = blob.u32();
  // The cipher must lie inside the caller's data, and each coordinate must hold h bytes.
  std::span<const std::uint8_t> cipher = blob.take(cipherLen);
  if (!blob.ok() || cipherLen / 2 > kCoordinateSize) return SAR_INDATALENERR;
  return CreateKeyHandle(container.device, importCipherBlobCommand(container, algId, x, y, cipher),
                         fields, phKey);
}

} // namespace
} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID,
                                            HANDLE* phKey) {
  KAVU_TRACE_EXPORT(SKF_SetSymmKey, hDev, pbKey, ulAlgID, phKey);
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

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                  BYTE* pbWrapedData, ULONG ulWrapedLen,
                                                  HANDLE* phKey) {
  KAVU_TRACE_EXPORT(SKF_ImportSessionKey, hContainer, ulAlgId, pbWrapedData, ulWrapedLen, phKey);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_ImportSessionKey\n");
    if (hContainer == nullptr || pbWrapedData == nullptr || phKey == nullptr) {
      return frame::NullArgument("SKF_ImportSessionKey");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::ImportSessionKey(*static_cast<skf::ContainerRecord*>(hContainer), ulAlgId,
                                 pbWrapedData, ulWrapedLen, phKey);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle) {
  KAVU_TRACE_EXPORT(SKF_CloseHandle, hHandle);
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
