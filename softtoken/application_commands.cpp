// SPDX-License-Identifier: Apache-2.0
// Application commands: create (after device authentication), list, delete (after device
// authentication), open. Each application keeps its two PINs as PIN keys with their retry
// counters and default flags, and the rights needed to create files in it.
#include "application_commands.h"

#include "firmware.h"
#include "session_key_store.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <ostream>
#include <skf.h>

namespace kavu::softtoken {
namespace {

constexpr std::uint8_t kInsCreateApplication = 0x20;
constexpr std::uint8_t kInsListApplications = 0x22;
constexpr std::uint8_t kInsDeleteApplication = 0x24;
constexpr std::uint8_t kInsOpenApplication = 0x26;

// The record holds the name at bytes 0 to 47, the administrator PIN at 48, its retry count at 64,
// the user PIN at 68, its retry count at 84 and the rights at 88. Bytes 92 to 95 must be present
// but are not read.
constexpr std::size_t kCreateRecordSize = 96;
constexpr std::size_t kNameField = 48;
constexpr std::size_t kPinField = 16;
constexpr std::size_t kOpenAnswerSize = 10;
// Sixteen names of at most 47 bytes keep the list inside the 1024 bytes the host reads.
constexpr std::int64_t kMaxApplications = 16;

// Keyed by application identifier; the array index is the PIN type, kAdminPin or kUserPin. An
// application with no entry counts as having neither PIN verified, so erasing the entry withdraws
// both at once.
struct Security {
  std::map<std::uint16_t, std::array<bool, 2>> verified;
};

// The text of a NUL-terminated field; nothing when the field holds no terminator.
std::optional<Bytes> TerminatedField(std::span<const std::uint8_t> field) {
  // The search stops at the first NUL and ignores what follows it. As the terminator takes one
  // byte, a 48-byte name field yields at most 47 bytes and a 16-byte PIN field at most 15.
  auto end = std::find(field.begin(), field.end(), 0);
  if (end == field.end()) return std::nullopt;
  return Bytes(field.begin(), end);
}

// A PIN from its field as a new PIN record: empty or unterminated PINs and retry counts that
// four status bits cannot report are refused.
std::optional<PinRecord> NewPin(std::span<const std::uint8_t> field, std::uint32_t retries,
                                std::uint16_t* refusal) {
  std::optional<Bytes> pin = TerminatedField(field);
  if (!pin || pin->empty()) {
    *refusal = status::kPinLengthRange;
    return std::nullopt;
  }
  if (retries == 0 || retries > kMaxPinRetries) {
    *refusal = status::kInvalidParam;
    return std::nullopt;
  }
  // The PIN key is taken over the whole block, so the unused tail must be zero: a four-byte PIN is
  // hashed with twelve zero bytes after it. Code that checks a PIN has to use the same padding to
  // arrive at the same key.
  std::array<std::uint8_t, kPinBlockSize> block{};
  std::copy(pin->begin(), pin->end(), block.begin());
  // A new PIN starts with all its tries left and marked as default.
  return PinRecord{PinKeyOfBlock(block), retries, retries, true};
}

// The bytes must match the stored name exactly. Creation stores the name without its terminator,
// while delete and open pass their whole command data, so a trailing NUL there would find nothing.
std::optional<std::uint16_t> FindByName(Store& store, std::span<const std::uint8_t> name) {
  Statement q = store.prepare("SELECT app_id FROM application WHERE name = ?1");
  q.bind(1, name);
  if (!q.step()) return std::nullopt;
  return static_cast<std::uint16_t>(q.integer(0));
}

// A fresh identifier nobody can predict, so that the host has to use the one it was given.
std::uint16_t NewIdentifier(Context& ctx) {
  // Draws again on 0, which the table's CHECK forbids, and on an identifier already in use. With
  // at most sixteen applications among 65535 values, a repeat is rare and the loop ends quickly.
  for (;;) {
    Bytes r = ctx.random(2);
    auto id = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
    if (id != 0 && !FindApplication(ctx.store(), id)) return id;
  }
}

Response CreateApplication(Context& ctx, const Command& command) {
  // Device authentication is tested before the record is looked at, so an unauthenticated host
  // learns nothing about names or free room.
  if (!ctx.devAuthPassed()) return Response::Error(status::kFail);
  if (command.lc() != kCreateRecordSize) return Response::Error(status::kDataLength);
  std::span<const std::uint8_t> record(command.data);

  std::optional<Bytes> name = TerminatedField(record.subspan(0, kNameField));
  if (!name || name->empty()) return Response::Error(status::kNameLength);
  // NewPin sets this only when it returns nothing, so it is read only on that path.
  std::uint16_t refusal = status::kOk;
  std::optional<PinRecord> admin =
      NewPin(record.subspan(48, kPinField), U32At(record, 64), &refusal);
  if (!admin) return Response::Error(refusal);
  std::optional<PinRecord> user =
      NewPin(record.subspan(68, kPinField), U32At(record, 84), &refusal);
  if (!user) return Response::Error(refusal);
  // The rights are stored as sent, without a range check; RightsSatisfied interprets them later,
  // and a value with none of the known bits grants nobody.
  std::uint32_t rights = U32At(record, 88);

  Store& store = ctx.store();
  // All refusals come before the first insert, so a refused command leaves neither an application
  // row nor a lone PIN behind.
  if (FindByName(store, *name)) return Response::Error(status::kApplicationExists);
  Statement count = store.prepare("SELECT COUNT(*) FROM application");
  count.step();
  if (count.integer(0) >= kMaxApplications) return Response::Error(status::kNoRoom);

  std::uint16_t id = NewIdentifier(ctx);
  Statement insert =
      store.prepare("INSERT INTO application(app_id, name, create_file_rights) VALUES(?1, ?2, ?3)");
  insert.bind(1, std::int64_t{id}).bind(2, *name).bind(3, std::int64_t{rights}).run();
  // Both PIN rows have to be written with the application: FindApplication throws when it does not
  // find exactly two.
  SavePin(store, id, kAdminPin, *admin);
  SavePin(store, id, kUserPin, *user);
  // The new application must start with no PIN verified, whatever the volatile state still holds
  // under this identifier.
  ClearSecurityState(ctx, id);
  return Response::Ok();
}

Response ListApplications(Context& ctx, const Command& command) {
  if (command.lc() != 0) return Response::Error(status::kDataLength);
  // SQLite normally numbers seq one above the largest in use, so the names come in order of
  // creation.
  Statement q = ctx.store().prepare("SELECT name FROM application ORDER BY seq");
  return Response::Ok(NameList(q));
}

Response DeleteApplication(Context& ctx, const Command& command) {
  if (!ctx.devAuthPassed()) return Response::Error(status::kFail);
  if (command.lc() == 0) return Response::Error(status::kNameLength);
  Store& store = ctx.store();
  std::optional<std::uint16_t> id = FindByName(store, command.data);
  if (!id) return Response::Error(status::kApplicationNotExists);
  // Files and PINs are removed explicitly because they are separate rows tied only by app_id;
  // removing the application row last also fires the trigger that takes its containers.
  DeleteApplicationFiles(store, *id);
  store.prepare("DELETE FROM pin WHERE app_id = ?1").bind(1, std::int64_t{*id}).run();
  store.prepare("DELETE FROM application WHERE app_id = ?1").bind(1, std::int64_t{*id}).run();
  ClearSecurityState(ctx, *id);
  // Its containers go with it (store triggers); their session keys live in RAM and must go too,
  // or an application created later under the same identifier would inherit them.
  RemoveSessionKeysOf(ctx, *id, std::nullopt);
  return Response::Ok();
}

Response OpenApplication(Context& ctx, const Command& command) {
  if (command.lc() == 0) return Response::Error(status::kNameLength);
  std::optional<std::uint16_t> id = FindByName(ctx.store(), command.data);
  if (!id) return Response::Error(status::kApplicationNotExists);
  // The first eight bytes stay zero and the identifier fills the last two, low byte first: 0x1234
  // gives 34 at index 8 and 12 at index 9. Opening needs no PIN and changes no state.
  Bytes answer(kOpenAnswerSize, 0);
  answer[8] = static_cast<std::uint8_t>(*id);
  answer[9] = static_cast<std::uint8_t>(*id >> 8);
  return Response::Ok(std::move(answer));
}

const Handler kHandlers[] = {
    {.ins = kInsCreateApplication,
     .run = CreateApplication,
     .access = Access::kMutating,
     .secrets = {.data = "PINs", .from = 48, .length = 36}},
    {.ins = kInsListApplications, .run = ListApplications},
    {.ins = kInsDeleteApplication, .run = DeleteApplication, .access = Access::kMutating},
    {.ins = kInsOpenApplication, .run = OpenApplication},
};

// The UNIQUE constraints back the checks made in code by FindByName and NewIdentifier. The primary
// key over app_id and type is what lets SavePin replace a PIN instead of adding a second row.
const char* const kSchema[] = {
    // version 1
    "CREATE TABLE application("
    " seq INTEGER PRIMARY KEY,"
    " app_id INTEGER NOT NULL UNIQUE CHECK (app_id BETWEEN 1 AND 65535),"
    " name BLOB NOT NULL UNIQUE,"
    " create_file_rights INTEGER NOT NULL);"
    "CREATE TABLE pin("
    " app_id INTEGER NOT NULL, type INTEGER NOT NULL CHECK (type IN (0, 1)),"
    " pin_key BLOB NOT NULL, max_retries INTEGER NOT NULL, remaining INTEGER NOT NULL,"
    " is_default INTEGER NOT NULL, PRIMARY KEY (app_id, type));",
};

std::vector<ApplicationRow> AllApplications(Store& store) {
  std::vector<ApplicationRow> apps;
  Statement q = store.prepare("SELECT app_id FROM application ORDER BY seq");
  while (q.step()) {
    if (auto app = FindApplication(store, static_cast<std::uint16_t>(q.integer(0)))) {
      apps.push_back(std::move(*app));
    }
  }
  return apps;
}

void ShowApplications(Store& store, std::ostream& out) {
  for (const ApplicationRow& app : AllApplications(store)) {
    out << "application: " << Printable(app.name) << "\n";
    const char* const kNames[] = {"administrator", "user"};
    for (std::size_t t = 0; t < app.pins.size(); ++t) {
      const PinRecord& pin = app.pins[t];
      out << "  " << kNames[t] << " PIN: " << pin.remaining << " of " << pin.maxRetries
          << " tries left" << (pin.isDefault ? ", default" : "") << "\n";
    }
  }
}

// Counters and flags only: the PIN keys stay in the store.
void DescribeApplications(Store& store, nlohmann::json& out) {
  nlohmann::json apps = nlohmann::json::array();
  for (const ApplicationRow& app : AllApplications(store)) {
    auto pin = [](const PinRecord& p) {
      return nlohmann::json{{"maxRetries", p.maxRetries},
                            {"remainingRetries", p.remaining},
                            {"default", p.isDefault}};
    };
    apps.push_back({{"name", Printable(app.name)},
                    {"createFileRights", app.createFileRights},
                    {"adminPin", pin(app.pins[kAdminPin])},
                    {"userPin", pin(app.pins[kUserPin])}});
  }
  out["applications"] = std::move(apps);
}

} // namespace

// Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
// would run into the sign bit. The bytes 78 56 34 12 give 0x12345678.
std::uint32_t U32At(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
         (static_cast<std::uint32_t>(data[at + 2]) << 16) |
         (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

// The names "A" and "BC" become 41 00 42 43 00 00. The final NUL marks the end, so a name that is
// empty or contains a NUL would make the list ambiguous.
Bytes NameList(std::span<const Bytes> names) {
  Bytes list;
  for (const Bytes& name : names) {
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
  }
  if (list.empty()) list.push_back(0);
  list.push_back(0);
  return list;
}

Bytes NameList(Statement& rows) {
  std::vector<Bytes> names;
  while (rows.step())
    names.push_back(rows.blob(0));
  return NameList(names);
}

std::string Printable(const Bytes& bytes) {
  std::string text;
  // Only 0x20 to 0x7E pass, which keeps line breaks and terminal control bytes in a name out of
  // the output. A multi-byte character turns into one '?' for each of its bytes.
  for (std::uint8_t b : bytes)
    text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?');
  return text;
}

std::optional<std::uint16_t> IdentifierInData(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}

// Returns nothing only when there is no such application. An application whose PINs are missing or
// malformed throws StoreError, so callers cannot mistake damage for absence.
std::optional<ApplicationRow> FindApplication(Store& store, std::uint16_t id) {
  Statement q = store.prepare("SELECT name, create_file_rights FROM application WHERE app_id = ?1");
  q.bind(1, std::int64_t{id});
  if (!q.step()) return std::nullopt;
  ApplicationRow row;
  row.id = id;
  row.name = q.blob(0);
  row.createFileRights = static_cast<std::uint32_t>(q.integer(1));

  Statement pins = store.prepare(
      "SELECT type, pin_key, max_retries, remaining, is_default FROM pin WHERE app_id = ?1");
  pins.bind(1, std::int64_t{id});
  int found = 0;
  while (pins.step()) {
    auto type = static_cast<std::size_t>(pins.integer(0));
    Bytes key = pins.blob(1);
    // Checked before the type is used as an index and before the key is copied into its fixed
    // array. A negative type becomes a huge unsigned number in the cast and is caught here too.
    if (type >= row.pins.size() || key.size() != row.pins[type].key.size()) {
      throw StoreError("damaged PIN record in store");
    }
    PinRecord& pin = row.pins[type];
    std::copy(key.begin(), key.end(), pin.key.begin());
    pin.maxRetries = static_cast<std::uint32_t>(pins.integer(2));
    pin.remaining = static_cast<std::uint32_t>(pins.integer(3));
    pin.isDefault = pins.integer(4) != 0;
    ++found;
  }
  // The primary key rules out two rows of one type, so two accepted rows mean one of each.
  if (found != 2) throw StoreError("application without its PINs in store");
  return row;
}

// Writes the complete record, replacing any earlier one of that type; a caller changing just the
// counter must pass the other fields unchanged.
void SavePin(Store& store, std::uint16_t id, std::uint8_t type, const PinRecord& pin) {
  store
      .prepare(
          "INSERT OR REPLACE INTO pin(app_id, type, pin_key, max_retries, remaining, is_default)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, std::int64_t{id})
      .bind(2, std::int64_t{type})
      .bind(3, pin.key)
      .bind(4, std::int64_t{pin.maxRetries})
      .bind(5, std::int64_t{pin.remaining})
      .bind(6, std::int64_t{pin.isDefault ? 1 : 0})
      .run();
}

// Hashes exactly the bytes given, so the caller must pass the full padded block and not the bare
// PIN.
Key PinKeyOfBlock(std::span<const std::uint8_t> block) {
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(block.data(), block.size(), digest);
  Key key;
  std::copy_n(digest, key.size(), key.begin());
  return key;
}

bool PinVerified(Context& ctx, std::uint16_t id, std::uint8_t type) {
  auto& verified = ctx.volatileState<Security>().verified;
  auto it = verified.find(id);
  // Uses find rather than the index operator, so asking about an application does not create an
  // entry for it. An unknown type is answered with false.
  return it != verified.end() && type < it->second.size() && it->second[type];
}

void SetPinVerified(Context& ctx, std::uint16_t id, std::uint8_t type, bool verified) {
  if (type >= 2) return;
  // The first call for an application creates its entry with both flags false, then sets the one
  // named.
  ctx.volatileState<Security>().verified[id][type] = verified;
}

void ClearSecurityState(Context& ctx, std::uint16_t id) {
  ctx.volatileState<Security>().verified.erase(id);
}

// The anyone value is compared whole before the bits are tested. With 0x11 either PIN is enough;
// with 0x10 a verified administrator PIN alone is not.
bool RightsSatisfied(Context& ctx, std::uint16_t id, std::uint32_t rights) {
  if (rights == SECURE_ANYONE_ACCOUNT) return true;
  return ((rights & SECURE_ADM_ACCOUNT) != 0 && PinVerified(ctx, id, kAdminPin)) ||
         ((rights & SECURE_USER_ACCOUNT) != 0 && PinVerified(ctx, id, kUserPin));
}

const Family& ApplicationFamily() {
  static const Family family{.name = "application",
                             .handlers = kHandlers,
                             .schema = kSchema,
                             .show = ShowApplications,
                             .describe = DescribeApplications};
  return family;
}

} // namespace kavu::softtoken
