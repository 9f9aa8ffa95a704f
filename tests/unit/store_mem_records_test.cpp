/*
 * Exercises the record side of the memory store against a real database, plus the pure text
 * helpers beneath it. Records go in either through AddProjectMemRecord, which trims, cuts and
 * checks topics against a project's tree, or straight into the table when a test needs chosen ids
 * or trashed rows. Listings, counts and seen marks are then read back through MemQuery, and raw
 * SQL confirms what was really written. The fixture supplies the store and one project, "proj",
 * whose tree the default helpers rely on. Steps inside a test build on each other, so the expected
 * ids and counts hold only in the written order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "store/mem_fold.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

using Counts = std::map<std::string, int64_t>;
using Ids = std::vector<int64_t>;

// The topic argument may name several branches, one per line, and one add then stores a row for
// each. The default project is the one SetUp creates, so a bare rec("a", "p") passes the project
// and tree checks.
store::MemRecord rec(std::string topic, std::string prompt, std::string answer = "", std::string batch = "",
                   std::string project = "proj") {
  store::MemRecord r;
  r.topic = std::move(topic);
  r.prompt = std::move(prompt);
  r.answer = std::move(answer);
  r.batch = std::move(batch);
  r.project = std::move(project);
  return r;
}

// Fields other than the project keep their defaults, which list live records. An empty project is
// a real filter: it selects records stored with no project, not records from everywhere.
MemQuery query(std::string project = "proj") {
  MemQuery q;
  q.project = std::move(project);
  return q;
}

// Helpers that write rows skip the store's own checks on purpose, while those that read go through
// its public calls. That lets a test set up a state an add would refuse, such as a topic outside
// the tree, and still see it as callers do.
class StoreMemRecords : public test::StoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp would return from that function alone. Wrapping it stops
    // here too, before project() uses the store.
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    // The second name is stored with spaces around it, yet TreeChoice adds to "b" and succeeds, so
    // names in the tree are compared trimmed. The accented last name serves the search test.
    project("proj", R"([{"id":"t1","name":"a"},{"id":"t2","name":" b ","depth":1},{"id":"t3","name":"c"},)"
                    R"({"id":"t4","name":"d"},{"id":"t5","name":"e"},{"id":"t6","name":"f"},)"
                    R"({"id":"t7","name":"Đường Phố"}])");
  }

  // A projects row and, when given, its own topic tree (written as a
  // settings row directly: the tree's own writer belongs to another group).
  void project(const std::string& name, const std::string& tree = "") {
    // The name is pasted into the statement text, so it must hold no single quote.
    exec("INSERT INTO projects(name, path, created_at) VALUES('" + name + "', '/p', '2025-01-01T00:00:00Z')");
    // With no tree given, no settings row exists for the project, which is how TreeChoice gets a
    // project that falls back to the shared tree.
    if (!tree.empty()) setTree("mem.topics:" + name, tree);
  }
  // Key and value are bound as parameters, so JSON full of quotes needs no escaping, and OR
  // REPLACE lets a test set the same key twice.
  void setTree(const std::string& key, const std::string& value) {
    auto err = store_->writeTx([&](Tx& tx) -> Error {
      auto r = tx.exec("INSERT OR REPLACE INTO settings(key, value, updated_at) VALUES(?, ?, 'x')", key, value);
      return r ? Error() : r.error();
    });
    ASSERT_OK(err);
  }
  // A record row with a chosen id, as older writers or earlier adds left it.
  void row(int64_t id, const std::string& project, const std::string& topic, bool deleted = false,
           const std::string& batch = "") {
    // Nothing is trimmed or looked up here, so " proj " and the unknown topic "t" go in as given.
    // The fixed search text 'p' is what a later query with find "p" matches.
    auto err = store_->writeTx([&](Tx& tx) -> Error {
      auto r = tx.exec(
          "INSERT INTO mem_record(id, topic, prompt, project, batch, search_text, created_at, deleted_at) "
          "VALUES(?, ?, 'p', ?, ?, 'p', '2025-01-01T00:00:00.000000000Z', ?)",
          id, topic, project, batch, deleted ? "2025-01-02T00:00:00.000000000Z" : "");
      // An empty deleted_at marks a live row, and a time puts it in the trash.
      return r ? Error() : r.error();
    });
    ASSERT_OK(err);
  }
  // Keeps the order List returns, so comparisons also check that the highest id comes first. A
  // failed listing is reported and gives an empty result instead of being dereferenced.
  Ids ids(const MemQuery& q) {
    auto list = store::MemRecords(*store_).List(q);
    EXPECT_OK(list);
    Ids out;
    if (list) {
      for (auto& r : *list) out.push_back(r.id);
    }
    return out;
  }
  // The store fills the map passed to it and returns just an error. A topic without matching
  // records has no entry, so expected maps never list a zero.
  Counts counts(const MemQuery& q) {
    Counts out;
    auto err = store::MemRecords(*store_).MemRecordCounts(q, out);
    EXPECT_OK(err);
    return out;
  }
  Counts unread(const MemQuery& q) {
    Counts out;
    auto err = store::MemRecords(*store_).MemUnreadCounts(q, out);
    EXPECT_OK(err);
    return out;
  }
  // Returns the mark as text. A missing row reads as "<no row>", which keeps "no mark" apart from
  // a mark of 0.
  std::string seen(const std::string& project, const std::string& topic) {
    return text("SELECT seen_id FROM mem_seen WHERE project = '" + project + "' AND topic = '" + topic + "'");
  }
};

// A case with an empty error must split into exactly the wanted names, and one with an error must
// fail. Lines are trimmed, blank ones dropped and repeats merged, keeping the first position.
TEST(MemTopics, SplitTopics) {
  // This name and the one ending in "z" differ only at character 201. Both are cut to 200
  // characters plus "…", and one survives, so repeats have to be judged after the cut.
  const std::string long201 = std::string(200, 'x') + "y";
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;
  };
  // The limit of five counts distinct names: the case of seven lines a to f and a again reports 6,
  // not 7. Going over it is an error, not a silent cut to the first five.
  const std::vector<Case> cases = {
      {"a\n\n  a  \nb", {"a", "b"}, ""},
      {"a\r\nb\t\n", {"a", "b"}, ""},
      {long201 + "\n" + std::string(200, 'x') + "z", {std::string(200, 'x') + "…"}, ""},
      {"a\nb\nc\nd\ne", {"a", "b", "c", "d", "e"}, ""},
      {"a\nb\nc\nd\ne\nf\na", {}, "bản ghi bộ nhớ không hợp lệ: 6 nhánh cho một bản ghi, trần 5 — đừng rải cho đủ"},
      {" \n\n\t", {}, "bản ghi bộ nhớ không hợp lệ: thiếu nhánh"},
      {"", {}, "bản ghi bộ nhớ không hợp lệ: thiếu nhánh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = splitTopics(c.text);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The sentinel tells callers what kind of failure this is, while the message adds the
      // detail, so both are checked.
      EXPECT_TRUE(got.error().is(ErrInvalidMemRecord));
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(MemTopics, FoldIgnoresCaseAndVietnameseDiacritics) {
  // The size agrees with the cases below: 17 forms of a, 11 of e, 5 of i, 17 of o, 11 of u and 5
  // of y make 66, and đ is the last one.
  EXPECT_EQ(memFoldLetters().size(), 67u);
  struct Case {
    std::string in, want;
  };
  // The stray byte \xff is not valid UTF-8 and comes back as the replacement character, bytes EF
  // BF BD, so folded text stays valid. The characters % and _ pass through unchanged, which leaves
  // their literal treatment to the search.
  const std::vector<Case> cases = {
      {"Đường Phố", "duong pho"},
      {"PHỐ phở Phờ", "pho pho pho"},
      {"ÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬ", std::string(17, 'a')},
      {"ÈÉẺẼẸÊỀẾỂỄỆ ÌÍỈĨỊ ỲÝỶỸỴ", "eeeeeeeeeee iiiii yyyyy"},
      {"ÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢ ÙÚỦŨỤƯỪỨỬỮỰ", std::string(17, 'o') + " " + std::string(11, 'u')},
      {"50% A_B \xff", "50% a_b \xEF\xBF\xBD"},
      {"Straße ÇÑ", "straße çñ"},  // letters outside the table only lose their case
      {"pho\xCC\x81", "pho\xCC\x81"},  // decomposed sequences are not in the table
  };
  for (const auto& c : cases) EXPECT_EQ(memFold(c.in), c.want) << c.in;
  // The four parts are folded and joined with single spaces, in argument order.
  EXPECT_EQ(memSearchText("Nhánh", "Hỏi", "Đáp", "Thẻ"), "nhanh hoi dap the");
  // Nine words go in and eight come out: "chín" is dropped. Runs of spaces, tabs and line breaks
  // separate words like one space.
  EXPECT_EQ(memSearchTerms("  Một  hai\tba\nbốn năm sáu bảy tám chín "),
            (std::vector<std::string>{"mot", "hai", "ba", "bon", "nam", "sau", "bay", "tam"}));
}

// One padded, overlong record is stored and read back, then a table of bad ones is refused. Read
// the limits as characters kept before the "…" is added.
TEST_F(StoreMemRecords, NormalisesAndRefuses) {
  // The prompt has 20001 letters inside padding and must come back as 20000 letters plus "…".
  // Cutting before trimming would spend two of those places on the leading spaces.
  auto r = rec("  a  ", "  " + std::string(20001, 'q') + "  ", " answer ");
  // This title and the overlong source fields each sit one character past their limit: 121 against
  // 120, 41 against 40 and 301 against 300. An off-by-one in a cut would show.
  r.title = std::string(121, 't');
  r.tags = " tag ";
  r.sid = " 1234 ";
  r.batch = " b1 ";
  r.project = " proj ";
  r.source_kind = std::string(41, 'k');
  r.source_account_id = " acc ";
  r.source_thread_id = std::string(301, 'h');
  r.source_first_event_id = 5;
  r.source_last_event_id = 9;
  auto got = store::MemRecords(*store_).AddProjectMemRecord(r);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  auto m = store::MemRecords(*store_).MemRecordByID(got->front());
  ASSERT_OK(m);
  EXPECT_EQ(m->topic, "a");
  EXPECT_EQ(m->prompt, std::string(20000, 'q') + "…");
  EXPECT_EQ(m->answer, "answer");
  EXPECT_EQ(m->title, std::string(120, 't') + "…");
  EXPECT_EQ(m->tags, "tag");
  EXPECT_EQ(m->sid, "1234");
  EXPECT_EQ(m->batch, "b1");
  EXPECT_EQ(m->project, "proj");
  EXPECT_EQ(m->source_kind, std::string(40, 'k') + "…");
  EXPECT_EQ(m->source_account_id, "acc");
  EXPECT_EQ(m->source_thread_id, std::string(300, 'h') + "…");
  EXPECT_EQ(m->source_first_event_id, 5);
  EXPECT_EQ(m->source_last_event_id, 9);
  // A record stored alone belongs to no group, which is written as 0 and not as its own id.
  EXPECT_EQ(m->group_id, 0);
  EXPECT_FALSE(m->deleted_at);
  EXPECT_FALSE(m->created_at.isZero());
  // Thirty characters is the full form with nine fraction digits and a final Z. Since the width is
  // fixed, comparing such strings as text also orders them by time.
  EXPECT_EQ(text("SELECT length(created_at) FROM mem_record"), "30");

  struct Case {
    store::MemRecord r;
    const Error* sentinel;
    std::string message;
  };
  // Title and tags do not count as content, so a record whose prompt and answer are both blank is
  // refused even with these two set.
  auto blank = rec("a", "  ", "\n");
  blank.title = "title";
  blank.tags = "tags";
  // In "a\nA" the first branch is valid and the second is not, because tree names are matched with
  // their case. The whole add fails, and the row count at the end shows that no row for "a" was
  // left behind.
  const std::vector<Case> cases = {
      {blank, &ErrInvalidMemRecord, "bản ghi bộ nhớ không hợp lệ: rỗng cả hai phía"},
      {rec("\n", "p"), &ErrInvalidMemRecord, "bản ghi bộ nhớ không hợp lệ: thiếu nhánh"},
      {rec("a", "p", "", "", "  "), &ErrNotFound, "project rỗng: not found"},
      {rec("a", "p", "", "", "ghost"), &ErrNotFound, "project ghost: not found"},
      {rec("a\nA", "p"), &ErrTopicNotInTree,
       "nhánh không có trong cây chủ đề: nhánh \"A\" không có trong cây"},
      {rec("a\nzz\"q", "p"), &ErrTopicNotInTree,
       "nhánh không có trong cây chủ đề: nhánh \"zz\\\"q\" không có trong cây"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto res = store::MemRecords(*store_).AddProjectMemRecord(c.r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is(*c.sentinel));
    EXPECT_EQ(res.error().message(), c.message);
  }
  // Just the first, valid record remains after all the refusals.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_record"), "1");
}

// Which tree an add is checked against depends on the project's settings row. A missing or blank
// row means the shared tree, and a row that cannot be parsed does not.
TEST_F(StoreMemRecords, TreeChoice) {
  project("shared-user");
  project("broken", "{not json");
  project("blank", "   ");
  setTree("mem.topics", R"([{"id":"s1","name":"shared"}])");
  struct Case {
    std::string project, topic;
    bool ok;
  };
  // "quickNOTE" is accepted although neither tree names it, even for the project with the broken
  // row, where "shared" is refused. Its case matters: "quicknote" fails.
  const std::vector<Case> cases = {
      {"shared-user", "shared", true},  {"shared-user", "a", false},     {"shared-user", "quickNOTE", true},
      {"blank", "shared", true},        {"broken", "quickNOTE", true},   {"broken", "shared", false},
      {"proj", "Đường Phố", true},      {"proj", "b", true},             {"proj", "shared", false},
      {"proj", "quicknote", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.topic);
    auto res = store::MemRecords(*store_).AddProjectMemRecord(rec(c.topic, "p", "", "", c.project));
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message());
    // The error may be read only when the result holds no value, so an unexpected success is left
    // to the check above.
    if (!res && !c.ok) {
      EXPECT_TRUE(res.error().is(ErrTopicNotInTree));
    }
  }
}

// Rows made by one add across several branches form a group that goes to the trash and comes back
// as a unit, whichever member is named.
TEST_F(StoreMemRecords, MultiBranchGroupTrashAndRestore) {
  auto got = store::MemRecords(*store_).AddProjectMemRecord(rec("a\nb\nc", "shared prompt", "answer"));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u);
  const Ids want{(*got)[0], (*got)[0] + 1, (*got)[0] + 2};
  EXPECT_EQ(*got, want);
  for (int64_t id : *got) {
    auto m = store::MemRecords(*store_).MemRecordByID(id);
    ASSERT_TRUE(m);
    // The group id is the id of the first row, so that row also points at itself.
    EXPECT_EQ(m->group_id, want[0]);
  }
  // The three rows share one creation time, taken once for the add and not per row.
  EXPECT_EQ(text("SELECT COUNT(DISTINCT created_at) FROM mem_record"), "1");
  auto single = store::MemRecords(*store_).AddProjectMemRecord(rec("a", "alone"));
  ASSERT_TRUE(single);

  // Deleting the middle row must take the other two with it, while the record added separately
  // stays live.
  ASSERT_OK(store::MemRecords(*store_).DeleteMemRecord(want[1]));
  for (int64_t id : want) {
    auto m = store::MemRecords(*store_).MemRecordByID(id);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->deleted_at.has_value()) << id;
  }
  EXPECT_FALSE(store::MemRecords(*store_).MemRecordByID(single->front())->deleted_at);
  EXPECT_EQ(ids(query()), (Ids{single->front()}));
  auto trash = query();
  trash.deleted = true;
  EXPECT_EQ(ids(trash), (Ids{want[2], want[1], want[0]}));

  // Restoring through the last row, a different one from the row deleted, brings the whole group
  // back.
  ASSERT_OK(store::MemRecords(*store_).RestoreMemRecord(want[2]));
  EXPECT_EQ(ids(query()), (Ids{single->front(), want[2], want[1], want[0]}));
  EXPECT_TRUE(ids(trash).empty());

  // Unknown ids change nothing and succeed; deleting a lone record leaves the rest.
  EXPECT_OK(store::MemRecords(*store_).DeleteMemRecord(99999));
  EXPECT_OK(store::MemRecords(*store_).RestoreMemRecord(99999));
  ASSERT_OK(store::MemRecords(*store_).DeleteMemRecord(single->front()));
  EXPECT_EQ(ids(query()).size(), 3u);
  auto gone = store::MemRecords(*store_).MemRecordByID(99999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found");
}

// Within a batch, a branch that already has the record is skipped. The answer takes no part in
// that comparison: "another answer" is still a duplicate.
TEST_F(StoreMemRecords, DuplicateBatchAdds) {
  auto first = store::MemRecords(*store_).AddProjectMemRecord(rec("a\nb", "p", "x", "batch-1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  auto second = store::MemRecords(*store_).AddProjectMemRecord(rec("a\nb", "p", "another answer", "batch-1"));
  ASSERT_OK(second);
  // A full duplicate is a success with no ids, so callers must check for an empty list before
  // calling front().
  EXPECT_TRUE(second->empty());

  // Still a duplicate after the first copy went to the trash; it stays there.
  ASSERT_OK(store::MemRecords(*store_).DeleteMemRecord(first->front()));
  auto third = store::MemRecords(*store_).AddProjectMemRecord(rec("b", "p", "", "batch-1"));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_TRUE(store::MemRecords(*store_).MemRecordByID((*first)[1])->deleted_at);

  // Only the new branch is stored, as a single row.
  auto partial = store::MemRecords(*store_).AddProjectMemRecord(rec("a\nc", "p", "", "batch-1"));
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 1u);
  auto c = store::MemRecords(*store_).MemRecordByID(partial->front());
  EXPECT_EQ(c->topic, "c");
  // Two branches were asked for but one row was stored, so no group is formed. Grouping follows
  // the rows written, not the names requested.
  EXPECT_EQ(c->group_id, 0);

  // Without a batch every add stores new rows.
  EXPECT_EQ(store::MemRecords(*store_).AddProjectMemRecord(rec("a", "p")).value().size(), 1u);
  EXPECT_EQ(store::MemRecords(*store_).AddProjectMemRecord(rec("a", "p")).value().size(), 1u);

  // The three are "a" and "b" from the first add, both now in the trash, and "c" from the partial
  // one. The batch name is trimmed before the lookup.
  EXPECT_EQ(store::MemRecords(*store_).MemBatchCount(" batch-1 ").value(), 3);
  // An empty batch counts as no batch, so the two rows just added without one are not reported.
  EXPECT_EQ(store::MemRecords(*store_).MemBatchCount("").value(), 0);
  EXPECT_EQ(store::MemRecords(*store_).MemBatchCount("nope").value(), 0);
}

TEST_F(StoreMemRecords, SearchFoldsAndTakesWildcardsLiterally) {
  project("other", R"([{"id":"t1","name":"a"}])");
  struct Row {
    std::string topic, prompt, answer, tags, project;
  };
  // The rows come in near-pairs: 2 and 3 differ in "50%" against "50 phần trăm", 4 and 5 in "a_b"
  // against "axb". A search treating % or _ as a wildcard would return both of a pair.
  const std::vector<Row> rows = {
      {"Đường Phố", "Nhà ở ĐƯỜNG PHỐ cổ", "", "", "proj"},  // 1
      {"a", "giá phở", "tăng 50%", "", "proj"},              // 2
      {"a", "giá phở", "tăng 50 phần trăm", "", "proj"},     // 3
      {"a", "file a_b.txt", "", "", "proj"},                 // 4
      {"a", "file axb.txt", "", "", "proj"},                 // 5
      {"b", "back\\slash", "", "tag-one", "proj"},           // 6
      {"a", "Đường phố khác", "", "", "other"},              // 7
  };
  Ids made;
  for (const auto& r : rows) {
    auto m = rec(r.topic, r.prompt, r.answer, "", r.project);
    m.tags = r.tags;
    auto got = store::MemRecords(*store_).AddProjectMemRecord(m);
    ASSERT_OK(got);
    made.push_back(got->front());
  }
  // Takes the row numbers written beside the table, which start at 1. The ids must already be
  // collected, because the cases below call it while being built.
  auto id = [&](int n) { return made[n - 1]; };
  struct Case {
    std::string find;
    bool all;
    Ids want;
  };
  // Each word must be found, but in any order and in different fields: "Phố 50%" takes one word
  // from the prompt and the other from the answer of row 2.
  const std::vector<Case> cases = {
      {"duong pho", false, {id(1)}},
      {"ĐƯỜNG  phố", true, {id(7), id(1)}},
      {"Phố 50%", false, {id(2)}},
      {"50%", false, {id(2)}},
      {"%", false, {id(2)}},
      {"a_b", false, {id(4)}},
      {"_", false, {id(4)}},
      {"k\\s", false, {id(6)}},
      {"\\", false, {id(6)}},
      {"TAG-ONE", false, {id(6)}},
      {"pho gia", false, {id(3), id(2)}},
      // The ninth word is ignored.
      {"gia pho 50% tang gia pho gia pho nothing-like-this", false, {id(2)}},
      {"nowhere", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find);
    auto q = query();
    q.all_projects = c.all;
    q.find = c.find;
    EXPECT_EQ(ids(q), c.want);
  }
}

TEST_F(StoreMemRecords, ListingConditionsAndCounts) {
  row(1, "proj", "a");
  row(2, "proj", "b");
  row(3, "proj", "a", true);
  row(4, "other", "a");
  row(5, "", "a");
  row(6, "proj", "a");
  row(7, " proj ", "a");  // a project name is compared as stored
  struct Case {
    std::string name;
    MemQuery q;
    Ids want;
    Counts counts;
  };
  // Starts from the default query and lets a case change just the field it is about.
  auto q = [](auto&& f) {
    MemQuery m = query();
    f(m);
    return m;
  };
  // Topic, before and limit narrow the list but not the counts, so both branches are still counted
  // with limit 2. Project, trash and topics narrow both. An empty topics list matches nothing,
  // unlike one never set, and its names are not trimmed as the single topic is.
  const std::vector<Case> cases = {
      {"project", query(), {6, 2, 1}, {{"a", 2}, {"b", 1}}},
      {"trimmed project", q([](MemQuery& m) { m.project = "  proj "; }), {6, 2, 1}, {{"a", 2}, {"b", 1}}},
      {"topic", q([](MemQuery& m) { m.topic = " a "; }), {6, 1}, {{"a", 2}, {"b", 1}}},
      {"before", q([](MemQuery& m) { m.before = 6; }), {2, 1}, {{"a", 2}, {"b", 1}}},
      {"limit", q([](MemQuery& m) { m.limit = 2; }), {6, 2}, {{"a", 2}, {"b", 1}}},
      {"trash", q([](MemQuery& m) { m.deleted = true; }), {3}, {{"a", 1}}},
      {"no project", query(""), {5}, {{"a", 1}}},
      {"all projects", q([](MemQuery& m) { m.all_projects = true; }), {7, 6, 5, 4, 2, 1}, {{"a", 5}, {"b", 1}}},
      {"topics", q([](MemQuery& m) { m.topics = std::vector<std::string>{"b", "zz"}; }), {2}, {{"b", 1}}},
      {"topics untrimmed", q([](MemQuery& m) { m.topics = std::vector<std::string>{" b"}; }), {}, {}},
      {"empty topics", q([](MemQuery& m) { m.topics = std::vector<std::string>{}; }), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.q), c.want);
    EXPECT_EQ(counts(c.q), c.counts);
  }
  // Paging: the smallest id of a page gives the next older page.
  auto page = query();
  // With one record per page, the front id is also the smallest. The bound must be strict: if
  // before = 6 could return 6 again, this loop would never end.
  page.limit = 1;
  Ids walked;
  for (;;) {
    auto got = ids(page);
    if (got.empty()) break;
    walked.push_back(got.front());
    page.before = got.front();
  }
  EXPECT_EQ(walked, (Ids{6, 2, 1}));

  // Unreadable times: zero creation time, no deletion time.
  exec("UPDATE mem_record SET created_at = 'garbage', deleted_at = '  ' WHERE id = 1");
  exec("UPDATE mem_record SET deleted_at = 'yesterday' WHERE id = 2");
  EXPECT_TRUE(store::MemRecords(*store_).MemRecordByID(1)->created_at.isZero());
  EXPECT_FALSE(store::MemRecords(*store_).MemRecordByID(1)->deleted_at);
  EXPECT_FALSE(store::MemRecords(*store_).MemRecordByID(2)->deleted_at);
  exec("UPDATE mem_record SET deleted_at = '2025-03-04T05:06:07Z' WHERE id = 6");
  // A time without fraction digits is still read, so rows need not use the fixed-width form.
  EXPECT_EQ(store::MemRecords(*store_).MemRecordByID(6)->deleted_at, parseTimeOrZero("2025-03-04T05:06:07Z"));
}

// A mark holds the highest id seen in a branch of a project, and live records above it count as
// unread.
TEST_F(StoreMemRecords, UnreadCountsAndMarksNeverGoBackwards) {
  for (int64_t id : {5, 7, 9}) row(id, "proj", "a");
  row(6, "proj", "b");
  auto branch = query();
  branch.topic = "a";
  EXPECT_EQ(unread(query()), (Counts{{"a", 3}, {"b", 1}}));

  ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(7, branch));
  // The mark goes to 9, the newest live id in the branch, although 7 was passed in.
  EXPECT_EQ(seen("proj", "a"), "9");
  EXPECT_EQ(unread(query()), (Counts{{"b", 1}}));
  row(12, "proj", "a");
  EXPECT_EQ(unread(query()), (Counts{{"a", 1}, {"b", 1}}));

  // Records 9 and 12 go to the trash: a marking whose newest live id is 7
  // keeps the mark at 12 while renewing its time.
  ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(0, branch));
  EXPECT_EQ(seen("proj", "a"), "12");
  // Overwriting the time with a value the store would not write makes a renewal visible without
  // waiting on the clock.
  exec("UPDATE mem_seen SET at = 'old'");
  exec("UPDATE mem_record SET deleted_at = '2025-01-02T00:00:00.000000000Z' WHERE id IN (9, 12)");
  ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(0, branch));
  EXPECT_EQ(seen("proj", "a"), "12");
  EXPECT_NE(text("SELECT at FROM mem_seen"), "old");
  EXPECT_EQ(text("SELECT length(at) FROM mem_seen"), "30");

  struct NoWrite {
    std::string name;
    int64_t from;
    MemQuery q;
  };
  // The newest live id in "b" is 6, so a start of 10 lies beyond everything there.
  auto b = query();
  b.topic = "b";
  auto trashView = b;
  trashView.deleted = true;
  auto blankTopic = query();
  auto allTrash = query();
  allTrash.topic = "t";
  row(20, "proj", "t", true);
  const std::vector<NoWrite> cases = {
      {"from above every live id", 10, b},
      {"trash view", 0, trashView},
      {"blank topic", 0, blankTopic},
      {"branch all in the trash", 0, allTrash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is reset before each case. One row still reading 'old' afterwards means that no
    // mark was added and none was renewed.
    exec("UPDATE mem_seen SET at = 'old'");
    ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(c.from, c.q));
    EXPECT_EQ(text("SELECT COUNT(*) FROM mem_seen"), "1");
    EXPECT_EQ(text("SELECT at FROM mem_seen"), "old");
  }
  EXPECT_EQ(unread(query()), (Counts{{"b", 1}}));
  auto trashCounts = query();
  trashCounts.deleted = true;
  // Trashed 9 and 12 lie at or below the mark of 12 in "a", so they are not unread. Record 20 in
  // "t" has no mark and counts.
  EXPECT_EQ(unread(trashCounts), (Counts{{"t", 1}}));
}

TEST_F(StoreMemRecords, MarksPerProjectWithAllProjects) {
  row(1, "proj", "a");
  row(2, "other", "a");
  row(3, "other", "a");
  row(4, "other", "b");
  row(5, "", "a");
  auto all = query();
  all.all_projects = true;
  // Counts are summed across projects: one "a" in proj, two in other and one without a project
  // give 4.
  EXPECT_EQ(unread(all), (Counts{{"a", 4}, {"b", 1}}));

  // A mark in one project does not hide the other project's records.
  auto one = query("other");
  one.topic = "a";
  ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(0, one));
  EXPECT_EQ(seen("other", "a"), "3");
  // The two records in other are now covered, which leaves one in proj and one without a project.
  EXPECT_EQ(unread(all), (Counts{{"a", 2}, {"b", 1}}));
  auto search = all;
  search.find = "p";
  EXPECT_EQ(unread(search), (Counts{{"a", 2}, {"b", 1}}));
  search.find = "zzz";
  EXPECT_TRUE(unread(search).empty());

  // Marking a branch across projects gives each project its own newest id, not one shared maximum.
  // Marks of 5 for all would hide later records in proj up to id 5.
  auto allA = all;
  allA.topic = "a";
  ASSERT_OK(store::MemRecords(*store_).MarkMemSeen(0, allA));
  EXPECT_EQ(seen("proj", "a"), "1");
  EXPECT_EQ(seen("", "a"), "5");
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_seen"), "3");
  EXPECT_EQ(unread(all), (Counts{{"b", 1}}));
}

TEST_F(StoreMemRecords, ReachAndProjectCarryOver) {
  auto empty = store::MemRecords(*store_).MemReach();
  ASSERT_OK(empty);
  EXPECT_EQ(empty->peak, 0);
  EXPECT_EQ(empty->sessions, 0);
  EXPECT_EQ(empty->batches, 0);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("1"));
  ASSERT_TRUE(store::MemJobs(*store_).BumpMemCount("2"));
  // Switching a chat off is enough for it to count as a session, so there are three although "3"
  // was never bumped.
  ASSERT_OK(store::MemJobs(*store_).SetMemChatOff("3", true));
  row(1, "proj", "a", false, "b1");
  row(2, "proj", "b", false, "b1");
  row(3, "proj", "a", true, "b2");  // a batch whose rows are all in the trash counts
  row(4, "proj", "a");
  MemWriteJob none;
  none.batch = "b3";  // a batch that stored nothing
  ASSERT_OK(store::MemJobs(*store_).CreateMemWriteJob(none));
  auto reach = store::MemRecords(*store_).MemReach();
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->peak, 4);
  EXPECT_EQ(reach->sessions, 3);
  // The count comes from stored records: b1 and b2 qualify, while b3 has just a job and row 4 has
  // an empty batch.
  EXPECT_EQ(reach->batches, 2);

  // Renaming onto a name with stale marks replaces them; the same name keeps them.
  exec("INSERT INTO mem_seen(project, topic, seen_id, at) VALUES('old', 'a', 4, 'x'), ('new', 'a', 99, 'x'), "
       "('new', 'z', 50, 'x'), ('keep', 'a', 1, 'x')");
  // Both renames share one transaction, and the first error ends it. Moving old onto new removes
  // every earlier mark of new, so "z" disappears and "a" becomes 4, not the larger 99.
  auto err = store_->writeTx([](Tx& tx) {
    if (auto e = renameMemSeenProjectTx(tx, "keep", "keep"); !e.ok()) return e;
    return renameMemSeenProjectTx(tx, "old", "new");
  });
  ASSERT_OK(err);
  EXPECT_EQ(seen("new", "a"), "4");
  EXPECT_EQ(seen("new", "z"), "<no row>");
  EXPECT_EQ(seen("old", "a"), "<no row>");
  EXPECT_EQ(seen("keep", "a"), "1");

  err = store_->writeTx([](Tx& tx) {
    if (auto e = deleteMemSeenProjectTx(tx, "new"); !e.ok()) return e;
    return deleteMemRecordProjectTx(tx, "proj");
  });
  ASSERT_OK(err);
  // The mark left belongs to keep. Deleting the project's records also removes the trashed one, so
  // that table ends empty.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_seen"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM mem_record"), "0");
}

}  // namespace
}  // namespace tv::store
