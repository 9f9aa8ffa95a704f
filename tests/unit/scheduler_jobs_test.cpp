// The rules of a schedule job and its next run over the system's zone
// database: the validation messages in their order, daily, weekly, interval
// and once runs in real zones (a spring-forward gap, a fall-back fold), and
// the busy retry window.
#include <gtest/gtest.h>

#include "scheduler/jobs.h"
#include "support/assert_ok.h"

namespace tv::scheduler {
namespace {

using namespace std::chrono_literals;

// Parses a test time to UTC. A bad literal marks the test as failed and gives the zero Time, so
// the caller runs on instead of reading an empty result.
Time at(std::string_view rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? t->utc() : Time();
}

// A job that passes every rule: daily at 09:00 UTC, inject mode, no Zalo target. Cases change a
// copy of it, so a refusal can be traced to the fields they touch.
store::ScheduleJob validJob() {
  store::ScheduleJob j;
  j.name = "báo cáo";
  j.target_sid = "1234";
  j.enabled = true;
  j.schedule_kind = "daily";
  j.action_mode = "inject";
  j.at_hour = 9;
  j.timezone = "UTC";
  j.prompt = "tóm tắt hôm nay";
  return j;
}

// One change to the valid job and the exact message it must bring.
struct ValidationCase {
  const char* what;
  std::function<void(store::ScheduleJob&)> change;
  std::string want;  // "" accepted
};

// Checks the order of the rules as well as their bounds. The first refused case also blanks the
// name, yet the Zalo message is expected, so that pair is checked before the name. The fixed now
// makes the "once" cases independent of the clock.
TEST(ScheduleValidation, EachRuleAndItsBounds) {
  const Time now = at("2026-03-10T08:00:00Z");
  const std::vector<ValidationCase> cases = {
      {"valid", [](auto&) {}, ""},
      {"account without thread", [](auto& j) { j.zalo_account_id = "acc"; j.name = ""; },
       "đích Zalo phải có cả tài khoản và hội thoại"},
      {"thread without account", [](auto& j) { j.zalo_thread_id = "t"; }, "đích Zalo phải có cả tài khoản và hội thoại"},
      {"zalo with inject",
       [](auto& j) {
         // Both halves of the target are set, so the pairing rule passes and the inject mode
         // inherited from validJob is what gets refused.
         j.zalo_account_id = "acc";
         j.zalo_thread_id = "t";
       },
       "lịch gửi Zalo phải dùng Chạy ẩn để lấy nội dung trả lời"},
      {"zalo with isolated",
       [](auto& j) {
         j.zalo_account_id = "acc";
         j.zalo_thread_id = "t";
         // The one difference from the case above, which shows that the mode alone decided it.
         j.action_mode = "isolated";
       },
       ""},
      {"blank name", [](auto& j) { j.name = "   "; }, "tên lịch không được để trống"},
      {"80 two-byte characters", [](auto& j) {
         // 160 bytes but 80 characters: the name limit counts characters, while the prompt limit
         // further down counts bytes.
         j.name.clear();
         for (int i = 0; i < 80; ++i) j.name += "é";
       }, ""},
      {"81 characters", [](auto& j) { j.name = std::string(81, 'a'); }, "tên lịch dài quá 80 ký tự"},
      {"an escape in the name", [](auto& j) { j.name = "a\x1b[2Jb"; }, "tên lịch chứa ký tự ẩn (U+001B)"},
      {"a bell in the name", [](auto& j) { j.name = "ding\x07"; }, "tên lịch chứa ký tự ẩn (U+0007)"},
      {"a zero-width space in the name", [](auto& j) { j.name = "a\u200bb"; }, "tên lịch chứa ký tự ẩn (U+200B)"},
      {"no target", [](auto& j) { j.target_sid = " "; }, "chưa chọn cuộc chat đích"},
      {"prompt of spaces", [](auto& j) { j.prompt = " \n\t "; }, "prompt không được để trống"},
      {"prompt 32768 bytes", [](auto& j) { j.prompt = std::string(32768, 'p'); }, ""},
      {"prompt 32769 bytes", [](auto& j) { j.prompt = std::string(32769, 'p'); }, "prompt lớn quá 32768 byte"},
      {"mode case", [](auto& j) { j.action_mode = "Inject"; }, "kiểu chạy không hợp lệ"},
      {"no zone", [](auto& j) { j.timezone = ""; }, "múi giờ không được để trống"},
      {"Local", [](auto& j) { j.timezone = "Local"; }, "múi giờ Local phụ thuộc máy; hãy chọn UTC hoặc tên IANA"},
      {"unknown zone", [](auto& j) { j.timezone = "Mars/Base"; }, "múi giờ \"Mars/Base\" không hợp lệ"},
      {"path-like zone", [](auto& j) { j.timezone = "../x"; }, "múi giờ \"../x\" không hợp lệ"},
      {"absolute path", [](auto& j) { j.timezone = "/usr/share/zoneinfo/UTC"; },
       "múi giờ \"/usr/share/zoneinfo/UTC\" không hợp lệ"},
      {"machine zone entry", [](auto& j) { j.timezone = "localtime"; }, "múi giờ \"localtime\" không hợp lệ"},
      {"zone spelled otherwise", [](auto& j) { j.timezone = "europe/berlin"; }, "múi giờ \"europe/berlin\" không hợp lệ"},
      {"real zone", [](auto& j) { j.timezone = "Asia/Ho_Chi_Minh"; }, ""},
      {"hour 24", [](auto& j) { j.at_hour = 24; }, "giờ chạy không hợp lệ"},
      {"minute 60", [](auto& j) { j.at_minute = 60; }, "giờ chạy không hợp lệ"},
      {"negative minute", [](auto& j) { j.at_minute = -1; }, "giờ chạy không hợp lệ"},
      {"weekday -1", [](auto& j) { j.schedule_kind = "weekly"; j.weekday = -1; }, "thứ trong tuần không hợp lệ"},
      {"weekday 7", [](auto& j) { j.schedule_kind = "weekly"; j.weekday = 7; }, "thứ trong tuần không hợp lệ"},
      {"weekly clock", [](auto& j) { j.schedule_kind = "weekly"; j.weekday = 6; j.at_hour = 24; },
       "giờ chạy không hợp lệ"},
      {"interval 59", [](auto& j) { j.schedule_kind = "interval"; j.interval_sec = 59; },
       "khoảng lặp phải từ 60 đến 2592000 giây"},
      {"interval 60", [](auto& j) { j.schedule_kind = "interval"; j.interval_sec = 60; }, ""},
      {"interval 30 days", [](auto& j) { j.schedule_kind = "interval"; j.interval_sec = 2592000; }, ""},
      {"interval beyond", [](auto& j) { j.schedule_kind = "interval"; j.interval_sec = 2592001; },
       "khoảng lặp phải từ 60 đến 2592000 giây"},
      {"once in the past, disabled",
       [now](auto& j) {
         j.schedule_kind = "once";
         // Being disabled does not excuse a job from the future-time rule.
         j.enabled = false;
         // With the cases at now and one second ahead, this brackets a strict bound: now itself is
         // refused, now plus 1 s is accepted.
         j.once_at = now.add(-1s);
       },
       "thời điểm chạy một lần phải ở tương lai"},
      {"once now", [now](auto& j) { j.schedule_kind = "once"; j.once_at = now; }, "thời điểm chạy một lần phải ở tương lai"},
      {"once without time", [](auto& j) { j.schedule_kind = "once"; }, "thời điểm chạy một lần phải ở tương lai"},
      {"once ahead", [now](auto& j) { j.schedule_kind = "once"; j.once_at = now.add(1s); }, ""},
      {"unknown kind", [](auto& j) { j.schedule_kind = "Daily"; }, "kiểu lịch không hợp lệ"},
  };
  for (const ValidationCase& c : cases) {
    // A fresh job for each case, so no change leaks into the next.
    store::ScheduleJob j = validJob();
    c.change(j);
    Error e = validateScheduleJob(now, j);
    if (c.want.empty())
      EXPECT_TRUE(e.ok()) << c.what << ": " << e.message();
    else
      EXPECT_EQ(e.message(), c.want) << c.what;
  }
}

// A job's clock fields, the moment asked about and the expected run, both in UTC. Weekday 0 is
// Sunday; the daily cases fill it with 0 as well, where it has no bearing.
struct NextCase {
  const char* what;
  const char* zone;
  std::string kind;
  int hour, minute, weekday;
  const char* now;
  const char* want;  // nullptr: no next run
};

// The next run is strictly after now: 09:00 in UTC+7 is 02:00Z, and asking at exactly 02:00Z gives
// the following day. A time inside a gap moves to the first minute after it, so 02:30 in Berlin
// becomes 03:00 summer time, 01:00Z. In a fold the first occurrence counts: 01:30 in New York is
// 05:30Z, and at 06:10Z the second one at 06:30Z is passed over for the next day.
TEST(ScheduleNextRun, ClockKindsInRealZones) {
  const std::vector<NextCase> cases = {
      // UTC+7 all year.
      {"before today's time", "Asia/Ho_Chi_Minh", "daily", 9, 0, 0, "2026-03-10T01:59:00Z", "2026-03-10T02:00:00Z"},
      {"exactly today's time", "Asia/Ho_Chi_Minh", "daily", 9, 0, 0, "2026-03-10T02:00:00Z", "2026-03-11T02:00:00Z"},
      // Berlin springs forward from 02:00 to 03:00 on 2026-03-29.
      {"in the gap", "Europe/Berlin", "daily", 2, 30, 0, "2026-03-28T23:00:00Z", "2026-03-29T01:00:00Z"},
      {"the day after the gap", "Europe/Berlin", "daily", 2, 30, 0, "2026-03-29T12:00:00Z", "2026-03-30T00:30:00Z"},
      // New York falls back from 02:00 EDT to 01:00 EST on 2026-11-01.
      {"the first 01:30 of the fold", "America/New_York", "daily", 1, 30, 0, "2026-11-01T04:00:00Z",
       "2026-11-01T05:30:00Z"},
      {"between the two 01:30s", "America/New_York", "daily", 1, 30, 0, "2026-11-01T06:10:00Z",
       "2026-11-02T06:30:00Z"},
      // 2026-12-16 is a Wednesday (3).
      {"weekly later today", "UTC", "weekly", 10, 0, 3, "2026-12-16T09:00:00Z", "2026-12-16T10:00:00Z"},
      {"weekly passed today", "UTC", "weekly", 10, 0, 3, "2026-12-16T11:00:00Z", "2026-12-23T10:00:00Z"},
      {"weekly on Sunday", "UTC", "weekly", 7, 15, 0, "2026-12-16T11:00:00Z", "2026-12-20T07:15:00Z"},
      // Local date in the zone, not in UTC: 23:30Z on Tuesday is Wednesday in Ho Chi Minh City.
      {"weekly by the zone's date", "Asia/Ho_Chi_Minh", "weekly", 8, 0, 3, "2026-12-15T23:30:00Z",
       "2026-12-16T01:00:00Z"},
  };
  for (const NextCase& c : cases) {
    store::ScheduleJob j = validJob();
    j.timezone = c.zone;
    j.schedule_kind = c.kind;
    j.at_hour = c.hour;
    j.at_minute = c.minute;
    j.weekday = c.weekday;
    // now is passed in UTC; the local date and weekday have to come from the job's own zone.
    auto next = nextScheduleRun(at(c.now), j);
    // Two layers: the outer result fails for a job that cannot be scheduled, the inner optional is
    // empty when there is no further run.
    ASSERT_OK(next);
    ASSERT_TRUE(next->has_value()) << c.what;
    EXPECT_EQ(formatRFC3339(**next), c.want) << c.what;
  }
}

// Interval runs stay on the grid set by next_run_at instead of drifting with the time of the call.
// From 10:00 in steps of 3600 s, 12:30 leads to 13:00, and 12:00, itself on the grid, also leads
// to 13:00. A stored run still ahead is kept. With none stored, the count starts at now: 12:30
// gives 13:30.
TEST(ScheduleNextRun, IntervalGridAndOnce) {
  store::ScheduleJob j = validJob();
  j.schedule_kind = "interval";
  j.interval_sec = 3600;
  // A zone other than UTC, though the expected values are plain steps of elapsed seconds.
  j.timezone = "Europe/Berlin";
  struct {
    const char* next_run;
    const char* now;
    const char* want;
  } grid[] = {
      {"2026-03-10T10:00:00Z", "2026-03-10T12:30:00Z", "2026-03-10T13:00:00Z"},
      {"2026-03-10T10:00:00Z", "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z"},
      {"2026-03-10T14:00:00Z", "2026-03-10T12:30:00Z", "2026-03-10T14:00:00Z"},
      {nullptr, "2026-03-10T12:30:00Z", "2026-03-10T13:30:00Z"},
  };
  for (const auto& c : grid) {
    // A null entry stands for a job that has no stored next run.
    j.next_run_at = c.next_run ? std::optional<Time>(at(c.next_run)) : std::nullopt;
    auto next = nextScheduleRun(at(c.now), j);
    ASSERT_OK(next);
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(formatRFC3339(**next), c.want) << (c.next_run ? c.next_run : "none") << " at " << c.now;
  }

  store::ScheduleJob once = validJob();
  once.schedule_kind = "once";
  const Time now = at("2026-03-10T12:00:00Z");
  once.once_at = now;
  auto none = nextScheduleRun(now, once);
  // A once job whose time has passed is a normal result with no next run, not an error.
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value()) << "a once time equal to now has passed";
  once.once_at = now.add(2s);
  auto ahead = nextScheduleRun(now, once);
  ASSERT_OK(ahead);
  // The stored time comes back unchanged, with no rounding to the minute.
  EXPECT_EQ(**ahead, now.add(2s));
}

// nextScheduleRun makes its own checks, since these jobs never went through validateScheduleJob.
// Most texts differ from the validator's: weekday 7 reads "invalid weekday 7" here. The clock
// message is shared.
TEST(ScheduleNextRun, JobsThatCannotBeScheduled) {
  const Time now = at("2026-03-10T12:00:00Z");
  struct {
    std::function<void(store::ScheduleJob&)> change;
    std::string want;
  } cases[] = {
      {[](auto& j) { j.timezone = "Mars/Base"; }, "load timezone \"Mars/Base\": unknown time zone Mars/Base"},
      {[](auto& j) { j.at_hour = 25; }, "giờ chạy không hợp lệ"},
      {[](auto& j) { j.schedule_kind = "weekly"; j.weekday = 7; }, "invalid weekday 7"},
      {[](auto& j) { j.schedule_kind = "interval"; j.interval_sec = 59; }, "invalid interval 59"},
      {[](auto& j) { j.schedule_kind = "hourly"; }, "unknown schedule kind \"hourly\""},
  };
  for (const auto& c : cases) {
    store::ScheduleJob j = validJob();
    c.change(j);
    auto next = nextScheduleRun(now, j);
    // A broken job must give an error. An empty optional would look like a once job that is over.
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), c.want);
  }
}

// Tests the wall-clock conversion on its own, beneath the daily and weekly rules. The arguments
// are year, month, day, hour and minute.
TEST(ScheduleWall, GapAndFoldResolution) {
  auto berlin = loadScheduleZone("Europe/Berlin");
  ASSERT_OK(berlin);
  // 02:30 does not exist on this day, so it resolves to the end of the gap. That is the same
  // instant as the real 03:00 on the next line.
  EXPECT_EQ(formatRFC3339(resolveScheduleWall(2026, 3, 29, 2, 30, *berlin)), "2026-03-29T01:00:00Z");
  EXPECT_EQ(formatRFC3339(resolveScheduleWall(2026, 3, 29, 3, 0, *berlin)), "2026-03-29T01:00:00Z");
  // An ordinary summer time, two hours ahead of UTC: 12:00 becomes 10:00Z.
  EXPECT_EQ(formatRFC3339(resolveScheduleWall(2026, 7, 1, 12, 0, *berlin)), "2026-07-01T10:00:00Z");
  auto ny = loadScheduleZone("America/New_York");
  ASSERT_OK(ny);
  // 01:30 happens twice on this day; the earlier one, four hours behind UTC, is chosen.
  EXPECT_EQ(formatRFC3339(resolveScheduleWall(2026, 11, 1, 1, 30, *ny)), "2026-11-01T05:30:00Z");
  // Seconds are ignored: 01:01:00 and 01:01:59 are the same wall minute.
  EXPECT_EQ(compareWallMinute({2026, 1, 1, 1, 1, 0}, {2026, 1, 1, 1, 1, 59}), 0);
  // The date outranks the clock: midnight on the 2nd is later than 01:01 on the 1st, although its
  // hour and minute are smaller.
  EXPECT_EQ(compareWallMinute({2026, 1, 1, 1, 1, 0}, {2026, 1, 2, 0, 0, 0}), -1);
  EXPECT_EQ(compareWallMinute({2027, 1, 1, 0, 0, 0}, {2026, 12, 31, 23, 59, 0}), 1);
}

// A retry comes five minutes after now, as long as that is no later than one hour after the
// scheduled time.
TEST(ScheduleRetry, WithinOneHourOfTheScheduledTime) {
  const Time scheduled = at("2026-03-10T10:00:00Z");
  auto retry = [&](const char* now) { return nextScheduleRetry(scheduled, at(now)); };
  ASSERT_TRUE(retry("2026-03-10T10:20:00Z"));
  EXPECT_EQ(formatRFC3339(*retry("2026-03-10T10:20:00Z")), "2026-03-10T10:25:00Z");
  ASSERT_TRUE(retry("2026-03-10T10:55:00Z"));
  // The end of the window is included: 10:55 plus five minutes is exactly 11:00.
  EXPECT_EQ(formatRFC3339(*retry("2026-03-10T10:55:00Z")), "2026-03-10T11:00:00Z");
  // One minute later the retry would fall at 11:01, outside the window, so there is none.
  EXPECT_FALSE(retry("2026-03-10T10:56:00Z"));
  EXPECT_FALSE(retry("2026-03-10T11:00:00Z"));
}

}  // namespace
}  // namespace tv::scheduler
