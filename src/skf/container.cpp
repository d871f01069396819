// SPDX-License-Identifier: Apache-2.0
// Containers and their certificates. The token keeps the containers; a container handle is a
// ContainerRecord naming the container by its token identifiers. Certificates travel in chunks:
// 1024 bytes per import command, 1536 bytes per export command.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/container_record.h"
#include "skf/handle_record.h"
#include "skf/name_list.h"
#include "transport/exchange.h"

#include <cstring>
#include <string_view>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

// Longest accepted name, not counting the terminator: 256 characters pass, 257 are refused.
constexpr std::size_t kMaxContainerName = 256;
constexpr std::uint16_t kContainerIdAnswerSize = 2;
// 1024 bytes, which is also the most that SKF_EnumContainer can copy to its caller.
constexpr std::uint16_t kContainerListAnswerSize = 0x400;
constexpr std::uint16_t kContainerTypeAnswerSize = 1;
// Only the last chunk of an import may be shorter: 2500 bytes go out as 1024, 1024 and 452.
constexpr std::uint32_t kImportChunk = 1024;
constexpr std::uint32_t kExportChunk = 1536;
// Offsets and the exported length travel in 16 bits.
constexpr std::uint32_t kMaxCertificate = 0xFFFF;

// The name's length, or kMaxContainerName + 1 for any longer name (read no further).
bool ContainerNameFits(const char* name) {
  // True when the name fits. strnlen stops after 257 characters, enough to tell a name that is too
  // long without running through a long or unterminated string.
  return strnlen(name, kMaxContainerName + 1) <= kMaxContainerName;
}

// The application identifier in the container record's convention (first byte received in
// the high half); the application record keeps it the other way round.
std::uint16_t ApplicationIdOf(const ApplicationRecord& app) {
  // If the token sent 12 34 (hex), the application record holds 0x3412, so idLow is 0x12 and
  // idHigh is 0x34, and the result is 0x1234.
  return static_cast<std::uint16_t>((app.idLow() << 8) | app.idHigh());
}

void WriteApplicationId(ByteWriter& out, const ApplicationRecord& app) {
  // u16 writes the low byte first, so 0x3412 goes out as 12 34, the order in which the token sent
  // it. Using WriteId here would swap the bytes.
  out.u16(app.applicationId);
}

void WriteId(ByteWriter& out, std::uint16_t id) {
  // For identifiers in the container record's convention: the high byte goes first, so 0x1234 is
  // written as 12 34.
  out.u8(static_cast<std::uint8_t>(id >> 8)).u8(static_cast<std::uint8_t>(id));
}

// Common form of create, open and delete: the application identifier, then the name. Create and
// open ask for the two identifier bytes of the container, delete for no answer.
ApduCommand namedContainerCommand(std::uint8_t ins, std::uint16_t le, const ApplicationRecord& app,
                                  std::string_view name) {
  ApduCommand command(0x80, ins, 0x00, 0x00, le);
  ByteWriter data = command.data();
  WriteApplicationId(data, app);
  data.text(name);
  return command;
}

ApduCommand createContainerCommand(const ApplicationRecord& app, std::string_view name) {
  return namedContainerCommand(0x40, kContainerIdAnswerSize, app, name);
}

ApduCommand openContainerCommand(const ApplicationRecord& app, std::string_view name) {
  return namedContainerCommand(0x42, kContainerIdAnswerSize, app, name);
}

ApduCommand listContainersCommand(const ApplicationRecord& app) {
  ApduCommand command(0x80, 0x46, 0x00, 0x00, kContainerListAnswerSize);
  ByteWriter data = command.data();
  WriteApplicationId(data, app);
  return command;
}

ApduCommand deleteContainerCommand(const ApplicationRecord& app, std::string_view name) {
  return namedContainerCommand(0x48, 0, app, name);
}

// Names the container by its own identifier alone, unlike the certificate commands, which write
// the full container address.
ApduCommand getContainerTypeCommand(const ContainerRecord& container) {
  ApduCommand command(0x80, 0xE6, 0x00, 0x00, kContainerTypeAnswerSize);
  ByteWriter data = command.data();
  WriteId(data, container.containerId);
  return command;
}

// Announces the total length, in 32 bits, before any chunk is sent. The flag is part of the data
// here, while the export commands carry it in P1.
ApduCommand beginCertificateImportCommand(const ContainerRecord& container, std::uint8_t flag,
                                          std::uint32_t length) {
  ApduCommand command(0x80, 0x3C, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u8(flag).u32(length);
  return command;
}

// Every chunk states its own offset and size in 16 bits, which is why SKF_ImportCertificate limits
// the total length first.
ApduCommand certificateImportChunkCommand(const ContainerRecord& container, std::uint8_t flag,
                                          std::uint16_t offset,
                                          std::span<const std::uint8_t> chunk) {
  ApduCommand command(0x80, 0x4C, 0x00, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u8(flag).u16(offset).u16(static_cast<std::uint16_t>(chunk.size())).raw(chunk);
  return command;
}

ApduCommand getCertificateLengthCommand(const ContainerRecord& container, std::uint8_t flag) {
  ApduCommand command(0x80, 0x3E, flag, 0x00);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  return command;
}

// The wanted length travels as Le, so the data holds just the container address and the offset.
ApduCommand certificateExportChunkCommand(const ContainerRecord& container, std::uint8_t flag,
                                          std::uint16_t offset, std::uint16_t length) {
  ApduCommand command(0x80, 0x4E, flag, 0x00, length);
  ByteWriter data = command.data();
  WriteContainerAddress(data, container);
  data.u16(offset);
  return command;
}

// Create and open share everything but the command.
std::uint32_t OpenOrCreate(HAPPLICATION hApplication, std::string_view name, bool create,
                           HCONTAINER* phContainer) {
  // The lookup compares addresses before anything is read through the handle, so a closed or
  // unknown application is refused without a command to the token.
  ApplicationRecord* app = LookupApplication(hApplication);
  if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;
  Bytes answer;
  std::uint32_t result = transport::ExchangeApdu(
      app->device, create ? createContainerCommand(*app, name) : openContainerCommand(*app, name),
      &answer);
  if (result != SAR_OK) return result;
  // Allocated only after the token has accepted the command, so the error returns above leave
  // nothing to free and *phContainer unchanged. The caller owns the record until
  // SKF_CloseContainer deletes it.
  auto* record = new ContainerRecord;
  if (answer.size() >= 2) {
    ByteReader reader(answer);
    record->containerId = ReadId(reader);
  }
  // The record takes its own copy of the application identifier and the device pointer, so later
  // container calls work without looking in the application table. The device must therefore
  // outlive the container handle.
  record->applicationId = ApplicationIdOf(*app);
  record->device = app->device;
  *phContainer = record;
  return SAR_OK;
}

// Passes the value on without reducing it to 0 or 1: TRUE goes out as 1, but 2 stays 2.
std::uint8_t FlagByte(BOOL bSignFlag) {
  return static_cast<std::uint8_t>(bSignFlag);
}

} // namespace

// Takes no mutex, despite its name: the calling export must already hold it, as
// SKF_GetContainerType and the private key decryption do. An empty answer gives type 0 together
// with SAR_OK.
std::uint32_t SKF_GetContainerType_Mutex(HCONTAINER hContainer, ULONG* pulContainerType) {
  // The callers have tested the handle already; a null one is refused rather than followed.
  if (hContainer == nullptr || pulContainerType == nullptr) {
    return frame::NullArgument("SKF_GetContainerType_Mutex");
  }
  const auto& container = *static_cast<const ContainerRecord*>(hContainer);
  Bytes answer;
  std::uint32_t result =
      transport::ExchangeApdu(container.device, getContainerTypeCommand(container), &answer);
  if (result != SAR_OK) return result;
  *pulContainerType = answer.empty() ? 0 : answer[0];
  return SAR_OK;
}

} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                                 HCONTAINER* phContainer) {
  KAVU_TRACE_EXPORT(SKF_CreateContainer, hApplication, szContainerName, phContainer);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szContainerName == nullptr ||
        !skf::ContainerNameFits(szContainerName) || phContainer == nullptr) {
      return frame::NullArgument("SKF_CreateContainer");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::OpenOrCreate(hApplication, szContainerName, true, phContainer);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                               HCONTAINER* phContainer) {
  KAVU_TRACE_EXPORT(SKF_OpenContainer, hApplication, szContainerName, phContainer);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szContainerName == nullptr ||
        !skf::ContainerNameFits(szContainerName) || phContainer == nullptr) {
      return frame::NullArgument("SKF_OpenContainer");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::OpenOrCreate(hApplication, szContainerName, false, phContainer);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  KAVU_TRACE_EXPORT(SKF_DeleteContainer, hApplication, szContainerName);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szContainerName == nullptr ||
        !skf::ContainerNameFits(szContainerName)) {
      return frame::NullArgument("SKF_DeleteContainer");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;
    return transport::ExchangeApdu(app->device, skf::deleteContainerCommand(*app, szContainerName),
                                   nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                               ULONG* pulSize) {
  KAVU_TRACE_EXPORT(SKF_EnumContainer, hApplication, szContainerName, pulSize);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr) return frame::NullArgument("SKF_EnumContainer");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    // The exchange delivers at most the 1024 bytes asked for.
    Bytes list;
    std::uint32_t result =
        transport::ExchangeApdu(app->device, skf::listContainersCommand(*app), &list);
    if (result != SAR_OK) return result;
    if (pulSize != nullptr) *pulSize = static_cast<ULONG>(skf::ListSizeToReport(list));
    if (szContainerName != nullptr) skf::CopyList(list, szContainerName);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
  KAVU_TRACE_EXPORT(SKF_CloseContainer, hContainer);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_CloseContainer\n");
    if (hContainer == nullptr) return frame::NullArgument("SKF_CloseContainer");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    delete static_cast<skf::ContainerRecord*>(hContainer);
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  KAVU_TRACE_EXPORT(SKF_GetContainerType, hContainer, pulContainerType);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pulContainerType == nullptr) {
      return frame::NullArgument("SKF_GetContainerType");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::SKF_GetContainerType_Mutex(hContainer, pulContainerType);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                   BYTE* pbCert, ULONG ulCertLen) {
  KAVU_TRACE_EXPORT(SKF_ImportCertificate, hContainer, bSignFlag, pbCert, ulCertLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr || pbCert == nullptr) {
      return frame::NullArgument("SKF_ImportCertificate");
    }
    // Beyond 16 bits the chunk offsets would wrap and overwrite the start; nothing is sent.
    if (ulCertLen > skf::kMaxCertificate) return SAR_INDATALENERR;
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const skf::ContainerRecord*>(hContainer);
    std::uint8_t flag = skf::FlagByte(bSignFlag);

    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::beginCertificateImportCommand(container, flag, ulCertLen), nullptr);
    if (result != SAR_OK) return result;
    std::span<const std::uint8_t> certificate(pbCert, ulCertLen);
    for (std::uint32_t offset = 0; offset < ulCertLen; offset += skf::kImportChunk) {
      std::span<const std::uint8_t> chunk = certificate.subspan(
          offset, std::min<std::uint32_t>(skf::kImportChunk, ulCertLen - offset));
      result =
          transport::ExchangeApdu(container.device,
                                  skf::certificateImportChunkCommand(
                                      container, flag, static_cast<std::uint16_t>(offset), chunk),
                                  nullptr);
      if (result != SAR_OK) return result;
    }
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag,
                                                   BYTE* pbCert, ULONG* pulCertLen) {
  KAVU_TRACE_EXPORT(SKF_ExportCertificate, hContainer, bSignFlag, pbCert, pulCertLen);
  return frame::RunExport([&]() -> ULONG {
    if (hContainer == nullptr) return frame::NullArgument("SKF_ExportCertificate");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    const auto& container = *static_cast<const skf::ContainerRecord*>(hContainer);
    std::uint8_t flag = skf::FlagByte(bSignFlag);

    Bytes answer;
    std::uint32_t result = transport::ExchangeApdu(
        container.device, skf::getCertificateLengthCommand(container, flag), &answer);
    ByteReader reader(answer);
    std::uint32_t length = reader.u16(); // 0 when the answer is short or the command failed
    if (pulCertLen != nullptr) *pulCertLen = length;
    if (pbCert == nullptr || result != SAR_OK) return result;

    for (std::uint32_t offset = 0; offset < length; offset += skf::kExportChunk) {
      auto want = static_cast<std::uint16_t>(std::min(skf::kExportChunk, length - offset));
      Bytes chunk;
      result =
          transport::ExchangeApdu(container.device,
                                  skf::certificateExportChunkCommand(
                                      container, flag, static_cast<std::uint16_t>(offset), want),
                                  &chunk);
      if (result != SAR_OK) return result;
      if (chunk.size() != want) return SAR_READFILEERR;
      std::memcpy(pbCert + offset, chunk.data(), chunk.size());
    }
    return SAR_OK;
  });
}

} // extern "C"
