/*
 * Decides whether a schedule job may be stored and when it runs next. An instant is turned into
 * the zone's wall clock, calendar arithmetic picks the date, and resolveScheduleWall turns date
 * and time back into an instant, so a daily job keeps its local hour across clock changes.
 * Interval jobs skip the wall clock and count elapsed time from their previous slot.
 * nextScheduleRun repeats the range checks it depends on instead of relying on validateScheduleJob
 * having run.
 */
#include "scheduler/jobs.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "base/text.h"

namespace tv::scheduler {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMachineZoneEntry = "localtime";

// Reads a count of seconds since 1970 as calendar fields, with no zone applied. The floor rounds
// towards the past, so the time of day stays non-negative before 1970 too: -1 gives 23:59:59 on 31
// December 1969.
Time::Civil civilOfSeconds(int64_t local_sec) {
  const auto tp = date::sys_seconds(std::chrono::seconds(local_sec));
  const auto day = date::floor<date::days>(tp);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> hms(tp - day);
  return Time::Civil{static_cast<int>(ymd.year()),         static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                     static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

// The date `days` after the civil date (calendar arithmetic).
Time::Civil addDays(const Time::Civil& c, int64_t days) {
  // Going through a day number lets month and year ends roll over: 31 January plus 1 is 1
  // February. Adding 24 hours to an instant instead would shift the local hour on days when the
  // clock changes.
  const int64_t d = Time::daysFromCivil(c.year, c.month, c.day) + days;
  Time::Civil out = civilOfSeconds(d * 86400);
  out.hour = c.hour;
  out.minute = c.minute;
  return out;
}

// Sunday is 0 and Saturday 6, the numbering that job.weekday is compared with.
int weekdayOf(const Time::Civil& c) {
  return static_cast<int>(
      date::weekday(date::sys_days(date::days(Time::daysFromCivil(c.year, c.month, c.day)))).c_encoding());
}

}  // namespace

// Adds the offset in force at that very instant, so readings on either side of a clock change
// differ correctly. At UTC+7, unix time 0 reads 07:00.
Time::Civil ScheduleZone::wall(const Time& t) const {
  if (tz_ == nullptr) return civilOfSeconds(t.unix());
  const auto info = tz_->get_info(date::sys_seconds(std::chrono::seconds(t.unix())));
  return civilOfSeconds(t.unix() + info.offset.count());
}

Time ScheduleZone::fromWall(int year, int month, int day, int hour, int minute) const {
  // The reading is first counted as if it were UTC, then the zone's offset is taken off: 07:00 on
  // 1 January 1970 at UTC+7 is 25200 - 25200 = 0.
  const int64_t local = Time::daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  if (tz_ == nullptr) return Time::fromUnix(local);
  const auto lt = date::local_seconds(std::chrono::seconds(local));
  const auto info = tz_->get_info(lt);
  // A reading in a gap takes the offset before it, one in a fold the earlier.
  return Time::fromUnix(local - info.first.offset.count());
}

Result<ScheduleZone> loadScheduleZone(std::string_view name) {
  if (name == "UTC") return ScheduleZone();
  if (name.empty() || name == kMachineZoneEntry) return fail(Error(fmt::format("unknown time zone {}", name)));
  try {
    // The loaded list only: the name is compared with its entries, never
    // opened, so a path-like name is simply not there.
    const date::time_zone* tz = date::locate_zone(name);
    // Reads the zone's file now, so a file that cannot be read is an
    // unknown zone here and never a throw inside a later computation.
    (void)tz->get_info(date::sys_seconds{});
    // The zone object still belongs to the date library's database; ScheduleZone only keeps the
    // pointer and never frees it.
    return ScheduleZone(tz);
  } catch (const std::exception&) {
    // locate_zone reports an unknown name by throwing; here that becomes an ordinary error result.
    return fail(Error(fmt::format("unknown time zone {}", name)));
  }
}

Error validateScheduleClock(int64_t hour, int64_t minute) {
  // The unsigned cast turns a negative value into a huge one, so a single comparison per field
  // refuses both -1 and 24.
  if (static_cast<uint64_t>(hour) > 23 || static_cast<uint64_t>(minute) > 59) return Error("giờ chạy không hợp lệ");
  return {};
}

Error validateScheduleJob(const Time& now, const store::ScheduleJob& job) {
  const bool has_account = !trimSpace(job.zalo_account_id).empty();
  const bool has_thread = !trimSpace(job.zalo_thread_id).empty();
  // Both or neither: a Zalo target needs the account as well as the thread.
  if (has_account != has_thread) return Error("đích Zalo phải có cả tài khoản và hội thoại");
  if (has_account && job.action_mode != "isolated")
    return Error("lịch gửi Zalo phải dùng Chạy ẩn để lấy nội dung trả lời");
  const std::string_view name = trimSpace(job.name);
  if (name.empty()) return Error("tên lịch không được để trống");
  // The name is limited in code points but the prompt below in bytes, so accented letters cost the
  // prompt more than one each.
  if (runeCount(name) > kScheduleNameMax) return Error(fmt::format("tên lịch dài quá {} ký tự", kScheduleNameMax));
  if (Error e = checkShownName(name, "tên lịch"); !e.ok()) return e;
  if (trimSpace(job.target_sid).empty()) return Error("chưa chọn cuộc chat đích");
  const std::string_view prompt = trimSpace(job.prompt);
  if (prompt.empty()) return Error("prompt không được để trống");
  if (prompt.size() > kSchedulePromptMax) return Error(fmt::format("prompt lớn quá {} byte", kSchedulePromptMax));
  if (job.action_mode != "inject" && job.action_mode != "isolated") return Error("kiểu chạy không hợp lệ");
  const std::string_view zone = trimSpace(job.timezone);
  if (zone.empty()) return Error("múi giờ không được để trống");
  if (zone == "Local") return Error("múi giờ Local phụ thuộc máy; hãy chọn UTC hoặc tên IANA");
  // The zone is loaded only to prove that it can be; the result is dropped.
  if (!loadScheduleZone(zone)) return Error(fmt::format("múi giờ {} không hợp lệ", quote(zone)));
  if (job.schedule_kind == "once") {
    // A time equal to now is refused, matching nextScheduleRun, which only returns instants
    // strictly after now.
    if (!job.once_at || *job.once_at <= now) return Error("thời điểm chạy một lần phải ở tương lai");
  } else if (job.schedule_kind == "daily") {
    return validateScheduleClock(job.at_hour, job.at_minute);
  } else if (job.schedule_kind == "weekly") {
    if (job.weekday < 0 || job.weekday > 6) return Error("thứ trong tuần không hợp lệ");
    return validateScheduleClock(job.at_hour, job.at_minute);
  } else if (job.schedule_kind == "interval") {
    if (job.interval_sec < kScheduleIntervalMin || job.interval_sec > kScheduleIntervalMax)
      return Error(fmt::format("khoảng lặp phải từ {} đến {} giây", kScheduleIntervalMin, kScheduleIntervalMax));
  } else {
    return Error("kiểu lịch không hợp lệ");
  }
  return {};
}

// Compares from the year down to the minute, and the first difference decides. Seconds are left
// out, so 08:00:30 equals 08:00.
int compareWallMinute(const Time::Civil& a, const Time::Civil& b) {
  const int av[] = {a.year, a.month, a.day, a.hour, a.minute};
  const int bv[] = {b.year, b.month, b.day, b.hour, b.minute};
  for (int i = 0; i < 5; ++i) {
    if (av[i] < bv[i]) return -1;
    if (av[i] > bv[i]) return 1;
  }
  return 0;
}

Time resolveScheduleWall(int year, int month, int day, int hour, int minute, const ScheduleZone& zone) {
  const Time::Civil target{year, month, day, hour, minute, 0};
  const int64_t t0 = Time::daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  std::optional<Time> after;
  Time::Civil after_wall{};
  // Scans real instants a minute at a time. UTC offsets stay well within a day, so the window
  // around t0 holds the target's instant. Going upwards makes the first match the earlier one when
  // a reading occurs twice.
  for (int64_t t = t0 - 36 * 3600; t <= t0 + 72 * 3600; t += 60) {
    const Time at = Time::fromUnix(t);
    const Time::Civil w = zone.wall(at);
    const int c = compareWallMinute(w, target);
    if (c == 0) return at;
    // Keeps the smallest reading later than the target for the case of no match. If the clock
    // jumps from 02:00 to 03:00, a target of 02:30 never appears and 03:00 is chosen.
    if (c > 0 && (!after || compareWallMinute(w, after_wall) < 0)) {
      after = at;
      after_wall = w;
    }
  }
  if (after) return *after;
  return zone.fromWall(year, month, day, hour, minute);
}

Result<std::optional<Time>> nextScheduleRun(const Time& now, const store::ScheduleJob& job) {
  auto zone = loadScheduleZone(job.timezone);
  if (!zone) return fail(Error(fmt::format("load timezone {}: {}", quote(job.timezone), zone.error().message())));
  // The date must be the zone's own: at 20:00 UTC on the 1st, a UTC+7 job is already on the 2nd.
  const Time::Civil today = zone->wall(now);
  auto at = [&](const Time::Civil& date) {
    return resolveScheduleWall(date.year, date.month, date.day, static_cast<int>(job.at_hour),
                               static_cast<int>(job.at_minute), *zone);
  };
  if (job.schedule_kind == "once") {
    if (job.once_at && *job.once_at > now) return std::optional<Time>(*job.once_at);
    return std::optional<Time>();
  }
  if (job.schedule_kind == "daily") {
    if (Error e = validateScheduleClock(job.at_hour, job.at_minute); !e.ok()) return fail(e);
    const Time first = at(today);
    // A time equal to now counts as passed, so a job computed at its own minute moves on to
    // tomorrow instead of firing twice.
    if (first > now) return std::optional<Time>(first);
    return std::optional<Time>(at(addDays(today, 1)));
  }
  if (job.schedule_kind == "weekly") {
    if (job.weekday < 0 || job.weekday > 6) return fail(Error(fmt::format("invalid weekday {}", job.weekday)));
    if (Error e = validateScheduleClock(job.at_hour, job.at_minute); !e.ok()) return fail(e);
    // Days until the wanted weekday, 0 to 6; the +7 keeps the remainder non-negative. From
    // Wednesday (3) to Monday (1): (1 - 3 + 7) % 7 = 5.
    const int64_t ahead = (job.weekday - weekdayOf(today) + 7) % 7;
    const Time::Civil day = addDays(today, ahead);
    const Time first = at(day);
    if (first > now) return std::optional<Time>(first);
    // Reached when the wanted day is today and its time has passed, so the run falls one calendar
    // week later.
    return std::optional<Time>(at(addDays(day, 7)));
  }
  if (job.schedule_kind == "interval") {
    // The lower bound also keeps the division below from dividing by zero.
    if (job.interval_sec < kScheduleIntervalMin || job.interval_sec > kScheduleIntervalMax)
      return fail(Error(fmt::format("invalid interval {}", job.interval_sec)));
    const std::chrono::nanoseconds period = std::chrono::seconds(job.interval_sec);
    if (!job.next_run_at) return std::optional<Time>(now.add(period));
    const Time p = *job.next_run_at;
    if (p > now) return std::optional<Time>(p);
    // Skips missed slots but stays on the original grid. With a slot at 10:00, a period of 3600 s
    // and now 12:30, 9000 / 3600 = 2, so k = 3 and the run is at 13:00. The +1 also moves past a
    // slot that equals now.
    const int64_t k = now.sub(p).count() / period.count() + 1;
    return std::optional<Time>(p.add(period * k));
  }
  return fail(Error(fmt::format("unknown schedule kind {}", quote(job.schedule_kind))));
}

std::optional<Time> nextScheduleRetry(const Time& scheduled, const Time& now) {
  const Time deadline = scheduled.add(1h);
  const Time retry = now.add(5min);
  // The retry itself must fall within the hour: for a run due at 08:00, a try at 08:55 gives
  // 09:00, while one at 08:56 gives none.
  if (now < deadline && retry <= deadline) return retry;
  return std::nullopt;
}

}  // namespace tv::scheduler
