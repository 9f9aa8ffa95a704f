/*
 * Covers the key and value table of settings, the revisioned JSON documents stored in it, and the
 * drawing of short ids. Settings are written directly or inside a caller's transaction, under the
 * same key rules. A RevisionedDoc loads, changes and writes back one key, so the tests read that
 * key through Settings to see whether a refused change left it alone. The id tests first drive
 * newShortID with hand-made callbacks, then run ShortIds on tables filled until few or no ids are
 * free.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "store/settings.h"
#include "store/shortid.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

using nlohmann::json;

class StoreSettings : public test::StoreFixture {
 protected:
  // key → (value, updated_at) of every row.
  std::map<std::string, std::pair<std::string, std::string>> rows() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // A failed query or row is returned as the error of the transaction, so the check after it
    // reports the cause; the map may then be empty or incomplete.
    auto err = store_->readTx([&](Tx& tx) -> Error {
      auto st = tx.query("SELECT key, value, updated_at FROM settings");
      if (!st) return st.error();
      return st->each([&](const Row& r) {
        out[r.text(0)] = {r.text(1), r.text(2)};
        return Error();
      });
    });
    EXPECT_OK(err);
    return out;
  }
};

// An absent key gives the caller's fallback without an error, even when the fallback is empty.
// Writing a key twice leaves one row with the second value.
TEST_F(StoreSettings, ReadWriteAndFallback) {
  EXPECT_EQ(store::Settings(*store_).Setting("absent", "fb").value(), "fb");
  EXPECT_EQ(store::Settings(*store_).Setting("absent", "").value(), "");

  ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.delay_min", "1"));
  auto first = rows().at("zalo.zca.delay_min");
  ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.delay_min", "2"));
  auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("zalo.zca.delay_min").first, "2");
  // Date, time and point take 20 characters, the fraction 9 and the Z one more, which makes 30.
  // The equal width lets the next line compare times as text; they may be equal when both writes
  // fall into one clock tick.
  EXPECT_EQ(all.at("zalo.zca.delay_min").second.size(), 30u);  // fixed form
  EXPECT_GE(all.at("zalo.zca.delay_min").second, first.second);
  EXPECT_EQ(store::Settings(*store_).Setting("zalo.zca.delay_min", "").value(), "2");

  // A key of blanks is a key like any other.
  ASSERT_OK(store::Settings(*store_).SetSetting("  ", "blank"));
  EXPECT_EQ(store::Settings(*store_).Setting("  ", "").value(), "blank");
}

// Each key is tried directly and inside a transaction, so neither way gets around the rule.
// "mem.topics" is refused alone and when a colon follows, while "mem.topicsx" only begins alike
// and is accepted.
TEST_F(StoreSettings, RefusedKeysLeaveTheTableUnchanged) {
  struct Case {
    std::string key, message;
  } cases[] = {
      {"", "setting key rỗng"},
      {"mem.topics", "khoá \"mem.topics\" phải ghi qua Store.SaveMemTopics để lịch sử không bị bỏ qua"},
      {"mem.topics:Dự án", "khoá \"mem.topics:Dự án\" phải ghi qua Store.SaveMemTopics để lịch sử không bị bỏ qua"},
  };
  for (const auto& c : cases) {
    Error err = store::Settings(*store_).SetSetting(c.key, "x");
    EXPECT_EQ(err.message(), c.message) << c.key;
    err = store_->writeTx([&](Tx& tx) { return SetSettingTx(tx, c.key, "x"); });
    EXPECT_EQ(err.message(), c.message) << c.key;
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_OK(store::Settings(*store_).SetSetting("mem.topicsx", "ok"));
  EXPECT_EQ(rows().size(), 1u);
}

// A value written in a transaction can be read back within it, but is gone once the callback
// returns an error. writeTx hands that same error to the caller, and the later read falls back to
// "gone".
TEST_F(StoreSettings, TransactionalWriteLandsOnlyWithItsTransaction) {
  Error boom("later step failed");
  Error err = store_->writeTx([&](Tx& tx) -> Error {
    if (auto e = SetSettingTx(tx, "handoffs.v1", "{}"); !e.ok()) return e;
    EXPECT_EQ(SettingTx(tx, "handoffs.v1", "").value(), "{}");
    return boom;
  });
  EXPECT_TRUE(err.is(boom));
  EXPECT_EQ(store::Settings(*store_).Setting("handoffs.v1", "gone").value(), "gone");

  ASSERT_OK(store_->writeTx([](Tx& tx) { return SetSettingTx(tx, "handoffs.v1", "{}"); }));
  EXPECT_EQ(store::Settings(*store_).Setting("handoffs.v1", "").value(), "{}");
}

// The final dot of the first prefix matters: it removes "zalo.zca.account.42." and its rules but
// not those of 420. Likewise "a%" removes "a%b.one" and spares "axb.two", and "a_" removes "a_c"
// and spares "abc". A prefix without a match succeeds.
TEST_F(StoreSettings, DeletePrefixMatchesLeadingTextOnly) {
  for (const char* k : {"zalo.zca.account.42.", "zalo.zca.account.42.rules", "zalo.zca.account.420.rules",
                        "zalo.zca.accountX42.rules", "a%b.one", "axb.two", "a_c", "abc"}) {
    ASSERT_OK(store::Settings(*store_).SetSetting(k, "v"));
  }
  ASSERT_OK(store::Settings(*store_).DeleteSettingsPrefix("zalo.zca.account.42."));
  // Wildcard characters of LIKE are plain characters of the prefix.
  ASSERT_OK(store::Settings(*store_).DeleteSettingsPrefix("a%"));
  ASSERT_OK(store::Settings(*store_).DeleteSettingsPrefix("a_"));
  ASSERT_OK(store::Settings(*store_).DeleteSettingsPrefix("nothing.matches."));
  std::set<std::string> left;
  for (const auto& [k, v] : rows()) left.insert(k);
  EXPECT_EQ(left, (std::set<std::string>{"zalo.zca.account.420.rules", "zalo.zca.accountX42.rules", "axb.two", "abc"}));
  // Every key begins with the empty text, so an empty prefix would clear the table; it is refused
  // instead.
  EXPECT_EQ(store::Settings(*store_).DeleteSettingsPrefix("").message(), "setting prefix rỗng");
}

// Update goes through only when the caller names the stored revision, and then raises it by one.
// An absent document loads as revision 0, so its first writer passes 0 and gets 1 back.
TEST_F(StoreSettings, RevisionedDocumentQuotesTheRevision) {
  RevisionedDoc doc(*store_, "coordinators.v1", 4096);
  auto empty = doc.Load();
  ASSERT_OK(empty);
  EXPECT_EQ(RevisionedDoc::revisionOf(*empty).value(), 0);

  auto saved = doc.Update(0, [](json& d) {
    d["tasks"] = json::array({"a"});
    return Error();
  });
  ASSERT_OK(saved);
  EXPECT_EQ((*saved)["revision"], 1);
  EXPECT_EQ(json::parse(store::Settings(*store_).Setting("coordinators.v1", "").value()), *saved);

  // A writer that read revision 0 is refused and changes nothing.
  bool ran = false;
  // The revision is compared before the callback is called, so ran stays false and a callback
  // never works on a document newer than its caller has read.
  auto stale = doc.Update(0, [&](json&) {
    ran = true;
    return Error();
  });
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrStaleRevision));
  EXPECT_FALSE(ran);
  EXPECT_EQ(RevisionedDoc::revisionOf(doc.Load().value()).value(), 1);

  // A change that fails writes nothing either.
  Error refuse("refused by owner");
  // The callback has already added "b" when it fails. The stored list still has one entry, so the
  // change was made on a copy that the error discards.
  auto refused = doc.Update(1, [&](json& d) {
    d["tasks"].push_back("b");
    return refuse;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(refuse));
  EXPECT_EQ(doc.Load().value()["tasks"].size(), 1u);

  // Another object for the same key sees the same document.
  RevisionedDoc other(*store_, "coordinators.v1", 4096);
  // Without a callback the content stays the same, but the write still counts and takes the
  // revision from 1 to 2.
  EXPECT_EQ(other.Update(1, nullptr).value()["revision"], 2);
}

// The limit of 64 holds for writing and for reading. A hundred characters of text exceed it on
// their own, and the refused write leaves the key absent.
TEST_F(StoreSettings, RevisionedDocumentCapsAndShape) {
  RevisionedDoc doc(*store_, "handoffs.v1", 64);
  auto big = doc.Modify([](json& d) {
    d["text"] = std::string(100, 'x');
    return Error();
  });
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrDocumentTooLarge));
  EXPECT_EQ(store::Settings(*store_).Setting("handoffs.v1", "absent").value(), "absent");

  // A stored text over the cap is refused on reading as well.
  ASSERT_OK(store::Settings(*store_).SetSetting("handoffs.v1", "{\"revision\":3,\"pad\":\"" + std::string(80, 'y') + "\"}"));
  auto read = doc.Load();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrDocumentTooLarge));

  struct Case {
    std::string stored;
  } bad[] = {{"not json"}, {"[1,2]"}, {"{\"revision\":\"7\"}"}};
  // SetSetting does not look at the shape of a value, so it can plant text that is not JSON, an
  // array, and a revision held as a string. Modify must refuse these as Load does and keep the
  // stored text, rather than start again from an empty document.
  for (const auto& c : bad) {
    ASSERT_OK(store::Settings(*store_).SetSetting("handoffs.v1", c.stored));
    auto r = doc.Load();
    ASSERT_FALSE(r) << c.stored;
    EXPECT_TRUE(r.error().message().starts_with("decode setting handoffs.v1: ")) << r.error().message();
    EXPECT_FALSE(doc.Modify(nullptr)) << c.stored;
    EXPECT_EQ(store::Settings(*store_).Setting("handoffs.v1", "").value(), c.stored);
  }
}

// Each thread uses its own RevisionedDoc, so the ordering has to come from the store they share.
// If reading and writing were separate steps, two threads could read the same count and one
// increment would be lost. Both count and revision must reach 4 * 25 = 100.
TEST_F(StoreSettings, RevisionedDocumentSerialisesReadModifyWrite) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      RevisionedDoc doc(*store_, "projects.clone.jobs.v1", 1 << 16);
      for (int i = 0; i < kEach; ++i) {
        auto r = doc.Modify([](json& d) {
          // The default of 0 serves the first change, when the document has no count yet.
          d["count"] = d.value("count", 0) + 1;
          return Error();
        });
        EXPECT_OK(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto final = RevisionedDoc(*store_, "projects.clone.jobs.v1", 1 << 16).Load().value();
  EXPECT_EQ(final["count"], kThreads * kEach);
  EXPECT_EQ(final["revision"], kThreads * kEach);
}

TEST(StoreShortID, DrawingRule) {
  int calls = 0;
  // With a range of one id the number of calls is exact: 500 random draws all give 5, then the
  // walk tests it once more. Without a taken test, as in the last check of this step, the id
  // counts as free.
  auto full = newShortID(5, 5, [&](const std::string&) -> Result<bool> {
    ++calls;
    return true;
  });
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrShortIDsExhausted));
  EXPECT_EQ(full.error().message(), "đúc id ngắn: cả 1 id trong khoảng 5..5 đều đã dùng — hết chỗ");
  EXPECT_EQ(calls, 501) << "500 draws, then the range walked once";
  EXPECT_EQ(newShortID(5, 5, nullptr).value(), "5");

  // A failed taken test fails the draw instead of passing the id as free.
  Error unreadable("disk I/O error");
  // The message gains a prefix, but the error still matches the original one, so callers can test
  // for the cause.
  auto broken = newShortID(100, 999, [&](const std::string&) -> Result<bool> { return fail(unreadable); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(unreadable));
  EXPECT_EQ(broken.error().message(), "đúc id ngắn: disk I/O error");

  Error noEntropy("no entropy");
  calls = 0;
  // The last argument replaces the source of random bytes. Its failure ends the draw before an id
  // is tested, so calls stays 0.
  auto noRandom = newShortID(
      100, 999,
      [&](const std::string&) -> Result<bool> {
        ++calls;
        return false;
      },
      [&](unsigned char*, size_t) { return noEntropy; });
  ASSERT_FALSE(noRandom);
  EXPECT_EQ(noRandom.error().message(), "đúc id ngắn: no entropy");
  EXPECT_EQ(calls, 0);

  // The last free id is found even when every random draw misses it.
  auto zeros = [](unsigned char* b, size_t n) {
    std::fill(b, b + n, 0);
    return Error();
  };
  // Constant bytes make each draw the same, so the random phase keeps meeting a taken id and the
  // walk through 1 to 3 has to find the free one.
  auto last = newShortID(1, 3, [](const std::string& id) -> Result<bool> { return id != "3"; }, zeros);
  ASSERT_OK(last);
  EXPECT_EQ(*last, "3");

  // Every value of the range comes up, and nothing outside it.
  std::set<std::string> seen;
  // With even odds, the chance that 400 draws miss one of three values is far too small to make
  // the test fail by accident.
  for (int i = 0; i < 400; ++i) seen.insert(newShortID(1, 3, nullptr).value());
  EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3"}));
}

TEST_F(StoreSettings, ProjectAndSessionIDs) {
  for (int i = 0; i < 50; ++i) {
    auto p = store::ShortIds(*store_).NewProjectID().value();
    // Text order equals number order only between texts of the same length, so the size is checked
    // along with the bounds.
    EXPECT_TRUE(p.size() == 3 && p >= "100" && p <= "999") << p;
    auto c = store::ShortIds(*store_).NewConvID().value();
    EXPECT_TRUE(c.size() == 4 && c >= "1000" && c <= "9999") << c;
  }

  exec("INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, log_path, created_at, updated_at) "
       "VALUES ('1234', 'p', 'codex', '/', '', 'idle', '/l', 'x', 'x')");
  exec("INSERT INTO scheduler_job(id, name, target_sid, schedule_kind, action_mode, timezone, prompt, created_at, "
       "updated_at) VALUES ('j', 'n', '4321', 'once', 'inject', 'UTC', 'p', 'x', 'x')");
  // An id is taken when a session has it or when a scheduler job targets it. 4321 has no session
  // row and is taken through its job alone.
  EXPECT_TRUE(store::ShortIds(*store_).convIDTaken("1234").value());
  EXPECT_TRUE(store::ShortIds(*store_).convIDTaken("4321").value());
  EXPECT_FALSE(store::ShortIds(*store_).convIDTaken("5555").value());

  // Every project id in use: the draw runs out instead of reusing one.
  exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
       "INSERT INTO projects(name, path, created_at, id) SELECT 'p' || i, '/', 'x', CAST(i AS TEXT) FROM n");
  auto none = store::ShortIds(*store_).NewProjectID();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrShortIDsExhausted));
  EXPECT_EQ(none.error().message(), "đúc id ngắn: cả 900 id trong khoảng 100..999 đều đã dùng — hết chỗ");
}

// A session row rules an id out, while a leftover log file only puts it behind the ids that have
// none. The log folder is an optional argument, and the file rule applies only when it is given.
TEST_F(StoreSettings, SessionIDsAvoidLeftoverTranscripts) {
  const std::string logs = dir_.join("logs");
  std::filesystem::create_directories(logs);
  // OR IGNORE lets later calls with a higher bound run over the rows already there and add just
  // the missing ones.
  auto fillSessions = [&](int upto) {
    exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                     "INSERT OR IGNORE INTO sessions(id, project, agent, cwd, claude_session_id, status, log_path, "
                     "created_at, updated_at) SELECT CAST(i AS TEXT), 'p', 'codex', '/', '', 'idle', '/l', 'x', 'x' "
                     "FROM n",
                     upto));
  };
  // The stream is a temporary, so the file is written and closed by the end of the statement,
  // before an id is drawn.
  auto leave = [&](const std::string& sid) { std::ofstream(logs + "/" + sid + ".log") << "old output\n"; };

  // 9998 and 9999 have no row; 9999 still has a removed session's transcript.
  fillSessions(9997);
  leave("9999");
  // Repeated because a single draw between two free ids could give 9998 by chance.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store::ShortIds(*store_).NewConvID(logs).value(), "9998");
  auto byRow = store::ShortIds(*store_).NewConvID().value();
  EXPECT_TRUE(byRow == "9998" || byRow == "9999") << byRow << ": without a folder only rows count";

  // Only the id with a leftover transcript is free: it is given (the caller
  // starts its transcript afresh) rather than refusing.
  fillSessions(9998);
  EXPECT_EQ(store::ShortIds(*store_).NewConvID(logs).value(), "9999");

  fillSessions(9999);
  auto none = store::ShortIds(*store_).NewConvID(logs);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrShortIDsExhausted));
  EXPECT_EQ(none.error().message(), "đúc id ngắn: cả 9000 id trong khoảng 1000..9999 đều đã dùng — hết chỗ");
}

// A table that cannot be read must fail the draw, since taking it as empty could hand out an id in
// use. For conversation ids a missing scheduler_job is enough, although sessions can still be
// read.
TEST_F(StoreSettings, UnreadableTablesFailTheDraw) {
  exec("DROP TABLE projects");
  exec("DROP TABLE scheduler_job");
  auto p = store::ShortIds(*store_).NewProjectID();
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("no such table: projects"), std::string::npos) << p.error().message();
  auto c = store::ShortIds(*store_).NewConvID();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("no such table: scheduler_job"), std::string::npos) << c.error().message();
}

}  // namespace
}  // namespace tv::store
