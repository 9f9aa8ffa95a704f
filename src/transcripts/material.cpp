/*
 * Turns the JSON-lines transcripts of Claude and Codex into filtered turns plus the byte range
 * they came from. A read resolves its starting offset, cuts the file into complete lines, lets a
 * function per agent parse each line, and passes the text to addTurn. The end mark stops after the
 * last complete line, so a later read can begin there without losing or repeating a line. Other
 * functions choose that start from a stored mark, find the last line end without parsing, or
 * render the turns as one tagged text block.
 */
#include "transcripts/material.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "session/agent_data.h"
#include "session/claude_transcripts.h"
#include "session/discovery.h"
#include "session/live.h"
#include "store/mem_jobs.h"

namespace tv::transcripts {

namespace {

constexpr size_t kMaterialReadBuffer = 64u << 10;

// Closes the descriptor on every way out.
struct MaterialFd {
  // A copy would close the same descriptor twice, so keep this a plain local variable.
  int fd = -1;
  ~MaterialFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only `text` is folded, and only A to Z, so `tag` must be given in lower case. `at` must not lie
// beyond the text, or the unsigned subtraction wraps.
bool startsWithFold(std::string_view text, size_t at, std::string_view tag) {
  if (text.size() - at < tag.size()) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tag[i]) return false;
  }
  return true;
}

bool boolTrue(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string stringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Opens, positions and scans one file into a material.
std::optional<MemMaterial> readMaterialFile(const std::string& path, const std::string& conv, int64_t offset,
                                            void (*turn)(std::string_view, MemMaterial&)) {
  if (path.empty()) return std::nullopt;
  MaterialFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  auto pos = seekMark(f.fd, offset);
  if (!pos) return std::nullopt;
  MemMaterial m;
  // Records the position seekMark settled on, which may differ from the offset asked for.
  m.from = {conv, *pos, 0};
  m.to = m.from;
  MaterialScan scan = scanMaterialLines(f.fd, *pos, [&](std::string_view line) { turn(line, m); });
  m.to.off = scan.offset;
  // After a read error the turns gathered so far are still returned; `to` then marks the last
  // complete line, so the rest can be read later.
  if (!scan.err.ok() && m.turns.empty()) return std::nullopt;
  return m;
}

// Scans only [start, end) of one file into a material.
std::optional<MemMaterial> readMaterialSlice(const std::string& path, const std::string& conv, int64_t start,
                                             int64_t end, void (*turn)(std::string_view, MemMaterial&)) {
  if (path.empty() || start < 0 || start >= end) return std::nullopt;
  MaterialFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  struct stat sb {};
  // Unlike seekMark, a start beyond the file's end is refused and does not restart at 0, since the
  // slice names fixed bytes.
  if (::fstat(f.fd, &sb) != 0 || sb.st_size < start) return std::nullopt;
  if (::lseek(f.fd, start, SEEK_SET) < 0) return std::nullopt;
  MemMaterial m;
  m.from = {conv, start, 0};
  m.to = m.from;
  MaterialScan scan = scanMaterialLines(f.fd, start, end, [&](std::string_view line) { turn(line, m); });
  m.to.off = scan.offset;
  if (!scan.err.ok() && m.turns.empty()) return std::nullopt;
  return m;
}

}  // namespace

void MemMaterial::addTurn(std::string_view role, std::string_view text) {
  std::string_view t = trimSpace(text);
  // Text opening with '<' is dropped before the marker test and leaves after_injected_ as it was.
  if (t.empty() || t.front() == '<') return;
  for (std::string_view marker : kInjectionMarkers) {
    if (t.starts_with(marker)) {
      after_injected_ = true;
      return;
    }
  }
  // Answers to an injected prompt are dropped along with it until a turn of another role is kept:
  // injected, agent "x", agent "y", human "q", agent "z" leaves only "q" and "z".
  if (after_injected_) {
    if (role == kAgentRole) return;
    after_injected_ = false;
  }
  turns.push_back({std::string(role), std::string(t)});
}

std::string MemMaterial::transcriptBlock() const {
  std::string out = "<transcript>\n";
  if (cut) out += "(phần cũ hơn đã bị cắt cho vừa trần — chỉ chắt lọc phần còn lại)\n";
  for (const MemTurn& t : turns) {
    out += t.role;
    out += ": ";
    // A turn that quotes the closing tag would otherwise end the block early.
    out += defuseTranscriptTag(t.text);
    out += "\n\n";
  }
  out += "</transcript>";
  return out;
}

std::string memInjectedList() {
  std::string out;
  for (std::string_view marker : kInjectionMarkers) {
    if (!out.empty()) out += ", ";
    out += quote(marker);
  }
  return out;
}

// Replaces only the '<' of an opening or closing transcript tag in any letter case: "a
// </Transcript> <b>" becomes "a &lt;/Transcript> <b>".
std::string defuseTranscriptTag(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && (startsWithFold(text, i, "<transcript") || startsWithFold(text, i, "</transcript"))) {
      out += "&lt;";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The stored id wins; the live session is asked only when the row has none, and `live` may be
// null.
std::string agentConvID(const session::Live* live, const store::Session& row) {
  std::string id = trimmed(row.claude_session_id);
  if (id.empty() && live) id = live->claudeSessionID();
  return id;
}

Result<int64_t> seekMark(int fd, int64_t offset) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return fail(wrap(errnoError(errno), "stat transcript"));
  const int64_t size = sb.st_size;
  // For a file of 100 bytes, -1 gives 100 (only what is appended later), 150 gives 0 (the file is
  // shorter than the mark, so it is read anew) and 100 stays 100.
  if (offset < 0) offset = size;
  if (offset > size) offset = 0;
  if (::lseek(fd, offset, SEEK_SET) < 0) return fail(wrap(errnoError(errno), "seek transcript"));
  return offset;
}

MaterialScan scanMaterialLines(int fd, int64_t start, const std::function<void(std::string_view)>& line) {
  return scanMaterialLines(fd, start, -1, line);
}

// Reads from the descriptor's current position, which must already be `start`; the argument only
// serves the counting. A negative `end` means no bound. The returned offset covers complete lines
// only, whereas read_to counts every byte read.
MaterialScan scanMaterialLines(int fd, int64_t start, int64_t end, const std::function<void(std::string_view)>& line) {
  MaterialScan out{start, Error()};
  std::vector<char> buf(kMaterialReadBuffer);
  std::string current;  // the line so far, while it fits
  size_t length = 0;    // its full length, also past the limit
  int64_t read_to = start;  // where the next read begins
  for (;;) {
    size_t want = buf.size();
    if (end >= 0) {
      if (read_to >= end) return out;
      // Never reads past `end`, so a line that crosses it is neither delivered nor counted.
      want = static_cast<size_t>(std::min<int64_t>(end - read_to, static_cast<int64_t>(want)));
    }
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = wrap(errnoError(errno), "read transcript");
      return out;
    }
    if (n == 0) return out;  // a last piece without its line feed waits for a later read
    read_to += n;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      // Past the limit the bytes are no longer stored but still counted, so a huge line costs no
      // more memory and the offset stays exact.
      if (length + take <= kMaxMaterialLine) current.append(chunk.substr(0, take));
      length += take;
      chunk.remove_prefix(take);
      if (lf == std::string_view::npos) break;
      if (length <= kMaxMaterialLine) {
        // The view points into `current`, which is cleared below, so the callback must copy
        // whatever it keeps.
        std::string_view l = current;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        line(l);
      }
      // Counts the line feed and skipped overlong lines too: from 10, "ab\r\n" delivers "ab" and
      // moves the offset to 14. Without this, a later read would meet the same overlong line
      // again.
      out.offset += static_cast<int64_t>(length);
      current.clear();
      length = 0;
    }
  }
}

// Content is either a plain string or an array of parts; from an array only non-blank text parts
// are taken, joined by line feeds.
std::string claudeMessageText(const nlohmann::json& message) {
  if (!message.is_object()) return "";
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return "";
  std::string out;
  for (const auto& part : *it) {
    if (!part.is_object() || stringField(part, "type") != "text") continue;
    std::string text = stringField(part, "text");
    if (trimSpace(text).empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

void claudeMaterialTurn(std::string_view line, MemMaterial& m) {
  auto j = nlohmann::json::parse(trimSpace(line), nullptr, false);
  if (!j.is_object() || boolTrue(j, "isSidechain") || boolTrue(j, "isMeta")) return;
  const std::string type = stringField(j, "type");
  auto msg = j.find("message");
  // Gives the reference something to bind to when "message" is absent; null then yields empty
  // text, which addTurn drops.
  const nlohmann::json none;
  const nlohmann::json& message = msg == j.end() ? none : *msg;
  if (type == "user") {
    // Tool output is recorded under the user type as well. Searching the dump finds the name at
    // any depth, while the same quoted word typed by a person has escaped quotes in the dump and
    // does not match.
    if (message.dump().find("\"tool_result\"") != std::string::npos) return;
    m.addTurn(kHumanRole, claudeMessageText(message));
  } else if (type == "assistant") {
    m.addTurn(kAgentRole, claudeMessageText(message));
  }
}

void codexMaterialTurn(std::string_view line, MemMaterial& m) {
  // memmem rather than find: a rollout line is full of quotes, on each of
  // which a search for the needle's first character would stop.
  constexpr std::string_view kUser = "\"user_message\"", kAgent = "\"agent_message\"";
  if (!::memmem(line.data(), line.size(), kUser.data(), kUser.size()) &&
      !::memmem(line.data(), line.size(), kAgent.data(), kAgent.size()))
    return;
  auto j = nlohmann::json::parse(line, nullptr, false);
  // The names may also occur inside some other record's text, so the byte search above only
  // narrows the choice and the parsed fields decide.
  if (!j.is_object() || stringField(j, "type") != "event_msg") return;
  auto payload = j.find("payload");
  if (payload == j.end() || !payload->is_object()) return;
  const std::string kind = stringField(*payload, "type");
  if (kind == "user_message") m.addTurn(kHumanRole, stringField(*payload, "message"));
  if (kind == "agent_message") m.addTurn(kAgentRole, stringField(*payload, "message"));
}

std::string claudeTranscriptPath(const std::string& dataDir, const std::string& cwd, const std::string& conv) {
  // `conv` becomes a file name, so anything but a plain path element gives "", which the readers
  // treat as nothing to read.
  if (!session::plainPathElement(conv)) return "";
  const std::string root = dataDir.empty() ? session::claudeDataDir() : dataDir;
  if (root.empty()) return "";
  return root + "/projects/" + session::claudeTranscriptDir(cwd) + "/" + conv + ".jsonl";
}

std::optional<MemMaterial> readClaudeMaterial(const std::string& dataDir, const std::string& cwd,
                                              const std::string& conv, int64_t offset) {
  return readMaterialFile(claudeTranscriptPath(dataDir, cwd, conv), conv, offset, claudeMaterialTurn);
}

std::optional<MemMaterial> readCodexMaterial(const std::string& path, const std::string& conv, int64_t offset) {
  return readMaterialFile(path, conv, offset, codexMaterialTurn);
}

std::optional<MemMaterial> readClaudeSlice(const std::string& dataDir, const std::string& cwd, const std::string& conv,
                                           int64_t start, int64_t end) {
  if (conv.empty()) return std::nullopt;
  return readMaterialSlice(claudeTranscriptPath(dataDir, cwd, conv), conv, start, end, claudeMaterialTurn);
}

std::optional<MemMaterial> readCodexSlice(const std::string& path, const std::string& conv, int64_t start,
                                          int64_t end) {
  if (conv.empty()) return std::nullopt;
  return readMaterialSlice(path, conv, start, end, codexMaterialTurn);
}

std::optional<int64_t> transcriptCursor(const std::string& path) {
  if (path.empty()) return std::nullopt;
  MaterialFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return std::nullopt;
  struct stat sb {};
  if (::fstat(f.fd, &sb) != 0) return std::nullopt;
  // One buffer per thread: a fresh 64 KiB block per file costs more than its read.
  thread_local std::vector<char> buf(kMaterialReadBuffer);
  // Searches backwards block by block for the last line feed. With 64 KiB blocks, a file of 150000
  // bytes is looked at from 84464, then from 18928, then from 0, stopping at the first block that
  // has one.
  int64_t pos = sb.st_size;
  while (pos > 0) {
    const int64_t n = std::min<int64_t>(pos, static_cast<int64_t>(buf.size()));
    int64_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(f.fd, buf.data() + got, static_cast<size_t>(n - got), pos - n + got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::nullopt;
      if (r == 0) break;  // cut while read: look at what is there
      got += r;
    }
    // Only the bytes just read are searched, because the reused buffer may still hold an earlier
    // block. In a 100-byte file whose last line feed is at index 79 the result is 80, the start of
    // the unfinished line.
    if (const void* lf = ::memrchr(buf.data(), '\n', static_cast<size_t>(got))) {
      return pos - n + (static_cast<const char*>(lf) - buf.data()) + 1;
    }
    pos -= n;
  }
  // No complete line yet, or an empty file: reading begins at the start.
  return 0;
}

std::optional<MemMaterial> readAgentMaterial(std::string_view agent, const std::string& conv, const std::string& cwd,
                                             const store::MemMark& stored) {
  if (conv.empty()) return std::nullopt;
  // Stays 0 when no mark was stored, so the first read takes the whole transcript; a mark of the
  // same conversation continues where it ended.
  int64_t offset = 0;
  if (stored.conv == conv) offset = stored.off;
  else if (!stored.conv.empty()) offset = -1;  // another conversation: only what comes from now on
  if (agent == "codex") return readCodexMaterial(session::codexRolloutPath("", conv), conv, offset);
  if (agent == "claude-code") return readClaudeMaterial("", cwd, conv, offset);
  return std::nullopt;
}

std::optional<MemMaterial> readMemMaterial(const session::Live* live, const store::MemMark& stored,
                                           const store::Session& row) {
  if (!live) return std::nullopt;
  return readAgentMaterial(live->Profile.Name, agentConvID(live, row), row.cwd, stored);
}

std::optional<MemMarks> memJournalMark(store::Store& st, const session::Live* live, const store::Session& row,
                                       Logger& logger) {
  if (!live) return std::nullopt;
  auto mark = store::MemJobs(st).MemSourceMark(row.id);
  // A mark that cannot be loaded must not pass for "none stored", which would make the whole
  // transcript count as new.
  if (!mark) {
    logger.warn("đọc mốc nước trước lượt tổng kết", {kv("sid", row.id), kv("err", mark.error())});
    return std::nullopt;
  }
  auto m = readMemMaterial(live, *mark, row);
  if (!m) return std::nullopt;
  // Only the two positions are handed on; the turns are dropped, and the mark is not stored here.
  return MemMarks{m->from, m->to};
}

}  // namespace tv::transcripts
