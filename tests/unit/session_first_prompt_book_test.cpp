// The book of first prompts against a store on disk: what it notes outlives
// the book (a daemon restart reads it back), a relaunch under the id keeps
// only a first prompt still to be typed, and a fresh session starts with none.
#include <gtest/gtest.h>

#include "session/first_prompt_book.h"
#include "store/first_prompts.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv {
namespace {

class SessionFirstPromptBook : public test::StoreFixture {};

TEST_F(SessionFirstPromptBook, WhatItNotesOutlivesItAndALaunchKeepsOnlyWhatIsStillToBeTyped) {
  {
    session::FirstPromptBook book(store_.get(), nullptr);
    book.note("1001", session::kFirstPromptWaiting, "chờ", "lời một");
    book.note("1001", session::kFirstPromptHeld, "đang chờ hộp thoại", "lời một");
    book.note("1002", session::kFirstPromptLost, "không được gõ", "lời hai");
    book.note("1003", session::kFirstPromptSent, "", "");
    book.note("1004", session::kFirstPromptWaiting, "chờ", "lời bốn");
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  session::FirstPromptBook book(store_.get(), nullptr);
  session::FirstPromptNote held = book.noteFor("1001");
  EXPECT_EQ(held.state, "held");
  EXPECT_EQ(held.note, "đang chờ hộp thoại");
  EXPECT_EQ(held.text, "lời một");
  EXPECT_TRUE(held.pending());
  EXPECT_EQ(book.noteFor("1002").text, "lời hai");
  auto pending = book.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].first, "1001");
  EXPECT_EQ(pending[1].first, "1004");

  struct Launch {
    const char* sid;
    bool relaunch;
    const char* left;  // the state afterwards, in the book and in the store
  };
  for (const Launch& l : {Launch{"1001", true, "held"}, Launch{"1002", true, ""}, Launch{"1003", true, ""},
                          Launch{"1004", false, ""}}) {
    SCOPED_TRACE(l.sid);
    book.atLaunch(l.sid, l.relaunch);
    EXPECT_EQ(book.noteFor(l.sid).state, l.left);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM session_first_prompt WHERE sid = '") + l.sid + "'"),
              *l.left ? 1 : 0);
  }
  // A store that cannot be written keeps the book going in memory.
  exec("DROP TABLE session_first_prompt");
  book.note("1005", session::kFirstPromptWaiting, "chờ", "lời năm");
  EXPECT_EQ(book.noteFor("1005").text, "lời năm");
}

}  // namespace
}  // namespace tv
