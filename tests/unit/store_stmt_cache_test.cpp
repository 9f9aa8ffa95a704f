#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/sqlite.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::store::stmt_cache {
namespace {

using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

Db openDb(const std::string& path) {
  auto db = Db::open(path, false);
  EXPECT_OK(db);
  return db ? std::move(*db) : Db();
}

Error bindArgs(Stmt& st, const std::vector<Arg>& args) {
  int idx = 1;
  for (const auto& a : args) {
    Error err = std::holds_alternative<std::nullptr_t>(a) ? st.bindNull(idx)
                : std::holds_alternative<int64_t>(a)     ? st.bindInt64(idx, std::get<int64_t>(a))
                                                         : st.bindText(idx, std::get<std::string>(a));
    if (!err.ok()) return err;
    ++idx;
  }
  return {};
}

// Every remaining row, its columns joined by "|", NULL as "-"; a failure as "error: <message>".
std::vector<std::string> rowsOf(Result<Stmt> st) {
  if (!st) return {"error: " + st.error().message()};
  std::vector<std::string> out;
  Error err = st->each([&](const Row& row) -> Error {
    std::string line;
    for (int c = 0; c < row.columnCount(); ++c) {
      if (c > 0) line += "|";
      line += row.isNull(c) ? "-" : row.text(c);
    }
    out.push_back(std::move(line));
    return {};
  });
  if (!err.ok()) out.push_back("error: " + err.message());
  return out;
}

Result<Stmt> withArgs(Result<Stmt> st, const std::vector<Arg>& args) {
  if (!st) return st;
  if (auto err = bindArgs(*st, args); !err.ok()) return fail(err);
  return st;
}

std::vector<std::string> fresh(Db& db, std::string_view sql, const std::vector<Arg>& args = {}) {
  return rowsOf(withArgs(db.prepare(sql), args));
}

std::vector<std::string> cached(Db& db, std::string_view sql, const std::vector<Arg>& args = {}) {
  return rowsOf(withArgs(db.cached(sql), args));
}

void seed(Db& db) {
  ASSERT_OK(db.execScript(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, n INTEGER, v TEXT);"
      "INSERT INTO t VALUES (1, 'a', 10, '{\"x\":1}'), (2, 'b', 20, '{\"x\":2}'), (3, 'a', 30, 'not json'),"
      " (4, 'c', NULL, '{\"x\":4}');"));
}

TEST(StoreStmtCache, ReuseGivesTheRowsOfAFreshPrepare) {
  Db db = openDb(":memory:");
  seed(db);
  struct Case {
    const char* sql;
    std::vector<Arg> first, second;
  } cases[] = {
      {"SELECT id, k, n FROM t WHERE k = ? ORDER BY id", {std::string("a")}, {std::string("c")}},
      {"SELECT id FROM t WHERE n > ? ORDER BY id DESC", {int64_t{15}}, {int64_t{0}}},
      {"SELECT count(*), sum(n) FROM t WHERE k = ?1 OR n IS ?2", {std::string("b"), nullptr}, {std::string("z"), int64_t{30}}},
      {"SELECT ?1 || ?2, typeof(?2)", {std::string("x"), int64_t{7}}, {std::string("y"), std::string("z")}},
      {"SELECT id FROM t WHERE k = ?", {std::string("none")}, {std::string("a")}},
  };
  for (const auto& c : cases) {
    for (const auto* args : {&c.first, &c.second, &c.first}) {
      EXPECT_EQ(cached(db, c.sql, *args), fresh(db, c.sql, *args)) << c.sql;
    }
  }
  StmtCacheStats s = db.stmtCacheStats();
  EXPECT_EQ(s.prepared, std::ssize(cases));  // fresh prepares never pass through the cache
  EXPECT_EQ(s.reused, 2 * std::ssize(cases));
  EXPECT_EQ(s.idle, std::size(cases));

  // The helpers take theirs from the cache too, and a write through it counts its rows.
  auto r = db.exec("UPDATE t SET n = n + ? WHERE k = ?", 1, "a");
  ASSERT_OK(r);
  EXPECT_EQ(r->changes, 2);
  r = db.exec("UPDATE t SET n = n + ? WHERE k = ?", 1, "b");
  ASSERT_OK(r);
  EXPECT_EQ(r->changes, 1);
  auto all = db.queryAll<int64_t>("SELECT n FROM t WHERE n IS NOT NULL ORDER BY id", scanColumn<int64_t>);
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::vector<int64_t>{11, 21, 31}));
  EXPECT_EQ(db.stmtCacheStats().reused, 2 * std::ssize(cases) + 1);
}

TEST(StoreStmtCache, BindingsOfAnEarlierUseNeverLeakIntoTheNext) {
  Db db = openDb(":memory:");
  {
    auto st = db.queryRow("SELECT ?1, ?2, ?3", "a", 2, "c");
    ASSERT_OK(st);
    EXPECT_EQ(st->row().text(2), "c");
  }
  // Fewer arguments this time: the others read as NULL, as on a new statement.
  EXPECT_EQ(cached(db, "SELECT ?1, ?2, ?3", {std::string("x")}), std::vector<std::string>{"x|-|-"});
  auto st = db.queryRow("SELECT ?1, ?2, ?3");
  ASSERT_OK(st);
  EXPECT_TRUE(st->row().isNull(0));
  EXPECT_EQ(db.stmtCacheStats().prepared, 1);
}

TEST(StoreStmtCache, AStatementLeftOrFailedMidwayIsUsableAgain) {
  constexpr std::string_view kSql = "SELECT id, json_extract(v, '$.x') FROM t WHERE id >= ? ORDER BY id";
  Db db = openDb(":memory:");
  seed(db);
  {
    auto st = db.queryRow(kSql, 1);  // read one row of four, then let go
    ASSERT_OK(st);
    EXPECT_EQ(st->row().text(0), "1");
  }
  EXPECT_EQ(cached(db, kSql, {int64_t{4}}), std::vector<std::string>{"4|4"});
  // The third row is no JSON: the step fails after two rows.
  std::vector<std::string> broken = cached(db, kSql, {int64_t{1}});
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_EQ(broken[1], "2|2");
  EXPECT_NE(broken[2].find("malformed JSON"), std::string::npos) << broken[2];
  EXPECT_EQ(cached(db, kSql, {int64_t{4}}), std::vector<std::string>{"4|4"});
  EXPECT_EQ(db.stmtCacheStats().prepared, 1);

  // A statement let go midway holds no lock on its table.
  {
    auto st = db.queryRow(kSql, 1);
    ASSERT_OK(st);
  }
  ASSERT_OK(db.execScript("DROP TABLE t"));
  auto gone = db.query(kSql, 1);
  ASSERT_TRUE(gone);
  auto more = gone->next();
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().message().find("no such table"), std::string::npos) << more.error().message();
}

TEST(StoreStmtCache, NestedUseOfTheSameTextGetsAStatementOfItsOwn) {
  constexpr std::string_view kSql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  Db db = openDb(":memory:");
  seed(db);
  for (int round = 0; round < 2; ++round) {
    auto outer = db.query(kSql, 1);
    ASSERT_OK(outer);
    std::vector<std::string> seen;
    Error err = outer->each([&](const Row& row) -> Error {
      std::string id = row.text(0);
      auto inner = db.queryAll<std::string>(kSql, scanColumn<std::string>, row.int64(0));
      if (!inner) return inner.error();
      seen.push_back(id + ":" + std::to_string(inner->size()));
      return {};
    });
    ASSERT_OK(err);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:4", "2:3", "3:2", "4:1"})) << "round " << round;
  }
  StmtCacheStats s = db.stmtCacheStats();
  EXPECT_EQ(s.prepared, 2);  // the outer and the inner, then both again from the cache
  EXPECT_EQ(s.idle, 2u);

  // A statement moved from one Stmt to another goes back once.
  auto a = db.query(kSql, 1);
  ASSERT_OK(a);
  Stmt b = std::move(*a);
  Stmt c = db.query(kSql, 2).value();
  c = std::move(b);  // c's own goes back here
  EXPECT_EQ(db.stmtCacheStats().idle, 1u);
  EXPECT_EQ(rowsOf(std::move(c)), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(db.stmtCacheStats().idle, 2u);
}

TEST(StoreStmtCache, SchemaChangesBetweenUses) {
  struct Case {
    const char* name;
    const char* sql;
    const char* change;
  } cases[] = {
      {"column added", "SELECT * FROM t WHERE k = ? ORDER BY id",
       "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'new'"},
      {"index dropped and made again", "SELECT id, n FROM t WHERE k = ? ORDER BY id",
       "CREATE INDEX t_k ON t(k); DROP INDEX t_k; CREATE INDEX t_k ON t(k, n)"},
      {"table made again", "SELECT * FROM t WHERE k = ? ORDER BY rowid",
       "DROP TABLE t; CREATE TABLE t(k TEXT, extra INTEGER); INSERT INTO t VALUES ('a', 99)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = openDb(":memory:");
    seed(db);
    std::vector<Arg> args{std::string("a")};
    ASSERT_EQ(cached(db, c.sql, args), fresh(db, c.sql, args));
    ASSERT_OK(db.execScript(c.change));
    std::vector<std::string> again = cached(db, c.sql, args);
    EXPECT_EQ(again, fresh(db, c.sql, args));
    EXPECT_FALSE(!again.empty() && again.back().starts_with("error")) << again.back();
    EXPECT_EQ(db.stmtCacheStats().reused, 1);
  }

  // A write made before an index existed keeps to it after, and is free of it once dropped.
  constexpr std::string_view kInsert = "INSERT INTO t(k) VALUES (?) RETURNING k";
  Db db = openDb(":memory:");
  seed(db);
  ASSERT_EQ(cached(db, kInsert, {std::string("z")}), std::vector<std::string>{"z"});
  ASSERT_OK(db.execScript("CREATE UNIQUE INDEX t_z ON t(k) WHERE k = 'z'"));
  std::vector<std::string> twice = cached(db, kInsert, {std::string("z")});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NE(twice[0].find("UNIQUE constraint failed"), std::string::npos) << twice[0];
  ASSERT_OK(db.execScript("DROP INDEX t_z"));
  EXPECT_EQ(cached(db, kInsert, {std::string("z")}), std::vector<std::string>{"z"});
  EXPECT_EQ(db.stmtCacheStats().prepared, 1);
}

TEST(StoreStmtCache, KeepsAtMostItsBoundOfIdleStatements) {
  Db db = openDb(":memory:");
  const int n = static_cast<int>(Db::kStmtCacheSize) + 40;
  auto text = [](int i) { return fmt::format("SELECT {} + ?", i); };
  for (int i = 0; i < n; ++i) ASSERT_EQ(cached(db, text(i), {int64_t{1}}), std::vector<std::string>{std::to_string(i + 1)});
  StmtCacheStats s = db.stmtCacheStats();
  EXPECT_EQ(s.idle, Db::kStmtCacheSize);
  EXPECT_EQ(s.prepared, n);

  EXPECT_EQ(cached(db, text(n - 1), {int64_t{2}}), std::vector<std::string>{std::to_string(n + 1)});
  EXPECT_EQ(db.stmtCacheStats().reused, 1);  // the newest is kept
  EXPECT_EQ(cached(db, text(0), {int64_t{2}}), std::vector<std::string>{"2"});
  s = db.stmtCacheStats();
  EXPECT_EQ(s.prepared, n + 1);  // the oldest was let go
  EXPECT_EQ(s.idle, Db::kStmtCacheSize);

  // Used again, a statement is the newest: the next eviction takes another.
  EXPECT_EQ(cached(db, text(n - 40), {int64_t{0}}), std::vector<std::string>{std::to_string(n - 40)});
  EXPECT_EQ(cached(db, "SELECT 'one more'"), std::vector<std::string>{"one more"});
  const int64_t before = db.stmtCacheStats().prepared;
  EXPECT_EQ(cached(db, text(n - 40), {int64_t{0}}), std::vector<std::string>{std::to_string(n - 40)});
  EXPECT_EQ(db.stmtCacheStats().prepared, before);
}

TEST(StoreStmtCache, CloseFinalizesTheCachedStatements) {
  // The last connection to a WAL database removes its -wal file as it
  // closes; a statement left unfinalized keeps the connection, and the file.
  for (bool in_use : {false, true}) {
    SCOPED_TRACE(in_use ? "a statement in use at the close" : "every statement idle");
    test::TempDir dir;
    const std::string path = dir.join("c.db");
    std::optional<Db> db = openDb(path);
    ASSERT_OK(db->execScript("PRAGMA journal_mode=WAL; CREATE TABLE t(v INTEGER)"));
    for (int i = 0; i < 5; ++i) ASSERT_OK(db->exec("INSERT INTO t VALUES (?)", i));
    ASSERT_EQ(cached(*db, "SELECT count(*) FROM t"), std::vector<std::string>{"5"});
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    std::optional<Stmt> held;
    if (in_use) {
      auto st = db->queryRow("SELECT v FROM t ORDER BY v");
      ASSERT_OK(st);
      held = std::move(*st);
    }
    ASSERT_GE(db->stmtCacheStats().idle, 2u);
    ASSERT_OK(db->close());
    EXPECT_EQ(db->stmtCacheStats().idle, 0u);
    auto after = db->query("SELECT 1");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(ErrDbClosed));
    db.reset();
    EXPECT_EQ(std::filesystem::exists(path + "-wal"), in_use);
    held.reset();  // the connection goes with its last statement
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

}  // namespace
}  // namespace tv::store::stmt_cache
