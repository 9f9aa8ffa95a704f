// GET /project-usage: the tokens a project's Claude Code and Codex sessions
// used, as their own transcripts record them. Only lines that hold the
// agent's marker are decoded; the rest are passed over by a byte search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "projects/insights.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<projects::ProjectTokenCounts>() {
  using R = projects::ProjectTokenCounts;
  static const RecordDesc d("projectTokenCounts",
                            {field<&R::input>("input"), field<&R::output>("output"),
                             field<&R::cache_read>("cache_read"), field<&R::cache_write>("cache_write"),
                             field<&R::total>("total")});
  return d;
}

template <>
const RecordDesc& describe<projects::ProjectUsageRow>() {
  using R = projects::ProjectUsageRow;
  static const RecordDesc d("projectUsageRow",
                            {field<&R::id>("id"), field<&R::name>("name"), field<&R::agent>("agent"),
                             field<&R::status>("status"), field<&R::source>("source"), field<&R::note>("note"),
                             object<&R::tokens>("tokens", kOmitEmpty), field<&R::partial>("partial"),
                             field<&R::duplicate_of>("duplicate_of", kOmitEmpty)});
  return d;
}

}  // namespace tv::ipc

namespace tv::projects {

namespace {

using json = nlohmann::json;

constexpr std::string_view kUsageNote =
    "Snapshot hội thoại đang liên kết với session đã đăng ký; không phải hóa đơn. Claude chỉ gồm assistant chính, "
    "không gồm subagent. Không cộng hạn mức tài khoản hoặc suy tiền từ token. Đổi/reset hội thoại và xóa session có "
    "thể làm phạm vi thay đổi.";
constexpr std::string_view kUsageClaudeSource = "Claude · message.usage, gộp theo message ID";
constexpr std::string_view kUsageCodexSource = "Codex · total_token_usage gần nhất";
// Begins with a space because it is appended to another note.
constexpr std::string_view kUsagePartialNote = " Chỉ có dữ liệu một phần; transcript lớn, dòng lỗi hoặc đang ghi.";

// Why a pass over the lines stopped: the data was used up, a line was over the limit, or the
// context ended.
enum class UsageLines { kEnd, kTooLong, kCancelled };

// Whether no line of `region` (complete lines, the last one perhaps
// without its line feed) is longer than the line limit.
bool usageLinesFit(std::string_view region) {
  // Each round needs a line feed within the first kUsageLineMax + 1 bytes, so a line of exactly
  // the limit passes and one byte more fails. The loop condition keeps memchr inside the region; a
  // rest no longer than the limit cannot hold a line that is too long.
  while (region.size() > kUsageLineMax) {
    const void* nl = std::memchr(region.data(), '\n', kUsageLineMax + 1);
    if (nl == nullptr) return false;
    region.remove_prefix(static_cast<const char*>(nl) - region.data() + 1);
  }
  return true;
}

// Hands every line of `data` that holds `marker` to `line` (without its
// line feed and carriage return), in order; stops at a line over the limit
// and when `ctx` ends.
template <class F>
UsageLines usageMarkedLines(std::string_view data, std::string_view marker, const Ctx& ctx, F&& line) {
  // `pos` is at the start of a line on each round. The search jumps to the next marker and widens
  // the hit to its whole line; the lines jumped over are checked only for their length. In
  // "a\nX\n" with marker "X" the hit is at 2, the line is 2 to 3 and `pos` becomes 4.
  size_t pos = 0;
  while (pos < data.size()) {
    const char* base = data.data();
    const void* hit = ::memmem(base + pos, data.size() - pos, marker.data(), marker.size());
    if (hit == nullptr) return usageLinesFit(data.substr(pos)) ? UsageLines::kEnd : UsageLines::kTooLong;
    const size_t at = static_cast<const char*>(hit) - base;
    const void* before = ::memrchr(base + pos, '\n', at - pos);
    // The search backwards ends at `pos`, so without a line feed in between the line begins at
    // `pos` itself.
    const size_t start = before == nullptr ? pos : static_cast<const char*>(before) - base + 1;
    if (!usageLinesFit(data.substr(pos, start - pos))) return UsageLines::kTooLong;
    const void* after = std::memchr(base + at, '\n', data.size() - at);
    const size_t end = after == nullptr ? data.size() : static_cast<const char*>(after) - base;
    if (end - start > kUsageLineMax) return UsageLines::kTooLong;
    // Checked once per marked line, before it is decoded, since decoding is the costly part.
    if (ctx->done()) return UsageLines::kCancelled;
    std::string_view l = data.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    // Moving past the whole line hands it over once even if it holds the marker several times.
    // Without a final line feed `pos` ends one beyond the data, which ends the loop.
    pos = end + 1;
  }
  return UsageLines::kEnd;
}

// Call this after the tokens are set. A line that is too long keeps the counts found before it and
// marks them partial; a cancelled pass throws its counts away, which would fail if they were
// stored later.
void usageFinish(UsageScan& out, UsageLines end) {
  if (end == UsageLines::kTooLong) out.partial = true;
  if (end == UsageLines::kCancelled) {
    out.cancelled = true;
    out.partial = true;
    out.tokens.reset();
  }
}

// One value of a usage line as the walk below meets it.
struct UsageValue {
  // `kind` tells which of the members below is meaningful. kOther stands for what cannot be a
  // count, such as fractions, arrays and integers beyond int64.
  enum Kind { kNull, kBool, kInt, kString, kObject, kOther } kind = kNull;
  bool b = false;
  int64_t i = 0;
  std::string s;
  static UsageValue of(Kind k, bool b = false, int64_t i = 0, std::string s = {}) {
    UsageValue v;
    v.kind = k;
    v.b = b;
    v.i = i;
    v.s = std::move(s);
    return v;
  }
};

// Walks one JSON line without building it, handing each value met at an
// object-key path of at most `depth` keys (none inside an array) to `seen`
// with that path. The line must be one JSON object: false when it is not,
// or when it does not decode.
template <class F>
class UsageWalk final : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to `seen`, which must outlive the walk.
  UsageWalk(F& seen, size_t depth) : seen_(seen), depth_(depth) {}

  bool null() override { return value(UsageValue::of(UsageValue::kNull)); }
  bool boolean(bool v) override { return value(UsageValue::of(UsageValue::kBool, v)); }
  bool number_integer(number_integer_t v) override { return value(UsageValue::of(UsageValue::kInt, false, v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // A cast would turn 2^63 into a negative number; as kOther it makes the count bad instead.
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return value(UsageValue::of(UsageValue::kOther));
    return value(UsageValue::of(UsageValue::kInt, false, static_cast<int64_t>(v)));
  }
  bool number_float(number_float_t, const string_t&) override { return value(UsageValue::of(UsageValue::kOther)); }
  bool string(string_t& v) override {
    // Strings too deep or inside an array, such as message text, are passed over without a value
    // being made of them.
    if (!tracked()) return true;
    return value(UsageValue::of(UsageValue::kString, false, 0, std::move(v)));
  }
  bool binary(binary_t&) override { return value(UsageValue::of(UsageValue::kOther)); }
  bool start_object(std::size_t) override {
    if (frames_.empty() && top_seen_) return false;
    // Reported before the new frame is pushed, so the path is that of the key holding the object.
    // The outermost object has no key and is not reported; a path given to `seen` therefore has at
    // least one element.
    if (!frames_.empty() && tracked()) seen_(path_, UsageValue::of(UsageValue::kObject));
    top_seen_ = true;
    // frames_ and path_ grow and shrink together, one entry for each open object or array. The
    // empty path entry is filled by key() before a value in the object arrives.
    frames_.push_back(false);
    path_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Keys that are too deep or inside an array are not stored; tracked() is false there, so their
    // stale entry is never handed on.
    if (frames_.size() <= depth_ && inObjects()) path_.back() = std::move(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    path_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty()) return false;
    // The array itself is reported as kOther, so a list where an object or a count is expected can
    // be told as bad. Its elements are not reported, because its frame makes inObjects() false.
    if (tracked()) seen_(path_, UsageValue::of(UsageValue::kOther));
    frames_.push_back(true);
    path_.emplace_back();
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    path_.pop_back();
    return true;
  }
  // Returning false ends the parse, so a broken line gives false from usageWalk rather than an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool inObjects() const { return std::find(frames_.begin(), frames_.end(), true) == frames_.end(); }
  // A value here has a path of object keys, at most `depth_` deep.
  bool tracked() const { return !frames_.empty() && frames_.size() <= depth_ && inObjects(); }
  bool value(UsageValue v) {
    if (frames_.empty()) return false;  // the line is no object
    if (tracked()) seen_(path_, v);
    return true;
  }

  F& seen_;
  size_t depth_;
  std::vector<bool> frames_;  // true: an array
  std::vector<std::string> path_;
  bool top_seen_ = false;
};

// Walks `line`; false when it is no JSON object.
template <class F>
bool usageWalk(std::string_view line, size_t depth, F& seen) {
  UsageWalk<F> walk(seen, depth);
  // The last argument is strict mode: further text after the JSON value makes the line fail.
  return json::sax_parse(line.begin(), line.end(), &walk, json::input_format_t::json, true);
}

bool usagePath(const std::vector<std::string>& path, std::initializer_list<std::string_view> want) {
  // The size comparison must come first, since std::equal reads as many elements of `want` as
  // `path` has.
  return path.size() == want.size() && std::equal(path.begin(), path.end(), want.begin());
}

// A count of the usage objects: null reads 0; anything but an integer is bad.
bool usageCount(const UsageValue& v, int64_t& out) {
  // `out` is left as it was, which is 0 unless the same key came earlier in the line.
  if (v.kind == UsageValue::kNull) return true;
  if (v.kind != UsageValue::kInt) return false;
  out = v.i;
  return true;
}

}  // namespace

// Each good record replaces the one before, so the last one in the data stands and nothing is
// summed. A line that cannot be used sets `partial` but leaves the earlier counts in place.
UsageScan scanCodexUsage(std::string_view data, const Ctx& ctx) {
  UsageScan out;
  UsageLines end = usageMarkedLines(data, "\"token_count\"", ctx, [&](std::string_view l) {
    bool bad = false, token_count = false;
    int64_t input = 0, cached = 0, output = 0, sum = 0;
    auto seen = [&](const std::vector<std::string>& path, const UsageValue& v) {
      // path[0] exists for each reported value. What lies outside the payload is ignored and
      // cannot make the line bad.
      if (path[0] != "payload") return;
      const bool object_or_null = v.kind == UsageValue::kObject || v.kind == UsageValue::kNull;
      if (path.size() == 1 || usagePath(path, {"payload", "info"}) ||
          usagePath(path, {"payload", "info", "total_token_usage"})) {
        if (!object_or_null) bad = true;
      } else if (usagePath(path, {"payload", "type"})) {
        if (v.kind == UsageValue::kString)
          token_count = v.s == "token_count";
        else if (v.kind != UsageValue::kNull)
          bad = true;
      } else if (path.size() == 4 && path[1] == "info" && path[2] == "total_token_usage") {
        int64_t* field = path[3] == "input_tokens"          ? &input
                         : path[3] == "cached_input_tokens" ? &cached
                         : path[3] == "output_tokens"       ? &output
                         : path[3] == "total_tokens"        ? &sum
                                                            : nullptr;
        // Unknown keys in the usage object have no field and are ignored whatever their type.
        if (field && !usageCount(v, *field)) bad = true;
      }
    };
    // A depth of 4 is just enough for payload.info.total_token_usage and a count in it.
    if (!usageWalk(l, 4, seen) || bad) {
      out.partial = true;
      return;
    }
    // The marker is only a byte search and can sit elsewhere in the line; payload.type decides
    // whether this is a count record.
    if (!token_count) return;
    // Cached input is a part of the input, so a record with more cached than input would give a
    // negative figure below.
    if (input < 0 || cached < 0 || output < 0 || sum < 0 || input < cached) {
      out.partial = true;
      return;
    }
    // Input 1000 with 800 cached, output 50 and total 1050 becomes input 200, cache read 800,
    // output 50. The total is kept as recorded; there is no figure for cache writes.
    out.tokens = ProjectTokenCounts{input - cached, output, cached, 0, sum};
  });
  usageFinish(out, end);
  return out;
}

// Collects the counts by message id and sums them at the end. Unlike the Codex records these are
// per message, so lines lost from the data are missing from the sum.
UsageScan scanClaudeUsage(std::string_view data, const Ctx& ctx) {
  UsageScan out;
  std::unordered_map<std::string, ProjectTokenCounts> by_id;
  bool full = false;
  UsageLines end = usageMarkedLines(data, "\"usage\"", ctx, [&](std::string_view l) {
    // Once full, the remaining lines are not decoded, so later lines of known ids are not taken up
    // either.
    if (full) return;
    bool bad = false, assistant = false, side = false, has_usage = false;
    std::string id;
    ProjectTokenCounts c;
    auto seen = [&](const std::vector<std::string>& path, const UsageValue& v) {
      if (path.size() == 1) {
        if (path[0] == "type") {
          if (v.kind == UsageValue::kString)
            assistant = v.s == "assistant";
          else if (v.kind != UsageValue::kNull)
            bad = true;
        } else if (path[0] == "isSidechain") {
          if (v.kind == UsageValue::kBool)
            side = v.b;
          else if (v.kind != UsageValue::kNull)
            bad = true;
        } else if (path[0] == "message") {
          if (v.kind != UsageValue::kObject && v.kind != UsageValue::kNull) bad = true;
        }
        return;
      }
      if (path[0] != "message") return;
      if (path.size() == 2 && path[1] == "id") {
        if (v.kind == UsageValue::kString)
          id = v.s;
        else if (v.kind != UsageValue::kNull)
          bad = true;
      } else if (path.size() == 2 && path[1] == "usage") {
        if (v.kind == UsageValue::kObject)
          has_usage = true;
        else if (v.kind != UsageValue::kNull)
          bad = true;
      } else if (path.size() == 3 && path[1] == "usage") {
        int64_t* field = path[2] == "input_tokens"                  ? &c.input
                         : path[2] == "output_tokens"               ? &c.output
                         : path[2] == "cache_read_input_tokens"     ? &c.cache_read
                         : path[2] == "cache_creation_input_tokens" ? &c.cache_write
                                                                    : nullptr;
        if (field && !usageCount(v, *field)) bad = true;
      }
    };
    // A depth of 3 reaches message.usage and its counts; objects nested deeper inside the usage
    // are not read.
    if (!usageWalk(l, 3, seen) || bad) {
      out.partial = true;
      return;
    }
    // Not an error: other records, sidechain messages and messages without usage are left out
    // without marking the result partial.
    if (!assistant || side || !has_usage) return;
    if (id.empty() || c.input < 0 || c.output < 0 || c.cache_read < 0 || c.cache_write < 0) {
      out.partial = true;
      return;
    }
    // At the limit a known id can still be updated; the first new one ends the collecting.
    if (by_id.size() >= kUsageMessageIDsMax && !by_id.contains(id)) {
      full = true;
      out.partial = true;
      return;
    }
    c.total = c.input + c.output + c.cache_read + c.cache_write;
    // Replaces, does not add: two lines of one message with output 1 and then 120 count 120, not
    // 121.
    by_id[id] = c;
  });
  // With no message found the tokens stay unset, so the caller can tell "nothing recorded" from a
  // count of 0.
  if (!by_id.empty()) {
    ProjectTokenCounts sum;
    for (const auto& [id, c] : by_id) sum.add(c);
    out.tokens = sum;
  }
  // Comes after the sum is stored, so that a cancelled pass can clear it.
  usageFinish(out, end);
  return out;
}

// Finds, opens and reads one transcript within the budget and scans it. Each way of failing
// returns a note and no tokens, so the caller can show the row all the same.
SessionUsage ProjectInsightsFeature::readProjectSessionUsage(const Ctx& ctx, int64_t& budget, const store::Session& s) {
  SessionUsage u;
  const bool codex = s.agent == "codex";
  const std::string conv(trimSpace(s.claude_session_id));
  if (!plainConversationID(conv)) {
    u.note = "Mã hội thoại không hợp lệ.";
    return u;
  }
  const std::string path = src_.conversation_file(s.agent, s.cwd, conv);
  if (!codex && path.empty()) {
    u.note = "Không xác định được nguồn transcript.";
    return u;
  }
  // Set before the file is opened, so a row whose transcript cannot be read still names the kind
  // of source.
  u.source = codex ? kUsageCodexSource : kUsageClaudeSource;
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    u.note = "Chưa đọc được transcript gốc.";
    return u;
  }
  struct UsageFd {
    int fd;
    ~UsageFd() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    u.note = "Nguồn không phải file thường.";
    return u;
  }
  // With the budget used up by earlier sessions the row is marked partial instead of being shown
  // as a session without usage.
  if (budget < 1) {
    u.partial = true;
    u.note = "Đã đạt giới hạn đọc của snapshot; chọn dự án ít phiên hơn.";
    return u;
  }
  const int64_t size = st.st_size;
  // With the whole budget of 64 MiB left, a 10 MiB file gives a length of 8 MiB and leaves 56 MiB.
  // The budget is lowered by the planned length, even if the read then yields less.
  const int64_t length = std::min({budget, kUsageFileMax, size});
  budget -= length;
  // Codex needs the last record, so the end of the file is read: offset 2 MiB for 10 MiB. Claude
  // Code is summed from the start, so there a file longer than the length read is partial at once.
  // The first line of a Codex tail may be cut; if it holds the marker it does not decode and marks
  // the scan partial.
  const int64_t offset = codex && size > length ? size - length : 0;
  if (!codex && size > length) u.partial = true;
  std::string data(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A Codex tail that fails on its first read gets its own note. Other failures fall through to
    // the break, and the bytes read so far are scanned.
    if (n < 0 && codex && offset > 0 && got == 0) {
      u.partial = true;
      u.note = "Không đọc được phần cuối transcript.";
      return u;
    }
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < data.size()) u.partial = true;  // the file shrank or failed while being read
  data.resize(got);
  UsageScan scan = codex ? scanCodexUsage(data, ctx) : scanClaudeUsage(data, ctx);
  u.partial = u.partial || scan.partial;
  // A cancelled scan has no tokens; without this return the row would say that no valid record was
  // found.
  if (scan.cancelled) {
    u.note = "Đã hủy đọc";
    return u;
  }
  u.tokens = scan.tokens;
  if (u.tokens) {
    u.note = codex ? "Input hiển thị đã trừ cache đọc từ input gốc Codex; tổng giữ số gốc."
                   : "Input mới + cache đọc + cache ghi + output; không gồm subagent.";
    if (u.partial) u.note += kUsagePartialNote;
  } else {
    u.note = "Chưa đọc được bản ghi token hợp lệ trong phạm vi đọc.";
  }
  return u;
}

// Builds one row for each session of the project up to the row limit and adds up the conversations
// that gave counts. Sessions that cannot be counted keep their row with a note, so the table shows
// what the total leaves out.
Error ProjectInsightsFeature::handleProjectUsage(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto project = src_.select_project(ex.queryValue("project"));
  if (!project) return http::clientError(400, project.error().message());
  // Waits for its turn, unlike the search, so two requests do not read transcripts at the same
  // time.
  std::lock_guard<std::mutex> one(usage_mu_);
  auto sessions = store::Sessions(*src_.store).List();
  if (!sessions) return http::internalError("Không đọc được phiên", wrap(sessions.error(), "list sessions"));
  // Newest first: the rows and the shared read budget go to the sessions updated last, and among
  // sessions with the same conversation the most recent one carries the counts.
  std::stable_sort(sessions->begin(), sessions->end(),
                   [](const store::Session& a, const store::Session& b) { return a.updated_at > b.updated_at; });
  const Ctx& ctx = ex.ctx();
  int64_t budget = kUsageBudget;
  std::vector<ProjectUsageRow> rows;
  ProjectTokenCounts total;
  int64_t session_count = 0, covered = 0, omitted = 0;
  std::map<std::string, std::string> seen;  // conversation key -> the first session's id
  for (const store::Session& s : *sessions) {
    if (s.project != project->name) continue;
    ++session_count;
    // Goes on counting past the limit: 130 sessions give 128 rows, 2 omitted and a session count
    // of 130.
    if (rows.size() >= kUsageSessionsMax) {
      ++omitted;
      continue;
    }
    if (ctx->done()) return Error();  // the client went away: no reply
    // The note set here stays only for agents without a transcript reader; the branches below
    // replace it for the others.
    ProjectUsageRow row{s.id, s.name, s.agent, s.status, "", "Agent này chưa có bộ đọc thống kê token theo dự án.",
                        std::nullopt, false, ""};
    const std::string conv(trimSpace(s.claude_session_id));
    if (conv.empty()) {
      row.note = "Chưa có mã hội thoại gốc để thống kê.";
    } else if (s.agent == "claude-code" || s.agent == "codex") {
      std::string key = s.agent + "|" + conv;
      // For Claude Code the folder is part of the key, so the same id in two folders counts as two
      // conversations. For Codex the id alone decides.
      if (s.agent == "claude-code") key += "|" + s.cwd;
      if (auto first = seen.find(key); first != seen.end()) {
        row.duplicate_of = first->second;
        row.note = "Cùng hội thoại gốc với #" + first->second + "; không cộng lại.";
      } else {
        // Recorded before the read, so a conversation that could not be read is not tried again
        // for its duplicates.
        seen.emplace(key, s.id);
        SessionUsage u = readProjectSessionUsage(ctx, budget, s);
        row.source = std::move(u.source);
        row.note = std::move(u.note);
        row.partial = u.partial;
        row.tokens = u.tokens;
        // Partial counts are added too; the row's `partial` flag is what shows it. `covered`
        // counts only conversations that gave tokens.
        if (u.tokens) {
          ++covered;
          total.add(*u.tokens);
        }
      }
    }
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json reply;
  reply["project"] = project->name;
  reply["project_id"] = project->id;
  reply["at"] = formatRFC3339Nano(Time::now().utc());
  reply["sessions"] = ipc::toJSON(rows);
  // All zeros when no conversation gave counts; `covered_conversations` being 0 tells that case
  // apart.
  reply["total"] = ipc::toJSON(total);
  reply["session_count"] = session_count;
  reply["covered_conversations"] = covered;
  reply["omitted_sessions"] = omitted;
  reply["note"] = kUsageNote;
  ex.writeJSON(200, reply);
  return Error();
}

}  // namespace tv::projects
