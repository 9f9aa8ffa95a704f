// Requests that race on one session: a continue against a purge, a prompt
// against a stop or a purge. Each race runs as a loop of rounds whose
// interleavings a seam and a varying pause pick, so that the faults these
// tests guard against show in many rounds, not one in a hundred.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session_registry_fixture.h"
#include "store/sessions.h"
#include "support/records.h"

namespace tv::session {
namespace {

using testing::Call;
using testing::callRoute;
using testing::RegistryWithAgent;
using ::tv::test::eventually;

constexpr int kRounds = 50;

// The pause a round's seam makes, so that the rounds cover the orders of
// the two requests from "the other one has not begun" to "it is over"
// (a purge that nothing holds back is over within a few milliseconds).
Clock::duration pauseOf(int round) {
  static constexpr int kMicros[] = {0, 300, 1000, 3000, 8000};
  return std::chrono::microseconds(kMicros[round % std::size(kMicros)]);
}

class SessionRaces : public RegistryWithAgent {
 protected:
  void SetUp() override {
    RegistryWithAgent::SetUp();
    // The pause between a prompt's text and its Enter, short: a round
    // types one prompt.
    profile_.SubmitDelay = agent::Millis(10);
    profiles_ = agent::BuiltIn();
    profiles_["claude-code"] = profile_;
    // Every continue starts the conversation afresh: the race is about the
    // session, not about the agent's own store.
    reg_->continueFreshness = [](const agent::Profile&, const std::string&, const std::string&,
                                 const std::string&) -> FreshReason { return "empty"; };
  }

  SessionRoutes routes(InjectionSource injection = nullptr) {
    return SessionRoutes({st_.get(), reg_, profiles_, nullptr, nullptr, nullptr, std::move(injection), {}, {}});
  }

  // A stored Claude Code session that has ended, ready to be continued.
  store::Session endedRow(const std::string& sid) {
    store::Session row = test::sessionRow(sid, "p", "exited");
    row.agent = "claude-code";
    row.cwd = dir_ + "/work";
    row.claude_session_id = fmt::format("00000000-0000-4000-8000-{:012}", std::stoi(sid));
    row.log_path = dir_ + "/logs/" + sid + ".log";
    EXPECT_OK(store::Sessions(*st_).AddSession(row));
    return row;
  }

  // No agent process of the conversation is left (zombies aside).
  static bool agentGone(const std::string& conversation) {
    return eventually([&] { return test::livePidsWith({conversation}).empty(); }, 5s);
  }

  std::map<std::string, agent::Profile> profiles_;
};

// A purge that comes while a continue relaunches the session waits for the
// launch and then ends it: no agent is left running whose row is gone, which
// nothing would list and no route would reach.
TEST_F(SessionRaces, APurgeDuringAContinueLeavesNoAgentBehind) {
  SessionRoutes r = routes();
  int ghosts = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string sid = std::to_string(5000 + round);
    const store::Session row = endedRow(sid);
    std::atomic<bool> written{false}, continued{false};
    reg_->launchRowWritten = [&](const std::string&) {
      written = true;
      std::this_thread::sleep_for(pauseOf(round));
    };
    Result<ContinueResult> res = fail(Error("unset"));
    Call purge{0, ""};
    std::thread purger([&] {
      while (!written && !continued) std::this_thread::yield();
      purge = callRoute(r, &SessionRoutes::handleStop, sid, "", "force=1&purge=1");
    });
    res = reg_->Continue(profiles_, sid);
    continued = true;
    purger.join();

    EXPECT_EQ(purge.code, 204) << "round " << round << ": " << purge.body;
    EXPECT_TRUE(store::Sessions(*st_).Session(sid).error().is(store::ErrNotFound)) << "round " << round;
    EXPECT_TRUE(res || res.error().is(store::ErrNotFound)) << "round " << round << ": " << res.error().message();
    if (reg_->Get(sid)) {
      ++ghosts;
      (void)reg_->Stop(sid, true);
    }
    EXPECT_TRUE(agentGone(row.claude_session_id)) << "round " << round;
  }
  EXPECT_EQ(ghosts, 0) << "a live agent without a row in " << ghosts << " of " << kRounds << " rounds";
}

// A launch whose row is removed behind it (the row written, the session not
// yet listed as live) ends its agent and reports the row as not found.
TEST_F(SessionRaces, ALaunchWhoseRowVanishedEndsItsAgent) {
  SessionRoutes r = routes();
  const store::Session row = endedRow("4100");
  reg_->launchRowWritten = [&](const std::string& sid) { ASSERT_OK(store::Sessions(*st_).DeleteSession(sid)); };
  auto res = reg_->Continue(profiles_, "4100");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(store::ErrNotFound)) << res.error().message();
  EXPECT_FALSE(reg_->Get("4100"));
  EXPECT_TRUE(agentGone(row.claude_session_id));

  // Through the route: the continue's own answer for a session that is gone.
  endedRow("4101");
  auto c = callRoute(r, &SessionRoutes::handleContinue, "4101", "");
  EXPECT_EQ(c.code, 404);
  EXPECT_NE(c.body.find("không còn session này"), std::string::npos) << c.body;
  EXPECT_FALSE(reg_->Get("4101"));
}

// A prompt that a forced stop or a purge overtakes between its lookup of
// the session and its typing answers what the session has become: 409 while
// the row stays, 404 once it is gone. Never 500 "failed to send the prompt
// to the session", which says the daemon failed. The prompt's typing waits
// a little, longer, or until the stop is over; half the rounds type into a
// turn the test holds (the prompt joins it), half take a turn of their own.
TEST_F(SessionRaces, APromptOvertakenByAStopOrAPurgeAnswersTheSessionsState) {
  std::atomic<bool> typing{false}, stopped{false};
  int round = 0;
  SessionRoutes r = routes([&](const std::string&, const std::string&) {
    typing = true;
    static constexpr int kMillis[] = {0, 2, 10, -1};  // -1: until the stop is over
    const int wait = kMillis[(round / 2) % std::size(kMillis)];
    if (wait < 0) {
      EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10s));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    return PromptInjection{};
  });
  int failures = 0;
  for (; round < kRounds; ++round) {
    auto s = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
    ASSERT_OK(s);
    const bool purging = round % 2 == 1;
    const bool joining = (round / 8) % 2 == 1;
    stopped = false;
    std::shared_ptr<Live> live = reg_->Get(s->id);
    ASSERT_TRUE(live);
    if (joining) {
      ASSERT_TRUE(live->TryAcquireTurn());
    }
    typing = false;
    std::atomic<bool> answered{false};
    Call stop{0, ""};
    std::thread stopper([&] {
      while (!typing && !answered) std::this_thread::yield();
      stop = callRoute(r, &SessionRoutes::handleStop, s->id, "", purging ? "force=1&purge=1" : "force=1");
      stopped = true;
    });
    Call p = callRoute(r, &SessionRoutes::handlePrompt, s->id, R"({"text":"raced words"})");
    answered = true;
    stopper.join();
    if (joining) live->ReleaseTurn();

    const std::string at = fmt::format("round {} ({}, {}): {} {}", round, purging ? "purge" : "stop",
                                       joining ? "joined turn" : "own turn", p.code, p.body);
    EXPECT_EQ(stop.code, 204) << at << " / stop " << stop.body;
    if (p.code == 500) ++failures;
    EXPECT_TRUE(p.code == 200 || p.code == 409 || p.code == 404) << at;
    EXPECT_TRUE(p.code != 404 || purging) << at;
    EXPECT_TRUE(p.code != 409 || p.body.find("is not live") != std::string::npos ||
                p.body.find("is stopping") != std::string::npos)
        << at;
    // A turn of its own typed before the stop ends with it, and says so.
    EXPECT_TRUE(p.code != 200 || joining || p.body.find(R"("reason":"exited")") != std::string::npos) << at;
  }
  EXPECT_EQ(failures, 0) << "500 in " << failures << " of " << kRounds << " rounds";
}

// A prompt that arrives while the session is being stopped, its turn taken
// by another caller, is not typed into the turn "which goes on": that turn
// ends with the session, so the caller hears that the session is stopping
// (an empty 200 tells the caller the prompt joined a running turn), and,
// where the stop is for a refused sign-in, why.
TEST_F(SessionRaces, APromptForARunningTurnOfAStoppingSessionIsRefused) {
  const struct {
    const char* name;
    std::string tail;  // the agent's last screen, judged before the stop
    std::string why;   // what the refusal says after "is stopping"
  } cases[] = {
      {"an operator's stop", "", ""},
      {"stopped as not signed in", "Invalid API key · Fix external API key\r\n",
       ": agent \"claude-code\" is not signed in (Invalid API key · Fix external API key) — sign it in, then start a "
       "new session"},
  };
  reg_->ctrlCGap = 300ms;  // the stop's first Ctrl-C is typed; the window for the prompt
  SessionRoutes r = routes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Session s = spawnIdle();
    std::shared_ptr<Live> live = reg_->Get(s.id);
    ASSERT_TRUE(live);
    if (!c.tail.empty()) {
      ASSERT_TRUE(reg_->credentialVerdicts().note(s.id, profile_, false, c.tail, nullptr));
    }
    ASSERT_TRUE(live->TryAcquireTurn());
    ASSERT_OK(reg_->setStatusErr(s.id, "running"));
    std::thread stopper([&] { EXPECT_OK(reg_->Stop(s.id, false)); });
    EXPECT_TRUE(eventually([&] { return live->stopping(); }));
    auto p = callRoute(r, &SessionRoutes::handlePrompt, s.id, R"({"text":"too late"})");
    stopper.join();
    live->ReleaseTurn();
    EXPECT_EQ(p.code, 409) << p.body;
    EXPECT_EQ(nlohmann::json::parse(p.body, nullptr, false).value("error", ""),
              "session " + s.id + " is stopping" + c.why)
        << p.body;
    std::ifstream log(s.log_path);
    std::string transcript((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(transcript.find("too late"), std::string::npos) << "nothing is typed into a stopping session";
  }
}

}  // namespace
}  // namespace tv::session
