#include "session/claude_transcripts.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kb/paths.h"
#include "session/agent_data.h"

namespace tv::session {

namespace {

constexpr size_t kPreviewLines = 60;
constexpr size_t kPreviewLineBytes = 4u << 20;
constexpr size_t kPreviewRunes = 90;
// Claude Code puts the working folder on each line of a conversation
// ("cwd"); only its bookkeeping lines (summaries, file snapshots) lack it.
constexpr size_t kCwdLines = 1000;

std::string transcriptFolder(const std::string& root, const std::string& cwd) {
  std::string base = root.empty() ? claudeProjectsDir() : root + "/projects";
  if (base.empty()) return "";
  return base + "/" + claudeTranscriptDir(cwd);
}

std::string foldSpace(std::string_view s) {
  std::string out;
  bool inSpace = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    if (isSpaceRune(cp)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out.append(s.substr(i, len));
      inSpace = false;
    }
    i += len;
  }
  return out;
}

// The length of a rule id ("1NMVJ", "RULE2") at the start of `s`: capital
// letters and digits, up to 8; 0 when there is none.
size_t ruleIDLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && n < 8 && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= '0' && s[n] <= '9'))) ++n;
  return n;
}

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `s` after a short rule "(Follow Rule ID)" at its start; nullopt without one.
std::optional<std::string_view> afterShortRule(std::string_view s) {
  constexpr std::string_view kLead = "(Follow Rule ";
  if (!s.starts_with(kLead)) return std::nullopt;
  std::string_view rest = s.substr(kLead.size());
  size_t id = ruleIDLength(rest);
  if (id == 0 || rest.size() <= id || rest[id] != ')') return std::nullopt;
  return rest.substr(id + 1);
}

// The text of a full rule "---\nRule ID: " at the start of `s` and what
// follows it; nullopt without one.
std::optional<std::string_view> fullRuleBody(std::string_view s) {
  constexpr std::string_view kLead = "---\nRule ";
  if (!s.starts_with(kLead)) return std::nullopt;
  std::string_view rest = s.substr(kLead.size());
  size_t id = ruleIDLength(rest);
  if (id == 0 || rest.substr(id).substr(0, 2) != ": ") return std::nullopt;
  return rest.substr(id + 2);
}

// `s` without the one leading piece the daemon typed; nullopt when it starts
// with the operator's own words.
std::optional<std::string_view> dropLeadingInjection(std::string_view s, const std::vector<std::string>& injected) {
  if (auto rest = afterShortRule(s)) return *rest;
  if (auto body = fullRuleBody(s)) {
    for (const std::string& text : injected)
      if (!text.empty() && body->starts_with(text)) return body->substr(text.size());
    size_t end = body->find("\n\n");
    return end == std::string_view::npos ? std::string_view() : body->substr(end);
  }
  for (const std::string& text : injected) {
    if (text.empty() || !s.starts_with(text)) continue;
    std::string_view rest = s.substr(text.size());
    if (rest.empty() || rest.starts_with("\n\n")) return rest;
  }
  return std::nullopt;
}

// `s` without the one trailing piece the daemon typed; nullopt when none.
std::optional<std::string_view> dropTrailingInjection(std::string_view s, const std::vector<std::string>& injected) {
  for (const std::string& text : injected) {
    if (text.empty() || !s.ends_with(text)) continue;
    std::string_view before = s.substr(0, s.size() - text.size());
    if (before.ends_with("\n\n")) return before;
    // A full rule carrying the known text.
    if (size_t at = before.rfind("\n\n---\nRule "); at != std::string_view::npos) {
      auto body = fullRuleBody(before.substr(at + 2));
      if (body && body->empty()) return before.substr(0, at);
    }
  }
  if (size_t at = s.rfind("\n\n(Follow Rule "); at != std::string_view::npos) {
    auto rest = afterShortRule(s.substr(at + 2));
    if (rest && trimLeftSpace(*rest).empty()) return s.substr(0, at);
  }
  if (size_t at = s.rfind("\n\n---\nRule "); at != std::string_view::npos && fullRuleBody(s.substr(at + 2)))
    return s.substr(0, at);
  return std::nullopt;
}

// Calls `line` with each JSON object among the first `max_lines` lines of
// `file` until it returns true. A line longer than 4 MiB ends the reading.
void forTranscriptLines(const std::string& file, size_t max_lines, const std::function<bool(const nlohmann::json&)>& line) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string text;
  for (size_t n = 0; n < max_lines; ++n) {
    text.clear();
    char c;
    bool ended = false;
    while (in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      text += c;
      if (text.size() > kPreviewLineBytes) return;
    }
    if (!ended && text.empty()) return;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && line(j)) return;
    if (!ended) return;
  }
}

// A folder as the file system names it, links resolved; as written (cleaned)
// when it is not there.
std::string folderIdentity(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(folder, ec);
  return ec ? kb::cleanPath(folder) : real.string();
}

// The non-empty *.jsonl files of `dir` that `keep` accepts, newest first.
std::vector<ClaudeCandidate> candidatesOf(const std::string& dir, const std::vector<std::string>& injected,
                                          const std::function<bool(const std::string& file)>& keep) {
  std::vector<ClaudeCandidate> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
    struct stat sb {};
    if (::stat(entry.path().c_str(), &sb) != 0 || S_ISDIR(sb.st_mode) || sb.st_size <= 0) continue;
    if (keep && !keep(entry.path().string())) continue;
    ClaudeCandidate c;
    c.id = name.substr(0, name.size() - 6);
    c.mod_time = Time::fromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
    c.preview = claudeTranscriptPreview(entry.path().string(), injected);
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mod_time > b.mod_time; });
  return out;
}

}  // namespace

std::string withoutDaemonText(std::string_view typed, const std::vector<std::string>& injected) {
  std::string_view s = trimLeftSpace(typed);
  // Each pass takes one piece away, so the loop ends.
  while (auto rest = dropLeadingInjection(s, injected)) s = trimLeftSpace(*rest);
  s = trimRightSpace(s);
  while (auto rest = dropTrailingInjection(s, injected)) s = trimRightSpace(*rest);
  return std::string(s);
}

std::string claudeTranscriptDir(std::string_view cwd) {
  const std::string clean = kb::cleanPath(cwd);
  std::string out;
  for (size_t i = 0; i < clean.size();) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    size_t len = 1;
    (void)decodeRune(clean, i, len);
    out += '-';
    i += len;
  }
  return out;
}

bool plainPathElement(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

bool hasClaudeTranscript(const std::string& root, const std::string& cwd, const std::string& id) {
  if (id.empty()) return false;
  if (root.empty() && claudeDataDir().empty()) return true;
  if (!plainPathElement(id)) return false;
  struct stat sb {};
  const std::string file = transcriptFolder(root, cwd) + "/" + id + ".jsonl";
  return ::stat(file.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && sb.st_size > 0;
}

std::vector<ClaudeCandidate> claudeSessionCandidates(const std::string& root, const std::string& cwd,
                                                     const std::vector<std::string>& injected) {
  std::string dir = transcriptFolder(root, cwd);
  if (dir.empty()) return {};
  // Folders that differ only in characters the folder name turns into "-"
  // ("shop.api" and "shop-api") share one transcript folder: a conversation
  // is this folder's when it says so itself. One that names no folder is
  // nobody's for certain, and is not offered.
  const std::string here = folderIdentity(cwd);
  return candidatesOf(dir, injected, [&](const std::string& file) {
    const std::string recorded = claudeTranscriptCwd(file);
    return !recorded.empty() && folderIdentity(recorded) == here;
  });
}

std::vector<ClaudeCandidate> claudeSessionCandidatesIn(const std::string& dir, const std::vector<std::string>& injected) {
  return candidatesOf(dir, injected, nullptr);
}

std::string claudeContentText(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    auto x = item.find("text");
    if (t == item.end() || !t->is_string() || *t != "text" || x == item.end() || !x->is_string()) continue;
    const auto& text = x->get_ref<const std::string&>();
    if (!trimSpace(text).empty()) return text;
  }
  return "";
}

std::string claudeTranscriptPreview(const std::string& file, const std::vector<std::string>& injected) {
  std::string preview;
  forTranscriptLines(file, kPreviewLines, [&](const nlohmann::json& j) {
    auto type = j.find("type");
    auto msg = j.find("message");
    if (type == j.end() || !type->is_string() || *type != "user" || msg == j.end() || !msg->is_object()) return false;
    auto role = msg->find("role");
    auto content = msg->find("content");
    if (role == msg->end() || !role->is_string() || *role != "user" || content == msg->end()) return false;
    std::string text = withoutDaemonText(claudeContentText(*content), injected);
    if (text.empty() || text[0] == '<') return false;
    if (runeCount(text) > kPreviewRunes) text = std::string(trimSpace(firstRunes(text, kPreviewRunes))) + "…";
    preview = foldSpace(text);
    return true;
  });
  return preview;
}

std::string claudeTranscriptCwd(const std::string& file) {
  std::string cwd;
  forTranscriptLines(file, kCwdLines, [&](const nlohmann::json& j) {
    auto it = j.find("cwd");
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    cwd = it->get<std::string>();
    return true;
  });
  return cwd;
}

}  // namespace tv::session

namespace tv::ipc {

template <>
const RecordDesc& describe<session::ClaudeCandidate>() {
  using R = session::ClaudeCandidate;
  static const RecordDesc d("claudeCandidate", {
                                                   field<&R::id>("id"),
                                                   field<&R::mod_time>("mod_time"),
                                                   field<&R::preview>("preview", kOmitEmpty),
                                                   field<&R::current>("current", kOmitEmpty),
                                                   field<&R::claimed>("claimed", kOmitEmpty),
                                               });
  return d;
}

template <>
const RecordDesc& describe<session::ClaudeAdoptRequest>() {
  static const RecordDesc d("claudeAdoptRequest", {field<&session::ClaudeAdoptRequest::id>("id")});
  return d;
}

}  // namespace tv::ipc
