/*
 * Turns due schedule jobs into runs and carries each run to a recorded end. A tick reads due jobs,
 * claims them in the store and hands each claimed run to a task, which executes it, delivers the
 * output, finishes the row and settles the operation. The registry's run driver count brackets
 * this: it is taken before the claim and must be released exactly once, by the tick if no run
 * results, by the start function if the task cannot start, otherwise by the task. Store writes
 * about a job carry a revision, so an edit made in the meantime is not overwritten by stale data.
 */
#include "scheduler/runner.h"

#include <fmt/format.h>

#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "scheduler/jobs.h"
#include "scheduler/output.h"
#include "session/launch_env.h"
#include "store/operations.h"
#include "store/store.h"

namespace tv::scheduler {

// Matched with is(), not by text. The timeout in executeInjectedScheduleWaiting keeps it as the
// cause under a longer message, and runTask recognises it there to re-arm the job.
const Error errScheduleChatBusy = Error::sentinel("cuộc chat đang bận");

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScheduleTargetGone = "cuộc chat đích không còn tồn tại";
// Used only in log messages here. nextScheduleRetry decides whether a retry still fits, so
// changing this value alone alters what is logged and not when jobs are retried.
constexpr auto kScheduleRetryWindow = 1h;

std::string runOperationID(std::string_view run_id) { return store::OperationID("schedule_run", run_id); }

std::string stamp(const Time& t) { return formatRFC3339Nano(t.utc()); }

IsolatedScheduleOutcome failedWith(Error e) { return IsolatedScheduleOutcome{"", std::move(e)}; }

}  // namespace

// Blocks the calling thread for up to 70 ms of pauses. Any error is retried, whatever its kind, so
// the step must be harmless to repeat.
Error retrySchedulePersistence(const std::function<Error()>& step) {
  Error e = step();
  for (auto pause : {20ms, 50ms}) {
    if (e.ok()) return e;
    std::this_thread::sleep_for(pause);
    e = step();
  }
  return e;
}

// The store and the registry must not be null, since both are dereferenced here; a missing logger
// is replaced by one that discards. Members are initialised in the order of their declaration, so
// reg_ and log_ must stay declared before pump_ and runs_, which use them.
ScheduleRunner::ScheduleRunner(ScheduleRunnerDeps d)
    : st_(*d.store),
      reg_(std::move(d.registry)),
      log_(d.log ? std::move(d.log) : Logger::discard()),
      profiles_(std::move(d.profiles)),
      ops_(std::move(d.ops)),
      zalo_(std::move(d.zalo)),
      pump_(*reg_, log_, reg_->runContext()),
      runs_(reg_->runContext()) {}

// Tasks capture this, so they have to be joined before any member is destroyed.
ScheduleRunner::~ScheduleRunner() { stop(); }

void ScheduleRunner::stop() { runs_.stop(); }

void ScheduleRunner::watchSchedules(const Ctx& ctx) {
  // Beats are counted from this moment, not from the end of a tick. If the beat is at 10.0 s and
  // the tick ends at 12.3 s, the beat moves to 13.0 s and the wait is 0.7 s, so ticks keep their
  // phase and do not pile up.
  auto beat = Clock::now();
  runScheduleTick(Time::now().utc());
  while (!ctx->done()) {
    const auto now = Clock::now();
    while (beat <= now) beat += 1s;  // beats missed meanwhile are dropped
    if (ctx->waitFor(beat - now)) return;
    runScheduleTick(Time::now().utc());
  }
}

void ScheduleRunner::runScheduleTick(const Time& now) {
  store::Schedules schedules(st_);
  auto due = schedules.DueSchedules(now, kScheduleDueBatch);
  if (!due) {
    log_->warn("scheduler: read due jobs", {kv("err", due.error())});
    return;
  }
  for (const store::ScheduleJob& job : *due) {
    if (!job.next_run_at) continue;
    // Computed before the claim because the claim stores it as the job's following run. A job for
    // which no next run can be calculated is paused with the error as its message; otherwise it
    // would stay due and fail again on every tick.
    auto next = nextScheduleRun(now, job);
    if (!next) {
      log_->warn("scheduler: calculate next run", {kv("job", job.id), kv("err", next.error())});
      Error p = schedules.PauseScheduleIfRevision(job.id, job.revision, next.error().message(), now);
      if (!p.ok() && !p.is(store::ErrScheduleChanged))
        log_->error("scheduler: pause invalid job", {kv("job", job.id), kv("err", p)});
      continue;
    }
    // From here on each path that does not reach startTrackedScheduleExecution must call
    // untrackRunDriver, or the registry would go on counting a run that does not exist.
    if (!reg_->tryTrackRunDriver()) continue;  // shutdown or update restart: stays due
    auto run_id = session::newUUID();
    if (!run_id) {
      reg_->untrackRunDriver();
      log_->warn("scheduler: claim job", {kv("job", job.id), kv("err", run_id.error())});
      continue;
    }
    store::ScheduleClaim claim;
    claim.job_id = job.id;
    claim.run_id = *run_id;
    claim.trigger = "scheduled";
    // The time the job was due, not the time of the tick: a job due at 09:00:00 and claimed at
    // 09:00:00.4 keeps 09:00:00. retryBusySchedule measures its window from this value.
    claim.scheduled_for = *job.next_run_at;
    claim.now = now;
    // The due time and revision as this tick read them, so that the store can tell whether the job
    // is still the one that was read.
    claim.expected_next_run_at = job.next_run_at;
    claim.expected_revision = job.revision;
    claim.next_run_at = *next;
    claim.scheduled = true;
    auto claimed = schedules.ClaimSchedule(claim);
    if (!claimed) {
      reg_->untrackRunDriver();
      if (!claimed.error().is(store::ErrScheduleTargetMissing))
        log_->warn("scheduler: claim job", {kv("job", job.id), kv("err", claimed.error())});
      continue;
    }
    // The store answered without an error but did not grant the claim. There is no run to start,
    // so only the driver is given back.
    if (!claimed->claimed) {
      reg_->untrackRunDriver();
      continue;
    }
    startTrackedScheduleExecution(claimed->job, claimed->run);
  }
}

void ScheduleRunner::startTrackedScheduleExecution(const store::ScheduleJob& job, const store::ScheduleRun& run) {
  // Announced before the task starts, because a quick task could otherwise settle the operation
  // before it was opened.
  if (ops_.start) ops_.start(job, run);
  // job and run are captured by value: the caller's references may end long before the task does.
  Error started = runs_.run("schedule run " + run.id, [this, job, run](const Ctx& ctx) { runTask(ctx, job, run); });
  if (!started.ok()) {
    // Shutting down: the run never began.
    persistScheduleFinish(run, job, "interrupted", "", truncateScheduleText(started.message(), kScheduleErrorLimit),
                          Time::now().utc());
    reg_->untrackRunDriver();
  }
}

void ScheduleRunner::runTask(const Ctx& ctx, const store::ScheduleJob& job, const store::ScheduleRun& run) {
  // Declared first so that it is destroyed last: on every return the driver is released only after
  // the final store writes and the settling are done.
  struct Release {
    session::Registry& reg;
    ~Release() { reg.untrackRunDriver(); }
  } release{*reg_};

  auto target = store::Sessions(st_).Session(job.target_sid);
  if (!target) {
    if (target.error().is(store::ErrNotFound)) {
      // Paused before the run is seen ended, so that whoever reads the
      // failed run also reads the paused job.
      pauseAtClaim(job, kScheduleTargetGone, "scheduler: persist orphan pause");
      persistScheduleFinish(run, job, "failed", "", kScheduleTargetGone, Time::now().utc());
      return;
    }
    persistScheduleFinish(run, job, "failed", "", truncateScheduleText(target.error().message(), kScheduleErrorLimit),
                          Time::now().utc());
    return;
  }

  // A set scheduleExecute replaces the whole execution but not what follows, so truncation,
  // delivery and persistence work the same for both.
  IsolatedScheduleOutcome out = scheduleExecute ? scheduleExecute(ctx, job) : executeScheduleRun(ctx, run.id, job);
  // Taken before delivery, so a completed run is stamped with the end of its execution and not
  // with the time spent forwarding the output.
  const Time finished = Time::now().utc();
  const std::string output = truncateScheduleText(out.output, kScheduleOutputLimit);
  if (!out.err.ok()) {
    // Must be tested before the shutdown check. Processes of this run may still be alive, and
    // writing "interrupted" would take the row out of the running ones that start-up recovery
    // looks for.
    if (out.err.is(errScheduleCleanupStillPending)) {
      log_->warn("scheduler: giữ run ở trạng thái running để startup recovery tiếp quản",
                 {kv("job", job.id), kv("run", run.id), kv("err", out.err)});
      return;
    }
    // Looks at the task's own context, not the limited one made in executeIsolatedSchedule. An
    // isolated run that exceeds its time limit therefore ends as "failed", and only a shutdown
    // gives "interrupted". A run that succeeded just as shutdown began does not come here and goes
    // on to delivery.
    if (ctx->done()) {
      persistScheduleFinish(run, job, "interrupted", output,
                            truncateScheduleText(ctx->err().message(), kScheduleErrorLimit), finished);
      return;
    }
    const std::string text = truncateScheduleText(out.err.message(), kScheduleErrorLimit);
    // A refused job is paused before its run is seen ended (as above).
    if (out.err.is(errAgentNoConfinedFlags))
      pauseAtClaim(job, text, "scheduler: tạm dừng lịch bị từ chối vì thiếu hàng rào");
    persistScheduleFinish(run, job, "failed", output, text, finished);
    // Comes after the finish, which is written with the revision from the claim, while the
    // re-arming reads the job's current revision for itself.
    if (out.err.is(errScheduleChatBusy)) retryBusySchedule(text, finished, job, run);
    return;
  }
  // The execution worked but its result did not arrive, so the run counts as failed. The output is
  // still stored with it.
  if (Error d = deliverScheduleResult(ctx, st_, zalo_, output, job); !d.ok()) {
    persistScheduleFinish(run, job, "failed", output, truncateScheduleText(d.message(), kScheduleErrorLimit),
                          Time::now().utc());
    return;
  }
  persistScheduleFinish(run, job, "completed", output, "", finished);
}

void ScheduleRunner::pauseAtClaim(const store::ScheduleJob& job, std::string_view message,
                                  std::string_view failure_log) {
  Error e = retrySchedulePersistence([&] {
    return store::Schedules(st_).PauseScheduleIfRevision(job.id, job.revision, message, Time::now().utc());
  });
  if (!e.ok() && !e.is(store::ErrScheduleChanged)) log_->error(failure_log, {kv("job", job.id), kv("err", e)});
}

// Writes the end of a run and, only if that succeeded, settles its operation. Settling after a
// failed write would show the operation as ended while the row still says running; recovery later
// deals with both.
void ScheduleRunner::persistScheduleFinish(const store::ScheduleRun& run, const store::ScheduleJob& job,
                                           std::string_view status, std::string_view result,
                                           std::string_view error_text, const Time& at) {
  Error e = retrySchedulePersistence([&] {
    return store::Schedules(st_).FinishScheduleRunAtRevision(run.id, job.revision, job.target_sid, status, result,
                                                             error_text, at);
  });
  if (!e.ok()) {
    // The run stays "running" until the next start-up recovery closes it.
    log_->error("scheduler: persist run result", {kv("run", run.id), kv("status", status), kv("err", e)});
    return;
  }
  if (ops_.settle) ops_.settle(run.id, status, result, error_text, at);
}

void ScheduleRunner::retryBusySchedule(const std::string& error_text, const Time& now, const store::ScheduleJob& job,
                                       const store::ScheduleRun& run) {
  // A run-now of a job that was off at its claim leaves it off: re-arming
  // would silently turn a disabled schedule back on. A once job is disabled
  // by its own scheduled claim and is re-armed like any scheduled run.
  if (run.trigger != "scheduled" && !job.enabled) return;
  std::optional<Time> retry = nextScheduleRetry(run.scheduled_for, now);
  if (!retry) {
    log_->warn("scheduler: hết cửa sổ hẹn lại, bỏ lượt",
               {kv("job", job.id), kv("hen_luc", stamp(run.scheduled_for)),
                kv("cua_so", goDuration(kScheduleRetryWindow))});
    return;
  }
  // The revision held in job dates from the claim and may be out of date by now, so the retry is
  // bound to a freshly read one.
  auto fresh = store::Schedules(st_).Schedule(job.id);
  if (!fresh) {
    log_->warn("scheduler: đọc lại job để hẹn lại", {kv("job", job.id), kv("err", fresh.error())});
    return;
  }
  Error e = retrySchedulePersistence([&] {
    return store::Schedules(st_).RetryScheduleAfterBusy(job.id, fresh->revision, *retry, error_text,
                                                        Time::now().utc());
  });
  // The job was changed between the read above and this write. The newer state wins and no retry
  // is set.
  if (e.is(store::ErrScheduleChanged)) return;
  if (!e.ok()) {
    log_->error("scheduler: hẹn lại job", {kv("job", job.id), kv("err", e)});
    return;
  }
  log_->info("scheduler: cuộc chat bận, hẹn lại lượt",
             {kv("job", job.id), kv("chay_lai_luc", stamp(*retry)),
              kv("han_chot", stamp(run.scheduled_for.add(kScheduleRetryWindow)))});
}

// Picks the execution by action_mode. An unknown mode becomes a failed outcome carrying the quoted
// mode, so it ends up in the run's error text.
IsolatedScheduleOutcome ScheduleRunner::executeScheduleRun(const Ctx& ctx, const std::string& run_id,
                                                           const store::ScheduleJob& job) {
  auto target = store::Sessions(st_).Session(job.target_sid);
  if (!target) return failedWith(target.error());
  if (job.action_mode == "inject") return executeInjectedScheduleWaiting(ctx, run_id, busy_wait, job, *target);
  if (job.action_mode == "isolated") {
    if (ops_.trace_unavailable) ops_.trace_unavailable(runOperationID(run_id), kIsolatedTraceReason);
    return executeIsolatedSchedule(ctx, run_id, job, *target);
  }
  return failedWith(Error(fmt::format("kiểu chạy {} không được hỗ trợ", quote(job.action_mode))));
}

// Brings the target chat to life if needed, then offers the prompt until the chat takes it, the
// wait runs out or the context ends. Only a busy turn is retried; any other pump error fails the
// run at once.
IsolatedScheduleOutcome ScheduleRunner::executeInjectedScheduleWaiting(const Ctx& ctx, const std::string& run_id,
                                                                       Clock::duration wait,
                                                                       const store::ScheduleJob& job,
                                                                       const store::Session& target) {
  if (ctx->done()) return failedWith(ctx->err());
  std::shared_ptr<session::Live> live = reg_->Get(target.id);
  if (!live) {
    auto continued = reg_->Continue(profiles_, target.id);
    if (!continued) return failedWith(wrap(continued.error(), "không tiếp tục được cuộc chat"));
    live = reg_->Get(target.id);
    if (!live) return failedWith(Error("cuộc chat không sống sau khi tiếp tục"));
  }
  // Opened before the prompt is typed, so that the turn it causes falls inside the trace. An empty
  // run_id means there is no run to trace.
  if (!run_id.empty() && ops_.begin_trace) ops_.begin_trace(runOperationID(run_id), target.id);
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (ctx->done()) return failedWith(ctx->err());
    // A chat still starting (just continued) is waited for by the pump.
    Error e = pump_.pumpPromptContext(ctx, *live, target.id, job.prompt);
    if (e.ok()) break;
    if (!e.is(session::errPromptTurnBusy)) return failedWith(wrap(e, "không tiêm được prompt"));
    const auto now = Clock::now();
    if (now >= deadline)
      return failedWith(
          Error::withCause(fmt::format("{} quá {}", errScheduleChatBusy.message(), goDuration(wait)), errScheduleChatBusy));
    // The last pause is cut to the time left. With 2 s pauses and 0.5 s remaining it waits 0.5 s,
    // tries once more at the deadline and only then reports busy. Even a wait of zero gives one
    // attempt.
    if (ctx->waitFor(std::min<Clock::duration>(busy_pause, deadline - now))) return failedWith(ctx->err());
  }
  // Success means that the prompt was accepted, not that the agent has answered; this notice is
  // what gets stored and delivered as the output.
  return IsolatedScheduleOutcome{"Đã gửi prompt vào " + (target.name.empty() ? target.id : target.name), Error()};
}

// Settles everything that can fail beforehand (profile, conversation id, arguments, binary) before
// the command is run, so those failures leave no process behind.
IsolatedScheduleOutcome ScheduleRunner::executeIsolatedSchedule(const Ctx& ctx, const std::string& run_id,
                                                                const store::ScheduleJob& job,
                                                                const store::Session& target) {
  auto it = profiles_.find(target.agent);
  if (it == profiles_.end())
    return failedWith(Error(fmt::format("agent {} của cuộc chat không còn được hỗ trợ", quote(target.agent))));
  const agent::Profile& profile = it->second;
  auto conv = session::newUUID();
  if (!conv) return failedWith(conv.error());
  auto args = isolatedScheduleArgv(*conv, profile, target);
  if (!args) return failedWith(args.error());
  auto binary = reg_->resolveRuntimeAgentBinary(ctx, profile.Name, profile.Binary);
  if (!binary) return failedWith(wrap(binary.error(), "không tìm thấy agent {}", quote(profile.Name)));
  // A profile without a positive MaxTurn gets the general limit: 0 gives 15 minutes, while a
  // MaxTurn of 40 minutes is used as it is.
  const Clock::duration limit = profile.MaxTurn.count() > 0 ? Clock::duration(profile.MaxTurn)
                                                            : Clock::duration(kIsolatedScheduleLimit);
  auto [limited, cancel] = withTimeout(ctx, limit);
  // These save pid and start time in the run row, which is what reapScheduleProcesses later needs
  // to find leftovers. Without a run_id both stay empty functions, so the callee has to accept
  // that.
  RecordScheduleIdentity record_process, record_workload;
  if (!run_id.empty()) {
    record_process = [this, run_id](int64_t pid, const Time& started) {
      return store::Schedules(st_).SetScheduleRunProcess(run_id, pid, started);
    };
    record_workload = [this, run_id](int64_t pid, const Time& started) {
      return store::Schedules(st_).SetScheduleRunWorkload(run_id, pid, started);
    };
  }
  IsolatedScheduleCommand cmd;
  cmd.binary = std::move(*binary);
  cmd.args = std::move(*args);
  // The run has its own conversation but works in the target chat's directory.
  cmd.dir = target.cwd;
  cmd.env = profile.Env(platform::currentEnviron());
  cmd.prompt = job.prompt;
  cmd.job_id = job.id;
  IsolatedScheduleOutcome out = runIsolatedScheduleCommand(limited, record_process, record_workload, *log_, cmd);
  // Called only after the command has returned, since cancelling earlier would end the context the
  // command runs under.
  cancel();
  return out;
}

}  // namespace tv::scheduler
