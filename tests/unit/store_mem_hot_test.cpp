/*
 * Drives hot-memory notes through adding, listing, accepting and deleting, and checks the lookup
 * that finds the ids of records equal to a given one. A note starts unsaved, with empty
 * record_ids, and AcceptHotMemory turns it into a saved one; the cap and the trimming both depend
 * on that split. A project's list is selected by its id together with its creation time. Each call
 * builds a fresh MemHot over the fixture's store_, so whatever one call leaves for the next sits
 * in the store. Raw SQL sets up states such as missing tables and damaged columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/codec.h"
#include "store/mem_hot.h"
#include "store/mem_records.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

// Second half of the project key: id 101 with a different creation time is a separate list with
// its own cap.
constexpr const char* kLife = "2025-03-04T05:06:07.123456789Z";
// Compared word for word with the refusal of the 101st unsaved note, so new wording in the store
// needs the same change here.
constexpr const char* kFull = "dự án đã có 100 ghi nhớ nóng; lưu vào bản ghi trước khi thêm";
// One message answers three cases in the accept test: a note of another project, a note already
// saved and an id that does not exist.
constexpr const char* kChanged = "ghi nhớ đã thay đổi; đọc lại danh sách";

class StoreHotMemory : public test::StoreFixture {
 protected:
  // Fills id, created_at and record_ids with values the store has to replace, so a test can tell
  // when input leaks into the stored row.
  HotMemoryNote note(std::string body, std::string project_id = "101", std::string life = kLife) {
    HotMemoryNote n;
    n.id = 77;  // ignored
    n.project_id = std::move(project_id);
    n.project_created_at = std::move(life);
    n.topic_id = "t1";
    n.topic = "Khách hàng";
    n.scope = "project";
    n.author = "operator";
    n.body = std::move(body);
    n.created_at = "never";   // ignored
    n.record_ids = {1, 2};  // ignored
    return n;
  }

  // Adds `n` notes to the project and returns their ids.
  std::vector<int64_t> addMany(int n, const std::string& project_id = "101") {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto added = store::MemHot(*store_).AddHotMemory(note("note " + std::to_string(i), project_id));
      EXPECT_OK(added);
      // A failed add is reported but does not end the loop, so the result can be shorter than n.
      // Its order is oldest first, the reverse of list().
      if (added) ids.push_back(added->id);
    }
    return ids;
  }

  std::vector<HotMemoryNote> list(const std::string& project_id = "101", const std::string& life = kLife) {
    auto notes = store::MemHot(*store_).HotMemory(project_id, life);
    EXPECT_OK(notes);
    // A failed read has already been reported by this point; the empty vector only lets the caller
    // carry on without dereferencing an error.
    return notes ? *notes : std::vector<HotMemoryNote>{};
  }
};

TEST_F(StoreHotMemory, AddedNoteReadsBackNewestFirst) {
  auto first = store::MemHot(*store_).AddHotMemory(note("một"));
  ASSERT_OK(first);
  EXPECT_NE(first->id, 77);
  EXPECT_TRUE(first->record_ids.empty());
  EXPECT_NE(first->created_at, "never");
  EXPECT_FALSE(first->created_at.ends_with("0Z"));  // short form
  auto second = store::MemHot(*store_).AddHotMemory(note("một"));  // no duplicate test
  ASSERT_TRUE(second);

  auto notes = list();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].id, second->id);
  EXPECT_EQ(notes[1].id, first->id);
  EXPECT_EQ(notes[1].body, "một");
  EXPECT_EQ(notes[1].topic, "Khách hàng");
  EXPECT_EQ(notes[1].created_at, first->created_at);
  // The whole string is compared, which pins field names, field order and an empty record_ids
  // written as [] rather than null. Doubled braces are fmt escapes for single ones.
  EXPECT_EQ(ipc::encode(notes[1]),
            fmt::format(R"({{"id":{},"project_id":"101","project_created_at":"{}","topic_id":"t1",)"
                        R"("topic":"Khách hàng","scope":"project","author":"operator","body":"một",)"
                        R"("created_at":"{}","record_ids":[]}})",
                        first->id, kLife, first->created_at));
}

TEST_F(StoreHotMemory, UnsavedNotesAreCappedPerProjectLife) {
  // Exactly fills the cap: additions 1 to 100 succeed and the next one is refused.
  auto ids = addMany(100);
  ASSERT_EQ(ids.size(), 100u);
  auto refused = store::MemHot(*store_).AddHotMemory(note("one too many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kFull);

  // Another project, or the same id in another life, is unaffected.
  EXPECT_TRUE(store::MemHot(*store_).AddHotMemory(note("x", "102")));
  EXPECT_TRUE(store::MemHot(*store_).AddHotMemory(note("x", "101", "2025-05-01T00:00:00Z")));

  // Saving a note frees its slot.
  ASSERT_OK(store::MemHot(*store_).AcceptHotMemory(ids[5], "101", kLife, {40}));
  // Accepting ids[5] left 99 unsaved notes. This addition brings the count back to 100, so the one
  // after it is refused again.
  EXPECT_TRUE(store::MemHot(*store_).AddHotMemory(note("room again")));
  EXPECT_FALSE(store::MemHot(*store_).AddHotMemory(note("full again")));
}

TEST_F(StoreHotMemory, AdditionTrimsSavedNotesOnly) {
  auto ids = addMany(101 - 1);
  // Saving all 100 takes them out of the unsaved count, which is what lets the following additions
  // through.
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_OK(store::MemHot(*store_).AcceptHotMemory(ids[i], "101", kLife, {int64_t(i)}));
  auto unsaved = store::MemHot(*store_).AddHotMemory(note("unsaved"));  // 100 saved + this one
  ASSERT_TRUE(unsaved);
  // Nothing is trimmed yet: the addition found 100 saved notes, and that many may stay beside the
  // unsaved one.
  ASSERT_EQ(list().size(), 101u);

  auto extra = store::MemHot(*store_).AddHotMemory(note("saved later"));
  ASSERT_TRUE(extra);
  ASSERT_OK(store::MemHot(*store_).AcceptHotMemory(extra->id, "101", kLife, {500}));
  // 101 saved now: the next addition drops the oldest saved, never an unsaved note.
  auto last = store::MemHot(*store_).AddHotMemory(note("last"));
  ASSERT_TRUE(last);
  auto notes = list();
  // Before the last addition there were 101 saved notes and one unsaved. One saved note goes and
  // "last" arrives: 100 + 1 + 1 = 102.
  ASSERT_EQ(notes.size(), 102u);
  // The list runs newest first, so its end is the oldest survivor. ids[0] was dropped, which
  // leaves ids[1] there.
  EXPECT_EQ(notes.back().id, ids[1]);
  int unsaved_count = 0;
  for (const auto& n : notes) unsaved_count += n.record_ids.empty() ? 1 : 0;
  EXPECT_EQ(unsaved_count, 2);
}

TEST_F(StoreHotMemory, AcceptMarksAnUnsavedNoteOnce) {
  auto a = store::MemHot(*store_).AddHotMemory(note("a"));
  auto other = store::MemHot(*store_).AddHotMemory(note("b", "102"));
  ASSERT_TRUE(a && other);

  struct Case {
    const char* name;
    int64_t id;
    const char* project_id;
    std::vector<int64_t> ids;
    std::string error;  // empty: saved
  };
  // The rows share one database and run in order: "saved twice" is refused only because "saved"
  // came just before it.
  const std::vector<Case> cases = {
      {"empty list", a->id, "101", {}, "chưa có bản ghi được lưu"},
      {"other project", other->id, "101", {9}, kChanged},
      {"saved", a->id, "101", {12, 13}, ""},
      {"saved twice", a->id, "101", {14}, kChanged},
      {"missing", 9999, "101", {1}, kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = store::MemHot(*store_).AcceptHotMemory(c.id, c.project_id, kLife, c.ids);
    if (c.error.empty()) {
      EXPECT_OK(err);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.error);
    }
  }
  auto notes = list();
  ASSERT_EQ(notes.size(), 1u);
  // The refused second accept must not replace 12 and 13 with 14.
  EXPECT_EQ(notes[0].record_ids, (std::vector<int64_t>{12, 13}));
  EXPECT_TRUE(list("102")[0].record_ids.empty());
}

TEST_F(StoreHotMemory, DeleteNeedsTheRightProjectLife) {
  auto a = store::MemHot(*store_).AddHotMemory(note("a"));
  ASSERT_TRUE(a);
  ASSERT_OK(store::MemHot(*store_).AcceptHotMemory(a->id, "101", kLife, {1}));
  for (auto [pid, life] : std::vector<std::pair<const char*, const char*>>{
           {"101", "2025-05-01T00:00:00Z"}, {"102", kLife}}) {
    auto err = store::MemHot(*store_).DeleteHotMemory(a->id, pid, life);
    ASSERT_FALSE(err.ok());
    // Not found has to come without an underlying cause, which keeps a wrong key apart from a
    // failed query.
    EXPECT_TRUE(err.is(ErrNotFound) && err.cause().ok()) << err.message();
  }
  ASSERT_OK(store::MemHot(*store_).DeleteHotMemory(a->id, "101", kLife));  // saved notes go too
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(store::MemHot(*store_).DeleteHotMemory(a->id, "101", kLife).is(ErrNotFound));
}

TEST_F(StoreHotMemory, RecordIDsMatchLiveEqualRecords) {
  exec("DROP INDEX idx_mem_record_batch");  // let equal rows exist, as the limit needs
  // Only row 1 can match batch 7: row 2 has a deletion mark, row 3 another batch and row 4 an
  // empty sid.
  exec("INSERT INTO mem_record(id, topic, prompt, answer, sid, project, batch, created_at, deleted_at) VALUES "
       "(1, 'T', 'p', 'a', 's', 'alpha', 'hot-memory:101:7', 't', ''),"
       "(2, 'T', 'p', 'a', 's', 'alpha', 'hot-memory:101:7', 't', 'gone'),"
       "(3, 'T', 'p', 'a', 's', 'alpha', 'hot-memory:101:8', 't', ''),"
       "(4, 'T', 'p', 'a', '', 'alpha', 'hot-memory:101:7', 't', '')");
  // Makes seven equal rows, ids 10 to 16. The lookup is expected to stop at five and return the
  // lowest ids, 10 to 14.
  for (int i = 10; i < 17; ++i) {
    exec(fmt::format("INSERT INTO mem_record(id, topic, prompt, answer, sid, project, batch, created_at) "
                     "VALUES ({}, 'T', 'p', 'a', 's', 'alpha', 'hot-memory:101:9', 't')",
                     i));
  }

  store::MemRecord r;
  r.topic = "T";
  r.prompt = "p";
  r.answer = "a";
  r.sid = "s";
  r.project = "alpha";
  r.batch = "hot-memory:101:7";
  EXPECT_EQ(*store::MemHot(*store_).HotMemoryRecordIDs(r), std::vector<int64_t>{1});
  r.batch = "hot-memory:101:9";
  EXPECT_EQ(*store::MemHot(*store_).HotMemoryRecordIDs(r), (std::vector<int64_t>{10, 11, 12, 13, 14}));
  r.batch = "hot-memory:101:1";
  // No match is a successful empty list, not an error.
  EXPECT_TRUE(store::MemHot(*store_).HotMemoryRecordIDs(r)->empty());
}

// Listing, adding and deleting each have to cope with the table being gone. The closing DROP INDEX
// is itself a check, since SQLite rejects that statement for an index that does not exist.
TEST_F(StoreHotMemory, TableIsCreatedWhenMissing) {
  exec("DROP TABLE mem_hot");
  EXPECT_TRUE(list().empty());
  auto a = store::MemHot(*store_).AddHotMemory(note("a"));
  ASSERT_OK(a);
  exec("DROP TABLE mem_hot");
  EXPECT_TRUE(store::MemHot(*store_).DeleteHotMemory(a->id, "101", kLife).is(ErrNotFound));
  // The index came back with the table.
  exec("DROP INDEX mem_hot_project");
}

TEST_F(StoreHotMemory, UndecodableRecordIDsFailTheListing) {
  auto a = store::MemHot(*store_).AddHotMemory(note("a"));
  ASSERT_TRUE(a);
  // Still valid JSON, but the second element is not a number. One such row fails the whole listing
  // instead of being skipped or read as [1].
  exec("UPDATE mem_hot SET record_ids = '[1, \"x\"]'");
  auto notes = store::MemHot(*store_).HotMemory("101", kLife);
  ASSERT_FALSE(notes);
  EXPECT_NE(notes.error().message().find("record_ids"), std::string::npos) << notes.error().message();
}

}  // namespace
}  // namespace tv::store
