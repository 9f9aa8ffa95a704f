/*
 * Exercises the stored Zalo chat history through its public calls: lines go in with AddZaloHistory
 * and come back with ZaloHistoryFor, oldest first. The tests fix what is refused, what is silently
 * dropped, how long texts are cut, and how repeated source messages and surplus old lines are
 * handled. Rows pile up within a test, so the order of the inserts and their time offsets decide
 * the expected results.
 */
#include <gtest/gtest.h>

#include "ipc/codec.h"
#include "store/store.h"
#include "store/zalo_history.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

class StoreZaloHistory : public test::StoreFixture {
 protected:
  static ZaloHistory line(std::string text, int64_t sec, std::string thread = "t1", std::string account = "acc") {
    return {std::move(account), std::move(thread), "", "user", "Lan", std::move(text),
            Time::fromUnix(1772352930 + sec)};
  }
  // A failed read is recorded as a test failure and then yields an empty list, so the caller's
  // comparison still runs instead of unwrapping an error.
  std::vector<std::string> texts(const std::string& account, const std::string& thread, int64_t n) {
    auto r = store::ZaloHistories(*store_).ZaloHistoryFor(account, thread, n);
    EXPECT_OK(r);
    std::vector<std::string> out;
    for (const auto& h : r.value_or(std::vector<ZaloHistory>{})) out.push_back(h.text);
    return out;
  }
};

TEST_F(StoreZaloHistory, Validation) {
  struct Case {
    std::string name;
    ZaloHistory h;
    std::string err;
    size_t stored;
  };
  // Both text and thread are blank here. The expected empty error shows that the text check comes
  // first and drops the line quietly, before the thread is looked at.
  auto blankText = line(" \n ", 0, "");
  auto noThread = line("hi", 0, " ");
  auto capital = line("hi", 0);
  capital.role = "User";
  auto spaced = line("hi", 0);
  spaced.role = " bot ";
  spaced.who = "  ";
  const Case cases[] = {
      {"blank text before everything", blankText, "", 0},
      {"blank thread", noThread, "zalo history: thread_id rỗng", 0},
      {"role keeps its case", capital, "zalo history: role \"User\" không hợp lệ", 0},
      {"role trimmed", spaced, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::ZaloHistories(*store_).AddZaloHistory(c.h).message(), c.err);
    // The count covers everything the loop has stored so far, so the one case that stores a row
    // has to stay last.
    EXPECT_EQ(texts("acc", "t1", 200).size(), c.stored);
  }
  auto got = store::ZaloHistories(*store_).ZaloHistoryFor("acc", "t1", 5).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].role, "bot");
  EXPECT_EQ(got[0].who, "");
  // The blank who and the unset source id are left out of the JSON, while text and created_at stay
  // even when empty, as the next check shows.
  EXPECT_EQ(ipc::toJSON(got[0]).dump(),
            R"({"account_id":"acc","thread_id":"t1","role":"bot","text":"hi","created_at":"2026-03-01T08:15:30Z"})");
  // The time is always on the wire, the zero time included.
  store::ZaloHistory unsaid;
  unsaid.thread_id = "t1";
  unsaid.role = "user";
  EXPECT_EQ(ipc::toJSON(unsaid).dump(), R"({"thread_id":"t1","role":"user","text":"","created_at":"0001-01-01T00:00:00Z"})");

  // 650 + 1 + 49 makes 700 characters. The stored text keeps the first 600 and gains an ellipsis,
  // so it ends up 601 characters long.
  auto longer = line(std::string(650, 'x') + "ơ" + std::string(49, 'y'), 1, "t2");
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(longer));
  EXPECT_EQ(texts("acc", "t2", 1), std::vector<std::string>{std::string(600, 'x') + "…"});
  // Exactly 600 characters stay whole, without an ellipsis. The later second makes this the newest
  // line, which is the one a limit of 1 returns.
  auto exact = line(std::string(600, 'z'), 2, "t2");
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(exact));
  EXPECT_EQ(texts("acc", "t2", 1), std::vector<std::string>{std::string(600, 'z')});
}

TEST_F(StoreZaloHistory, SourceMessagesAreRecordedOnce) {
  auto in = line("hỏi giá", 0);
  in.source_msg_id = " m1 ";
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(in));
  // The changed text tells the two arrivals apart: the id matches once trimmed, the call still
  // succeeds, and the first text stays.
  in.text = "replayed";
  in.source_msg_id = "m1";
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(in));
  // With no source id there is nothing to match on, so the same reply added twice gives two rows.
  auto reply = line("dạ 100k", 1);
  reply.role = "bot";
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(reply));
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(reply));
  // The same source id in another thread is a different message, so the thread is part of the key.
  auto otherThread = line("hỏi giá", 0, "t2");
  otherThread.source_msg_id = "m1";
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(otherThread));
  EXPECT_EQ(texts("acc", "t1", 10), (std::vector<std::string>{"hỏi giá", "dạ 100k", "dạ 100k"}));
  EXPECT_EQ(texts("acc", "t2", 10).size(), 1u);
  EXPECT_EQ(store::ZaloHistories(*store_).ZaloHistoryFor("acc", "t1", 10).value()[0].source_msg_id, "m1");
}

TEST_F(StoreZaloHistory, TrimmedToTheNewestLinesOfEachThread) {
  // The lines take seconds 10 to 209, which leaves second 0 free for a line older than all of
  // them.
  for (int i = 0; i < 200; ++i) ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(line("l" + std::to_string(i), i + 10)));
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(line("other thread", 0, "t2")));
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(line("no account", 0, "t1", "")));
  // Older than all 200: inserted and at once trimmed away.
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(line("too old", 0)));
  auto all = texts("acc", "t1", 500);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "l0");
  // This 201st line pushes out l0, so the thread now runs from l1 to l200.
  ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(line("l200", 1000)));
  all = texts(" acc ", " t1 ", 200);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "l1");
  EXPECT_EQ(all.back(), "l200");
  EXPECT_EQ(texts("acc", "t1", 1), std::vector<std::string>{"l200"});
  EXPECT_EQ(texts("acc", "t2", 50), std::vector<std::string>{"other thread"});
  // An empty account is a stream of its own and does not mix with "acc" on the same thread.
  EXPECT_EQ(texts("", "t1", 50), std::vector<std::string>{"no account"});
  EXPECT_TRUE(texts("acc", "t1", 0).empty());
  EXPECT_TRUE(texts("acc", "", 5).empty());
}

}  // namespace
}  // namespace tv::store
