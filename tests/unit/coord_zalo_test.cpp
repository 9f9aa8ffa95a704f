// The coordinator's Zalo checks over a real store: which incoming messages
// a bound chat claims and with which rule, the admission of a batch, the
// reply lock that returns holding coordinatorMu, and the alert items with
// their fingerprints.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coord/book.h"
#include "coord/zalo.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/records.h"
#include "support/store_fixture.h"

namespace tv::coord::zalo_test {
namespace {

// Tests how a coordinator bound to a Zalo chat takes in messages, admits a batch, locks its reply
// and words its alerts. The fixture stores session rows and a book of configs, since the code
// under test compares the two: a binding counts only while its session is still the one the book
// refers to. Routing looks at one message and admission at a whole batch, while the reply lock
// also asks the bridge for its account. Alerts compare the present state with the fingerprints
// kept in alert_log.seen, which the caller has to carry over from one call to the next.
const Time kAt = Time::fromUnix(1760000000);

class CoordinatorZaloTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    book_ = std::make_unique<Coordinators>(*store_);
  }
  // A stored session with `status` and the reference to it.
  CoordinatorRef session(const std::string& id, const std::string& status = "idle", const std::string& name = "") {
    // The row is stored and the reference is made from the same values, so the two agree until a
    // test changes the row by SQL.
    store::Session row = test::sessionRow(id, "demo", status, kAt);
    if (!name.empty()) row.name = name;
    EXPECT_OK(store::Sessions(*store_).AddSession(row));
    CoordinatorRef r = coordinatorRefOf(row);
    return r;
  }
  // Slot "default" and account "100" are also the defaults of msg(), so a message matches the
  // binding unless a test passes something else.
  static CoordinatorZaloPolicy binding(const std::string& thread, bool group, std::vector<std::string> senders) {
    return CoordinatorZaloPolicy{true, "default", "100", thread, group, std::move(senders)};
  }
  CoordinatorConfig config(const std::string& sid, bool enabled, std::optional<CoordinatorZaloPolicy> zalo) {
    CoordinatorConfig c;
    // Building a config also stores its session, so the config refers to a row that exists.
    c.session = session(sid);
    c.revision = 1;
    c.enabled = enabled;
    c.overdue_minutes = 30;
    c.zalo = std::move(zalo);
    return c;
  }
  void save(const CoordinatorBook& b) {
    // The book is saved with its mutex held, and the guard frees it before the code under test
    // needs it.
    std::lock_guard lock(book_->mu());
    ASSERT_OK(book_->saveCoordinators(b));
  }
  // Writes the setting directly, since saving a book would give readable JSON.
  void breakBook() { ASSERT_OK(store::Settings(*store_).SetSetting(kCoordinatorsKey, "{not json")); }
  // Configs "1" (bound to group 700, sender 5), "2" (role off, bound to
  // group 800) and "3" (no binding).
  void threeCoordinators() {
    CoordinatorBook b;
    b.configs.push_back(config("1", true, binding("700", true, {"5"})));
    b.configs.push_back(config("2", false, binding("800", true, {"5"})));
    b.configs.push_back(config("3", true, std::nullopt));
    save(b);
  }
  static CoordinatorZaloMessage msg(const std::string& thread, bool group, const std::string& from,
                                    const std::string& account = "100", const std::string& slot = "default") {
    return {slot, account, thread, group, from};
  }

  std::unique_ptr<Coordinators> book_;
};

TEST_F(CoordinatorZaloTest, ABoundChatClaimsEveryMessageAndRoutesOnlyListedSenders) {
  ASSERT_NO_FATAL_FAILURE(threeCoordinators());
  struct Case {
    const char* name;
    CoordinatorZaloMessage m;
    bool claimed;
    std::string session;  // "" : claimed for nobody or not claimed
  };
  const Case cases[] = {
      {"listed sender of the group", msg("700", true, "5"), true, "1"},
      {"unlisted sender", msg("700", true, "6"), true, ""},
      {"direct chat with the group's id", msg("700", false, "5"), false, ""},
      {"no account id", msg("700", true, "5", ""), true, ""},
      {"another account on the slot", msg("700", true, "5", "200"), true, ""},
      {"bound chat of a switched-off role", msg("800", true, "5"), true, ""},
      {"the same chat on another slot", msg("700", true, "5", "100", "za-0123456789abcdef01234567"), false, ""},
      {"an unbound chat", msg("900", true, "5"), false, ""},
  };
  // Slot, thread and group flag decide whether the chat is claimed; account, sender and an active
  // role then decide whether a rule comes with it. Account "200" on slot "default" is therefore
  // claimed without a rule, while the same thread on another slot is not claimed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorZaloClaim got = coordinatorZaloRoute(*book_, c.m);
    ASSERT_OK(got.err);
    EXPECT_EQ(got.claimed, c.claimed);
    // The set names each coordinator in the book, the switched-off one and the one without a
    // binding included, whatever the message is.
    EXPECT_EQ(got.sessions, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_EQ(got.rule.has_value(), !c.session.empty());
    if (!got.rule) continue;
    EXPECT_EQ(got.rule->id, "coordinator-zalo-" + c.session);
    EXPECT_EQ(got.rule->session, c.session);
    EXPECT_EQ(got.rule->account_slot, "default");
    EXPECT_EQ(got.rule->debounce_sec, 2);
    // The placeholders in braces are still unfilled: routing hands over the template, not the
    // finished text.
    EXPECT_EQ(got.rule->template_text, "Lệnh Điều phối từ {nick} (UID {zalo_uid}), cuộc chat {thread_id}:\n{message}");
    EXPECT_EQ(got.rule->role, "Điều phối tổng; nguồn đã qua bộ lọc tài khoản, cuộc chat và UID người gửi.");
  }

  // A session that changed identity swallows its chat too.
  ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET cwd = '/elsewhere' WHERE id = '1'"));
  CoordinatorZaloClaim moved = coordinatorZaloRoute(*book_, msg("700", true, "5"));
  EXPECT_TRUE(moved.claimed);
  EXPECT_FALSE(moved.rule.has_value());
}

TEST_F(CoordinatorZaloTest, AnUnreadableBookLeavesTheMessagePendingAndRefusesEveryBatch) {
  ASSERT_NO_FATAL_FAILURE(breakBook());
  CoordinatorZaloClaim got = coordinatorZaloRoute(*book_, msg("700", true, "5"));
  // An error together with claimed == false keeps this apart from an unbound chat, which has no
  // error.
  EXPECT_FALSE(got.err.ok());
  EXPECT_FALSE(got.claimed);
  // With a readable book a session without a config is admitted. Here nobody can tell whether "9"
  // is a coordinator, so the answer is no.
  EXPECT_FALSE(coordinatorZaloBatchAllowed(*book_, "9", {msg("900", true, "5")}));
  CoordinatorZaloDoors doors;
  auto lock = lockCoordinatorZaloReply(*book_, doors, "9", {msg("900", true, "5")});
  ASSERT_FALSE(lock);
  // The message differs from the one for a changed binding, so a caller can tell the two refusals
  // apart.
  EXPECT_EQ(lock.error().message(), kCoordinatorZaloUnreadable);
}

TEST_F(CoordinatorZaloTest, ABatchIsAdmittedOnlyWhenEveryMessageIsAndItsRoleIsOn) {
  ASSERT_NO_FATAL_FAILURE(threeCoordinators());
  struct Case {
    const char* name;
    std::string sid;
    std::vector<CoordinatorZaloMessage> msgs;
    bool allowed;
  };
  const Case cases[] = {
      {"listed sender", "1", {msg("700", true, "5"), msg("700", true, "5")}, true},
      {"one unlisted sender refuses the whole batch", "1", {msg("700", true, "5"), msg("700", true, "6")}, false},
      {"an empty batch", "1", {}, false},
      {"a direct chat for a group binding", "1", {msg("700", false, "5")}, false},
      {"the role switched off", "2", {msg("800", true, "5")}, false},
      {"a coordinator without a binding", "3", {msg("700", true, "5")}, false},
      {"no coordinator at all", "9", {msg("700", true, "6")}, true},
  };
  // An empty batch is refused for a coordinator, although no message in it fails the check.
  // Session "9" has no config, so the sender rules do not apply to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coordinatorZaloBatchAllowed(*book_, c.sid, c.msgs), c.allowed);
  }
}

TEST_F(CoordinatorZaloTest, TheReplyLockHoldsTheBookUntilItsStepRuns) {
  ASSERT_NO_FATAL_FAILURE(threeCoordinators());
  std::optional<CoordinatorZaloBridge> bridge = CoordinatorZaloBridge{false, "100"};
  CoordinatorZaloDoors doors;
  // The lambda holds a reference to the local variable, so assigning bridge later changes the
  // answer without building new doors. It gives that answer for whatever slot is asked.
  doors.bridge = [&bridge](std::string_view) { return bridge; };

  auto held = lockCoordinatorZaloReply(*book_, doors, "1", {msg("700", true, "5")});
  ASSERT_TRUE(held) << held.error().message();  // a bridge not connected still counts
  EXPECT_FALSE(book_->mu().try_lock());
  (*held)();
  ASSERT_TRUE(book_->mu().try_lock());
  // A successful try_lock has taken the mutex, so it must be given back before the next call that
  // needs the book.
  book_->mu().unlock();

  auto other = lockCoordinatorZaloReply(*book_, doors, "9", {msg("900", true, "6")});
  ASSERT_TRUE(other);
  EXPECT_TRUE(book_->mu().try_lock());  // a session without a config locks nothing
  book_->mu().unlock();

  struct Case {
    const char* name;
    std::optional<CoordinatorZaloBridge> bridge;
    std::vector<CoordinatorZaloMessage> msgs;
  };
  const Case refused[] = {
      {"the bridge on another account", CoordinatorZaloBridge{true, "200"}, {msg("700", true, "5")}},
      {"no runner", std::nullopt, {msg("700", true, "5")}},
      {"an unlisted sender", CoordinatorZaloBridge{true, "100"}, {msg("700", true, "6")}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // The first two cases change the bridge while the sender stays valid; the third restores the
    // right account and changes the sender.
    bridge = c.bridge;
    auto got = lockCoordinatorZaloReply(*book_, doors, "1", c.msgs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kCoordinatorZaloChanged);
    // A refusal returns no step that could unlock, so the mutex must already be free at this
    // point.
    ASSERT_TRUE(book_->mu().try_lock());
    book_->mu().unlock();
  }
}

TEST_F(CoordinatorZaloTest, AlertItemsComeThreeAtATimeInManagedOrder) {
  CoordinatorBook b;
  CoordinatorConfig cfg = config("1", true, std::nullopt);
  // Sessions 11 to 15 get names with three spaces in them; the items show a single space.
  for (int i = 0; i < 5; ++i)
    cfg.managed.push_back(session(std::to_string(11 + i), "failed", "Phiên   " + std::to_string(i + 1)));
  // Marks the baseline as taken, with seen still empty, so each failed session counts as news.
  cfg.alert_log.initialized = true;
  b.configs.push_back(cfg);
  const Time now = Time::now().utc();

  CoordinatorAlertChanges first = coordinatorAlertChanges(*book_, b, cfg, now);
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_EQ(first.items[0], "Phiên 1 đang gặp lỗi. Anh mở phiên để kiểm tra giúp nhé.");
  EXPECT_EQ(first.items[2], "Phiên 3 đang gặp lỗi. Anh mở phiên để kiểm tra giúp nhé.");
  EXPECT_EQ(first.next.size(), 3u);  // the other two are found again later

  // The function changes nothing in the log by itself. Copying next into seen is what moves on
  // from the first three sessions to the last two; without it the same three would come again.
  cfg.alert_log.seen = first.next;
  CoordinatorAlertChanges second = coordinatorAlertChanges(*book_, b, cfg, now);
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[0], "Phiên 4 đang gặp lỗi. Anh mở phiên để kiểm tra giúp nhé.");
  // The fingerprints already seen are carried along: 3 from before and 2 new ones make 5.
  EXPECT_EQ(second.next.size(), 5u);

  cfg.alert_log.seen = second.next;
  EXPECT_TRUE(coordinatorAlertChanges(*book_, b, cfg, now).items.empty());

  // A recovery is recorded silently, the next failure alerts again.
  ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = 'idle' WHERE id = '11'"));
  CoordinatorAlertChanges idle = coordinatorAlertChanges(*book_, b, cfg, now);
  EXPECT_TRUE(idle.items.empty());
  // For a session the fingerprint is its plain status. With "idle" recorded, the next "failed" is
  // a change again.
  EXPECT_EQ(idle.next["session:11"], "idle");
  cfg.alert_log.seen = idle.next;
  ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = 'failed' WHERE id = '11'"));
  EXPECT_EQ(coordinatorAlertChanges(*book_, b, cfg, now).items.size(), 1u);
}

TEST_F(CoordinatorZaloTest, TaskAlertsNameTheirStateOrOverdueAndReplaceLongTexts) {
  CoordinatorBook b;
  CoordinatorConfig cfg = config("1", true, std::nullopt);
  // This session is idle and gives no item of its own, so the items below come from tasks. It has
  // to be added before the first call of the lambda, which takes managed[0] as its target.
  cfg.managed.push_back(session("2"));
  const Time now = Time::now().utc();
  auto task = [&](const std::string& id, const std::string& state, const std::string& title, const std::string& note,
                  Time updated) {
    CoordinatorTask t;
    t.id = id;
    t.manager = cfg.session;
    t.target = cfg.managed[0];
    t.title = title;
    t.state = state;
    t.note = note;
    t.updated = updated;
    return t;
  };
  // One character over the limit of 120 that the last lines of this test check.
  const std::string long_text(121, 'x');
  b.tasks.push_back(task("C-1", "failed", "Báo giá", "hết hạn mức", now));
  b.tasks.push_back(task("C-2", "waiting", long_text, long_text, now));
  // Last updated 31 minutes ago against a limit of 30, so the task is overdue although it is still
  // being worked on.
  b.tasks.push_back(task("C-3", "working", "Dọn kho", "", Time::fromUnix(now.unix() - 31 * 60)));
  b.tasks.push_back(task("C-4", "done", "Xong", "", now));
  b.configs.push_back(cfg);

  // Before the baseline a failed task gives no item.
  CoordinatorAlertChanges base = coordinatorAlertChanges(*book_, b, cfg, now);
  ASSERT_EQ(base.items.size(), 2u);
  // Title and note are both too long: the title gives way to a general phrase and the note to a
  // pointer to the task book.
  EXPECT_EQ(base.items[0], "Việc “Một công việc được giao” cần anh bổ sung thông tin để tiếp tục. Anh xem chi tiết "
                           "trong Sổ công việc nhé.");
  EXPECT_EQ(base.items[1], "Việc “Dọn kho” đã quá thời gian nhắc mà chưa có tiến độ mới. Anh xem chi tiết trong Sổ "
                           "công việc nhé.");
  // The overdue flag is part of the fingerprint, so it changes once the limit passes even if the
  // task itself was not touched.
  EXPECT_TRUE(base.next.at("task:C-3").ends_with("|true"));
  EXPECT_EQ(base.next.at("task:C-1").size(), 64u + 6u);  // digest and "|false"

  // base.next was not copied into seen, so C-2 and C-3 alert again and the failed C-1 joins them,
  // which makes 3. The finished C-4 gives no item in either run.
  cfg.alert_log.initialized = true;
  CoordinatorAlertChanges after = coordinatorAlertChanges(*book_, b, cfg, now);
  ASSERT_EQ(after.items.size(), 3u);
  EXPECT_EQ(after.items[0], "Việc “Báo giá” chưa thực hiện được.\nhết hạn mức");

  EXPECT_EQ(coordinatorAlertText("  a \t\n b  ", 120), "a b");
  // The limit itself still fits. One character more gives an empty string and not a shortened
  // text, which leaves the choice of a replacement to the caller.
  EXPECT_EQ(coordinatorAlertText(std::string(120, 'y'), 120), std::string(120, 'y'));
  EXPECT_EQ(coordinatorAlertText(std::string(121, 'y'), 120), "");
}

}  // namespace
}  // namespace tv::coord::zalo_test
