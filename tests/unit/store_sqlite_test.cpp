#include <gtest/gtest.h>

#include <thread>

#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

Db openDb(const std::string& path) {
  auto db = Db::open(path, false);
  EXPECT_OK(db);
  return db ? std::move(*db) : Db();
}

TEST(StoreSqlite, ScanChecksNullsAndNumbers) {
  Db db = openDb(":memory:");
  auto st = db.queryRow("SELECT NULL, 'abc', 42, '17', 2.5, 'x'");
  ASSERT_OK(st);

  std::optional<std::string> none;
  std::optional<int64_t> noInt;
  int64_t n = 0, fromText = 0;
  std::string s;
  ASSERT_OK(st->row().scan(none));
  EXPECT_FALSE(none);
  ASSERT_OK(st->row().scan(noInt));
  EXPECT_FALSE(noInt);
  ASSERT_OK(st->row().scan(none, s, n, fromText));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(n, 42);
  EXPECT_EQ(fromText, 17);

  std::string nullText;
  Error err = st->scan(nullText);
  EXPECT_EQ(err.message(), "sql: Scan error on column index 0: converting NULL to string is unsupported");
  int64_t notNumber = 0;
  err = st->row().scan(none, notNumber);
  EXPECT_EQ(err.message(), "sql: Scan error on column index 1: converting \"abc\" to integer");
  int64_t fraction = 0;
  std::string a, b, c, d;
  err = st->row().scan(a, b, c, d, fraction);
  EXPECT_NE(err.message().find("column index 0"), std::string::npos);  // the NULL stops it first
  std::string t1, t2, t3, t4, t5, t6, t7;
  err = st->row().scan(none, t1, t2, t3, t4, t5, t6);
  EXPECT_NE(err.message().find("column index 6: no such column"), std::string::npos) << err.message();
}

TEST(StoreSqlite, ErrorsCarryExtendedCodes) {
  Db db = openDb(":memory:");
  ASSERT_OK(db.execScript("CREATE TABLE t(k TEXT PRIMARY KEY, u TEXT UNIQUE, v TEXT NOT NULL)"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (?, ?, ?)", "a", "1", "x"));

  struct Case {
    const char* name;
    const char* k;
    const char* u;
    std::optional<std::string> v;
    int code;
    bool unique;
  } cases[] = {
      {"primary key", "a", "2", "x", kSqliteConstraintPrimaryKey, true},
      {"unique column", "b", "1", "x", kSqliteConstraintUnique, true},
      {"not null", "c", "3", std::nullopt, 1299, false},
  };
  for (const auto& c : cases) {
    auto r = db.exec("INSERT INTO t VALUES (?, ?, ?)", c.k, c.u, c.v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(sqliteExtendedCode(r.error()), c.code) << c.name << ": " << r.error().message();
    EXPECT_EQ(isUniqueViolation(r.error()), c.unique) << c.name;
  }
  EXPECT_FALSE(isUniqueViolation(Error("UNIQUE constraint failed")));

  auto none = db.queryRow("SELECT v FROM t WHERE k = ?", "zz");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoRows));

  auto two = db.prepare("SELECT 1; SELECT 2");
  EXPECT_FALSE(two);

  // Text is bound as given: quotes and wildcards are data, never SQL.
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (?, ?, ?)", "x'); DROP TABLE t; --", "%", "_"));
  auto back = db.queryRow("SELECT u, v FROM t WHERE k = ?", "x'); DROP TABLE t; --");
  ASSERT_TRUE(back);
  std::string u, v;
  ASSERT_OK(back->scan(u, v));
  EXPECT_EQ(u + v, "%_");
}

TEST(StoreSqlite, TransactionRollsBackUnlessCommitted) {
  Db db = openDb(":memory:");
  ASSERT_OK(db.execScript("CREATE TABLE t(v INTEGER)"));
  {
    auto tx = Tx::begin(db, Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Tx::begin(db, Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (2)"));
    ASSERT_OK(tx->commit());
    EXPECT_FALSE(tx->commit().ok());  // only once
  }
  auto st = db.queryRow("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->row().text(0), "2");
}

TEST(StoreSqlite, CancelledContextInterruptsAStatement) {
  Db db = openDb(":memory:");
  // Long enough to be cut short, never long enough to matter if it is not.
  constexpr std::string_view kLong =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000000) SELECT count(*) FROM n";
  auto [ctx, cancel] = withCancel(background());
  {
    Interruptible guard(db, ctx);
    cancel();
    auto r = db.queryRow(kLong);
    ASSERT_FALSE(r);
    EXPECT_EQ(sqliteExtendedCode(r.error()), 9);  // SQLITE_INTERRUPT
    EXPECT_TRUE(guard.reason(r.error()).is(ErrCanceled));
  }
  // Without the guard the connection runs uncancelled again.
  auto ok = db.queryRow("SELECT count(*) FROM (SELECT 1 UNION ALL SELECT 2)");
  ASSERT_OK(ok);
}

TEST(StoreSqlite, WriteTransactionTakesTheLockAtBegin) {
  test::TempDir dir;
  std::string path = dir.join("w.db");
  Db a = openDb(path), b = openDb(path);
  ASSERT_OK(a.execScript("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER)"));
  auto held = Tx::begin(a, Tx::Mode::Immediate);
  ASSERT_TRUE(held);
  // No busy time-out on b: a second writer is refused at BEGIN, before it has
  // read anything it might act on.
  auto second = Tx::begin(b, Tx::Mode::Immediate);
  ASSERT_FALSE(second);
  EXPECT_EQ(sqliteExtendedCode(second.error()) & 0xff, kSqliteBusy);
  auto reader = Tx::begin(b, Tx::Mode::Deferred);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->queryRow("SELECT count(*) FROM t"));
}

TEST(StoreSqlite, OneConnectionServesManyThreads) {
  test::TempDir dir;
  auto s = Store::Open(dir.join("t.db"));
  ASSERT_OK(s);
  Store& st = **s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < 50; ++i) {
        std::string key = fmt::format("k.{}.{}", t, i);
        EXPECT_OK(store::Settings(st).SetSetting(key, std::to_string(i)));
        EXPECT_EQ(store::Settings(st).Setting(key, "").value(), std::to_string(i));
        EXPECT_TRUE(st.writeTx([&](Tx& tx) -> Error {
          auto r = tx.exec("UPDATE settings SET value = value || '!' WHERE key = ?", key);
          return r ? Error() : r.error();
        }).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  int64_t n = 0;
  ASSERT_TRUE(st.readTx([&](Tx& tx) -> Error {
    auto r = tx.queryRow("SELECT count(*) FROM settings WHERE value LIKE '%!'");
    return r ? r->scan(n) : r.error();
  }).ok());
  EXPECT_EQ(n, 200);
}

TEST(StoreSqliteDeathTest, ReenteringTheStoreAbortsInsteadOfDeadlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto s = Store::Open(":memory:");
        Store& st = **s;
        (void)st.writeTx([&](Tx&) { return store::Settings(st).SetSetting("k", "v"); });
      },
      "store operation re-entered");
}

}  // namespace
}  // namespace tv::store
