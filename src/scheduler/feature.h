// The scheduler's part of the daemon: at start, before any schedule can
// run, the recovery of runs an earlier daemon left running (recovery.h) and
// the log line that says how process trees are held together on this
// machine; then the watcher (runner.h) as a background task; and the six
// /schedules routes that list, create, edit and delete jobs, show a job's
// runs and start a run at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/profile.h"
#include "base/context.h"
#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "scheduler/recovery.h"
#include "scheduler/runner.h"
#include "scheduler/wire.h"

namespace tv::store {
class Store;
}

namespace tv::scheduler {

struct SchedulerDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the daemon context: ends the waits between recovery attempts
  // The operations ledger's settle step for a recovered run.
  RecoverScheduleOperation recover_operation;
  // The watcher and the routes; without a registry the feature only recovers.
  std::shared_ptr<session::Registry> registry;
  std::map<std::string, agent::Profile> profiles;
  ScheduleOperationDoors ops;
  ScheduleZaloDoors zalo;
};

// The job a create makes of its body at `now` (fresh id, validated, first
// next run); the rule's message as the error.
Result<store::ScheduleJob> prepareNewSchedule(const Time& now, const ScheduleRequest& req);
// The stored job with the body's definition at `now`: the next run kept
// while the timing and the enabled state are unchanged, else recomputed.
Result<store::ScheduleJob> prepareUpdatedSchedule(const Time& now, const store::ScheduleJob& stored,
                                                  const ScheduleRequest& req);
// The body's writable fields, texts trimmed, everything else empty.
store::ScheduleJob scheduleConfig(const ScheduleRequest& req);
// Same kind, interval, clock, weekday, zone and once time.
bool sameScheduleConfig(const store::ScheduleJob& a, const store::ScheduleJob& b);

class SchedulerFeature final : public http::Feature {
 public:
  explicit SchedulerFeature(SchedulerDeps deps);
  ~SchedulerFeature() override;

  std::string_view name() const override { return "scheduler"; }
  // Logs the process-tree form, then recovers interrupted runs (up to four
  // attempts 250 ms apart). Its failures are logged, never fatal.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // The watcher: one tick at once, then one a second.
  void start(Tasks& tasks) override;
  // Ends the running runs ("interrupted") and joins them.
  void stop() override;

  Error handleSchedulesList(http::Exchange& ex);
  Error handleScheduleCreate(http::Exchange& ex);
  Error handleScheduleUpdate(http::Exchange& ex);
  Error handleScheduleDelete(http::Exchange& ex);
  Error handleScheduleRuns(http::Exchange& ex);
  Error handleScheduleRunNow(http::Exchange& ex);

  ScheduleRunner* runner() { return runner_.get(); }

 private:
  // Refreshes the target fields from the current session row, when readable.
  void enrichSchedule(store::ScheduleJob& job) const;
  // The store's errors as replies: 404 with its text, 409 for a running or
  // changed job, else a logged 500.
  Error writeScheduleError(const Error& err) const;
  std::shared_ptr<Logger> logger() const;

  SchedulerDeps deps_;
  std::unique_ptr<ScheduleRunner> runner_;
};

}  // namespace tv::scheduler
