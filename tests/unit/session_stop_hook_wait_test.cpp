// Waiting for a stop-hook turn: which of the stop report, the agent's exit,
// cancellation and the time limit ends it, and what each one answers.
#include <gtest/gtest.h>

#include <thread>

#include "session/stop_hook_wait.h"
#include "support/assert_ok.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;

struct StopWaitFixture {
  agent::StopSignal stop;
  Event exited;
  int abandoned = 0;
  std::function<void()> abandon = [this] { ++abandoned; };
};

TEST(AwaitStopHookTurn, EachWayOut) {
  enum class Trigger { Stop, StopAlready, Exit, Cancel, Limit, ClosedThenExit };
  struct Case {
    const char* name;
    Trigger trigger;
    std::string want;  // "" for success
    int abandoned;
  } cases[] = {
      {"stop report", Trigger::Stop, "", 0},
      {"stop reported before the wait", Trigger::StopAlready, "", 0},
      {"agent exit", Trigger::Exit, "agent đã thoát trước khi hoàn tất lượt", 0},
      {"cancelled", Trigger::Cancel, ErrCanceled.message(), 1},
      {"time limit", Trigger::Limit, "lượt agent không kết thúc trong hạn (30ms)", 1},
      {"a closed stop signal is no stop report", Trigger::ClosedThenExit, "agent đã thoát trước khi hoàn tất lượt", 0},
  };
  for (const auto& c : cases) {
    StopWaitFixture f;
    auto [ctx, cancel] = withCancel(background());
    Clock::duration limit = 60s;
    std::thread later;
    switch (c.trigger) {
      case Trigger::Stop:
        later = std::thread([&] { f.stop.signal(); });
        break;
      case Trigger::StopAlready:
        f.stop.signal();
        break;
      case Trigger::Exit:
        later = std::thread([&] { f.exited.set(); });
        break;
      case Trigger::Cancel:
        later = std::thread([&, cancel = cancel] { cancel(); });
        break;
      case Trigger::Limit:
        limit = 30ms;
        break;
      case Trigger::ClosedThenExit:
        f.stop.close();
        later = std::thread([&] { f.exited.set(); });
        break;
    }
    Error e = awaitStopHookTurn(ctx, f.stop, f.exited, limit, f.abandon);
    if (later.joinable()) later.join();
    EXPECT_EQ(e.ok() ? "" : e.message(), c.want) << c.name;
    EXPECT_EQ(f.abandoned, c.abandoned) << c.name;
    if (c.trigger == Trigger::Limit) {
      EXPECT_TRUE(e.is(ErrTurnNotFinished)) << c.name;
    }
    if (c.trigger == Trigger::Cancel) {
      EXPECT_TRUE(e.is(ErrCanceled)) << c.name;
    }
  }
}

TEST(AwaitStopHookTurn, AGoneAgentAnswersAtOnceWhateverTheLimit) {
  // With no limit given the wait would last 600 s; an agent already gone
  // ends it without waiting.
  StopWaitFixture f;
  f.exited.set();
  Error e = awaitStopHookTurn(background(), f.stop, f.exited, Clock::duration::zero(), f.abandon);
  EXPECT_EQ(e.message(), "agent đã thoát trước khi hoàn tất lượt");
  EXPECT_EQ(f.abandoned, 0);
}

}  // namespace
}  // namespace tv::session
