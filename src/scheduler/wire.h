// The wire records of the schedules routes: the body of a create or an
// update, and the list replies. The job and run records are the store's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"
#include "store/schedules.h"

namespace tv::scheduler {

// POST and PUT /schedules bodies; `revision` only for PUT.
struct ScheduleRequest {
  int64_t revision = 0;
  std::string name;
  std::string target_sid;
  std::string zalo_account_id;
  std::string zalo_thread_id;
  bool enabled = false;
  std::string schedule_kind;
  std::string action_mode;
  int64_t interval_sec = 0;
  std::optional<Time> once_at;
  int64_t at_hour = 0;
  int64_t at_minute = 0;
  int64_t weekday = 0;
  std::string timezone;
  std::string prompt;
};

struct ScheduleJobsResponse {
  std::vector<store::ScheduleJob> jobs;
  Time now;
};

struct ScheduleRunsResponse {
  std::vector<store::ScheduleRun> runs;
};

}  // namespace tv::scheduler

namespace tv::ipc {

template <>
const RecordDesc& describe<scheduler::ScheduleRequest>();
template <>
const RecordDesc& describe<scheduler::ScheduleJobsResponse>();
template <>
const RecordDesc& describe<scheduler::ScheduleRunsResponse>();

}  // namespace tv::ipc
