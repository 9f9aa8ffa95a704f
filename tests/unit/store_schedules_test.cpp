/*
 * Tests scheduled jobs and their runs: creating and editing jobs, claiming a run, finishing it,
 * and recovering runs left open. A job carries a revision that edits, claims, pauses, retries and
 * recovery raise; callers quote the revision they read, and a write based on an older read is
 * refused. The helpers build jobs and claims from instants given as seconds past one fixed base,
 * so tests choose their own times. A finish can quote the revision and target of its claim, and
 * whether the job then shows the outcome depends on what happened in between. Raw row snapshots
 * show that refused calls changed nothing.
 */
#include <gtest/gtest.h>

#include "store/schedules.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

Time schedulesAt(int64_t sec) { return Time::fromUnix(1735689600 + sec); }  // 2025-01-01 plus seconds

class StoreSchedules : public test::StoreFixture {
 protected:
  // The base set-up must come first because addSession already writes to the database; if it fails
  // fatally, this stops before using the store. One session has a name and the other has none, so
  // both ways of naming a target can be tested.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    addSession("1001", "Trợ lý", "alpha", "codex");
    addSession("1002", "", "beta", "claude-code");
  }

  // Arguments are placed between quotes in the SQL text as they are, so keep single quotes out of
  // them.
  void addSession(const std::string& id, const std::string& name, const std::string& project,
                  const std::string& agent) {
    exec(fmt::format("INSERT INTO sessions(id, name, project, agent, cwd, claude_session_id, status, log_path, "
                     "created_at, updated_at) VALUES('{}', '{}', '{}', '{}', '/w', '', 'idle', '', "
                     "'2025-01-01T00:00:00.000000000Z', '2025-01-01T00:00:00.000000000Z')",
                     id, name, project, agent));
  }

  // An enabled hourly job, due at second 100 and created at second 0. The revision and the copied
  // target fields are left for the create call to fill in.
  static store::ScheduleJob job(std::string id, std::string target = "1001") {
    store::ScheduleJob j;
    j.id = std::move(id);
    j.name = "báo cáo";
    j.target_sid = std::move(target);
    j.enabled = true;
    j.schedule_kind = "interval";
    j.action_mode = "inject";
    j.interval_sec = 3600;
    j.timezone = "Asia/Ho_Chi_Minh";
    j.prompt = "tóm tắt";
    j.next_run_at = schedulesAt(100);
    j.created_at = schedulesAt(0);
    j.updated_at = schedulesAt(0);
    return j;
  }

  // Hands back the job as created. Continue with this result and not with the argument, because a
  // scheduled claim has to quote the revision that the create call settled on.
  store::ScheduleJob create(store::ScheduleJob j) {
    auto r = store::Schedules(*store_).CreateScheduleForSession(std::move(j));
    EXPECT_OK(r);
    return r.value_or(store::ScheduleJob{});
  }

  // A failed read is reported and then replaced by a blank job, as this function returns a value
  // and cannot stop the test.
  store::ScheduleJob get(std::string_view id) {
    auto r = store::Schedules(*store_).Schedule(id);
    EXPECT_OK(r);
    return r.value_or(store::ScheduleJob{});
  }

  // Builds the claim for a due job from the caller's copy of it. The default next instant is the
  // due time 100 plus the interval of 3600. Passing no next instant means that nothing follows
  // this run.
  static ScheduleClaim scheduled(const store::ScheduleJob& j, std::string run, int64_t now,
                                 std::optional<Time> next = schedulesAt(3700)) {
    ScheduleClaim c;
    c.job_id = j.id;
    c.run_id = std::move(run);
    c.trigger = "scheduled";
    // The due instant and the time of the claim are kept apart, since a claim may come late: due
    // at 100, claimed at 105.
    c.scheduled_for = j.next_run_at.value_or(Time());
    c.now = schedulesAt(now);
    // Both expectations come from the copy passed in. An outdated copy therefore gives a stale
    // claim, which some tests do on purpose.
    c.expected_next_run_at = j.next_run_at;
    c.expected_revision = j.revision;
    c.next_run_at = next;
    c.scheduled = true;
    return c;
  }

  // Sets no expected revision or due instant and leaves the scheduled flag at its default. The
  // claim time also serves as the instant the run is for.
  static ScheduleClaim manual(const std::string& job_id, std::string run, int64_t now) {
    ScheduleClaim c;
    c.job_id = job_id;
    c.run_id = std::move(run);
    c.trigger = "manual";
    c.scheduled_for = schedulesAt(now);
    c.now = schedulesAt(now);
    return c;
  }

  // A claim that is turned down still counts as a successful call, with claimed false. Tests that
  // expect an error, such as a missing target, call ClaimSchedule directly.
  ScheduleClaimResult claim(const ScheduleClaim& c) {
    auto r = store::Schedules(*store_).ClaimSchedule(c);
    EXPECT_OK(r);
    return r.value_or(ScheduleClaimResult{});
  }

  // Every column of the job's row and of its runs as text, to see that nothing changed.
  std::string snapshot(std::string_view job_id) {
    std::string out;
    // Both queries run in one read transaction, so the job and its runs are seen in the same
    // state.
    auto err = store_->readTx([&](Tx& tx) -> Error {
      // Runs are ordered by id to make the text comparable between two calls. The statements share
      // one loop because each takes the job id as its single parameter.
      for (auto sql : {"SELECT * FROM scheduler_job WHERE id = ?", "SELECT * FROM scheduler_run WHERE job_id = ? "
                                                                   "ORDER BY id"}) {
        auto st = tx.query(sql, job_id);
        if (!st) return st.error();
        if (auto e = st->each([&](const Row& r) {
              // NULL gets a mark of its own, so a column that changed from NULL to empty text
              // still shows up as a difference.
              for (int i = 0; i < r.columnCount(); ++i) out += (r.isNull(i) ? "∅" : r.text(i)) + "|";
              out += "\n";
              return Error();
            }); !e.ok()) {
          return e;
        }
      }
      return {};
    });
    EXPECT_OK(err);
    return out;
  }

  std::vector<std::string> runStatuses(std::string_view job_id) {
    std::vector<std::string> out;
    // 50 is the highest limit that is honoured; a larger one falls back to 20.
    auto runs = store::Schedules(*store_).ScheduleRuns(job_id, 50);
    EXPECT_OK(runs);
    for (const auto& r : runs.value_or(std::vector<store::ScheduleRun>{})) out.push_back(r.id + ":" + r.status);
    return out;
  }
};

using Strings = std::vector<std::string>;

// ---- jobs

TEST_F(StoreSchedules, CreateCopiesTheTargetAndStartsAtRevisionOne) {
  struct Case {
    const char* name;
    std::string target;
    // What the caller sends. Zero and negative values are stored as 1, while a positive one such
    // as 7 is kept.
    int64_t revision;
    int64_t want_revision;
    std::string want_name, want_project, want_agent;
  } cases[] = {
      {"named session", "1001", 0, 1, "Trợ lý", "alpha", "codex"},
      {"unnamed session shows its id", "1002", -4, 1, "1002", "beta", "claude-code"},
      {"positive revision kept", "1001", 7, 7, "Trợ lý", "alpha", "codex"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids run from j0 to j2. The duplicate check at the end of the test relies on j0 being there.
    auto j = job("j" + std::to_string(n++), c.target);
    j.revision = c.revision;
    j.target_name = "caller's";  // replaced
    auto got = create(j);
    EXPECT_EQ(got.revision, c.want_revision);
    EXPECT_EQ(got.target_name, c.want_name);
    // Read again because the returned job alone would not prove what reached the table.
    auto stored = get(j.id);
    EXPECT_EQ(stored.revision, c.want_revision);
    EXPECT_EQ(stored.target_name, c.want_name);
    EXPECT_EQ(stored.target_project, c.want_project);
    EXPECT_EQ(stored.target_agent, c.want_agent);
    EXPECT_EQ(stored.next_run_at, schedulesAt(100));
    EXPECT_FALSE(stored.once_at);
    EXPECT_TRUE(stored.enabled);
  }

  // A missing target is refused before anything is stored, which the lookup of "orphan" confirms.
  auto missing = store::Schedules(*store_).CreateScheduleForSession(job("orphan", "9999"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrScheduleTargetMissing));
  EXPECT_EQ(missing.error().message(), "session 9999: schedule target is missing");
  EXPECT_TRUE(store::Schedules(*store_).Schedule("orphan").error().is(ErrNotFound));

  auto dup = store::Schedules(*store_).CreateScheduleForSession(job("j0"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("insert schedule j0: ")) << dup.error().message();
}

TEST_F(StoreSchedules, UpdateQuotesTheRevision) {
  auto j = create(job("j"));
  // Give the job a last run to see which updates keep it.
  auto claimed = claim(manual("j", "r1", 200));
  ASSERT_TRUE(claimed.claimed);
  // Quotes the revision that the claim returned, not the one from creation, because the claim
  // itself raised it from 1 to 2.
  ASSERT_OK(store::Schedules(*store_).FinishScheduleRunAtRevision("r1", claimed.job.revision, "1001", "completed", "ok", "", schedulesAt(210)));
  auto current = get("j");
  ASSERT_EQ(current.last_status, "completed");

  struct Case {
    const char* name;
    // Turns the current job into the one submitted. The cases share one job and run in order, with
    // the refused edits first and the target change last, since that change clears the last run.
    std::function<store::ScheduleJob(store::ScheduleJob)> edit;
    std::string error;    // empty: success
    bool keeps_last_run;  // on success
  } cases[] = {
      {"stale revision", [](auto e) { e.revision -= 1; return e; }, "schedule j: schedule changed", true},
      {"unknown id", [](auto e) { e.id = "nope"; return e; }, "schedule nope: not found", true},
      {"missing target first", [](auto e) { e.id = "nope"; e.target_sid = "9999"; return e; },
       "session 9999: schedule target is missing", true},
      {"same target", [](auto e) { e.prompt = "mới"; return e; }, "", true},
      {"new target", [](auto e) { e.target_sid = "1002"; return e; }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew on each pass because a successful update raises the revision. Here it goes from 2
    // to 3 with the new prompt and to 4 with the new target.
    auto before = get("j");
    auto edited = c.edit(before);
    edited.updated_at = schedulesAt(300);
    std::string snap = snapshot("j");
    auto r = store::Schedules(*store_).UpdateScheduleForSession(edited);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused update must leave the job and its runs exactly as they were, including
      // updated_at.
      EXPECT_EQ(snapshot("j"), snap);
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->revision, before.revision + 1);
    EXPECT_EQ(r->updated_at, schedulesAt(300));
    EXPECT_EQ(r->created_at, schedulesAt(0));
    if (c.keeps_last_run) {
      EXPECT_EQ(r->last_status, "completed");
      // This is the time of the claim, 200, and not that of the finish, 210.
      EXPECT_EQ(r->last_run_at, schedulesAt(200));
    } else {
      // The last run belonged to the old target, so its status and time are cleared. Session 1002
      // has no name, so its id becomes the target name.
      EXPECT_EQ(r->last_status, "");
      EXPECT_FALSE(r->last_run_at);
      EXPECT_EQ(r->target_name, "1002");
      EXPECT_EQ(r->target_project, "beta");
    }
  }
  // 99 is above the stored revision and still refused: the quoted value has to match, not merely
  // be recent enough.
  EXPECT_TRUE(store::Schedules(*store_).UpdateScheduleForSession([&] {
                      auto e = get("j");
                      e.revision = 99;
                      return e;
                    }())
                  .error()
                  .is(ErrScheduleChanged));
}

TEST_F(StoreSchedules, ListsAndDueJobs) {
  for (int i = 0; i < 105; ++i) {
    auto j = job(fmt::format("d{:03}", i));
    // The due times cycle through 100, 99 and 98, which gives 35 jobs for each value.
    j.next_run_at = schedulesAt(100 - i % 3);  // ties broken by id
    // Creation times fall as ids rise, from 1000 for d000 to 896 for d104, so ordering by creation
    // cannot be mistaken for ordering by id.
    j.created_at = schedulesAt(1000 - i);
    create(j);
  }
  auto later = job("later");
  // Due one second after the instant asked about. Together with the disabled job and the one
  // without a due time, it must stay out of the due list.
  later.next_run_at = schedulesAt(101);
  create(later);
  auto off = job("off");
  off.enabled = false;
  create(off);
  auto none = job("none");
  none.next_run_at.reset();
  create(none);

  struct Case {
    int64_t limit;
    size_t n;
  } cases[] = {{0, 20}, {101, 20}, {-1, 20}, {100, 100}, {5, 5}};
  // A limit from 1 to 100 is used as given. Zero, negative and larger values fall back to 20 and
  // are not cut to the nearest bound.
  for (const auto& c : cases) {
    auto due = store::Schedules(*store_).DueSchedules(schedulesAt(100), c.limit);
    ASSERT_OK(due);
    EXPECT_EQ(due->size(), c.n) << c.limit;
  }
  auto all_due = store::Schedules(*store_).DueSchedules(schedulesAt(100), 100).value();
  EXPECT_EQ(all_due.front().id, "d002");  // next_run_at schedulesAt(98), lowest id
  // The 100 jobs are 35 due at 98, 35 at 99 and 30 at 100. A job due exactly at the given instant
  // is therefore included.
  EXPECT_EQ(all_due.back().next_run_at, schedulesAt(100));
  for (const auto& j : all_due) EXPECT_TRUE(j.id.starts_with("d")) << j.id;

  auto everything = store::Schedules(*store_).List().value();
  // 105 numbered jobs plus the three special ones: List leaves out neither disabled jobs nor those
  // without a due time.
  EXPECT_EQ(everything.size(), 108u);
  // By creation time, then id: the three made at schedulesAt(0) first, then d104 (schedulesAt(896)).
  EXPECT_EQ(everything[0].id, "later");
  EXPECT_EQ(everything[1].id, "none");
  EXPECT_EQ(everything[2].id, "off");
  EXPECT_EQ(everything[3].id, "d104");
  EXPECT_EQ(everything.back().id, "d000");
}

TEST_F(StoreSchedules, DeleteIsRefusedWhileARunRuns) {
  create(job("j"));
  // A manual claim is enough to block deletion; it does not matter how the run was started.
  ASSERT_TRUE(claim(manual("j", "r1", 200)).claimed);
  Error err = store::Schedules(*store_).DeleteSchedule("j");
  EXPECT_TRUE(err.is(ErrScheduleRunning));
  EXPECT_EQ(err.message(), "schedule j: schedule is running");
  EXPECT_EQ(runStatuses("j"), Strings{"r1:running"});

  // Settling the run lifts the block. Revision 0 and an empty target quote nothing from the claim,
  // and the finish is still accepted.
  ASSERT_OK(store::Schedules(*store_).FinishScheduleRunAtRevision("r1", 0, "", "failed", "", "x", schedulesAt(210)));
  ASSERT_OK(store::Schedules(*store_).DeleteSchedule("j"));
  EXPECT_TRUE(store::Schedules(*store_).Schedule("j").error().is(ErrNotFound));
  // The runs go together with their job.
  EXPECT_TRUE(runStatuses("j").empty());
  // A second delete reports not found, so the caller can tell that the job was gone already.
  err = store::Schedules(*store_).DeleteSchedule("j");
  EXPECT_EQ(err.message(), "schedule j: not found");
}

TEST_F(StoreSchedules, PauseAndRetryMisses) {
  auto j = create(job("j"));
  // Pausing disables the job, clears its due time and records the reason as a failure. The
  // revision goes from 1 to 2.
  ASSERT_OK(store::Schedules(*store_).PauseScheduleIfRevision("j", j.revision, "không tính được lần chạy", schedulesAt(50)));
  auto paused = get("j");
  EXPECT_FALSE(paused.enabled);
  EXPECT_FALSE(paused.next_run_at);
  EXPECT_EQ(paused.last_status, "failed");
  EXPECT_EQ(paused.last_error, "không tính được lần chạy");
  EXPECT_EQ(paused.revision, j.revision + 1);

  // Still quotes revision 1. The job exists, so the answer is "changed" and not "not found".
  Error err = store::Schedules(*store_).PauseScheduleIfRevision("j", j.revision, "x", schedulesAt(51));
  EXPECT_TRUE(err.is(ErrScheduleChanged));
  EXPECT_EQ(err.message(), "schedule j: schedule changed");

  // Starts from the paused job to show that a retry enables it again as well as setting a due
  // time. Revision 2 is quoted and becomes 3.
  ASSERT_OK(store::Schedules(*store_).RetryScheduleAfterBusy("j", paused.revision, schedulesAt(400), "bận", schedulesAt(60)));
  auto retried = get("j");
  EXPECT_TRUE(retried.enabled);
  EXPECT_EQ(retried.next_run_at, schedulesAt(400));
  EXPECT_EQ(retried.last_error, "bận");
  EXPECT_EQ(retried.revision, paused.revision + 1);
  err = store::Schedules(*store_).RetryScheduleAfterBusy("j", paused.revision, schedulesAt(400), "bận", schedulesAt(60));
  EXPECT_TRUE(err.is(ErrScheduleChanged));
  EXPECT_EQ(err.message(), "schedule changed");

  ASSERT_OK(store::Schedules(*store_).DeleteSchedule("j"));
  // Once the job is deleted, a pause tells a missing job from a changed one, which the retry below
  // does not.
  err = store::Schedules(*store_).PauseScheduleIfRevision("j", 1, "x", schedulesAt(70));
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_EQ(err.message(), "schedule j: not found");
  err = store::Schedules(*store_).RetryScheduleAfterBusy("j", 1, schedulesAt(400), "x", schedulesAt(70));
  EXPECT_EQ(err.message(), "schedule changed");  // bare, also for a deleted job
}

// ---- claims

TEST_F(StoreSchedules, StaleScheduledClaimsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(ScheduleClaim&)> change;
    // The flag is cleared by SQL and not by a pause, which would also change the revision and due
    // time. This way the enabled flag is the one thing that does not fit the claim.
    bool disable = false;
  } cases[] = {
      {"other due instant", [](auto& c) { c.expected_next_run_at = schedulesAt(99); }},
      {"no expected due instant", [](auto& c) { c.expected_next_run_at.reset(); }},
      {"stale revision", [](auto& c) { c.expected_revision += 1; }},
      {"disabled job", [](auto&) {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = create(job("j" + std::to_string(n++)));
    if (c.disable) exec(fmt::format("UPDATE scheduler_job SET enabled = 0 WHERE id = '{}'", j.id));
    auto req = scheduled(j, "r", 100);
    c.change(req);
    // Taken after the disabling and just before the claim, so any difference later can only come
    // from the claim.
    std::string snap = snapshot(j.id);
    auto r = claim(req);
    EXPECT_FALSE(r.claimed);
    EXPECT_FALSE(r.already_running);
    // A claim turned down as stale carries neither run nor job, so callers must look at the flags
    // before using them.
    EXPECT_TRUE(r.run.id.empty());
    EXPECT_TRUE(r.job.id.empty());
    EXPECT_EQ(snapshot(j.id), snap);
  }

  // The same due instant claimed twice: the second tick read the old row.
  auto j = create(job("twice"));
  // The claim moves the job to revision 2 and due time 3700, while the copy in j still says 1 and
  // 100.
  ASSERT_TRUE(claim(scheduled(j, "r1", 100)).claimed);
  std::string snap = snapshot("twice");
  auto second = claim(scheduled(j, "r2", 101));
  // already_running is false although r1 is running: a stale claim is turned down before the
  // running check, and so records no skip.
  EXPECT_FALSE(second.claimed || second.already_running);
  EXPECT_EQ(snapshot("twice"), snap);
}

TEST_F(StoreSchedules, ScheduledClaimStartsARunAndMovesTheJobOn) {
  auto j = create(job("j"));
  // Claimed five seconds late. The run keeps 100 as the instant it is for and 105 as its start.
  auto r = claim(scheduled(j, "r1", 105));
  ASSERT_TRUE(r.claimed);
  EXPECT_FALSE(r.already_running);
  EXPECT_EQ(r.run.status, "running");
  EXPECT_EQ(r.run.scheduled_for, schedulesAt(100));
  EXPECT_EQ(r.run.started_at, schedulesAt(105));
  EXPECT_EQ(r.job.revision, j.revision + 1);
  // The next due time is the one the claim brought along, 3700. It is not shifted by the late
  // start.
  EXPECT_EQ(r.job.next_run_at, schedulesAt(3700));
  EXPECT_EQ(r.job.last_run_at, schedulesAt(105));
  EXPECT_EQ(r.job.last_status, "running");
  auto runs = store::Schedules(*store_).ScheduleRuns("j", 10).value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger, "scheduled");
  EXPECT_FALSE(runs[0].finished_at);

  // A once job has no next instant: the claim turns it off.
  auto once = job("once");
  once.schedule_kind = "once";
  once.once_at = schedulesAt(100);
  // The returned job replaces the local one because the claim needs its stored revision.
  once = create(once);
  auto o = claim(scheduled(once, "o1", 100, std::nullopt));
  ASSERT_TRUE(o.claimed);
  EXPECT_FALSE(o.job.enabled);
  EXPECT_FALSE(o.job.next_run_at);
  EXPECT_EQ(runStatuses("once"), Strings{"o1:running"});
}

TEST_F(StoreSchedules, DueRunIsSkippedWhileAnotherRuns) {
  auto j = create(job("j"));
  auto first = claim(scheduled(j, "r1", 100));
  ASSERT_TRUE(first.claimed);
  // Built from the job that the first claim returned, so revision and due time fit. That leaves
  // the run still in progress as the reason for the skip.
  auto r = claim(scheduled(first.job, "r2", 3700, schedulesAt(7300)));
  EXPECT_FALSE(r.claimed);
  EXPECT_TRUE(r.already_running);
  // claimed is false, but a run row is written all the same. It starts and ends at the same
  // instant, so it does not count as running.
  EXPECT_EQ(r.run.status, "skipped");
  EXPECT_EQ(r.run.started_at, schedulesAt(3700));
  EXPECT_EQ(r.run.finished_at, schedulesAt(3700));
  EXPECT_EQ(r.run.error, "lượt trước vẫn đang chạy");
  EXPECT_EQ(r.job.last_status, "skipped");
  EXPECT_EQ(r.job.last_error, "lượt trước vẫn đang chạy");
  // A skip still moves the job on, here from 3700 to 7300. Otherwise the same instant would stay
  // due.
  EXPECT_EQ(r.job.next_run_at, schedulesAt(7300));
  EXPECT_EQ(r.job.revision, first.job.revision + 1);
  // Newest start first: r2 at 3700, r1 at 100.
  EXPECT_EQ(runStatuses("j"), (Strings{"r2:skipped", "r1:running"}));

  // A manual claim meanwhile writes nothing at all.
  std::string snap = snapshot("j");
  auto m = claim(manual("j", "m1", 3800));
  EXPECT_TRUE(m.already_running);
  EXPECT_FALSE(m.claimed);
  EXPECT_TRUE(m.run.id.empty());
  EXPECT_EQ(snapshot("j"), snap);
}

TEST_F(StoreSchedules, ManualClaimLeavesArmingAlone) {
  auto j = job("j");
  // Disabled and without a due time, the job could not be claimed as scheduled, but a manual claim
  // works.
  j.enabled = false;
  j.next_run_at.reset();
  j = create(j);
  auto r = claim(manual("j", "m1", 500));
  ASSERT_TRUE(r.claimed);
  EXPECT_EQ(r.run.trigger, "manual");
  EXPECT_EQ(r.run.scheduled_for, schedulesAt(500));
  EXPECT_FALSE(r.job.enabled);
  EXPECT_FALSE(r.job.next_run_at);
  EXPECT_EQ(r.job.last_run_at, schedulesAt(500));
  EXPECT_EQ(r.job.last_status, "running");
  // A manual claim raises the revision too, so an edit or scheduled claim prepared before it
  // becomes stale.
  EXPECT_EQ(r.job.revision, j.revision + 1);
}

TEST_F(StoreSchedules, OrphanPauseIsCommittedWithTheError) {
  // Both kinds of claim must pause an orphaned job in the same way.
  for (bool is_manual : {false, true}) {
    SCOPED_TRACE(is_manual ? "manual" : "scheduled");
    std::string id = is_manual ? "m" : "s";
    addSession("2000", "", "p", "codex");
    auto j = create(job(id, "2000"));
    // Removed after the job was created, since creation itself refuses a missing target.
    exec("DELETE FROM sessions WHERE id = '2000'");
    auto r = store::Schedules(*store_).ClaimSchedule(is_manual ? manual(id, "r", 100) : scheduled(j, "r", 100));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrScheduleTargetMissing));
    EXPECT_EQ(r.error().message(), "schedule " + id + ": schedule target is missing");
    // The claim returned an error, yet this read must see its changes. Rolling back on that error
    // would leave the job enabled and due again.
    auto paused = get(id);
    EXPECT_FALSE(paused.enabled);
    EXPECT_FALSE(paused.next_run_at);
    EXPECT_EQ(paused.last_status, "failed");
    EXPECT_EQ(paused.last_error, "cuộc chat đích không còn tồn tại");
    EXPECT_EQ(paused.revision, j.revision + 1);
    EXPECT_EQ(paused.updated_at, schedulesAt(100));
    EXPECT_TRUE(runStatuses(id).empty());
  }
  // An unknown job is a plain "not found", distinct from a job that lost its target.
  EXPECT_TRUE(store::Schedules(*store_).ClaimSchedule(manual("none", "r", 1)).error().is(ErrNotFound));
}

TEST_F(StoreSchedules, RunsArePrunedToTheNewest50FinalPlusTheRunningOne) {
  create(job("j"));
  // Inserted by SQL, with one start per second from 0 to 50, to reach a count above the limit that
  // no pruning has touched yet.
  for (int i = 0; i < 51; ++i) {
    exec(fmt::format("INSERT INTO scheduler_run(id, job_id, trigger_kind, scheduled_for, status, started_at) "
                     "VALUES('f{:02}', 'j', 'scheduled', '{}', 'completed', '{}')",
                     i, ts(schedulesAt(i)), ts(schedulesAt(i))));
  }
  auto r = claim(manual("j", "live", 1000));
  ASSERT_TRUE(r.claimed);
  // A plain claim never prunes.
  EXPECT_EQ(store::Schedules(*store_).ScheduleRuns("j", 50).value().size(), 50u);
  EXPECT_EQ(runStatuses("j").size(), 50u);
  // Counts in the table itself, because ScheduleRuns returns at most 50 rows and would hide any
  // surplus.
  auto count = [&] {
    int64_t n = 0;
    EXPECT_TRUE(store_->readTx([&](Tx& tx) -> Error {
      auto st = tx.queryRow("SELECT COUNT(*) FROM scheduler_run WHERE job_id = 'j'");
      return st ? st->scan(n) : st.error();
    }).ok());
    return n;
  };
  // 51 final runs and the live one.
  EXPECT_EQ(count(), 52);
  // A skip prunes: 52 final runs then, 50 kept, and the running one.
  auto skipped = claim(scheduled(get("j"), "skip", 1100));
  // The job was read again for this claim because the manual one had raised its revision. Its due
  // time was still 100, so the claim is current and ends as a skip.
  ASSERT_TRUE(skipped.already_running);
  EXPECT_EQ(count(), 51);
  auto runs = store::Schedules(*store_).ScheduleRuns("j", 50).value();
  EXPECT_EQ(runs.front().id, "skip");
  EXPECT_EQ(runs[1].id, "live");
  // The table has 51 rows and the list shows 50: skip, live, and f50 down to f03. Pruning removed
  // f00 and f01; f02 is stored but beyond the limit.
  EXPECT_EQ(runs.back().id, "f03");  // f00..f02 went

  struct Case {
    int64_t limit;
    size_t n;
  } cases[] = {{0, 20}, {51, 20}, {50, 50}, {3, 3}};
  // As with due jobs, a limit out of range gives 20; here the top is 50, so 51 already falls back.
  for (const auto& c : cases) EXPECT_EQ(store::Schedules(*store_).ScheduleRuns("j", c.limit).value().size(), c.n) << c.limit;
  EXPECT_TRUE(store::Schedules(*store_).ScheduleRuns("nope", 10).value().empty());
}

// ---- processes, finish and recovery

TEST_F(StoreSchedules, ProcessRecords) {
  create(job("j"));
  ASSERT_TRUE(claim(manual("j", "r1", 100)).claimed);
  create(job("k"));
  ASSERT_TRUE(claim(manual("k", "r2", 101)).claimed);

  // A pid must be positive. The run is running, so these two calls fail on the number alone.
  EXPECT_EQ(store::Schedules(*store_).SetScheduleRunProcess("r1", 0, schedulesAt(1)).message(), "schedule run r1 has invalid pid 0");
  EXPECT_EQ(store::Schedules(*store_).SetScheduleRunWorkload("r1", -3, schedulesAt(1)).message(), "schedule run r1 has invalid workload pid -3");
  EXPECT_EQ(store::Schedules(*store_).RunningScheduleRunIDsWithoutProcess().value(), (Strings{"r1", "r2"}));
  EXPECT_TRUE(store::Schedules(*store_).RunningScheduleProcesses().value().empty());

  // A workload pid alone takes the run off the "without process" list and onto the list of
  // processes.
  ASSERT_OK(store::Schedules(*store_).SetScheduleRunWorkload("r1", 77, schedulesAt(2)));
  EXPECT_EQ(store::Schedules(*store_).RunningScheduleRunIDsWithoutProcess().value(), Strings{"r2"});
  auto procs = store::Schedules(*store_).RunningScheduleProcesses().value();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].workload_pid, 77);
  EXPECT_EQ(procs[0].workload_started_at, schedulesAt(2));
  // No process was recorded for r1, and an unset pid reads as 0.
  EXPECT_EQ(procs[0].pid, 0);

  ASSERT_OK(store::Schedules(*store_).FinishScheduleRunAtRevision("r2", 0, "", "completed", "", "", schedulesAt(3)));
  // The row of r2 still exists, but a finished run accepts no process any more. The error
  // therefore speaks of a running run that was not found.
  Error err = store::Schedules(*store_).SetScheduleRunWorkload("r2", 5, schedulesAt(4));
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_EQ(err.message(), "running schedule run r2: not found");
  EXPECT_TRUE(store::Schedules(*store_).SetScheduleRunProcess("r2", 5, schedulesAt(4)).is(ErrNotFound));
  // r2 ended without a pid. Being finished is enough to keep it off this list.
  EXPECT_TRUE(store::Schedules(*store_).RunningScheduleRunIDsWithoutProcess().value().empty());
}

TEST_F(StoreSchedules, FinishShowsTheOutcomeOnlyOnTheJobItBelongsTo) {
  struct Case {
    const char* name;
    // What happens between the claim and the finish.
    std::function<void(const std::string& id)> between;
    bool job_shows_finish;
    const char* want_status;  // the job's last status afterwards
  } cases[] = {
      {"nothing", [](const std::string&) {}, true, "completed"},
      {"a newer claim",
       [&](const std::string& id) { ASSERT_TRUE(claim(scheduled(get(id), "skip-" + id, 3700)).already_running); },
       false, "skipped"},
      {"an edit that kept the target",
       [&](const std::string& id) {
         // The edit raises the revision past the one the finish will quote. The outcome must show
         // even so, as the target is the same and no later claim was made.
         auto e = get(id);
         e.prompt = "khác";
         ASSERT_TRUE(store::Schedules(*store_).UpdateScheduleForSession(e));
       },
       true, "completed"},
      {"an edit that changed the target",
       [&](const std::string& id) {
         // The run belonged to the old target, so its outcome may not appear on a job that now
         // points elsewhere.
         auto e = get(id);
         e.target_sid = "1002";
         ASSERT_TRUE(store::Schedules(*store_).UpdateScheduleForSession(e));
       },
       false, ""},
      {"the target session deleted",
       [&](const std::string& id) {
         // Gives the job a raised revision and a failed status before the session goes; the finish
         // must leave that status alone.
         exec(fmt::format("UPDATE scheduler_job SET revision = revision + 1, last_status = 'failed' WHERE id = '{}'",
                          id));
         exec("DELETE FROM sessions WHERE id = '1003'");
       },
       false, "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "j" + std::to_string(n++);
    // Added on every pass and removed at the end of it, so the next insert does not clash.
    addSession("1003", "", "p", "codex");
    // The last case is picked out by its name, so renaming it there means changing the text here
    // too. Only that job targets session 1003.
    auto r = claim(scheduled(create(job(id, std::string(c.name) == "the target session deleted" ? "1003" : "1001")),
                             "run-" + id, 100));
    ASSERT_TRUE(r.claimed);
    c.between(id);
    // Read after the intervening step, so the comparison below shows the effect of the finish
    // alone.
    auto before = get(id);
    ASSERT_TRUE(store::Schedules(*store_).FinishScheduleRunAtRevision(r.run.id, r.job.revision, r.job.target_sid, "completed", "xong",
                                                     "", schedulesAt(200)).ok());
    auto after = get(id);
    EXPECT_EQ(after.last_status, c.want_status);
    EXPECT_EQ(after.revision, before.revision);  // a finish never raises it
    // The finish is the only step that uses instant 200, so finding it on the job means that the
    // finish wrote there.
    EXPECT_EQ(after.updated_at == schedulesAt(200), c.job_shows_finish);
    auto runs = store::Schedules(*store_).ScheduleRuns(id, 50).value();
    // Looked up by id because the skipped run of the second case comes before it in the list.
    auto it = std::find_if(runs.begin(), runs.end(), [&](const auto& x) { return x.id == r.run.id; });
    ASSERT_NE(it, runs.end());
    // The run itself is settled in each case, whether or not the job shows the outcome.
    EXPECT_EQ(it->status, "completed");
    EXPECT_EQ(it->result, "xong");
    EXPECT_EQ(it->finished_at, schedulesAt(200));
    exec("DELETE FROM sessions WHERE id = '1003'");
  }

  // This run was completed in the first pass. A second finish gets an error other than "not found"
  // and leaves the job's status alone.
  Error err = store::Schedules(*store_).FinishScheduleRunAtRevision("run-j0", 0, "", "failed", "", "", schedulesAt(300));
  EXPECT_EQ(err.message(), "schedule run run-j0 is not running");
  EXPECT_EQ(get("j0").last_status, "completed");
  err = store::Schedules(*store_).FinishScheduleRunAtRevision("none", 0, "", "failed", "", "", schedulesAt(300));
  EXPECT_TRUE(err.is(ErrNotFound));
  EXPECT_EQ(err.message(), "schedule run none: not found");
}

TEST_F(StoreSchedules, RecoveryMarksOnlyRunsLeftRunning) {
  create(job("a"));
  create(job("b"));
  create(job("c"));
  auto ra = claim(manual("a", "ra", 100));
  auto rb = claim(manual("b", "rb", 100));
  ASSERT_OK(store::Schedules(*store_).FinishScheduleRunAtRevision("rb", 0, "", "completed", "done", "", schedulesAt(150)));
  // Job c: its running run predates a later claim time on the job.
  auto rc = claim(manual("c", "rc", 100));
  // Makes the job look as if something newer than rc had been recorded on it, so rc is no longer
  // its latest run.
  exec("UPDATE scheduler_job SET last_run_at = '" + ts(schedulesAt(300)) + "', last_status = 'skipped' WHERE id = 'c'");
  // A result saved before the stop has to survive the recovery.
  exec("UPDATE scheduler_run SET result = 'partial' WHERE id = 'ra'");
  auto a_before = get("a");
  auto c_before = get("c");

  // An empty list of ids recovers nothing; it does not stand for every running run.
  EXPECT_EQ(store::Schedules(*store_).RecoverScheduleRuns({}, schedulesAt(400)).value(), 0);
  auto n = store::Schedules(*store_).RecoverScheduleRuns({"ra", "rb", "rc", "ghost"}, schedulesAt(400));
  ASSERT_OK(n);
  // ra and rc are counted. rb was completed before and ghost does not exist; both are passed over
  // without an error.
  EXPECT_EQ(*n, 2);

  auto runs_a = store::Schedules(*store_).ScheduleRuns("a", 10).value();
  EXPECT_EQ(runs_a[0].status, "interrupted");
  EXPECT_EQ(runs_a[0].error, "daemon đã dừng khi lượt này đang chạy");
  EXPECT_EQ(runs_a[0].result, "partial");
  EXPECT_EQ(runs_a[0].finished_at, schedulesAt(400));
  auto a = get("a");
  EXPECT_EQ(a.last_status, "interrupted");
  EXPECT_EQ(a.last_error, "daemon đã dừng khi lượt này đang chạy");
  EXPECT_EQ(a.revision, a_before.revision + 1);
  // Recovery leaves the arming alone, so the job comes due again at the time it already had.
  EXPECT_EQ(a.enabled, a_before.enabled);
  EXPECT_EQ(a.next_run_at, a_before.next_run_at);

  EXPECT_EQ(store::Schedules(*store_).ScheduleRuns("b", 10).value()[0].status, "completed");
  EXPECT_EQ(get("b").last_status, "completed");

  // The run is marked although its job is not: the job keeps the newer "skipped" status and its
  // revision.
  EXPECT_EQ(store::Schedules(*store_).ScheduleRuns("c", 10).value()[0].status, "interrupted");
  auto c = get("c");
  EXPECT_EQ(c.last_status, "skipped");
  EXPECT_EQ(c.revision, c_before.revision);

  // A repeated recovery finds these runs settled and counts none.
  EXPECT_EQ(store::Schedules(*store_).RecoverScheduleRuns({"ra", "rc"}, schedulesAt(500)).value(), 0);
  (void)ra;
  (void)rb;
  (void)rc;
}

TEST_F(StoreSchedules, UnparseableTimeFailsReads) {
  create(job("j"));
  exec("UPDATE scheduler_job SET next_run_at = 'soon' WHERE id = 'j'");
  // The single read names the job in its prefix and the list does not; the text after that, about
  // next_run_at, is the same.
  auto one = store::Schedules(*store_).Schedule("j");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().message().starts_with("select schedule j: parse next_run_at: ")) << one.error().message();
  // One unreadable job fails the whole list and is not silently left out.
  auto all = store::Schedules(*store_).List();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("scan schedule: parse next_run_at: ")) << all.error().message();
}

TEST_F(StoreSchedules, WireFormLeavesOutEmptyFields) {
  auto j = job("j");
  j.schedule_kind = "weekly";
  j.weekday = 0;  // Sunday
  j.at_hour = 9;
  j.interval_sec = 0;
  j.next_run_at.reset();
  // Encodes the created job and not the local one, so the target name and revision filled in by
  // the store are part of the text.
  std::string text = ipc::encode(create(j));
  // Sunday is 0 and so counts as empty: a weekly job for that day is sent without the field.
  EXPECT_EQ(text.find("\"weekday\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"next_run_at\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"interval_sec\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"at_hour\":9"), std::string::npos) << text;
  EXPECT_NE(text.find("\"target_name\":\"Trợ lý\""), std::string::npos) << text;
  auto back = ipc::decode<store::ScheduleJob>(text);
  ASSERT_OK(back);
  // Fields left out come back as 0 or no value, so Sunday survives the round trip.
  EXPECT_EQ(back->weekday, 0);
  EXPECT_FALSE(back->next_run_at);
  EXPECT_EQ(back->at_hour, 9);
  EXPECT_EQ(back->revision, 1);
}

}  // namespace
}  // namespace tv::store
