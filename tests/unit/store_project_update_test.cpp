/*
 * Checks, against a real store, what renaming, editing and removing a project does to the tables
 * that refer to projects by name. Tests fill the tables from one set of SQL templates, call
 * UpdateProject or RemoveProject, then count rows by name or compare text dumps taken before and
 * after. Every test starts with a stored project alpha, id 101. The list from projectNameColumns()
 * drives the counts, and the rename test holds that list against the live schema. Topic trees are
 * followed separately, because they sit in settings under a key built from the project name rather
 * than in a project column.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/mem_proposals.h"
#include "store/mem_snapshots.h"
#include "store/project_update.h"
#include "store/projects.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// The fraction of a second is deliberate: comparing created_at with this value also covers the
// digits below whole seconds.
const Time kT0 = Time::fromUnix(1741064767, 123456789);

// The path follows from the name, so alpha gets /work/alpha, and a test that needs another path
// sets it afterwards. Rename calls may pass an empty id because UpdateProject keeps the stored
// one.
store::Project makeProject(const std::string& name, const std::string& id) {
  return test::projectRow(name, "/work/" + name, kT0, id);
}

// One row naming project `{p}` in each table that holds a project name, with
// every NOT NULL column filled; `{k}` makes keys unique per call.
const std::map<std::string, std::string> kRowFor = {
    {"sessions",
     "INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, log_path, created_at, updated_at) "
     "VALUES('s{k}', '{p}', 'claude', '/w', '', 'exited', 'l', 't', 't')"},
    {"runs", "INSERT INTO runs(id, project, prompt, n, base_commit, created_at) VALUES('r{k}', '{p}', 'x', 1, 'c', 't')"},
    {"scheduler_job",
     "INSERT INTO scheduler_job(id, revision, name, target_sid, target_project, schedule_kind, action_mode, timezone, "
     "prompt, created_at, updated_at) VALUES('j{k}', 4, 'n', '1000', '{p}', 'daily', 'inject', 'UTC', 'x', 't', 't')"},
    {"mem_record", "INSERT INTO mem_record(topic, project, batch, created_at) VALUES('T', '{p}', 'b{k}', 't')"},
    {"mem_version", "INSERT INTO mem_version(project, kind, subject, body, at) VALUES('{p}', 'tree', '', 'v{k}', 't')"},
    {"mem_snap", "INSERT INTO mem_snap(project, topic_id, body, at) VALUES('{p}', 'a{k}', 'b', 't')"},
    {"mem_seen", "INSERT INTO mem_seen(project, topic, at) VALUES('{p}', 'T{k}', 't')"},
    {"mem_topic_proposal", "INSERT INTO mem_topic_proposal(project, name, created_at) VALUES('{p}', 'n{k}', 't')"},
    {"project_note", "INSERT INTO project_note(project, body, created_at, updated_at) VALUES('{p}', 'b', 't', 't')"},
    {"mem_conflict", "INSERT INTO mem_conflict(project, topic, created_at) VALUES('{p}', 'T', 't')"},
    {"operation_item",
     "INSERT INTO operation_item(id, source_kind, source_id, project, state, created_at) "
     "VALUES('o{k}', 'zalo_batch', 'b{k}', '{p}', 'queued', 't')"},
    {"zalo_memory_event",
     "INSERT INTO zalo_memory_event(source_key, project, thread_id, lines_json, created_at) "
     "VALUES('k{k}', '{p}', 'th', '[]', 't')"},
    {"zalo_memory_job",
     "INSERT INTO zalo_memory_job(id, project, thread_id, first_event_id, last_event_id, event_count, status, "
     "created_at, updated_at) VALUES('z{k}', '{p}', 'th{k}', 1, 1, 1, 'pending', 't', 't')"},
};

// Fills a template by plain text replacement, with no SQL escaping, so project and key must not
// contain a single quote. For example, project alpha and key 1 turn VALUES('s{k}', '{p}', ...)
// into VALUES('s1', 'alpha', ...).
std::string withNames(std::string sql, const std::string& project, const std::string& key) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"{p}", project}, {"{k}", key}}) {
    // Each search restarts at the beginning of the string, so the loop ends only if the inserted
    // value does not contain the placeholder it replaces.
    for (size_t pos; (pos = sql.find(from)) != std::string::npos;) sql.replace(pos, from.size(), to);
  }
  return sql;
}

class StoreProjectUpdate : public test::StoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns only from that function. The wrapper stops
    // here as well, before store_ is used.
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    ASSERT_OK(store::Projects(*store_).AddProject(makeProject("alpha", "101")));
  }

  // One row in every table naming the project.
  void seed(const std::string& project, const std::string& key) {
    // Calls for two projects in one test need different keys, since {k} is what separates ids such
    // as s1 and s2.
    for (const auto& [table, sql] : kRowFor) exec(withNames(sql, project, key));
  }

  // Table and column come from the store's own list, because the column is not the same
  // everywhere: scheduler_job uses target_project.
  int64_t rowsNaming(const ProjectNameColumn& col, const std::string& project) {
    return count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", col.table, col.column, project));
  }

  // Every row of every table as text, to show that nothing changed.
  std::string dump() {
    std::string out;
    // All tables are read inside one transaction, so the text describes a single state of the
    // database.
    auto err = store_->readTx([&](Tx& tx) -> Error {
      for (auto table : tableNames()) {
        // A fixed row order makes two dumps comparable as strings. Tables without a rowid reject
        // this query, which is why a failure leads to the plain select and only a second failure
        // is reported.
        auto st = tx.query(fmt::format("SELECT * FROM {} ORDER BY rowid", table));
        if (!st) {
          auto plain = tx.query(fmt::format("SELECT * FROM {}", table));  // WITHOUT ROWID tables
          if (!plain) return plain.error();
          st = std::move(plain);
        }
        out += std::string(table) + ":\n";
        auto e = st->each([&](const Row& row) -> Error {
          // NULL is spelled out so that a column changing between NULL and an empty string shows
          // up in the comparison.
          for (int i = 0; i < row.columnCount(); ++i) out += (row.isNull(i) ? "NULL" : row.text(i)) + "|";
          out += "\n";
          return {};
        });
        if (!e.ok()) return e;
      }
      return {};
    });
    // The function returns a value, so a fatal ASSERT, which expands to a bare return, would not
    // compile here. After a read error the caller gets the text collected so far and the test is
    // marked as failed.
    EXPECT_OK(err);
    return out;
  }
};

TEST_F(StoreProjectUpdate, EveryProjectNameColumnIsRenamed) {
  // The schema holds no project-name column the rename would miss.
  std::set<std::pair<std::string, std::string>> listed, found;
  for (const auto& col : projectNameColumns()) listed.emplace(col.table, col.column);
  ASSERT_TRUE(store_->readTx([&](Tx& tx) -> Error {
    for (auto table : tableNames()) {
      auto st = tx.query("SELECT name FROM pragma_table_info(?)", table);
      if (!st) return st.error();
      auto e = st->each([&](const Row& row) -> Error {
        auto name = row.text(0);
        if (name == "project" || name == "target_project") found.emplace(std::string(table), name);
        return {};
      });
      if (!e.ok()) return e;
    }
    return {};
  }).ok());
  // Equality works in both directions: a new schema column missing from the list fails, and so
  // does a listed column that the schema lacks. Detection goes by the two column names tested
  // above, so a project column with another name must be added there too.
  EXPECT_EQ(found, listed);
  // A listed table also needs a template, otherwise seed would leave it empty and the counts below
  // would fail.
  for (const auto& [table, column] : listed) EXPECT_EQ(kRowFor.count(table), 1u) << table;

  seed("alpha", "1");
  seed("other", "2");
  exec("UPDATE mem_record SET deleted_at = 'x' WHERE project = 'alpha'");  // trashed records move as well
  // The seeded live proposal is swapped for a trashed one, which keeps the count at one row while
  // showing that trashed proposals follow the rename.
  exec("DELETE FROM mem_topic_proposal WHERE project = 'alpha'");
  exec("INSERT INTO mem_topic_proposal(project, name, created_at, deleted_at) VALUES('alpha', 'gone', 't', 'x')");
  // Leftovers of an earlier project under the new name: replaced where the
  // table keeps one row per subject, refused elsewhere (checked below).
  for (auto table : {"mem_version", "mem_snap", "mem_seen"}) exec(withNames(kRowFor.at(table), "beta", "old"));

  // The id 999 differs from the stored 101 so that the check below can tell whether the update
  // wrote it.
  auto renamed = makeProject("beta", "999");
  renamed.path = "/new/path";
  renamed.tuning = {"pre", true, "suf", false, 3, true};
  renamed.brain = {"/vault", "external", std::vector<std::string>{"docs"}, true};
  ASSERT_OK(store::Projects(*store_).UpdateProject("alpha", renamed));

  // One row under beta proves two things: alpha's row moved, and in the three tables given
  // leftovers the old row went away. Their keys differ, as with a1 and aold in mem_snap, so a
  // rename that kept both would count 2.
  for (const auto& col : projectNameColumns()) {
    SCOPED_TRACE(std::string(col.table));
    EXPECT_EQ(rowsNaming(col, "alpha"), 0);
    EXPECT_EQ(rowsNaming(col, "beta"), 1);
    EXPECT_EQ(rowsNaming(col, "other"), 1);
  }
  // Key old gave the leftover version the body vold, while alpha's own row has v1. This confirms
  // that the leftover is the one that was dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mem_version WHERE body = 'vold'"), 0);
  // Both jobs are seeded at revision 4. The rename raises the moved job to 5 and leaves the job of
  // the other project alone.
  EXPECT_EQ(count("SELECT revision FROM scheduler_job WHERE id = 'j1'"), 5);
  EXPECT_EQ(count("SELECT revision FROM scheduler_job WHERE id = 'j2'"), 4);

  auto p = store::Projects(*store_).Project("beta");
  ASSERT_OK(p);
  EXPECT_EQ(p->id, "101");  // id and creation time never change
  EXPECT_EQ(p->created_at, kT0);
  EXPECT_EQ(p->path, "/new/path");
  EXPECT_EQ(p->tuning.prompt_prefix, "pre");
  EXPECT_EQ(p->tuning.remind_every, 3);
  EXPECT_EQ(p->brain.brain_mode, "external");
  EXPECT_EQ(p->brain.published_dirs, (ipc::StringList{{"docs"}}));
  EXPECT_TRUE(store::Projects(*store_).Project("alpha").error().is(ErrNotFound));

  // The moved conflict is in the renamed project's queue.
  auto conflicts = store::MemProposals(*store_).MemConflicts("beta", "pending");
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(conflicts->size(), 1u);
  EXPECT_TRUE(store::MemProposals(*store_).MemConflicts("alpha", "")->empty());
}

// Trees are saved for names that have no project row yet, which is how a stale tree at the
// destination is set up.
TEST_F(StoreProjectUpdate, RenameCarriesTheTopicTree) {
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("alpha", R"([{"id":"a"}])"));
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("beta", R"([{"id":"stale"}])"));
  ASSERT_OK(store::Projects(*store_).UpdateProject("alpha", makeProject("beta", "")));
  EXPECT_EQ(*store::Settings(*store_).Setting("mem.topics:beta", ""), R"([{"id":"a"}])");
  // The tree is moved rather than copied, so nothing stays under the old key.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mem.topics:alpha'"), 0);

  // A project without a tree of its own clears the destination's stale tree.
  ASSERT_OK(store::Projects(*store_).AddProject(makeProject("gamma", "102")));
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("delta", "[]"));
  ASSERT_OK(store::Projects(*store_).UpdateProject("gamma", makeProject("delta", "")));
  // Only beta's tree is left: gamma never had one, and delta's stale tree was cleared by the
  // rename.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'mem.topics:%'"), 1);

  // Names that differ only in surrounding blanks share the tree key: the
  // project keeps its tree.
  ASSERT_OK(store::Projects(*store_).UpdateProject("beta", makeProject(" beta ", "")));
  // Old and new name both lead to the key mem.topics:beta. Clearing the destination or deleting
  // the old key as in an ordinary rename would therefore erase the project's only tree.
  EXPECT_EQ(*store::Settings(*store_).Setting("mem.topics:beta", ""), R"([{"id":"a"}])");
}

TEST_F(StoreProjectUpdate, UpdateWithoutRenameTouchesOnlyTheRow) {
  seed("alpha", "1");
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("alpha", "[]"));
  auto before = dump();
  // The id 555 must be ignored, as the last check shows by finding 101 again.
  auto same = makeProject("alpha", "555");
  same.path = "/moved";
  ASSERT_OK(store::Projects(*store_).UpdateProject("alpha", same));
  auto after = dump();
  // Guards the comparison below: if the dump missed the path change, equal tails would prove
  // nothing.
  EXPECT_NE(before, after);
  // Only the projects row differs.
  auto otherTables = [](const std::string& d) { return d.substr(d.find("project_note:")); };
  // Dumps follow the order of tableNames(), and the cut keeps everything from the project_note
  // section onwards. The projects section has to come earlier in that order, so rearranging the
  // table list affects this check.
  EXPECT_EQ(otherTables(before), otherTables(after));
  EXPECT_EQ(store::Projects(*store_).Project("alpha")->path, "/moved");
  EXPECT_EQ(store::Projects(*store_).Project("alpha")->id, "101");
}

TEST_F(StoreProjectUpdate, RefusedUpdatesChangeNothing) {
  // Gives alpha rows in the dependent tables, so that a partly applied rename would be visible in
  // the dump.
  seed("alpha", "1");
  ASSERT_OK(store::Projects(*store_).AddProject(makeProject("taken", "102")));

  struct Case {
    const char* name;
    std::string setup;  // SQL run before the call
    std::string old_name;
    std::string new_name;
    std::string message;
    // Null means that only the message is checked, not the kind of error.
    const Error* sentinel;
  };
  // Setup rows stay in place for later cases, so each case that adds rows uses a destination of
  // its own: beta, gamma or delta. A trashed proposal is enough to block a rename. In the last
  // case the thread th1 equals the one seeded for alpha with key 1, so moving alpha's job would
  // leave delta with two pending jobs for the same thread.
  const std::vector<Case> cases = {
      {"missing project", "", "nobody", "x", "project nobody: not found", &ErrNotFound},
      {"name taken", "", "alpha", "taken", "update project alpha: ", nullptr},
      {"blank name", "", "alpha", " \t", "update project alpha: project name is blank", nullptr},
      {"trashed proposal under the new name",
       "INSERT INTO mem_topic_proposal(project, name, created_at, deleted_at) VALUES('beta', 'n', 't', 'x')", "alpha",
       "beta", "project still has memory: destination project name beta has 1 orphan memory rows",
       &ErrProjectHasMemory},
      {"live record under the new name", "INSERT INTO mem_record(topic, project, created_at) VALUES('T', 'gamma', 't')",
       "alpha", "gamma", "project still has memory: destination project name gamma has 1 orphan memory rows",
       &ErrProjectHasMemory},
      {"pending zalo job under the new name",
       "INSERT INTO zalo_memory_job(id, project, thread_id, first_event_id, last_event_id, event_count, status, "
       "created_at, updated_at) VALUES('zz', 'delta', 'th1', 1, 1, 1, 'pending', 't', 't')",
       "alpha", "delta", "update zalo memory jobs of project alpha: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) exec(c.setup);
    // Taken after the setup SQL, so the comparison covers only what the refused call did.
    auto before = dump();
    auto err = store::Projects(*store_).UpdateProject(c.old_name, makeProject(c.new_name, ""));
    ASSERT_FALSE(err.ok());
    // Only the beginning is compared, because some messages end in detail from a lower layer.
    EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(err.is(*c.sentinel));
    }
    // Whatever the update had already written when it failed must have been rolled back.
    EXPECT_EQ(dump(), before);
  }
}

// Unlike a trashed proposal, a trashed record under the new name does not block the rename. The
// record keeps its deletion mark and now belongs to the renamed project.
TEST_F(StoreProjectUpdate, RenameOntoTrashedRecordsAdoptsThem) {
  exec("INSERT INTO mem_record(topic, project, created_at, deleted_at) VALUES('T', 'beta', 't', 'x')");
  ASSERT_OK(store::Projects(*store_).UpdateProject("alpha", makeProject("beta", "")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mem_record WHERE project = 'beta' AND deleted_at = 'x'"), 1);
}

TEST_F(StoreProjectUpdate, RefusedRemovalLeavesEveryTableUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string project;
    std::string message;
    const Error* sentinel;
  };
  // The order of cases matters, since rows pile up. Sessions are checked before existence, so
  // ghost is refused for its session although no such project is stored. The later cases delete
  // all sessions first to get past that check, and one record plus one proposal then give the 2
  // memory rows in the message.
  const std::vector<Case> cases = {
      {"an exited session", {withNames(kRowFor.at("sessions"), "alpha", "1")}, "alpha",
       "project still has sessions: project alpha has 1 sessions", &ErrProjectHasSessions},
      {"sessions of a missing project", {withNames(kRowFor.at("sessions"), "ghost", "2")}, "ghost",
       "project still has sessions: project ghost has 1 sessions", &ErrProjectHasSessions},
      {"a live record and a pending proposal",
       {"DELETE FROM sessions", withNames(kRowFor.at("mem_record"), "alpha", "1"),
        withNames(kRowFor.at("mem_topic_proposal"), "alpha", "1")},
       "alpha", "project still has memory: project alpha has 2 memory rows", &ErrProjectHasMemory},
      {"no such project", {"DELETE FROM sessions"}, "nobody", "project nobody: not found", &ErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& sql : c.setup) exec(sql);
    // These rows do not count as memory that blocks a removal, so the expected numbers stay the
    // same. They are there to show that a refused removal does not clear them either. The case
    // name serves as key, which separates the two cases that both use alpha.
    for (auto table : {"mem_version", "mem_snap", "mem_seen", "mem_conflict", "project_note"}) {
      exec(withNames(kRowFor.at(table), c.project, c.name));
    }
    auto before = dump();
    auto err = store::Projects(*store_).RemoveProject(c.project);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.message);
    EXPECT_TRUE(err.is(*c.sentinel));
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(StoreProjectUpdate, RemovalDeletesTheProjectsMemoryLeftovers) {
  seed("alpha", "1");
  seed("other", "2");
  // A session, a live record or a live proposal would each make the removal fail, so the session
  // is deleted and the other two are trashed first.
  exec("DELETE FROM sessions WHERE project = 'alpha'");
  exec("UPDATE mem_record SET deleted_at = 'x' WHERE project = 'alpha'");
  exec("UPDATE mem_topic_proposal SET deleted_at = 'x' WHERE project = 'alpha'");
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("alpha", "[]"));
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("other", "[]"));

  ASSERT_OK(store::Projects(*store_).RemoveProject("alpha"));
  EXPECT_TRUE(store::Projects(*store_).Project("alpha").error().is(ErrNotFound));

  // Sessions were deleted above; the rest by the removal.
  const std::set<std::string> deleted = {"sessions",   "mem_version",  "mem_snap",    "mem_seen",
                                         "mem_record", "mem_conflict", "project_note"};
  for (const auto& col : projectNameColumns()) {
    SCOPED_TRACE(std::string(col.table));
    // Tables outside the set, such as runs, scheduler_job and operation_item, keep their row for
    // alpha after the project is gone.
    EXPECT_EQ(rowsNaming(col, "alpha"), deleted.count(std::string(col.table)) ? 0 : 1);
    EXPECT_EQ(rowsNaming(col, "other"), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mem.topics:alpha'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mem.topics:other'"), 1);
  // The shared tree is no project's: removing a blank-named one keeps it.
  ASSERT_OK(store::MemSnapshots(*store_).SaveMemTopics("", "[]"));
  // AddProject accepts a blank name, although UpdateProject refuses to rename to one.
  ASSERT_OK(store::Projects(*store_).AddProject(makeProject(" ", "103")));
  ASSERT_OK(store::Projects(*store_).RemoveProject(" "));
  // Trimmed, the blank name leaves no suffix and points at the bare key mem.topics, which holds
  // the shared tree. Removal has to skip the tree for such a name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'mem.topics'"), 1);
  // The trashed proposal stays, keeping its name taken.
  EXPECT_EQ(store::MemProposals(*store_).RejectedMemTopicProposals("alpha")->size(), 1u);
}

}  // namespace
}  // namespace tv::store
