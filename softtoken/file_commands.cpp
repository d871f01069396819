// SPDX-License-Identifier: Apache-2.0
// File commands: create (with the application's file-creation rights), delete (with the file's
// write rights), list, attributes, read and write (with the file's rights) in chunks of at
// most 1024 bytes. A file has a fixed size, set when it is created.
//
// The token knows a file by the first 32 bytes of its name, the width of the name field it is
// created with; longer names given to the other commands are matched on the same 32 bytes.
#include "application_commands.h"
#include "firmware.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <skf.h>

namespace kavu::softtoken {
namespace {

// Keeps the files of applications as rows of one SQL table and serves the commands that work on
// them. Handlers find the application before the file, and those guarded by rights check them
// before they touch the content. Lookups go through FindFile and FileKey, so one name always leads
// to the same row. Limits and space totals go by the size column, not by the length of the blob.
// FileFamily hands the handlers, the schema and the reports to the dispatch.
constexpr std::uint8_t kInsCreateFile = 0x30;
constexpr std::uint8_t kInsDeleteFile = 0x32;
constexpr std::uint8_t kInsEnumFiles = 0x34;
constexpr std::uint8_t kInsGetFileInfo = 0x36;
constexpr std::uint8_t kInsReadFile = 0x38;
constexpr std::uint8_t kInsWriteFile = 0x3A;

// The 32-byte name and three 32-bit numbers: 32 + 4 + 4 + 4 = 44, with the size at offset 32, the
// read rights at 36 and the write rights at 40.
constexpr std::size_t kAttributeSize = 44;
constexpr std::size_t kNameField = 32;
constexpr std::size_t kMaxChunk = 1024;
// Chunk offsets have 16 bits, so every byte of a file of this size can be reached.
constexpr std::uint32_t kMaxFileSize = 65536;
// 64 names of at most 32 bytes keep the list well inside what the host reads.
constexpr std::int64_t kMaxFilesPerApplication = 64;

// A file's row without its content, so that existence, rights and size can be checked before a
// blob is loaded.
struct FileRow {
  std::uint32_t size = 0;
  std::uint32_t readRights = 0;
  std::uint32_t writeRights = 0;
};

// Returns a view into the caller's bytes, not a copy, so it must not outlive them. A 40-byte name
// is cut to 32 bytes and a 5-byte name stays whole.
std::span<const std::uint8_t> FileKey(std::span<const std::uint8_t> name) {
  return name.first(std::min(name.size(), kNameField));
}

// Least significant byte first: 10 04 gives 0x0410, which is 1040. Nothing checks the bounds, so
// the caller must know that at + 1 lies inside the data.
std::uint16_t U16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// Appends the low byte first: 300 (0x12C) goes out as 2C 01 00 00.
void PutU32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// No value means no such file: create needs that answer, the other commands refuse on it. The
// rights are only returned here; checking them is left to the caller.
std::optional<FileRow> FindFile(Store& store, std::uint16_t app,
                                std::span<const std::uint8_t> name) {
  Statement q = store.prepare(
      "SELECT size, read_rights, write_rights FROM file WHERE app_id = ?1 AND name = ?2");
  q.bind(1, std::int64_t{app}).bind(2, FileKey(name));
  if (!q.step()) return std::nullopt;
  // Create binds these numbers widened to 64 bits, so rights with the top bit set, such as
  // 0x80000000, are stored as a positive number and the cast gives the same 32 bits back.
  return FileRow{static_cast<std::uint32_t>(q.integer(0)), static_cast<std::uint32_t>(q.integer(1)),
                 static_cast<std::uint32_t>(q.integer(2))};
}

// Loads the whole blob, however small the chunk wanted. Callers have already found the row, so its
// absence is an inconsistency and not a refusal; the dispatch turns the StoreError into
// kWriteError.
Bytes FileContent(Store& store, std::uint16_t app, std::span<const std::uint8_t> name) {
  Statement q = store.prepare("SELECT content FROM file WHERE app_id = ?1 AND name = ?2");
  q.bind(1, std::int64_t{app}).bind(2, FileKey(name));
  if (!q.step()) throw StoreError("file vanished");
  return q.blob(0);
}

// The file named in a read or write request: application, offset, name length, name.
struct FileRequest {
  std::uint16_t app = 0;
  std::uint16_t offset = 0;
  // This view and the next point into the command's data, so the command must outlive the request.
  std::span<const std::uint8_t> name;
  std::span<const std::uint8_t> rest; // what follows the name
};

// Six fixed bytes come first, then the name. With 12 data bytes and a name length of 4, the name
// is bytes 6 to 9 and the rest has 2 bytes. What the rest may hold differs: read wants it empty,
// write finds its chunk there.
std::optional<FileRequest> ParseRequest(const Command& command) {
  std::span<const std::uint8_t> data(command.data);
  if (data.size() < 6) return std::nullopt;
  FileRequest request;
  request.app = U16(data, 0);
  request.offset = U16(data, 2);
  std::size_t n = U16(data, 4);
  // At least 6 bytes are present here, so the subtraction cannot wrap.
  if (n == 0 || data.size() - 6 < n) return std::nullopt;
  request.name = data.subspan(6, n);
  request.rest = data.subspan(6 + n);
  return request;
}

// Creates the file at its full size, filled with zeros; later writes only replace bytes within
// that size.
Response CreateFile(Context& ctx, const Command& command) {
  std::uint16_t id = IdentifierInParameters(command);
  std::optional<ApplicationRow> app = FindApplication(ctx.store(), id);
  if (!app) return Response::Error(status::kApplicationNotExists);
  if (command.lc() != kAttributeSize) return Response::Error(status::kDataLength);
  if (!RightsSatisfied(ctx, id, app->createFileRights)) {
    return Response::Error(status::kNotLoggedIn);
  }
  std::span<const std::uint8_t> record(command.data);
  std::span<const std::uint8_t> field = record.first(kNameField);
  // The name ends at the first zero byte, or takes all 32 bytes when there is none. It is stored
  // without the padding, and later lookups compare with those unpadded bytes.
  std::span<const std::uint8_t> name = field.first(
      static_cast<std::size_t>(std::find(field.begin(), field.end(), 0) - field.begin()));
  if (name.empty()) return Response::Error(status::kNameLength);
  std::uint32_t size = U32At(record, 32);
  std::uint32_t readRights = U32At(record, 36);
  std::uint32_t writeRights = U32At(record, 40);

  Store& store = ctx.store();
  // Asked before the insert, so that a duplicate gets a status of its own instead of breaking the
  // primary key.
  if (FindFile(store, id, name)) return Response::Error(status::kFileExists);
  Statement count = store.prepare("SELECT COUNT(*) FROM file WHERE app_id = ?1");
  count.bind(1, std::int64_t{id});
  count.step();
  // With 63 files one more fits, with 64 none does. A size of exactly 65536 passes this limit, and
  // so does 0, although no read can succeed on an empty file because a read takes at least one
  // byte.
  if (count.integer(0) >= kMaxFilesPerApplication || size > kMaxFileSize ||
      size > ctx.freeSpace()) {
    return Response::Error(status::kNoRoom);
  }
  // The blob is made from the same bound number as the size column, so the two agree from the
  // start. Read and write rely on that and throw when the blob is too short.
  store
      .prepare("INSERT INTO file(app_id, name, size, read_rights, write_rights, content)"
               " VALUES(?1, ?2, ?3, ?4, ?5, zeroblob(?3))")
      .bind(1, std::int64_t{id})
      .bind(2, name)
      .bind(3, std::int64_t{size})
      .bind(4, std::int64_t{readRights})
      .bind(5, std::int64_t{writeRights})
      .run();
  return Response::Ok();
}

// The lookup supplies the write rights and tells a missing file from a refused one. It uses the
// same key as the DELETE, so the row removed is the one whose rights were checked.
Response DeleteFile(Context& ctx, const Command& command) {
  std::uint16_t id = IdentifierInParameters(command);
  if (!FindApplication(ctx.store(), id)) return Response::Error(status::kApplicationNotExists);
  if (command.lc() == 0) return Response::Error(status::kNameLength);
  std::optional<FileRow> file = FindFile(ctx.store(), id, command.data);
  if (!file) return Response::Error(status::kFileNotExists);
  if (!RightsSatisfied(ctx, id, file->writeRights)) return Response::Error(status::kNotLoggedIn);
  ctx.store()
      .prepare("DELETE FROM file WHERE app_id = ?1 AND name = ?2")
      .bind(1, std::int64_t{id})
      .bind(2, FileKey(command.data))
      .run();
  return Response::Ok();
}

Response EnumFiles(Context& ctx, const Command& command) {
  std::uint16_t id = IdentifierInParameters(command);
  if (!FindApplication(ctx.store(), id)) return Response::Error(status::kApplicationNotExists);
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  // The table declares no integer key of its own, so rowid is SQLite's hidden row number and the
  // names come in order of creation.
  Statement q = ctx.store().prepare("SELECT name FROM file WHERE app_id = ?1 ORDER BY rowid");
  q.bind(1, std::int64_t{id});
  return Response::Ok(NameList(q));
}

// Checks no rights, so a host can learn what a file demands before it has them. The answer is 12
// bytes: size, read rights, write rights.
Response GetFileInfo(Context& ctx, const Command& command) {
  std::uint16_t id = IdentifierInParameters(command);
  if (!FindApplication(ctx.store(), id)) return Response::Error(status::kApplicationNotExists);
  if (command.lc() == 0) return Response::Error(status::kNameLength);
  std::optional<FileRow> file = FindFile(ctx.store(), id, command.data);
  if (!file) return Response::Error(status::kFileNotExists);
  Bytes answer;
  PutU32(answer, file->size);
  PutU32(answer, file->readRights);
  PutU32(answer, file->writeRights);
  return Response::Ok(std::move(answer));
}

// The number of bytes wanted comes in Le, so the data must end with the name.
Response ReadFile(Context& ctx, const Command& command) {
  std::optional<FileRequest> request = ParseRequest(command);
  if (!request || !request->rest.empty()) return Response::Error(status::kDataLength);
  if (!FindApplication(ctx.store(), request->app)) {
    return Response::Error(status::kApplicationNotExists);
  }
  std::optional<FileRow> file = FindFile(ctx.store(), request->app, request->name);
  if (!file) return Response::Error(status::kFileNotExists);
  if (!RightsSatisfied(ctx, request->app, file->readRights)) {
    return Response::Error(status::kNotLoggedIn);
  }
  std::size_t length = command.le;
  // The sum is taken in size_t and does not wrap at 16 bits. In a file of 100 bytes, offset 90
  // with length 10 passes and length 11 is refused; a read is never shortened to fit.
  if (length == 0 || length > kMaxChunk || request->offset + length > file->size) {
    return Response::Error(status::kInvalidParam);
  }
  Bytes content = FileContent(ctx.store(), request->app, request->name);
  // The range was checked against the size column; this keeps the iterators below inside the blob
  // actually loaded.
  if (content.size() < request->offset + length) throw StoreError("file shorter than its size");
  auto from = content.begin() + request->offset;
  return Response::Ok(Bytes(from, from + static_cast<std::ptrdiff_t>(length)));
}

// After the name come a two-byte length and the chunk, and the length must match the bytes that
// are left. Length 0 is accepted at an offset within the file and leaves the content as it was.
Response WriteFile(Context& ctx, const Command& command) {
  std::optional<FileRequest> request = ParseRequest(command);
  if (!request || request->rest.size() < 2) return Response::Error(status::kDataLength);
  std::size_t length = U16(request->rest, 0);
  std::span<const std::uint8_t> chunk = request->rest.subspan(2);
  if (chunk.size() != length) return Response::Error(status::kDataLength);
  if (!FindApplication(ctx.store(), request->app)) {
    return Response::Error(status::kApplicationNotExists);
  }
  std::optional<FileRow> file = FindFile(ctx.store(), request->app, request->name);
  if (!file) return Response::Error(status::kFileNotExists);
  if (!RightsSatisfied(ctx, request->app, file->writeRights)) {
    return Response::Error(status::kNotLoggedIn);
  }
  if (length > kMaxChunk || request->offset + length > file->size) {
    return Response::Error(status::kInvalidParam);
  }
  // The whole blob is read, changed in memory and stored again, so a one-byte write costs as much
  // as the full file. The copy overwrites in place and never changes the blob's length.
  Bytes content = FileContent(ctx.store(), request->app, request->name);
  if (content.size() < request->offset + length) throw StoreError("file shorter than its size");
  std::copy(chunk.begin(), chunk.end(), content.begin() + request->offset);
  ctx.store()
      .prepare("UPDATE file SET content = ?3 WHERE app_id = ?1 AND name = ?2")
      .bind(1, std::int64_t{request->app})
      .bind(2, FileKey(request->name))
      .bind(3, content)
      .run();
  return Response::Ok();
}

// The handlers that change the table are marked kMutating, so their lookups and their change share
// one transaction.
const Handler kHandlers[] = {
    {.ins = kInsCreateFile, .run = CreateFile, .access = Access::kMutating},
    {.ins = kInsDeleteFile, .run = DeleteFile, .access = Access::kMutating},
    {.ins = kInsEnumFiles, .run = EnumFiles},
    {.ins = kInsGetFileInfo, .run = GetFileInfo},
    {.ins = kInsReadFile, .run = ReadFile},
    {.ins = kInsWriteFile, .run = WriteFile, .access = Access::kMutating},
};

// The size has a column of its own so that lookups and totals need not load the content. The key
// pairs name with application, so two applications may each have a file of the same name.
const char* const kSchema[] = {
    // version 1
    "CREATE TABLE file("
    " app_id INTEGER NOT NULL, name BLOB NOT NULL, size INTEGER NOT NULL,"
    " read_rights INTEGER NOT NULL, write_rights INTEGER NOT NULL, content BLOB NOT NULL,"
    " PRIMARY KEY (app_id, name));",
};

struct FileEntry {
  Bytes application;
  Bytes name;
  std::int64_t size;
  std::uint32_t readRights;
  std::uint32_t writeRights;
};

// The inner join leaves out a file whose app_id matches no application row.
std::vector<FileEntry> AllFiles(Store& store) {
  Statement q = store.prepare(
      "SELECT application.name, file.name, file.size, file.read_rights, file.write_rights"
      " FROM file JOIN application ON application.app_id = file.app_id"
      " ORDER BY application.seq, file.rowid");
  std::vector<FileEntry> files;
  while (q.step()) {
    files.push_back({q.blob(0), q.blob(1), q.integer(2), static_cast<std::uint32_t>(q.integer(3)),
                     static_cast<std::uint32_t>(q.integer(4))});
  }
  return files;
}

// Leaves out the rights, which DescribeFiles reports.
void ShowFiles(Store& store, std::ostream& out) {
  for (const FileEntry& f : AllFiles(store)) {
    out << "file: " << Printable(f.application) << "/" << Printable(f.name) << ", " << f.size
        << " bytes\n";
  }
}

// Names, sizes and rights; never the contents.
void DescribeFiles(Store& store, nlohmann::json& out) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileEntry& f : AllFiles(store)) {
    files.push_back({{"application", Printable(f.application)},
                     {"name", Printable(f.name)},
                     {"size", f.size},
                     {"readRights", f.readRights},
                     {"writeRights", f.writeRights}});
  }
  out["files"] = std::move(files);
}

// Counts content bytes as declared at creation, not names or database overhead: files of 100 and
// 300 bytes give 400. SUM over no rows is NULL, which COALESCE turns into 0.
std::uint32_t FilesSpace(Store& store) {
  Statement q = store.prepare("SELECT COALESCE(SUM(size), 0) FROM file");
  q.step();
  return static_cast<std::uint32_t>(q.integer(0));
}

} // namespace

// Checks no rights and opens no transaction; both are up to the caller.
void DeleteApplicationFiles(Store& store, std::uint16_t id) {
  store.prepare("DELETE FROM file WHERE app_id = ?1").bind(1, std::int64_t{id}).run();
}

// Built on the first call and kept until the program ends, as the dispatch holds pointers to the
// family and its handlers.
const Family& FileFamily() {
  static const Family family{.name = "file",
                             .handlers = kHandlers,
                             .schema = kSchema,
                             .show = ShowFiles,
                             .describe = DescribeFiles,
                             .usedSpace = FilesSpace};
  return family;
}

} // namespace kavu::softtoken
