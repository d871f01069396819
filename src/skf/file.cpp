// SPDX-License-Identifier: Apache-2.0
// Files inside an application. The token keeps the files and enforces their sizes and rights;
// reads and writes travel in chunks of 1024 bytes.
#include "frame/bytes.h"
#include "frame/frame.h"
#include "skf.h"
#include "skf/application_table.h"
#include "skf/name_list.h"
#include "transport/exchange.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kavu::skf {
namespace {

using transport::ApduCommand;

constexpr std::size_t kMaxFileName = 48;
// Width of the name field in the create command, and also the most name bytes that
// SKF_GetFileInfo_NoMutex copies into FileName.
constexpr std::size_t kFileNameField = 32;
// Every chunk of a transfer but the last has exactly this length. SKF_ReadFile also reports it as
// the answer to a size query.
constexpr std::uint32_t kChunkSize = 1024;
constexpr std::uint16_t kEnumFilesAnswerSize = 0x3480;
// Three 32-bit values of four bytes each: file size, read rights and write rights, in the order
// SKF_GetFileInfo_NoMutex reads them.
constexpr std::uint16_t kFileInfoAnswerSize = 12;
// Chunk offsets travel in 16 bits.
constexpr std::uint64_t kMaxChunkOffset = 0xFFFF;

// The name's length, or kMaxFileName + 1 for any longer name (read no further than that).
std::size_t FileNameLength(const char* name) {
  return strnlen(name, kMaxFileName + 1);
}
// Needs a non-null name, so callers test the pointer earlier in the same || chain. A name of 48
// bytes passes; one of 49 or 500 bytes measures as 49 and is refused. An empty name passes.
bool FileNameFits(const char* name) {
  return FileNameLength(name) <= kMaxFileName;
}

// The data always has 44 bytes: the 32-byte name field, then size, read rights and write rights at
// four bytes each. The application is named in the command header, not in the data.
ApduCommand createFileCommand(const ApplicationRecord& app, std::string_view name,
                              std::uint32_t size, std::uint32_t readRights,
                              std::uint32_t writeRights) {
  ApduCommand command(0x80, 0x30, app.idHigh(), app.idLow());
  ByteWriter data = command.data();
  // The name field has 32 bytes: a shorter name keeps its terminator, a longer one is cut.
  std::string_view field = name.substr(0, kFileNameField);
  // A 5-byte name is followed by 27 zeros, a 32-byte name by none. The substr above keeps
  // field.size() at 32 or less, so the subtraction cannot wrap.
  data.text(field).zeros(kFileNameField - field.size());
  data.u32(size).u32(readRights).u32(writeRights);
  return command;
}

// The name is the whole of the data, so it goes without padding, terminator or length prefix.
ApduCommand deleteFileCommand(const ApplicationRecord& app, std::string_view name) {
  ApduCommand command(0x80, 0x32, app.idHigh(), app.idLow());
  command.data().text(name);
  return command;
}

ApduCommand enumFilesCommand(const ApplicationRecord& app) {
  return ApduCommand(0x80, 0x34, app.idHigh(), app.idLow(), kEnumFilesAnswerSize);
}

ApduCommand getFileInfoCommand(const ApplicationRecord& app, std::string_view name) {
  ApduCommand command(0x80, 0x36, app.idHigh(), app.idLow(), kFileInfoAnswerSize);
  command.data().text(name);
  return command;
}

// Unlike the commands above, the header carries zeros and the application id opens the data. The
// name has a length prefix here, and the number of bytes wanted is passed as the expected answer
// length instead of being written into the data.
ApduCommand readFileCommand(const ApplicationRecord& app, std::string_view name,
                            std::uint16_t offset, std::uint16_t length) {
  ApduCommand command(0x80, 0x38, 0x00, 0x00, length);
  command.data()
      .u16(app.applicationId)
      .u16(offset)
      .u16(static_cast<std::uint16_t>(name.size()))
      .text(name);
  return command;
}

// Same opening fields as readFileCommand, then the chunk behind its own length. Both casts to 16
// bits keep the value, because callers limit names to 48 bytes and chunks to kChunkSize.
ApduCommand writeFileCommand(const ApplicationRecord& app, std::string_view name,
                             std::uint16_t offset, std::span<const std::uint8_t> chunk) {
  ApduCommand command(0x80, 0x3A, 0x00, 0x00);
  command.data()
      .u16(app.applicationId)
      .u16(offset)
      .u16(static_cast<std::uint16_t>(name.size()))
      .text(name)
      .u16(static_cast<std::uint16_t>(chunk.size()))
      .raw(chunk);
  return command;
}

// Whether every chunk of a transfer of `size` bytes from `offset` starts at an offset the
// 16-bit field can carry. Checked before the first chunk, so that a transfer is never cut
// short half-way or sent to a wrapped offset.
bool ChunkOffsetsFit(std::uint64_t offset, std::uint64_t size) {
  // An empty transfer sends no chunk, so its offset does not matter. Without this return, size - 1
  // would wrap to the largest 64-bit value.
  if (size == 0) return true;
  // The division rounds down to whole chunks before the last one. From offset 0, 65536 bytes give
  // 65535 / 1024 * 1024 = 64512, which fits; from offset 65000, 1025 bytes give 66024, which does
  // not. The 64-bit sum cannot wrap for the 32-bit offsets and sizes callers pass.
  std::uint64_t lastChunkStart = offset + (size - 1) / kChunkSize * kChunkSize;
  return lastChunkStart <= kMaxChunkOffset;
}

} // namespace

std::uint32_t SKF_GetFileInfo_NoMutex(HAPPLICATION hApplication, LPSTR szFileName,
                                      FILEATTRIBUTE* pFileInfo) {
  if (szFileName == nullptr || pFileInfo == nullptr || !FileNameFits(szFileName)) {
    return frame::NullArgument("SKF_GetFileInfo_NoMutex");
  }
  ApplicationRecord* app = LookupApplication(hApplication);
  if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

  std::string_view name(szFileName);
  Bytes answer;
  std::uint32_t result =
      transport::ExchangeApdu(app->device, getFileInfoCommand(*app, name), &answer);
  if (result != SAR_OK) return result;
  ByteReader reader(answer);
  std::uint32_t size = reader.u32();
  std::uint32_t readRights = reader.u32();
  std::uint32_t writeRights = reader.u32();
  if (!reader.ok()) return SAR_FAIL;

  // The name as Create file stores it: NUL-terminated with zeros after it, or its first 32
  // bytes. Callers hand in the structure uncleared and read FileName as a string.
  std::memset(pFileInfo->FileName, 0, kFileNameField);
  std::memcpy(pFileInfo->FileName, name.data(), std::min(name.size(), kFileNameField));
  pFileInfo->FileSize = size;
  pFileInfo->ReadRights = readRights;
  pFileInfo->WriteRights = writeRights;
  return SAR_OK;
}

} // namespace kavu::skf

using namespace kavu;

extern "C" {

KAVU_SKF_EXPORT ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                            ULONG ulFileSize, ULONG ulReadRights,
                                            ULONG ulWriteRights) {
  KAVU_TRACE_EXPORT(SKF_CreateFile, hApplication, szFileName, ulFileSize, ulReadRights,
                    ulWriteRights);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || !skf::FileNameFits(szFileName)) {
      return SAR_INVALIDPARAMERR;
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;
    return transport::ExchangeApdu(
        app->device,
        skf::createFileCommand(*app, szFileName, ulFileSize, ulReadRights, ulWriteRights), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  KAVU_TRACE_EXPORT(SKF_DeleteFile, hApplication, szFileName);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || !skf::FileNameFits(szFileName)) {
      return SAR_INVALIDPARAMERR;
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;
    return transport::ExchangeApdu(app->device, skf::deleteFileCommand(*app, szFileName), nullptr);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList,
                                           ULONG* pulSize) {
  KAVU_TRACE_EXPORT(SKF_EnumFiles, hApplication, szFileList, pulSize);
  return frame::RunExport([&]() -> ULONG {
    frame::DebugMessage("SKF_EnumFiles Enter \n");
    if (hApplication == nullptr) return frame::NullArgument("SKF_EnumFiles");
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    // The whole list is handed over, however long, with the final NULs it may lack: the caller
    // sized its buffer by asking for the size first, and a cut list would name files that are
    // not all there.
    Bytes list;
    std::uint32_t result = transport::ExchangeApdu(app->device, skf::enumFilesCommand(*app), &list);
    if (pulSize != nullptr) *pulSize = static_cast<ULONG>(skf::ListSizeToReport(list));
    if (szFileList != nullptr) skf::CopyList(list, szFileList);
    return result;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                             FILEATTRIBUTE* pFileInfo) {
  KAVU_TRACE_EXPORT(SKF_GetFileInfo, hApplication, szFileName, pFileInfo);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || pFileInfo == nullptr ||
        !skf::FileNameFits(szFileName)) {
      return frame::NullArgument("SKF_GetFileInfo");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    return skf::SKF_GetFileInfo_NoMutex(hApplication, szFileName, pFileInfo);
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName,
                                          ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                                          ULONG* pulOutLen) {
  KAVU_TRACE_EXPORT(SKF_ReadFile, hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || !skf::FileNameFits(szFileName)) {
      return frame::NullArgument("SKF_ReadFile");
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) return SAR_APPLICATION_NAME_INVALID;

    if (pulOutLen != nullptr) *pulOutLen = skf::kChunkSize;
    if (pbOutData == nullptr) return SAR_OK;

    FILEATTRIBUTE info{};
    std::uint32_t result = skf::SKF_GetFileInfo_NoMutex(hApplication, szFileName, &info);
    if (result != SAR_OK) return result;
    // Reading at the end gives nothing; past it there is nothing to give.
    if (ulOffset > info.FileSize) return SAR_INVALIDPARAMERR;
    std::uint32_t size = std::min<std::uint32_t>(ulSize, info.FileSize - ulOffset);
    if (!skf::ChunkOffsetsFit(ulOffset, size)) return SAR_INVALIDPARAMERR;

    std::string_view name(szFileName);
    std::uint32_t done = 0;
    while (done < size) {
      std::uint32_t chunk = std::min(size - done, skf::kChunkSize);
      Bytes answer;
      result = transport::ExchangeApdu(
          app->device,
          skf::readFileCommand(*app, name, static_cast<std::uint16_t>(ulOffset + done),
                               static_cast<std::uint16_t>(chunk)),
          &answer);
      if (result != SAR_OK) return result;
      // A chunk of another length would leave the caller's bytes unread or overrun them.
      if (answer.size() != chunk) return SAR_FAIL;
      std::memcpy(pbOutData + done, answer.data(), chunk);
      done += chunk;
    }
    if (pulOutLen != nullptr) *pulOutLen = size;
    return SAR_OK;
  });
}

KAVU_SKF_EXPORT ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName,
                                           ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  KAVU_TRACE_EXPORT(SKF_WriteFile, hApplication, szFileName, ulOffset, pbData, ulSize);
  return frame::RunExport([&]() -> ULONG {
    if (hApplication == nullptr || szFileName == nullptr || !skf::FileNameFits(szFileName) ||
        pbData == nullptr) {
      return SAR_INVALIDPARAMERR;
    }
    frame::MutexHold hold;
    if (!hold) return frame::kMutexFailed;
    skf::ApplicationRecord* app = skf::LookupApplication(hApplication);
    if (app == nullptr) {
      frame::DebugMessage("SKF_WriteFile Exit =  SAR_APPLICATION_NAME_INVALID\n");
      return SAR_APPLICATION_NAME_INVALID;
    }
    if (!skf::ChunkOffsetsFit(ulOffset, ulSize)) return SAR_INVALIDPARAMERR;

    std::string_view name(szFileName);
    std::uint32_t done = 0;
    while (done < ulSize) {
      std::uint32_t chunk = std::min<std::uint32_t>(ulSize - done, skf::kChunkSize);
      std::uint32_t result = transport::ExchangeApdu(
          app->device,
          skf::writeFileCommand(*app, name, static_cast<std::uint16_t>(ulOffset + done),
                                std::span<const std::uint8_t>(pbData + done, chunk)),
          nullptr);
      if (result != SAR_OK) return result;
      done += chunk;
    }
    return SAR_OK;
  });
}

} // extern "C"
