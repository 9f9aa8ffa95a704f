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
constexpr std::string_view kUsagePartialNote = " Chỉ có dữ liệu một phần; transcript lớn, dòng lỗi hoặc đang ghi.";

enum class UsageLines { kEnd, kTooLong, kCancelled };

// Whether no line of `region` (complete lines, the last one perhaps
// without its line feed) is longer than the line limit.
bool usageLinesFit(std::string_view region) {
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
  size_t pos = 0;
  while (pos < data.size()) {
    const char* base = data.data();
    const void* hit = ::memmem(base + pos, data.size() - pos, marker.data(), marker.size());
    if (hit == nullptr) return usageLinesFit(data.substr(pos)) ? UsageLines::kEnd : UsageLines::kTooLong;
    const size_t at = static_cast<const char*>(hit) - base;
    const void* before = ::memrchr(base + pos, '\n', at - pos);
    const size_t start = before == nullptr ? pos : static_cast<const char*>(before) - base + 1;
    if (!usageLinesFit(data.substr(pos, start - pos))) return UsageLines::kTooLong;
    const void* after = std::memchr(base + at, '\n', data.size() - at);
    const size_t end = after == nullptr ? data.size() : static_cast<const char*>(after) - base;
    if (end - start > kUsageLineMax) return UsageLines::kTooLong;
    if (ctx->done()) return UsageLines::kCancelled;
    std::string_view l = data.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
    pos = end + 1;
  }
  return UsageLines::kEnd;
}

// A JSON integer member (absent: 0); nullopt when it is of another type.
std::optional<int64_t> usageInt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The member when it is an object or absent (null: empty); nullopt for another type.
std::optional<json> usageObject(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return json::object();
  if (!it->is_object()) return std::nullopt;
  return *it;
}

void usageFinish(UsageScan& out, UsageLines end) {
  if (end == UsageLines::kTooLong) out.partial = true;
  if (end == UsageLines::kCancelled) {
    out.cancelled = true;
    out.partial = true;
    out.tokens.reset();
  }
}

}  // namespace

UsageScan scanCodexUsage(std::string_view data, const Ctx& ctx) {
  UsageScan out;
  UsageLines end = usageMarkedLines(data, "\"token_count\"", ctx, [&](std::string_view l) {
    json rec = json::parse(l, nullptr, false);
    auto payload = rec.is_object() ? usageObject(rec, "payload") : std::nullopt;
    if (!payload) {
      out.partial = true;
      return;
    }
    auto type = payload->find("type");
    if (type != payload->end() && !type->is_string() && !type->is_null()) {
      out.partial = true;
      return;
    }
    if (type == payload->end() || !type->is_string() || *type != "token_count") return;
    auto info = usageObject(*payload, "info");
    auto total = info ? usageObject(*info, "total_token_usage") : std::nullopt;
    if (!total) {
      out.partial = true;
      return;
    }
    auto input = usageInt(*total, "input_tokens"), cached = usageInt(*total, "cached_input_tokens"),
         output = usageInt(*total, "output_tokens"), sum = usageInt(*total, "total_tokens");
    if (!input || !cached || !output || !sum) {
      out.partial = true;
      return;
    }
    if (*input < 0 || *cached < 0 || *output < 0 || *sum < 0 || *input < *cached) {
      out.partial = true;
      return;
    }
    out.tokens = ProjectTokenCounts{*input - *cached, *output, *cached, 0, *sum};
  });
  usageFinish(out, end);
  return out;
}

UsageScan scanClaudeUsage(std::string_view data, const Ctx& ctx) {
  UsageScan out;
  std::unordered_map<std::string, ProjectTokenCounts> by_id;
  bool full = false;
  UsageLines end = usageMarkedLines(data, "\"usage\"", ctx, [&](std::string_view l) {
    if (full) return;
    json rec = json::parse(l, nullptr, false);
    if (!rec.is_object()) {
      out.partial = true;
      return;
    }
    auto type = rec.find("type");
    auto side = rec.find("isSidechain");
    auto message = usageObject(rec, "message");
    if ((type != rec.end() && !type->is_string() && !type->is_null()) ||
        (side != rec.end() && !side->is_boolean() && !side->is_null()) || !message) {
      out.partial = true;
      return;
    }
    if (type == rec.end() || !type->is_string() || *type != "assistant") return;
    if (side != rec.end() && side->is_boolean() && side->get<bool>()) return;
    auto idv = message->find("id");
    if (idv != message->end() && !idv->is_string() && !idv->is_null()) {
      out.partial = true;
      return;
    }
    auto usage = message->find("usage");
    if (usage == message->end() || usage->is_null()) return;
    if (!usage->is_object()) {
      out.partial = true;
      return;
    }
    const std::string id = idv != message->end() && idv->is_string() ? idv->get<std::string>() : "";
    auto in = usageInt(*usage, "input_tokens"), o = usageInt(*usage, "output_tokens"),
         cr = usageInt(*usage, "cache_read_input_tokens"), cw = usageInt(*usage, "cache_creation_input_tokens");
    if (id.empty() || !in || !o || !cr || !cw || *in < 0 || *o < 0 || *cr < 0 || *cw < 0) {
      out.partial = true;
      return;
    }
    if (by_id.size() >= kUsageMessageIDsMax && !by_id.contains(id)) {
      full = true;
      out.partial = true;
      return;
    }
    by_id[id] = ProjectTokenCounts{*in, *o, *cr, *cw, *in + *o + *cr + *cw};
  });
  if (!by_id.empty()) {
    ProjectTokenCounts sum;
    for (const auto& [id, c] : by_id) sum.add(c);
    out.tokens = sum;
  }
  usageFinish(out, end);
  return out;
}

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
  if (budget < 1) {
    u.partial = true;
    u.note = "Đã đạt giới hạn đọc của snapshot; chọn dự án ít phiên hơn.";
    return u;
  }
  const int64_t size = st.st_size;
  const int64_t length = std::min({budget, kUsageFileMax, size});
  budget -= length;
  const int64_t offset = codex && size > length ? size - length : 0;
  if (!codex && size > length) u.partial = true;
  std::string data(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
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

Error ProjectInsightsFeature::handleProjectUsage(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto project = src_.select_project(ex.queryValue("project"));
  if (!project) return http::clientError(400, project.error().message());
  std::lock_guard<std::mutex> one(usage_mu_);
  auto sessions = store::Sessions(*src_.store).List();
  if (!sessions) return http::internalError("Không đọc được phiên", wrap(sessions.error(), "list sessions"));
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
    if (rows.size() >= kUsageSessionsMax) {
      ++omitted;
      continue;
    }
    if (ctx->done()) return Error();  // the client went away: no reply
    ProjectUsageRow row{s.id, s.name, s.agent, s.status, "", "Agent này chưa có bộ đọc thống kê token theo dự án.",
                        std::nullopt, false, ""};
    const std::string conv(trimSpace(s.claude_session_id));
    if (conv.empty()) {
      row.note = "Chưa có mã hội thoại gốc để thống kê.";
    } else if (s.agent == "claude-code" || s.agent == "codex") {
      std::string key = s.agent + "|" + conv;
      if (s.agent == "claude-code") key += "|" + s.cwd;
      if (auto first = seen.find(key); first != seen.end()) {
        row.duplicate_of = first->second;
        row.note = "Cùng hội thoại gốc với #" + first->second + "; không cộng lại.";
      } else {
        seen.emplace(key, s.id);
        SessionUsage u = readProjectSessionUsage(ctx, budget, s);
        row.source = std::move(u.source);
        row.note = std::move(u.note);
        row.partial = u.partial;
        row.tokens = u.tokens;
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
  reply["total"] = ipc::toJSON(total);
  reply["session_count"] = session_count;
  reply["covered_conversations"] = covered;
  reply["omitted_sessions"] = omitted;
  reply["note"] = kUsageNote;
  ex.writeJSON(200, reply);
  return Error();
}

}  // namespace tv::projects
