/*
 * Converts between instants, held as whole seconds plus nanoseconds, and their civil, RFC 3339 and
 * Go duration texts, with integer arithmetic and no time zone database. The factories and add()
 * end in fromUnix, which keeps the nanosecond part within 0..999999999. Formatting goes through
 * civil(), which applies the kept offset before splitting the instant into days and a time of day.
 * parseRFC3339 runs the other way: checked digits, then daysFromCivil, then the offset subtracted
 * to reach the instant.
 */
#include "base/timefmt.h"

#include <ctime>

#include "base/text.h"

namespace tv {

namespace {
constexpr int64_t kNs = 1000000000LL;

// Rounds toward negative infinity, where C++ division truncates toward zero. Times before 1970
// depend on it: second -1 belongs to day -1 with remainder 86399, not to day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts from 0000-03-01 in 400-year eras of 146097 days; a year that starts in March has its leap
// day last. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, so 1 January, and
// the year 1969 goes up by one to 1970.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::string formatWith(const Time& t, int frac_mode) {  // 0: none, 1: shortest, 2: nine
  Time::Civil c = t.civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (frac_mode == 2) {
    out += fmt::format(".{:09d}", t.nanos());
  } else if (frac_mode == 1 && t.nanos() != 0) {
    // Padding to nine digits first keeps the leading zeros: 1000 ns is 000001000, cut to .000001.
    std::string f = fmt::format("{:09d}", t.nanos());
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  int32_t off = t.offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
  }
  return out;
}

// Reads exactly n ASCII digits and sets `out` only on success. A range past the end is refused, so
// callers may probe short input.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// m must be 1..12, since it indexes the table.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}
}  // namespace

// January and February count as months 10 and 11 of the year before. For 2000-03-01, era is 5 and
// doe 0, giving 730485 - 719468 = 11017.
int64_t Time::daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Time Time::now() { return fromSys(std::chrono::system_clock::now()); }

Time Time::fromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // Carries whole seconds out of nsec, in either direction: (0, -1) becomes second -1 with
  // 999999999 ns.
  sec += floorDiv(nsec, kNs);
  nsec -= floorDiv(nsec, kNs) * kNs;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::fromUnixNano(int64_t ns) { return fromUnix(0, ns); }

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnixNano(ns);
}

std::chrono::system_clock::time_point Time::toSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(unixNano())));
}

Time Time::in(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
  Time t = fromUnix(sec_, static_cast<int64_t>(nsec_) + d.count());
  // fromUnix starts with offset 0, so the kept one is copied back.
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * kNs + (nsec_ - o.nsec_));
}

Time::Civil Time::civil() const {
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string formatRFC3339Nano(const Time& t) { return formatWith(t, 1); }
std::string formatRFC3339(const Time& t) { return formatWith(t, 0); }
std::string formatFixed9(const Time& t) { return formatWith(t.utc(), 2); }

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parse time {}: not RFC 3339", quote(s))); };
  int y, mo, d, h, mi, se;
  // The four-digit read copes with short input, and the size test must come before the indexed
  // reads: 20 bytes is the shortest form, 19 plus "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  // The month is checked before daysIn uses it as an index. Second 60 is refused, so leap seconds
  // do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Scales to nine digits by padding with zeros: ".5" gives 500000000.
    for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The fields are local time, so the offset is taken away: 07:00+07:00 is 00:00 UTC.
  int64_t secs = Time::daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::fromUnix(secs, nsec).in(off);
}

namespace {

// Go's fraction form: digits without trailing zeros, after a point.
std::string goFraction(int64_t v, int digits) {
  std::string s = fmt::format("{:0{}}", v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? "" : "." + s;
}

}  // namespace

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating after adding one avoids overflow for the smallest int64_t.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return fmt::format("{}{}ns", sign, u);
  if (u < 1000000) return fmt::format("{}{}{}µs", sign, u / 1000, goFraction(static_cast<int64_t>(u % 1000), 3));
  if (u < 1000000000) {
    return fmt::format("{}{}{}ms", sign, u / 1000000, goFraction(static_cast<int64_t>(u % 1000000), 6));
  }
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  // Hours do not roll over into days, and minutes appear even at zero once there are hours: 7201 s
  // gives "2h0m1s".
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  if (secs >= 60) out += fmt::format("{}m", secs / 60 % 60);
  out += fmt::format("{}{}s", secs % 60, goFraction(static_cast<int64_t>(u % 1000000000), 9));
  return out;
}

}  // namespace tv
