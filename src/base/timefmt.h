// Wall-clock instants with nanosecond precision and a kept UTC offset, and
// their RFC 3339 text forms. The default value is the zero time
// 0001-01-01T00:00:00Z ("never set").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv {

class Time {
 public:
  Time() = default;  // the zero time

  static Time now();
  static Time fromUnix(int64_t sec, int64_t nsec = 0);
  static Time fromUnixNano(int64_t ns);
  static Time fromSys(std::chrono::system_clock::time_point tp);

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t unix() const { return sec_; }
  int64_t unixNano() const { return sec_ * 1000000000LL + nsec_; }
  int32_t nanos() const { return nsec_; }
  // Seconds east of UTC that the text form shows.
  int32_t offset() const { return offset_; }
  std::chrono::system_clock::time_point toSys() const;

  // The same instant shown in UTC, or with another offset.
  Time utc() const { return in(0); }
  Time in(int32_t offset_sec) const;

  Time add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds sub(const Time& other) const;

  // Instants compare by time only, whatever their offsets.
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Civil fields in the kept offset.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil civil() const;
  // Days since 1970-01-01 of a civil date (proleptic Gregorian).
  static int64_t daysFromCivil(int y, int m, int d);

  static constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec_ = 0;         // 0..999999999
  int32_t offset_ = 0;       // display offset, seconds east of UTC
};

// RFC 3339 with the shortest fraction (trailing zeros cut, none when whole),
// "Z" for UTC, else ±hh:mm. The zero time prints as 0001-01-01T00:00:00Z.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 without fraction.
std::string formatRFC3339(const Time& t);
// The store's fixed form: UTC, exactly nine fraction digits, "Z".
std::string formatFixed9(const Time& t);
// Parses RFC 3339 with 0 to 9 fraction digits and "Z" or ±hh:mm; the offset
// is kept. Error text names the input.
Result<Time> parseRFC3339(std::string_view s);

// A duration as Go's %v prints it: "15m0s", "24h0m0s", "1.5s", "250ms",
// "1.5µs", "0s", "-2h0m1s". The one form every message with a limit uses.
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace tv
