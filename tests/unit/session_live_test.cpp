// Live sessions with the fake agent in a real pseudo terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/screen.h"
#include "agent/terminal_text.h"
#include "base/text.h"
#include "platform/process.h"
#include "session/live.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/http_client.h"
#include "support/json_lines.h"
#include "support/proc_helpers.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kConv = "7d3f0c2e-4b1a-4c5d-9e8f-0a1b2c3d4e5f";

using ::tv::test::eventually;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary folder with the fake agent installed under every agent's name.
class FakeAgentSession : public ::testing::Test {
 protected:
  // A fresh folder each time: a case may tear down and set up again to start over.
  void SetUp() override {
    tmp_ = std::make_unique<test::TempDir>();
    dir_ = tmp_->path();
    fs::create_directories(dir_ + "/logs");
    for (auto [name, persona] : std::vector<std::pair<std::string, std::string>>{
             {"claude", "claude-code"}, {"codex", "codex"}, {"opencode", "opencode"}, {"hermes", "hermes"}})
      test::installFakeAgent(dir_ + "/bin", name, persona);
    record_ = dir_ + "/record.jsonl";
  }

  void TearDown() override {
    if (live_ && !live_->exited().isSet()) {
      live_->markStopping();
      (void)platform::killProcessTree(live_->Pid());
    }
    if (live_) {
      EXPECT_TRUE(live_->exited().waitFor(20s));
      EXPECT_TRUE(live_->outputDone().waitFor(20s));
    }
    tmp_.reset();
  }

  // Starts the agent of `profile` in a live session and waits for its prompt.
  // `settled`: the start-up ends once the banner is up, as the registry's
  // start-up watch would decide; otherwise it stays on for the test to end.
  void launch(agent::Profile profile, std::vector<std::string> extraEnv = {}, bool settled = true) {
    profile_ = profile;
    auto argv = profile.Cmdline(dir_ + "/bin/" + profile.Binary, kConv, {});
    ASSERT_OK(argv);
    std::vector<std::string> env = {"PATH=" + test::pathWith(dir_ + "/bin"), "HOME=" + dir_,
                                    "FAKEAGENT_RECORD=" + record_, "NO_COLOR=1"};
    env = profile.InteractiveEnv(env);
    // Like the launch's session variables, these come after the profile's rules.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto pty = platform::Pty::Start(*argv, dir_, env, profile.Cols, profile.Rows);
    ASSERT_OK(pty);

    LiveParams p;
    p.id = "1234";
    p.project = "demo";
    p.profile = profile;
    p.pty = std::move(*pty);
    p.claudeSID = kConv;
    p.hooks.recordEnd = [this](Live&, std::string_view status, std::optional<uint32_t> code) {
      std::lock_guard<std::mutex> g(mu_);
      end_status_ = std::string(status);
      end_code_ = code;
    };
    p.hooks.deregister = [this](Live&) {
      std::lock_guard<std::mutex> g(mu_);
      deregistered_ = true;
    };
    p.hooks.credentialVerdict = [this](Live&, std::string_view tail) {
      std::lock_guard<std::mutex> g(mu_);
      verdict_tail_ = std::string(tail);
    };
    live_ = Live::Create(std::move(p));
    auto t = Transcript::Open(transcriptPath(), "1234", nullptr);
    ASSERT_OK(t);
    ASSERT_OK(live_->startWaiter(io_));
    ASSERT_OK(live_->startReader(io_, std::move(*t)));
    ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("(fake)") != std::string::npos; }))
        << live_->tailCopy();
    if (settled) live_->endStartup();
  }

  std::string transcriptPath() const { return dir_ + "/logs/1234.log"; }

  // Takes the turn, types the prompt and waits for the end of the turn.
  std::string prompt(const std::string& text, std::string* seen = nullptr) {
    EXPECT_TRUE(live_->TryAcquireTurn());
    auto sub = live_->Subscribe(256);
    std::string out;
    Error e = live_->SubmitPrompt(text);
    EXPECT_OK(e);
    std::string reason = agent::AwaitDone(background(), *sub.queue, nullptr,
                                          [&](const Chunk& c) { out += *c; }, profile_);
    sub.cancel();
    live_->ReleaseTurn();
    if (seen) *seen = out;
    return reason;
  }

  std::vector<std::string> recordedPrompts() {
    std::vector<std::string> out;
    for (const nlohmann::json& j : test::jsonLines(record_))
      if (j.contains("prompt")) out.push_back(j["prompt"]);
    return out;
  }

  static agent::Profile quick(const std::string& name, Clock::duration maxTurn = 60s) {
    agent::Profile p = agent::BuiltIn().at(name);
    // Generous: a loaded machine must not make a pause look like silence.
    p.IdleThreshold = agent::Millis(1200);
    p.SubmitDelay = agent::Millis(50);
    p.MaxTurn = std::chrono::duration_cast<agent::Millis>(maxTurn);
    return p;
  }

  std::unique_ptr<test::TempDir> tmp_;
  std::string dir_;
  std::string record_;
  agent::Profile profile_;
  std::shared_ptr<Live> live_;
  std::mutex mu_;  // guards the fields below, written by the session's tasks
  std::string end_status_;
  std::optional<uint32_t> end_code_;
  bool deregistered_ = false;
  std::string verdict_tail_;
  // The session's reader and waiter, whose hooks use the fields above: last,
  // so joined first.
  Tasks io_{background()};
};

TEST_F(FakeAgentSession, OutputReachesTranscriptTailAndSubscribers) {
  // No daemon answers the hook calls: the agent must carry on regardless.
  launch(quick("claude-code"), {"TELLVANE_HOST_URL=http://127.0.0.1:9", "TELLVANE_SESSION_ID=1234",
                                "TELLVANE_STOP_HOOK_TOKEN=secret"});
  std::string seen;
  EXPECT_EQ(prompt("hello there", &seen), "idle");
  EXPECT_NE(seen.find("fake reply: hello there"), std::string::npos) << seen;
  EXPECT_NE(live_->tailCopy().find("fake reply: hello there"), std::string::npos);
  // Short of the tail's size, the tail is the whole output from its banner on.
  auto young = live_->SubscribeWithTail(8);
  EXPECT_TRUE(young.whole);
  EXPECT_TRUE(young.tail.starts_with("\x1b[?25l\x1b]0;claude\x07\x1b[1m✻ Welcome to Claude Code")) << young.tail.substr(0, 80);
  young.cancel();
  EXPECT_TRUE(eventually([&] { return readFile(transcriptPath()).find("fake reply: hello there") != std::string::npos; }));
  // Raw bytes, escape sequences included, and private to the daemon's user.
  EXPECT_NE(readFile(transcriptPath()).find("\x1b["), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(transcriptPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(recordedPrompts(), std::vector<std::string>{"hello there"});
}

TEST_F(FakeAgentSession, ASubscriberThatNeverReadsLosesChunksOnly) {
  launch(quick("claude-code"));
  auto stuck = live_->Subscribe(2);
  std::string seen;
  EXPECT_EQ(prompt("::flood 1000000\nflooded", &seen), "idle");
  EXPECT_NE(seen.find("fake reply: flooded"), std::string::npos);
  EXPECT_GE(seen.size(), 1000000u);
  EXPECT_EQ(stuck.queue->size(), 2u);
  EXPECT_GT(stuck.queue->dropped(), 0u);
  EXPECT_EQ(live_->tailCopy().size(), Live::kTailBytes);
  EXPECT_TRUE(eventually([&] { return readFile(transcriptPath()).size() >= 1000000u; }));

  auto withTail = live_->SubscribeWithTail(8);
  EXPECT_FALSE(withTail.whole);  // the banner was cut off
  EXPECT_EQ(withTail.tail.size(), Live::kTailBytes);
  EXPECT_EQ(withTail.tail, live_->tailCopy());
  EXPECT_EQ(withTail.queue->size(), 0u);  // nothing old is queued twice
  stuck.cancel();
  stuck.cancel();
  EXPECT_TRUE(stuck.queue->closed());
  withTail.cancel();
}

TEST_F(FakeAgentSession, TurnEndsPerProfile) {
  struct Case {
    std::string profile;
    std::string text;
    Clock::duration maxTurn;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"claude-code", "just answer", 60s, "idle"},
      {"claude-code", "please\n::ask", 60s, "waiting-input"},
      {"codex", "check\n::ask", 60s, "waiting-input"},
      {"hermes", "setup\n::ask", 60s, "waiting-input"},
      {"opencode", "think\n::sleep 0.2", 60s, "idle"},
      {"claude-code", "busy\n::trickle 20 100", 2s, "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + ": " + c.text);
    launch(quick(c.profile, c.maxTurn));
    auto start = Clock::now();
    EXPECT_EQ(prompt(c.text), c.want);
    if (c.want == "timeout") {
      EXPECT_GE(Clock::now() - start, c.maxTurn - 100ms);
    }
    TearDown();
    live_.reset();
    SetUp();
  }
}

TEST_F(FakeAgentSession, AgentExitEndsTheTurnAndKeepsItsLastLine) {
  agent::Profile p = quick("claude-code");
  p.IdleThreshold = agent::Millis(30000);  // only the exit ends this turn
  launch(p);
  std::string seen;
  EXPECT_EQ(prompt("bye\n::exit 3", &seen), "exited");
  ASSERT_TRUE(live_->exited().waitFor(20s));
  ASSERT_TRUE(live_->outputDone().waitFor(20s));
  EXPECT_NE(readFile(transcriptPath()).find("fake agent exiting with code 3"), std::string::npos);
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(end_status_, "exited");
  EXPECT_EQ(end_code_, std::optional<uint32_t>(3));
  EXPECT_TRUE(deregistered_);
  EXPECT_NE(verdict_tail_.find("fake agent exiting with code 3"), std::string::npos);
  EXPECT_TRUE(live_->ptyGone());
  auto late = live_->Subscribe(4);
  EXPECT_TRUE(late.queue->closed());
}

TEST_F(FakeAgentSession, FailedLoginLineReachesTheCredentialVerdict) {
  launch(quick("codex"));
  ASSERT_OK(live_->Write("\x1b[200~::fail-login\x1b[201~\r"));
  ASSERT_TRUE(live_->outputDone().waitFor(20s));
  ASSERT_TRUE(live_->exited().waitFor(20s));
  std::lock_guard<std::mutex> g(mu_);
  auto v = agent::CredentialFailure(verdict_tail_, profile_);
  EXPECT_TRUE(v.failed) << verdict_tail_;
  EXPECT_NE(v.note.find("could not be refreshed"), std::string::npos);
  EXPECT_EQ(end_code_, std::optional<uint32_t>(1));
}

TEST_F(FakeAgentSession, StoppedSessionEndsWithoutExitCode) {
  launch(quick("claude-code"));
  live_->markStopping();
  ASSERT_OK(platform::killProcessTree(live_->Pid()));
  ASSERT_TRUE(live_->exited().waitFor(20s));
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(end_status_, "exited");
  EXPECT_EQ(end_code_, std::nullopt);
}

TEST_F(FakeAgentSession, TypingWaitsForTheEndOfTheStartUp) {
  launch(quick("claude-code"), {}, false);
  // A turn taken meanwhile leaves the start-up on.
  ASSERT_TRUE(live_->TryAcquireTurn());
  EXPECT_TRUE(live_->starting());
  // Still starting at the bound: refused, and nothing was typed.
  live_->setStartupBound(200ms);
  Error refused = live_->SubmitPrompt("lost");
  EXPECT_TRUE(refused.is(ErrStartupUnsettled)) << refused.message();
  EXPECT_NE(refused.message().find("nothing was typed"), std::string::npos) << refused.message();
  // A prompt that waits while the start-up ends is typed then.
  live_->setStartupBound(60s);
  auto typed = std::async(std::launch::async, [&] { return live_->SubmitPrompt("kept"); });
  live_->endStartup();
  EXPECT_OK(typed.get());
  live_->ReleaseTurn();
  EXPECT_TRUE(eventually([&] { return !recordedPrompts().empty(); }));
  EXPECT_EQ(recordedPrompts(), std::vector<std::string>{"kept"});
}

// A spawn's first prompt keeps the prompts sent after it waiting until it
// has been typed (its turn taken is not enough); those that waited go one at
// a time in the order they came, each once the one before has let go of its
// place, and a comer after the first prompt is gone still queues behind them.
TEST_F(FakeAgentSession, PromptsWaitForTheHeldFirstPromptInTheOrderTheyCame) {
  launch(quick("claude-code"));
  {
    Live::PromptTicket none = live_->joinLine();
    EXPECT_OK(live_->awaitFirstPrompt(background(), none));
  }
  live_->holdFirstPrompt();
  EXPECT_TRUE(live_->firstPromptHeld());
  // Each takes its place as it comes, and waits for its turn later, in
  // whatever order the waits begin.
  std::vector<Live::PromptTicket> places;
  for (int i = 0; i < 3; ++i) places.push_back(live_->joinLine());
  std::vector<std::future<Error>> waiting(3);
  for (int i : {2, 0, 1})
    waiting[i] = std::async(std::launch::async, [&, i] { return live_->awaitFirstPrompt(background(), places[i]); });
  EXPECT_EQ(waiting[0].wait_for(200ms), std::future_status::timeout);
  live_->takeFirstPrompt();
  EXPECT_FALSE(live_->firstPromptHeld());
  EXPECT_EQ(waiting[0].wait_for(200ms), std::future_status::timeout);
  live_->releaseFirstPrompt();
  EXPECT_OK(waiting[0].get());
  // The next waits while the one before holds its place, and so does one
  // that comes after the first prompt has gone.
  Live::PromptTicket late = live_->joinLine();
  auto lateWait = std::async(std::launch::async, [&] { return live_->awaitFirstPrompt(background(), late); });
  for (int i : {1, 2}) {
    EXPECT_EQ(waiting[i].wait_for(300ms), std::future_status::timeout) << i;
    places[i - 1].release();
    EXPECT_OK(waiting[i].get());
  }
  EXPECT_EQ(lateWait.wait_for(300ms), std::future_status::timeout);
  places[2].release();
  EXPECT_OK(lateWait.get());
  late.release();
  // The line is empty again: a comer holds no place.
  Live::PromptTicket after = live_->joinLine();
  EXPECT_OK(live_->awaitFirstPrompt(background(), after));
}

// One in line whose request ends leaves its place to the next, and one in
// line when the session ends leaves it with ErrFirstPromptAhead.
TEST_F(FakeAgentSession, APromptInLineLeavesItAtItsOwnEndOrTheSessions) {
  launch(quick("claude-code"));
  live_->holdFirstPrompt();
  Live::PromptTicket first = live_->joinLine(), second = live_->joinLine();
  auto [ctx, cancel] = withCancel(background());
  auto gaveUp = std::async(std::launch::async, [&, c = ctx] { return live_->awaitFirstPrompt(c, first); });
  auto next = std::async(std::launch::async, [&] { return live_->awaitFirstPrompt(background(), second); });
  EXPECT_EQ(gaveUp.wait_for(200ms), std::future_status::timeout);
  cancel();
  Error left = gaveUp.get();
  EXPECT_TRUE(left.is(ErrCanceled)) << left.message();
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
  live_->markStopping();
  ASSERT_OK(platform::killProcessTree(live_->Pid()));
  Error ended = next.get();
  EXPECT_TRUE(ended.is(ErrFirstPromptAhead)) << ended.message();
}

// Codex at its folder trust screen, judged so by the start-up watch: nothing
// is typed (no probe, no Enter that would trust the folder) until the agent
// shows its prompt, which it does once someone answers in the terminal.
TEST_F(FakeAgentSession, AStartUpDialogTakesNothingTypedUntilTheAgentShowsItsPrompt) {
  const std::string scenario = dir_ + "/scenario.json";
  std::ofstream(scenario) << R"({"startup": ["::trust"]})";
  const std::string codexHome = dir_ + "/codex-home";
  launch(quick("codex"), {"FAKEAGENT_SCENARIO=" + scenario, "CODEX_HOME=" + codexHome});
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("Trust and continue") != std::string::npos; }));
  uint64_t seen = 0;
  const std::string screen = live_->screenNow(seen);
  const agent::StartupDialog* dialog = agent::StartupDialogShown(screen, live_->Profile);
  ASSERT_NE(dialog, nullptr);
  live_->setStartupDialog(dialog, seen);

  auto recorded = [&] {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& j : test::jsonLines(record_))
      if (j.contains("prompt") || j.contains("dialog")) out.push_back(std::move(j));
    return out;
  };
  for (int i = 0; i < 2; ++i) {
    Error refused = live_->SubmitPrompt("hello");
    EXPECT_TRUE(refused.is(ErrAtStartupDialog)) << refused.message();
    EXPECT_NE(refused.message().find("\"Trust this folder?\""), std::string::npos) << refused.message();
    EXPECT_NE(refused.message().find("answer it in the session's terminal (tellvane attach 1234"), std::string::npos)
        << refused.message();
    EXPECT_TRUE(live_->checkStartupDialog().is(ErrAtStartupDialog));
    // A key that answers nothing leaves the dialog, and the verdict, as they are.
    ASSERT_OK(live_->WriteUserInput("x"));
  }
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(fs::exists(codexHome + "/config.toml"));

  // Answered by hand: the folder is trusted by the person, the prompt shown.
  ASSERT_OK(live_->WriteUserInput("1"));
  ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("for agents") != std::string::npos; }));
  EXPECT_OK(live_->checkStartupDialog());
  EXPECT_EQ(prompt("after"), "idle");
  EXPECT_EQ(recordedPrompts(), (std::vector<std::string>{"/tellvane-ready-probe", "after"}));
  EXPECT_TRUE(fs::exists(codexHome + "/config.toml"));
}

TEST_F(FakeAgentSession, TurnIsABusyFlag) {
  launch(quick("claude-code"));
  EXPECT_TRUE(live_->TryAcquireTurn());
  EXPECT_FALSE(live_->TryAcquireTurn());
  live_->ReleaseTurn();
  EXPECT_TRUE(live_->TryAcquireTurn());
  live_->ReleaseTurn();
  live_->setRestartBlocked(true);
  EXPECT_FALSE(live_->TryAcquireTurn());
  EXPECT_TRUE(live_->WriteUserInput("x").is(ErrUpdateRestarting));
  live_->setRestartBlocked(false);
  EXPECT_OK(live_->WriteUserInput("typed by hand"));
  EXPECT_TRUE(eventually([&] { return live_->tailCopy().find("typed by hand") != std::string::npos; }));
}

TEST_F(FakeAgentSession, CodexProbesOnceAndWaitsForPasteAcknowledgement) {
  launch(quick("codex"));
  EXPECT_EQ(prompt("first"), "idle");
  EXPECT_EQ(prompt("second"), "idle");
  std::string big(5000, 'p');
  big.replace(0, 8, "bigpaste");
  std::string seen;
  EXPECT_EQ(prompt(big, &seen), "idle");
  EXPECT_NE(seen.find("[Pasted Content 5000 chars]"), std::string::npos);
  EXPECT_EQ(recordedPrompts(), (std::vector<std::string>{"/tellvane-ready-probe", "first", "second", big}));
}

// Text a person typed into the agent's input box (through attach) and did
// not send: no prompt is typed after it, whatever road it came by, since
// Enter would send both; the text stays where it is. Once the person has
// erased it, the prompt goes as it was sent.
TEST_F(FakeAgentSession, TextLeftInTheInputBoxIsNeitherSentNorCleared) {
  for (const char* agent : {"claude-code", "codex"}) {
    SCOPED_TRACE(agent);
    if (live_) {
      TearDown();
      live_.reset();
      SetUp();
    }
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << R"({"input_box": true, "state_marks": true, "enter_seconds": 0.5})";
    launch(quick(agent), {"FAKEAGENT_SCENARIO=" + scenario});
    // Its screen that takes input (not Codex's loading screen, whose composer
    // takes nothing yet).
    ASSERT_TRUE(eventually([&] {
      return agent::matches(live_->Profile.ReadyScreenPattern, agent::NormalizeForMatch(live_->tailCopy()));
    }));
    ASSERT_TRUE(eventually([&] { return live_->inputBox().state == agent::InputBoxReading::State::kEmpty; }))
        << agent::renderFinalScreen(live_->tailCopy(), 120, 32);
    ASSERT_OK(live_->WriteUserInput("DRAFT2 mine"));
    // Drawn as it is echoed: read once the whole of it shows.
    ASSERT_TRUE(eventually([&] { return live_->inputBox().text == "DRAFT2 mine"; }))
        << agent::renderFinalScreen(live_->tailCopy(), 120, 32);
    EXPECT_TRUE(live_->inputHoldsText());
    for (int i = 0; i < 2; ++i) {
      Error refused = live_->SubmitPrompt("first");
      EXPECT_TRUE(refused.is(ErrInputHoldsText)) << refused.message();
      EXPECT_NE(refused.message().find("ô nhập của agent \"" + std::string(agent) + "\" đang có chữ chưa gửi"),
                std::string::npos)
          << refused.message();
      EXPECT_NE(refused.message().find("gửi hoặc xoá nó trong terminal của phiên (tellvane attach 1234"),
                std::string::npos)
          << refused.message();
    }
    EXPECT_EQ(live_->inputBox().text, "DRAFT2 mine");
    EXPECT_TRUE(recordedPrompts().empty());
    ASSERT_OK(live_->WriteUserInput(std::string(11, '\x7f')));
    ASSERT_TRUE(eventually([&] { return live_->inputBox().state == agent::InputBoxReading::State::kEmpty; }));
    EXPECT_EQ(prompt("first"), "idle");
    // Codex marked its state: no probe was typed before the prompt.
    EXPECT_EQ(recordedPrompts(), std::vector<std::string>{"first"});
    // A prompt typed right after the daemon's own, which stands in the box
    // until the agent takes its Enter, is typed once it has left.
    ASSERT_OK(live_->SubmitPrompt("second"));
    EXPECT_OK(live_->SubmitPrompt("third"));
    EXPECT_TRUE(eventually([&] { return recordedPrompts().size() == 3; })) << nlohmann::json(recordedPrompts()).dump();
    EXPECT_EQ(recordedPrompts(), (std::vector<std::string>{"first", "second", "third"}));
  }
}

// Codex that sends its state marks is ready by them; one that sends none
// (a release before them) is probed once, as before.
TEST_F(FakeAgentSession, CodexIsProbedOnlyWhenItSendsNoStateMarks) {
  for (bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marks" : "no marks");
    if (live_) {
      TearDown();
      live_.reset();
      SetUp();
    }
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << (marks ? R"({"state_marks": true})" : "{}");
    launch(quick("codex"), {"FAKEAGENT_SCENARIO=" + scenario});
    ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("for agents") != std::string::npos; }));
    std::string seen;
    EXPECT_EQ(prompt("first", &seen), "idle");
    EXPECT_EQ(prompt("second"), "idle");
    const std::vector<std::string> typed =
        marks ? std::vector<std::string>{"first", "second"}
              : std::vector<std::string>{"/tellvane-ready-probe", "first", "second"};
    EXPECT_EQ(recordedPrompts(), typed);
    EXPECT_EQ(live_->tailCopy().find("Unrecognized command") == std::string::npos, marks) << live_->tailCopy();
  }
}

TEST_F(FakeAgentSession, AcknowledgementFailures) {
  agent::Profile p = quick("claude-code");
  p.ReadyProbe = "/probe";
  p.ReadyPattern = agent::compilePattern("neverappears");
  launch(p);
  live_->setAckTimeout(400ms);
  auto start = Clock::now();
  Error e = live_->SubmitPrompt("hi");
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_EQ(e.message(), "agent did not acknowledge its startup probe: context deadline exceeded");
  EXPECT_TRUE(e.is(ErrDeadlineExceeded));
  e = live_->SubmitPrompt("hi");  // not marked ready: probes again
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(eventually([&] { return recordedPrompts().size() == 2; }));
  EXPECT_EQ(recordedPrompts(), (std::vector<std::string>{"/probe", "/probe"}));

  // The agent dies while a pasted prompt waits for its acknowledgement.
  agent::Profile q = quick("claude-code");
  q.PasteAckMinBytes = 10;
  q.PasteAckPattern = agent::compilePattern("neverappears");
  TearDown();
  live_.reset();
  SetUp();
  launch(q);
  // Killed once the paste has reached the agent's screen.
  std::atomic<bool> pasted{false};
  std::thread killer([&] {
    pasted = eventually([&] { return live_->tailCopy().find("a prompt long enough") != std::string::npos; }, 30s);
    (void)platform::killProcessTree(live_->Pid());
  });
  e = live_->SubmitPrompt("a prompt long enough");
  killer.join();
  EXPECT_TRUE(pasted) << live_->tailCopy();
  EXPECT_EQ(e.message(), "agent exited before acknowledging its pasted prompt");
  EXPECT_TRUE(recordedPrompts().empty());  // never submitted
}

// Just enough of the daemon's hook routes for the fake Claude Code to report
// its prompts and stops to a live session.
class HookServer {
 public:
  HookServer() {
    auto l = test::listenLoopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HookServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  void attach(std::shared_ptr<Live> live) {
    std::lock_guard<std::mutex> g(mu_);
    live_ = std::move(live);
  }
  std::atomic<int> prompts{0}, stops{0}, bound{0}, accepted{0}, unauthorized{0};
  // Waits until n stop hooks have been handled in full.
  bool awaitStops(int n) const {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (stops.load() >= n) return true;
    return false;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = req.find("\r\n\r\n")) != std::string::npos) {
        auto cl = req.find("Content-Length: ");
        want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
      }
      if (headerEnd != std::string::npos && req.size() >= headerEnd + 4 + want) break;
    }
    std::string body = req.substr(headerEnd + 4, want);
    std::shared_ptr<Live> live;
    {
      std::lock_guard<std::mutex> g(mu_);
      live = live_;
    }
    if (!live) {
      // Hooks sent while the agent starts (SessionStart) need no session.
    } else if (req.find("Authorization: Bearer secret\r\n") == std::string::npos) {
      ++unauthorized;
    } else if (req.rfind("POST /hooks/claude/prompt/1234 ", 0) == 0) {
      ++prompts;
      auto j = nlohmann::json::parse(body);
      if (live->claude().ObserveClaudePrompt(background(), j["prompt_id"], j["prompt"].get<std::string>())) ++bound;
    } else if (req.rfind("POST /hooks/claude/stop/1234 ", 0) == 0) {
      auto j = nlohmann::json::parse(body);
      if (live->claude().CompleteClaudeStop(j["prompt_id"], [] { return Error(); }).accepted) ++accepted;
      ++stops;  // counted last: the turn may end before this thread gets here
    }
    std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  std::mutex mu_;  // guards live_
  std::shared_ptr<Live> live_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(FakeAgentSession, ClaudeStopHookEndsTheCorrelatedTurn) {
  agent::Profile p = quick("claude-code");
  p.IdleThreshold = agent::Millis(60000);  // only the stop hook can end the turn in time
  auto server = std::make_unique<HookServer>();
  launch(p, {"TELLVANE_SESSION_ID=1234", "TELLVANE_STOP_HOOK_TOKEN=secret",
             fmt::format("TELLVANE_HOST_URL=http://127.0.0.1:{}/", server->port())});
  server->attach(live_);

  ASSERT_TRUE(live_->TryAcquireTurn());
  auto sub = live_->Subscribe(256);
  const std::string text = "with hooks\n::sleep 0.3";
  auto turn = live_->claude().BeginClaudePrompt(
      text, [] { return Error(); }, [&] { return live_->SubmitPrompt(text); }, [] { return Error(); });
  ASSERT_OK(turn);
  auto start = Clock::now();
  std::string reason = agent::AwaitDone(background(), *sub.queue, turn->stop.get(), nullptr, p);
  turn->finish();
  sub.cancel();
  live_->ReleaseTurn();
  EXPECT_EQ(reason, "idle");
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_TRUE(server->awaitStops(1));
  EXPECT_EQ(server->prompts.load(), 1);
  EXPECT_EQ(server->bound.load(), 1);
  EXPECT_EQ(server->accepted.load(), 1);
  EXPECT_EQ(server->unauthorized.load(), 0);
  EXPECT_FALSE(live_->claude().hasActiveClaudeTurn());
}

TEST(SessionTranscript, WriteFailuresAreLoggedOnceAMinuteWithACount) {
  std::FILE* sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  auto logger = std::make_shared<Logger>(std::vector<std::FILE*>{sink});
  auto t = Transcript::Open("/dev/full", "4321", logger);
  ASSERT_OK(t);
  auto now = Clock::now();
  (*t)->setClock([&] { return now; });
  for (int i = 0; i < 100; ++i) EXPECT_FALSE((*t)->write("data").ok());
  now += 61s;
  EXPECT_FALSE((*t)->write("data").ok());
  EXPECT_EQ((*t)->failures(), 101u);
  std::fflush(sink);
  std::rewind(sink);
  std::string logged;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) logged.append(buf, n);
  std::fclose(sink);
  std::vector<std::string> lines;
  for (auto l : split(logged, "\n"))
    if (!l.empty()) lines.emplace_back(l);
  ASSERT_EQ(lines.size(), 2u) << logged;
  EXPECT_NE(lines[0].find("msg=\"transcript write\" sid=4321"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("count=1"), std::string::npos);
  EXPECT_NE(lines[1].find("count=100"), std::string::npos) << lines[1];
}

// A full disk for real: in a child process whose file size limit stops the
// file at 16 bytes (SIGXFSZ ignored, so the kernel's write fails with EFBIG
// after a short write), lifted again as space returns.
TEST(SessionTranscript, OutputAfterAFullDiskStartsOnANewLineBelowAMarkOfTheGap) {
  test::TempDir dir;
  std::string path = dir.join("4321.log");
  test::ForkedChild child([&](int, int to_parent) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto t = Transcript::Open(path, "4321", nullptr);
    if (!t) return 2;
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    struct rlimit full = lim;
    full.rlim_cur = 16;
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 3;
    Error torn = (*t)->write("line one\r\nline two\r\n");  // 16 bytes go in, 4 are lost
    Error kept_out = (*t)->write("gone\r\n");          // 6 more
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 4;
    Error after = (*t)->write("next output\r\n");
    test::ForkedChild::writeLine(to_parent, torn.message() + "|" + kept_out.message() + "|" + after.message() + "|" +
                                                std::to_string((*t)->end()));
    return 0;
  });
  std::string reported = child.readLine();
  ASSERT_EQ(child.wait(), 0);
  const std::string want = "line one\r\nline t\r\n\x1b[0m[tellvane: 10 bytes of output lost: File too large]\r\n"
                           "next output\r\n";
  EXPECT_EQ(reported, "File too large|File too large||" + std::to_string(want.size()));
  EXPECT_EQ(readFile(path), want);
}

// A relaunch appends to the transcript an earlier writer may have left on an
// unfinished line (killed with kill -9): its first output starts below it.
TEST(SessionTranscript, FirstOutputAfterATornLastLineStartsOnANewLine) {
  const struct {
    std::string before, after;
  } cases[] = {
      {"", "hello"},
      {"done\r\n", "done\r\nhello"},
      {"$ mid-li", "$ mid-li\r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    test::TempDir dir;
    std::string path = dir.join("1234.log");
    if (!c.before.empty()) std::ofstream(path, std::ios::binary) << c.before;
    auto t = Transcript::Open(path, "1234", nullptr);
    ASSERT_OK(t);
    ASSERT_OK((*t)->write("hel"));
    ASSERT_OK((*t)->write("lo"));
    EXPECT_EQ((*t)->end(), c.after.size());
    EXPECT_EQ(readFile(path), c.after);
  }
}

}  // namespace
}  // namespace tv::session
