/*
 * Checks the projects side of the store through its public calls and, in parallel, through the raw
 * column text. Rows go in with AddProject and come back through Project, List and the two
 * counters. Where a test needs a row that AddProject would not write, it damages or inserts one
 * with direct SQL. Error texts are compared by prefix when they end in detail that may vary, and
 * in full when the wording is fixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/projects.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// The fraction uses nine different digits, so a time cut to micro- or milliseconds on its way
// through the database would not compare equal.
const Time kProjectT0 = Time::fromUnix(1741064767, 123456789);

// An empty id asks AddProject to draw one. The path follows the name, so "alpha" gets
// "/work/alpha".
store::Project projectRow(const std::string& name, const std::string& id = "") {
  return test::projectRow(name, "/work/" + name, kProjectT0, id);
}

class StoreProjects : public test::StoreFixture {
 protected:
  // A fatal assertion ends the function it stands in, so a failed insert is reported here while
  // the calling test carries on.
  void add(const store::Project& p) {
    auto err = store::Projects(*store_).AddProject(p);
    ASSERT_OK(err);
  }
};

TEST_F(StoreProjects, AddDrawsOrKeepsTheIdAndReadsBack) {
  auto full = projectRow("alpha", "512");
  full.brain = {"/vault/alpha", "managed", std::vector<std::string>{"docs", "Ghi chú"}, true};
  // Values are matched by position, from prompt_prefix to smart_remind. The flags can be swapped
  // without a compile error, so keep this in step with the field order.
  full.tuning = {"before", true, "after", true, 12, false};
  add(full);
  add(projectRow("beta"));

  auto a = store::Projects(*store_).Project("alpha");
  ASSERT_OK(a);
  EXPECT_EQ(a->id, "512");
  EXPECT_EQ(a->path, "/work/alpha");
  EXPECT_EQ(a->created_at, kProjectT0);
  EXPECT_EQ(a->brain.brain_root, "/vault/alpha");
  EXPECT_EQ(a->brain.brain_mode, "managed");
  EXPECT_EQ(a->brain.published_dirs, (ipc::StringList{{"docs", "Ghi chú"}}));
  EXPECT_TRUE(a->brain.legacy_read_raw);
  EXPECT_EQ(a->tuning.prompt_prefix, "before");
  EXPECT_TRUE(a->tuning.prompt_prefix_on);
  EXPECT_EQ(a->tuning.prompt_suffix, "after");
  EXPECT_TRUE(a->tuning.prompt_suffix_on);
  EXPECT_EQ(a->tuning.remind_every, 12);
  EXPECT_FALSE(a->tuning.smart_remind);
  EXPECT_EQ(text("SELECT published_dirs FROM projects WHERE name = 'alpha'"), R"(["docs","Ghi chú"])");
  EXPECT_EQ(text("SELECT created_at FROM projects WHERE name = 'alpha'"), "2025-03-04T05:06:07.123456789Z");

  auto b = store::Projects(*store_).Project("beta");
  ASSERT_OK(b);
  // The length is asserted first so that the range checks below look at a three-digit number. A
  // drawn id such as "099" would fail the lower bound.
  ASSERT_EQ(b->id.size(), 3u);
  EXPECT_GE(std::stoi(b->id), 100);
  EXPECT_LE(std::stoi(b->id), 999);
  // A draw that ignored ids already taken would fail here only now and then, not on each run.
  EXPECT_NE(b->id, "512");
  // A null list and an empty one both count as "no folders" to the caller, but the column itself
  // must hold "[]".
  EXPECT_TRUE(!b->brain.published_dirs || b->brain.published_dirs->empty());
  EXPECT_EQ(text("SELECT published_dirs FROM projects WHERE name = 'beta'"), "[]");

  // The id is new, so the clash comes from the name. The stored id is read again afterwards to
  // show that the first row was not overwritten.
  auto dup = store::Projects(*store_).AddProject(projectRow("alpha", "777"));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.message().starts_with("insert project alpha: ")) << dup.message();
  EXPECT_FALSE(dup.is(ErrNotFound));
  EXPECT_EQ(store::Projects(*store_).Project("alpha")->id, "512");

  // Lookup by name is case-sensitive: "Alpha" does not find "alpha".
  auto missing = store::Projects(*store_).Project("Alpha");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "project Alpha: not found");
}

TEST_F(StoreProjects, ListIsByteOrdered) {
  auto empty = store::Projects(*store_).List();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // UTF-8 bytes decide the order: B is 0x42, Z 0x5A, a 0x61, b 0x62, and đ begins with 0xC4.
  // Sorting without regard to case would put "alpha" first.
  for (const char* name : {"beta", "Zeta", "alpha", "Beta", "đà lạt"}) add(projectRow(name));
  auto all = store::Projects(*store_).List();
  ASSERT_OK(all);
  std::vector<std::string> names;
  for (const auto& p : *all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Zeta", "alpha", "beta", "đà lạt"}));
}

TEST_F(StoreProjects, UndecodableRowsFailTheRead) {
  struct Case {
    std::string name;
    // The SET part of an UPDATE, pasted into the statement as it stands.
    std::string update;
    std::string want;  // message of Project("alpha") after the prefix "select project alpha: "
  };
  const std::vector<Case> cases = {
      {"dirs not JSON", "published_dirs = '[docs'", "decode project alpha published dirs: "},
      {"dirs not strings", "published_dirs = '[1, 2]'", "decode project alpha published dirs: "},
      {"dirs an object", "published_dirs = '{}'", "decode project alpha published dirs: "},
      // The folder list is decoded before the time.
      {"both bad", "published_dirs = 'x', created_at = 'never'", "decode project alpha published dirs: "},
      {"time", "created_at = 'never'", "parse project alpha created_at: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty table lets the same name and id be inserted again, and makes the
    // damaged row the only one that List can meet.
    exec("DELETE FROM projects");
    add(projectRow("alpha", "100"));
    exec("UPDATE projects SET " + c.update + " WHERE name = 'alpha'");

    auto one = store::Projects(*store_).Project("alpha");
    ASSERT_FALSE(one);
    EXPECT_FALSE(one.error().is(ErrNotFound));
    EXPECT_TRUE(one.error().message().starts_with("select project alpha: " + c.want)) << one.error().message();
    // One bad row fails the whole list instead of being dropped. The inner text is the same as for
    // the single read; only the prefix differs.
    auto all = store::Projects(*store_).List();
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().message().starts_with("scan project: " + c.want)) << all.error().message();
  }

  // An old row whose folder list is empty text reads as no folders.
  exec("UPDATE projects SET published_dirs = '', created_at = '2025-03-04T05:06:07Z' WHERE name = 'alpha'");
  // The row left by the last loop pass still had 'never' as its time, which is why the update
  // repairs created_at too. The new value has no fraction and must parse as well.
  auto p = store::Projects(*store_).Project("alpha");
  ASSERT_OK(p);
  EXPECT_TRUE(!p->brain.published_dirs || p->brain.published_dirs->empty());
}

TEST_F(StoreProjects, CountsOfSessionsAndLiveMemory) {
  add(projectRow("alpha"));
  exec("INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, log_path, created_at, updated_at) "
       "VALUES ('1001', 'alpha', 'claude', '/w', '', 'exited', '/l', 'x', 'x'), "
       "('1002', 'alpha', 'codex', '/w', '', 'running', '/l', 'x', 'x'), "
       "('1003', 'beta', 'codex', '/w', '', 'running', '/l', 'x', 'x')");
  // Status does not matter: the exited session 1001 and the running 1002 both count.
  auto n = store::Projects(*store_).CountSessionsInProject("alpha");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  // A project without sessions gives zero, not an error.
  n = store::Projects(*store_).CountSessionsInProject("gamma");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  auto m = store::Projects(*store_).CountProjectMemory("alpha");
  ASSERT_OK(m);
  EXPECT_EQ(*m, 0);

  // Trashed records and proposals do not count; other projects' do not either.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"alpha", ""}, {"alpha", ""}, {"alpha", "2025-03-04T05:06:07.000000000Z"}, {"beta", ""}};
  // Empty deleted_at text marks a live row; a time there marks a trashed one.
  for (const auto& [project, deleted] : records) {
    exec("INSERT INTO mem_record(topic, project, deleted_at, created_at) VALUES ('t', '" + project + "', '" + deleted +
         "', 'x')");
  }
  exec("INSERT INTO mem_topic_proposal(project, name, deleted_at, created_at) VALUES ('alpha', 'p1', '', 'x'), "
       "('alpha', 'p2', '2025-03-04T05:06:07.000000000Z', 'x'), ('beta', 'p1', '', 'x')");
  // Two live records plus the live proposal p1 make 3; p2 is trashed and the beta rows belong
  // elsewhere.
  m = store::Projects(*store_).CountProjectMemory("alpha");
  ASSERT_OK(m);
  EXPECT_EQ(*m, 3);
}

}  // namespace
}  // namespace tv::store
