// The Zalo side of the prompt pump over the fake agent: which stored
// statuses take a batch prompt as a turn or as an injection, the retries
// and the session wait, the cancellation of a batch's pump, and an
// injection typed into a turn that another prompt holds.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "session/pump.h"
#include "session/registry.h"
#include "session_attach_fixture.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"
#include "zalo/turn_book.h"
#include "zalo/zca_pump.h"

namespace tv::zalo {
namespace {

using namespace std::chrono_literals;
using session::testing::eventually;

// Each test drives the pump functions against a live fake session and then reads two witnesses:
// the status in the store and the prompts the fake agent wrote to record.jsonl. A prompt that was
// refused must be absent from that record, which is how the tests show that nothing was typed.
class ZcaPump : public session::testing::FakeLiveSession {
 protected:
  void SetUp() override {
    FakeLiveSession::SetUp();
    // The record path must stay the same as the one prompts() opens; otherwise the checks on typed
    // prompts would compare against an empty list.
    test::installFakeAgent(dir_ + "/bin", "hermes", "hermes", {"FAKEAGENT_RECORD=" + dir_ + "/record.jsonl"});
    reg_ = session::Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    pump_ = std::make_unique<session::PromptPump>(*reg_, nullptr);
  }
  void TearDown() override {
    // The pump was built on *reg_, so it is dropped before the registry.
    FakeLiveSession::TearDown();
    pump_.reset();
    reg_.reset();
  }
  void setStored(std::string_view status) {
    ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1234", status, {}));
  }
  // Returns the recorded prompts in file order. A missing file gives an empty vector, so a test
  // can call this before anything was typed.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/record.jsonl");
    for (std::string line; std::getline(f, line);) {
      // With exceptions turned off, a half-written or broken line parses to a discarded value,
      // fails is_object() and is skipped instead of aborting the test.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("prompt")) out.push_back(j["prompt"]);
    }
    return out;
  }

  std::shared_ptr<session::Registry> reg_;
  std::unique_ptr<session::PromptPump> pump_;
};

// Puts the two checks side by side on the same stored status. They differ for "running", where a
// new turn is refused but an injection is accepted; a dialog stops both.
TEST_F(ZcaPump, TheStoredStatusDecidesBetweenATurnAndAnInjection) {
  launch(session::testing::quickProfile("hermes"));
  const std::string notReady = "session Zalo chưa sẵn sàng: 1234 dang o trang thai ";
  const std::string dialog = "session Zalo đang dừng ở một hộp thoại: 1234";
  struct Case {
    std::string status;
    std::string ready, inject;  // "" for success
  };
  const std::vector<Case> cases = {
      {"idle", "", ""},
      {"running", notReady + "\"running\"", ""},
      {"waiting-input", dialog, dialog},
      {"", notReady + "\"\"", notReady + "\"\""},
      {"exited", notReady + "\"exited\"", notReady + "\"exited\""},
      {"orphaned", notReady + "\"orphaned\"", notReady + "\"orphaned\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status " + c.status);
    // Plain SQL puts the status in the row directly, without going through SetSessionStatus, so
    // the empty string is tested like the other values.
    ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = '" + c.status + "' WHERE id = '1234'"));
    Error ready = zaloSessionReady(*store_, "1234"), inject = zaloSessionAcceptsInject(*store_, "1234");
    EXPECT_EQ(ready.message(), c.ready);
    EXPECT_EQ(inject.message(), c.inject);
    // The text alone would not prove that callers can branch on the error, so the cause is checked
    // too. A success has an empty message and passes through both conditions untouched.
    for (const Error& e : {ready, inject}) {
      if (e.message() == dialog) {
        EXPECT_TRUE(e.is(errZaloSessionDialog));
      }
      if (e.message().starts_with(notReady)) {
        EXPECT_TRUE(e.is(errZaloSessionNotReady));
      }
    }
  }
  // For an unknown id only the prefix is compared, because the rest of the message comes from the
  // store's own error.
  Error missing = zaloSessionReady(*store_, "9999");
  EXPECT_TRUE(missing.message().starts_with("doc trang thai session 9999: ")) << missing.message();
}

// Crosses the stored status with the state of the live turn. An idle session with a free turn
// needs no injection, but once the turn is taken the same status allows one.
TEST_F(ZcaPump, WhenAPromptGoesInWithoutATurnOfItsOwn) {
  launch(session::testing::quickProfile("hermes"));
  const Error busy = session::errPromptTurnBusy;
  const Error notReady = Error::withCause("session Zalo chưa sẵn sàng: 1234 dang o trang thai \"running\"",
                                          errZaloSessionNotReady);
  const Error dialog = Error::withCause("session Zalo đang dừng ở một hộp thoại: 1234", errZaloSessionDialog);
  struct Case {
    std::string status;
    bool turnTaken;
    bool injectNow;
    // zcaPumpRaceCanInject for busy, wrapped busy, not ready, dialog, other
    std::array<bool, 5> race;
  };
  // The race columns show that both inputs count: in the "idle" row busy, wrapped busy and not
  // ready may become an injection, while in the "exited" row those same three errors may not.
  const std::vector<Case> cases = {
      {"idle", false, false, {true, true, true, false, false}},
      {"idle", true, true, {true, true, true, false, false}},
      {"running", false, true, {true, true, true, false, false}},
      {"waiting-input", false, false, {false, false, false, false, false}},
      {"waiting-input", true, true, {false, false, false, false, false}},  // the injection then meets the dialog
      {"exited", false, false, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.turnTaken ? ", turn taken" : ""));
    ASSERT_OK(test::execSQL(*store_, "UPDATE sessions SET status = '" + c.status + "' WHERE id = '1234'"));
    if (c.turnTaken) {
      // The turn has to be free when a row starts. The release at the end of the loop body ensures
      // that, since the second and fifth rows both acquire it.
      ASSERT_TRUE(live_->TryAcquireTurn());
    }
    EXPECT_EQ(zcaPromptCanInjectNow(*store_, *live_, "1234"), c.injectNow);
    // The order here must match the columns of race, because both arrays are read with the same
    // index. The wrapped entry checks that busy is recognised through an added message.
    const std::array<Error, 5> errs = {busy, wrap(busy, "retry"), notReady, dialog, Error("typing failed")};
    for (size_t i = 0; i < errs.size(); ++i) {
      SCOPED_TRACE(errs[i].message());
      EXPECT_EQ(zcaPumpRaceCanInject(*store_, "1234", errs[i]), c.race[i]);
    }
    if (c.turnTaken) live_->ReleaseTurn();
  }
  // Unlike the race check, this one takes no store or session and judges the error by itself. An
  // empty Error, meaning success, is not retryable.
  EXPECT_TRUE(zcaPumpRetryable(busy));
  EXPECT_TRUE(zcaPumpRetryable(notReady));
  EXPECT_FALSE(zcaPumpRetryable(dialog));
  EXPECT_FALSE(zcaPumpRetryable(Error()));
}

TEST_F(ZcaPump, AZaloPumpNeedsAnIdleSession) {
  launch(session::testing::quickProfile("hermes"));
  setStored("running");
  Error e = pumpZcaPrompt(*pump_, *store_, background(), *live_, "1234", "batch one");
  EXPECT_TRUE(e.is(errZaloSessionNotReady));
  // The refused pump must leave the turn free, or the session would look occupied to the next
  // batch.
  EXPECT_FALSE(live_->busy());
  setStored("idle");
  ASSERT_OK(pumpZcaPrompt(*pump_, *store_, background(), *live_, "1234", "batch two"));
  // The exact list also proves that "batch one" was not typed late, after the status went back to
  // idle.
  EXPECT_EQ(prompts(), std::vector<std::string>{"batch two"});
  EXPECT_EQ(storedStatus(), "idle");
}

// The first prompt names a file that does not exist yet, which holds its turn open while the
// second prompt is typed. Creating the file lets the first turn finish.
TEST_F(ZcaPump, AnInjectionTypesIntoARunningTurnWithoutTakingIt) {
  launch(session::testing::quickProfile("hermes"));
  const std::string go = dir_ + "/go";
  auto turn = std::async(std::launch::async,
                         [&] { return pump_->pumpPromptContext(background(), *live_, "1234", "first\n::wait-file " + go); });
  // The pump runs on another thread, so the screen is polled until the agent is visibly working.
  // Checking the status earlier could still find "idle".
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("Thinking") != std::string::npos; })) << live_->tailCopy();
  ASSERT_EQ(storedStatus(), "running");
  ASSERT_TRUE(zcaPromptCanInjectNow(*store_, *live_, "1234"));

  ASSERT_OK(injectZcaPrompt(*store_, background(), *live_, "1234", "second"));
  EXPECT_TRUE(live_->busy());  // still the first prompt's turn
  EXPECT_EQ(storedStatus(), "running");

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the test waits for the turn.
  std::ofstream(go) << "go";
  EXPECT_OK(turn.get());
  // turn.get() covers the first prompt alone. The reply to the second has no future to wait on and
  // is polled for on screen.
  EXPECT_TRUE(eventually([&] { return live_->tailCopy().find("fake reply: second") != std::string::npos; }));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"first\n::wait-file " + go, "second"}));

  // A dialog on screen refuses the injection; nothing is typed.
  setStored("waiting-input");
  EXPECT_TRUE(injectZcaPrompt(*store_, background(), *live_, "1234", "third").is(errZaloSessionDialog));
  // The context is cancelled before the call and the status set back to idle, so the dialog can't
  // be the reason for the refusal.
  auto [ctx, cancel] = withCancel(background());
  cancel();
  setStored("idle");
  EXPECT_TRUE(injectZcaPrompt(*store_, ctx, *live_, "1234", "fourth").is(ErrCanceled));
  EXPECT_EQ(prompts().size(), 2u);
}

// Checks the separate ways a pump's context ends: its batch closes, its base context is cancelled,
// its own cancel function is called, or the session's process dies.
TEST_F(ZcaPump, ABatchPumpEndsWithItsBatchOrItsSession) {
  launch(session::testing::quickProfile("hermes"));
  ZcaTurnBook book;
  ZcaMessage m;
  m.thread_id = "t";
  auto batch = book.begin({m}, ZcaRule{});

  auto [byBatch, endBatch] = zcaPumpContext(background(), batch.get(), live_.get());
  EXPECT_FALSE(byBatch->done());
  batch->close();
  EXPECT_TRUE(eventually([&] { return byBatch->done(); }));
  endBatch();
  endBatch();  // once is enough

  auto [base, endBase] = withCancel(background());
  // Batch and session may both be null; the context then follows its base. Its end is checked
  // without polling, so it must be visible as soon as endBase() returns.
  auto [byBase, endByBase] = zcaPumpContext(base, nullptr, nullptr);
  endBase();
  EXPECT_TRUE(byBase->done());
  endByBase();

  auto other = book.begin({m}, ZcaRule{});
  auto [bySession, endSession] = zcaPumpContext(background(), other.get(), live_.get());
  // Two contexts share one batch and one session here. Cancelling the second must not reach the
  // first, which stays open until the session ends.
  auto [byCancel, endCancel] = zcaPumpContext(background(), other.get(), live_.get());
  endCancel();
  EXPECT_TRUE(byCancel->done());
  EXPECT_FALSE(bySession->done());
  live_->markStopping();
  // The batch behind this context is still open, so the end seen below can come only from the
  // session.
  ASSERT_OK(platform::killProcessTree(live_->Pid()));
  EXPECT_TRUE(eventually([&] { return bySession->done(); }));
  endSession();
}

// Needs no session or store: the attempts are scripted and counted, so both the number of tries
// and the returned error can be compared exactly.
TEST(ZcaPumpRetry, TriesWhileTheErrorIsRetryable) {
  const Error busy = session::errPromptTurnBusy;
  const Error notReady = wrap(errZaloSessionNotReady, "x");
  const Error dialog = wrap(errZaloSessionDialog, "x");
  struct Case {
    std::string name;
    int tries;
    std::vector<Error> results;  // what each attempt answers; the last repeats
    int attempts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no tries is one", 0, {busy}, 1, busy.message()},
      {"success at once", 3, {Error()}, 1, ""},
      {"busy, then success", 5, {busy, notReady, Error()}, 3, ""},
      {"a final error at once", 5, {dialog}, 1, dialog.message()},
      {"a final error after a busy one", 5, {busy, Error("typing failed")}, 2, "typing failed"},
      {"every try busy", 3, {busy}, 3, busy.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    Error e = retryZcaPump(
        background(),
        [&](const Ctx&) {
          // The index is clamped to the last entry. With {busy} and three tries, n runs 0, 1, 2
          // while the index stays 0, so busy is answered three times.
          const Error& r = c.results[std::min<size_t>(static_cast<size_t>(n), c.results.size() - 1)];
          ++n;
          return r;
        },
        c.tries, 1ms);
    EXPECT_EQ(n, c.attempts);
    EXPECT_EQ(e.message(), c.want);
  }

  // A context that ends during a pause: the last try's error, not the context's.
  auto [ctx, cancel] = withCancel(background());
  int n = 0;
  // The first try cancels the context itself, so the pause that follows begins with an ended
  // context. With a pause of one hour, a retry loop that ignored the context would hang the test.
  Error e = retryZcaPump(
      ctx,
      [&, cancel = cancel](const Ctx&) {
        ++n;
        cancel();
        return busy;
      },
      24, 1h);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(e.is(session::errPromptTurnBusy));
}

// The lookup is a lambda that counts its calls, so the table can check both the result and how
// often the wait asked. Zero tries still means one lookup.
TEST_F(ZcaPump, TheSessionWaitLooksUpToItsTries) {
  launch(session::testing::quickProfile("hermes"));
  struct Case {
    std::string name;
    int tries;
    int foundAt;  // the lookup that finds the session (from 1); 0: none does
    int lookups;
    bool found;
  };
  const std::vector<Case> cases = {
      {"no tries is one", 0, 0, 1, false},
      {"found at once", 12, 1, 1, true},
      {"found on the third", 12, 3, 3, true},
      {"never found", 4, 0, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    // n is raised before the comparison, so lookups count from 1 and a foundAt of 0 matches none.
    // With foundAt 3 the first two calls return null and the third returns the session.
    auto got = waitForZcaSession(
        [&]() -> std::shared_ptr<session::Live> { return ++n == c.foundAt ? live_ : nullptr; }, c.tries, 1ms,
        background());
    EXPECT_EQ(n, c.lookups);
    EXPECT_EQ(got != nullptr, c.found);
  }
  auto [stop, fire] = withCancel(background());
  int n = 0;
  // The real try count and pause are used here; the signal fires inside the first lookup, so the
  // wait must end without a second one.
  auto got = waitForZcaSession(
      [&, fire = fire]() -> std::shared_ptr<session::Live> {
        ++n;
        fire();
        return nullptr;
      },
      kZcaSessionWaitTries, kZcaSessionWaitPause, stop);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(n, 1);  // the stop signal ends the wait at once
}

}  // namespace
}  // namespace tv::zalo
