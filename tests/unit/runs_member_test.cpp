// Headless run members with a real store and the fake agent as Claude Code:
// the outcome and final session status of each way a member ends, a prompt
// far larger than a pipe, a stop through the registry, and the shutdown that
// writes nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "base/log.h"
#include "base/text.h"
#include "runs/member.h"
#include "session/registry.h"
#include "store/runs.h"
#include "store/sessions.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Sets up one run with one member, whose agent is the fake one installed under a temporary folder.
// A test calls addMember, changes profile_ or closing_ if it needs to, and then calls runMember,
// which returns when the member has ended. What was written is read back from the store and not
// from member_ or session_.
class HeadlessMember : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    home_ = dir_.join("home");
    worktree_ = dir_.join("wt/1");
    fs::create_directories(home_);
    fs::create_directories(worktree_);
    agent::Profile p = agent::BuiltIn().at("claude-code");
    // The fake agent appends a line to this file when it starts, which is how started() learns its
    // pid and its prompt.
    p.Binary = test::installFakeAgent(dir_.join("bin"), "claude", "claude-code", {"FAKEAGENT_RECORD=" + recordPath()});
    profile_ = std::make_shared<agent::Profile>(p);
    reg_ = session::Registry::NewRegistry(store_.get(), home_, 0, "", Logger::discard());
  }

  // A run of one member with its session row.
  void addMember(bool with_session = true) {
    store::Run run;
    run.id = "0a1b2c3d";
    run.project = "demo";
    run.prompt = "p";
    run.n = 1;
    run.created_at = Time::now();
    ASSERT_OK(store::Runs(*store_).AddRun(run));
    member_.run_id = run.id;
    member_.idx = 1;
    member_.worktree = worktree_;
    member_.branch = "tellvane/0a1b2c3d/1";
    member_.outcome = "pending";
    if (with_session) {
      auto row = reg_->NewHeadlessSession(*profile_, "demo", worktree_);
      ASSERT_OK(row);
      session_ = *row;
      member_.sid = row->id;
    } else {
      // An id that no session row has, for the case where the row is missing.
      member_.sid = "9999";
    }
    ASSERT_OK(store::Runs(*store_).AddRunMember(member_));
  }
  MemberDeps deps() const {
    // closing_ is read when the member asks, not when deps() is called. The profile is shared, so
    // a test can still change it after SetUp.
    return MemberDeps{store_.get(), reg_, Logger::discard(), profile_, [this](const std::string&) { return closing_; }};
  }
  void runMember(const Ctx& ctx, const std::string& prompt) { runHeadlessMember(ctx, deps(), prompt, member_, session_); }

  store::RunMember storedMember() {
    auto run = store::Runs(*store_).Run("0a1b2c3d");
    EXPECT_OK(run);
    return run ? run->members.at(0) : store::RunMember{};
  }
  store::Session storedSession() {
    auto row = store::Sessions(*store_).Session(member_.sid);
    EXPECT_OK(row);
    return row ? *row : store::Session{};
  }
  std::string recordPath() const { return dir_.join("agents.jsonl"); }
  // The fake agent's record of this member's start, once it is there.
  json started() const {
    json found;
    EXPECT_TRUE(test::eventually([&] {
      const std::string text = test::readFile(recordPath());
      for (std::string_view line : split(text, "\n")) {
        // The agent may be in the middle of writing a line. Parsing without exceptions turns a
        // partial line into a value that is not an object, so it is skipped and read again on the
        // next try.
        json r = json::parse(line, nullptr, false);
        if (r.is_object() && r.contains("fanout_member")) found = r;
      }
      return found.is_object();
    }));
    return found;
  }

  std::string home_, worktree_;
  std::shared_ptr<agent::Profile> profile_;
  std::shared_ptr<session::Registry> reg_;
  store::RunMember member_;
  store::Session session_;
  bool closing_ = false;  // what the member is told of its run's clean-up
};

TEST_F(HeadlessMember, OutcomeFollowsHowTheAgentEnded) {
  struct Case {
    std::string prompt;
    std::chrono::milliseconds max_turn;
    std::string outcome;
    std::string status;
    // Empty when no exit code is to be stored, which is different from a code of 0.
    std::optional<int64_t> exit_code;
  };
  const std::vector<Case> cases = {
      {"fix it", 900s, "completed", "exited", 0},
      {"fix it\n::exit 3", 900s, "failed", "exited", 3},
      // The limit ends it: the tree is killed and no exit code is kept.
      {"fix it\n::sleep 60", 300ms, "timeout", "exited", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    // Each case adds the same run id again, so the rows of the case before must go first, with the
    // members removed ahead of their run.
    for (const char* table : {"run_members", "runs", "sessions"}) exec(std::string("DELETE FROM ") + table);
    addMember();
    profile_->MaxTurn = c.max_turn;
    runMember(background(), c.prompt);
    store::RunMember m = storedMember();
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_TRUE(m.finished_at.has_value());
    store::Session s = storedSession();
    // The status stays "exited" in all three cases. Only the outcome tells success, failure and
    // timeout apart.
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.exit_code, c.exit_code);
    EXPECT_GT(s.pid, 0);
  }
}

TEST_F(HeadlessMember, ExecutableThatCannotBeFoundFailsTheMember) {
  addMember();
  profile_->Binary = dir_.join("bin/missing-claude");
  runMember(background(), "fix it");
  EXPECT_EQ(storedMember().outcome, "failed");
  store::Session s = storedSession();
  // Nothing was started, so the session is "failed" and not "exited", and it has no exit code.
  EXPECT_EQ(s.status, "failed");
  EXPECT_FALSE(s.exit_code.has_value());
}

TEST_F(HeadlessMember, PromptLargerThanAPipeArrivesWhole) {
  addMember();
  // This is 1048580 bytes, while a Linux pipe holds 64 KiB by default. The prompt must be written
  // piece by piece while the agent reads.
  const std::string prompt = "big\n" + std::string(1 << 20, 'x');
  runMember(background(), prompt);
  EXPECT_EQ(storedMember().outcome, "completed");
  EXPECT_EQ(started()["prompt"].get<std::string>().size(), prompt.size());
}

TEST_F(HeadlessMember, StopOfItsSessionKillsTheRunningMember) {
  addMember();
  // runMember blocks until the agent ends, so it needs a thread of its own while the test stops
  // the session.
  std::thread member([&] { runMember(background(), "work\n::sleep 60"); });
  // Waiting for the agent's own record makes sure that there is a live process to stop.
  const pid_t pid = started()["pid"].get<pid_t>();
  EXPECT_OK(reg_->Stop(member_.sid, true));
  member.join();
  // Signal 0 sends nothing and only asks whether the pid exists, so a failure means that the
  // process is gone and has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  store::RunMember m = storedMember();
  EXPECT_EQ(m.outcome, "failed");
  // A death by signal is stored the way a shell reports it: 128 + 9 = 137.
  EXPECT_EQ(storedSession().exit_code, 128 + SIGKILL);
  // Once it has ended the registry no longer knows it.
  EXPECT_TRUE(reg_->Stop(member_.sid, true).is(session::ErrSessionNotLive));
}

TEST_F(HeadlessMember, MemberStartingDuringACleanUpEndsItself) {
  // The clean-up stopped the members before this one had filed its kill.
  addMember();
  // Set before the start, so the member learns of the clean-up from its callback and no Stop is
  // needed. The exit code of 137 below shows that the agent did start and was then killed.
  closing_ = true;
  runMember(background(), "work\n::sleep 60");
  EXPECT_EQ(storedMember().outcome, "failed");
  EXPECT_EQ(storedSession().exit_code, 128 + SIGKILL);
}

TEST_F(HeadlessMember, ShutdownEndsItWithoutWritingAnything) {
  addMember();
  auto [ctx, cancel] = withCancel(background());
  // A structured binding cannot be captured by name before C++20, so ctx is copied into the lambda
  // under the same name.
  std::thread member([&, ctx = ctx] { runMember(ctx, "work\n::sleep 60"); });
  const pid_t pid = started()["pid"].get<pid_t>();
  cancel();
  member.join();
  EXPECT_NE(::kill(pid, 0), 0);
  store::RunMember m = storedMember();
  // The process is gone, yet the rows still say "pending" and "running". A cancelled context must
  // not be recorded as a failure of the member.
  EXPECT_EQ(m.outcome, "pending");
  EXPECT_FALSE(m.finished_at.has_value());
  EXPECT_EQ(storedSession().status, "running");
}

TEST_F(HeadlessMember, MissingSessionRowFailsOnlyTheOutcome) {
  addMember(false);
  {
    Tasks tasks(background());
    store::Run run;
    run.id = member_.run_id;
    run.prompt = "fix it";
    run.members = {member_};
    startHeadlessRuns(tasks, deps(), run);
    // startHeadlessRuns returns before the member is done, so the stored outcome is polled.
    ASSERT_TRUE(test::eventually([&] { return storedMember().outcome != "pending"; }));
  }
  EXPECT_EQ(storedMember().outcome, "failed");
  // The missing session must not be created on the way to the failed outcome.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace tv::runs
