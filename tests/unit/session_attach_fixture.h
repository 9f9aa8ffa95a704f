// A live session running the fake agent in a real pseudo terminal, with its
// row in a real store: shared by the attach and initial-prompt tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/profile.h"
#include "platform/process.h"
#include "session/live.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv::session::testing {

using namespace std::chrono_literals;

using ::tv::test::eventually;

// A built-in profile with timings that a loaded machine cannot mistake.
inline agent::Profile quickProfile(const std::string& name) {
  agent::Profile p = agent::BuiltIn().at(name);
  p.IdleThreshold = agent::Millis(1200);
  p.SubmitDelay = agent::Millis(50);
  p.MaxTurn = agent::Millis(60000);
  return p;
}

class FakeLiveSession : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, persona] : std::vector<std::pair<std::string, std::string>>{
             {"claude", "claude-code"}, {"codex", "codex"}, {"opencode", "opencode"}, {"hermes", "hermes"}})
      test::installFakeAgent(dir_ + "/bin", name, persona);
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    store_ = std::move(*st);
  }

  void TearDown() override {
    if (live_ && !live_->exited().isSet()) {
      live_->markStopping();
      (void)platform::killProcessTree(live_->Pid());
    }
    if (live_) {
      EXPECT_TRUE(live_->exited().waitFor(30s));
    }
    live_.reset();
    store_.reset();
  }

  // Starts the agent with `extra` arguments, stores its row with `status`
  // and waits for its banner.
  void launch(agent::Profile profile, std::vector<std::string> extra = {}, std::string status = "idle",
              int controlPort = 0) {
    profile_ = profile;
    auto argv = profile.Cmdline(dir_ + "/bin/" + profile.Binary, conversationID(profile), extra);
    ASSERT_OK(argv);
    std::vector<std::string> env = profile.InteractiveEnv(
        {"PATH=" + test::pathWith(dir_ + "/bin"), "HOME=" + dir_, "NO_COLOR=1"});
    auto pty = platform::Pty::Start(*argv, dir_, env, profile.Cols, profile.Rows);
    ASSERT_OK(pty);

    store::Session row = test::sessionRow("1234", "demo", status);
    row.agent = profile.Name;
    row.cwd = dir_;
    row.pid = (*pty)->Pid();
    row.log_path = dir_ + "/1234.log";
    ASSERT_OK(store::Sessions(*store_).AddSession(row));

    LiveParams p;
    p.id = "1234";
    p.project = "demo";
    p.profile = profile;
    p.controlPort = controlPort;
    p.pty = std::move(*pty);
    p.hooks.recordEnd = [this](Live&, std::string_view st, std::optional<uint32_t> code) {
      std::optional<int64_t> c;
      if (code) c = *code;
      (void)store::Sessions(*store_).SetSessionStatus("1234", st, c);
    };
    live_ = Live::Create(std::move(p));
    ASSERT_OK(live_->startWaiter(io_));
    ASSERT_OK(live_->startReader(io_, nullptr));
    ASSERT_TRUE(eventually([&] { return live_->tailCopy().find("(fake)") != std::string::npos; }))
        << live_->tailCopy();
    // Its screen is up: what the registry's start-up watch would decide,
    // unless the test ends the start-up itself.
    if (settleOnLaunch_) live_->endStartup();
  }

  static std::string conversationID(const agent::Profile& p) {
    return p.Name == "opencode" ? "ses_0123456789abcdefABCDEF" : "7d3f0c2e-4b1a-4c5d-9e8f-0a1b2c3d4e5f";
  }

  // The registry's setStatusErr over the real store.
  Error setStatus(const std::string& sid, std::string_view status, std::optional<int64_t> code) {
    if (Error e = store::Sessions(*store_).SetSessionStatus(sid, status, code); !e.ok()) return e;
    if (live_) live_->setActivity(std::string(status));
    return Error();
  }

  std::string storedStatus() {
    auto s = store::Sessions(*store_).Session("1234");
    return s ? s->status : s.error().message();
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  agent::Profile profile_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<Live> live_;
  bool settleOnLaunch_ = true;
  // The session's reader and waiter; joined last, once TearDown ended the agent.
  Tasks io_{background()};
};

}  // namespace tv::session::testing
