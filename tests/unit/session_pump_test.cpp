// The prompt pump over the fake agent in a real terminal, with the session's
// row in a real store: the busy turn, ended contexts, how each way a turn
// ends leaves the status, the Stop-hook wait and the time cap.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "session/pump.h"
#include "session/registry.h"
#include "session/stop_hook_wait.h"
#include "session/turn_end.h"
#include "session_attach_fixture.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Plays Claude Code's prompt and Stop hooks for one prompt, as the hook
// routes do, once the agent's reply to it is on screen: the prompt id is
// bound to the text, then its stop ends the daemon's turn after `persist`
// (the route's status write). Join the thread before the session goes.
std::thread answerClaudeHooks(Live& live, std::string text, std::function<Error()> persist = {}) {
  return std::thread([&live, text = std::move(text), persist = std::move(persist)] {
    const std::string reply = "fake reply: " + text.substr(0, text.find('\n'));
    if (!eventually([&] { return live.tailCopy().find(reply) != std::string::npos; })) return;
    const std::string id = "prompt-" + text;
    if (!live.claude().ObserveClaudePrompt(background(), id, text)) return;
    (void)live.claude().CompleteClaudeStop(id, persist);
  });
}

class Pump : public testing::FakeLiveSession {
 protected:
  void SetUp() override {
    FakeLiveSession::SetUp();
    // The same agents, each recording the prompts it takes.
    for (auto [name, persona] : std::vector<std::pair<std::string, std::string>>{
             {"claude", "claude-code"}, {"codex", "codex"}, {"hermes", "hermes"}})
      test::installFakeAgent(dir_ + "/bin", name, persona, {"FAKEAGENT_RECORD=" + dir_ + "/record.jsonl"});
    reg_ = Registry::NewRegistry(store_.get(), dir_, 1, "token", nullptr);
    reg_->stopHooksServed = true;
    pump_ = std::make_unique<PromptPump>(*reg_, log_.logger);
  }
  void TearDown() override {
    FakeLiveSession::TearDown();
    pump_.reset();
    reg_.reset();
  }

  Error pump(const std::string& text) { return pump_->pumpPromptContext(background(), *live_, "1234", text); }

  // The prompts the agent took, in order (its ready probes left out).
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/record.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("prompt") && !j["prompt"].get<std::string>().starts_with("/tellvane"))
        out.push_back(j["prompt"]);
    }
    return out;
  }
  void setStored(std::string_view status) { ASSERT_OK(store::Sessions(*store_).SetSessionStatus("1234", status, {})); }

  test::CapturedLog log_;
  std::shared_ptr<Registry> reg_;
  std::unique_ptr<PromptPump> pump_;
};

TEST_F(Pump, AHeldTurnGivesTheBusySentinelItselfAndTypesNothing) {
  launch(testing::quickProfile("codex"));
  ASSERT_TRUE(live_->TryAcquireTurn());
  Error busy = pump("first");
  EXPECT_TRUE(busy.is(errPromptTurnBusy));
  EXPECT_TRUE(busy.cause().ok()) << "wrapped: " << busy.message();
  EXPECT_EQ(busy.message(), "session đang giữa một lượt khác");
  EXPECT_EQ(storedStatus(), "idle");
  live_->ReleaseTurn();

  ASSERT_OK(pump("second"));
  EXPECT_EQ(prompts(), std::vector<std::string>{"second"});
}

TEST_F(Pump, AnEndedContextReturnsItsErrorBeforeTheTurnIsTried) {
  launch(testing::quickProfile("codex"));
  auto [ctx, cancel] = withCancel(background());
  cancel();
  // Even a taken turn does not answer "busy": the context counts first.
  ASSERT_TRUE(live_->TryAcquireTurn());
  EXPECT_TRUE(pump_->pumpPromptContext(ctx, *live_, "1234", "x").is(ErrCanceled));
  EXPECT_TRUE(pump_->pumpPromptContextHeld(ctx, *live_, "1234", "x").is(ErrCanceled));
  EXPECT_TRUE(live_->busy());  // still the test's turn, not given back by the pump
  live_->ReleaseTurn();
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_TRUE(prompts().empty());
}

class PumpAnswering : public Pump, public ::testing::WithParamInterface<std::string> {};

TEST_P(PumpAnswering, AnAnsweringAgentEndsIdleWithTheTurnGivenBack) {
  launch(testing::quickProfile(GetParam()));
  setStored("waiting-input");  // whatever was there before the turn
  int delivered = 0;
  ASSERT_OK(pump_->pumpPromptContext(background(), *live_, "1234", "hello there", [&] { ++delivered; }));
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
  EXPECT_EQ(delivered, 1);
  EXPECT_NE(live_->tailCopy().find("fake reply: hello there"), std::string::npos);
  EXPECT_EQ(prompts(), std::vector<std::string>{"hello there"});
}

INSTANTIATE_TEST_SUITE_P(Personas, PumpAnswering, ::testing::Values("codex", "hermes"));

class PumpAsking : public Pump, public ::testing::WithParamInterface<std::string> {};

// Claude Code sends no Stop hook while it asks: the question on its screen
// ends the turn all the same, long before its turn limit.
TEST_P(PumpAsking, AQuestionOnScreenLeavesWaitingInput) {
  agent::Profile p = testing::quickProfile(GetParam());
  p.MaxTurn = agent::Millis(10000);
  launch(p);
  Error e = pump("go on\n::ask");
  EXPECT_EQ(e.message(), "agent đang chờ người dùng trả lời");
  EXPECT_EQ(storedStatus(), "waiting-input");
  EXPECT_FALSE(live_->busy());
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
  EXPECT_EQ(prompts(), std::vector<std::string>{"go on\n::ask"});
}

INSTANTIATE_TEST_SUITE_P(Personas, PumpAsking, ::testing::Values("codex", "claude-code"));

TEST_F(Pump, AnExitMidTurnIsReportedAndItsStatusLeftToTheSession) {
  launch(testing::quickProfile("hermes"));
  Error e = pump("bye\n::exit 3");
  EXPECT_EQ(e.message(), "agent đã thoát trước khi hoàn tất lượt");
  EXPECT_TRUE(eventually([&] { return storedStatus() == "exited"; })) << storedStatus();
  EXPECT_FALSE(live_->busy());
}

// The daemon's own deliveries (coordinator, transcription, the memory
// journal) take the turn first and pump it held. What the agent prints while
// it is still starting belongs to no turn: a start-up question on that screen
// must not make the answered turn look as if it waits for input.
TEST_F(Pump, AHeldTurnWatchesOnlyWhatFollowsTheStartUp) {
  const std::string scenario = dir_ + "/slow-start.json";
  {
    std::ofstream(scenario) << R"({"startup": ["::sleep 1", "::say Set up a provider now? [Y/n]\\n"]})";
  }
  test::installFakeAgent(dir_ + "/bin", "hermes-slow", "hermes",
                         {"FAKEAGENT_RECORD=" + dir_ + "/record.jsonl", "FAKEAGENT_SCENARIO=" + scenario});
  agent::Profile p = testing::quickProfile("hermes");
  p.Binary = "hermes-slow";
  settleOnLaunch_ = false;
  launch(p);
  ASSERT_TRUE(live_->TryAcquireTurn());
  auto turn = std::async(std::launch::async,
                         [&] { return pump_->pumpPromptContextHeld(background(), *live_, "1234", "hello"); });
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("Set up a provider now?") != std::string::npos; }))
      << live_->tailCopy();
  live_->endStartup();
  Error e = turn.get();
  live_->ReleaseTurn();
  EXPECT_OK(e);
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_EQ(prompts(), std::vector<std::string>{"hello"});
}

TEST_F(Pump, FailedTypingPutsTheStatusBackToIdle) {
  launch(testing::quickProfile("claude-code"));
  // The agent's screen now shows its failed sign-in, so nothing is typed.
  ASSERT_OK(live_->Write("\x1b[200~::signed-out\x1b[201~\r"));
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("Invalid API key") != std::string::npos; }));
  setStored("waiting-input");
  Error e = pump("hello");
  EXPECT_TRUE(e.is(ErrNotSignedIn)) << e.message();
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
  for (const auto& p : prompts()) EXPECT_NE(p, "hello");
}

// The daemon's own prompts (schedules, Zalo batches, hand-offs) type
// nothing after text a person left unsent in the agent's input box: the
// pump fails saying so, the status is left as it was, the text stays.
TEST_F(Pump, TextLeftInTheInputBoxRefusesThePumpsPrompt) {
  const std::string scenario = dir_ + "/input-box.json";
  std::ofstream(scenario) << R"({"input_box": true, "draft": "HANDPARTY half"})";
  test::installFakeAgent(dir_ + "/bin", "codex-box", "codex",
                         {"FAKEAGENT_RECORD=" + dir_ + "/record.jsonl", "FAKEAGENT_SCENARIO=" + scenario});
  agent::Profile p = testing::quickProfile("codex");
  p.Binary = "codex-box";
  launch(p);
  ASSERT_TRUE(eventually([&] { return live_->inputHoldsText(); })) << live_->tailCopy();
  setStored("idle");
  Error e = pump("scheduled words");
  EXPECT_TRUE(e.is(ErrInputHoldsText)) << e.message();
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
  EXPECT_EQ(live_->inputBox().text, "HANDPARTY half");
  ASSERT_OK(live_->WriteUserInput(std::string(14, '\x7f')));
  ASSERT_TRUE(eventually([&] { return !live_->inputHoldsText(); }));
  EXPECT_OK(pump("scheduled words"));
  EXPECT_EQ(prompts(), std::vector<std::string>{"scheduled words"});
}

TEST_F(Pump, TheCapEndsATurnWhoseOutputKeepsFlowing) {
  agent::Profile p = testing::quickProfile("codex");
  p.MaxTurn = agent::Millis(400);
  launch(p);
  pump_->limits.cap = 2s;
  Error e = pump("busy\n::trickle 60 100");
  EXPECT_TRUE(e.is(ErrTurnNotFinished));
  EXPECT_EQ(e.message(), "lượt agent không kết thúc trong hạn (quá 2s, luồng agent không tới trạng thái nào)");
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
  const std::string log = log_.text();
  EXPECT_NE(log.find("zca: luồng agent im quá trần quan sát, chờ tiếp"), std::string::npos) << log;
  EXPECT_NE(log.find("tran_tuyet_doi=2s"), std::string::npos) << log;
  EXPECT_NE(log.find("con_lai="), std::string::npos) << log;
}

TEST_F(Pump, AStopHookAgentEndsWhenItsStopArrives) {
  launch(testing::quickProfile("claude-code"));
  // The stop report wakes the pump's own turn without storing a status: the
  // turn stores "idle" itself as it gives the session back.
  bool reported = false;
  std::thread hooks = answerClaudeHooks(*live_, "hello hook", [&] {
    reported = true;
    return reg_->setStatusErr("1234", "idle");
  });
  Error e = pump("hello hook");
  hooks.join();
  EXPECT_OK(e);
  EXPECT_FALSE(reported);
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
}

TEST_F(Pump, AStopHookAgentIsNotEndedBySilenceButByItsLimit) {
  agent::Profile p = testing::quickProfile("claude-code");
  p.MaxTurn = agent::Millis(3000);  // well past the idle threshold of 1.2 s
  launch(p);
  Error e = pump("no hook for this one");
  EXPECT_TRUE(e.is(ErrTurnNotFinished));
  EXPECT_EQ(e.message(), "lượt agent không kết thúc trong hạn (3s)");
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
}

TEST_F(Pump, WithoutServedHooksAStopHookAgentEndsBySilence) {
  reg_->stopHooksServed = false;
  launch(testing::quickProfile("claude-code"));
  ASSERT_OK(pump("no hooks served"));
  EXPECT_EQ(storedStatus(), "idle");
  EXPECT_FALSE(live_->busy());
}

TEST_F(Pump, AStopHookAgentThatExitsOrIsCancelled) {
  launch(testing::quickProfile("claude-code"));
  auto [ctx, cancel] = withCancel(background());
  auto waiting = std::async(std::launch::async, [&] { return pump_->pumpPromptContext(ctx, *live_, "1234", "wait"); });
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("fake reply: wait") != std::string::npos; }));
  ASSERT_EQ(storedStatus(), "running");
  cancel();
  Error e = waiting.get();
  EXPECT_TRUE(e.is(ErrCanceled)) << e.message();
  EXPECT_EQ(storedStatus(), "idle");

  Error gone = pump("bye\n::exit 0");
  EXPECT_EQ(gone.message(), "agent đã thoát trước khi hoàn tất lượt");
  EXPECT_TRUE(eventually([&] { return storedStatus() == "exited"; })) << storedStatus();
}

// A turn the agent could not answer ends the pump's wait with the agent's
// own words, as the prompt route reads it: Codex's "error" mark under its
// error line (a wrapped one quoted whole) or under a refused key, a refused
// key Claude Code still retries (long before its turn limit, the session
// left to go on), and the built-in agent's mark that it could not answer.
struct FailedTurn {
  std::string name, persona, replay;  // replay: a screen under tests/fixtures/screens, or "" for the mark
  const Error* cause;
  std::string message, status;
};

void PrintTo(const FailedTurn& c, std::ostream* os) { *os << c.name; }

class PumpFailedTurn : public Pump, public ::testing::WithParamInterface<FailedTurn> {};

TEST_P(PumpFailedTurn, IsAnErrorWithTheAgentsWords) {
  const FailedTurn& c = GetParam();
  std::string replay = std::string(TV_SOURCE_DIR) + "/tests/fixtures/screens/" + c.replay;
  if (c.replay.empty()) {
    replay = dir_ + "/not-answered.bin";
    std::ofstream(replay, std::ios::binary) << "✕ chưa có khoá API nào\r\n" << agent::kNotAnsweredMark << "\r\n› ";
  }
  agent::Profile p = testing::quickProfile(c.persona);
  p.AnsweredMark = agent::kAnsweredMark;
  p.NotAnsweredMark = agent::kNotAnsweredMark;
  launch(p);
  const auto start = Clock::now();
  Error e = pump("go\n::silent\n::no-stop-hook\n::replay " + replay + "\n::sleep 60");
  EXPECT_TRUE(e.is(*c.cause)) << e.message();
  EXPECT_EQ(e.message(), c.message);
  EXPECT_LT(Clock::now() - start, 30s);  // not the 60 s turn limit
  EXPECT_EQ(storedStatus(), c.status);
  EXPECT_FALSE(live_->busy());
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
}

INSTANTIATE_TEST_SUITE_P(
    Screens, PumpFailedTurn,
    ::testing::Values(
        FailedTurn{"CodexWrappedErrorLine", "codex", "codex-0.177.3-400-wrapped-turn.bin", &ErrTurnFailed,
                   "agent \"codex\" ended its turn with an error: ■ {\"error\": {\"message\": \"Invalid "
                   "'input[0].content[0].text': string too long. Expected a string with maximum length 1048576, but "
                   "got a string with length 1181322 instead.\", \"type\": \"invalid_request_error\", \"code\": "
                   "null}}",
                   "idle"},
        // The registry's hook ends such a session; this one has none.
        FailedTurn{"CodexRefusedKey", "codex", "codex-0.177.3-401-turn.bin", &ErrNotSignedIn,
                   "agent \"codex\" is not signed in (■ unexpected status 401 Unauthorized: invalid api key, url: "
                   "http://127.0.0.1:44915/v1/responses) — sign it in, then start a new session",
                   "running"},
        FailedTurn{"ClaudeCodeRetryingARefusedKey", "claude-code", "claude-2.1.353-401-first-refusal.bin",
                   &ErrCredentialRetrying,
                   "agent \"claude-code\" has its key refused (✻ 401 invalid x-api-key · retrying in 3s · attempt "
                   "3/10) — it is still retrying; once it gives up, sign it in, then start a new session",
                   "idle"},
        FailedTurn{"NotAnswered", "hermes", "", &ErrTurnNotAnswered,
                   "agent \"hermes\" could not answer this prompt: ✕ chưa có khoá API nào", "idle"}),
    [](const ::testing::TestParamInfo<FailedTurn>& i) { return i.param.name; });

// The Stop-hook wait by itself: which of its events ends it, and what it
// leaves to the end step. Each event is tried before the wait begins and
// while it waits.
TEST(StopHookWait, EachEventEndsTheWaitItsOwnWay) {
  struct Case {
    std::string name;
    std::function<void(agent::StopSignal&, Event&, const CancelFn&)> happen;
    Clock::duration limit;
    std::string want;  // "" for success
    bool endRuns;
  };
  const std::vector<Case> cases = {
      {"stop value", [](agent::StopSignal& s, Event&, const CancelFn&) { s.signal(); }, 30s, "", false},
      {"prompt tracking closed, then the exit", [](agent::StopSignal& s, Event& x, const CancelFn&) { s.close(); x.set(); },
       30s, "agent đã thoát trước khi hoàn tất lượt", false},
      {"value and exit", [](agent::StopSignal& s, Event& x, const CancelFn&) { s.signal(); x.set(); }, 30s, "", false},
      {"agent exit", [](agent::StopSignal&, Event& x, const CancelFn&) { x.set(); }, 30s,
       "agent đã thoát trước khi hoàn tất lượt", false},
      {"cancelled", [](agent::StopSignal&, Event&, const CancelFn& c) { c(); }, 30s, "context canceled", true},
      {"limit", [](agent::StopSignal&, Event&, const CancelFn&) {}, 150ms,
       "lượt agent không kết thúc trong hạn (150ms)", true},
  };
  for (const auto& c : cases) {
    for (bool during : {false, true}) {
      SCOPED_TRACE(c.name + (during ? " while waiting" : " before the wait"));
      agent::StopSignal stop;
      Event exited;
      auto [ctx, cancel] = withCancel(background());
      int ends = 0;
      std::thread later;
      if (during) {
        later = std::thread([&] {
          std::this_thread::sleep_for(20ms);  // either way round must give the same answer
          c.happen(stop, exited, cancel);
        });
      } else {
        c.happen(stop, exited, cancel);
      }
      Error e = awaitStopHookTurn(ctx, stop, exited, c.limit, [&] {
        ++ends;
        return Error("the end step's own failure is not the turn's");
      });
      if (later.joinable()) later.join();
      EXPECT_EQ(e.message(), c.want);
      EXPECT_EQ(ends, c.endRuns ? 1 : 0);
      if (c.name == "limit") {
        EXPECT_TRUE(e.is(ErrTurnNotFinished));
      }
    }
  }
}

}  // namespace
}  // namespace tv::session
