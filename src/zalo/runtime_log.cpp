/*
 * Keeps recent Zalo events in memory and shapes them for the runtime reply. A line enters through
 * add, which stamps it with local time, and leaves as part of a copy made by tail; zaloRuntimeOf
 * can wrap such a copy in the record whose field names are given by describe. The lines sit in one
 * vector behind one mutex, so writers and readers may be on different threads. At start-up
 * writeZaloStartLines fills the same log with what the vault offers.
 */
#include "zalo/runtime_log.h"

#include <ctime>
#include <iterator>

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZaloLogLine>() {
  static const RecordDesc d("ZaloLogLine", {field<&zalo::ZaloLogLine::at>("at"), field<&zalo::ZaloLogLine::kind>("kind"),
                                            field<&zalo::ZaloLogLine::thread_id>("thread_id", kOmitEmpty),
                                            field<&zalo::ZaloLogLine::text>("text")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZaloRuntime>() {
  static const RecordDesc d("ZaloRuntime", {list<&zalo::ZaloRuntime::log>("log")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

// Now, shown with the machine's own offset from UTC.
Time localNow() {
  Time now = Time::now();
  time_t secs = static_cast<time_t>(now.unix());
  struct tm tm {};
  // localtime_r fills the caller's own tm, so concurrent add calls share no buffer. tm_gmtoff
  // counts seconds east of UTC, such as 25200 for UTC+7.
  localtime_r(&secs, &tm);
  return now.in(static_cast<int32_t>(tm.tm_gmtoff));
}

}  // namespace

void ZaloLog::add(std::string_view kind, std::string_view thread_id, std::string_view text) {
  ZaloLogLine line{localNow(), std::string(kind), std::string(thread_id), std::string(text)};
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  // With 401 lines the kept range is index 1 to 400, so just the oldest line goes.
  if (lines_.size() > kZaloLogLimit) {
    // A fresh list of exactly the newest lines, so the storage never grows.
    std::vector<ZaloLogLine> kept(std::make_move_iterator(lines_.end() - kZaloLogLimit),
                                  std::make_move_iterator(lines_.end()));
    lines_ = std::move(kept);
  }
}

void ZaloLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::vector<ZaloLogLine> ZaloLog::tail(long n) const {
  std::lock_guard lock(mu_);
  std::size_t count = lines_.size();
  // The test for n >= 1 comes before the cast because a negative n would become a huge unsigned
  // count. With 10 lines, tail(3) copies indexes 7 to 9.
  if (n >= 1 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  return std::vector<ZaloLogLine>(lines_.end() - static_cast<std::ptrdiff_t>(count), lines_.end());
}

void writeZaloStartLines(ZaloLog& log, std::string_view version, const kb::KBVault& vault, Logger& logger) {
  log.add("info", "", "tellvane " + std::string(version) + " · đường Zalo: zca (Trình duyệt ẩn)");
  bool any = false;
  for (const kb::KBSpace& s : vault.spaces) {
    if (s.name == kb::kPendingSpace || s.name == kb::kReferenceSpace || !s.exists) continue;
    log.add("info", "", "kho tri thức: " + s.dir);
    any = true;
  }
  if (any) return;
  // Folders configured with no parent in common have no root: they are named.
  std::string where = vault.root;
  // Unlike the loop above, this list takes in the reference space and folders that do not exist,
  // so the message can name the places that gave nothing.
  if (where.empty()) {
    for (const kb::KBSpace& s : vault.spaces)
      if (s.name != kb::kPendingSpace) where += (where.empty() ? "" : "; ") + s.dir;
  }
  log.add("bad", "", "KHÔNG kho tri thức nào đọc được dưới " + where +
                         " — bot vẫn trả lời nhưng không có căn cứ nào. Cắm ổ, hoặc thêm trang đầu tiên.");
  logger.error("kb: không kho tri thức nào đọc được", {kv("root", vault.root), kv("origin", vault.origin)});
}

ZaloRuntime zaloRuntimeOf(std::vector<ZaloLogLine> lines) {
  ZaloRuntime out;
  if (!lines.empty()) out.log = std::move(lines);
  return out;
}

}  // namespace tv::zalo
