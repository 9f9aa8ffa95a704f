// The schedule watcher and the execution of runs. Once a second the watcher
// reads at most 20 due jobs, computes each one's next run in its zone, takes
// a run driver from the session registry and claims the job in one store
// transaction; every claimed run (the watcher's or a run-now) executes on a
// task of its own: typed into the live target chat through the prompt pump
// ("inject") or given to an isolated headless run of its agent
// ("isolated"), its output forwarded to the job's Zalo conversation, its
// outcome written to the run and the job (three attempts) and its operation
// settled. A chat that stayed busy has its job re-armed five minutes later
// while that stays within an hour of the scheduled time.
//
// The run tasks hold private copies of their job and run; nothing else
// writes a run row but the run's own task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/profile.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "scheduler/destination.h"
#include "scheduler/isolated.h"
#include "session/pump.h"
#include "session/registry.h"
#include "store/schedules.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::scheduler {

// "cuộc chat đang bận": the target chat's turn stayed taken past the wait.
extern const Error errScheduleChatBusy;

inline constexpr int64_t kScheduleDueBatch = 20;
inline constexpr auto kScheduleBusyWait = std::chrono::minutes(5);
inline constexpr auto kScheduleBusyPause = std::chrono::seconds(2);
inline constexpr auto kIsolatedScheduleLimit = std::chrono::minutes(15);
inline constexpr std::string_view kIsolatedTraceReason = "Lượt lịch chạy tách phiên nên không có transcript session.";

// What a run tells the operations ledger; every step is best effort.
struct ScheduleOperationDoors {
  std::function<void(const store::ScheduleJob&, const store::ScheduleRun&)> start;
  std::function<void(std::string_view run_id, std::string_view status, std::string_view result,
                     std::string_view error_text, const Time& at)>
      settle;
  std::function<void(std::string_view operation_id, std::string_view sid)> begin_trace;
  std::function<void(std::string_view operation_id, std::string_view reason)> trace_unavailable;
};

struct ScheduleRunnerDeps {
  store::Store* store = nullptr;
  std::shared_ptr<session::Registry> registry;
  std::shared_ptr<Logger> log;
  std::map<std::string, agent::Profile> profiles;
  ScheduleOperationDoors ops;
  ScheduleZaloDoors zalo;
};

class ScheduleRunner {
 public:
  explicit ScheduleRunner(ScheduleRunnerDeps deps);
  ~ScheduleRunner();

  // One tick at once, then one per beat of a second until `ctx` ends; beats
  // missed by a long tick are dropped.
  void watchSchedules(const Ctx& ctx);
  void runScheduleTick(const Time& now);
  // Opens the run's operation and starts its task; the run driver is
  // already counted and the task releases it.
  void startTrackedScheduleExecution(const store::ScheduleJob& job, const store::ScheduleRun& run);
  // Ends the running run tasks (their runs are recorded "interrupted") and joins them.
  void stop();

  IsolatedScheduleOutcome executeScheduleRun(const Ctx& ctx, const std::string& run_id, const store::ScheduleJob& job);
  IsolatedScheduleOutcome executeInjectedScheduleWaiting(const Ctx& ctx, const std::string& run_id,
                                                         Clock::duration busy_wait, const store::ScheduleJob& job,
                                                         const store::Session& target);
  IsolatedScheduleOutcome executeIsolatedSchedule(const Ctx& ctx, const std::string& run_id,
                                                  const store::ScheduleJob& job, const store::Session& target);

  store::Store& store() const { return st_; }
  session::Registry& registry() const { return *reg_; }
  const ScheduleZaloDoors& zalo() const { return zalo_; }

  // Replaceable executor (context and job in, output and error out); unset
  // in the daemon.
  std::function<IsolatedScheduleOutcome(const Ctx&, const store::ScheduleJob&)> scheduleExecute;
  // Test seams; the defaults are the product's.
  Clock::duration busy_wait = kScheduleBusyWait;
  Clock::duration busy_pause = kScheduleBusyPause;

 private:
  void runTask(const Ctx& ctx, const store::ScheduleJob& job, const store::ScheduleRun& run);
  void persistScheduleFinish(const store::ScheduleRun& run, const store::ScheduleJob& job, std::string_view status,
                             std::string_view result, std::string_view error_text, const Time& at);
  void retryBusySchedule(const std::string& error_text, const Time& now, const store::ScheduleJob& job,
                         const store::ScheduleRun& run);
  // A pause at the claimed revision; a job that changed meanwhile is left alone.
  void pauseAtClaim(const store::ScheduleJob& job, std::string_view message, std::string_view failure_log);

  store::Store& st_;
  std::shared_ptr<session::Registry> reg_;
  std::shared_ptr<Logger> log_;
  std::map<std::string, agent::Profile> profiles_;
  ScheduleOperationDoors ops_;
  ScheduleZaloDoors zalo_;
  session::PromptPump pump_;
  Tasks runs_;  // under the registry's run context
};

// Runs the step up to three times, 20 ms and then 50 ms apart; the last error.
Error retrySchedulePersistence(const std::function<Error()>& step);

}  // namespace tv::scheduler
