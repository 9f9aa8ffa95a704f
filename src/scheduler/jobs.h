// The rules of a schedule job and the pure computations on it: validation
// before a job is stored, the next run of each kind in the job's time zone
// (wall-clock times that fall in a gap or a fold resolved by a minute scan),
// and the time of a busy retry. Nothing here touches the store or the clock:
// every function takes the current instant, so one job and one instant
// always give one answer.
//
// Zones are IANA names looked up, exactly as spelled, in the zone list the
// system's database gives (never opened as paths). "UTC" needs no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/schedules.h"

namespace date {
class time_zone;
}

namespace tv::scheduler {

inline constexpr size_t kScheduleNameMax = 80;         // code points
inline constexpr size_t kSchedulePromptMax = 32768;    // bytes
inline constexpr int64_t kScheduleIntervalMin = 60;    // seconds
inline constexpr int64_t kScheduleIntervalMax = 2592000;  // 30 days

// A loaded zone: UTC, or one of the database's zones.
class ScheduleZone {
 public:
  ScheduleZone() = default;  // UTC
  explicit ScheduleZone(const date::time_zone* tz) : tz_(tz) {}
  // The wall-clock reading of an instant, as civil fields (seconds kept).
  Time::Civil wall(const Time& t) const;
  // The zone's own construction of a reading that the scan did not find.
  Time fromWall(int year, int month, int day, int hour, int minute) const;

 private:
  const date::time_zone* tz_ = nullptr;
};

// The zone of that name; "unknown time zone <name>" for a name the list
// does not hold, including the list's "localtime" entry (the machine's own
// zone, like "Local").
Result<ScheduleZone> loadScheduleZone(std::string_view name);

// Hour 0..23 and minute 0..59, else "giờ chạy không hợp lệ".
Error validateScheduleClock(int64_t hour, int64_t minute);
// The first failing rule's message, in the order the rules are checked.
Error validateScheduleJob(const Time& now, const store::ScheduleJob& job);
// The next run strictly after `now`; nullopt when a once job's time has
// passed; an error when the job cannot be scheduled.
Result<std::optional<Time>> nextScheduleRun(const Time& now, const store::ScheduleJob& job);
// The instant at which the zone's wall clock shows that minute: the earlier
// one in a fold, the first minute after the gap in a gap.
Time resolveScheduleWall(int year, int month, int day, int hour, int minute, const ScheduleZone& zone);
// Orders two wall-clock readings at minute precision: -1, 0 or 1.
int compareWallMinute(const Time::Civil& a, const Time::Civil& b);
// now + 5 minutes while that is within one hour of the scheduled time.
std::optional<Time> nextScheduleRetry(const Time& scheduled, const Time& now);

}  // namespace tv::scheduler
