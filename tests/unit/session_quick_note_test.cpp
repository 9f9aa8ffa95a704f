// Quick notes: where the "@note" marker stands alone, what the note and the
// prompt sent on become, and the memory record a note is saved as.
#include <gtest/gtest.h>

#include "session/quick_note.h"
#include "store/mem_records.h"
#include "store/projects.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::session {
namespace {

TEST(QuickNote, MarkerBoundaries) {
  struct Case {
    const char* in;
    bool found;
    const char* note;  // also the prompt sent on; without a marker the prompt is the input
  } cases[] = {
      {"plain prompt", false, ""},
      {"@note", true, ""},
      {"buy @note milk", true, "buy milk"},
      {"buy @NOTE milk", true, "buy milk"},
      {"@Note: call Lan", true, ": call Lan"},
      {"(@note) x", true, "() x"},
      {"end @note", true, "end"},
      {"email me@note.com", false, ""},     // right after a letter
      {"x1@note y", false, ""},             // right after a digit
      {"x_@note y", false, ""},             // right after an underscore
      {"@@note y", false, ""},              // right after another @
      {"@notes are here", false, ""},       // followed by a letter
      {"@note_1 y", false, ""},             // followed by an underscore
      {"@note9", false, ""},                // followed by a digit
      {"@note @note twice", true, "twice"},  // neighbours share the blank
      {"@note@note", true, ""},             // the second stands alone once the first is gone
      {"a\t\t@note  b\n  c  \n", true, "a b\nc"},
      {"keep\ttab @note", true, "keep\ttab"},
      {"lines\n\n@note\nkept", true, "lines\n\n\nkept"},
  };
  for (const auto& c : cases) {
    QuickNote got = splitQuickNote(c.in);
    EXPECT_EQ(got.found, c.found) << c.in;
    if (c.found) {
      EXPECT_EQ(got.note, c.note) << c.in;
      EXPECT_EQ(got.prompt, c.note) << c.in;
    } else {
      EXPECT_EQ(got.note, "") << c.in;
      EXPECT_EQ(got.prompt, c.in) << c.in;
    }
  }
}

class QuickNoteStore : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(store::Projects(*store_).AddProject(test::projectRow("demo", dir_.path())));
  }
};

TEST_F(QuickNoteStore, SavedAsAMemoryRecordOfTheProject) {
  QuickNote qn = splitQuickNote("remember @note the deploy key rotates on Friday");
  ASSERT_TRUE(qn.found);
  ASSERT_OK(recordQuickNote(*store_, "1234", "demo", qn.note));
  store::MemQuery q;
  q.project = "demo";
  auto got = store::MemRecords(*store_).List(q);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  const store::MemRecord& m = got->front();
  EXPECT_EQ(m.topic, "quickNOTE");
  EXPECT_EQ(m.tags, "quicknote");
  EXPECT_EQ(m.prompt, "remember the deploy key rotates on Friday");
  EXPECT_EQ(m.sid, "1234");
  EXPECT_EQ(m.project, "demo");
  EXPECT_EQ(m.answer, "");
  EXPECT_EQ(m.title, "");
}

TEST_F(QuickNoteStore, RefusesWhatCannotBeSaved) {
  struct Case {
    const char* project;
    const char* note;
    const char* want;  // the start of the error
  } cases[] = {
      {"demo", "", "ghi chú rỗng: @note đứng một mình thì không có gì để ghi"},
      {"demo", " \n\t", "ghi chú rỗng: @note đứng một mình thì không có gì để ghi"},
      {"missing", "text", "không lưu được ghi chú nhanh: "},
  };
  for (const auto& c : cases) {
    Error e = recordQuickNote(*store_, "1234", c.project, c.note);
    ASSERT_FALSE(e.ok()) << c.note;
    EXPECT_EQ(e.message().rfind(c.want, 0), 0u) << e.message();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mem_record"), 0);
}

}  // namespace
}  // namespace tv::session
