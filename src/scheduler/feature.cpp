/*
 * Serves the HTTP API for schedules and ties the schedule runner to the daemon's start and stop. A
 * create or update request is trimmed into a job, validated, checked against its Zalo destination
 * and only then stored, with a revision guarding updates against stale edits. The runner exists
 * only when a registry was given; without it no routes are added and start and stop do nothing,
 * which is why the run-now handler uses the runner unchecked. Recovery does not need the runner.
 */
#include "scheduler/feature.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "http/routes.h"
#include "platform/tree.h"
#include "scheduler/jobs.h"
#include "session/launch_env.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::scheduler {

namespace {

constexpr std::string_view kNoFutureRun = "lịch không có lần chạy tương lai";
constexpr std::string_view kStaleRevision = "lịch vừa thay đổi; hãy tải dữ liệu mới trước khi lưu lại";
constexpr std::string_view kTargetMissing = "cuộc chat đích không tồn tại";

// The next run of an enabled job; "lịch không có lần chạy tương lai" when it has none.
Error setFirstRun(const Time& now, store::ScheduleJob& job) {
  // The job is written only once a time is found, so on either failure its next_run_at stays as it
  // was.
  auto next = nextScheduleRun(now, job);
  if (!next) return next.error();
  if (!next->has_value()) return Error(std::string(kNoFutureRun));
  job.next_run_at = **next;
  return {};
}

// "" means 20; otherwise a decimal 1..50.
std::optional<int64_t> runsLimit(std::string_view raw) {
  if (raw.empty()) return 20;
  // Two characters at most, so the sum below cannot overflow. This also refuses "050", although
  // its value would be in range.
  if (raw.size() > 2) return std::nullopt;
  int64_t n = 0;
  for (char c : raw) {
    // Signs and spaces fail here as well, so "-1" and "+5" are refused.
    if (c < '0' || c > '9') return std::nullopt;
    // For "42", n is 4 after the first digit and 4 * 10 + 2 = 42 after the second.
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 50) return std::nullopt;
  return n;
}

}  // namespace

// Takes over only what a client may set. The id, revision, timestamps and run history keep their
// defaults, and the two prepare functions fill in those they need. The mode and kind are copied
// untrimmed, so a stray space in them reaches the validation.
store::ScheduleJob scheduleConfig(const ScheduleRequest& req) {
  store::ScheduleJob j;
  j.name = trimmed(req.name);
  j.target_sid = trimmed(req.target_sid);
  j.zalo_account_id = trimmed(req.zalo_account_id);
  j.zalo_thread_id = trimmed(req.zalo_thread_id);
  j.enabled = req.enabled;
  j.schedule_kind = req.schedule_kind;
  j.action_mode = req.action_mode;
  j.interval_sec = req.interval_sec;
  j.once_at = req.once_at;
  j.at_hour = req.at_hour;
  j.at_minute = req.at_minute;
  j.weekday = req.weekday;
  j.timezone = trimmed(req.timezone);
  j.prompt = trimmed(req.prompt);
  return j;
}

// Compares only the fields that decide when a job runs. A new name, prompt, target or action mode
// still counts as the same schedule.
bool sameScheduleConfig(const store::ScheduleJob& a, const store::ScheduleJob& b) {
  return a.schedule_kind == b.schedule_kind && a.interval_sec == b.interval_sec && a.at_hour == b.at_hour &&
         a.at_minute == b.at_minute && a.weekday == b.weekday && a.timezone == b.timezone && a.once_at == b.once_at;
}

// Builds the complete job in memory and stores nothing. A disabled job must pass validation too,
// but it gets no next run.
Result<store::ScheduleJob> prepareNewSchedule(const Time& now, const ScheduleRequest& req) {
  store::ScheduleJob job = scheduleConfig(req);
  auto id = session::newUUID();
  if (!id) return fail(id.error());
  job.id = std::move(*id);
  job.created_at = now;
  job.updated_at = now;
  if (Error e = validateScheduleJob(now, job); !e.ok()) return fail(e);
  if (job.enabled)
    if (Error e = setFirstRun(now, job); !e.ok()) return fail(e);
  return job;
}

// Settings come from the request, while identity, revision and run history come from the stored
// job, so a client cannot rewrite them.
Result<store::ScheduleJob> prepareUpdatedSchedule(const Time& now, const store::ScheduleJob& stored,
                                                  const ScheduleRequest& req) {
  store::ScheduleJob job = scheduleConfig(req);
  job.id = stored.id;
  job.revision = stored.revision;
  job.created_at = stored.created_at;
  job.last_run_at = stored.last_run_at;
  job.last_status = stored.last_status;
  job.last_error = stored.last_error;
  job.updated_at = now;
  if (Error e = validateScheduleJob(now, job); !e.ok()) return fail(e);
  if (job.enabled) {
    // An edit that leaves the timing alone keeps the pending run. For example, renaming a job that
    // is due in ten minutes leaves it due in ten minutes instead of computing a new time from now.
    // A job that was disabled, had no next run or changed its timing gets a fresh one, and a job
    // saved as disabled ends up with none.
    if (stored.enabled && stored.next_run_at && sameScheduleConfig(stored, job)) {
      job.next_run_at = stored.next_run_at;
    } else if (Error e = setFirstRun(now, job); !e.ok()) {
      return fail(e);
    }
  }
  return job;
}

// Everything that depends on the runner tests the pointer left null here when there is no
// registry.
SchedulerFeature::SchedulerFeature(SchedulerDeps deps) : deps_(std::move(deps)) {
  if (deps_.registry)
    runner_ = std::make_unique<ScheduleRunner>(ScheduleRunnerDeps{deps_.store, deps_.registry, logger(), deps_.profiles,
                                                                  deps_.ops, deps_.zalo});
}

SchedulerFeature::~SchedulerFeature() = default;

std::shared_ptr<Logger> SchedulerFeature::logger() const { return deps_.log ? deps_.log : Logger::discard(); }

Error SchedulerFeature::recover() {
  std::shared_ptr<Logger> log = logger();
  platform::logProcessTreeForm(*log);
  // Without a base context the recovery runs under the background one. The method returns success
  // in any case, so its caller cannot tell from the result whether something was recovered.
  recoverInterruptedSchedulesAtStart(deps_.base_ctx ? deps_.base_ctx : background(), *deps_.store, *log,
                                     defaultScheduleReapDeps(), deps_.recover_operation);
  return Error();
}

Error SchedulerFeature::routes(http::Routes& routes) {
  // With no runner the paths are not registered at all, so handleScheduleRunNow is never reached
  // through them with a null runner_.
  if (!runner_) return Error();
  static const http::Routes::Method<SchedulerFeature> kRoutes[] = {
      {"GET /schedules", "handleSchedulesList", &SchedulerFeature::handleSchedulesList},
      {"POST /schedules", "handleScheduleCreate", &SchedulerFeature::handleScheduleCreate},
      {"PUT /schedules/{id}", "handleScheduleUpdate", &SchedulerFeature::handleScheduleUpdate},
      {"DELETE /schedules/{id}", "handleScheduleDelete", &SchedulerFeature::handleScheduleDelete},
      {"GET /schedules/{id}/runs", "handleScheduleRuns", &SchedulerFeature::handleScheduleRuns},
      {"POST /schedules/{id}/run", "handleScheduleRunNow", &SchedulerFeature::handleScheduleRunNow},
  };
  return routes.add(this, kRoutes);
}

void SchedulerFeature::start(Tasks& tasks) {
  if (!runner_) return;
  // The task holds a bare pointer to the runner, so it must have ended before this object is
  // destroyed.
  Error e = tasks.run("schedule watcher", [r = runner_.get()](const Ctx& ctx) { r->watchSchedules(ctx); });
  if (!e.ok()) logger()->warn("scheduler: start watcher", {kv("err", e)});
}

void SchedulerFeature::stop() {
  if (runner_) runner_->stop();
}

// Fills in the target's name, project and agent for the reply. These are looked up on each call,
// so they follow a renamed chat. When the session cannot be loaded the job is returned without
// them, and the request does not fail.
void SchedulerFeature::enrichSchedule(store::ScheduleJob& job) const {
  auto s = store::Sessions(*deps_.store).Session(job.target_sid);
  if (!s) return;
  job.target_name = s->name.empty() ? s->id : s->name;
  job.target_project = s->project;
  job.target_agent = s->agent;
}

// Turns store errors into replies. Known cases become a 404 or 409 with a text for the user; for
// the rest the cause goes to the log and the client sees only a general 500.
Error SchedulerFeature::writeScheduleError(const Error& err) const {
  if (err.is(store::ErrNotFound)) return http::clientError(404, err.message());
  if (err.is(store::ErrScheduleRunning))
    return http::clientError(409, "lịch đang chạy; đợi lượt hiện tại kết thúc rồi xóa");
  if (err.is(store::ErrScheduleChanged)) return http::clientError(409, std::string(kStaleRevision));
  logger()->error("schedule API", {kv("err", err)});
  return http::statusError(500, "thao tác lịch thất bại");
}

Error SchedulerFeature::handleSchedulesList(http::Exchange& ex) {
  auto jobs = store::Schedules(*deps_.store).List();
  if (!jobs) {
    logger()->error("list schedules", {kv("err", jobs.error())});
    return http::statusError(500, "không đọc được danh sách lịch");
  }
  ScheduleJobsResponse out{std::move(*jobs), Time::now().utc()};
  for (store::ScheduleJob& j : out.jobs) enrichSchedule(j);
  ex.writeJSON(200, ipc::toJSON(out));
  return {};
}

Error SchedulerFeature::handleScheduleCreate(http::Exchange& ex) {
  ScheduleRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  // A new job has no earlier state to compare with, so a revision here means the client mixed up
  // create and update.
  if (req.revision != 0) return http::clientError(400, "revision chỉ dùng khi cập nhật lịch");
  auto job = prepareNewSchedule(Time::now().utc(), req);
  if (!job) return http::clientError(400, job.error().message());
  if (Error e = validateScheduleZaloDestination(*deps_.store, deps_.zalo, *job); !e.ok())
    return http::clientError(400, e.message());
  auto stored = store::Schedules(*deps_.store).CreateScheduleForSession(std::move(*job));
  if (!stored) {
    // The chat may be missing only by the time the job is stored. The target came from the
    // request, so this is a 400 and is not logged as a server error.
    if (stored.error().is(store::ErrScheduleTargetMissing)) return http::clientError(400, std::string(kTargetMissing));
    logger()->error("create schedule", {kv("err", stored.error())});
    return http::statusError(500, "không lưu được lịch");
  }
  enrichSchedule(*stored);
  ex.writeJSON(201, ipc::toJSON(*stored));
  return {};
}

Error SchedulerFeature::handleScheduleUpdate(http::Exchange& ex) {
  ScheduleRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (req.revision < 1) return http::clientError(400, "thiếu revision hiện tại của lịch");
  store::Schedules schedules(*deps_.store);
  auto current = schedules.Schedule(ex.pathValue("id"));
  if (!current) return writeScheduleError(current.error());
  // Catches a stale form before any further work. The revision is also carried into the job that
  // is stored, and if the store reports ErrScheduleChanged, writeScheduleError answers with the
  // same 409 and text.
  if (current->revision != req.revision) return http::clientError(409, std::string(kStaleRevision));
  auto job = prepareUpdatedSchedule(Time::now().utc(), *current, req);
  if (!job) return http::clientError(400, job.error().message());
  if (Error e = validateScheduleZaloDestination(*deps_.store, deps_.zalo, *job); !e.ok())
    return http::clientError(400, e.message());
  auto stored = schedules.UpdateScheduleForSession(std::move(*job));
  if (!stored) {
    if (stored.error().is(store::ErrScheduleTargetMissing)) return http::clientError(400, std::string(kTargetMissing));
    return writeScheduleError(stored.error());
  }
  enrichSchedule(*stored);
  ex.writeJSON(200, ipc::toJSON(*stored));
  return {};
}

Error SchedulerFeature::handleScheduleDelete(http::Exchange& ex) {
  // A job that is running is not deleted: the store's ErrScheduleRunning becomes a 409 that asks
  // the user to wait.
  if (Error e = store::Schedules(*deps_.store).DeleteSchedule(ex.pathValue("id")); !e.ok())
    return writeScheduleError(e);
  ex.writeEmpty(204);
  return {};
}

Error SchedulerFeature::handleScheduleRuns(http::Exchange& ex) {
  store::Schedules schedules(*deps_.store);
  // Loaded first so that an unknown id gives a 404 and not an empty history.
  auto job = schedules.Schedule(ex.pathValue("id"));
  if (!job) return writeScheduleError(job.error());
  auto limit = runsLimit(ex.queryValue("limit"));
  if (!limit) return http::clientError(400, "limit phải từ 1 đến 50");
  auto runs = schedules.ScheduleRuns(job->id, *limit);
  if (!runs) {
    logger()->error("list schedule runs", {kv("job", job->id), kv("err", runs.error())});
    return http::statusError(500, "không đọc được lịch sử chạy");
  }
  ex.writeJSON(200, ipc::toJSON(ScheduleRunsResponse{std::move(*runs)}));
  return {};
}

// Starts a run by hand: count a run driver, claim the job in the store, then hand both to the
// runner. Each return between the count and the hand-over must call untrackRunDriver, or the
// registry would keep counting a driver that does not exist.
Error SchedulerFeature::handleScheduleRunNow(http::Exchange& ex) {
  store::Schedules schedules(*deps_.store);
  auto job = schedules.Schedule(ex.pathValue("id"));
  if (!job) return writeScheduleError(job.error());
  session::Registry& reg = runner_->registry();
  // Taken before the claim, so a refusal leaves no claimed run in the store that nobody would
  // carry out.
  if (!reg.tryTrackRunDriver()) return http::statusError(503, "TellVane đang khởi động lại; hãy thử lại sau");
  auto run_id = session::newUUID();
  if (!run_id) {
    reg.untrackRunDriver();
    return writeScheduleError(run_id.error());
  }
  store::ScheduleClaim claim;
  claim.job_id = job->id;
  claim.run_id = *run_id;
  claim.trigger = "manual";
  claim.now = Time::now().utc();
  // A manual run has no planned time, so it counts as scheduled for the moment of the request.
  claim.scheduled_for = claim.now;
  auto claimed = schedules.ClaimSchedule(claim);
  if (!claimed) {
    reg.untrackRunDriver();
    if (claimed.error().is(store::ErrScheduleTargetMissing))
      return http::clientError(409, "cuộc chat đích không còn tồn tại");
    return writeScheduleError(claimed.error());
  }
  // The claim call can succeed without giving a run. A run already under way and a claim not
  // granted for another reason get separate texts, both as 409.
  if (claimed->already_running) {
    reg.untrackRunDriver();
    return http::clientError(409, "lịch này đang chạy");
  }
  if (!claimed->claimed) {
    reg.untrackRunDriver();
    return http::clientError(409, "không nhận được lượt chạy");
  }
  // From here on this handler no longer gives the driver count back; it goes along with the
  // started execution.
  runner_->startTrackedScheduleExecution(claimed->job, claimed->run);
  // 202 because the run has only been started. The reply carries the run as it was claimed, not
  // its result.
  ex.writeJSON(202, ipc::toJSON(claimed->run));
  return {};
}

}  // namespace tv::scheduler
