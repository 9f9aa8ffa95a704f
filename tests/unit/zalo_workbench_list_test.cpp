// The Inbox conversation list picks its page before it builds any head: on a
// store seeded with every created_at form the store accepts (short and fixed
// forms, offsets, a fraction that orders differently as text, text that is
// no time) in rows an older build left without a time key, rows the store
// wrote with theirs and rows another program wrote without one, ties between
// threads and within one, history lines that raise a head's time and ones
// that do not, two slots of one account, a second account and configured
// groups without rows, it answers exactly what building every head and then
// cutting gave, at every limit and scope; and the store serves the inbox's
// newest-first orders from an index.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_contacts.h"
#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/fake_exchange.h"
#include "support/records.h"
#include "support/store_fixture.h"
#include "zalo/workbench.h"

namespace tv::zalo {
namespace {

using ojson = nlohmann::ordered_json;

const std::string kSlot2 = "za-0123456789abcdef01234567";
const std::string kSlot3 = "za-0123456789abcdef01234569";  // a second slot of account 100

class ZaloWorkbenchList : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(seed());
  }

  // A row the store writes, with its time key.
  void enqueue(const std::string& account, const std::string& thread, const std::string& id, bool group,
               Time created, const std::string& text = "tin") {
    store::ZaloInboxMessage m;
    m.account_id = account;
    m.thread_id = thread;
    m.msg_id = id;
    m.is_group = group;
    m.from_uid = "u1";
    m.d_name = "Lan";
    m.text = text;
    m.created_at = created;
    ASSERT_OK(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m));
  }
  // A row as an older build or another writer left it: `created` as it is
  // stored, and no time key, which the next open of the store fills.
  void inbox(const std::string& account, const std::string& thread, const std::string& id, bool group,
             const std::string& created, const std::string& text = "tin") {
    ASSERT_NO_FATAL_FAILURE(enqueue(account, thread, id, group, Time::now(), text));
    exec("UPDATE zalo_inbox_message SET created_at = '" + created + "', created_key = NULL WHERE msg_id = '" + id +
         "'");
  }
  // A row written by another program after the open: no key, and created_at
  // in the fixed form, as the page tests write theirs.
  void foreign(const std::string& thread, const std::string& id, bool group, const std::string& created) {
    exec(fmt::format("INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, from_uid, is_group, d_name, text, "
                     "state, created_at, updated_at) VALUES('100', '{}', '{}', 'u1', {}, 'Lan', 'tin', 'done', '{}', "
                     "'{}')",
                     thread, id, group ? 1 : 0, created, created));
  }
  void history(const std::string& account, const std::string& thread, const std::string& role,
               const std::string& text, const std::string& created) {
    store::ZaloHistory h;
    h.account_id = account;
    h.thread_id = thread;
    h.role = role;
    h.text = text;
    h.created_at = Time::now();
    ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(h));
    exec("UPDATE zalo_history SET created_at = '" + created + "' WHERE id = (SELECT MAX(id) FROM zalo_history)");
  }

  void seed() {
    ojson registry = {{"version", 1},
                     {"accounts",
                      {{{"id", "default"}, {"label", "A"}, {"last_account_id", "100"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlot2}, {"label", "B"}, {"last_account_id", "200"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSlot3}, {"label", "C"}, {"last_account_id", "100"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}}}}};
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.accounts.v1", registry.dump()));
    ojson rules = ojson::array({
        {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1", "g2", "g3", "g-empty", "g-tie"}},
         {"session", "1001"}},
        {{"id", "r2"}, {"account_slot", ""}, {"all_dm", true}, {"session", "1001"}},
        {{"id", "r3"}, {"account_slot", kSlot2}, {"groups", {"h1", "h-empty"}}, {"all_dm", true}, {"session", "1002"}},
        {{"id", "r4"}, {"account_slot", kSlot3}, {"groups", {"g4", "g-empty"}}, {"session", "1003"}},
    });
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.rules", rules.dump()));
    for (const char* sid : {"1001", "1002", "1003"}) {
      store::Session s = test::sessionRow(sid, "demo", "exited");
      s.name = std::string("phiên ") + sid;
      ASSERT_OK(store::Sessions(*store_).AddSession(s));
    }
    ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts(
        "100", {{"u1", "Lan Chi", "lan.zalo", "lan.png"}},
        {{"g1", "Nhóm Một", "g1.png", {"a.png"}, 3, 0}, {"g-empty", "Nhóm Trống", "", {}, 0, 0},
         {"g4", "Nhóm Bốn", "", {}, 0, 0}}));
    ASSERT_OK(store::ZaloContacts(*store_).ReplaceZaloContacts("200", {}, {{"h-empty", "Nhóm H", "", {}, 0, 0}}));

    // Within a second the short form's text order is not time order: .5 is
    // later than the whole second yet sorts first as text.
    inbox("100", "g1", "a1", true, "2026-03-01T08:00:00Z");
    inbox("100", "g1", "a2", true, "2026-03-01T08:00:00.5Z");
    inbox("100", "g1", "a3", true, "2026-03-01T07:59:59.999999999Z");
    // The same instant written three ways: ties go to the greater id.
    inbox("100", "g2", "b1", true, "2026-03-01T15:00:00+07:00");
    inbox("100", "g2", "b2", true, "2026-03-01T08:00:00.000000000Z");
    inbox("100", "g-tie", "t1", true, "2026-03-01T08:00:00Z");
    inbox("100", "d1", "c1", false, "2026-03-01T08:00:00Z");
    // Text that is no time: the zero time, after every dated head.
    inbox("100", "d2", "e1", false, "not a time");
    inbox("100", "d3", "f1", false, "2026-02-28T23:00:00-01:00");
    inbox("100", "g3", "k1", true, "2026-03-01T06:00:00Z", "");
    inbox("100", "g4", "l1", true, "2026-03-01T05:00:00Z");
    inbox("100", "g-other", "o1", true, "2026-03-01T09:00:00Z");  // no rule names it
    inbox("200", "h1", "p1", true, "2026-03-01T07:00:00Z");
    inbox("200", "d9", "q1", false, "2026-03-01T08:00:00.25Z");
    inbox("200", "h2", "r1", true, "2026-03-01T10:00:00Z");  // not forwarded
    // Rows the store writes: d4 heads its thread with a fraction the text
    // order would put after the whole second; a4 stays below a2.
    const Time at8 = store::parseTime("2026-03-01T08:00:00Z").value();
    enqueue("100", "d4", "s1", false, at8);
    enqueue("100", "d4", "s2", false, at8.add(std::chrono::milliseconds(750)));
    enqueue("100", "g1", "a4", true, at8.add(std::chrono::milliseconds(400)));
    // A newer reply raises g3 above everything; an older line changes nothing.
    history("100", "g3", "bot", "Dạ em chào", "2026-03-01T12:00:00Z");
    history("100", "d1", "user", "cũ", "2026-02-01T00:00:00Z");
    // History's own text order: the later text line is the last line.
    history("100", "d3", "user", "một", "2026-03-01T08:30:00Z");
    history("100", "d3", "bot", "hai", "2026-03-01T08:30:00.5Z");
    history("200", "h1", "bot", "vâng", "2026-03-01T08:00:00.25Z");  // ties with d9

    store::ZaloBatch b;
    b.id = "B1";
    b.sid = "1001";
    b.slot_id = "default";
    b.account_id = "100";
    b.thread_id = "g1";
    b.msg_ids = {"a2"};
    b.created_at = Time::now();
    ASSERT_OK(store::ZaloBatches(*store_).OpenZaloBatch(b));

    // The open gives the older rows their keys; then another program writes
    // a new head for g1 and a thread of its own, both without one.
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(count("SELECT COUNT(*) FROM zalo_inbox_message WHERE created_key IS NULL"), 0);
    foreign("g1", "a5", true, "2026-03-01T08:00:00.600000000Z");
    foreign("d5", "w1", false, "2026-03-01T09:30:00.000000000Z");
  }

  // The list as it was computed before: every forwarded thread's head built
  // from the window query's rows, the configured groups after them, then one
  // stable sort and the cut.
  ojson reference(ZaloWorkbench& wb, const std::string& sid, int64_t limit) {
    Logger& log = *Logger::discard();
    std::vector<WorkbenchZaloInboxScope> scopes;
    bool scoped = !sid.empty();
    if (scoped) {
      auto s = workbenchZaloInboxScopeFor(*store_, log, {}, sid);
      EXPECT_OK(s);
      scopes.push_back(s->first);
    } else {
      scopes = workbenchZaloInboxConfiguredScopes(*store_, log, {});
    }
    std::vector<store::ZaloInboxMessage> candidates;
    std::set<std::string> fetched;
    for (const auto& s : scopes) {
      if (!scoped && !fetched.insert(s.accountID).second) continue;
      if (s.accountID.empty()) continue;
      auto c = store_->lock();
      auto st = c.query(fmt::format("SELECT {0} FROM (SELECT {0}, ROW_NUMBER() OVER (PARTITION BY thread_id ORDER BY "
                                    "fixed_ts(created_at) DESC, id DESC) AS rn FROM zalo_inbox_message WHERE "
                                    "account_id = ?) WHERE rn = 1 ORDER BY fixed_ts(created_at) DESC, id DESC",
                                    store::kInboxColumns),
                        s.accountID);
      EXPECT_OK(st);
      auto rows = st->all<store::ZaloInboxMessage>(store::scanZaloInboxMessage);
      EXPECT_OK(rows);
      for (auto& m : *rows) candidates.push_back(m);
    }
    std::set<std::string> seen;
    std::vector<WorkbenchZaloConversation> out;
    for (const auto& m : candidates) {
      if (std::none_of(scopes.begin(), scopes.end(), [&](const auto& s) { return s.matchesForwardingSource(m); }))
        continue;
      if (!seen.insert(m.account_id + "/" + m.thread_id).second) continue;
      auto head = wb.workbenchZaloConversationFor(m);
      EXPECT_OK(head);
      EXPECT_OK(wb.workbenchZaloConversationUseLastMessage(*head, m));
      if (scoped) wb.bindWorkbenchZaloConversationToScope(*head, scopes.front());
      out.push_back(*head);
    }
    for (const auto& s : scopes) {
      if (s.accountID.empty()) continue;
      auto groups = store::ZaloContacts(*store_).ZaloContactGroups(s.accountID);
      EXPECT_OK(groups);
      for (const auto& g : *groups) {
        if (!s.matchesConfiguredGroup(g.group_id) || !seen.insert(s.accountID + "/" + g.group_id).second) continue;
        WorkbenchZaloConversation c;
        c.account_id = s.accountID;
        c.thread_id = g.group_id;
        c.title = g.name;
        c.avatar = g.avatar;
        c.member_avatars = g.member_avatars;
        c.member_count = g.member_count;
        c.is_group = true;
        if (scoped) wb.bindWorkbenchZaloConversationToScope(c, s);
        out.push_back(c);
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    ojson body = ojson::array();
    for (const auto& c : out) body.push_back(workbenchZaloConversationJSON(c));
    return body;
  }
};

TEST_F(ZaloWorkbenchList, ThePageIsWhatBuildingEveryHeadGave) {
  ZaloWorkbench wb({store_.get(), Logger::discard(), {}, {}});
  std::vector<std::string> order;
  for (const std::string sid : {"", "1001", "1002", "1003"}) {
    for (int64_t limit : {1, 2, 3, 4, 5, 7, 9, 50}) {
      SCOPED_TRACE("session '" + sid + "', limit " + std::to_string(limit));
      test::FakeExchange ex;
      ex.query["limit"] = std::to_string(limit);
      if (!sid.empty()) ex.query["session_id"] = sid;
      ASSERT_OK(wb.handleZaloInboxConversations(ex));
      ASSERT_EQ(ex.status, 200) << ex.reply.dump();
      ojson want = reference(wb, sid, limit);
      EXPECT_EQ(ex.reply, want);
      if (sid.empty() && limit == 50)
        for (const ojson& c : ex.reply) order.push_back(c["account_id"].get<std::string>() + "/" +
                                                       c["thread_id"].get<std::string>());
    }
  }
  // The seeding covers what it means to: the raised head first, the other
  // program's thread, history's text order for d3, the store's .75 row
  // heading d4, the other program's row heading g1, a raised head tied with
  // another account's row, one instant's ties in the heads' order, the
  // undated row and the groups without rows last.
  EXPECT_EQ(order, (std::vector<std::string>{"100/g3", "100/d5", "100/d3", "100/d4", "100/g1", "200/d9", "200/h1",
                                             "100/d1", "100/g-tie", "100/g2", "100/g4", "100/d2", "100/g-empty",
                                             "200/h-empty"}));
}

TEST_F(ZaloWorkbenchList, TheNewestFirstOrdersAreReadFromAnIndex) {
  // The newest rows of the store, and a thread's newest row: no sort step.
  for (const std::string where : {"", "WHERE account_id = '100' AND thread_id = 'g1' "}) {
    SCOPED_TRACE(where);
    auto c = store_->lock();
    auto st = c.query("EXPLAIN QUERY PLAN SELECT id FROM zalo_inbox_message " + where +
                      "ORDER BY COALESCE(created_key, created_at) DESC, id DESC LIMIT 20");
    ASSERT_OK(st);
    std::string plan;
    ASSERT_OK(st->each([&](const store::Row& row) {
      plan += row.text(3) + "\n";
      return Error();
    }));
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace tv::zalo
