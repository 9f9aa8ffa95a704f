// Reaping and restore with the real registry launching the fake agent: what a
// daemon start after a crash or after a shutdown that kept its sessions does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/profile.h"
#include "platform/proc.h"
#include "session/pump.h"
#include "session/reap.h"
#include "session/registry.h"
#include "session_attach_fixture.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"

namespace tv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

// The kernel separates the arguments with NUL bytes, which become blanks so that the line can be
// searched and printed. A process that is gone gives an empty string.
std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

// Plays several daemon lives in one process: each newRegistry() works on the same store and
// directory, so a later one finds the rows an earlier one left.
class DaemonRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/work");
    std::string agent = test::installFakeAgent(dir_, "claude", "claude-code");
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    st_ = std::move(*st);
    profile_ = agent::BuiltIn().at("claude-code");
    profile_.Binary = agent;
    profile_.IdleThreshold = agent::Millis(1200);
  }
  void TearDown() override {
    // Registries hold a bare pointer to the store, so they are stopped and dropped while it is
    // still open.
    for (auto& r : regs_) r->stopAll(false);
    regs_.clear();
  }

  std::shared_ptr<Registry> newRegistry() {
    auto reg = Registry::NewRegistry(st_.get(), dir_, 1, "token", nullptr);
    // The fake agent keeps no transcript a resume could be checked against.
    reg->continueFreshness = [](const agent::Profile&, const std::string&, const std::string&, const std::string&) {
      // No reason to start afresh, so Continue resumes the stored conversation and passes the
      // --resume the restore test looks for.
      return FreshReason();
    };
    regs_.push_back(reg);
    return reg;
  }
  // Returns the id once the stored status reads "idle", or "" when the spawn fails. Failures are
  // recorded without ending the test, since ASSERT cannot be used in a function that returns a
  // value.
  std::string spawnIdle(Registry& reg) {
    auto s = reg.SpawnNamed(profile_, "p", dir_ + "/work", "n", false);
    EXPECT_OK(s);
    if (!s) return "";
    EXPECT_TRUE(eventually([&] { return status(s->id) == "idle"; })) << status(s->id);
    return s->id;
  }
  // An unreadable row gives its error text, which matches no expected status and shows up in the
  // failure message.
  std::string status(const std::string& sid) {
    auto row = store::Sessions(*st_).Session(sid);
    return row ? row->status : row.error().message();
  }

  // Order matters: dir_ is initialised from tmp_, and destruction runs backwards, registries
  // before the store and the store before its directory.
  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::unique_ptr<store::Store> st_;
  agent::Profile profile_;
  std::vector<std::shared_ptr<Registry>> regs_;
};

TEST_F(DaemonRestart, AgentsThatOutliveTheirDaemonAreRecognisedAndKilled) {
  auto old = newRegistry();
  std::string a = spawnIdle(*old), b = spawnIdle(*old);
  pid_t pa = static_cast<pid_t>(store::Sessions(*st_).Session(a)->pid), pb = static_cast<pid_t>(store::Sessions(*st_).Session(b)->pid);
  // Only b gets its start recorded here, so that a has to be matched the other way.
  ASSERT_OK(recordAgentStart(*st_, b, pb));

  // The next daemon's start: the agents still run, nobody reads them.
  Logger log({});
  auto n = reapOrphans(*st_, log, processStartProbe(), processTreeKiller(), kReapTolerance);
  ASSERT_OK(n);
  EXPECT_EQ(n->killed, 2);  // one by its recorded start, one by the row's creation time
  EXPECT_EQ(status(a), "exited");
  EXPECT_EQ(status(b), "exited");
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(pa) && !platform::pidAlive(pb); }));
}

TEST_F(DaemonRestart, KeptSessionsComeBackUnderTheirIdsResumedAndTakePrompts) {
  auto old = newRegistry();
  std::string a = spawnIdle(*old), b = spawnIdle(*old);
  // Taken before the shutdown, to show at the end that a resumed this conversation and not a new
  // one.
  std::string conv = store::Sessions(*st_).Session(a)->claude_session_id;
  old->stopAll(true);  // a shutdown that keeps the sessions
  ASSERT_EQ(status(a), "orphaned");
  ASSERT_EQ(status(b), "orphaned");

  auto reg = newRegistry();
  // Continue gets the profile with the fake binary, not the built-in one.
  std::map<std::string, agent::Profile> profiles = {{profile_.Name, profile_}};
  RestoreDeps deps;
  deps.store = st_.get();
  // Asks the new registry: the old one is still in memory but stands for the daemon that has gone.
  deps.isLive = [&](const std::string& sid) { return reg->Get(sid) != nullptr; };
  deps.continueSession = [&](const std::string& sid) -> Error {
    auto r = reg->Continue(profiles, sid);
    return r ? Error() : r.error();
  };
  restoreOrphanedInteractiveSessions(background(), deps);

  for (const std::string& sid : {a, b}) {
    SCOPED_TRACE(sid);
    auto live = reg->Get(sid);
    ASSERT_TRUE(live);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
    EXPECT_NE(cmdline(live->Pid()).find("--resume"), std::string::npos) << cmdline(live->Pid());
    Error e = PromptPump(*reg, nullptr).pumpPromptContext(background(), *live, sid, "after the restart");
    EXPECT_OK(e);
    // Looked for without polling, so this relies on the pump returning only after the reply has
    // reached the tail.
    EXPECT_NE(live->tailCopy().find("fake reply: after the restart"), std::string::npos);
  }
  EXPECT_NE(cmdline(reg->Get(a)->Pid()).find(conv), std::string::npos);
}

}  // namespace
}  // namespace tv::session
