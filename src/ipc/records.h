// The JSON records that travel between the daemon's HTTP API and its clients
// (command line, app, MCP tools, portal); the store uses several of them as
// row types. Members carry the JSON key names; each record's field list, in
// key order, is in records.cpp. Lists written as null when absent are held in
// std::optional; plain vectors and maps belong to keys omitted when empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::ipc {

using StringList = std::optional<std::vector<std::string>>;
using CountMap = std::map<std::string, int64_t>;

// Errors.

// The body of every failing daemon reply.
struct ErrorResponse {
  std::string error;
};

// Not on the wire: the client's error for a reply with status 400 or more,
// carried as the payload of an Error whose text is "daemon: " + message.
struct APIError {
  int64_t status_code = 0;
  std::string message;  // the reply's `error`, else its HTTP status line

  Error toError() const;
};

// Daemon.

struct StatusResponse {
  std::string app;  // always "tellvane"; anything else is another program
  std::string version;
  int64_t pid = 0;
  Time started_at;  // local zone
  uint64_t mem_used = 0;
  uint64_t mem_total = 0;
  std::string user;
  std::string host;
};

struct ShutdownRequest {
  bool force = false;
};

struct ShutdownResponse {
  bool stopping = false;
  int64_t sessions = 0;
};

struct PortalKeyResponse {
  std::string key;
  std::string url;
};

struct UpdateStatus {
  bool enabled = false;
  std::string current;
  std::string latest;
  std::string pending;
  bool available = false;
  std::string notes;
  int64_t size = 0;
  Time checked_at;  // the zero time before any check
  std::string check_error;
  std::string state;
  std::string step;
  std::string error;
  int64_t downloaded_bytes = 0;
  int64_t total_bytes = 0;
  int64_t progress_percent = 0;
  bool waiting_for_idle = false;
  int64_t blocking_tasks = 0;
  bool restarting = false;
  bool can_restart = false;
  int64_t live_sessions = 0;
  StringList live_session_ids;
  std::string live_session_snapshot;
};

// Agents.

struct AgentInfo {
  std::string id;
  std::string name;
  std::string binary;
  std::string path;
  bool installed = false;
  bool supported = false;
  bool enabled = false;
  bool system = false;
  bool locked = false;
  bool can_resume = false;
};

// Projects.

// Embedded in Project and Session.
struct PromptTuning {
  std::string prompt_prefix;
  bool prompt_prefix_on = false;
  std::string prompt_suffix;
  bool prompt_suffix_on = false;
  int64_t remind_every = 0;
  bool smart_remind = false;
};

// Embedded in Project.
struct BrainConfig {
  std::string brain_root;
  std::string brain_mode;  // "managed" or "external"
  StringList published_dirs;
  bool legacy_read_raw = false;
};

struct Project {
  std::string id;  // three digits
  std::string name;
  std::string path;
  Time created_at;
  BrainConfig brain;
  PromptTuning tuning;
};

// Sessions.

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
  PromptTuning tuning;
};

struct SpawnRequest {
  std::string name;
  std::string project;
  std::string agent;
  std::string cwd;
  bool safe = false;
  std::string initial_prompt;
  std::string resume_id;
};

struct PromptRequest {
  std::string text;
};

// One line of a streamed prompt reply.
struct StreamEvent {
  std::string type;    // "output", "done" or "error"
  std::string data;    // output: standard base64; error: the message
  std::string reason;  // done: "idle", "waiting-input", "timeout", "canceled", "exited"
};

struct ResizeMsg {
  int64_t cols = 0;
  int64_t rows = 0;
};

// Fan-out runs.

struct RunRequest {
  std::string project;
  int64_t n = 0;
  std::string prompt;
};

struct RunMember {
  std::string run_id;
  int64_t idx = 0;
  std::string sid;
  std::string worktree;
  std::string branch;
  std::string outcome;
  std::optional<Time> finished_at;
};

struct Run {
  std::string id;
  std::string project;
  std::string prompt;
  int64_t n = 0;
  Time created_at;
  std::string base_commit;
  std::vector<RunMember> members;  // only when one run is read
};

// Portal viewer.

struct ViewRequest {
  std::string path;
};

struct ViewEntry {
  std::string id;
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string kind;
  Time at;
};

// Memory.

// One branch of a project's memory tree; a tree is a flat list in display
// order whose `depth` gives the nesting (see memtopic.h).
struct MemTopic {
  std::string id;
  std::string name;
  std::string mode;  // "raw", "distill", anything else inherits
  std::string desc;
  std::string read;
  std::string note;
  std::string note_conflict;
  int64_t depth = 0;
  bool snap_on = false;
  std::string snap_note;
  int64_t snap_max = 0;
  std::string snap_conflict;
  int64_t note_max = 0;
  bool agent_hidden = false;
};

struct MemRecord {
  int64_t id = 0;
  std::string topic;  // branch names, one per line
  std::string title;
  std::string prompt;
  std::string answer;
  std::string tags;
  std::string sid;
  std::string project;
  std::string batch;
  std::string source_kind;
  std::string source_account_id;
  std::string source_thread_id;
  int64_t source_first_event_id = 0;
  int64_t source_last_event_id = 0;
  int64_t group_id = 0;
  Time created_at;
  std::optional<Time> deleted_at;
};

struct MemRecordList {
  std::optional<std::vector<MemRecord>> records;
  std::optional<CountMap> counts;
  std::optional<std::vector<MemTopic>> topics;
  int64_t total = 0;
  CountMap unread;
  int64_t trash = 0;
};

struct MemRecordResponse {
  bool ok = false;
  std::optional<std::vector<int64_t>> ids;
  bool duplicate = false;
  std::string next;
};

// Knowledge base.

struct KBNodeRequest {
  std::string parent_id;
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> refs;
};

struct KBNode {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
  std::string status;
  std::vector<std::string> refs;
  bool dir = false;
  bool bot_reads = false;
  bool writable = false;
  std::string parse_err;
};

struct KBPendingItem {
  KBNode node;
  std::string target_id;
  std::string target_space;
};

struct KBPendingResult {
  std::optional<std::vector<KBPendingItem>> items;
  bool truncated = false;
  std::string note;
};

struct KBSearchHit {
  std::string id;
  std::string name;
  int64_t line = 0;
  std::string text;
};

struct KBSearchResult {
  std::optional<std::vector<KBSearchHit>> hits;
  bool truncated = false;
  std::string note;
};

// Zalo groups.

struct ZaloZcaGroup {
  std::string id;
  std::string name;
};

// The reply of GET /zalo/zca/groups.
struct ZaloZcaGroupList {
  std::optional<std::vector<ZaloZcaGroup>> groups;
};

struct ZaloPendingMember {
  std::string uid;
  std::string name;
  std::string avatar;
};

struct ZaloPendingMembers {
  std::string group_id;
  std::optional<std::vector<ZaloPendingMember>> members;
};

struct ZaloPendingReviewRequest {
  StringList members;
  std::optional<bool> approve;  // null is refused by the daemon
};

struct ZaloPendingReview {
  std::string group_id;
  bool approve = false;
  std::optional<CountMap> results;
};

template <> const RecordDesc& describe<ErrorResponse>();
template <> const RecordDesc& describe<StatusResponse>();
template <> const RecordDesc& describe<ShutdownRequest>();
template <> const RecordDesc& describe<ShutdownResponse>();
template <> const RecordDesc& describe<PortalKeyResponse>();
template <> const RecordDesc& describe<UpdateStatus>();
template <> const RecordDesc& describe<AgentInfo>();
template <> const RecordDesc& describe<PromptTuning>();
template <> const RecordDesc& describe<BrainConfig>();
template <> const RecordDesc& describe<Project>();
template <> const RecordDesc& describe<Session>();
template <> const RecordDesc& describe<SpawnRequest>();
template <> const RecordDesc& describe<PromptRequest>();
template <> const RecordDesc& describe<StreamEvent>();
template <> const RecordDesc& describe<ResizeMsg>();
template <> const RecordDesc& describe<RunRequest>();
template <> const RecordDesc& describe<RunMember>();
template <> const RecordDesc& describe<Run>();
template <> const RecordDesc& describe<ViewRequest>();
template <> const RecordDesc& describe<ViewEntry>();
template <> const RecordDesc& describe<MemTopic>();
template <> const RecordDesc& describe<MemRecord>();
template <> const RecordDesc& describe<MemRecordList>();
template <> const RecordDesc& describe<MemRecordResponse>();
template <> const RecordDesc& describe<KBNodeRequest>();
template <> const RecordDesc& describe<KBNode>();
template <> const RecordDesc& describe<KBPendingItem>();
template <> const RecordDesc& describe<KBPendingResult>();
template <> const RecordDesc& describe<KBSearchHit>();
template <> const RecordDesc& describe<KBSearchResult>();
template <> const RecordDesc& describe<ZaloZcaGroup>();
template <> const RecordDesc& describe<ZaloZcaGroupList>();
template <> const RecordDesc& describe<ZaloPendingMember>();
template <> const RecordDesc& describe<ZaloPendingMembers>();
template <> const RecordDesc& describe<ZaloPendingReviewRequest>();
template <> const RecordDesc& describe<ZaloPendingReview>();

}  // namespace tv::ipc
