/*
 * Checks who is answering a thread, human or bot, and the ledger of message deletions with its
 * guards and limits. A control switch also changes the state of waiting inbox messages and logs an
 * event. A deletion is reserved first, may get evidence attached, and is finished with an outcome;
 * the earlier rows decide whether a later reservation passes. The remaining tests cover lookups by
 * message and the text form of durations used in limit errors.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ipc/codec.h"
#include "store/store.h"
#include "store/zalo_control.h"
#include "store/zalo_inbox.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class StoreZaloControl : public test::StoreFixture {
 protected:
  // The creation time is set by the caller because a control switch treats messages differently
  // depending on whether they came before or after it.
  void inbox(const std::string& thread, const std::string& id, const Time& at) {
    ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = thread;
    m.msg_id = id;
    m.created_at = at;
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m).value().inserted);
  }
  std::string state(const std::string& thread, const std::string& id) {
    return store::ZaloInbox(*store_).ZaloInboxMessageFor("acc", thread, id).value()->state;
  }
  // The record is complete enough to be accepted, reason included, so each test changes only the
  // field it is about.
  static ZaloDeletion deletion(std::string msg, std::string thread = "g1") {
    ZaloDeletion d;
    d.account_id = "acc";
    d.thread_id = std::move(thread);
    d.msg_id = std::move(msg);
    d.reason = "spam";
    return d;
  }
};

TEST_F(StoreZaloControl, TakeoverAndHandBack) {
  // Handing back a thread that was never taken changes nothing: no row is written and both times
  // stay zero.
  auto none = store::ZaloControls(*store_).SetZaloControl("acc", "t1", false);
  ASSERT_OK(none);
  EXPECT_FALSE(none->human);
  EXPECT_TRUE(none->changed_at.isZero());
  EXPECT_EQ(text("SELECT COUNT(*) FROM zalo_control"), "0");
  EXPECT_EQ(ipc::toJSON(*none).dump(),
            R"({"human":false,"changed_at":"0001-01-01T00:00:00Z","taken_at":"0001-01-01T00:00:00Z"})");

  // Stamped earlier in the same second as the switch, and after it.
  Time now = Time::now().utc();
  // Dropping the fraction puts the message at or before the switch within the same second. As text
  // "…30Z" sorts after "…30.5Z", so a text comparison could take it for a later message.
  Time sameSecond = Time::fromUnix(now.unix(), 0);
  inbox("t1", "before", sameSecond);
  // An hour ahead is later than the switch, so this message must stay pending.
  inbox("t1", "after", now.add(hours(1)));
  inbox("t1", "done", sameSecond);
  // The switch claims pending messages only; one that is already done keeps its state.
  ASSERT_OK(store::ZaloInbox(*store_).MarkZaloInboxMessagesState("acc", "t1", {"done"}, "done"));
  inbox("t2", "other", sameSecond);

  auto taken = store::ZaloControls(*store_).SetZaloControl("acc", "t1", true);
  ASSERT_OK(taken);
  EXPECT_TRUE(taken->human);
  EXPECT_EQ(taken->changed_at, taken->taken_at);
  EXPECT_EQ(state("t1", "before"), "human");
  EXPECT_EQ(state("t1", "after"), "pending");
  EXPECT_EQ(state("t1", "done"), "done");
  EXPECT_EQ(state("t2", "other"), "pending");
  auto read = store::ZaloControls(*store_).ZaloControl("acc", "t1").value();
  EXPECT_EQ(read.changed_at, taken->changed_at);
  EXPECT_EQ(ipc::toJSON(read).dump(), ipc::toJSON(*taken).dump()) << "the stored time prints as the client got it";

  // Setting the state it already has is a no-op: the time is unchanged and no second event is
  // logged.
  auto same = store::ZaloControls(*store_).SetZaloControl("acc", "t1", true).value();
  EXPECT_EQ(same.changed_at, taken->changed_at);
  EXPECT_EQ(text("SELECT COUNT(*) FROM zalo_control_event"), "1");

  // One millisecond in the past keeps the message before the switch that follows.
  inbox("t1", "later", Time::now().utc().add(-std::chrono::milliseconds(1)));
  auto back = store::ZaloControls(*store_).SetZaloControl("acc", "t1", false).value();
  EXPECT_FALSE(back.human);
  // Equality is allowed because the clock may not advance between two calls. taken_at still names
  // the takeover after the hand-back.
  EXPECT_GE(back.changed_at, taken->changed_at);
  EXPECT_EQ(back.taken_at, taken->taken_at);
  EXPECT_EQ(state("t1", "later"), "human") << "a hand-back also takes waiting messages away from the bot";
  // The subquery orders by id so the list reads in event order: takeover, then hand-back. The two
  // calls that changed nothing left no event.
  EXPECT_EQ(text("SELECT group_concat(human) FROM (SELECT human FROM zalo_control_event ORDER BY id)"), "1,0");
}

TEST_F(StoreZaloControl, ReservationsRefusedByRecordAndGuard) {
  struct Case {
    std::string name;
    ZaloDeletion d;
    std::string err;
  };
  // A reason of only whitespace counts as blank.
  auto blankReason = deletion("m1");
  blankReason.reason = " \n";
  // Both message id and reason are blank here, and the expected error is about the ids, so that
  // check comes first.
  auto blankMsg = deletion(" ");
  blankMsg.reason = "";
  Case cases[] = {{"blank reason", blankReason, "sổ xoá cần lý do"},
                  {"blank message id", blankMsg, "sổ xoá cần đủ tài khoản, hội thoại và mã tin"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::ZaloControls(*store_).ReserveZaloDeletion(c.d, {}, Time::now());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }

  const Time now = Time::now();
  struct Guard {
    std::string final_state;  // "" leaves the row pending
    const Error* refused;     // nullptr: a new reservation passes
  };
  // Pending and unknown rows both block, since the outcome of the deletion is not settled. Only a
  // failed one may be reserved again.
  const Guard guards[] = {{"", &ErrZaloDeletionUnsettled},
                          {"unknown", &ErrZaloDeletionUnsettled},
                          {"deleted", &ErrZaloDeletionDone},
                          {"failed", nullptr}};
  int n = 0;
  for (const auto& g : guards) {
    SCOPED_TRACE(g.final_state);
    std::string msg = "g" + std::to_string(n++);
    // The first reservation has spaces around the id and the second has none, so the guard works
    // only if ids are trimmed before they are stored and compared.
    auto first = store::ZaloControls(*store_).ReserveZaloDeletion(deletion(" " + msg + " "), {}, now);
    ASSERT_OK(first);
    if (!g.final_state.empty()) {
      ASSERT_OK(store::ZaloControls(*store_).FinishZaloDeletion(*first, g.final_state, "", now));
    }
    auto again = store::ZaloControls(*store_).ReserveZaloDeletion(deletion(msg), {}, now);
    if (g.refused) {
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().is(*g.refused));
      // Comparing the whole message makes sure that no prefix was added to the error.
      EXPECT_EQ(again.error().message(), g.refused->message()) << "returned bare";
    } else {
      EXPECT_OK(again);
    }
    // Another thread's row never blocks.
    EXPECT_TRUE(store::ZaloControls(*store_).ReserveZaloDeletion(deletion(msg, "g-other"), {}, now));
  }
  EXPECT_EQ(text("SELECT msg_id FROM zalo_deletion WHERE id = 1"), "g0");
}

TEST_F(StoreZaloControl, ReservationLimits) {
  // The fields are the maximum, the window and whether only the same thread counts; with false the
  // whole account counts.
  const ZaloDeletionLimit perThread10m{3, minutes(10), true};
  const ZaloDeletionLimit perThreadDay{10, hours(24), true};
  const ZaloDeletionLimit perAccountDay{30, hours(24), false};
  const std::vector<ZaloDeletionLimit> limits{perThread10m, perThreadDay, perAccountDay};
  // The fraction tells the two forms of the retry time apart: retry_at keeps the nanoseconds, the
  // message text shows whole seconds.
  const Time t0 = Time::fromUnix(1772352930, 123456789);

  // The rows fall at 0, 1 and 2 minutes. The second is finished as failed and still uses up one of
  // the three places.
  for (int i = 0; i < 3; ++i) {
    auto id = store::ZaloControls(*store_).ReserveZaloDeletion(deletion("m" + std::to_string(i)), limits, t0.add(minutes(i)));
    ASSERT_OK(id);
    if (i == 1) {
      ASSERT_OK(store::ZaloControls(*store_).FinishZaloDeletion(*id, "failed", "zalo refused", t0));  // still counts
    }
  }
  auto fourth = store::ZaloControls(*store_).ReserveZaloDeletion(deletion("m3"), limits, t0.add(minutes(5)));
  ASSERT_FALSE(fourth);
  const auto* le = fourth.error().as<ZaloDeletionLimitError>();
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->count, 3);
  // The retry time is the oldest counted row plus the window: 08:15:30 plus 10 minutes is
  // 08:25:30.
  EXPECT_EQ(le->retry_at, t0.add(minutes(10)));
  EXPECT_EQ(fourth.error().message(),
            "đã chạm trần xoá của hội thoại: 3/3 lượt trong 10m0s; thử lại sau 2026-03-01T08:25:30Z");
  // The id is 4 because the refused attempt before it stored no row.
  EXPECT_EQ(store::ZaloControls(*store_).ReserveZaloDeletion(deletion("m3", "g2"), limits, t0.add(minutes(5))).value(), 4)
      << "the per-thread limit counts only its thread";
  // Exactly one window after the first row, it no longer counts.
  EXPECT_TRUE(store::ZaloControls(*store_).ReserveZaloDeletion(deletion("m3"), limits, t0.add(minutes(10))));

  // The first limit of the list that fails is the one reported.
  const std::vector<ZaloDeletionLimit> tight{{1, hours(24), false}, {1, hours(24), true}};
  auto r = store::ZaloControls(*store_).ReserveZaloDeletion(deletion("x"), tight, t0.add(minutes(11)));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<ZaloDeletionLimitError>(), nullptr);
  EXPECT_FALSE(r.error().as<ZaloDeletionLimitError>()->limit.per_thread);
  // The account has five rows: m0, m1 and m2, then m3 in g2 and m3 in g1. The failed m1 is among
  // them.
  EXPECT_EQ(r.error().as<ZaloDeletionLimitError>()->count, 5);
  EXPECT_TRUE(r.error().message().find("tài khoản: 5/1 lượt trong 24h0m0s") != std::string::npos) << r.error().message();
  // Limits with a zero max or window are ignored.
  EXPECT_TRUE(store::ZaloControls(*store_).ReserveZaloDeletion(deletion("y"), {{0, hours(1), false}, {5, minutes(0), true}}, t0));
  // Six is the five rows above plus "y".
  EXPECT_EQ(text("SELECT COUNT(*) FROM zalo_deletion"), "6") << "refused reservations leave no row";
}

TEST_F(StoreZaloControl, EvidenceAndOutcome) {
  // Five nanoseconds show the fixed nine-digit fraction of the stored times, which lets their text
  // sort in time order.
  Time now = Time::fromUnix(1772352930, 5);
  auto d = deletion("m1");
  // The time carries a +7 hour offset, but the column must hold UTC: 1772352000 is 08:00:00Z.
  d.message_at = Time::fromUnix(1772352000).in(7 * 3600);
  d.media_size = 42;
  auto id = store::ZaloControls(*store_).ReserveZaloDeletion(d, {}, now).value();
  EXPECT_EQ(text("SELECT message_at || '|' || state || '|' || created_at FROM zalo_deletion"),
            "2026-03-01T08:00:00.000000000Z|pending|2026-03-01T08:15:30.000000005Z");
  ASSERT_OK(store::ZaloControls(*store_).AttachZaloDeletionEvidence(id, " /ev/m1.jpg ", " abc ", now));
  EXPECT_EQ(text("SELECT evidence_path || '|' || evidence_sha256 FROM zalo_deletion"), "/ev/m1.jpg|abc");
  // No row has id 99, so there is nothing to update and the call reports ErrNotFound.
  EXPECT_TRUE(store::ZaloControls(*store_).AttachZaloDeletionEvidence(99, "p", "h", now).is(ErrNotFound));

  // "pending" is the starting state and not an outcome, so finishing with it is refused.
  auto bad = store::ZaloControls(*store_).FinishZaloDeletion(id, "pending", "", now);
  EXPECT_EQ(bad.message(), "trạng thái kết thúc sổ xoá không hợp lệ: \"pending\"");
  EXPECT_EQ(store::ZaloControls(*store_).FinishZaloDeletion(99, "deleted", "", now).message(), "not found");
  // The error text is limited to 2000 characters; 2500 are passed in.
  ASSERT_OK(store::ZaloControls(*store_).FinishZaloDeletion(id, "unknown", "  " + std::string(2500, 'e'), now));
  EXPECT_EQ(text("SELECT length(error) || state FROM zalo_deletion"), "2000unknown");
  auto empty = deletion("m2");
  // A deletion without a message time stores the empty string, not the text of a zero time.
  ASSERT_TRUE(store::ZaloControls(*store_).ReserveZaloDeletion(empty, {}, now));
  EXPECT_EQ(text("SELECT message_at FROM zalo_deletion WHERE msg_id = 'm2'"), "");
}

TEST_F(StoreZaloControl, DeliveryAndThreadLookups) {
  // b1 is done and b2 is open; a message counts as delivered in either case. Only b2 holds "12" as
  // a whole element, since b1 has "112".
  exec("INSERT INTO zalo_batch(id, sid, account_id, thread_id, msg_ids, state, created_at) VALUES "
       "('b1', '1234', 'acc', 't1', '112,5', 'done', '2026-03-01T08:15:30.25Z'),"
       "('b2', '1234', 'acc', 't1', '5,12', 'open', '2026-03-01T08:15:30Z')");
  struct Case {
    std::string name, account, thread, sid, msg;
    Time since;
    bool want;
  };
  const Time sec = Time::fromUnix(1772352930);
  // A zero since sets no lower bound. In the last case "12" is only in b2, created at 30.000,
  // which is before the bound of 30.001. A blank thread gives false without an error.
  const Case cases[] = {
      {"whole element", "acc", "t1", "1234", "12", Time(), true},
      {"part of another id", "acc", "t1", "1234", "11", Time(), false},
      {"other session", "acc", "t1", "9999", "5", Time(), false},
      {"blank id", "acc", " ", "1234", "5", Time(), false},
      // 30.25Z is after 30.2Z on the instant although it sorts before it as text.
      {"since on the instant", "acc", "t1", "1234", "112", sec.add(std::chrono::milliseconds(200)), true},
      {"older than since", "acc", "t1", "1234", "12", sec.add(std::chrono::milliseconds(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store::ZaloControls(*store_).ZaloMessageDeliveredToSession(c.account, c.thread, c.sid, c.msg, c.since);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }

  // Twelve threads hold the same message id, which is unique only within a thread.
  for (int i = 12; i >= 1; --i) {
    ZaloInboxMessage m;
    m.account_id = "acc";
    m.thread_id = fmt::format("t{:02}", i);
    m.msg_id = "same";
    ASSERT_TRUE(store::ZaloInbox(*store_).EnqueueZaloInboxMessage(m));
  }
  auto threads = store::ZaloControls(*store_).ZaloInboxThreadsOfMessage(" acc ", " same ").value();
  // The answer is capped at ten threads; t11 and t12 are left out.
  ASSERT_EQ(threads.size(), 10u);
  EXPECT_EQ(threads.front(), "t01");
  EXPECT_EQ(threads.back(), "t10");
  EXPECT_TRUE(store::ZaloControls(*store_).ZaloInboxThreadsOfMessage("acc", "").value().empty());
  // An unknown or blank message id gives an empty list, not an error.
  EXPECT_TRUE(store::ZaloControls(*store_).ZaloInboxThreadsOfMessage("acc", "other").value().empty());
}

TEST(ZaloDuration, GoForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Hours do not roll over into days, and smaller units are kept once a larger one is printed,
  // hence "10m0s" and "1h0m5s". Below one second the unit becomes ms, except for zero, which is
  // "0s".
  const Case cases[] = {{minutes(10), "10m0s"}, {hours(24), "24h0m0s"}, {seconds(0), "0s"},
                        {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"}, {hours(1) + seconds(5), "1h0m5s"},
                        {seconds(59), "59s"}};
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want);
}

}  // namespace
}  // namespace tv::store
