// Reaping what a dead daemon left, with real processes and a real store, and
// restoring the orphaned sessions afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <filesystem>

#include "platform/proc.h"
#include "platform/process.h"
#include "session/reap.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace tv::session {
namespace {

using namespace std::chrono_literals;

// Covers the start-up pass that kills agents left by a dead daemon, and the restore that then
// continues orphaned sessions. Plain cases check the duration text and the match of pid and start
// time. The fixture cases write session rows to a store in a temporary folder, some backed by real
// sleep processes, run the pass, then read back the rows and, where it matters, the processes. The
// restore cases start no process: a stub continueSession records the ids it is handed, so order,
// cancelling and concurrency can be checked.
TEST(GoDuration, PrintsLikeGo) {
  // A value under a second stays in ms. Above that the fraction loses its trailing zeros (1500
  // gives 1.5s) and zero seconds are still printed after minutes (180000 gives 3m0s).
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},          {250, "250ms"},       {2000, "2s"},         {2001, "2.001s"},
      {1500, "1.5s"},     {180000, "3m0s"},     {-2500, "-2.5s"},     {7201000, "2h0m1s"},
  };
  for (auto [ms, want] : cases) EXPECT_EQ(goDuration(std::chrono::milliseconds(ms)), want) << ms;
}

// The difference is the probed start minus a reference: the recorded start when there is one,
// otherwise the row's created_at. Its sign is kept, so an earlier process prints as a negative
// duration.
TEST(ReapIdentify, PidAndStartTimeMustAgree) {
  const Time created = Time::fromUnix(1'700'000'000);
  // Ignores the pid and answers with a fixed time, so the table needs no real process.
  auto at = [](Time t) { return [t](pid_t) -> std::optional<Time> { return t; }; };
  StartProbe gone = [](pid_t) -> std::optional<Time> { return std::nullopt; };
  struct Case {
    const char* name;
    int64_t pid;
    StartProbe probe;
    std::optional<Time> recorded;
    bool identified;
    std::string reason;
  };
  // The limit itself still matches: -2s is accepted and 2001ms is refused. The relaunched agent
  // starts 3600s after created_at but only 300ms before its recorded start, so it matches; in the
  // last case created minus created+3600s gives -1h0m0s.
  const Case cases[] = {
      {"no pid", 0, at(created), {}, false, "no pid recorded"},
      {"gone", 42, gone, {}, false, "process gone or not examinable"},
      {"just after the row", 42, at(created.add(1500ms)), {}, true, ""},
      {"at the tolerance", 42, at(created.add(-2s)), {}, true, ""},
      {"slow start", 42, at(created.add(2001ms)), {}, false,
       "process start is 2.001s from the session row, outside ±2s"},
      {"pid reused minutes later", 42, at(created.add(180s)), {}, false,
       "process start is 3m0s from the session row, outside ±2s"},
      // A relaunch keeps created_at; the start recorded after the spawn counts.
      {"relaunched agent", 42, at(created.add(3600s)), created.add(3600s + 300ms), true, ""},
      {"recorded start of another process", 42, at(created), created.add(3600s), false,
       "process start is -1h0m0s from the session row, outside ±2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Session row;
    row.id = "1234";
    row.pid = c.pid;
    row.created_at = created;
    Identification id = identify(c.probe, kReapTolerance, row, c.recorded);
    EXPECT_EQ(id.identified, c.identified);
    EXPECT_EQ(id.reason, c.reason);
  }
}

class Reaping : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    store_ = std::move(*st);
  }
  // Kill comes before wait, as waiting on a live sleeper would block for up to its 120 seconds.
  // The wait is needed too: these are children of the test process and would stay behind as
  // zombies.
  void TearDown() override {
    for (pid_t p : children_) {
      (void)platform::killProcessTree(p);
      (void)platform::waitPid(p);
    }
    store_.reset();
  }

  // Starts a harmless process that outlives the test and enters it in children_, so TearDown ends
  // it even when the test fails early.
  pid_t sleeper() {
    platform::SpawnSpec spec;
    spec.argv = {"sleep", "120"};
    spec.env = platform::currentEnviron();
    auto pid = platform::spawnProcess(spec);
    EXPECT_OK(pid);
    children_.push_back(*pid);
    return *pid;
  }

  // created decides the match when no start was recorded, so tests shift it into the past to
  // imitate an old row. A failed ASSERT_OK here returns only from this helper; the calling test
  // goes on.
  void addRow(const std::string& id, const std::string& status, int64_t pid, Time created) {
    store::Session row;
    row.id = id;
    row.project = "demo";
    row.agent = "claude-code";
    row.cwd = dir_;
    row.status = status;
    row.pid = pid;
    row.log_path = dir_ + "/" + id + ".log";
    row.created_at = row.updated_at = created;
    ASSERT_OK(store::Sessions(*store_).AddSession(row));
  }

  // On a failed lookup the error text is returned in place of the status, so the comparison fails
  // and prints the cause.
  std::string status(const std::string& id) {
    auto s = store::Sessions(*store_).Session(id);
    return s ? s->status : s.error().message();
  }

  test::TempDir tmp_;
  // Reads tmp_ in its initialiser, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  std::unique_ptr<store::Store> store_;
  std::vector<pid_t> children_;
};

TEST_F(Reaping, KillsOnlyTheAgentsItRecognises) {
  Time now = Time::now();
  pid_t agent = sleeper();
  addRow("1001", "running", agent, now);
  pid_t relaunched = sleeper();
  addRow("1002", "idle", relaunched, now.add(-3600s));  // continued an hour after its creation
  // Without this record the reference would be created_at, an hour before the real start, and the
  // agent would be left alone like 1003.
  ASSERT_OK(recordAgentStart(*store_, "1002", relaunched));
  pid_t stranger = sleeper();
  addRow("1003", "waiting-input", stranger, now.add(-600s));  // the pid now names another process
  addRow("1004", "running", 0, now);                          // a headless member
  pid_t kept = sleeper();
  addRow("1005", "orphaned", kept, now);  // kept at a normal shutdown: not looked at

  std::FILE* sink = std::tmpfile();
  Logger log({sink});
  auto n = reapOrphans(*store_, log, processStartProbe(), processTreeKiller(), kReapTolerance);
  ASSERT_OK(n);
  // 1001 and 1002 are killed; 1003 (start ten minutes off) and 1004 (no pid) are left alone. 1005
  // adds to neither number, because orphaned rows are not considered.
  EXPECT_EQ(n->killed, 2);
  EXPECT_EQ(n->left_alone, 2);

  EXPECT_EQ(status("1001"), "exited");
  EXPECT_EQ(status("1002"), "exited");
  EXPECT_EQ(store::Sessions(*store_).Session("1001")->exit_code, std::nullopt);
  EXPECT_EQ(status("1003"), "waiting-input");  // MarkOrphans turns it orphaned next
  EXPECT_EQ(status("1004"), "running");
  EXPECT_EQ(status("1005"), "orphaned");
  for (pid_t p : {agent, relaunched}) {
    // Shows that the process died from SIGKILL, and collects it at the same time.
    auto code = platform::waitPid(p);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->signal, SIGKILL);
  }
  // These two have been waited for, so the system may reuse their pids. TearDown must not signal
  // them again.
  std::erase_if(children_, [&](pid_t p) { return p == agent || p == relaunched; });
  EXPECT_TRUE(platform::pidAlive(stranger));
  EXPECT_TRUE(platform::pidAlive(kept));

  // The stream was being written; it has to be flushed and repositioned before the same FILE may
  // be read.
  std::fflush(sink);
  std::rewind(sink);
  std::string text(1 << 16, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), sink));
  std::fclose(sink);
  EXPECT_NE(text.find("msg=\"orphan reap: left alone\" sid=1003"), std::string::npos) << text;
  EXPECT_NE(text.find("outside ±2s"), std::string::npos);
  EXPECT_NE(text.find("reason=\"no pid recorded\""), std::string::npos) << text;
}

TEST_F(Reaping, TheStartIsRecordedOnlyForTheRowsOwnPid) {
  pid_t agent = sleeper();
  addRow("1001", "running", agent, Time::now());
  // The test's own pid is a live process but not the one in the row, so the record is refused and
  // no start is stored.
  Error e = recordAgentStart(*store_, "1001", ::getpid());
  EXPECT_TRUE(e.is(store::ErrNotFound)) << e.message();
  EXPECT_TRUE(store::Sessions(*store_).SessionProcessStarts()->empty());
  ASSERT_OK(recordAgentStart(*store_, "1001", agent));
  auto starts = store::Sessions(*store_).SessionProcessStarts();
  ASSERT_TRUE(starts);
  ASSERT_EQ(starts->count("1001"), 1u);
  // The start must come back from the store exactly as the platform reports it; a rounded value
  // would fail here.
  EXPECT_EQ(starts->at("1001"), *platform::processStartTime(agent));
}

TEST_F(Reaping, AFailedKillLeavesTheRowForRestore) {
  pid_t agent = sleeper();
  addRow("1001", "running", agent, Time::now());
  Logger log({});
  // Stands in for a kill that fails although the process was identified. The row then counts as
  // left alone and keeps its status, and the real sleeper lives on until TearDown.
  TreeKiller refuses = [](pid_t, const std::string&, Logger&) { return Error("process tree root is gone"); };
  auto n = reapOrphans(*store_, log, processStartProbe(), refuses, kReapTolerance);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->killed, 0);
  EXPECT_EQ(n->left_alone, 1);
  EXPECT_EQ(status("1001"), "running");
}

// A store that cannot be read gives an error, not a result with zero kills, so the caller can tell
// it from having nothing to reap.
TEST_F(Reaping, AnUnreadableStoreFailsTheStart) {
  ASSERT_OK(store_->Close());
  Logger log({});
  auto n = reapOrphans(*store_, log, processStartProbe(), processTreeKiller(), kReapTolerance);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("reap orphans: ")) << n.error().message();
}

TEST_F(Reaping, RestoreOneAtATimeContinuesOrphansOldestFirstUntilCancelled) {
  Time now = Time::now();
  addRow("1003", "orphaned", 0, now.add(-30s));
  addRow("1001", "orphaned", 0, now.add(-20s));
  addRow("1002", "exited", 0, now.add(-15s));
  addRow("1004", "orphaned", 0, now.add(-10s));  // already live again
  addRow("1005", "orphaned", 0, now.add(-5s));

  std::vector<std::string> continued;
  auto [ctx, cancel] = withCancel(background());
  RestoreDeps deps;
  deps.store = store_.get();
  deps.isLive = [](const std::string& sid) { return sid == "1004"; };
  // With one continue at a time the order is fixed, and continued can be filled without a lock.
  deps.parallel = 1;
  deps.continueSession = [&](const std::string& sid) -> Error {
    continued.push_back(sid);
    // The oldest orphan fails, and the expected list shows that 1001 and 1005 are still tried
    // after it.
    return sid == "1003" ? Error("agent has no resume arguments") : Error();
  };
  restoreOrphanedInteractiveSessions(ctx, deps);
  EXPECT_EQ(continued, (std::vector<std::string>{"1003", "1001", "1005"}));

  // The stub never touches the store, so all the rows are still orphaned and the second run begins
  // again at 1003.
  continued.clear();
  deps.continueSession = [&](const std::string& sid) -> Error {
    continued.push_back(sid);
    // Cancelling from inside the first continue lets that one finish, but 1001 must not be started
    // after it.
    cancel();  // the daemon is asked to stop meanwhile
    return Error();
  };
  restoreOrphanedInteractiveSessions(ctx, deps);
  EXPECT_EQ(continued, (std::vector<std::string>{"1003"}));
}

TEST_F(Reaping, RestoreRunsContinuesAtOnceEachWithItsOwnError) {
  Time now = Time::now();
  for (int i = 0; i < 12; ++i) addRow(std::to_string(2000 + i), "orphaned", 0, now.add(std::chrono::seconds(i - 60)));
  test::CapturedLog log;
  RestoreDeps deps;
  deps.store = store_.get();
  deps.logger = log.logger;
  deps.parallel = 4;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  std::set<std::string> continued;
  // Called from several threads at once, so mu guards the counters and the set.
  deps.continueSession = [&](const std::string& sid) -> Error {
    std::unique_lock<std::mutex> g(mu);
    continued.insert(sid);
    most = std::max(most, ++running);
    // The first four wait for each other: one at a time would never get past.
    cv.notify_all();
    // Waiting releases mu so that others can enter. most never falls, so once four have arrived
    // later calls pass straight through; a serial run would time out after 5s with most at 1.
    cv.wait_for(g, 5s, [&] { return most >= 4; });
    --running;
    return sid == "2005" ? Error("agent has no resume arguments") : Error();
  };
  restoreOrphanedInteractiveSessions(background(), deps);
  // Checks both sides: fewer means too little ran at once, more means the limit of parallel was
  // passed.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(continued.size(), 12u);
  const std::string text = log.text();
  const std::string failure = "không khôi phục được session sau restart";
  const size_t at = text.find(failure);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(failure, at + 1), std::string::npos) << text;  // one failure, one line
  // Cuts out the one log line, so the id and the reason must stand together in it and not merely
  // somewhere in the log.
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("2005"), std::string::npos) << line;
  EXPECT_NE(line.find("agent has no resume arguments"), std::string::npos) << line;
}

}  // namespace
}  // namespace tv::session
