/*
 * Trims and checks requested session names, and makes a default from the clock when none is given.
 * The default path reads the local time once, asks the store for the project's names that could
 * clash, and takes the first free candidate. Nothing is reserved or stored here.
 */
#include "session/names.h"

#include <ctime>
#include <set>

#include "base/text.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

std::string cleanSessionName(std::string_view raw) {
  std::string_view name = trimSpace(raw);
  if (runeCount(name) <= kMaxSessionNameRunes) return std::string(name);
  return toValidUTF8(firstRunes(name, kMaxSessionNameRunes));
}

Error checkSessionName(std::string_view name) { return checkShownName(name, "tên cuộc chat"); }

namespace {

std::string defaultSessionBase(const Time& at) {
  auto c = at.civil();
  // Day comes before month and the year keeps two digits: 9:05 on 7 March 2025 ends in "09:05
  // 07/03/25".
  return fmt::format("TellVane {:02}:{:02} {:02}/{:02}/{:02}", c.hour, c.minute, c.day, c.month, c.year % 100);
}

// Numbering starts at 2 because the bare base counts as the first: with the base and "base 2"
// taken, the result is "base 3".
std::string firstFreeSessionName(const std::string& base, const std::set<std::string, std::less<>>& used) {
  if (!used.contains(base)) return base;
  for (int i = 2; i <= 999; ++i) {
    std::string cand = fmt::format("{} {}", base, i);
    if (!used.contains(cand)) return cand;
  }
  return base;
}

}  // namespace

std::string defaultSessionName(const Time& at, std::string_view project, const std::vector<store::Session>& sessions) {
  std::set<std::string, std::less<>> used;
  for (const auto& s : sessions) {
    if (s.project == project && !s.name.empty()) used.insert(s.name);
  }
  return firstFreeSessionName(defaultSessionBase(at), used);
}

std::string defaultSessionName(const Time& at, const std::vector<std::string>& used) {
  return firstFreeSessionName(defaultSessionBase(at), {used.begin(), used.end()});
}

Time localNow() {
  Time now = Time::now();
  std::time_t t = static_cast<std::time_t>(now.unix());
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return now;
  // tm_gmtoff is the offset in seconds at this very instant, daylight saving included: 25200 for
  // UTC+7.
  return now.in(static_cast<int32_t>(tm.tm_gmtoff));
}

std::string cleanOrDefaultSessionName(store::Store* st, std::string_view requested, std::string_view project,
                                      Logger& logger) {
  std::string_view name = trimSpace(requested);
  if (!name.empty()) return std::string(name);
  // One reading serves both the query and the name; with two, a minute passing between them would
  // check 10:59 and name 11:00.
  const Time now = localNow();
  std::vector<std::string> used;
  if (st) {
    // Only the names that could clash with this minute's default.
    auto names = store::Sessions(*st).NamesFrom(project, defaultSessionBase(now));
    if (names) {
      used = std::move(*names);
    } else {
      logger.warn("đọc danh sách cuộc chat để đặt tên mặc định", {kv("err", names.error())});
    }
  }
  return defaultSessionName(now, used);
}

}  // namespace tv::session
