/*
 * Reads the parameters of a memory request and renders stored records and branch summaries as the
 * plain text an agent is given. A query built by memQueryFromURL, completed by the caller, drives
 * both the store lookup and the texts, which repeat its scope and filters. The listing puts read
 * rules first, then records up to a byte bound, then notes that tell the agent how to fetch older
 * ones. The functions keep no state and report bad or missing input through defaults or empty
 * text.
 */
#include "memory/doors.h"

#include <time.h>

#include <charconv>
#include <set>

#include "base/text.h"

namespace tv::memory {

// from_chars takes a minus sign but no plus sign or leading space, so "-5" parses and callers must
// check the range. "12a" stops before the end and a number too large for 64 bits sets an error;
// both give nothing.
std::optional<int64_t> decimalID(std::string_view text) {
  int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return id;
}

// Takes the zone offset in force at that very instant, so a summer time is shown with the summer
// offset even in winter. If the conversion fails the time is shown in UTC.
std::string agentTime(const Time& t) {
  time_t sec = static_cast<time_t>(t.unix());
  struct tm tm {};
  Time local = t.utc();
  if (::localtime_r(&sec, &tm) != nullptr) local = t.in(static_cast<int32_t>(tm.tm_gmtoff));
  Time::Civil c = local.civil();
  return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute);
}

store::MemQuery memQueryFromURL(const http::Exchange& ex) {
  store::MemQuery q;
  q.topic = trimmed(ex.queryValue("topic"));
  q.find = trimmed(ex.queryValue("find"));
  q.limit = store::kMemDefaultLimit;
  // A limit outside the range falls back to the default instead of being clamped: 5000 does not
  // become 2000.
  if (auto limit = decimalID(trimmed(ex.queryValue("limit"))); limit && *limit >= 1 && *limit <= 2000)
    q.limit = static_cast<int>(*limit);
  if (auto before = decimalID(trimmed(ex.queryValue("before"))); before && *before > 0) q.before = *before;
  return q;
}

namespace {

std::string entriesScope(const store::MemQuery& q) {
  std::string scope = q.project.empty() ? "mọi dự án" : "dự án " + quote(q.project);
  if (!q.topic.empty()) scope += ", nhánh " + quote(q.topic);
  if (!q.find.empty()) scope += ", tìm " + quote(q.find);
  return scope;
}

// Stops at the first topic that insert refuses as already seen.
bool sharesBranch(const std::vector<store::MemRecord>& records) {
  std::set<std::string> seen;
  for (const store::MemRecord& r : records)
    if (!seen.insert(r.topic).second) return true;
  return false;
}

// The title is flattened because it sits on the heading line; prompt and answer keep their line
// breaks. Empty fields leave out their label too.
void writeEntry(std::string& out, const store::MemRecord& r) {
  out += fmt::format("\n#{} · {} · {}", r.id, r.topic, agentTime(r.created_at));
  if (!r.title.empty()) out += " · " + oneLine(r.title);
  out += '\n';
  if (!r.prompt.empty()) out += "HỎI: " + r.prompt + "\n";
  if (!r.answer.empty()) out += "ĐÁP: " + r.answer + "\n";
  if (!r.tags.empty()) out += "TAG: " + r.tags + "\n";
}

}  // namespace

// With a topic in the query its rule is shown even when no record matched; otherwise the branches
// of the given records decide.
void writeMemReadRules(std::string& out, const std::vector<store::MemRecord>& records, const store::MemQuery& q,
                       const std::vector<store::MemTopic>& tree) {
  std::set<std::string> wanted;
  if (!q.topic.empty()) {
    wanted.insert(q.topic);
  } else {
    for (const store::MemRecord& r : records) wanted.insert(r.topic);
  }
  for (const store::MemTopic& t : tree) {
    std::string_view rule = trimSpace(t.read);
    if (rule.empty() || !wanted.contains(t.name)) continue;
    out += fmt::format("LUẬT ĐỌC {}: {}\n", quote(t.name), rule);
  }
}

std::string memEntriesText(const std::vector<store::MemRecord>& records, const store::MemQuery& q,
                           const std::vector<store::MemTopic>& tree) {
  std::string out;
  const std::string scope = entriesScope(q);
  writeMemReadRules(out, records, q, tree);
  if (records.empty()) {
    out += fmt::format("BỘ NHỚ ({}): KHÔNG có bản ghi nào khớp.\n", scope);
    out += "Nói thẳng với người dùng là bộ nhớ chưa có, ĐỪNG đoán.\n";
    return out;
  }
  out += fmt::format("BỘ NHỚ ({}): {} bản ghi, mới trước.\n", scope, records.size());
  // The first record is written whatever its size, so written is at least 1 below and
  // records[written - 1] exists. With 65,000 bytes so far, a 3,000-byte record still goes in whole
  // and the next one is held back.
  size_t written = 0;
  for (const store::MemRecord& r : records) {
    // The record that crosses the bound is still written whole.
    if (written > 0 && out.size() >= kMemEntriesBound) break;
    writeEntry(out, r);
    ++written;
  }
  if (sharesBranch(records))
    out += "\n— Cùng một nhánh có nhiều bản ghi. Hai bản nói TRÁI nhau thì bản MỚI HƠN thắng (danh sách này mới "
           "trước), và hãy NÓI RA điều đó kèm #id thay vì lặng lẽ chọn một bên.\n";
  // The cursor is the last record shown, not the last one fetched. If 40 of 200 fit, the agent
  // continues from the 40th id and misses none of the other 160.
  const int64_t last_id = records[written - 1].id;
  if (written < records.size()) {
    out += fmt::format(
        "\n— ĐÃ CẮT ở bản thứ {}/{} vì một lời gọi không được nuốt trọn cửa sổ ngữ cảnh. CÒN BẢN GHI CŨ HƠN, gọi lại "
        "cùng đường dẫn kèm &before={}\n",
        written, records.size(), last_id);
  } else if (q.limit > 0 && records.size() == static_cast<size_t>(q.limit)) {
    out += fmt::format("\n— CÒN BẢN GHI CŨ HƠN. Gọi lại cùng đường dẫn kèm &before={}\n", last_id);
  }
  return out;
}

// Summaries are found by branch id; the name serves the filter and the heading. The introduction
// is added with the first usable body, so the result is empty when no branch qualifies.
std::string memSnapText(const std::map<std::string, store::MemSnap>& snaps, const store::MemQuery& q,
                        const std::vector<store::MemTopic>& tree) {
  if (snaps.empty() || tree.empty()) return "";
  // Unset means no filter. If the topic cannot be split the set exists but stays empty, and no
  // branch passes.
  std::optional<std::set<std::string>> only;
  if (!q.topic.empty()) {
    only.emplace();
    if (auto names = store::splitTopics(q.topic)) only->insert(names->begin(), names->end());
  }
  std::string out;
  for (const store::MemTopic& t : tree) {
    if (!t.snap_on || t.id.empty() || (only && !only->contains(t.name))) continue;
    auto it = snaps.find(t.id);
    if (it == snaps.end()) continue;
    std::string_view body = trimSpace(it->second.body);
    if (body.empty()) continue;
    if (out.empty())
      out += "\n— SNAP: bản tóm mỗi nhánh ĐANG BIẾT GÌ, viết đè mỗi đợt ghi. Dùng để nắm bối cảnh; cần TRÍCH DẪN thì "
             "lấy từ bản ghi ở trên, vì snap không có #id.\n";
    out += "\nSNAP " + quote(t.name);
    if (!it->second.at.isZero()) out += " (cập nhật " + agentTime(it->second.at) + ")";
    out += "\n" + std::string(body) + "\n";
  }
  return out;
}

}  // namespace tv::memory
