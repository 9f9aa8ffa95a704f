// Operator takeover on a real store: the control lock of known ids, the bot's
// permission around the moment of a change, the hold of incoming batches,
// the resume context of a finished takeover, and a control request that
// waits for a send holding the thread's lock.
#include "zalo/takeover.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/fake_exchange.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Pins the hash and the lock index of fixed id pairs, so a change to either function shows up
// here. In each row the index equals the low byte of the hash: 0xe2f40fc2 ends in 0xc2, which is
// 194, and 0x64157b0d ends in 0x0d, which is 13.
TEST(ZaloControlLock, KnownIdsPickTheirLock) {
  struct Case {
    std::string account, thread;
    uint32_t hash;
    std::size_t index;
  } cases[] = {
      {"", "", 0x050c5d1fu, 31},
      {"100", "200", 0xe2f40fc2u, 194},
      {"1234567890", "g-987", 0x2e8ca6feu, 254},
      {"acc", "t1", 0x64157b0du, 13},
      {"acc", "t2", 0x61157654u, 84},
  };
  ZaloControlLocks locks;
  for (const Case& c : cases) {
    EXPECT_EQ(zaloConversationHash(c.account, c.thread), c.hash) << c.account << "/" << c.thread;
    EXPECT_EQ(zaloControlLockIndex(c.account, c.thread), c.index) << c.account << "/" << c.thread;
  }
  // The NUL between the ids keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(zaloConversationHash("ab", "c"), zaloConversationHash("a", "bc"));
  // Addresses are compared because exclusion depends on both callers getting the very same mutex.
  // The two threads differ by design, not by luck: the table gives them indexes 13 and 84.
  EXPECT_EQ(&locks.zaloControlLock("acc", "t1"), &locks.zaloControlLock("acc", "t1"));
  EXPECT_NE(&locks.zaloControlLock("acc", "t1"), &locks.zaloControlLock("acc", "t2"));
}

class ZaloTakeover : public test::StoreFixture {
 protected:
  // A stored state; times as the store writes them.
  void control(const std::string& thread, bool human, const Time& changed, const Time& taken) {
    // Writes the row directly, so a test can choose both times freely. The times must keep their
    // nanoseconds in the store, since the tests below tell a change at t_ from a batch 1 ns later.
    exec("INSERT INTO zalo_control(account_id, thread_id, human, changed_at, taken_at) VALUES('acc', '" + thread +
         "', " + (human ? "1" : "0") + ", '" + formatFixed9(changed) + "', '" + formatFixed9(taken) + "')");
  }
  void inbox(const std::string& id, const std::string& who, const std::string& text, const Time& at,
             const std::string& thread = "t1") {
    store::ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = thread;
    m.msg_id = id;
    m.d_name = who;
    m.text = text;
    m.created_at = at;
    // A fatal assertion inside a helper returns from the helper only; the calling test records the
    // failure and runs on.
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).value().inserted);
  }
  void history(const std::string& role, const std::string& text, const Time& at) {
    // Gives each user line its own source id (src1, src2 and so on), while lines of other roles
    // get an empty one. The counter lives as long as the process, so the numbers don't restart
    // with each test.
    static int n = 0;
    store::ZaloHistory h{"acc", "t1", role == "user" ? "src" + std::to_string(++n) : "", role, "x", text, at};
    ASSERT_OK(store::ZaloHistories(*store_).AddZaloHistory(h));
  }
  // The id is derived from the thread, which is why the hold test can expect strings such as
  // "human:m-back,".
  static ZcaMessage message(const std::string& thread, const Time& received) {
    ZcaMessage m;
    m.account_id = "acc";
    m.thread_id = thread;
    m.msg_id = "m-" + thread;
    m.received_at = received;
    return m;
  }

  // The second is 2023-11-14T22:13:20Z. The non-zero fraction makes comparisons work on full
  // nanoseconds, while rendered lines show whole seconds.
  const Time t_ = Time::fromUnix(1'700'000'000, 123'456'789).utc();
};

TEST_F(ZaloTakeover, TheBotMaySpeakOnlyForBatchesAfterTheLastChange) {
  control("held", true, t_, t_);
  control("back", false, t_, t_.add(-1h));
  const Time ns = t_.add(1ns);
  // "never" has no control row and is allowed. While the operator holds the thread, even a batch
  // later than the change is refused. After a hand-back the limit is inclusive: a batch at t_ is
  // refused, one at t_ + 1 ns passes, and a batch with no time at all passes too.
  struct Case {
    std::string thread;
    Time batch;
    std::string refusal;  // "" = allowed
  } cases[] = {
      {"never", t_, ""},
      {"held", Time(), std::string(kZaloOperatorHolds)},
      {"held", ns, std::string(kZaloOperatorHolds)},
      {"back", Time(), ""},
      {"back", t_.add(-1s), std::string(kZaloBatchBeforeChange)},
      {"back", t_, std::string(kZaloBatchBeforeChange)},
      {"back", ns, ""},
  };
  for (const Case& c : cases) {
    Error e = zaloBotAllowed(store_.get(), "acc", c.thread, c.batch);
    EXPECT_EQ(e.ok() ? "" : e.message(), c.refusal) << c.thread << " " << formatRFC3339Nano(c.batch);
  }
  // Without a store the bot is refused, with the bare message; a failed read below gives the same
  // message followed by ": " and more text.
  EXPECT_EQ(zaloBotAllowed(nullptr, "acc", "back", ns).message(), kZaloControlUnreadable);
  // Dropping the table forces the read error, so this has to come after the cases that need the
  // rows.
  exec("DROP TABLE zalo_control");
  Error unreadable = zaloBotAllowed(store_.get(), "acc", "back", ns);
  EXPECT_THAT(unreadable.message(), ::testing::StartsWith(std::string(kZaloControlUnreadable) + ": "));
}

TEST_F(ZaloTakeover, BatchesAreHeldAtOrBeforeTheChangeAndReleasedWhenTheStateIsUnknown) {
  control("held", true, t_, t_);
  control("back", false, t_, t_.add(-1h));
  struct Calls {
    std::vector<std::string> completed;  // "<state>:<msg ids>"
    int released = 0;
  };
  // The callbacks keep a reference to the caller's Calls, which must therefore outlive the
  // settlement.
  auto settleInto = [](Calls& calls) {
    ZaloInboxSettlement s;
    s.complete = [&calls](const std::vector<ZcaMessage>& msgs, std::string_view state) {
      std::string ids;
      for (const ZcaMessage& m : msgs) ids += m.msg_id + ",";
      calls.completed.push_back(std::string(state) + ":" + ids);
    };
    s.release = [&calls](const std::vector<ZcaMessage>&) { calls.released++; };
    return s;
  };
  // A held batch is completed once, as a whole, with state "human". In the last case the first
  // message belongs to a thread nobody took, yet it is settled along with the held one, so a batch
  // is never split.
  struct Case {
    std::string name;
    std::vector<ZcaMessage> batch;
    bool held;
    std::vector<std::string> completed;
  } cases[] = {
      {"empty", {}, false, {}},
      {"received at the change", {message("back", t_)}, true, {"human:m-back,"}},
      {"received a nanosecond later", {message("back", t_.add(1ns))}, false, {}},
      {"no receive time after a hand-back", {message("back", Time())}, false, {}},
      {"no receive time while held", {message("held", Time())}, true, {"human:m-held,"}},
      {"a later message held takes the whole batch",
       {message("never", t_), message("held", t_.add(1h))}, true, {"human:m-never,m-held,"}},
  };
  test::CapturedLog log;
  for (const Case& c : cases) {
    Calls calls;
    EXPECT_EQ(holdHumanBatch(store_.get(), *log.logger, settleInto(calls), c.batch), c.held) << c.name;
    EXPECT_EQ(calls.completed, c.completed) << c.name;
    EXPECT_EQ(calls.released, 0) << c.name;
  }

  Calls no_store;
  // True here means the bot must not go on with the batch, although no operator is known to hold
  // it. The messages are released rather than completed as "human", because the state could not be
  // determined.
  EXPECT_TRUE(holdHumanBatch(nullptr, *log.logger, settleInto(no_store), {message("never", t_)}));
  EXPECT_EQ(no_store.released, 1);
  // Has to be checked before the table is dropped, as the same log receives a warning after that.
  EXPECT_EQ(log.text().find("WARN"), std::string::npos) << "nothing logged without a store";

  exec("DROP TABLE zalo_control");
  Calls unreadable;
  EXPECT_TRUE(holdHumanBatch(store_.get(), *log.logger, settleInto(unreadable), {message("never", t_)}));
  EXPECT_EQ(unreadable.released, 1);
  EXPECT_TRUE(unreadable.completed.empty());
  EXPECT_THAT(log.text(), HasSubstr("zca: không đọc được trạng thái tiếp quản, giữ tin chờ"));
  EXPECT_THAT(log.text(), HasSubstr("level=WARN"));
}

// Both ends of the period count: the lines at exactly `from` and `to` appear, those one second
// before and one nanosecond after do not.
TEST_F(ZaloTakeover, TheResumeContextHoldsThePeriodsLinesInTimeOrder) {
  const Time from = t_, to = t_.add(10min);
  control("t1", false, to, from);
  inbox("before", "Lan", "trước", from.add(-1s));
  inbox("m1", "Lan", "chào shop", from);
  history("bot", "Dạ em chào chị", from.add(30s));
  history("user", "chào shop", from.add(31s));  // the customer's own line is the inbox's
  // Shares its time with the bot's first reply, which was stored earlier; the expected text still
  // puts the inbox line first.
  inbox("m2", "Lan", "còn hàng không", from.add(30s));
  history("bot", "Còn ạ", to);
  inbox("after", "Lan", "sau", to.add(1ns));
  std::string want = std::string(kZaloResumeHeading) + formatRFC3339(from) + " Lan: chào shop\n" +
                     formatRFC3339(from.add(30s)) + " Lan: còn hàng không\n" + formatRFC3339(from.add(30s)) +
                     " Phía mình: Dạ em chào chị\n" + formatRFC3339(to) + " Phía mình: Còn ạ\n";
  EXPECT_EQ(zaloResumeContext(store_.get(), "acc", "t1"), want);
  // Checks a literal, because `want` is built with the same formatter the code may use and would
  // not reveal a changed time format.
  EXPECT_THAT(want, HasSubstr("2023-11-14T22:13:20Z Lan: chào shop\n"));

  // While the operator holds the thread, and for a thread never taken: nothing.
  control("held", true, to, from);
  control("never", false, to, Time());
  EXPECT_EQ(zaloResumeContext(store_.get(), "acc", "held"), "");
  EXPECT_EQ(zaloResumeContext(store_.get(), "acc", "never"), "");
  EXPECT_EQ(zaloResumeContext(store_.get(), "acc", "unknown"), "");
  EXPECT_EQ(zaloResumeContext(nullptr, "acc", "t1"), "");
}

// The period runs from t_ to t_ + 1 min, with one line before it and one after. The result is
// fully empty, without a lone heading.
TEST_F(ZaloTakeover, AnEmptyPeriodGivesNoContext) {
  control("t1", false, t_.add(1min), t_);
  inbox("early", "Lan", "trước", t_.add(-1s));
  history("bot", "sau", t_.add(2min));
  EXPECT_EQ(zaloResumeContext(store_.get(), "acc", "t1"), "");
}

TEST_F(ZaloTakeover, LongPeriodsKeepTheLatestTwelveLinesCutOnCharacters) {
  const Time from = t_, to = t_.add(1h);
  control("t1", false, to, from);
  // 699 ASCII bytes then "ệ" (3 bytes): 702 bytes, cut to the 699.
  const std::string viet = std::string(699, 'a') + "ệ";
  const std::string exact(700, 'b');
  // Fourteen lines at minutes 0 to 13, of which the latest twelve, minutes 2 to 13, are kept. The
  // two special texts come last so that they are among those.
  for (int i = 0; i < 14; ++i)
    inbox("m" + std::to_string(i), "K", i == 13 ? viet : i == 12 ? exact : std::string(700, 'c'),
          from.add(std::chrono::minutes(i)));
  std::string got = zaloResumeContext(store_.get(), "acc", "t1");
  ASSERT_THAT(got, ::testing::StartsWith(std::string(kZaloResumeHeading)));
  std::string body = got.substr(kZaloResumeHeading.size());
  // A full line takes 20 bytes of time, 4 of " K: ", 700 of text and a newline, 725 in all, so
  // twelve come to about 8,700. The cap cuts from the end, inside the ninth line (minute 10), so
  // the two special texts can't be seen until the other rows are deleted.
  EXPECT_EQ(body.size(), 6000u) << "the rendering is capped";
  // The oldest two are gone: the first kept line is the third minute's.
  EXPECT_THAT(body, ::testing::StartsWith(formatRFC3339(from.add(2min)) + " K: ccc"));
  EXPECT_EQ(body.find(formatRFC3339(from.add(1min))), std::string::npos);

  // Without the cap: the 700-byte text stays whole, the 702-byte one loses
  // its last character.
  exec("DELETE FROM zalo_inbox_message WHERE msg_id NOT IN ('m12', 'm13')");
  body = zaloResumeContext(store_.get(), "acc", "t1").substr(kZaloResumeHeading.size());
  EXPECT_EQ(body, formatRFC3339(from.add(12min)) + " K: " + exact + "\n" + formatRFC3339(from.add(13min)) +
                      " K: " + std::string(699, 'a') + "\n");
}

TEST_F(ZaloTakeover, AControlRequestWaitsForTheSendHoldingTheThreadsLock) {
  inbox("m1", "Lan", "chào", Time::now().utc().add(-1min));
  test::CapturedLog log;
  ZaloControlLocks locks;
  std::atomic<bool> answered{false};
  std::vector<std::string> order;
  std::mutex order_mu;
  // Both the request thread and the test thread append, hence the mutex.
  auto mark = [&](std::string what) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(std::move(what));
  };

  // Taken before the request thread starts, so the request is certain to find the lock held.
  std::unique_lock<std::mutex> send(locks.zaloControlLock("acc", "t1"));
  const Time batch = Time::now().utc();
  test::FakeExchange ex;
  // The zero time is what the caller expects of a thread whose control was never changed. The
  // padded account id is published as "acc", as the last check shows.
  ex.body = R"({"account_id":" acc ","thread_id":"t1","human":true,"expected":"0001-01-01T00:00:00Z"})";
  std::vector<std::string> published;
  ZaloControlRoute route{*store_, *log.logger, locks, {}, [&](std::string_view a, std::string_view t, bool) {
                           published.push_back(std::string(a) + "/" + std::string(t));
                         }};
  std::atomic<bool> at_lock{false};
  // Tells the test that the request has come as far as the lock, without guessing with a sleep.
  route.beforeControlLock = [&] { at_lock = true; };
  std::thread request([&] {
    Error e = handleZaloInboxControl(ex, route);
    EXPECT_OK(e);
    mark("answered");
    answered = true;
  });
  // The request has read everything it needs and comes to the lock; the
  // send's final check under the lock still finds the bot in charge.
  ASSERT_TRUE(test::eventually([&] { return at_lock.load(); }, 30s));
  EXPECT_FALSE(answered.load()) << "answered while a send held the lock";
  EXPECT_OK(zaloBotAllowed(store_.get(), "acc", "t1", batch));
  // Recorded while the lock is still held; after the unlock the request could record "answered"
  // first.
  mark("sent");
  send.unlock();
  // After the join, `order`, `published` and `ex` can be read without a lock.
  request.join();
  EXPECT_EQ(order, (std::vector<std::string>{"sent", "answered"}));
  EXPECT_EQ(ex.status, 200);
  EXPECT_EQ(ex.reply["human"], true);
  // Every act after the answer sees the operator.
  EXPECT_EQ(zaloBotAllowed(store_.get(), "acc", "t1", batch).message(), kZaloOperatorHolds);

  // A repeat changes nothing and still publishes; a refusal does not.
  test::FakeExchange repeat;
  // Passes back the change time from the first answer, so the expectation matches the stored
  // state.
  repeat.body = nlohmann::json{{"account_id", "acc"}, {"thread_id", "t1"}, {"human", true},
                               {"expected", ex.reply["changed_at"].get<std::string>()}}.dump();
  ASSERT_OK(handleZaloInboxControl(repeat, route));
  EXPECT_EQ(repeat.status, 200);
  // Equal replies include `changed_at`, so the repeat did not move the time of the change.
  EXPECT_EQ(repeat.reply, ex.reply);
  test::FakeExchange stale;
  stale.body = R"({"account_id":"acc","thread_id":"t1","human":false,"expected":"0001-01-01T00:00:00Z"})";
  // Still expects the zero time, which stopped being true with the first request, so the hand-back
  // is refused.
  EXPECT_FALSE(handleZaloInboxControl(stale, route).ok());
  EXPECT_EQ(published, (std::vector<std::string>{"acc/t1", "acc/t1"}));
}

}  // namespace
}  // namespace tv::zalo
