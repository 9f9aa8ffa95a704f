// Transcript material: the plain turns of an outside agent's own
// conversation log from a byte offset on. Claude Code keeps one JSON-lines
// transcript per conversation, Codex one rollout file; both are only read,
// and only complete lines are consumed, so a line the agent is still writing
// is taken whole on a later read. Every failure to find, open or position a
// file comes back as "not found" (nullopt); only claude-code and codex have
// a reader.
//
// The conversation id comes from the session row, which agent hooks fill, so
// it is outside input: it reaches a file name only as one plain path element.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"
#include "store/mem_jobs.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Live;
}

namespace tv::transcripts {

inline constexpr std::string_view kHumanRole = "người";
inline constexpr std::string_view kAgentRole = "agent";

// The texts the daemon itself types into sessions begin with one of these;
// they and the agent's answers to them are not the conversation's.
inline constexpr std::array<std::string_view, 3> kInjectionMarkers = {"[BỘ NHỚ TELLVANE", "[GHI CHÚ NHANH",
                                                                       "[Tin gom #"};

// The longest line read (line feed included); longer ones are skipped.
inline constexpr size_t kMaxMaterialLine = 8u << 20;

struct MemTurn {
  std::string role;  // kHumanRole or kAgentRole
  std::string text;  // trimmed, never empty
  bool operator==(const MemTurn&) const = default;
};

struct MemMaterial {
  std::vector<MemTurn> turns;
  // Where reading began (after positioning) and the offset just past the
  // last complete line consumed; Seq is left 0.
  store::MemMark from;
  store::MemMark to;
  // Older turns were dropped to fit a size ceiling.
  bool cut = false;

  // Appends a turn unless it is filtered out: empty text or text beginning
  // with "<" is dropped; an injection marker is dropped and the agent turns
  // after it too, until the next turn of another role.
  void addTurn(std::string_view role, std::string_view text);
  // "<transcript>\n", the cut note when cut, "role: text\n\n" per turn with
  // the text defused, then "</transcript>".
  std::string transcriptBlock() const;

 private:
  bool after_injected_ = false;
};

// The three markers quoted (escapes for quotes and control characters),
// joined by ", ".
std::string memInjectedList();
// Every "<" that opens "<transcript" or "</transcript" (in any letter case)
// becomes "&lt;"; the rest is unchanged.
std::string defuseTranscriptTag(std::string_view text);

// A session's agent-side conversation id: the row's claude_session_id
// trimmed, else the live session's own, else "".
std::string agentConvID(const session::Live* live, const store::Session& row);

// Positions `fd` for a watermark offset: a negative offset means the end,
// one past the end means 0 (the file was replaced or cut). The position.
Result<int64_t> seekMark(int fd, int64_t offset);

// Reads complete lines from `fd` (already at `start`) through a 64 KiB
// buffer; each of at most kMaxMaterialLine bytes goes to `line` without its
// trailing CR and LF bytes, a longer one is skipped; both advance the
// offset. A last piece without a line feed is neither handed on nor
// counted. The offset after the last complete line, and a read error with
// the offset reached so far.
struct MaterialScan {
  int64_t offset = 0;
  Error err;
};
MaterialScan scanMaterialLines(int fd, int64_t start, const std::function<void(std::string_view)>& line);
// The same, reading no byte at or past `end`.
MaterialScan scanMaterialLines(int fd, int64_t start, int64_t end, const std::function<void(std::string_view)>& line);

// The offset just past the last line feed of the file at `path` (0 when it
// has none): what a scan from the start would reach, found from the end
// through 64 KiB reads. Not found when the file cannot be opened or read.
std::optional<int64_t> transcriptCursor(const std::string& path);
// Claude Code's transcript of `conv` for the working folder under its data
// folder (`dataDir`; claudeDataDir() when empty); "" when `conv` is not one
// plain path element or no data folder is known.
std::string claudeTranscriptPath(const std::string& dataDir, const std::string& cwd, const std::string& conv);

// One transcript line into at most one turn of `m`.
void claudeMaterialTurn(std::string_view line, MemMaterial& m);
void codexMaterialTurn(std::string_view line, MemMaterial& m);
// A Claude Code message's text: its content when a string, else the
// non-blank "text" of every part of type "text", joined by line feeds.
std::string claudeMessageText(const nlohmann::json& message);

// The transcript of `conv` for the working folder under Claude Code's data
// folder (`dataDir`; claudeDataDir() when empty), from `offset`.
std::optional<MemMaterial> readClaudeMaterial(const std::string& dataDir, const std::string& cwd,
                                              const std::string& conv, int64_t offset);
// A Codex rollout file from `offset`; an empty path is not found.
std::optional<MemMaterial> readCodexMaterial(const std::string& path, const std::string& conv, int64_t offset);
// The turns of the bytes [start, end) of the transcript; not found for an
// empty conversation id, `start` not below `end`, a file that does not open
// or one shorter than `start`.
std::optional<MemMaterial> readClaudeSlice(const std::string& dataDir, const std::string& cwd, const std::string& conv,
                                           int64_t start, int64_t end);
std::optional<MemMaterial> readCodexSlice(const std::string& path, const std::string& conv, int64_t start,
                                          int64_t end);

// The material of an agent's conversation from the stored watermark: from
// the start when the mark names no conversation, from its offset when it
// names this one, from the current end when it names another.
std::optional<MemMaterial> readAgentMaterial(std::string_view agent, const std::string& conv, const std::string& cwd,
                                             const store::MemMark& stored);
// readAgentMaterial for a live session and its row (not found without one
// or without a conversation id).
std::optional<MemMaterial> readMemMaterial(const session::Live* live, const store::MemMark& stored,
                                           const store::Session& row);

// The two marks of a session's material from its stored watermark; nullopt
// without a live session or material, or when the watermark cannot be read
// (logged at WARN).
struct MemMarks {
  store::MemMark first;
  store::MemMark last;
};
std::optional<MemMarks> memJournalMark(store::Store& st, const session::Live* live, const store::Session& row,
                                       Logger& logger);

}  // namespace tv::transcripts
