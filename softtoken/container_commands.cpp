// SPDX-License-Identifier: Apache-2.0
// Container commands: create and delete (with the user PIN), open, list, type; certificates
// imported in chunks of at most 1024 bytes (with the user PIN) and exported in chunks of at
// most 1536 bytes.
//
// A certificate being imported is collected in RAM and replaces the stored one only when its
// last byte has arrived, so an interrupted import leaves the previous certificate intact.
#include "application_commands.h"
#include "container_store.h"
#include "firmware.h"
#include "session_key_store.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsBeginCertificateImport = 0x3C;
constexpr std::uint8_t kInsGetCertificateLength = 0x3E;
constexpr std::uint8_t kInsCreateContainer = 0x40;
constexpr std::uint8_t kInsOpenContainer = 0x42;
constexpr std::uint8_t kInsListContainers = 0x46;
constexpr std::uint8_t kInsDeleteContainer = 0x48;
constexpr std::uint8_t kInsCertificateChunk = 0x4C;
constexpr std::uint8_t kInsCertificateExportChunk = 0x4E;
constexpr std::uint8_t kInsGetContainerType = 0xE6;

constexpr std::size_t kMaxNameLength = 256;
// The host reads at most this much of the list.
constexpr std::size_t kMaxListSize = 1024;
// Import and export have different limits, so a certificate read in 1536-byte pieces cannot be
// written back in the same pieces.
constexpr std::size_t kMaxImportChunk = 1024;
constexpr std::size_t kMaxExportChunk = 1536;
// Export lengths and offsets are 16-bit.
constexpr std::uint32_t kMaxCertificateSize = 65535;

// `total` is the length announced at the start and `received` grows chunk by chunk; the import is
// complete when the two are equal.
struct PendingCertificate {
  std::uint32_t total = 0;
  Bytes received;
};

// Certificates being imported, by container id and usage.
struct PendingImports {
  // The usage is part of the key, so a signature and an encryption certificate of one container
  // can be imported side by side.
  std::map<std::pair<std::uint16_t, KeyUsage>, PendingCertificate> imports;

  void dropContainer(std::uint16_t containerId) {
    // Goes by the container id alone and so drops the imports of both usages.
    std::erase_if(imports, [&](const auto& entry) { return entry.first.first == containerId; });
  }
};

// Low byte first: DC 05 gives 1500. The caller must have checked that two bytes are there.
std::uint16_t U16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

// Any nonzero flag means the signature usage, not just 1.
KeyUsage UsageOfFlag(std::uint8_t flag) {
  return flag != 0 ? KeyUsage::kSignature : KeyUsage::kEncryption;
}

// Gives the names in the order the list shows them. CreateContainer uses the same names to work
// out how long the list would become.
std::vector<Bytes> ContainerNames(Store& store, std::uint16_t app) {
  Statement q = store.prepare("SELECT name FROM container WHERE app_id = ?1 ORDER BY seq");
  q.bind(1, std::int64_t{app});
  std::vector<Bytes> names;
  while (q.step())
    names.push_back(q.blob(0));
  return names;
}

// A name is unique only within its application, so both are needed to find a container; the id
// returned is unique across the token.
std::optional<std::uint16_t> FindByName(Store& store, std::uint16_t app,
                                        std::span<const std::uint8_t> name) {
  Statement q = store.prepare("SELECT container_id FROM container WHERE app_id = ?1 AND name = ?2");
  q.bind(1, std::int64_t{app}).bind(2, name);
  if (!q.step()) return std::nullopt;
  return static_cast<std::uint16_t>(q.integer(0));
}

// Unique on the token.
std::uint16_t NewIdentifier(Context& ctx) {
  // The test looks at the containers of all applications, because GetContainerType and other
  // commands find a container by its id alone.
  return FreshIdentifier(
      ctx, [&](std::uint16_t id) { return FindContainerById(ctx.store(), id).has_value(); });
}

// The application named by the first two data bytes and the name after them.
struct NamedRequest {
  // The other fields have a meaning only when the status is kOk.
  std::uint16_t status = status::kOk;
  std::uint16_t app = 0;
  std::span<const std::uint8_t> name;
};

NamedRequest ParseNamed(Context& ctx, const Command& command) {
  std::optional<std::uint16_t> app = IdentifierInData(command.data);
  if (!app) return {status::kDataLength, 0, {}};
  if (!FindApplication(ctx.store(), *app)) return {status::kApplicationNotExists, 0, {}};
  // The name is a view into the command data and is valid only as long as the command. It may be
  // empty here; creation refuses that, while open and delete simply find no match.
  return {status::kOk, *app, std::span<const std::uint8_t>(command.data).subspan(2)};
}

Response CreateContainer(Context& ctx, const Command& command) {
  NamedRequest request = ParseNamed(ctx, command);
  if (request.status != status::kOk) return Response::Error(request.status);
  // The login is checked before the name, so a host without the user PIN cannot use creation to
  // probe for existing names.
  if (!PinVerified(ctx, request.app, kUserPin)) return Response::Error(status::kNotLoggedIn);
  // A NUL inside a name would cut the list short.
  if (request.name.empty() || request.name.size() > kMaxNameLength ||
      std::find(request.name.begin(), request.name.end(), 0) != request.name.end()) {
    return Response::Error(status::kNameLength);
  }
  Store& store = ctx.store();
  if (FindByName(store, request.app, request.name)) return Response::Error(status::kFileExists);
  // Counts the list as NameList would build it: the new name with its NUL and the closing NUL,
  // then each existing name with its NUL. With names of 10 and 20 bytes and a new one of 30, that
  // is 32 + 11 + 21 = 64.
  std::size_t listSize = request.name.size() + 2;
  for (const Bytes& name : ContainerNames(store, request.app))
    listSize += name.size() + 1;
  // A list of exactly 1024 bytes is still allowed. This limit, not a fixed number, decides how
  // many containers fit, so shorter names allow more of them.
  if (listSize > kMaxListSize) return Response::Error(status::kNoRoom);

  std::uint16_t id = NewIdentifier(ctx);
  store.prepare("INSERT INTO container(container_id, app_id, name, type) VALUES(?1, ?2, ?3, 0)")
      .bind(1, std::int64_t{id})
      .bind(2, std::int64_t{request.app})
      .bind(3, request.name)
      .run();
  // Deleting an application removes its containers by trigger, which cannot reach this map. An id
  // drawn again could otherwise take over a half-finished import.
  ctx.volatileState<PendingImports>().dropContainer(id);
  RemoveSessionKeysOf(ctx, request.app, id);
  return Response::Ok(IdentifierBytes(id));
}

Response OpenContainer(Context& ctx, const Command& command) {
  NamedRequest request = ParseNamed(ctx, command);
  if (request.status != status::kOk) return Response::Error(request.status);
  // Opening needs no PIN and keeps no state; it only translates the name into the id that later
  // commands carry.
  std::optional<std::uint16_t> id = FindByName(ctx.store(), request.app, request.name);
  if (!id) return Response::Error(status::kFileNotExists);
  return Response::Ok(IdentifierBytes(*id));
}

Response ListContainers(Context& ctx, const Command& command) {
  // The request is the application identifier alone, so anything after it is refused rather than
  // ignored.
  if (command.lc() != 2) return Response::Error(status::kDataLength);
  NamedRequest request = ParseNamed(ctx, command);
  if (request.status != status::kOk) return Response::Error(request.status);
  // The length needs no check here, because CreateContainer refuses a name that would push the
  // list past what the host reads.
  return Response::Ok(NameList(ContainerNames(ctx.store(), request.app)));
}

Response DeleteContainer(Context& ctx, const Command& command) {
  NamedRequest request = ParseNamed(ctx, command);
  if (request.status != status::kOk) return Response::Error(request.status);
  if (!PinVerified(ctx, request.app, kUserPin)) return Response::Error(status::kNotLoggedIn);
  // The container is looked up by name within the application whose PIN was checked, so a login to
  // one application cannot delete a container of another.
  std::optional<std::uint16_t> id = FindByName(ctx.store(), request.app, request.name);
  if (!id) return Response::Error(status::kFileNotExists);
  // The key pairs and certificates go with the row (see the schema's trigger).
  ctx.store()
      .prepare("DELETE FROM container WHERE container_id = ?1")
      .bind(1, std::int64_t{*id})
      .run();
  // The trigger clears only the database; pending imports and session keys live in RAM and have to
  // be removed by hand.
  ctx.volatileState<PendingImports>().dropContainer(*id);
  RemoveSessionKeysOf(ctx, request.app, *id);
  return Response::Ok();
}

Response GetContainerType(Context& ctx, const Command& command) {
  if (command.lc() != 2) return Response::Error(status::kDataLength);
  // The data are the container id alone, without its application, which works because ids are
  // unique on the token.
  std::optional<ContainerRow> row = FindContainerById(ctx.store(), U16(command.data, 0));
  if (!row) return Response::Error(status::kInvalidHandle);
  return Response::Ok(Bytes{static_cast<std::uint8_t>(row->type)});
}

Response BeginCertificateImport(Context& ctx, const Command& command) {
  if (command.lc() != 9) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  if (!UserPinVerified(ctx, found.container)) return Response::Error(status::kNotLoggedIn);
  std::uint32_t total = U32At(command.data, 5);
  if (total > kMaxCertificateSize) return Response::Error(status::kDataLength);
  const KeyUsage usage = UsageOfFlag(command.data[4]);
  auto key = std::make_pair(found.container.containerId, usage);
  auto& imports = ctx.volatileState<PendingImports>().imports;
  // An empty certificate removes the one of that usage: no other command removes one.
  if (total == 0) {
    imports.erase(key);
    if (!RemoveContainerCertificate(ctx.store(), found.container, usage)) {
      return Response::Error(status::kCertNotFound);
    }
    return Response::Ok();
  }
  imports[key] = PendingCertificate{total, {}};
  return Response::Ok();
}

Response CertificateChunk(Context& ctx, const Command& command) {
  std::span<const std::uint8_t> data(command.data);
  // The header is nine bytes: address, usage flag, 16-bit offset at 5 and 16-bit length at 7. It
  // must be complete before those fields are read.
  if (data.size() < 9) return Response::Error(status::kDataLength);
  std::uint16_t offset = U16(data, 5);
  std::size_t length = U16(data, 7);
  // The stated length must match the bytes that came, so a cut or overlong command is refused
  // before it changes the import.
  if (length == 0 || length > kMaxImportChunk || data.size() != 9 + length) {
    return Response::Error(status::kDataLength);
  }
  ContainerLookup found = ContainerInData(ctx, data);
  if (!found) return Response::Error(found.status);
  if (!UserPinVerified(ctx, found.container)) return Response::Error(status::kNotLoggedIn);

  KeyUsage usage = UsageOfFlag(data[4]);
  auto& imports = ctx.volatileState<PendingImports>().imports;
  auto pending = imports.find(std::make_pair(found.container.containerId, usage));
  // Chunks come in order after a begin; anything else is not part of an import.
  if (pending == imports.end() || offset != pending->second.received.size()) {
    return Response::Error(status::kInvalidParam);
  }
  PendingCertificate& certificate = pending->second;
  // The sum is computed in size_t and cannot wrap. With 1500 bytes announced and 1024 received, at
  // most 476 more are accepted.
  if (offset + length > certificate.total) return Response::Error(status::kDataLength);
  std::span<const std::uint8_t> chunk = data.subspan(9);
  certificate.received.insert(certificate.received.end(), chunk.begin(), chunk.end());
  if (certificate.received.size() == certificate.total) {
    // The store is written before the entry is erased, because `certificate` refers into that
    // entry.
    SetContainerCertificate(ctx.store(), found.container, usage, certificate.received);
    imports.erase(pending);
  }
  return Response::Ok();
}

Response GetCertificateLength(Context& ctx, const Command& command) {
  if (command.lc() != 4) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  std::optional<Bytes> certificate =
      ContainerCertificate(ctx.store(), found.container, UsageOfFlag(command.p1));
  if (!certificate) return Response::Error(status::kCertNotFound);
  // The import limit of 65535 bytes makes the length fit; 1500 is answered as DC 05.
  auto size = static_cast<std::uint16_t>(certificate->size());
  return Response::Ok(Bytes{static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)});
}

Response CertificateExportChunk(Context& ctx, const Command& command) {
  if (command.lc() != 6) return Response::Error(status::kDataLength);
  ContainerLookup found = ContainerInData(ctx, command.data);
  if (!found) return Response::Error(found.status);
  std::optional<Bytes> certificate =
      ContainerCertificate(ctx.store(), found.container, UsageOfFlag(command.p1));
  if (!certificate) return Response::Error(status::kCertNotFound);
  std::size_t offset = U16(command.data, 4);
  // The host asks for the number of bytes through Le; the data carry only the address and the
  // offset.
  std::size_t length = command.le;
  // A range that passes the end is refused, not shortened, so the host has to know the length
  // first. A certificate of 2000 bytes is read as 1536 at offset 0 and 464 at offset 1536.
  if (length == 0 || length > kMaxExportChunk || offset + length > certificate->size()) {
    return Response::Error(status::kInvalidParam);
  }
  auto begin = certificate->begin() + static_cast<std::ptrdiff_t>(offset);
  return Response::Ok(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
}

const Handler kHandlers[] = {
    {.ins = kInsBeginCertificateImport, .run = BeginCertificateImport, .access = Access::kMutating},
    {.ins = kInsGetCertificateLength, .run = GetCertificateLength},
    {.ins = kInsCreateContainer, .run = CreateContainer, .access = Access::kMutating},
    {.ins = kInsOpenContainer, .run = OpenContainer},
    {.ins = kInsListContainers, .run = ListContainers},
    {.ins = kInsDeleteContainer, .run = DeleteContainer, .access = Access::kMutating},
    {.ins = kInsCertificateChunk, .run = CertificateChunk, .access = Access::kMutating},
    {.ins = kInsCertificateExportChunk, .run = CertificateExportChunk},
    {.ins = kInsGetContainerType, .run = GetContainerType},
};

// The tables declare no foreign keys, so the triggers alone do the cleanup. They chain: deleting
// an application deletes its containers, and each of those deletions removes the container's key
// pairs and certificates.
const char* const kSchema[] = {
    // version 1
    "CREATE TABLE container("
    " seq INTEGER PRIMARY KEY,"
    " container_id INTEGER NOT NULL UNIQUE CHECK (container_id BETWEEN 1 AND 65535),"
    " app_id INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " UNIQUE (app_id, name));"
    "CREATE TABLE container_key("
    " container_id INTEGER NOT NULL, usage INTEGER NOT NULL CHECK (usage IN (0, 1)),"
    " pair BLOB NOT NULL, PRIMARY KEY (container_id, usage));"
    "CREATE TABLE certificate("
    " container_id INTEGER NOT NULL, usage INTEGER NOT NULL CHECK (usage IN (0, 1)),"
    " body BLOB NOT NULL, PRIMARY KEY (container_id, usage));"
    // A container takes its keys and certificates with it, an application its containers.
    "CREATE TRIGGER container_deleted AFTER DELETE ON container BEGIN"
    " DELETE FROM container_key WHERE container_id = OLD.container_id;"
    " DELETE FROM certificate WHERE container_id = OLD.container_id; END;"
    "CREATE TRIGGER application_containers_deleted AFTER DELETE ON application BEGIN"
    " DELETE FROM container WHERE app_id = OLD.app_id; END;",
};

const char* TypeName(std::uint32_t type) {
  switch (type) {
  case kContainerEmpty:
    return "empty";
  case kContainerRsa:
    return "RSA";
  case kContainerEcc:
    return "ECC";
  default:
    return "unknown";
  }
}

// Every container with the name of its application, in the order they were created.
template <class Visit> void ForEachContainer(Store& store, Visit visit) {
  Statement q = store.prepare("SELECT c.app_id, c.container_id, c.name, c.type, a.name"
                              " FROM container c JOIN application a ON a.app_id = c.app_id"
                              " ORDER BY a.seq, c.seq");
  while (q.step()) {
    ContainerRow row{static_cast<std::uint16_t>(q.integer(0)),
                     static_cast<std::uint16_t>(q.integer(1)), q.blob(2),
                     static_cast<std::uint32_t>(q.integer(3))};
    visit(q.blob(4), row);
  }
}

constexpr std::pair<KeyUsage, const char*> kUsages[] = {{KeyUsage::kSignature, "signature"},
                                                        {KeyUsage::kEncryption, "encryption"}};

void ShowContainers(Store& store, std::ostream& out) {
  ForEachContainer(store, [&](const Bytes& application, const ContainerRow& row) {
    out << "container: " << Printable(application) << "/" << Printable(row.name) << " ("
        << TypeName(row.type) << ")\n";
    for (const auto& [usage, label] : kUsages) {
      std::optional<Bytes> certificate = ContainerCertificate(store, row, usage);
      out << "  " << label << ": "
          << (HasContainerKeyPair(store, row, usage) ? "key pair" : "no key pair");
      if (certificate) out << ", certificate of " << certificate->size() << " bytes";
      out << "\n";
    }
  });
}

// Whether each key pair and certificate is there, and the certificates' sizes; never a key.
void DescribeContainers(Store& store, nlohmann::json& out) {
  nlohmann::json containers = nlohmann::json::array();
  ForEachContainer(store, [&](const Bytes& application, const ContainerRow& row) {
    nlohmann::json c = {{"application", Printable(application)},
                        {"name", Printable(row.name)},
                        {"type", TypeName(row.type)}};
    for (const auto& [usage, label] : kUsages) {
      std::optional<Bytes> certificate = ContainerCertificate(store, row, usage);
      c[label] = {{"keyPair", HasContainerKeyPair(store, row, usage)},
                  {"certificateSize",
                   certificate ? nlohmann::json(certificate->size()) : nlohmann::json(nullptr)}};
    }
    containers.push_back(std::move(c));
  });
  out["containers"] = std::move(containers);
}

std::uint32_t ContainersSpace(Store& store) {
  // SUM over no rows is NULL, so COALESCE turns an empty table into 0; without it one empty table
  // would make the entire sum NULL. For blobs LENGTH counts bytes.
  Statement q = store.prepare("SELECT (SELECT COALESCE(SUM(LENGTH(name)), 0) FROM container)"
                              " + (SELECT COALESCE(SUM(LENGTH(pair)), 0) FROM container_key)"
                              " + (SELECT COALESCE(SUM(LENGTH(body)), 0) FROM certificate)");
  // The query has no outer FROM, so it gives exactly one row and the result of step needs no test.
  q.step();
  return static_cast<std::uint32_t>(q.integer(0));
}

} // namespace

const Family& ContainerFamily() {
  static const Family family{.name = "container",
                             .handlers = kHandlers,
                             .schema = kSchema,
                             .show = ShowContainers,
                             .describe = DescribeContainers,
                             .usedSpace = ContainersSpace};
  return family;
}

} // namespace kavu::softtoken
