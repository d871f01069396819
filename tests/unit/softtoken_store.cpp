// SPDX-License-Identifier: Apache-2.0
// The software token's store: a private file, durable commands, versioned schema.
#include "posix_test_support.h"
#include "soft_token.h"
#include "softtoken_harness.h"
#include "store.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

namespace kavu::softtoken {
namespace {

using test::Apdu;
using test::TempDir;

// Tests the store from two sides: through SoftToken, opened on a path in a temporary directory,
// and through Store itself for migrations and bound parameters. Where a test closes and reopens a
// file, an inner block destroys the first object before the same path is opened again, so what the
// second one sees has to come from the file. StatusOf reads the status from the first two answer
// bytes, low byte first: 0x24 0x03 gives 0x0324.
std::uint16_t StatusOf(const Bytes& answer) {
  return static_cast<std::uint16_t>(answer.at(0) | answer.at(1) << 8);
}

std::string LabelOf(SoftToken& token) {
  Bytes label = token.device().label;
  return std::string(label.begin(), label.end());
}

TEST(SoftTokenStore, FileIsPrivateWhateverTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process. At 0 it masks nothing, so 0600 can only come from the
  // store. It is put back before the assertions, which may leave the test early.
  mode_t old = umask(0);
  { SoftToken token(TokenOptions{.storePath = dir / "token.db"}); }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir / "token.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SoftTokenStore, TokenSurvivesReopening) {
  TempDir dir;
  Key key{};
  key.fill(0x5A);
  {
    SoftToken token(TokenOptions{.storePath = dir / "t.db", .serial = "KEEP-1", .devAuthKey = key});
    EXPECT_TRUE(token.created());
    const std::string label = "kept label";
    EXPECT_EQ(StatusOf(token.transmit(Apdu(0x80, 0x02, 0, 0, Bytes(label.begin(), label.end())))),
              0);
  }
  // Another serial and no key are passed here, so the values checked below must be the stored
  // ones.
  SoftToken again(TokenOptions{.storePath = dir / "t.db", .serial = "IGNORED"});
  EXPECT_FALSE(again.created());
  Bytes serial = again.device().serial;
  EXPECT_EQ(std::string(serial.begin(), serial.end()), "KEEP-1");
  EXPECT_EQ(LabelOf(again), "kept label");
  EXPECT_EQ(again.device().devAuthKey, key);
}

// A token made before the capability words took the GM/T 0006 bits reports them once it is
// opened by this build; words that someone set otherwise stay.
TEST(SoftTokenStore, OldCapabilityWordsAreUpgraded) {
  TempDir dir;
  for (auto [sym, asym, wantSym, wantAsym] : {std::tuple{0x413u, 0x30700u, 0x41Fu, 0x30E00u},
                                              std::tuple{0x401u, 0x10000u, 0x401u, 0x10000u}}) {
    SCOPED_TRACE(sym);
    const std::string path = dir / ("caps" + std::to_string(sym) + ".db");
    { SoftToken token(TokenOptions{.storePath = path}); }
    {
      std::unique_ptr<Store> store = Store::Open(path, Store::Mode::kOpenExisting);
      store->prepare("UPDATE device SET alg_sym_cap = ?1, alg_asym_cap = ?2")
          .bind(1, std::int64_t{sym})
          .bind(2, std::int64_t{asym})
          .run();
      store->exec("UPDATE schema_version SET version = 1 WHERE family = 'device';");
    }
    SoftToken again(TokenOptions{.storePath = path});
    EXPECT_EQ(again.device().algSymCap, wantSym);
    EXPECT_EQ(again.device().algAsymCap, wantAsym);
    EXPECT_EQ(again.store().schemaVersion("device"), 2);
  }
}

TEST(SoftTokenStore, OpeningWhatIsNotThere) {
  TempDir dir;
  EXPECT_THROW(
      SoftToken(TokenOptions{.storePath = dir / "none.db", .mode = Store::Mode::kReadOnly}),
      StoreError);
  EXPECT_THROW(Store::Open(dir / "none.db", Store::Mode::kOpenExisting), StoreError);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the token opens it.
  std::ofstream(dir / "junk.db") << "this is not a database, just some text that is long enough";
  EXPECT_THROW(SoftToken(TokenOptions{.storePath = dir / "junk.db"}), StoreError);
  EXPECT_THROW(SoftToken(TokenOptions{.serial = std::string(33, 'S')}), std::invalid_argument);
}

TEST(SoftTokenStore, MigrationsRunOnceAndInOrder) {
  TempDir dir;
  const char* const v1[] = {"CREATE TABLE a(x INTEGER);"};
  // A family's list only grows at its end, and the version is the number of scripts applied: one
  // for v1, two for v2.
  const char* const v2[] = {"CREATE TABLE a(x INTEGER);", "ALTER TABLE a ADD COLUMN y TEXT;"};
  const char* const broken[] = {"CREATE TABLE a(x INTEGER);", "ALTER TABLE a ADD COLUMN y TEXT;",
                                "CREATE TABLE b(z); CREATE TABLE oops(;"};
  {
    auto store = Store::Open(dir / "m.db");
    store->migrate("fam", v1);
    EXPECT_EQ(store->schemaVersion("fam"), 1);
    store->migrate("fam", v1); // nothing to do
  }
  {
    auto store = Store::Open(dir / "m.db");
    // The file is at version 1, so only the second script may run; repeating the first would fail
    // because table a exists.
    store->migrate("fam", v2);
    EXPECT_EQ(store->schemaVersion("fam"), 2);
    store->prepare("INSERT INTO a(x, y) VALUES(1, 'one')").run();
    // The third script starts with a valid CREATE TABLE b and then breaks, so a missing b shows
    // that its first statement was undone as well.
    EXPECT_THROW(store->migrate("fam", broken), StoreError);
    EXPECT_EQ(store->schemaVersion("fam"), 2);
    EXPECT_THROW(store->prepare("SELECT * FROM b"), StoreError) << "a failed script leaves nothing";
  }
  {
    auto store = Store::Open(dir / "m.db");
    EXPECT_THROW(store->migrate("fam", v1), StoreError) << "a store from a newer build";
    auto readOnly = Store::Open(dir / "m.db", Store::Mode::kReadOnly);
    const char* const v3[] = {v2[0], v2[1], "CREATE TABLE c(z);"};
    EXPECT_THROW(readOnly->migrate("fam", v3), StoreError) << "no upgrade without writing";
  }
}

TEST(SoftTokenStore, ValuesTravelAsParameters) {
  auto store = Store::Open("");
  store->exec("CREATE TABLE t(name TEXT, body BLOB);");
  const std::string hostile = "x'); DROP TABLE t; --";
  Statement insert = store->prepare("INSERT INTO t(name, body) VALUES(?1, ?2)");
  insert.bindText(1, hostile).bind(2, Bytes{}).run();
  // An empty blob and NULL can both read back as no bytes; typeof tells them apart.
  Statement q = store->prepare("SELECT name, body, typeof(body) FROM t");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), hostile);
  EXPECT_TRUE(q.blob(1).empty());
  EXPECT_EQ(q.text(2), "blob") << "an empty value is not NULL";
}

// Statements are prepared once and lent out again: a statement handed back half-way through its
// rows starts from the first row with no bindings at its next use, and a text in use twice at
// once gets a second statement instead of the one still stepping.
TEST(SoftTokenStore, ReusedStatementsStartAfresh) {
  auto store = Store::Open("");
  store->exec("CREATE TABLE t(n INTEGER);");
  for (int n : {1, 2, 3})
    store->prepare("INSERT INTO t(n) VALUES(?1)").bind(1, n).run();
  const char* const select = "SELECT n FROM t WHERE ?1 IS NULL OR n = ?1 ORDER BY n";
  {
    Statement q = store->prepare(select);
    q.bind(1, 2);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 2);
  }
  Statement outer = store->prepare(select);
  std::vector<std::int64_t> pairs;
  while (outer.step()) {
    Statement inner = store->prepare(select);
    inner.bind(1, outer.integer(0));
    ASSERT_TRUE(inner.step());
    pairs.push_back(outer.integer(0) * 10 + inner.integer(0));
  }
  EXPECT_EQ(pairs, (std::vector<std::int64_t>{11, 22, 33}));
}

} // namespace
} // namespace kavu::softtoken
