// The Zalo guards on the real daemon: the takeover route over seeded inbox
// rows (its 400, 404 and 409 refusals, the first takeover and the hand-back
// with their stored stamps, events and inbox states, a repeat that changes
// nothing, the scope of a session's routing rules), and the learned sibling
// pairs a deleted slot leaves behind.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

using json = nlohmann::json;

// Id of the extra slot. The registry, rule r4 and the sibling pairs all use it, so the three must
// agree.
const std::string kSecondSlot = "za-0123456789abcdef01234567";

// Seeds a database file, starts a real daemon on the same home and keeps its own store handle
// open. Tests act over HTTP and then read the outcome straight from the tables, so they check what
// was stored as well as what was answered.
class ZaloGuardsE2E : public ::testing::Test {
 protected:
  // All seeding comes before the daemon starts, so accounts, rules and inbox rows are already
  // there when it first reads them. The directory must exist before the store can create its file
  // in it.
  void SetUp() override {
    std::filesystem::create_directories(home_);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().what();
    store_ = std::move(*st);
    // The default slot last logged in as "acc"; a second slot exists.
    json registry = {{"version", 1},
                     {"accounts",
                      {{{"id", "default"}, {"label", "A"}, {"last_account_id", "acc"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}},
                       {{"id", kSecondSlot}, {"label", "B"}, {"last_account_id", "acc-b"},
                        {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}}}}};
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.accounts.v1", registry.dump()));
    // Each rule sets up one scope outcome for group g1. s-fwd is routed g1 itself; s-other is
    // routed only g-other, so g1 looks unknown to it; s-two is bound on both slots, so its account
    // is ambiguous and the route answers 409.
    json rules = json::array({
        {{"id", "r1"}, {"account_slot", "default"}, {"groups", {"g1"}}, {"session", "s-fwd"}},
        {{"id", "r2"}, {"account_slot", "default"}, {"groups", {"g-other"}}, {"session", "s-other"}},
        {{"id", "r3"}, {"account_slot", "default"}, {"all_dm", true}, {"session", "s-two"}},
        {{"id", "r4"}, {"account_slot", kSecondSlot}, {"all_dm", true}, {"session", "s-two"}},
    });
    ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.rules", rules.dump()));
    // Both rows are dated in the past, so they precede any takeover a test makes and are the
    // pending rows it must hand over.
    inbox("m1", "g1", Time::now().utc().add(-std::chrono::minutes(5)));
    inbox("m2", "g1", Time::now().utc().add(-std::chrono::minutes(1)));

    test::DaemonOptions opt;
    opt.home = home_;
    opt.env = {"HOME=" + tmp_.join("user")};
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }
  // gtest runs this even when an ASSERT in SetUp gave up early, hence the null checks. The daemon
  // stops before the test's own handle on the database closes.
  void TearDown() override {
    if (daemon_) daemon_->stop();
    if (store_) (void)store_->Close();
  }
  // The account is "acc", the default slot's last login, which ties the row to that slot's rules.
  // Requiring `inserted` makes a reused message id fail here instead of passing as a silent
  // duplicate.
  void inbox(const std::string& id, const std::string& thread, const Time& at) {
    store::ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = thread;
    m.msg_id = id;
    m.is_group = true;
    m.d_name = "Lan";
    m.text = "chào";
    m.created_at = at;
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).value().inserted);
  }
  // `query` is appended as is, so it must bring its own leading "?".
  test::RawReply control(const json& body, const std::string& query = "") {
    return daemon_->call("POST", "/zalo/inbox/control" + query, body.dump());
  }
  // `expected` is the changed_at the caller last saw. A thread nobody has taken over yet is
  // matched by the zero time 0001-01-01T00:00:00Z.
  static json takeover(bool human, const std::string& expected, const std::string& thread = "g1") {
    return {{"account_id", "acc"}, {"thread_id", thread}, {"human", human}, {"expected", expected}};
  }
  // Parsing without exceptions turns a body that is not JSON into a non-object, so it yields ""
  // just like an object with no error field.
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }
  // Returns the first column of the first row. A failed query comes back as its message in angle
  // brackets, so it shows up in the failed comparison.
  std::string sql(const std::string& q) {
    auto row = store_->lock().queryRow(q);
    if (!row) return "<" + std::string(row.error().what()) + ">";
    return row->row().text(0);
  }
  // Looks only in acc/g1, and the message must exist because the result is dereferenced unchecked.
  std::string state(const std::string& id) {
    return store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", "g1", id).value()->state;
  }

  // tmp_ must stay first: home_ is built from it, and reverse destruction lets the daemon and
  // store go before the directory object.
  test::TempDir tmp_;
  std::string home_ = tmp_.join("home");
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<test::Daemon> daemon_;
};

// Bodies are raw text because takeover() cannot leave out `human`, make it null or add an unknown
// key.
TEST_F(ZaloGuardsE2E, RefusalsComeBeforeAnyChange) {
  struct Case {
    std::string name;
    std::string body;
    std::string query;
    int status;
    std::string error;  // "" when only the status is checked
  } cases[] = {
      {"no human", R"({"account_id":"acc","thread_id":"g1","expected":"0001-01-01T00:00:00Z"})", "", 400,
       "Cần chỉ rõ human: true hoặc false"},
      {"null human", R"({"account_id":"acc","thread_id":"g1","human":null})", "", 400,
       "Cần chỉ rõ human: true hoặc false"},
      {"unknown key", R"({"account_id":"acc","thread_id":"g1","human":true,"force":true})", "", 400, ""},
      {"unseen thread", takeover(true, "0001-01-01T00:00:00Z", "g-never").dump(), "", 404, "Không thấy hội thoại"},
      {"unseen thread handed back", takeover(false, "0001-01-01T00:00:00Z", "g-never").dump(), "", 404,
       "Không thấy hội thoại"},
      {"another time first", takeover(true, "2026-01-01T00:00:00Z").dump(), "", 409,
       "Trạng thái đã thay đổi. Đọc lại hội thoại trước."},
      {"no expected", R"({"account_id":"acc","thread_id":"g1","human":true})", "", 409,
       "Trạng thái đã thay đổi. Đọc lại hội thoại trước."},
      {"not forwarded to the session", takeover(true, "0001-01-01T00:00:00Z").dump(), "?session_id=s-other", 404,
       "Không thấy hội thoại"},
      {"a session on two slots", takeover(true, "0001-01-01T00:00:00Z").dump(), "?session_id=s-two", 409,
       "session đang được gắn với nhiều tài khoản Zalo"},
  };
  // The cases share one database with no reset between them. That works only because each is
  // refused: a takeover that slipped through would change the stamp the later zero-time cases rely
  // on.
  for (const Case& c : cases) {
    auto r = daemon_->call("POST", "/zalo/inbox/control" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM zalo_control"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM zalo_control_event"), "0");
  EXPECT_EQ(state("m1"), "pending");
}

TEST_F(ZaloGuardsE2E, TakingOverAndHandingBackStampTheThreadAndHandItsPendingRows) {
  auto taken = control(takeover(true, "0001-01-01T00:00:00Z"), "?session_id=s-fwd");
  ASSERT_EQ(taken.status, 200) << taken.body;
  json t = json::parse(taken.body);
  // The exact size catches any field added beyond human, changed_at and taken_at.
  ASSERT_EQ(t.size(), 3u) << t.dump();
  EXPECT_EQ(t["human"], true);
  EXPECT_EQ(t["changed_at"], t["taken_at"]);
  // Nine fractional digits in UTC keep text order equal to time order. With trimmed zeros, ".1Z"
  // would sort after ".15Z" although it is earlier.
  const std::regex nine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
  EXPECT_TRUE(std::regex_match(sql("SELECT changed_at FROM zalo_control"), nine))
      << sql("SELECT changed_at FROM zalo_control");
  EXPECT_TRUE(std::regex_match(sql("SELECT taken_at FROM zalo_control"), nine));
  EXPECT_EQ(state("m1"), "human");
  EXPECT_EQ(state("m2"), "human");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM zalo_control_event"), "1");

  // The same value again: 200, the same record, no event.
  auto repeat = control(takeover(true, t["changed_at"]));
  ASSERT_EQ(repeat.status, 200) << repeat.body;
  // Comparing the whole record also proves that the repeat did not move changed_at.
  EXPECT_EQ(json::parse(repeat.body), t);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM zalo_control_event"), "1");

  // A message that arrived meanwhile stays the operator's after the hand-back.
  inbox("m3", "g1", Time::now().utc());
  // The zero time was right before the takeover but is stale now. The refusal must leave the
  // record alone, or the next call's changed_at would no longer match.
  auto stale = control(takeover(false, "0001-01-01T00:00:00Z"));
  EXPECT_EQ(stale.status, 409) << stale.body;
  auto back = control(takeover(false, t["changed_at"]));
  ASSERT_EQ(back.status, 200) << back.body;
  json b = json::parse(back.body);
  EXPECT_EQ(b["human"], false);
  EXPECT_EQ(b["taken_at"], t["taken_at"]) << "a hand-back keeps the takeover's start";
  EXPECT_NE(b["changed_at"], t["changed_at"]);
  EXPECT_EQ(state("m3"), "human");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM zalo_control_event"), "2");
  // The inner ORDER BY feeds the rows in id order, so "1,0" reads as takeover, then hand-back.
  EXPECT_EQ(sql("SELECT group_concat(human) FROM (SELECT human FROM zalo_control_event ORDER BY id)"), "1,0");
}

TEST_F(ZaloGuardsE2E, DeletingASlotForgetsTheSiblingPairsNamingIt) {
  const std::string other = "za-ffffffffffffffffffffffff";
  // The deleted slot appears once as receiver, once as sender and once not at all, so a cleanup
  // that checks only one side leaves an entry too many.
  json doc = {{"version", 1},
              {"entries",
               {{{"recv_slot", "default"}, {"from_uid", "u1"}, {"send_slot", kSecondSlot}},
                {{"recv_slot", kSecondSlot}, {"from_uid", "u2"}, {"send_slot", "default"}},
                {{"recv_slot", "default"}, {"from_uid", "u3"}, {"send_slot", other}}}}};
  ASSERT_OK(store::Settings(*store_).SetSetting("zalo.zca.sibling_uids.v1", doc.dump()));
  auto r = daemon_->call("DELETE", "/zalo/zca/accounts/" + kSecondSlot);
  ASSERT_EQ(r.status, 204) << r.body;
  json after = json::parse(store::Settings(*store_).Setting("zalo.zca.sibling_uids.v1", "").value());
  // The u3 pair survives although its sender is not in the registry: only pairs naming the deleted
  // slot go, not those naming any unknown one.
  EXPECT_EQ(after, (json{{"version", 1},
                         {"entries", {{{"recv_slot", "default"}, {"from_uid", "u3"}, {"send_slot", other}}}}}));
}

}  // namespace
}  // namespace tv
