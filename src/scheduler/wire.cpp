/*
 * Describes the schedule requests and replies to the IPC codec by tying each wire name to a struct
 * member. Each describe specialisation builds its descriptor once, on the first call, and returns
 * a reference that stays valid afterwards.
 */
#include "scheduler/wire.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<scheduler::ScheduleRequest>() {
  using R = scheduler::ScheduleRequest;
  // The hour and minute lack kOmitEmpty because zero is a real value there: a job at 00:00 must
  // still carry both.
  static const RecordDesc d(
      "ScheduleRequest",
      {field<&R::revision>("revision", kOmitEmpty), field<&R::name>("name"), field<&R::target_sid>("target_sid"),
       field<&R::zalo_account_id>("zalo_account_id", kOmitEmpty),
       field<&R::zalo_thread_id>("zalo_thread_id", kOmitEmpty), field<&R::enabled>("enabled"),
       field<&R::schedule_kind>("schedule_kind"), field<&R::action_mode>("action_mode"),
       field<&R::interval_sec>("interval_sec", kOmitEmpty), field<&R::once_at>("once_at", kOmitEmpty),
       field<&R::at_hour>("at_hour"), field<&R::at_minute>("at_minute"), field<&R::weekday>("weekday", kOmitEmpty),
       field<&R::timezone>("timezone"), field<&R::prompt>("prompt")});
  return d;
}

template <>
const RecordDesc& describe<scheduler::ScheduleJobsResponse>() {
  using R = scheduler::ScheduleJobsResponse;
  // Vectors use list, single values use field.
  static const RecordDesc d("ScheduleJobsResponse", {list<&R::jobs>("jobs"), field<&R::now>("now")});
  return d;
}

template <>
const RecordDesc& describe<scheduler::ScheduleRunsResponse>() {
  using R = scheduler::ScheduleRunsResponse;
  static const RecordDesc d("ScheduleRunsResponse", {list<&R::runs>("runs")});
  return d;
}

}  // namespace tv::ipc
