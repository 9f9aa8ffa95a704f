// Paced replies against the real bridge over the zca-js stand-in: the pause
// drawn from a slot's settings, the typing pulses of a pause and of a batch
// the agent still thinks about, a batch ending mid-pause, the periodic
// recall over echoed messages, and the ledger's bounds. The clocks go
// through the pacer's wait, so nothing here sleeps for the real pauses.
#include "zalo/pacing.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/store_fixture.h"
#include "support/zca_rig.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

// A well-formed slot id besides the default one; "bad-slot" further down is the counterpart that
// does not pass as a slot.
const std::string kPacingSlotB = "za-0123456789abcdef01234567";

// Both bounds are clamped to 0 to 120 seconds and then put in order: 10 and 3 draw from 3 to 10 s,
// -5 and 200 from 0 to 120 s, and 200 and 130 both become 120, which leaves a fixed pause.
TEST(ZaloPause, DrawsWithinTheClampedOrderedBounds) {
  struct Case {
    int64_t lo, hi;
    std::chrono::nanoseconds min, max;
  } cases[] = {
      {10, 3, 3s, 10s}, {0, 0, 0s, 0s}, {5, 5, 5s, 5s}, {-5, 200, 0s, 120s}, {200, 130, 120s, 120s}, {0, 1, 0s, 1s},
  };
  for (const Case& c : cases) {
    bool varied = false;
    std::chrono::nanoseconds first = zcaPause(c.lo, c.hi);
    for (int i = 0; i < 200; ++i) {
      std::chrono::nanoseconds p = zcaPause(c.lo, c.hi);
      EXPECT_GE(p, c.min) << c.lo << ".." << c.hi;
      EXPECT_LE(p, c.max) << c.lo << ".." << c.hi;
      varied = varied || p != first;
    }
    // The draws must differ exactly when the bounds do. With 200 of them, a random pause that
    // never changes is too unlikely to matter.
    EXPECT_EQ(varied, c.min != c.max) << c.lo << ".." << c.hi;
  }
}

// The wait seam, given per test; every wait asked is recorded.
struct PaceWaits {
  // Guards asked and typing, which the typing task changes while the test waits on them; the tests
  // read them without the lock only after stop().
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::duration> asked;
  int typing = 0;  // 3-second waits asked
  // Decides how a wait ends; returning false lets the pacer carry on as if the time had passed. It
  // must be set before the pacer first waits, because calling an empty std::function throws.
  std::function<bool(const Ctx&, const Event&, Clock::duration)> then;

  ZcaPaceWait seam() {
    // The function keeps a pointer to this object, so the object is declared ahead of the pacer in
    // each test and outlives it.
    return [this](const Ctx& ctx, const Event& done, Clock::duration d) {
      {
        std::lock_guard<std::mutex> g(mu);
        asked.push_back(d);
        // Pulses are recognised by their length alone, so a test must not use a pause of exactly
        // that length or it would be counted as typing.
        if (d == kZcaTypingEvery) typing++;
      }
      cv.notify_all();
      // Runs after the lock is released: some tests call awaitTyping or lock mu in here, and with
      // the lock still held they would deadlock.
      return then(ctx, done, d);
    };
  }
  // Blocks until `n` typing waits were asked (or 30 s).
  void awaitTyping(int n) {
    std::unique_lock<std::mutex> lk(mu);
    // A timeout passes silently; the counts checked afterwards are what makes the test fail.
    cv.wait_for(lk, 30s, [&] { return typing >= n; });
  }
};

class ZaloPacing : public test::StoreFixture {
 protected:
  // Without a rig no slot has a runner, as if the bridge were not connected; without waits the
  // pacer keeps its own way of waiting.
  std::unique_ptr<ZcaPacer> pacer(test::ZcaRunnerRig* rig, PaceWaits* waits) {
    ZcaPacerDeps d;
    d.store = store_.get();
    d.log = log_.logger;
    d.base_ctx = background();
    d.runner_of = [rig](std::string_view slot) -> std::shared_ptr<ZcaRunner> {
      return rig && slot == "default" ? rig->runner : nullptr;
    };
    if (waits) d.wait = waits->seam();
    return std::make_unique<ZcaPacer>(std::move(d));
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_OK(store::Settings(*store_).SetSetting(key, value));
  }
  // sent is the number of messages that already went out for the batch, and 0 means that the agent
  // has not answered yet.
  static std::shared_ptr<ZcaTurn> batch(int64_t sent) {
    auto b = std::make_shared<ZcaTurn>();
    b->id = "L1";
    b->thread_id = "t1";
    b->slot_id = "default";
    b->sent = sent;
    return b;
  }
  // Feeds in the line the bridge writes when the account's own message comes back. The ids are
  // built from n, "id3" and "c3" for 3, so a later recall shows which message it meant.
  static void self(ZcaPacer& p, const std::string& n, const std::string& text) {
    p.noteZcaSelfFor("default", json{{"t", "self"}, {"thread_id", "t1"}, {"msg_id", "id" + n},
                                     {"cli_msg_id", "c" + n}, {"text", text}}.dump() + "\n");
  }

  test::CapturedLog log_;
};

TEST_F(ZaloPacing, SettingsFallBackToTheirDefaultsAndCaps) {
  // Unreadable, negative and empty values fall back to the default of 6 and 500 is cut to 120,
  // while 0 is a real value and means no pause.
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {{"abc", 6}, {"-4", 6}, {"500", 120}, {" 7 ", 7}, {"", 6}, {"0", 0}};
  // One pacer serves all cases, so a changed setting must count from the next call without a
  // restart.
  auto p = pacer(nullptr, nullptr);
  for (const Case& c : cases) {
    set("zalo.zca.delay_max", c.value);
    EXPECT_EQ(p->zcaDelayRangeFor("default"), std::make_pair(int64_t{2}, c.want)) << "'" << c.value << "'";
  }
  set("zalo.zca.account." + kPacingSlotB + ".delay_min", "10");
  set("zalo.zca.account." + kPacingSlotB + ".undo_every", "900");
  // The slot has its own minimum of 10 and takes the built-in maximum of 6, not the 0 last stored
  // for the default slot. The pair comes back unordered; zcaPause puts the bounds in order when it
  // draws.
  EXPECT_EQ(p->zcaDelayRangeFor(kPacingSlotB), std::make_pair(int64_t{10}, int64_t{6}));
  // The stored 900 is above the cap passed in as the last argument. An invalid slot, in the next
  // check, gets the fallback instead.
  EXPECT_EQ(p->intZcaSetting(kPacingSlotB, "zalo.zca.undo_every", 0, 500), 500);
  EXPECT_EQ(p->intZcaSetting("bad-slot", "zalo.zca.undo_every", 0, 500), 0);
  ZcaPacer no_store(ZcaPacerDeps{});
  EXPECT_EQ(no_store.zcaDelayRangeFor("default"), std::make_pair(int64_t{2}, int64_t{6}));
}

TEST_F(ZaloPacing, PausesBeforeLaterMessagesAreFilledWithTypingPulses) {
  test::ZcaRunnerRig rig(R"({"ownId":"100"})", "100");
  // A pulse goes out at the start and then every 3 seconds while the pause lasts, up to 20 pulses:
  // 5 s gives 2, and 90 s gives 20 instead of 30.
  struct Case {
    std::string lo, hi;
    int64_t sent;
    std::chrono::nanoseconds pause;  // 0: none
    int pulses;
  } cases[] = {
      {"5", "5", 0, 0s, 0},    // the batch's first message goes at once
      {"0", "0", 1, 0s, 0},    // no pause configured
      {"5", "5", 1, 5s, 2},    // pulses at 0 and 3 s
      {"90", "90", 2, 90s, 20},
      {"120", "120", 1, 120s, 20},
  };
  // The rig keeps its calls across the cases, so each case is judged by the difference.
  int pulses_before = 0;
  for (const Case& c : cases) {
    set("zalo.zca.delay_min", c.lo);
    set("zalo.zca.delay_max", c.hi);
    PaceWaits waits;
    // The pause lasts until the typing task has asked for all its waits.
    waits.then = [&](const Ctx&, const Event&, Clock::duration d) {
      // If the pause returned at once, it could end the typing task before its pulses were sent,
      // and the count would depend on thread timing.
      if (d != kZcaTypingEvery) waits.awaitTyping(c.pulses);
      return false;
    };
    auto p = pacer(&rig, &waits);
    std::string before = log_.text();
    p->waitBetweenZca(batch(c.sent));
    // The counts below need a typing task that has ended, so the pacer is stopped first.
    p->stop();
    int pulses = static_cast<int>(rig.calls("sendTypingEvent").size());
    EXPECT_EQ(pulses - pulses_before, c.pulses) << c.lo << ".." << c.hi << " sent " << c.sent;
    pulses_before = pulses;
    std::string logged = log_.text().substr(before.size());
    if (c.pause == 0s) {
      EXPECT_TRUE(waits.asked.empty());
      EXPECT_EQ(logged.find("giãn nhịp"), std::string::npos) << logged;
    } else {
      // The pause is asked for once and in full; the other recorded waits are those between
      // pulses.
      EXPECT_EQ(std::count(waits.asked.begin(), waits.asked.end(), Clock::duration(c.pause)), 1);
      EXPECT_THAT(logged, HasSubstr("zca: giãn nhịp trước câu tiếp"));
      EXPECT_THAT(logged, HasSubstr("cho=" + goDuration(c.pause)));
    }
  }
  for (const json& args : rig.calls("sendTypingEvent")) EXPECT_EQ(args, json::array({"t1", 0}));
}

TEST_F(ZaloPacing, ABatchEndingMidPauseEndsThePauseAndItsTyping) {
  test::ZcaRunnerRig rig(R"({"ownId":"100"})", "100");
  set("zalo.zca.delay_min", "100");
  set("zalo.zca.delay_max", "100");
  PaceWaits waits;
  // The wait is a real one on the end of the batch. Its 60 s exceed the 30 s allowed below, so a
  // close that fails to wake the pause shows up as a failure and not as a slow pass.
  waits.then = [](const Ctx& ctx, const Event& done, Clock::duration) { return done.waitFor(ctx, 60s); };
  auto p = pacer(&rig, &waits);
  auto b = batch(1);
  // The pause blocks its caller, so it runs on another thread while this one closes the batch.
  auto paused = std::async(std::launch::async, [&] { p->waitBetweenZca(b); });
  waits.awaitTyping(1);
  // Makes sure that the close is what ends the pause and that it had not already returned by
  // itself.
  EXPECT_EQ(paused.wait_for(200ms), std::future_status::timeout) << "still pausing";
  b->close();
  EXPECT_EQ(paused.wait_for(30s), std::future_status::ready);
  p->stop();
  EXPECT_EQ(waits.typing, 1) << "the typing task left with the batch";
  EXPECT_EQ(rig.calls("sendTypingEvent").size(), 1u);
}

TEST_F(ZaloPacing, TypingWhileThinkingEndsWithTheFirstSentMessage) {
  test::ZcaRunnerRig rig(R"({"ownId":"100"})", "100");
  // With nothing sent the typing stops at its cap of 20 pulses. A message that goes out during the
  // third wait allows no fourth pulse.
  struct Case {
    int send_after;  // typing waits before the first message goes out; 0: never
    int pulses;
  } cases[] = {{0, 20}, {3, 3}};
  std::size_t seen = 0;
  for (const Case& c : cases) {
    auto b = batch(0);
    PaceWaits waits;
    // Plays the sender: when the chosen number of waits is reached it raises sent under the lock
    // of the batch. The two locks are taken one after the other and never together.
    waits.then = [&](const Ctx&, const Event&, Clock::duration) {
      int typing;
      {
        std::lock_guard<std::mutex> g(waits.mu);
        typing = waits.typing;
      }
      std::lock_guard<std::mutex> g(b->mu);
      if (c.send_after > 0 && typing == c.send_after) b->sent = 1;
      return false;
    };
    auto p = pacer(&rig, &waits);
    auto [stop, cancel] = p->stopSignal();
    p->typeWhileThinking(b, stop);
    waits.awaitTyping(c.pulses);
    p->stop();
    cancel();
    std::size_t now = rig.calls("sendTypingEvent").size();
    EXPECT_EQ(static_cast<int>(now - seen), c.pulses) << "send after " << c.send_after;
    seen = now;
  }
  // Without a connected bridge each task logs its first failure only.
  auto b = batch(0);
  PaceWaits waits;
  waits.then = [](const Ctx&, const Event&, Clock::duration) { return false; };
  // With no runner each pulse fails, yet the task goes on through its 20 waits; the single log
  // line checked below keeps a lost bridge from filling the log.
  auto quick = pacer(nullptr, &waits);
  auto [stop, cancel] = quick->stopSignal();
  quick->typeWhileThinking(b, stop);
  waits.awaitTyping(20);
  quick->stop();
  cancel();
  std::string text = log_.text();
  auto at = text.find("zca: bắn nhịp đang gõ hỏng");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("zca: bắn nhịp đang gõ hỏng", at + 1), std::string::npos);
  EXPECT_THAT(text, HasSubstr(std::string(kZcaNotRunning)));
}

TEST_F(ZaloPacing, EveryNthMessageRecallsTheOneBeforeTheNewest) {
  test::ZcaRunnerRig rig(R"({"ownId":"100"})", "100");
  // With 3, the third message recalls id2 and the sixth id5. With 1, the first message has nothing
  // before it, so six messages give five recalls. 0 turns recalls off.
  struct Case {
    std::string every;
    std::vector<std::string> recalled;
  } cases[] = {{"3", {"id2", "id5"}}, {"1", {"id1", "id2", "id3", "id4", "id5"}}, {"0", {}}};
  std::size_t seen = 0;
  for (const Case& c : cases) {
    set("zalo.zca.undo_every", c.every);
    // A new pacer brings an empty ledger, so the count starts at 1 again, while the calls of the
    // rig pile up; seen marks where this case begins.
    auto p = pacer(&rig, nullptr);
    const std::string thread = "t1";
    for (int i = 1; i <= 6; ++i) {
      std::string n = std::to_string(i);
      // Noted under the empty slot but echoed under "default": both must lead to the same entry,
      // or no message would get its ids and none could be recalled.
      int64_t count = p->ledger().noteFor("", thread, false, "m" + n, Time::now());
      EXPECT_EQ(count, i);
      // The echo brings the two ids that a recall needs. It is matched to the noted message by its
      // text, which is why the texts differ from each other.
      self(*p, n, "m" + n);
      p->maybeUndoZca("", thread, false, count);
    }
    auto undos = rig.calls("undo");
    std::vector<std::string> got;
    for (std::size_t i = seen; i < undos.size(); ++i) {
      got.push_back(undos[i][0].value("msgId", ""));
      // Both ids must belong to the same message: "id2" goes with "c2".
      EXPECT_EQ(undos[i][0].value("cliMsgId", ""), "c" + got.back().substr(2));
      EXPECT_EQ(undos[i][1], "t1");
    }
    seen = undos.size();
    EXPECT_EQ(got, c.recalled) << "every " << c.every;
  }
  EXPECT_THAT(log_.text(), HasSubstr("zca: đã thu hồi một tin"));
}

TEST_F(ZaloPacing, AnUnechoedCandidateIsNotRecalledAndALongTextIsLoggedWhole) {
  test::ZcaRunnerRig rig(R"({"ownId":"100"})", "100");
  set("zalo.zca.undo_every", "2");
  auto p = pacer(&rig, nullptr);
  // m1's echo carries another text (Zalo changed it): it keeps no identity.
  const std::string long_text = "a" + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "ệ";
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"m1", "m1 đã sửa"}, {"m2", "m2"}, {long_text, long_text}, {"m4", "m4"}};
  // The second message is due for a recall, but the one before it is m1, which has no ids, so
  // nothing happens. The fourth is due again and recalls the long text, whose echo matched.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string n = std::to_string(i + 1);
    int64_t count = p->ledger().noteFor("default", "t1", false, sent[i].first, Time::now());
    self(*p, n, sent[i].second);
    p->maybeUndoZca("default", "t1", false, count);
  }
  auto undos = rig.calls("undo");
  ASSERT_EQ(undos.size(), 1u);
  EXPECT_EQ(undos[0][0].value("msgId", ""), "id3");
  std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("zca: tới nhịp thu hồi nhưng chưa có tin nào đủ danh tính"));
  EXPECT_THAT(text, HasSubstr("da_gui=2"));
  // Cut to whole characters: "a" and 19 of the 3-byte letters, then "…".
  std::string shown = "a";
  // The kept part is 58 bytes of 91; one more letter would end at byte 61.
  for (int i = 0; i < 19; ++i) shown += "ệ";
  EXPECT_THAT(text, HasSubstr("noi_dung=" + shown + "…"));

  // A refused recall is logged and not tried again.
  rig.bridge.setScenario(R"({"ownId":"100","calls":{"undo":{"result":{"status":1}}}})");
  // The fifth message is not due. The sixth picks m5, the one before it, and the bridge now
  // answers with status 1.
  for (int i = 5; i <= 6; ++i) {
    std::string n = std::to_string(i);
    int64_t count = p->ledger().noteFor("default", "t1", false, "m" + n, Time::now());
    self(*p, n, "m" + n);
    p->maybeUndoZca("default", "t1", false, count);
  }
  EXPECT_THAT(log_.text(), HasSubstr("zca: thu hồi hỏng"));
  EXPECT_THAT(log_.text(), HasSubstr("Zalo không thu hồi: Zalo từ chối (status 1)"));
  EXPECT_EQ(rig.callsWith("undo", json{{"msgId", "id5"}, {"cliMsgId", "c5"}}), 1);
  // m5 is not put back: the ring holds m1, m2, m4 and m6.
  auto next = p->ledger().pickUndoFor("default", "t1");
  ASSERT_TRUE(next.has_value());
  // m6 is the newest and is passed over, so the pick goes back to m4.
  EXPECT_EQ(next->msg_id, "id4");
}

TEST(ZaloLedger, TheThreeHundredAndFirstThreadEvictsTheLeastRecentOne) {
  ZcaLedger ledger;
  const Time t0 = Time::fromUnix(1'700'000'000);
  // Each step is a second or more later than the last, so there is no tie about which thread was
  // used least recently.
  auto at = [&](int i) { return t0.add(std::chrono::seconds(i)); };
  // Fills the ledger to its bound with t0 to t299, each noted once.
  for (int i = 0; i < 300; ++i) ledger.noteFor("default", "t" + std::to_string(i), false, "x", at(i));
  EXPECT_EQ(ledger.noteFor("default", "t0", false, "x", at(300)), 2) << "t0 noted again: now the newest";
  EXPECT_EQ(ledger.noteFor("default", "new", true, "x", at(301)), 1);  // evicts t1
  // A count of 2 shows that t2 was kept when t1 had to go.
  EXPECT_EQ(ledger.noteFor("default", "t2", false, "x", at(302)), 2);
  EXPECT_EQ(ledger.noteFor("default", "t0", false, "x", at(303)), 3);
  EXPECT_EQ(ledger.noteFor("default", "t1", false, "x", at(304)), 1) << "its count restarts";
  // Invalid slots and blank threads are not noted.
  EXPECT_EQ(ledger.noteFor("nope", "t5", false, "x", at(305)), 0);
  EXPECT_EQ(ledger.noteFor("default", "", false, "x", at(305)), 0);
  // The ring keeps the newest 8.
  for (int i = 0; i < 10; ++i) ledger.noteFor("", "ring", false, "r" + std::to_string(i), at(400 + i));
  // Ten messages went in, r0 to r9, so the ring holds r2 to r9. They were noted under the empty
  // slot and are found under "default".
  EXPECT_FALSE(ledger.identifyFor("default", "ring", "r1", "a", "b")) << "pushed out";
  EXPECT_TRUE(ledger.identifyFor("default", "ring", "r8", "a", "b"));
  // Ids are set once, so a second echo with the same text cannot replace them with those of
  // another message.
  EXPECT_FALSE(ledger.identifyFor("default", "ring", "r8", "a2", "b2")) << "identified once";
  EXPECT_FALSE(ledger.identifyFor("default", "ring", "r9", "", "b")) << "both ids needed";
}

}  // namespace
}  // namespace tv::zalo
