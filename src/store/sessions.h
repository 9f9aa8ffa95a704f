// The sessions table: its statuses, the column list every read selects and
// the row decoder shared by single-row reads, listings and the schedule
// statements that read a target session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "store/projects.h"
#include "store/store.h"

namespace tv::store {

struct Session {
  std::string id;  // four digits
  std::string project;
  std::string name;
  std::string agent;
  std::string cwd;
  std::string branch;
  std::string git_root;
  bool worktree = false;
  std::string claude_session_id;
  std::string status;
  int64_t pid = 0;
  std::optional<int64_t> exit_code;  // set once the agent has exited
  std::string log_path;
  Time created_at;
  Time updated_at;
  bool safe = false;
  int64_t rss = 0;
  bool credential_failure = false;
  std::string credential_note;
  std::string exit_note;  // why it ended during its start-up watch (not stored)
  std::string status_note;  // why the stored status is behind: the disk refused it (not stored)
  // Where the spawn's first prompt stands: "waiting", "held" (at a start-up
  // dialog), "sent" or "lost"; what that means for the person; and its words
  // while it waits and once it is lost (from first_prompts.h, not this table).
  std::string first_prompt;
  std::string first_prompt_note;
  std::string first_prompt_text;
  PromptTuning tuning;
  // The rules a prompt typed by hand in the agent's terminal goes without
  // ("prefix", "suffix"), and why (not stored).
  std::vector<std::string> rules_left_out;
  std::string rules_left_out_note;
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::Session>();

}  // namespace tv::ipc

namespace tv::store {

class Store;

class Row;

// Live statuses.
inline constexpr std::string_view kSessionStarting = "starting";
inline constexpr std::string_view kSessionRunning = "running";
inline constexpr std::string_view kSessionIdle = "idle";
inline constexpr std::string_view kSessionWaitingInput = "waiting-input";
// Final statuses.
inline constexpr std::string_view kSessionExited = "exited";
inline constexpr std::string_view kSessionFailed = "failed";
// Final for status updates, but launched again under its id.
inline constexpr std::string_view kSessionOrphaned = "orphaned";

bool isLiveSessionStatus(std::string_view status);
// "exited", "failed" or "orphaned": a status update leaves such a row alone.
bool isFinalSessionStatus(std::string_view status);

// The nineteen columns of a session read, in decoding order.
inline constexpr std::string_view kSessionColumns =
    "id, project, agent, cwd, claude_session_id, status, pid, exit_code, log_path, created_at, updated_at, "
    "name, safe, prompt_prefix, prompt_prefix_on, prompt_suffix, prompt_suffix_on, remind_every, smart_remind";

// Decodes a row selected with kSessionColumns. Errors: the scan error,
// "parse created_at: %w", "parse updated_at: %w".
Result<store::Session> scanSession(const Row& row);

// Which sessions the table holds, for the start-up's look at the home's
// transcripts: every id, and the latest updated_at as stored (fixed form,
// so text order is time order; empty without rows).
struct KnownSessions {
  std::set<std::string, std::less<>> ids;
  std::string last_update;
};

// The table group of the sessions table: a light view over a store's connection
// that holds only the store, made where it is used
// (`store::Sessions(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Sessions {
 public:
  explicit Sessions(Store& st) : st_(st) {}

  // Status rules (sessions.h): SetSessionStatus never leaves "exited",
  // "failed" or "orphaned"; MarkOrphans and SuspendSession touch live rows
  // only; ReviveSession is the one way back from a final status. Keyed
  // updates of a missing row report ErrNotFound, wrapped with the id.

  // Inserts the row from the record (its times; exit code NULL when absent).
  Error AddSession(store::Session session);
  // The row with the id; "session %s: %w" wrapping ErrNotFound.
  Result<store::Session> Session(std::string_view id);
  // Every row, oldest first.
  Result<std::vector<store::Session>> List();
  // Every id and the latest update, in one query; "select session ids: %w".
  Result<KnownSessions> Known();
  // (session id, conversation id) of every row that holds a conversation.
  Result<std::vector<std::pair<std::string, std::string>>> AgentIDs();
  // The oldest row other than `except` holding the conversation id; "" when none does.
  Result<std::string> HolderOf(std::string_view conv, std::string_view except);
  // The non-empty names of the project's rows that are `base` itself or
  // `base` followed by a blank and more, in no particular order.
  Result<std::vector<std::string>> NamesFrom(std::string_view project, std::string_view base);
  // Relaunch under the same id: takes conversation id, status, pid, log path
  // and updated_at from the record and clears the exit code, whatever the
  // stored status; everything else keeps its stored value.
  Error ReviveSession(store::Session session);
  // Sets the status (and the exit code when given; else it is kept) unless
  // the row is final or orphaned, in which case nothing changes and the call
  // succeeds. Refuses a status the store does not know.
  Error SetSessionStatus(std::string_view id, std::string_view status, std::optional<int64_t> exit_code = {});
  Error SetSessionPid(std::string_view id, int64_t pid);
  Error SetSessionAgentID(std::string_view id, std::string_view agent_session_id);
  Error SetSessionName(std::string_view id, std::string_view name);
  Error SetSessionSafe(std::string_view id, bool safe);
  Error SetSessionPromptTuning(std::string_view id, std::string_view prefix, bool prefix_on, std::string_view suffix,
                               bool suffix_on, int64_t remind_every, bool smart_remind);
  // In one transaction: pauses every schedule that targets the session, then
  // deletes its row and its first prompt's (first_prompts.h); a missing row
  // undoes the pause and reports ErrNotFound.
  Error DeleteSession(std::string_view id);
  // At daemon start: every live row becomes "orphaned"; returns how many.
  Result<int64_t> MarkOrphans();
  // At a shutdown that keeps sessions: a live row becomes "orphaned" with no
  // exit code; any other row, or none, is left alone without error.
  Error SuspendSession(std::string_view id);
  // The creation time of the agent process `pid` of the row (session_start.cpp),
  // stored only while the row still names that pid; otherwise ErrNotFound.
  Error SetSessionProcessStart(std::string_view id, int64_t pid, const Time& started);
  // Every recorded agent start by session id (rows without one are absent).
  Result<std::map<std::string, Time, std::less<>>> SessionProcessStarts();

 private:
  Store& st_;
};

// Sessions::List kept decoded between calls: while the database stands
// where it stood (see ChangeMark), a call shares the rows decoded before
// instead of reading and decoding every row again. The rows are shared
// read-only; a caller that fills in more copies them.
class SessionListCache {
 public:
  Result<std::shared_ptr<const std::vector<store::Session>>> list(Store& st);

 private:
  std::mutex mu_;  // guards mark_ and rows_
  std::optional<ChangeMark> mark_;
  std::shared_ptr<const std::vector<store::Session>> rows_;
};

}  // namespace tv::store
