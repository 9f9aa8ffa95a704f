/*
 * Checks how a submitted prompt is matched to the prompt id reported for it later, and how a stop
 * for that id ends the turn. The tests drive ClaudePrompt directly: beginning a prompt opens a
 * turn, an observed report ties an id to it by the text, and a stop settles that id. Callbacks
 * that count their calls and return chosen errors take the place of the terminal and the store.
 * Order matters within a test, because the state of an id carries over from one call to the next.
 */
#include <gtest/gtest.h>

#include "session/claude_prompt.h"
#include "support/assert_ok.h"

namespace tv::session {
namespace {

const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";

class ClaudeCorrelation : public ::testing::Test {
 protected:
  // Both error arguments are captured by reference, so the start and submit callbacks must run
  // before this returns. The restore result comes from restoreErr_ instead, which a test sets
  // beforehand.
  Result<ClaudeTurn> begin(const std::string& text, Error submitErr = Error(), Error startErr = Error()) {
    return c_.BeginClaudePrompt(
        text, [&] { ++starts_; return startErr; }, [&] { ++submits_; return submitErr; },
        [&] { ++restores_; return restoreErr_; });
  }
  ClaudePrompt::StopResult stop(const std::string& id, Error err = Error()) {
    return c_.CompleteClaudeStop(id, [&, err] {
      ++persists_;
      return err;
    });
  }
  // A missing record fails the test here; the Rejected fallback only avoids reading an empty
  // result.
  PromptIDState state(const std::string& id) {
    auto r = c_.record(id);
    EXPECT_TRUE(r) << id;
    return r ? r->state : PromptIDState::Rejected;
  }

  ClaudePrompt c_;
  int starts_ = 0, submits_ = 0, restores_ = 0, persists_ = 0;
  Error restoreErr_;
};

TEST_F(ClaudeCorrelation, TypedPromptIsBoundAndItsStopWakesTheTurn) {
  auto turn = begin("fix the bug");
  ASSERT_TRUE(turn);
  EXPECT_TRUE(c_.hasActiveClaudeTurn());
  EXPECT_TRUE(c_.ObserveClaudePrompt(background(), kA, "fix the bug"));
  EXPECT_TRUE(c_.ObserveClaudePrompt(background(), kA, "fix the bug"));  // repeated: unchanged
  EXPECT_EQ(c_.latestPromptID(), kA);
  // Another prompt typed into the console while the turn is bound.
  EXPECT_FALSE(c_.ObserveClaudePrompt(background(), kB, "typed by hand"));
  EXPECT_EQ(state(kB), PromptIDState::Rejected);
  EXPECT_FALSE(stop(kB).accepted);

  EXPECT_FALSE(turn->stop->signaled());
  auto r = stop(kA);
  EXPECT_TRUE(r.accepted);
  EXPECT_OK(r.err);
  EXPECT_TRUE(turn->stop->signaled());
  EXPECT_EQ(persists_, 0);  // the woken turn stores the status when it ends
  EXPECT_EQ(state(kA), PromptIDState::Completed);
  EXPECT_EQ(c_.latestPromptID(), "");
  EXPECT_FALSE(stop(kA).accepted);  // settled once
  // Finishing twice must be harmless.
  turn->finish();
  turn->finish();
  EXPECT_FALSE(c_.hasActiveClaudeTurn());
}

TEST_F(ClaudeCorrelation, HandTypedPromptWithoutTurnIsObservedAndSettled) {
  EXPECT_TRUE(c_.ObserveClaudePrompt(background(), kA, "hello"));
  // Generation 0 marks an id seen without a turn; turns count from 1.
  EXPECT_EQ(c_.record(kA)->generation, 0u);
  auto r = stop(kA);
  EXPECT_TRUE(r.accepted);
  // With no turn to wake, the stop itself stores the status, unlike the stop of a bound prompt.
  EXPECT_EQ(persists_, 1);
}

TEST_F(ClaudeCorrelation, PastedContentFormsBind) {
  struct Case {
    std::string reported;
    bool bound;
  };
  const std::string typed = "line one\nline two";
  // The wrapper puts one line feed before the closing tag. The second case has two, so its body is
  // the typed text plus a line feed and differs; the third closes with another id.
  const std::vector<Case> cases = {
      {"\n\n<pasted_content id=\"p1\">\nline one\nline two\n</pasted_content id=\"p1\">\n", true},
      {"\n\n<pasted_content id=\"p1\">\nline one\nline two\n\n</pasted_content id=\"p1\">\n", false},
      {"\n\n<pasted_content id=\"p1\">\nline one\nline two\n</pasted_content id=\"p2\">\n", false},
  };
  for (const auto& c : cases) {
    // A new object for each case, since kA would otherwise already be on record.
    ClaudePrompt fresh;
    auto turn = fresh.BeginClaudePrompt(typed, [] { return Error(); }, [] { return Error(); },
                                        [] { return Error(); });
    ASSERT_TRUE(turn);
    EXPECT_EQ(fresh.ObserveClaudePrompt(background(), kA, c.reported), c.bound) << c.reported;
  }
  // The typed text ending in a line feed matches the body without it.
  ClaudePrompt fresh;
  auto turn = fresh.BeginClaudePrompt(typed + "\n", [] { return Error(); }, [] { return Error(); },
                                      [] { return Error(); });
  EXPECT_TRUE(fresh.ObserveClaudePrompt(background(), kA, cases[0].reported));
  EXPECT_EQ(claudeObservedPromptHashes("plain").size(), 1u);
  // A pasted report yields several candidate hashes, so it can match typed text with or without a
  // final line feed.
  EXPECT_EQ(claudeObservedPromptHashes(cases[0].reported).size(), 3u);
}

TEST_F(ClaudeCorrelation, FailedSubmissionQuarantinesTheText) {
  auto t = begin("doomed", Error("pty write: gone"));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "pty write: gone");
  EXPECT_EQ(restores_, 1);
  EXPECT_FALSE(c_.hasActiveClaudeTurn());
  // No turn is open, so unrelated text would be accepted as typed by hand; this text is refused
  // because its submission failed.
  EXPECT_FALSE(c_.ObserveClaudePrompt(background(), kA, "doomed"));
  ASSERT_TRUE(begin("other"));
  EXPECT_FALSE(c_.ObserveClaudePrompt(background(), kB, "doomed"));

  restoreErr_ = Error("store down");
  auto u = begin("again", Error("boom"));
  ASSERT_FALSE(u);
  // When the restore fails too, both errors are reported, the submit error first.
  EXPECT_EQ(u.error().message(), "submit prompt: boom; restore prior status: store down");
}

TEST_F(ClaudeCorrelation, OnStartFailureStillCountsAGeneration) {
  auto t = begin("x", Error(), Error("status write failed"));
  ASSERT_FALSE(t);
  EXPECT_EQ(submits_, 0);
  // The refused status may be kept for a retry: the prior one is put back.
  EXPECT_EQ(restores_, 1);
  // A failed start uses up its number: this attempt is 1 and the next is 2.
  EXPECT_EQ(c_.generation(), 1u);
  ASSERT_TRUE(begin("y"));
  EXPECT_EQ(c_.generation(), 2u);
}

TEST_F(ClaudeCorrelation, StopOfAnOlderPromptIsRejectedAndFailedPersistCanRetry) {
  EXPECT_TRUE(c_.ObserveClaudePrompt(background(), kA, "first"));
  EXPECT_TRUE(c_.ObserveClaudePrompt(background(), kB, "second"));
  // Observing kB made it the latest prompt, so a stop for the older kA no longer counts.
  EXPECT_FALSE(stop(kA).accepted);
  EXPECT_EQ(state(kA), PromptIDState::Rejected);

  auto r = stop(kB, Error("disk full"));
  // Accepted only says the stop matched. The failed store is in err, and the id stays Observed so
  // that a second stop can settle it.
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.err.message(), "disk full");
  EXPECT_EQ(state(kB), PromptIDState::Observed);
  r = stop(kB);
  EXPECT_TRUE(r.accepted);
  EXPECT_OK(r.err);
  EXPECT_EQ(state(kB), PromptIDState::Completed);
}

TEST_F(ClaudeCorrelation, ReportFromAnAbandonedRequestIsRejected) {
  auto [ctx, cancel] = withCancel(background());
  cancel();
  EXPECT_FALSE(c_.ObserveClaudePrompt(ctx, kA, "late"));
  EXPECT_EQ(state(kA), PromptIDState::Rejected);
}

TEST_F(ClaudeCorrelation, ClosedCorrelationRefusesEverything) {
  auto turn = begin("open");
  ASSERT_TRUE(turn);
  c_.closeClaudePrompt();
  // Closing ends the wait through closed(), not through the signal a matching stop gives.
  EXPECT_TRUE(turn->stop->closed());
  EXPECT_FALSE(c_.hasActiveClaudeTurn());
  int before = starts_;
  auto t = begin("after");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "Claude prompt correlation is closed");
  EXPECT_EQ(starts_, before);
  EXPECT_FALSE(c_.ObserveClaudePrompt(background(), kA, "open"));
  EXPECT_FALSE(stop(kA).accepted);
  // After closing, a refused report leaves no record, not even a Rejected one.
  EXPECT_FALSE(c_.record(kA));
}

}  // namespace
}  // namespace tv::session
