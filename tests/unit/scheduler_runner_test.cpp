// The run task over a real registry, store and fake agent: a chat whose turn
// stays taken past the (shortened) wait fails with the busy text and is
// re-armed, except for a run-now of a disabled job; a run refused for want of
// confined flags is seen ended only with its job paused; an update restart
// holds off the watcher's claims and answers run-now 503; long output is cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http/handler.h"
#include "scheduler/feature.h"
#include "scheduler/isolated.h"
#include "scheduler/output.h"
#include "scheduler/runner.h"
#include "session/registry.h"
#include "store/schedules.h"
#include "store/sessions.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::scheduler {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Only the path values matter to the handlers these tests call.
class PathExchange final : public http::Exchange {
 public:
  // The id is handed back whatever parameter name pathValue is asked for, so a handler that reads
  // its path parameter under another name still gets the job's id.
  explicit PathExchange(std::string id) : id_(std::move(id)) {}
  std::string pathValue(std::string_view) const override { return id_; }
  std::string queryValue(std::string_view) const override { return ""; }
  std::vector<std::string> queryValues(std::string_view) const override { return {}; }
  std::string header(std::string_view) const override { return ""; }
  bool hasHeader(std::string_view) const override { return false; }
  const Ctx& ctx() const override { return ctx_; }
  // There is no body to decode: a handler that needs one gets an error here, while readBody
  // succeeds with an empty text.
  Error readJSON(const ipc::RecordDesc&, void*) override { return Error("no body"); }
  Result<std::string> readBody(std::size_t) override { return std::string(); }
  void writeJSON(int s, const nlohmann::ordered_json& v) override {
    status = s;
    body = v.dump();
  }
  void writeJSONBody(int s, std::string_view text) override {
    status = s;
    body = text;
  }
  // Error, plain and text replies all end up in the same two fields; writeText goes in as status
  // 200, so a test tells them apart by status alone.
  void writeErr(int s, std::string_view m) override {
    status = s;
    body = m;
  }
  void writeEmpty(int s) override { status = s; }
  void writePlain(int s, std::string_view t) override { writeErr(s, t); }
  void writeText(std::string_view t) override { writeErr(200, t); }
  void setHeader(std::string_view, std::string_view) override {}
  void serveContent(std::string_view, uint64_t, const http::ContentReader&, std::optional<Time>) override {}
  void beginStream(std::string_view) override {}
  Error write(std::string_view) override { return Error(); }
  Error flush() override { return Error(); }
  void setWriteTimeout(std::chrono::milliseconds) override {}
  Result<std::unique_ptr<http::WebSocket>> upgradeWebSocket(const Ctx&, const http::WebSocketOptions&) override {
    return fail(Error("no websocket"));
  }

  // Stays 0 until a reply is written, which tells a handler that only returned an Error from one
  // that answered.
  int status = 0;
  std::string body;

 private:
  std::string id_;
  Ctx ctx_ = background();
};

// Each test gets its own directory, database, registry and fake agent. The tests differ in how
// they make the runner: through makeRunner, by hand with extra hooks, or inside a
// SchedulerFeature. That is why runner_ is left empty by SetUp.
class ScheduleRunTask : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (dir_ + "/claude-data").c_str(), 1);
    // spawnIdle starts its session in this directory, so it has to exist before the first spawn.
    std::filesystem::create_directories(dir_ + "/work");
    agent_path_ = test::installFakeAgent(dir_, "claude", "claude-code");
    auto st = store::Store::Open(dir_ + "/tellvane.db");
    ASSERT_OK(st);
    // The registry, and later the runner, receive this store as a raw pointer, so it must be open
    // before them and stay in place until both are gone.
    st_ = std::move(*st);
    reg_ = session::Registry::NewRegistry(st_.get(), dir_, 1, "token", nullptr);
    profile_ = agent::BuiltIn().at("claude-code");
    // The built-in profile is kept except for its binary, which now points at the installed fake,
    // so a spawn runs that and not a claude found elsewhere.
    profile_.Binary = agent_path_;
  }
  void TearDown() override {
    // The runner goes first because it shares the registry and points into the store. Sessions are
    // then stopped while the store is still open; st_ itself is destroyed with the fixture, after
    // this method.
    runner_.reset();
    reg_->stopAll(false);
    reg_.reset();
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }

  std::unique_ptr<ScheduleRunner> makeRunner() {
    ScheduleRunnerDeps d;
    d.store = st_.get();
    d.registry = reg_;
    d.profiles = {{"claude-code", profile_}};
    auto r = std::make_unique<ScheduleRunner>(std::move(d));
    // This value is also visible in the result: the failure text quotes the wait as 300ms, so
    // changing it here means changing the expected texts.
    r->busy_wait = 300ms;
    r->busy_pause = 50ms;
    return r;
  }

  // Starts a real session on the fake agent and returns its id once the registry shows it idle.
  // Returns "" if the spawn failed, as ASSERT macros cannot be used in a function that returns a
  // value; callers assert on the id instead.
  std::string spawnIdle() {
    auto s = reg_->SpawnNamed(profile_, "p", dir_ + "/work", "", false);
    EXPECT_OK(s);
    if (!s) return "";
    EXPECT_TRUE(eventually([&] {
      auto l = reg_->Get(s->id);
      return l && l->activity() == "idle";
    }));
    return s->id;
  }

  // Stores a daily 09:00 job and returns the row as the store gave it back, which is what the
  // tests take their starting revision from. Ids count up within a test: job-1, job-2 and so on.
  store::ScheduleJob createJob(const std::string& sid, bool enabled, std::optional<Time> next = std::nullopt,
                               std::string zone = "UTC") {
    store::ScheduleJob j;
    j.id = "job-" + std::to_string(++jobs_);
    j.name = "báo cáo";
    j.target_sid = sid;
    j.enabled = enabled;
    j.schedule_kind = "daily";
    j.action_mode = "inject";
    j.at_hour = 9;
    j.timezone = std::move(zone);
    j.prompt = "tóm tắt";
    // An enabled job without a given time is due in ten hours, so no tick would pick it up by
    // itself. A disabled job gets no next run even if the caller passed one.
    j.next_run_at = enabled ? (next ? next : std::optional<Time>(Time::now().utc().add(10h))) : std::nullopt;
    j.created_at = Time::now().utc();
    j.updated_at = j.created_at;
    auto stored = store::Schedules(*st_).CreateScheduleForSession(j);
    EXPECT_OK(stored);
    return stored ? *stored : j;
  }

  // A run-now claim executed by the runner; the finished run.
  store::ScheduleRun runByHand(const store::ScheduleJob& job) {
    // Does by hand what a run-now needs: claim the job in the store, have the registry track the
    // run, start it, then poll the store until its status leaves "running". The run id derives
    // from the job id, so call this once per job.
    store::ScheduleClaim c;
    c.job_id = job.id;
    c.run_id = "run-" + job.id;
    c.trigger = "manual";
    c.now = Time::now().utc();
    c.scheduled_for = c.now;
    auto claimed = store::Schedules(*st_).ClaimSchedule(c);
    EXPECT_OK(claimed);
    // A failed or refused claim has no run to start; the empty run returned then fails the
    // caller's status checks.
    if (!claimed || !claimed->claimed) return {};
    EXPECT_TRUE(reg_->tryTrackRunDriver());
    runner_->startTrackedScheduleExecution(claimed->job, claimed->run);
    store::ScheduleRun run;
    // The run executes apart from this thread, so its end is read from the store. The last row
    // polled is kept in run, which is also what the caller gets if the 20 seconds pass.
    EXPECT_TRUE(eventually([&] {
      auto rows = store::Schedules(*st_).ScheduleRuns(job.id, 1);
      if (!rows || rows->empty()) return false;
      run = rows->front();
      return run.status != "running";
    }, 20s));
    return run;
  }

  // Reads the job afresh, since the copies held by a test do not follow the runner's writes. On a
  // read error the test is marked failed and an empty job is returned, so callers need no check
  // before using it.
  store::ScheduleJob reread(const std::string& id) {
    auto j = store::Schedules(*st_).Schedule(id);
    EXPECT_OK(j);
    return j ? *j : store::ScheduleJob{};
  }

  // Members are destroyed in reverse order, so the directory outlives the store, and the store
  // outlives the registry. dir_ is initialised from tmp_ and must stay below it.
  test::TempDir tmp_;
  std::string dir_ = tmp_.path(), agent_path_;
  std::unique_ptr<store::Store> st_;
  std::shared_ptr<session::Registry> reg_;
  agent::Profile profile_;
  std::unique_ptr<ScheduleRunner> runner_;
  int jobs_ = 0;
};

TEST_F(ScheduleRunTask, ABusyChatFailsNamingTheWaitAndIsReArmedUnlessItWasOff) {
  const std::string sid = spawnIdle();
  ASSERT_FALSE(sid.empty());
  runner_ = makeRunner();
  auto live = reg_->Get(sid);
  ASSERT_TRUE(live);
  // The test itself holds the chat's turn from here until ReleaseTurn, across both failing runs,
  // so neither can type its prompt.
  ASSERT_TRUE(live->TryAcquireTurn());

  store::ScheduleJob on = createJob(sid, true);
  const Time before = Time::now().utc();
  store::ScheduleRun run = runByHand(on);
  // The job is re-armed after its run is written: the upper bound is read
  // once the re-arm shows, that is once the next run is no longer the one
  // the job was created with (ten hours on, itself past the lower bound).
  store::ScheduleJob rearmed;
  // One hour separates the two possible values: the re-armed time lies about five minutes ahead,
  // the original one ten hours.
  EXPECT_TRUE(eventually([&] {
    rearmed = reread(on.id);
    return rearmed.next_run_at && *rearmed.next_run_at < before.add(1h);
  }));
  const Time after = Time::now().utc();
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "cuộc chat đang bận quá 300ms");
  EXPECT_TRUE(rearmed.enabled);
  ASSERT_TRUE(rearmed.next_run_at);
  // The re-arm is taken at some moment between before and after and adds five minutes, so it must
  // lie between before + 5min and after + 5min. It is a near retry, not the next 09:00.
  EXPECT_GE(*rearmed.next_run_at, before.add(5min));
  EXPECT_LE(*rearmed.next_run_at, after.add(5min));
  EXPECT_EQ(rearmed.last_status, "failed");
  EXPECT_EQ(rearmed.last_error, run.error);

  // A disabled job run by hand stays off and gets no next run.
  store::ScheduleJob off = createJob(sid, false);
  // A manual claim is granted although the job is disabled; the failure is recorded on the job,
  // but unlike the enabled one it is not armed again.
  store::ScheduleRun off_run = runByHand(off);
  EXPECT_EQ(off_run.error, "cuộc chat đang bận quá 300ms");
  store::ScheduleJob still_off = reread(off.id);
  EXPECT_FALSE(still_off.enabled);
  EXPECT_FALSE(still_off.next_run_at);
  EXPECT_EQ(still_off.last_status, "failed");

  // Once the turn is free the prompt goes in.
  live->ReleaseTurn();
  store::ScheduleJob free = createJob(sid, true);
  store::ScheduleRun typed = runByHand(free);
  EXPECT_EQ(typed.status, "completed") << typed.error;
  // In inject mode the result only confirms which chat the prompt was sent to; it carries no
  // answer from the agent.
  EXPECT_EQ(typed.result, "Đã gửi prompt vào " + sid);
}

TEST_F(ScheduleRunTask, ARefusedRunIsSeenEndedOnlyWithItsJobPaused) {
  // A stored row is enough here: scheduleExecute is replaced below, so no agent process has to run
  // for this chat.
  ASSERT_OK(store::Sessions(*st_).AddSession(test::sessionRow("4101", "p", "exited")));
  store::ScheduleJob job = createJob("4101", true);
  // What a reader of the job sees at the moment the run is written ended.
  std::mutex mu;
  std::optional<store::ScheduleJob> at_finish;
  ScheduleRunnerDeps d;
  d.store = st_.get();
  d.registry = reg_;
  d.profiles = {{"claude-code", profile_}};
  // The hook reads the job from the store at the moment it is called and keeps that copy, because
  // a read made later by the test could not show in which order the writes came. The lock covers
  // only the hand-over to the test.
  d.ops.settle = [&](std::string_view, std::string_view, std::string_view, std::string_view, const Time&) {
    store::ScheduleJob seen = reread(job.id);
    std::lock_guard lk(mu);
    at_finish = seen;
  };
  runner_ = std::make_unique<ScheduleRunner>(std::move(d));
  const std::string refusal = "4101: " + errAgentNoConfinedFlags.message();
  runner_->scheduleExecute = [&](const Ctx&, const store::ScheduleJob&) {
    // The message is the text the run and job must show, while the cause keeps
    // errAgentNoConfinedFlags recognisable. This failure pauses the job, where a busy chat leads
    // to a retry.
    return IsolatedScheduleOutcome{"", Error::withCause(refusal, errAgentNoConfinedFlags)};
  };
  store::ScheduleRun run = runByHand(job);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, refusal);
  // runByHand may return as soon as the ended run is in the store, before the hook has stored its
  // copy, hence this second wait.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return at_finish.has_value();
  }));
  std::lock_guard lk(mu);
  EXPECT_FALSE(at_finish->enabled) << "the run was seen ended before its job was paused";
  EXPECT_FALSE(at_finish->next_run_at);
  EXPECT_EQ(at_finish->last_status, "failed");
  EXPECT_EQ(at_finish->last_error, refusal);
  store::ScheduleJob paused = reread(job.id);
  EXPECT_FALSE(paused.enabled);
  EXPECT_EQ(paused.last_error, refusal);
  // From revision r the claim makes r + 1 and the pause r + 2; writing the run's end must not add
  // a third step.
  EXPECT_EQ(paused.revision, job.revision + 2) << "one for the claim, one for the pause";
}

TEST_F(ScheduleRunTask, AnUpdateRestartHoldsOffClaimsAndRunNow) {
  store::Session row = test::sessionRow("4101", "p", "exited");
  ASSERT_OK(store::Sessions(*st_).AddSession(row));
  // One second overdue, so a tick would claim the job at once if the restart did not hold it off.
  const Time due_at = Time::now().utc().add(-1s);
  store::ScheduleJob due = createJob("4101", true, due_at);
  SchedulerDeps deps;
  deps.store = st_.get();
  deps.registry = reg_;
  deps.profiles = {{"claude-code", profile_}};
  SchedulerFeature feature(std::move(deps));
  session::SafeRestart restart = reg_->TryBeginSafeUpdateRestart();
  ASSERT_TRUE(restart.ok);

  // The tick must leave the job as it was: an unchanged revision shows that no claim was made, and
  // the unchanged time that the job is still due after the restart.
  feature.runner()->runScheduleTick(Time::now().utc());
  store::ScheduleJob untouched = reread(due.id);
  EXPECT_EQ(untouched.revision, due.revision);
  EXPECT_EQ(untouched.next_run_at, due_at);
  PathExchange ex(due.id);
  // The refusal comes back as the returned Error with an http::Status inside, so the code is read
  // from there and not from the exchange.
  Error refused = feature.handleScheduleRunNow(ex);
  ASSERT_TRUE(refused.as<http::Status>());
  EXPECT_EQ(refused.as<http::Status>()->code, 503);
  EXPECT_EQ(refused.message(), "TellVane đang khởi động lại; hãy thử lại sau");
  auto runs = store::Schedules(*st_).ScheduleRuns(due.id, 5);
  ASSERT_OK(runs);
  EXPECT_TRUE(runs->empty());

  restart.release();
  // 70000 characters are more than kScheduleOutputLimit, so the stored result must be the first
  // kScheduleOutputLimit of them followed by the marker. The replacement is set before the tick
  // that starts the run.
  feature.runner()->scheduleExecute = [](const Ctx&, const store::ScheduleJob&) {
    return IsolatedScheduleOutcome{std::string(70000, 'x'), Error()};
  };
  feature.runner()->runScheduleTick(Time::now().utc());
  store::ScheduleRun run;
  ASSERT_TRUE(eventually([&] {
    auto rows = store::Schedules(*st_).ScheduleRuns(due.id, 1);
    if (!rows || rows->empty()) return false;
    run = rows->front();
    return run.status != "running";
  }));
  EXPECT_EQ(run.trigger, "scheduled");
  // The run records the time it was due, not the later moment at which the tick claimed it.
  EXPECT_EQ(run.scheduled_for, due_at);
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.result, std::string(kScheduleOutputLimit, 'x') + std::string(kScheduleCutMarker));
  // Read without waiting, so the new time has to be in place by the moment the run shows as ended.
  store::ScheduleJob next = reread(due.id);
  ASSERT_TRUE(next.next_run_at);
  EXPECT_GT(*next.next_run_at, Time::now().utc()) << "the next daily time after now, no catching up";
}

TEST_F(ScheduleRunTask, AJobThatCannotBeScheduledIsPausedByTheTick) {
  store::Session row = test::sessionRow("4101", "p", "exited");
  ASSERT_OK(store::Sessions(*st_).AddSession(row));
  // A zone no save would have accepted.
  store::ScheduleJob stored = createJob("4101", true, Time::now().utc().add(-1s), "Mars/Base");
  runner_ = makeRunner();
  // The job is due, but no next time can be worked out in its zone. The tick pauses it instead of
  // running it, so it does not come up as due again on each tick.
  runner_->runScheduleTick(Time::now().utc());
  store::ScheduleJob paused = reread(stored.id);
  EXPECT_FALSE(paused.enabled);
  EXPECT_FALSE(paused.next_run_at);
  EXPECT_EQ(paused.last_status, "failed");
  EXPECT_EQ(paused.last_error, "load timezone \"Mars/Base\": unknown time zone Mars/Base");
  // Only the pause is counted. A claim would have added another step, as in the refused run above,
  // and left a run row, which the check below rules out.
  EXPECT_EQ(paused.revision, stored.revision + 1);
  auto runs = store::Schedules(*st_).ScheduleRuns(stored.id, 5);
  ASSERT_OK(runs);
  EXPECT_TRUE(runs->empty());
}

}  // namespace
}  // namespace tv::scheduler
