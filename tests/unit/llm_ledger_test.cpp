// The rotation ledger: which candidates are usable when, the two pick modes,
// the shared counter and its step back, and the text of the exhausted error.
#include <gtest/gtest.h>

#include "llm/ledger.h"
#include "support/assert_ok.h"

namespace tv::llm {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// A fixed moment, so that reopen times and probes in these tests are exact offsets from it and no
// result depends on the real clock.
const Time kNow = Time::fromUnix(1'800'000'000);

// Picks n times in a row from the same ledger, so the counter carries over from pick to pick and
// from call to call. A failed pick goes into the list as its message in angle brackets, which
// makes it show up in the comparison instead of being dereferenced.
std::vector<std::string> picks(Ledger& l, const std::vector<std::string>& chain, RotationMode m, int n,
                               Time at = kNow) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto p = l.pick(chain, m, at);
    out.push_back(p ? *p : "<" + p.error().message() + ">");
  }
  return out;
}

TEST(LlmLedger, RotationTakesTheNextUsableOfTheMoment) {
  Ledger l;
  const std::vector<std::string> chain = {"a", "b", "c"};
  EXPECT_EQ(picks(l, chain, RotationMode::kRotate, 4), (std::vector<std::string>{"a", "b", "c", "a"}));
  l.record("b", State::kQuota, kNow.add(minutes(30)), "429");
  // The four picks above left the counter at 4. With b closed, the usable ones are a and c, and 4
  // modulo 2 gives a, then 5 gives c. Counting over the whole chain and skipping b would start
  // with c instead.
  EXPECT_EQ(picks(l, chain, RotationMode::kRotate, 4), (std::vector<std::string>{"a", "c", "a", "c"}));
}

TEST(LlmLedger, StickyKeepsTheFirstUsableAndLeavesTheCounter) {
  Ledger l;
  const std::vector<std::string> chain = {"a", "b", "c"};
  EXPECT_EQ(picks(l, chain, RotationMode::kSticky, 3), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(l.rotations(), 0u);
  // A zero time means no reopen time, so a rejected candidate stays out and the sticky choice
  // moves on to b.
  l.record("a", State::kRejected, Time(), "401");
  EXPECT_EQ(picks(l, chain, RotationMode::kSticky, 2), (std::vector<std::string>{"b", "b"}));
}

TEST(LlmLedger, OneCounterForEveryListAndUnpickStepsBack) {
  Ledger l;
  // The counter is 0 here and picks x; at 1 it picks the second entry of the other list, which is
  // q and not p.
  EXPECT_EQ(*l.pick({"x", "y"}, RotationMode::kRotate, kNow), "x");
  // Another list advances the same counter.
  EXPECT_EQ(*l.pick({"p", "q"}, RotationMode::kRotate, kNow), "q");
  EXPECT_EQ(l.rotations(), 2u);
  ASSERT_OK(l.pick({"x", "y"}, RotationMode::kRotate, kNow));
  l.unpick();
  EXPECT_EQ(l.rotations(), 2u);
  // The counter stands at 2, so the third of these steps finds it at 0 and must leave it there
  // instead of wrapping round.
  l.unpick();
  l.unpick();
  l.unpick();
  EXPECT_EQ(l.rotations(), 0u);
  EXPECT_EQ(*l.pick({"x", "y"}, RotationMode::kRotate, kNow), "x");
}

TEST(LlmLedger, WhenEachStateIsUsableAgain) {
  struct Case {
    State state;
    std::chrono::seconds reopen;  // from kNow; 0: no reopen time
    std::chrono::seconds probe;   // asked at kNow + probe
    bool usable;
  };
  // The reopen time itself already counts as usable: quota with 30 minutes is refused at 29:59 and
  // taken at 30:00. Without a reopen time the states differ: quota, network and timeout are usable
  // at once, while rejected and unconfigured stay closed even 1,000,000 seconds later.
  const std::vector<Case> cases = {
      {State::kReady, seconds(0), seconds(0), true},
      {State::kRejected, seconds(0), seconds(0), false},
      {State::kRejected, seconds(0), seconds(1'000'000), false},
      {State::kUnconfigured, seconds(0), seconds(1'000'000), false},
      {State::kQuota, minutes(30), minutes(30) - seconds(1), false},
      {State::kQuota, minutes(30), minutes(30), true},
      {State::kQuota, minutes(30), minutes(31), true},
      {State::kQuota, seconds(0), seconds(0), true},
      {State::kNetwork, seconds(0), seconds(0), true},
      {State::kTimeout, seconds(0), seconds(0), true},
      {State::kBroken, seconds(3600), seconds(3599), false},
      {State::kBroken, seconds(3600), seconds(3600), true},
  };
  for (const auto& c : cases) {
    Ledger l;
    // A zero offset has to become the zero time, not kNow, because a reopen time of kNow would be
    // a real one that has already come.
    Time reopen = c.reopen.count() ? kNow.add(c.reopen) : Time();
    l.record("k", c.state, reopen, "");
    auto p = l.pick({"k"}, RotationMode::kSticky, kNow.add(c.probe));
    EXPECT_EQ(p.has_value(), c.usable) << stateText(c.state) << " probe " << c.probe.count();
    // The entry outlives its reopen time until it is forgotten.
    EXPECT_EQ(l.peek("k").state, c.state);
    l.forget("k");
    EXPECT_OK(l.pick({"k"}, RotationMode::kSticky, kNow.add(c.probe)));
    // A missing entry peeks as kUnconfigured, yet the pick above accepts it, while a recorded
    // kUnconfigured is refused. The peeked state alone therefore does not tell whether a candidate
    // is usable.
    EXPECT_EQ(l.peek("k").state, State::kUnconfigured);
  }
}

TEST(LlmLedger, RecordKeepsAShortReason) {
  Ledger l;
  l.record("a", State::kBroken, kNow, std::string(300, 'r'));
  EXPECT_EQ(l.peek("a").reason, std::string(200, 'r'));
  EXPECT_EQ(l.peek("a").reopen_at, kNow);
  // 199 bytes and then a three-byte character: the cut backs off before it.
  l.record("b", State::kBroken, Time(), std::string(199, 'r') + "ả" + "tail");
  EXPECT_EQ(l.peek("b").reason, std::string(199, 'r'));
  // 197 bytes plus the three of the character make exactly 200, so the character stays whole and
  // just the tail is cut.
  l.record("c", State::kBroken, Time(), std::string(197, 'r') + "ả" + "tail");
  EXPECT_EQ(l.peek("c").reason, std::string(197, 'r') + "ả");
  // An empty id is not stored, so the peek gives the state of a missing entry and not kReady.
  l.record("", State::kReady, Time(), "ignored");
  EXPECT_EQ(l.peek("").state, State::kUnconfigured);
  // Recording replaces.
  l.record("a", State::kReady, Time(), "");
  EXPECT_EQ(l.peek("a").reason, "");
  EXPECT_TRUE(l.peek("a").reopen_at.isZero());
}

TEST(LlmLedger, PickFailures) {
  Ledger l;
  auto empty = l.pick({}, RotationMode::kRotate, kNow);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrEmptyChain));
  EXPECT_EQ(empty.error().message(), "chuỗi nhà cho việc này đang rỗng");

  l.record("openai#1", State::kRejected, Time(), "401 sai khoá");
  l.record("sub:codex", State::kUnconfigured, Time(), "");
  auto none = l.pick({"openai#1", "sub:codex"}, RotationMode::kRotate, kNow);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrExhausted));
  // The message lists the candidates in chain order, and the bracketed reason appears only for the
  // one that has a reason recorded.
  EXPECT_EQ(none.error().message(),
            "không còn nhà cung cấp nào dùng được — [openai#1: khoá bị từ chối (401 sai khoá) sub:codex: chưa cấu hình]");
  // Both failed picks were in rotate mode, and neither moved the counter.
  EXPECT_EQ(l.rotations(), 0u);
  // A candidate without an entry is always usable.
  EXPECT_EQ(*l.pick({"openai#1", "sub:codex", "fresh"}, RotationMode::kRotate, kNow), "fresh");
}

TEST(LlmLedger, RotationModeSetting) {
  // The setting is trimmed but compared with its case, so "Rotate" falls back to sticky just as an
  // empty value does.
  for (auto [value, mode] : std::vector<std::pair<std::string, RotationMode>>{
           {"rotate", RotationMode::kRotate},
           {"  rotate\n", RotationMode::kRotate},
           {"Rotate", RotationMode::kSticky},
           {"", RotationMode::kSticky},
           {"sticky", RotationMode::kSticky}})
    EXPECT_EQ(rotationModeFromSetting(value), mode) << value;
  EXPECT_EQ(rotationModeText(RotationMode::kRotate), "rotate");
  EXPECT_EQ(rotationModeText(RotationMode::kSticky), "sticky");
}

}  // namespace
}  // namespace tv::llm
