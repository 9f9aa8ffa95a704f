// The scheduler's part of the daemon's life so far: at start, before any
// schedule can run, the recovery of runs an earlier daemon left running
// (recovery.h), and the log line that says how process trees are held
// together on this machine. The watcher and the routes come here too.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "http/feature.h"
#include "scheduler/recovery.h"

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
};

class SchedulerFeature final : public http::Feature {
 public:
  explicit SchedulerFeature(SchedulerDeps deps) : deps_(std::move(deps)) {}

  std::string_view name() const override { return "scheduler"; }
  // Logs the process-tree form, then recovers interrupted runs (up to four
  // attempts 250 ms apart). Its failures are logged, never fatal.
  Error recover() override;

 private:
  SchedulerDeps deps_;
};

}  // namespace tv::scheduler
