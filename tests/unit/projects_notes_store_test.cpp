/*
 * Exercises the note functions of a project against a new in-memory database for each test:
 * create, list, count, update and delete. A note is addressed by project and id together, so an id
 * alone gives no access to it. Times are passed in through at() wherever an order or a stored
 * value is checked, which keeps those results independent of the clock. Refusals are compared by
 * their exact text, so changing a message breaks these tests.
 */
#include <gtest/gtest.h>

#include "ipc/codec.h"
#include "store/project_notes.h"
#include "store/store.h"
#include "support/assert_ok.h"

namespace tv::store {
namespace {

class ProjectNotesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-memory database lives as long as its Store, so no note carries over from one test to
    // the next.
    auto s = Store::Open(":memory:");
    ASSERT_OK(s);
    store = std::move(*s);
  }
  // Seconds after 2026-01-01T00:00:00Z, the instant JSONForm spells out. Small offsets such as
  // at(1) and at(2) are enough to control the order.
  Time at(int sec) { return Time::fromUnix(1767225600 + sec); }
  std::unique_ptr<Store> store;
};

TEST_F(ProjectNotesStore, CreateTrimsAndLimits) {
  auto n = CreateProjectNote(*store, " web ", "  hello \n", at(1));
  ASSERT_OK(n);
  EXPECT_GT(n->id, 0);
  EXPECT_EQ(n->project, "web");
  EXPECT_EQ(n->body, "hello");
  EXPECT_EQ(n->created_at, at(1));
  EXPECT_EQ(n->updated_at, at(1));

  std::string max;
  // This letter takes three bytes in UTF-8, so the text is 12000 characters but 36000 bytes. It is
  // accepted because the limit counts characters.
  for (size_t i = 0; i < kMaxProjectNoteRunes; ++i) max += "ệ";
  EXPECT_TRUE(CreateProjectNote(*store, "web", max));
  struct Bad {
    std::string project, body, text;
  } bads[] = {
      {"web", " \n\t ", "project note requires text"},
      {"  ", "x", "project note requires a project"},
      {"web", max + "a", "project note is longer than 12000 characters"},
  };
  for (const auto& b : bads) {
    auto r = CreateProjectNote(*store, b.project, b.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.text);
  }
  // The two accepted notes are counted and the three refused ones have left no row. The name is
  // trimmed here too, so " web" finds "web".
  EXPECT_EQ(*CountProjectNotes(*store, " web"), 2);
}

TEST_F(ProjectNotesStore, ListOrderAndLimit) {
  auto a = CreateProjectNote(*store, "p", "a", at(1));
  auto b = CreateProjectNote(*store, "p", "b", at(2));
  auto c = CreateProjectNote(*store, "p", "c", at(2));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(CreateProjectNote(*store, "other", "x", at(9)));
  auto list = ProjectNotes(*store, "p", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c->id);  // same time: higher id first
  EXPECT_EQ((*list)[1].id, b->id);
  EXPECT_EQ((*list)[2].id, a->id);

  // A change moves the note to the head, created_at kept.
  auto changed = UpdateProjectNote(*store, "p", a->id, " a2 ", at(5));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->body, "a2");
  EXPECT_EQ(changed->created_at, at(1));
  EXPECT_EQ(changed->updated_at, at(5));
  EXPECT_EQ(ProjectNotes(*store, "p", 10)->front().id, a->id);

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(CreateProjectNote(*store, "p", "n", at(10 + i)));
  // With 103 notes in the project, 0 and -1 fall back to 100 and 500 is cut to 100. The count
  // below has no such cap: 3 + 100 = 103.
  for (int64_t limit : {0, -1, 500}) EXPECT_EQ(ProjectNotes(*store, "p", limit)->size(), 100u) << limit;
  EXPECT_EQ(ProjectNotes(*store, "p", 2)->size(), 2u);
  EXPECT_EQ(*CountProjectNotes(*store, "p"), 103);
  EXPECT_TRUE(ProjectNotes(*store, "none", 100)->empty());
  EXPECT_EQ(ProjectNotes(*store, " ", 100).error().message(), "list project notes requires a project");
}

TEST_F(ProjectNotesStore, NotesBelongToTheirProject) {
  auto n = CreateProjectNote(*store, "p", "mine", at(1));
  ASSERT_TRUE(n);
  // A real id under the wrong project gives the same error as an id that does not exist, and the
  // note keeps its text.
  auto other = UpdateProjectNote(*store, "q", n->id, "stolen");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrNotFound));
  EXPECT_EQ(other.error().message(), fmt::format("project note {}: not found", n->id));
  EXPECT_TRUE(DeleteProjectNote(*store, "q", n->id).is(ErrNotFound));
  EXPECT_EQ(ProjectNotes(*store, "p", 1)->front().body, "mine");

  // An id of 0 or an empty project gives the bare "not found", without the "project note N:"
  // prefix.
  auto zero = UpdateProjectNote(*store, "p", 0, "x");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "not found");
  EXPECT_EQ(DeleteProjectNote(*store, "", n->id).message(), "not found");

  EXPECT_OK(DeleteProjectNote(*store, "p", n->id));
  EXPECT_TRUE(DeleteProjectNote(*store, "p", n->id).is(ErrNotFound));
  EXPECT_EQ(*CountProjectNotes(*store, "p"), 0);
}

TEST_F(ProjectNotesStore, JSONForm) {
  // Half a second, given as nanoseconds, must come out as ".5Z" with its trailing zeros dropped.
  auto n = CreateProjectNote(*store, "p", "x", Time::fromUnix(1767225600, 500000000));
  ASSERT_TRUE(n);
  EXPECT_EQ(ipc::encode(*n), fmt::format("{{\"id\":{},\"project\":\"p\",\"body\":\"x\",\"created_at\":\"2026-01-01T00:00:00.5Z\","
                                         "\"updated_at\":\"2026-01-01T00:00:00.5Z\"}}",
                                         n->id));
}

}  // namespace
}  // namespace tv::store
