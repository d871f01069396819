// SPDX-License-Identifier: Apache-2.0
// The software token's durable store: one SQLite database, in memory unless a file is given.
// Every mutating command runs inside one transaction (the dispatch opens it), so a token killed
// at any moment keeps every command it answered and none it did not finish.
//
// Statements take their values through bind(), never by pasting text into SQL. Each SQL text is
// prepared once per store: prepare() lends out the store's statement for it, and handing it
// back (the Statement going out of scope) resets it and clears its bindings for the next use.
//
// Schema: each command family owns its tables and brings a list of migration scripts; script i
// takes the family's tables from version i to version i + 1. The store records each family's
// version in the table `schema_version` and runs the missing scripts when it opens. A store
// written by a newer build (a family version above what this build knows) is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kavu::softtoken {

class Store;

class StoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One prepared statement, lent by its store. Parameters are numbered from 1, columns from 0.
class Statement {
public:
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bindText(int index, std::string_view text);
  Statement& bindNull(int index);

  // Advances: true when a row is ready, false when the statement is done. Throws StoreError.
  bool step();
  // Steps until done (for statements that return no rows).
  void run();
  void reset();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::vector<std::uint8_t> blob(int column) const;
  std::string text(int column) const;

private:
  friend class Store;
  Statement(Store* store, sqlite3* db, sqlite3_stmt* stmt, std::string_view sql);

  Store* store_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string_view sql_; // the key of the store's cache; lives there as long as the store
};

class Store {
public:
  enum class Mode {
    kCreateOrOpen, // create the file (mode 0600) when it does not exist
    kOpenExisting, // the file must exist
    kReadOnly,     // the file must exist; nothing is written, not even migrations
  };

  // An empty path keeps the store in memory.
  static std::unique_ptr<Store> Open(const std::string& path, Mode mode = Mode::kCreateOrOpen);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool inMemory() const { return path_.empty(); }
  const std::string& path() const { return path_; }
  // True when the store was created by this open (no family had any table yet).
  bool fresh() const { return fresh_; }

  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters (schema scripts).
  void exec(std::string_view sql);
  std::int64_t lastInsertRowId() const;
  int changes() const;

  // Brings `family`'s tables up to the length of `scripts`, in one transaction. Throws when the
  // store holds a newer version than `scripts` knows, or when a script fails (nothing is kept).
  void migrate(std::string_view family, std::span<const char* const> scripts);
  // The version recorded for `family`, 0 when it has none.
  int schemaVersion(std::string_view family);

  // A write transaction; rolled back on destruction unless committed. Not nestable.
  class Transaction {
  public:
    explicit Transaction(Store& store);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Store& store_;
    bool done_ = false;
  };

private:
  friend class Statement;
  Store(sqlite3* db, std::string path, bool readOnly);
  // Takes a statement back: reset, bindings cleared, ready for the next prepare() of its text.
  void giveBack(std::string_view sql, sqlite3_stmt* stmt);

  // Prepared statements not lent out, by SQL text (more than one when a text was in use twice
  // at once).
  std::mutex cacheMutex_;
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> cache_;
  sqlite3* db_;
  std::string path_;
  bool readOnly_;
  bool fresh_ = false;
};

} // namespace kavu::softtoken
