// The routing rules as read from the settings, the Inbox scope of a session
// and its forwarding match, over a real store; and a schedule's Zalo
// destination checked and delivered through that scope.
#include <gtest/gtest.h>

#include "scheduler/destination.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "zalo/inbox_scope.h"

namespace tv::zalo {
namespace {

// Two account slots, each with the account last seen on it: default has acc-1 and the long id has
// acc-2. That remembered account is what a scope falls back on when no live login answers.
constexpr std::string_view kAccounts =
    R"({"version":1,"accounts":[{"id":"default","label":"Tài khoản Zalo","last_account_id":"acc-1"},)"
    R"({"id":"za-0123456789abcdef01234567","label":"Phụ","last_account_id":"acc-2"}]})";

class ZaloScope : public ::testing::Test {
 protected:
  // The accounts are stored before every test. The routing rules are not, so each test sets its
  // own.
  void SetUp() override {
    auto st = store::Store::Open(tmp_.join("tellvane.db"));
    ASSERT_OK(st);
    st_ = std::move(*st);
    ASSERT_OK(store::Settings(*st_).SetSetting("zalo.zca.accounts.v1", kAccounts));
  }
  // Each call replaces the whole rule list. A failed assertion here returns only from this helper,
  // and the calling test goes on.
  void rules(std::string_view json) { ASSERT_OK(store::Settings(*st_).SetSetting(kZcaRulesKey, json)); }
  // The bool tells whether a session id was given at all, not whether a rule matched it. An empty
  // live function stands for no live login.
  Result<std::pair<WorkbenchZaloInboxScope, bool>> scope(std::string_view sid, ZcaLiveAccount live = {}) {
    return workbenchZaloInboxScopeFor(*st_, *log_.logger, live, sid);
  }
  // The message id is derived from the thread, so messages of different threads never share an id.
  static store::ZaloInboxMessage message(std::string account, std::string thread, bool group) {
    store::ZaloInboxMessage m;
    m.account_id = std::move(account);
    m.thread_id = std::move(thread);
    m.msg_id = "m-" + m.thread_id;
    m.is_group = group;
    m.text = "xin chào";
    return m;
  }

  test::TempDir tmp_;
  // Declared after tmp_, so the store is destroyed before the folder that holds its database.
  std::unique_ptr<store::Store> st_;
  test::CapturedLog log_;
};

TEST_F(ZaloScope, RulesAreReadInOrderWithTheDefaultSlotAndBadValuesGiveNone) {
  // A blank slot is read as "default" and a named one is kept as written, even if no such account
  // is configured.
  rules(R"([{"id":"a","session":"4101","account_slot":"  "},{"id":"b","session":"4102","account_slot":"za-1"}])");
  std::vector<ZcaRule> all = zcaAllRules(*st_, *log_.logger);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].account_slot, "default");
  EXPECT_EQ(all[1].account_slot, "za-1");
  rules("{not json");
  // Unreadable rules give an empty list and a log line instead of an error, so callers see the
  // same result as with no rules.
  EXPECT_TRUE(zcaAllRules(*st_, *log_.logger).empty());
  EXPECT_NE(log_.text().find("zca: quy tắc chuyển tiếp không đọc được"), std::string::npos) << log_.text();
  rules("");
  EXPECT_TRUE(zcaAllRules(*st_, *log_.logger).empty());
}

TEST_F(ZaloScope, TheScopeOfASession) {
  // Session 4101 has two rules on one slot, one of them with spaces around the id. 4103 is spread
  // over two slots with different accounts, and 4104 names a slot missing from the account list.
  rules(R"([{"id":"a","session":" 4101 ","groups":["g-1"]},{"id":"b","session":"4101","all_dm":true},)"
        R"({"id":"c","session":"A1","account_slot":"za-0123456789abcdef01234567","groups":["g-2"]},)"
        R"({"id":"d","session":"4103","groups":["g-3"]},{"id":"e","session":"4103","account_slot":"za-0123456789abcdef01234567"},)"
        R"({"id":"f","session":"4104","account_slot":"za-ffffffffffffffffffffffff"}])");
  auto blank = scope("  ");
  ASSERT_OK(blank);
  // A blank session is not an error; only the flag says that there is no scope.
  EXPECT_FALSE(blank->second);

  auto s = scope("4101");
  ASSERT_OK(s);
  EXPECT_TRUE(s->second);
  EXPECT_EQ(s->first.accountID, "acc-1") << "the slot's remembered account without a live login";
  EXPECT_EQ(s->first.sessionID, "4101");
  EXPECT_EQ(s->first.rules.size(), 2u);
  // The function answers for the default slot alone. Its acc-9 replaces the remembered acc-1.
  auto live = scope("4101", [](std::string_view slot) { return slot == "default" ? std::string("acc-9") : ""; });
  ASSERT_OK(live);
  EXPECT_EQ(live->first.accountID, "acc-9") << "a live login wins";

  auto other = scope("A1");
  ASSERT_OK(other);
  EXPECT_EQ(other->first.accountID, "acc-2");
  auto cased = scope("a1");
  ASSERT_OK(cased);
  // The flag is true although no rule fits "a1", so a caller must also look at the account and the
  // rules before using the scope.
  EXPECT_TRUE(cased->second);
  EXPECT_TRUE(cased->first.rules.empty()) << "sessions compare with their letter case";
  EXPECT_TRUE(cased->first.accountID.empty());

  // A scope holds a single account, so a session tied to two of them is refused rather than given
  // either one.
  auto two = scope("4103");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "session đang được gắn với nhiều tài khoản Zalo");
  auto unconfigured = scope("4104");
  ASSERT_OK(unconfigured);
  EXPECT_TRUE(unconfigured->first.accountID.empty());
  // Rule f names this session but its slot has no known account, so the rule is dropped from the
  // scope as well.
  EXPECT_TRUE(unconfigured->first.rules.empty());

  // The scope under test is 4101 on acc-1: group g-1 by the first rule and all direct messages by
  // the second. Group g-2 is not listed, u-7 passes as a direct message, acc-2 fails on the
  // account, and " g-1" fails because thread ids are compared without trimming.
  struct {
    store::ZaloInboxMessage m;
    bool want;
  } matches[] = {
      {message("acc-1", "g-1", true), true},     {message("acc-1", "g-2", true), false},
      {message("acc-1", "u-7", false), true},    {message("acc-2", "g-1", true), false},
      {message("acc-1", " g-1", true), false},
  };
  for (const auto& c : matches)
    EXPECT_EQ(s->first.matchesForwardingSource(c.m), c.want) << c.m.account_id << "/" << c.m.thread_id;
  // Two empty account ids must not count as equal, or an unconfigured scope would accept messages
  // without an account.
  EXPECT_FALSE(WorkbenchZaloInboxScope{}.matchesForwardingSource(message("", "g-1", true)));

  EXPECT_EQ(zcaSlotForAccountID(*st_, {}, "acc-2"), "za-0123456789abcdef01234567");
  EXPECT_EQ(zcaSlotForAccountID(*st_, {}, "acc-3"), "");
}

TEST_F(ZaloScope, AScheduleDestinationIsCheckedAndDeliveredThroughTheScope) {
  rules(R"([{"id":"a","session":"4101","groups":["g-1"]},{"id":"b","session":"4101","all_dm":true}])");
  // These three conversations exist in the inbox. g-9 is left out on purpose of the checks below,
  // which tell an unknown conversation from one outside the scope.
  for (auto [thread, group] : {std::pair{"g-1", true}, std::pair{"g-2", true}, std::pair{"u-7", false}})
    ASSERT_OK(store::ZaloInbox(*st_).EnqueueZaloInboxMessage(message("acc-1", thread, group)));
  std::vector<scheduler::ScheduleZaloText> sent;
  scheduler::ScheduleZaloDoors doors;
  // The scope is worked out anew on each call, so a change to the rules or accounts takes effect
  // at the next check. An error in finding the scope is passed on rather than read as "no match".
  doors.forwards = [&](std::string_view sid, const store::ZaloInboxMessage& m) -> Result<bool> {
    auto sc = scope(sid);
    if (!sc) return fail(sc.error());
    return sc->second && sc->first.matchesForwardingSource(m);
  };
  doors.slot_for_account = [&](std::string_view a) { return zcaSlotForAccountID(*st_, {}, a); };
  doors.send = [&](const Ctx&, const scheduler::ScheduleZaloText& t) {
    sent.push_back(t);
    return Error();
  };
  auto job = [](std::string thread, std::string mode = "isolated") {
    store::ScheduleJob j;
    j.target_sid = "4101";
    j.action_mode = std::move(mode);
    j.zalo_account_id = "acc-1";
    j.zalo_thread_id = std::move(thread);
    return j;
  };
  struct {
    std::string thread;
    std::string want;
  } checks[] = {
      {"g-1", ""},
      {"u-7", ""},
      {"g-2", "hội thoại Zalo đích không thuộc cuộc chat đã chọn"},
      {"g-9", "không thấy hội thoại Zalo đích"},
  };
  // An empty message means the destination was accepted.
  for (const auto& c : checks)
    EXPECT_EQ(scheduler::validateScheduleZaloDestination(*st_, doors, job(c.thread)).message(), c.want) << c.thread;
  store::ScheduleJob none = job("");
  // With neither account nor thread the job has no Zalo destination, so checking and delivering
  // both succeed without sending.
  none.zalo_account_id.clear();
  EXPECT_OK(scheduler::validateScheduleZaloDestination(*st_, doors, none));
  EXPECT_OK(scheduler::deliverScheduleResult(background(), *st_, doors, "x", none));

  EXPECT_EQ(scheduler::deliverScheduleResult(background(), *st_, doors, " \n ", job("g-1")).message(),
            "lượt chạy không tạo nội dung để gửi Zalo");
  EXPECT_EQ(scheduler::deliverScheduleResult(background(), *st_, doors, "x", job("g-1", "inject")).message(),
            "lịch gửi Zalo phải dùng Chạy ẩn");
  ASSERT_OK(scheduler::deliverScheduleResult(background(), *st_, doors, "  báo cáo xong \n", job("g-1")));
  // Exactly one message was sent, so the blank result, the inject job and the job without a
  // destination never reached the send function.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].slot, "default");
  EXPECT_EQ(sent[0].expected_account_id, "acc-1");
  EXPECT_EQ(sent[0].thread_id, "g-1");
  EXPECT_EQ(sent[0].text, "báo cáo xong");
  // The job sets no group flag; the value agrees with the stored conversation, true for g-1 and
  // false for u-7 below.
  EXPECT_TRUE(sent[0].is_group);
  ASSERT_OK(scheduler::deliverScheduleResult(background(), *st_, doors, "riêng", job("u-7")));
  EXPECT_FALSE(sent.back().is_group);

  // The slot now serves another account: the destination no longer matches.
  ASSERT_OK(store::Settings(*st_).SetSetting(
      "zalo.zca.accounts.v1", R"({"version":1,"accounts":[{"id":"default","label":"Z","last_account_id":"acc-5"}]})"));
  // Delivery checks the scope again: the session now resolves to acc-5 while the stored
  // conversation belongs to acc-1, so a destination that was accepted earlier is refused.
  EXPECT_EQ(scheduler::deliverScheduleResult(background(), *st_, doors, "x", job("g-1")).message(),
            "hội thoại Zalo đích không thuộc cuộc chat đã chọn");

}

}  // namespace
}  // namespace tv::zalo
