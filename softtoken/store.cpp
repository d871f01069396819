// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavu::softtoken {
namespace {

// SQLite keeps only the latest error of a connection, so this must run before another call on db
// replaces the message.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Creates the file with mode 0600 before SQLite sees it, so that it is never readable by
// others, not even for a moment. SQLite gives its journal the same mode.
void CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // The file is already there, the normal case on reopening; its contents and mode stay as they
    // are.
    if (errno == EEXIST) return;
    throw StoreError("cannot create store " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

// Any stat() failure counts as absent, including a directory that may not be searched.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

Statement::Statement(Store* store, sqlite3* db, sqlite3_stmt* stmt, std::string_view sql)
    : store_(store), db_(db), stmt_(stmt), sql_(sql) {}

Statement::~Statement() {
  if (stmt_ != nullptr) store_->giveBack(sql_, stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : store_(other.store_), db_(other.db_), stmt_(other.stmt_), sql_(other.sql_) {
  other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_, "cannot bind");
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  // SQLite binds NULL when the data pointer is null, and an empty span may have a null pointer.
  const void* data = blob.empty() ? &kEmpty : blob.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive this
  // call.
  if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db_, "cannot bind");
  }
  return *this;
}

Statement& Statement::bindText(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    Fail(db_, "cannot bind");
  }
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) Fail(db_, "cannot bind");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, "statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats the error of the last step, which step() has
  // already thrown. Resetting alone would keep the old bindings, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// NULL reads as 0; isNull() tells the two apart.
std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  // Copied because SQLite's pointer lasts only until the statement is stepped, reset or finalized.
  return std::vector<std::uint8_t>(p, p + n);
}

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::unique_ptr<Store> Store::Open(const std::string& path, Mode mode) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  std::string target = path;
  if (path.empty()) {
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
    target = ":memory:";
  } else {
    // Read-only opens too ask for writing, so that a journal left by a token killed mid-command
    // can be rolled back; SQLite falls back to reading when the file is not writable. Nothing
    // else is written in that mode.
    flags |= SQLITE_OPEN_READWRITE;
  }
  if (!path.empty() && mode != Mode::kCreateOrOpen && !FileExists(path)) {
    throw StoreError("no store at " + path);
  }
  // The open flags for a file do not include SQLITE_OPEN_CREATE, so the file must exist before
  // SQLite opens it. An empty file is a valid empty database.
  if (!path.empty() && mode == Mode::kCreateOrOpen) CreatePrivateFile(path);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(target.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still returns a handle, which holds the message and must be closed;
    // the text is copied before that.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open store " + path + ": " + message);
  }
  // The Store owns db from here on, so a throw further down closes it.
  std::unique_ptr<Store> store(new Store(db, path, mode == Mode::kReadOnly && !path.empty()));
  sqlite3_extended_result_codes(db, 1);
  // Wait up to five seconds for another connection's lock before failing.
  sqlite3_busy_timeout(db, 5000);
  // Every answered command is on disk: the rollback journal, synced at each commit.
  store->exec("PRAGMA foreign_keys = ON;");
  if (!store->readOnly_) store->exec("PRAGMA synchronous = FULL;");
  {
    Statement check = store->prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    check.step();
    store->fresh_ = check.integer(0) == 0;
  }
  if (store->fresh_) {
    if (store->readOnly_) throw StoreError("not a token store: " + path);
    // IF NOT EXISTS covers another process creating the table after the check above.
    store->exec("CREATE TABLE IF NOT EXISTS schema_version("
                "family TEXT PRIMARY KEY, version INTEGER NOT NULL);");
  }
  // The connection was opened for writing, so this is what makes SQLite refuse changes through it.
  if (store->readOnly_) store->exec("PRAGMA query_only = ON;");
  return store;
}

Store::Store(sqlite3* db, std::string path, bool readOnly)
    : db_(db), path_(std::move(path)), readOnly_(readOnly) {}

Store::~Store() {
  for (auto& [sql, statements] : cache_) {
    for (sqlite3_stmt* stmt : statements)
      sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

Statement Store::prepare(std::string_view sql) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  std::vector<sqlite3_stmt*>& free = it->second;
  sqlite3_stmt* stmt = nullptr;
  if (!free.empty()) {
    stmt = free.back();
    free.pop_back();
  } else if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
             SQLITE_OK) {
    Fail(db_, "cannot prepare statement");
  }
  // The key lives in the map node, which stays where it is as long as the store.
  return Statement(this, db_, stmt, it->first);
}

void Store::giveBack(std::string_view sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  std::lock_guard<std::mutex> lock(cacheMutex_);
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_finalize(stmt);
    return;
  }
  it->second.push_back(stmt);
}

void Store::exec(std::string_view sql) {
  // sqlite3_exec() needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw StoreError("store statement failed: " + message);
  }
}

std::int64_t Store::lastInsertRowId() const {
  return sqlite3_last_insert_rowid(db_);
}

int Store::changes() const {
  return sqlite3_changes(db_);
}

int Store::schemaVersion(std::string_view family) {
  Statement query = prepare("SELECT version FROM schema_version WHERE family = ?1");
  query.bindText(1, family);
  return query.step() ? static_cast<int>(query.integer(0)) : 0;
}

// With version 1 recorded and three scripts, scripts[1] and scripts[2] run and version 3 is
// recorded.
void Store::migrate(std::string_view family, std::span<const char* const> scripts) {
  int have = schemaVersion(family);
  int want = static_cast<int>(scripts.size());
  if (have > want) {
    throw StoreError("store " + path_ + " was written by a newer build (" + std::string(family) +
                     " tables version " + std::to_string(have) + ")");
  }
  // Returning before the transaction spares the write lock and lets a current store open
  // read-only.
  if (have == want) return;
  if (readOnly_) {
    throw StoreError("store " + path_ + " needs an upgrade; open it once for writing");
  }
  // Tables and version number change together: a throw below rolls both back. Scripts must
  // therefore not begin or commit by themselves.
  Transaction transaction(*this);
  for (int v = have; v < want; ++v)
    exec(scripts[static_cast<std::size_t>(v)]);
  Statement record = prepare("INSERT INTO schema_version(family, version) VALUES(?1, ?2) "
                             "ON CONFLICT(family) DO UPDATE SET version = excluded.version");
  record.bindText(1, family).bind(2, want).run();
  transaction.commit();
}

Store::Transaction::Transaction(Store& store) : store_(store) {
  store_.prepare("BEGIN IMMEDIATE").run();
}

Store::Transaction::~Transaction() {
  if (done_) return;
  try {
    store_.prepare("ROLLBACK").run();
  } catch (const StoreError&) {
    // Nothing to roll back (SQLite already did, on the error that brought us here).
  }
}

void Store::Transaction::commit() {
  store_.prepare("COMMIT").run();
  done_ = true;
}

} // namespace kavu::softtoken
