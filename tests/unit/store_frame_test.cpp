/*
 * Exercises how a store is opened, from a new, old, damaged, lost or oddly named file, and then
 * the time texts and the letter folding the store relies on. The helpers at the top read the
 * schema and rows back through read transactions, so the tests judge the database itself and not
 * only what the open reports. The damage tests first fill a store and close it, then look up page
 * numbers and overwrite bytes, because the pages must be in the file before they can be hit.
 * Refusals are checked in three ways: the message, the untouched bytes of the file, and the
 * absence of open descriptors. Tests with files use a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <atomic>

#include <gmock/gmock.h>

#include "store/dbfiles.h"
#include "store/mem_fold.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

using test::TempDir;

// A failed open is recorded and comes back as null, so a caller has to assert the pointer before
// it uses the store.
std::unique_ptr<Store> mustOpen(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

// The first column of every row of a query with one text parameter.
std::vector<std::string> textRows(Store& s, std::string_view sql, std::string_view param) {
  std::vector<std::string> out;
  // The parameter is bound on each call, so a query that needs none still has to contain one
  // placeholder. On an error the rows read so far are returned and the test is marked failed.
  auto err = s.readTx([&](Tx& tx) -> Error {
    auto st = tx.query(sql, param);
    if (!st) return st.error();
    return st->each([&](const Row& r) {
      out.push_back(r.text(0));
      return Error();
    });
  });
  EXPECT_OK(err);
  return out;
}

// Names come in the table's own column order, which some callers compare. An unknown table yields
// an empty list, not an error.
std::vector<std::string> columnsOf(Store& s, std::string_view table) {
  return textRows(s, "SELECT name FROM pragma_table_info(?)", table);
}

// type, name and sql of every schema object, in name order.
std::vector<std::string> schemaDump(Store& s) {
  // The test `? = ''` is true for the empty text passed below; it only gives the one parameter a
  // place to go. COALESCE is needed because automatic indexes have a NULL sql, which would turn
  // the whole joined text into NULL.
  return textRows(s,
                  "SELECT type || '|' || name || '|' || tbl_name || '|' || COALESCE(sql, '') FROM sqlite_master "
                  "WHERE ? = '' ORDER BY type, name",
                  "");
}

// SQLite's own objects, such as sqlite_autoindex_settings_1, are left out so that the result can
// be compared with the declared names. LIKE would treat the underscore of the prefix as a
// wildcard; substr does not.
std::set<std::string> namesOfType(Store& s, std::string_view type) {
  auto rows = textRows(s, "SELECT name FROM sqlite_master WHERE type = ? AND substr(name, 1, 7) <> 'sqlite_'", type);
  return {rows.begin(), rows.end()};
}

std::string indexName(std::string_view stmt) {
  // "CREATE [UNIQUE] INDEX IF NOT EXISTS <name> ON ..."
  auto start = stmt.find("EXISTS ") + 7;
  // The 7 above is the length of "EXISTS " with its space. In "CREATE INDEX IF NOT EXISTS idx_a ON
  // t" the word is found at 20, so the name starts at 27, the next space is at 32, and five
  // characters are taken. The statement must contain that phrase.
  return std::string(stmt.substr(start, stmt.find(' ', start) - start));
}

TEST(StoreOpen, FreshFileGetsTheWholeSchemaAndReopenChangesNothing) {
  TempDir dir;
  std::string path = dir.join("tellvane.db");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);

  auto tables = namesOfType(*s, "table");
  // Begin and end come from two calls, so tableNames() has to hand out the same container each
  // time. A name listed twice would collapse in the set and miss the count below. Adding a table
  // means changing that count.
  std::set<std::string> want(tableNames().begin(), tableNames().end());
  EXPECT_EQ(want.size(), 42u);
  EXPECT_EQ(tables, want);

  auto indexes = namesOfType(*s, "index");
  for (auto stmt : indexStatements()) EXPECT_TRUE(indexes.count(indexName(stmt))) << stmt;
  // Each declared index was found above, so with distinct names equal sizes mean that the file has
  // no index beyond the declared ones.
  EXPECT_EQ(indexes.size(), indexStatements().size());

  for (const auto& add : columnAdditions()) {
    auto cols = columnsOf(*s, add.table);
    EXPECT_NE(std::find(cols.begin(), cols.end(), add.column), cols.end()) << add.table << "." << add.column;
  }
  // Columns that only a column addition brings come after the scripted ones.
  EXPECT_EQ(columnsOf(*s, "zalo_inbox_message").back(), "cli_msg_id");
  // The whole list is compared in order here, so a column added in the middle or renamed fails
  // even when the count stays the same.
  EXPECT_EQ(columnsOf(*s, "projects"),
            (std::vector<std::string>{"name", "path", "created_at", "id", "prompt_prefix", "prompt_prefix_on",
                                      "prompt_suffix", "prompt_suffix_on", "remind_every", "smart_remind",
                                      "brain_root", "brain_mode", "published_dirs", "legacy_read_raw"}));
  EXPECT_EQ(columnsOf(*s, "scheduler_job").size(), 25u);
  EXPECT_EQ(columnsOf(*s, "scheduler_run").size(), 13u);
  EXPECT_EQ(columnsOf(*s, "sessions").size(), 20u);

  std::string journal;
  // The mode is asked of the open store, inside a read transaction, so this is what its connection
  // really runs with.
  ASSERT_TRUE(s->readTx([&](Tx& tx) -> Error {
    auto st = tx.queryRow("PRAGMA journal_mode");
    if (!st) return st.error();
    return st->scan(journal);
  }).ok());
  EXPECT_EQ(journal, "wal");

  // Taken before the close and compared after the second open. The dump covers the definitions of
  // tables and indexes, not the rows in them.
  auto before = schemaDump(*s);
  ASSERT_OK(s->Close());
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(schemaDump(*again), before);
}

// Two opens of the same special name must not share data: a key set in one is still missing in the
// other. The object outlives its Close, so later calls must report the closed state.
TEST(StoreOpen, MemoryDatabaseIsPrivateAndLastsUntilClose) {
  auto a = mustOpen(":memory:");
  auto b = mustOpen(":memory:");
  ASSERT_TRUE(a && b);
  ASSERT_OK(store::Settings(*a).SetSetting("k", "v"));
  EXPECT_EQ(store::Settings(*a).Setting("k", "none").value(), "v");
  EXPECT_EQ(store::Settings(*b).Setting("k", "none").value(), "none");
  ASSERT_OK(a->Close());
  // The fallback "none" stands for a key that is missing, not for a read that failed: after the
  // close the call returns an error instead.
  auto after = store::Settings(*a).Setting("k", "none");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrDbClosed));
}

TEST(StoreOpen, OldShapedDatabaseGainsColumnsAndRepairsRows) {
  TempDir dir;
  std::string path = dir.join("old.db");
  // The fixture has to exist before the open, so that the open meets an old database and has to
  // migrate it.
  test::makeFixtureDb(path, "old_shape.sql");
  auto s = mustOpen(path);
  ASSERT_TRUE(s);

  // The same columns as a new database, whatever the order.
  auto fresh = mustOpen(":memory:");
  for (auto table : tableNames()) {
    // Compared as sets, because ALTER TABLE puts an added column at the end, while a new table may
    // have it elsewhere.
    auto got = columnsOf(*s, table), want = columnsOf(*fresh, table);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(want.begin(), want.end()))
        << table;
  }
  // For this table the order has to agree too.
  EXPECT_EQ(columnsOf(*s, "projects"), columnsOf(*fresh, "projects"));

  // Filled within one read transaction, so the three lists describe the same state of the file.
  struct Checked {
    std::vector<std::string> projectIDs;
    std::vector<std::pair<std::string, std::string>> records;  // project, search_text
    std::vector<std::optional<int64_t>> exitCodes;
  } got;
  ASSERT_TRUE(s->readTx([&](Tx& tx) -> Error {
    auto st = tx.query("SELECT id FROM projects ORDER BY name");
    if (!st) return st.error();
    if (auto err = st->each([&](const Row& r) {
          got.projectIDs.push_back(r.text(0));
          return Error();
        }); !err.ok())
      return err;
    st = tx.query("SELECT project, search_text FROM mem_record ORDER BY id");
    if (!st) return st.error();
    if (auto err = st->each([&](const Row& r) {
          got.records.emplace_back(r.text(0), r.text(1));
          return Error();
        }); !err.ok())
      return err;
    st = tx.query("SELECT exit_code FROM sessions ORDER BY id");
    if (!st) return st.error();
    return st->each([&](const Row& r) {
      // The optional keeps a NULL exit code apart from a stored 0, which the check on the cleared
      // code below depends on.
      std::optional<int64_t> code;
      if (auto err = r.scan(code); !err.ok()) return err;
      got.exitCodes.push_back(code);
      return Error();
    });
  }).ok());

  ASSERT_EQ(got.projectIDs.size(), 3u);
  std::set<std::string> distinct(got.projectIDs.begin(), got.projectIDs.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& id : got.projectIDs) {
    // Three characters together with a value of at least 100 leave only 100 to 999; a text such as
    // "99" or "12a" fails one of the two checks.
    ASSERT_EQ(id.size(), 3u) << id;
    EXPECT_GE(std::stoi(id), 100);
  }

  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].first, "alpha");  // from session 1234
  // Spelled out in folded form, without marks or capitals, so it does not lean on the folding code
  // under test. The second record is compared with what memSearchText gives for its fields.
  EXPECT_EQ(got.records[0].second, "duong pho hoi pho tra loi tag");
  EXPECT_EQ(got.records[1].first, "");  // its session is gone
  EXPECT_EQ(got.records[1].second, memSearchText("Chung", "q", "a", ""));

  ASSERT_EQ(got.exitCodes.size(), 2u);
  EXPECT_FALSE(got.exitCodes[0].has_value());  // the Windows interrupt status is cleared
  EXPECT_EQ(got.exitCodes[1], 1);

  // A second open finds nothing to do.
  auto before = schemaDump(*s);
  ASSERT_OK(s->Close());
  auto again = mustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(schemaDump(*again), before);
}

// Counts the descriptors of this process whose link target begins with the path, so the -wal and
// -shm files beside the database count as well. A descriptor that vanishes during the walk only
// sets the error code and is skipped. It depends on Linux's /proc.
int openDescriptorsOf(const std::string& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(path)) ++n;
  }
  return n;
}

// The fixture holds rows that break a unique index, so the migration fails after the database was
// already opened. The error must name the step, keep SQLite's extended code through the added
// text, and leave no descriptor behind.
TEST(StoreOpen, FailingIndexStatementStopsTheOpenAndClosesTheFile) {
  TempDir dir;
  std::string path = dir.join("dup.db");
  test::makeFixtureDb(path, "duplicate_history.sql");
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  const std::string& msg = s.error().message();
  EXPECT_TRUE(msg.starts_with("migrate database " + path + ": create index: ")) << msg;
  EXPECT_NE(msg.find("UNIQUE constraint failed"), std::string::npos) << msg;
  EXPECT_EQ(sqliteExtendedCode(s.error()), kSqliteConstraintUnique);
  EXPECT_EQ(openDescriptorsOf(path), 0);
}

void overwriteBytes(const std::string& path, int64_t offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the existing content; output mode alone would
  // truncate the file. The file must already exist. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f);
}

// Page `from` of the file written over page `to` (pages count from 1).
void copyPage(const std::string& path, int64_t from, int64_t to, int64_t page_size) {
  // A page number of 0 means that the lookup found nothing, and it would give a negative offset
  // below.
  ASSERT_GT(from, 0);
  ASSERT_GT(to, 0);
  std::string file = test::readFile(path);
  ASSERT_GE(static_cast<int64_t>(file.size()), std::max(from, to) * page_size);
  // Pages count from 1 but offsets from 0: with 4096-byte pages, page 3 starts at (3 - 1) * 4096 =
  // 8192.
  overwriteBytes(path, (to - 1) * page_size, file.substr(static_cast<size_t>((from - 1) * page_size), static_cast<size_t>(page_size)));
}

// Where a damage goes in a store whose settings table and its key index
// span pages of their own; the store is closed, so every page is in the file.
struct DamageSites {
  int64_t page_size = 0;
  int64_t table_root = 0;
  int64_t index_root = 0;
  int64_t table_leaf = 0;  // a leaf of the settings table below its root
  int64_t other_leaf = 0;  // a leaf of another table (project notes)
  int64_t session_index = 0;  // the root of the sessions' key index
  int64_t index_leaf = 0;     // a leaf of the settings' key index below its root
};

// Runs `sql` on the file through a connection of its own; its first column
// of its first row, as text.
std::string onFile(const std::string& path, std::string_view sql) {
  auto db = Db::open(sqliteFileName(path), true);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return "";
  std::string out;
  // The statement lives only in this if and else, so it is gone before the close below; SQLite's
  // plain close refuses a connection that still has statements.
  if (auto st = db->prepare(sql); st) {
    EXPECT_OK(st->each([&](const Row& row) {
      // Later rows are ignored rather than ending the loop, so a statement that writes and returns
      // rows is stepped to its end.
      if (out.empty()) out = row.text(0);
      return Error();
    }));
  } else {
    ADD_FAILURE() << st.error().message();
  }
  EXPECT_OK(db->close());
  return out;
}

// The order matters: the settings are written through the store, the roots are read, the store is
// closed, and only then are the notes added and the leaves looked up in the finished file. If the
// open fails, the sites stay 0, which the caller checks for the two roots of the settings.
DamageSites fillForDamage(const std::string& path) {
  DamageSites d;
  auto s = mustOpen(path);
  if (!s) return d;
  // Long keys: the key index spans leaves of its own below its root.
  for (int i = 0; i < 300; ++i)
    EXPECT_OK(store::Settings(*s).SetSetting(fmt::format("k{:04}-{}", i, std::string(100, 'k')), std::string(300, 'v')));
  // Gives 0 when the query finds no row; no real page has that number.
  auto number = [&](std::string_view sql, std::string_view name) {
    auto rows = textRows(*s, sql, name);
    return rows.empty() ? int64_t{0} : std::stoll(rows[0]);
  };
  d.page_size = number("SELECT page_size FROM pragma_page_size WHERE ? = ''", "");
  d.table_root = number("SELECT rootpage FROM sqlite_master WHERE name = ?", "settings");
  // SQLite gives this kind of name to the index it makes by itself for a table's first key or
  // unique constraint.
  d.index_root = number("SELECT rootpage FROM sqlite_master WHERE name = ?", "sqlite_autoindex_settings_1");
  d.session_index = number("SELECT rootpage FROM sqlite_master WHERE name = ?", "sqlite_autoindex_sessions_1");
  EXPECT_OK(s->Close());
  // Adds 300 notes, each body padded with zeros to 300 characters. That is about 90,000 bytes, so
  // the table needs many leaves, one of which becomes the source for the misplaced pages.
  onFile(path,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "INSERT INTO project_note(project, body, created_at, updated_at) "
         "SELECT 'p', printf('%0300d', i), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n RETURNING id");
  // Takes the third leaf by page number, so the object needs at least three. The settings keys are
  // 106 bytes long, and 300 of them come to about 31,800 bytes, roughly eight pages of 4096.
  auto leaf = [&](std::string_view name) {
    std::string page = onFile(path, fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = 'leaf' "
                                                "ORDER BY pageno LIMIT 1 OFFSET 2",
                                                name));
    return page.empty() ? int64_t{0} : std::stoll(page);
  };
  d.table_leaf = leaf("settings");
  d.index_leaf = leaf("sqlite_autoindex_settings_1");
  d.other_leaf = leaf("project_note");
  return d;
}

// Rows of project_note deleted behind the back of its index (hidden from
// the connection that deletes them, then put back as it was): the index
// keeps entries of rows that are gone, as when a store's log is replayed
// onto another file. Every page stays sound.
void dropRowsBehindTheirIndex(const std::string& path) {
  const std::string name = "idx_project_note_scope_updated";
  const std::string root = onFile(path, "SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
  const std::string sql = onFile(path, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
  ASSERT_FALSE(root.empty());
  // Each step gets a connection of its own, because a connection keeps the schema it has loaded.
  // The delete must run on one that never saw the index. An ASSERT inside a step returns from that
  // step only, and the connection is still closed.
  auto run = [&](const std::function<void(Db&)>& fn) {
    auto db = Db::open(sqliteFileName(path), true);
    ASSERT_TRUE(db) << db.error().message();
    fn(*db);
    ASSERT_OK(db->close());
  };
  run([&](Db& db) {
    // Only the schema row goes; the pages of the index stay in the file with all their entries. A
    // DROP INDEX would free them.
    ASSERT_OK(db.execScript("PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = '" + name + "'"));
  });
  // No connection maintains the hidden index now, so its entries for these rows stay behind. Of
  // the ids 1 to 300 this removes 100.
  run([](Db& db) { ASSERT_OK(db.execScript("DELETE FROM project_note WHERE id % 3 = 0")); });
  run([&](Db& db) {
    ASSERT_OK(db.execScript("PRAGMA writable_schema = ON"));
    auto st = db.prepare("INSERT INTO sqlite_master(type, name, tbl_name, rootpage, sql) VALUES('index', ?, 'project_note', ?, ?)");
    ASSERT_TRUE(st) << st.error().message();
    // The old root page and the old SQL text go back in, so the name points at the same tree as
    // before, which now holds too many entries.
    ASSERT_OK(st->bindAll(name, std::stoll(root), sql));
    // Binding alone runs nothing; this step performs the insert.
    auto done = st->next();
    ASSERT_TRUE(done) << done.error().message();
  });
  // The quick check does not compare an index with the rows of its table. If it failed here, the
  // case would no longer prove that the open looks further.
  ASSERT_EQ(onFile(path, "PRAGMA quick_check"), "ok") << "the quick check alone would find it";
}

// Each form of damage is refused before anything is written, with the one
// message that names the file and the way out.
TEST(StoreOpen, DamagedFileIsRefusedWithTheWayOut) {
  const struct {
    std::string name;
    std::function<void(const std::string&, const DamageSites&)> damage;
  } cases[] = {
      {"garbage header", [](const std::string& p, const DamageSites&) { overwriteBytes(p, 0, std::string(100, 'x')); }},
      {"table page",
       [](const std::string& p, const DamageSites& d) {
         // Overwrites exactly the root page of the table, from (root - 1) * page_size on, and
         // leaves its neighbours as they were.
         overwriteBytes(p, (d.table_root - 1) * d.page_size, std::string(static_cast<size_t>(d.page_size), '\xa5'));
       }},
      {"index page",
       [](const std::string& p, const DamageSites& d) {
         overwriteBytes(p, (d.index_root - 1) * d.page_size, std::string(static_cast<size_t>(d.page_size), '\xa5'));
       }},
      // Pages that are sound in themselves, in the wrong place: the quick
      // check passes them; the full check of the table and its index does not.
      {"a table leaf overwritten by another table's page",
       [](const std::string& p, const DamageSites& d) { copyPage(p, d.other_leaf, d.table_leaf, d.page_size); }},
      {"an index root overwritten by a table page",
       [](const std::string& p, const DamageSites& d) { copyPage(p, d.other_leaf, d.session_index, d.page_size); }},
      {"an index leaf overwritten by a table page",
       [](const std::string& p, const DamageSites& d) { copyPage(p, d.other_leaf, d.index_leaf, d.page_size); }},
      // Sound pages, an index of a table outside the core that disagrees
      // with its table.
      {"an index with entries of rows that are gone",
       [](const std::string& p, const DamageSites&) { dropRowsBehindTheirIndex(p); }},
      {"schema page", [](const std::string& p, const DamageSites& d) {
         // The database header fills the first 100 bytes of page 1 and stays intact, so the file
         // is still recognised as a database and only the schema behind the header is unreadable.
         overwriteBytes(p, 100, std::string(static_cast<size_t>(d.page_size) - 100, '\xa5'));
       }},
      {"file cut in half",
       [](const std::string& p, const DamageSites&) {
         // The header still records the full number of pages, so the file is now shorter than it
         // claims.
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.join("tellvane.db");
    // Each case needs a freshly filled store, because the damage cannot be undone.
    DamageSites d = fillForDamage(path);
    // Root 0 would mean not found, and page 1 belongs to the schema; damage there would test a
    // different case.
    ASSERT_GT(d.table_root, 1);
    ASSERT_GT(d.index_root, 1);
    c.damage(path, d);
    // Read after the damage and before the open, so any difference later was written by the open.
    std::string before = test::readFile(path);
    auto s = Store::Open(path);
    if (s) {
      ADD_FAILURE() << "a damaged store opened";
      EXPECT_OK((*s)->Close());
      continue;
    }
    EXPECT_TRUE(s.error().is(ErrStoreDamaged)) << s.error().message();
    const std::string& msg = s.error().message();
    EXPECT_TRUE(msg.starts_with("database " + path + " is damaged (")) << msg;
    EXPECT_TRUE(msg.ends_with("): restore it from its backup, or move it aside with its -wal and -shm files to start "
                              "with an empty store"))
        << msg;
    // The reason in brackets may vary, but a failed conversion of a NULL must not surface as that
    // reason.
    EXPECT_EQ(msg.find("converting NULL"), std::string::npos) << msg;
    EXPECT_EQ(test::readFile(path), before) << "the open wrote into the damaged file";
    EXPECT_EQ(openDescriptorsOf(path), 0);
  }
}

// The index check counts a table and its indexes in one snapshot: rows that
// another process writes meanwhile (the daemon, beside a command that opens
// the store) never look like an index that lost or kept entries.
TEST(StoreOpen, ASoundStoreWrittenMeanwhileIsNeverCalledDamaged) {
  TempDir dir;
  const std::string path = dir.join("tellvane.db");
  {
    // The store is created and closed first, so the writer finds its table and the opens below
    // meet a finished schema.
    auto s = Store::Open(path);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_OK((*s)->Close());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto db = Db::open(sqliteFileName(path), true);
    // With the timeout the writer waits up to five seconds for a lock instead of failing at once.
    // If it cannot start, it returns and the count stays 0, which the last check reports.
    if (!db || !db->execScript("PRAGMA busy_timeout=5000;").ok()) return;
    while (!stop.load()) {
      if (db->execScript("INSERT INTO project_note(project, body, created_at, updated_at) "
                         "VALUES('demo', 'ghi chú', '2026-12-27T00:00:00Z', '2026-12-27T00:00:00Z')")
              .ok())
        written.fetch_add(1);
      // A writer that lets others have the lock in between, as the daemon does.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    (void)db->close();
  });
  for (int i = 0; i < 40; ++i) {
    auto s = Store::Open(path);
    // This breaks out instead of asserting, because an ASSERT would return from the test while the
    // thread is still joinable, and destroying such a thread ends the whole program.
    if (!s) {
      ADD_FAILURE() << "open " << i << ": " << s.error().message();
      break;
    }
    EXPECT_OK((*s)->Close());
  }
  stop.store(true);
  writer.join();
  // Without a successful insert the opens had no rival, and their success would prove nothing.
  EXPECT_GT(written.load(), 0) << "nothing was written beside the opens";
}

// In a home whose sessions left transcripts, an empty database file is a
// lost store, never silently a new one.
TEST(StoreOpen, EmptyFileInAHomeWithTranscriptsIsALostStore) {
  const struct {
    std::string name;
    std::optional<std::string> file;  // absent: no file
    int64_t transcripts;
    bool refused;
    std::string logged;
  } cases[] = {
      {"empty file, transcripts", "", 3, true, ""},
      {"no file, transcripts", std::nullopt, 3, false,
       "level=WARN msg=\"new empty database in a home with session transcripts\""},
      {"empty file, a new home", "", 0, false, ""},
      {"no file, a new home", std::nullopt, 0, false, ""},
      {"a file with data", "SQLite format 3", 3, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.join("tellvane.db");
    if (c.file) {
      // Writing an empty text still creates the file with 0 bytes, which is the state under test;
      // an absent optional creates no file.
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    test::CapturedLog log;
    int counted = 0;
    // Calls the check directly, without opening a database, so a few bytes are enough for the case
    // with data. The callback counts its own calls.
    Error e = refuseLostStore(path, [&] { ++counted; return c.transcripts; }, *log.logger);
    EXPECT_EQ(!e.ok(), c.refused) << e.message();
    // The transcripts are counted only for a file that is missing or empty.
    EXPECT_EQ(counted, c.file && !c.file->empty() ? 0 : 1);
    if (c.refused) {
      EXPECT_TRUE(e.is(ErrStoreDamaged));
      // The number 3 is fixed in the text, so a refused case has to use 3 transcripts.
      EXPECT_EQ(e.message(), "database " + path + " is empty (0 bytes) while the home holds 3 session transcripts: "
                             "the store was lost; restore it from its backup, or move it aside with its -wal and -shm "
                             "files to start with an empty store");
    }
    std::string text = log.text();
    // An empty expectation means that nothing at all may be logged, not that the log goes
    // unchecked.
    if (c.logged.empty())
      EXPECT_EQ(text, "");
    else
      EXPECT_THAT(text, ::testing::HasSubstr(c.logged));
  }
}

// A file that holds a sound database but not this home's store (emptied,
// or a restore of the wrong file) is refused like an empty file when the
// home's sessions left transcripts, before anything is created in it.
TEST(StoreOpen, ADatabaseWithoutSessionsInAHomeWithTranscriptsIsALostStore) {
  // Setting user_version writes a header, so the file is not empty although it has no tables. The
  // case with nine tables, a to i, expects the first eight by name and then an ellipsis.
  const struct {
    std::string name;
    std::string make;  // SQL run on a new file first; "" for none
    int64_t transcripts;
    std::string refused;  // what the message says the file holds; "" when it opens
  } cases[] = {
      {"a database with no tables", "PRAGMA user_version = 7", 4, "no tables"},
      {"one unrelated table", "CREATE TABLE notes(x)", 4, "tables: notes"},
      {"many unrelated tables",
       "CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x); CREATE TABLE d(x); CREATE TABLE e(x); "
       "CREATE TABLE f(x); CREATE TABLE g(x); CREATE TABLE h(x); CREATE TABLE i(x)",
       4, "tables: a, b, c, d, e, f, g, h, …"},
      {"no tables, a home without transcripts", "PRAGMA user_version = 7", 0, ""},
      {"a new file, transcripts", "", 4, ""},
      {"this home's store", "ours", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join("tellvane.db");
    // "ours" is a marker and not SQL: the store itself creates the file.
    if (c.make == "ours") {
      auto ours = Store::Open(path);
      ASSERT_TRUE(ours) << ours.error().message();
      ASSERT_OK((*ours)->Close());
    } else if (!c.make.empty()) {
      auto db = Db::open(sqliteFileName(path), true);
      ASSERT_TRUE(db) << db.error().message();
      ASSERT_OK(db->execScript(c.make));
      ASSERT_OK(db->close());
    }
    // With no SQL there is no file to read yet, and that case opens, so the empty text is not
    // compared.
    const std::string before = c.make.empty() ? "" : test::readFile(path);
    // The second argument supplies the number of transcripts, so no real home is needed.
    auto s = Store::Open(path, [&] { return c.transcripts; });
    if (c.refused.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_OK((*s)->Close());
      continue;
    }
    ASSERT_FALSE(s) << "a foreign database opened as the store";
    EXPECT_TRUE(s.error().is(ErrStoreDamaged));
    // The number 4 is part of the expected text; a refused case with another count would not
    // match.
    EXPECT_EQ(s.error().message(), "database " + path + " has no sessions table (" + c.refused +
                                       ") while the home holds 4 session transcripts: the store was lost; restore it "
                                       "from its backup, or move it aside with its -wal and -shm files to start with "
                                       "an empty store");
    EXPECT_EQ(test::readFile(path), before) << "the refused file was written";
    EXPECT_EQ(openDescriptorsOf(path), 0);
  }
}

// SQLite creates a missing file but not a missing folder. An empty name needs a refusal of its
// own, since SQLite would take it as a request for a temporary database.
TEST(StoreOpen, UnopenablePathReportsTheOpenStep) {
  TempDir dir;
  std::string path = dir.join("missing-folder/tellvane.db");
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("open database " + path + ": ")) << s.error().message();
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "open database : the path is empty");
}

// Several of these names hold characters with a meaning in a URI. Unescaped,
// "query?mode=ro&cache=shared.db" would be cut at the question mark and the rest read as options.
TEST(StoreOpen, OddFileNamesOpenExactlyThatFile) {
  const std::string names[] = {
      "with space.db",         "hash#1.db",     "pct%41.db",     "query?mode=ro&cache=shared.db",
      "Tiếng Việt đường.db", "back\\slash.db", "semi;colon,(x).db", "plus+at@eq=.db",
  };
  for (const auto& name : names) {
    TempDir dir;
    std::string path = dir.join(name);
    {
      // The inner block destroys the store before the folder is listed and the file is opened
      // again.
      auto s = mustOpen(path);
      ASSERT_TRUE(s) << name;
      ASSERT_OK(store::Settings(*s).SetSetting("probe", name));
    }
    std::set<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.insert(e.path().filename().string());
    EXPECT_TRUE(files.count(name)) << name;
    // Side files such as name-wal are allowed; a file with a shortened or altered name is not.
    for (const auto& f : files) EXPECT_TRUE(f.starts_with(name)) << name << " made " << f;
    auto s = mustOpen(path);
    ASSERT_TRUE(s);
    // Reading the value back shows that the second open reached the same file as the first.
    EXPECT_EQ(store::Settings(*s).Setting("probe", "").value(), name);
  }
}

TEST(StoreOpen, FileNameEscaping) {
  EXPECT_EQ(sqliteFileName(":memory:"), ":memory:");
  // An absolute path gets an empty authority, hence three slashes; a relative one gets only
  // "file:".
  EXPECT_EQ(sqliteFileName("/home/Test User/tellvane.db"), "file:///home/Test%20User/tellvane.db");
  EXPECT_EQ(sqliteFileName("a#b%c?d"), "file:a%23b%25c%3Fd");
  EXPECT_EQ(sqliteFileName("x\\y"), "file:x%5Cy");
  // The letter is two bytes in UTF-8, C4 and 91, and each is escaped separately.
  EXPECT_EQ(sqliteFileName("đ"), "file:%C4%91");
  // Four slashes keep "srv" in the path; with two it would be read as the authority.
  EXPECT_EQ(sqliteFileName("//srv/x"), "file:////srv/x");
}

TEST(StoreTime, BothFormsAndTheirReaders) {
  Time t = Time::fromUnix(1741064767, 80000000).in(7 * 3600);  // 2025-03-04T05:06:07.08Z shown at +07:00
  // This form has nine decimals and is in UTC, whatever offset the value is shown at. The short
  // form drops trailing zeros, and the whole fraction when it is zero.
  EXPECT_EQ(ts(t), "2025-03-04T05:06:07.080000000Z");
  EXPECT_EQ(tsShort(t), "2025-03-04T05:06:07.08Z");
  EXPECT_EQ(ts(Time::fromUnix(1741064767)), "2025-03-04T05:06:07.000000000Z");
  EXPECT_EQ(tsShort(Time::fromUnix(1741064767)), "2025-03-04T05:06:07Z");
  // The third text names the same instant with an offset, 12:06:07.08 less seven hours, so
  // equality is about the instant and not the spelling.
  for (const auto& text : {ts(t), tsShort(t), std::string("2025-03-04T12:06:07.08+07:00")}) {
    auto back = parseTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  EXPECT_TRUE(parseTimeOrZero("yesterday").isZero());
  // An absent value parses successfully to no time, while an empty text, checked last, is an
  // error. The two must not be confused.
  auto none = parseNullableTime(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto some = parseNullableTime(std::string("2025-03-04T05:06:07Z"));
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ(**some, Time::fromUnix(1741064767));
  EXPECT_FALSE(parseNullableTime(std::string("")));
}

TEST(StoreTime, FixedTsOrdersMixedFormsByInstant) {
  auto s = mustOpen(":memory:");
  ASSERT_TRUE(s);
  // Text order would put .1Z after .12Z and the whole second after both.
  std::vector<std::string> order;
  std::string junk, null;
  ASSERT_TRUE(s->writeTx([&](Tx& tx) -> Error {
    if (auto r = tx.exec("CREATE TEMP TABLE t(v TEXT)"); !r) return r.error();
    for (const char* v : {"2025-03-04T05:06:07.1Z", "2025-03-04T05:06:07.12Z", "2025-03-04T05:06:07Z",
                          "2025-03-04T05:06:07.050000000Z", "2025-03-04T12:06:06.9+07:00"}) {
      if (auto r = tx.exec("INSERT INTO t VALUES (?)", v); !r) return r.error();
    }
    // Sorts by the converted value but returns the text as stored. The value written with +07:00
    // is 05:06:06.9 in UTC and so comes first, although its text shows the latest hour.
    auto st = tx.query("SELECT v FROM t ORDER BY fixed_ts(v)");
    if (!st) return st.error();
    if (auto err = st->each([&](const Row& r) {
          order.push_back(r.text(0));
          return Error();
        }); !err.ok())
      return err;
    // Text that is not a time comes back unchanged, and NULL stays NULL; COALESCE turns it into a
    // word that can be scanned into a string.
    auto row = tx.queryRow("SELECT fixed_ts('junk'), COALESCE(fixed_ts(NULL), 'null')");
    if (!row) return row.error();
    return row->scan(junk, null);
  }).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"2025-03-04T12:06:06.9+07:00", "2025-03-04T05:06:07Z",
                                             "2025-03-04T05:06:07.050000000Z", "2025-03-04T05:06:07.1Z",
                                             "2025-03-04T05:06:07.12Z"}));
  EXPECT_EQ(junk, "junk");
  EXPECT_EQ(null, "null");
}

TEST(StoreFold, VietnameseLettersAndCase) {
  EXPECT_EQ(memFoldLetters().size(), 67u);
  EXPECT_EQ(memFold("Đường Phố"), "duong pho");
  EXPECT_EQ(memFold("PHỞ ÂU"), "pho au");
  // The byte 0xff can never occur in UTF-8; it folds to the replacement character instead of being
  // dropped or ending the text.
  EXPECT_EQ(memFold("a\xff"), "a\uFFFD");
  // Runs of spaces and tabs separate the words and give no empty terms. Nine words go in and eight
  // come out: the last one, "chín", is cut off.
  EXPECT_EQ(memSearchTerms("  Một hai\tba bốn năm sáu bảy tám chín "),
            (std::vector<std::string>{"mot", "hai", "ba", "bon", "nam", "sau", "bay", "tam"}));
}

}  // namespace
}  // namespace tv::store
