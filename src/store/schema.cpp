/*
 * Holds the store's schema as constant SQL text and lists, and brings an already opened database
 * file up to it. The create script, which migrate does not run, makes the tables; migrate then
 * drops retired indexes, adds listed columns that hasColumn does not find, fills the inbox time
 * keys and creates the indexes. That order matters: ALTER TABLE needs its table to exist, and
 * several indexes name columns that come from the additions. The connection must already know the
 * SQL function fixed_ts, since the key fill calls it. Each step leaves finished work alone, so the
 * whole sequence can run again on the same file.
 */
#include "store/schema.h"

#include <array>

#include "store/sqlite.h"

namespace tv::store {

// Columns that a table gained after its first release are not in its create
// statement: they come from the column additions below, so a new database and
// a migrated one end up with the same columns.
const std::string_view kCreateScript = R"SQL(
-- Registered working folders; referred to by name everywhere else.
CREATE TABLE IF NOT EXISTS projects (
  name TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  created_at TEXT NOT NULL
);

-- Operator's quick notes about a project.
CREATE TABLE IF NOT EXISTS project_note (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Agent sessions.
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  agent TEXT NOT NULL,
  cwd TEXT NOT NULL,
  claude_session_id TEXT NOT NULL,
  status TEXT NOT NULL,
  pid INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER,
  log_path TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Earlier texts of topic trees, snapshots and memory settings.
CREATE TABLE IF NOT EXISTS mem_version (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  at TEXT NOT NULL
);

-- Read marks of memory branches.
CREATE TABLE IF NOT EXISTS mem_seen (
  project TEXT NOT NULL DEFAULT '',
  topic TEXT NOT NULL,
  seen_id INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL,
  UNIQUE(project, topic)
);

-- Memory snapshots per branch.
CREATE TABLE IF NOT EXISTS mem_snap (
  project TEXT NOT NULL DEFAULT '',
  topic_id TEXT NOT NULL,
  topic_name TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL,
  at TEXT NOT NULL,
  UNIQUE(project, topic_id)
);

-- Fan-out runs and their members.
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  prompt TEXT NOT NULL,
  n INTEGER NOT NULL,
  base_commit TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS run_members (
  run_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  sid TEXT NOT NULL DEFAULT '',
  worktree TEXT NOT NULL,
  branch TEXT NOT NULL,
  outcome TEXT NOT NULL,
  finished_at TEXT,
  PRIMARY KEY (run_id, idx)
);

-- Recent lines of each Zalo conversation.
CREATE TABLE IF NOT EXISTS zalo_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL,
  source_msg_id TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL,
  who TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);

-- Debounced Zalo messages handed to a session as one turn.
CREATE TABLE IF NOT EXISTS zalo_batch (
  id TEXT PRIMARY KEY,
  sid TEXT NOT NULL,
  slot_id TEXT NOT NULL DEFAULT '',
  account_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL DEFAULT '',
  msg_ids TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  done_at TEXT NOT NULL DEFAULT ''
);

-- Ledger of moderation deletions.
CREATE TABLE IF NOT EXISTS zalo_deletion (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  slot_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  cli_msg_id TEXT NOT NULL DEFAULT '',
  from_uid TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  group_name TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  sid TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  media_url TEXT NOT NULL DEFAULT '',
  media_kind TEXT NOT NULL DEFAULT '',
  media_title TEXT NOT NULL DEFAULT '',
  media_path TEXT NOT NULL DEFAULT '',
  media_type TEXT NOT NULL DEFAULT '',
  media_size INTEGER NOT NULL DEFAULT 0,
  evidence_path TEXT NOT NULL DEFAULT '',
  evidence_sha256 TEXT NOT NULL DEFAULT '',
  message_at TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Operations ledger: one item per tracked piece of work, with its events.
CREATE TABLE IF NOT EXISTS operation_item (
  id TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL,
  source_id TEXT NOT NULL,
  sid TEXT NOT NULL DEFAULT '',
  project TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  input TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  started_at TEXT,
  settled_at TEXT,
  UNIQUE(source_kind, source_id)
);

CREATE TABLE IF NOT EXISTS operation_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);

-- Transcript span of an operation.
CREATE TABLE IF NOT EXISTS operation_trace (
  operation_id TEXT PRIMARY KEY,
  adapter TEXT NOT NULL DEFAULT '',
  conversation_id TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  start_offset INTEGER,
  end_offset INTEGER,
  state TEXT NOT NULL DEFAULT 'pending',
  reason TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);

-- Evidence of knowledge-base lookups.
CREATE TABLE IF NOT EXISTS kb_read (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL DEFAULT '',
  sid TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);

-- Durable inbox of received Zalo messages (cli_msg_id comes from a column addition).
-- created_key is created_at in the fixed form, which orders as text by the
-- instant: the store writes it with every row, and the open fills it for rows
-- that other programs wrote without it.
CREATE TABLE IF NOT EXISTS zalo_inbox_message (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  from_uid TEXT NOT NULL DEFAULT '',
  is_group INTEGER NOT NULL DEFAULT 0,
  d_name TEXT NOT NULL DEFAULT '',
  group_name TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  media_url TEXT NOT NULL DEFAULT '',
  media_kind TEXT NOT NULL DEFAULT '',
  media_title TEXT NOT NULL DEFAULT '',
  media_path TEXT NOT NULL DEFAULT '',
  media_type TEXT NOT NULL DEFAULT '',
  media_size INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  created_key TEXT,
  UNIQUE(account_id, thread_id, msg_id)
);

-- Contact directory of each logged-in Zalo account.
CREATE TABLE IF NOT EXISTS zalo_contact_user (
  account_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  zalo_name TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, uid)
);

CREATE TABLE IF NOT EXISTS zalo_contact_group (
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  member_avatars TEXT NOT NULL DEFAULT '[]',
  member_count INTEGER NOT NULL DEFAULT 0,
  group_type INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, group_id)
);

-- Long-term memory records.
CREATE TABLE IF NOT EXISTS mem_record (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '',
  answer TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  sid TEXT NOT NULL DEFAULT '',
  project TEXT NOT NULL DEFAULT '',
  source_kind TEXT NOT NULL DEFAULT '',
  source_account_id TEXT NOT NULL DEFAULT '',
  source_thread_id TEXT NOT NULL DEFAULT '',
  source_first_event_id INTEGER NOT NULL DEFAULT 0,
  source_last_event_id INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

-- Proposed memory branches.
CREATE TABLE IF NOT EXISTS mem_topic_proposal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  descr TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  why TEXT NOT NULL DEFAULT '',
  sid TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);

-- Contradicting memory records awaiting a decision.
CREATE TABLE IF NOT EXISTS mem_conflict (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project TEXT NOT NULL DEFAULT '',
  topic TEXT NOT NULL,
  old_record_id INTEGER NOT NULL DEFAULT 0,
  new_record_id INTEGER NOT NULL DEFAULT 0,
  old_text TEXT NOT NULL DEFAULT '',
  new_text TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  resolution TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  resolved_at TEXT NOT NULL DEFAULT ''
);

-- Per-session memory counter, source mark, chat switch and branch permissions.
CREATE TABLE IF NOT EXISTS mem_counter (
  sid TEXT PRIMARY KEY,
  count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

-- Memory write batches.
CREATE TABLE IF NOT EXISTS mem_write_job (
  batch TEXT PRIMARY KEY,
  sid TEXT NOT NULL DEFAULT '',
  writer TEXT NOT NULL DEFAULT '',
  writer_agent TEXT NOT NULL DEFAULT '',
  why TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  steps_json TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  next_retry_at TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Compaction marks of agent conversations.
CREATE TABLE IF NOT EXISTS mem_compact (
  sid TEXT PRIMARY KEY,
  conv TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  mark_off INTEGER NOT NULL DEFAULT 0
);

-- Transcript slices of memory write batches.
CREATE TABLE IF NOT EXISTS mem_chat_batch (
  batch TEXT PRIMARY KEY,
  sid TEXT NOT NULL DEFAULT '',
  conv TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  first_off INTEGER NOT NULL DEFAULT 0,
  last_off INTEGER NOT NULL DEFAULT 0,
  source_digest TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);

-- Finished Zalo batches kept for long-term memory, and the jobs writing them.
CREATE TABLE IF NOT EXISTS zalo_memory_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_key TEXT NOT NULL,
  project TEXT NOT NULL,
  account_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL,
  rule_id TEXT NOT NULL DEFAULT '',
  sid TEXT NOT NULL DEFAULT '',
  lines_json TEXT NOT NULL,
  job_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE(project, account_id, thread_id, source_key)
);

CREATE TABLE IF NOT EXISTS zalo_memory_job (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  account_id TEXT NOT NULL DEFAULT '',
  thread_id TEXT NOT NULL,
  sid TEXT NOT NULL DEFAULT '',
  first_event_id INTEGER NOT NULL,
  last_event_id INTEGER NOT NULL,
  event_count INTEGER NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Scheduled prompts and their runs.
CREATE TABLE IF NOT EXISTS scheduler_job (
  id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL DEFAULT 1,
  name TEXT NOT NULL,
  target_sid TEXT NOT NULL,
  target_name TEXT NOT NULL DEFAULT '',
  target_project TEXT NOT NULL DEFAULT '',
  target_agent TEXT NOT NULL DEFAULT '',
  zalo_account_id TEXT NOT NULL DEFAULT '',
  zalo_thread_id TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  schedule_kind TEXT NOT NULL,
  action_mode TEXT NOT NULL,
  interval_sec INTEGER NOT NULL DEFAULT 0,
  once_at TEXT,
  at_hour INTEGER NOT NULL DEFAULT 0,
  at_minute INTEGER NOT NULL DEFAULT 0,
  weekday INTEGER NOT NULL DEFAULT 0,
  timezone TEXT NOT NULL,
  prompt TEXT NOT NULL,
  next_run_at TEXT,
  last_run_at TEXT,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS scheduler_run (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  scheduled_for TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  result TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0,
  process_started_at TEXT,
  workload_pid INTEGER NOT NULL DEFAULT 0,
  workload_started_at TEXT
);

-- Facebook group collector: jobs, posts, positions and search options.
CREATE TABLE IF NOT EXISTS facebook_collector_job (
  id TEXT PRIMARY KEY,
  tab_id INTEGER NOT NULL,
  group_url TEXT NOT NULL,
  post_limit INTEGER NOT NULL,
  output_format TEXT NOT NULL,
  state TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  output_path TEXT NOT NULL DEFAULT '',
  collected_count INTEGER NOT NULL DEFAULT 0,
  empty_batches INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS facebook_collector_post (
  job_id TEXT NOT NULL,
  dedupe_key TEXT NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  displayed_at TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  permalink TEXT NOT NULL DEFAULT '',
  collected_at TEXT NOT NULL,
  PRIMARY KEY (job_id, dedupe_key)
);

CREATE TABLE IF NOT EXISTS facebook_collector_checkpoint (
  job_id TEXT PRIMARY KEY,
  feed_cursor TEXT NOT NULL DEFAULT '',
  feed_done INTEGER NOT NULL DEFAULT 0,
  search_month TEXT NOT NULL DEFAULT '',
  search_keyword INTEGER NOT NULL DEFAULT 0,
  search_cursor TEXT NOT NULL DEFAULT '',
  failures INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS facebook_collector_search_options (
  job_id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  oldest_month TEXT NOT NULL DEFAULT '',
  keywords_json TEXT NOT NULL DEFAULT '[]'
);

-- Facebook comment collector: one run per post, and the comment graph.
CREATE TABLE IF NOT EXISTS facebook_comment_run (
  post_id TEXT PRIMARY KEY,
  feedback_id TEXT NOT NULL,
  state TEXT NOT NULL,
  root_cursor TEXT NOT NULL DEFAULT '',
  failure_count INTEGER NOT NULL DEFAULT 0,
  expected_total INTEGER NOT NULL DEFAULT 0,
  collected_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  completed_at TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS facebook_comment (
  post_id TEXT NOT NULL,
  comment_id TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  depth INTEGER NOT NULL,
  author TEXT NOT NULL DEFAULT '',
  author_id TEXT NOT NULL DEFAULT '',
  author_url TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  reactions INTEGER NOT NULL DEFAULT 0,
  replies INTEGER NOT NULL DEFAULT 0,
  collected_at TEXT NOT NULL,
  PRIMARY KEY (post_id, comment_id)
);

-- Operator takeover of Zalo conversations, and every switch of it.
CREATE TABLE IF NOT EXISTS zalo_control (
  account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  human INTEGER NOT NULL,
  changed_at TEXT NOT NULL,
  taken_at TEXT NOT NULL,
  PRIMARY KEY (account_id, thread_id)
);

CREATE TABLE IF NOT EXISTS zalo_control_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  human INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

-- Key/value settings and small JSON ledgers.
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- Hot memory notes. Their operations also create this table when missing, so
-- a database made before it was part of the script still works.
CREATE TABLE IF NOT EXISTS mem_hot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  project_created_at TEXT NOT NULL,
  session_created_at TEXT NOT NULL,
  topic_id TEXT NOT NULL,
  topic TEXT NOT NULL,
  sid TEXT NOT NULL,
  scope TEXT NOT NULL,
  author TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  record_ids TEXT NOT NULL DEFAULT '[]'
);

-- Office journal and its epoch (likewise also created by their operations).
CREATE TABLE IF NOT EXISTS office_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_key TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS office_event_meta (
  id INTEGER PRIMARY KEY CHECK(id=1),
  epoch TEXT NOT NULL
);

-- The first prompt of a spawned session: where it stands and its words.
CREATE TABLE IF NOT EXISTS session_first_prompt (
  sid TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
)SQL";

namespace {

// These names repeat, in the same order, the 42 tables of the create script, and nothing ties the
// two together: a table added to the script must be added here by hand. The array size needs care
// too. A name beyond the count does not compile, but a count larger than the list compiles and
// leaves empty names at the end. The same holds for the other sized arrays below, where an empty
// entry would end up inside a statement.
constexpr std::array<std::string_view, 42> kTables = {
    "projects",
    "project_note",
    "sessions",
    "mem_version",
    "mem_seen",
    "mem_snap",
    "runs",
    "run_members",
    "zalo_history",
    "zalo_batch",
    "zalo_deletion",
    "operation_item",
    "operation_event",
    "operation_trace",
    "kb_read",
    "zalo_inbox_message",
    "zalo_contact_user",
    "zalo_contact_group",
    "mem_record",
    "mem_topic_proposal",
    "mem_conflict",
    "mem_counter",
    "mem_write_job",
    "mem_compact",
    "mem_chat_batch",
    "zalo_memory_event",
    "zalo_memory_job",
    "scheduler_job",
    "scheduler_run",
    "facebook_collector_job",
    "facebook_collector_post",
    "facebook_collector_checkpoint",
    "facebook_collector_search_options",
    "facebook_comment_run",
    "facebook_comment",
    "zalo_control",
    "zalo_control_event",
    "settings",
    "mem_hot",
    "office_events",
    "office_event_meta",
    "session_first_prompt",
};

// SQLite refuses to add a NOT NULL column to an existing table unless it has a default that is not
// NULL, so these shared types carry one. Rows written before the column existed then read as an
// empty string. Some partial indexes count on that value: mem_record.batch is '' on old rows, and
// idx_mem_record_batch covers just the rows where batch <> '', so two old rows with the same topic
// and prompt do not collide in that unique index.
constexpr std::string_view kText = "TEXT NOT NULL DEFAULT ''";
// Old rows read as 0 after the addition. For mem_record.group_id this also keeps them out of
// idx_mem_record_group, which holds the rows with group_id <> 0. Columns for which NULL has to
// stay possible use a bare "TEXT" in the list instead, such as scheduler_run.process_started_at,
// which the run record carries as an optional time.
constexpr std::string_view kZero = "INTEGER NOT NULL DEFAULT 0";
// For columns whose old rows must start at one rather than zero. With scheduler_job.revision, a
// job from before the column gets revision 1, the lowest that a created job can have. A default of
// 0 would not do, because a claim treats an expected revision of 0 or less as "do not compare" and
// so would skip the check against the operator's edits.
constexpr std::string_view kOne = "INTEGER NOT NULL DEFAULT 1";

// Append only; the order is the order of application.
constexpr std::array<ColumnAddition, 63> kColumnAdditions = {{
    {"sessions", "safe", kZero},
    {"sessions", "name", kText},
    {"sessions", "prompt_prefix", kText},
    {"sessions", "prompt_prefix_on", kZero},
    {"sessions", "prompt_suffix", kText},
    {"sessions", "prompt_suffix_on", kZero},
    {"sessions", "remind_every", kZero},
    {"sessions", "smart_remind", kOne},
    {"projects", "id", kText},
    {"projects", "prompt_prefix", kText},
    {"projects", "prompt_prefix_on", kZero},
    {"projects", "prompt_suffix", kText},
    {"projects", "prompt_suffix_on", kZero},
    {"projects", "remind_every", kZero},
    {"projects", "smart_remind", kOne},
    {"projects", "brain_root", kText},
    {"projects", "brain_mode", kText},
    {"projects", "published_dirs", "TEXT NOT NULL DEFAULT '[]'"},
    {"projects", "legacy_read_raw", kZero},
    {"mem_record", "project", kText},
    {"mem_record", "batch", kText},
    {"mem_record", "group_id", kZero},
    {"mem_record", "search_text", kText},
    {"mem_record", "title", kText},
    {"mem_record", "deleted_at", kText},
    {"mem_topic_proposal", "deleted_at", kText},
    {"mem_chat_batch", "cwd", kText},
    {"mem_record", "source_kind", kText},
    {"mem_record", "source_account_id", kText},
    {"mem_record", "source_thread_id", kText},
    {"mem_record", "source_first_event_id", kZero},
    {"mem_record", "source_last_event_id", kZero},
    {"zalo_history", "account_id", kText},
    {"scheduler_job", "target_name", kText},
    {"scheduler_job", "target_project", kText},
    {"scheduler_job", "target_agent", kText},
    {"scheduler_job", "zalo_account_id", kText},
    {"scheduler_job", "zalo_thread_id", kText},
    {"scheduler_job", "revision", kOne},
    {"scheduler_run", "pid", kZero},
    {"scheduler_run", "process_started_at", "TEXT"},
    {"scheduler_run", "workload_pid", kZero},
    {"scheduler_run", "workload_started_at", "TEXT"},
    {"mem_counter", "mark_conv", kText},
    {"mem_counter", "mark_off", kZero},
    {"mem_counter", "mark_seq", kZero},
    {"mem_counter", "chat_off", kZero},
    {"mem_counter", "branch_perm", kText},
    {"zalo_inbox_message", "cli_msg_id", kText},
    {"zalo_inbox_message", "media_kind", kText},
    {"zalo_inbox_message", "media_title", kText},
    {"zalo_inbox_message", "media_path", kText},
    {"zalo_inbox_message", "media_type", kText},
    {"zalo_inbox_message", "media_size", kZero},
    {"zalo_contact_group", "member_avatars", "TEXT NOT NULL DEFAULT '[]'"},
    {"zalo_history", "source_msg_id", kText},
    {"mem_write_job", "writer_agent", kText},
    {"mem_write_job", "attempts", kZero},
    {"mem_write_job", "last_error", kText},
    {"mem_write_job", "next_retry_at", kText},
    {"mem_chat_batch", "source_digest", kText},
    {"sessions", "process_started_at", "TEXT"},
    {"zalo_inbox_message", "created_key", "TEXT"},
}};

// Append only. mem_hot_project belongs to the hot-memory table, whose
// operations also create it with the index when missing.
constexpr std::array<std::string_view, 42> kIndexStatements = {
    "CREATE INDEX IF NOT EXISTS zalo_control_event_at ON zalo_control_event(created_at)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_deletion_thread ON zalo_deletion(account_id, thread_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_deletion_account ON zalo_deletion(account_id, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_deletion_message ON zalo_deletion(account_id, thread_id, msg_id)",
    "CREATE INDEX IF NOT EXISTS idx_operation_event_reply_time ON operation_event(operation_id, kind, created_at)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_batch_conversation ON zalo_batch(account_id, thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_operation_project_created ON operation_item(project, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_kb_read_session ON kb_read(sid, id DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_kb_read_operation ON kb_read(operation_id) WHERE operation_id <> ''",
    "CREATE INDEX IF NOT EXISTS idx_operation_item_created ON operation_item(created_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_operation_item_state ON operation_item(state, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_operation_event_item ON operation_event(operation_id, id)",
    "CREATE INDEX IF NOT EXISTS operation_trace_pending_idx ON operation_trace(state, operation_id)",
    // Reconciliation reads the pending traces in this order.
    "CREATE INDEX IF NOT EXISTS operation_trace_order_idx ON operation_trace(state, updated_at, operation_id)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_history_thread ON zalo_history(thread_id, id)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_history_stream ON zalo_history(account_id, thread_id, id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_zalo_history_source_message ON zalo_history(account_id, thread_id, "
    "source_msg_id) WHERE source_msg_id <> ''",
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_pending ON zalo_inbox_message(account_id, state, id)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_conversation_head ON zalo_inbox_message(account_id, thread_id, "
    "created_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_state ON zalo_inbox_message(state)",
    "CREATE INDEX IF NOT EXISTS idx_project_note_scope_updated ON project_note(project, updated_at DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_mem_record_scope ON mem_record(project, topic, id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mem_record_batch ON mem_record(batch, topic, prompt) WHERE batch <> ''",
    "CREATE INDEX IF NOT EXISTS idx_mem_record_group ON mem_record(group_id) WHERE group_id <> 0",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mem_topic_proposal_name ON mem_topic_proposal(project, name)",
    "CREATE INDEX IF NOT EXISTS idx_mem_conflict_project_status ON mem_conflict(project, status, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_memory_event_stream ON zalo_memory_event(project, account_id, thread_id, "
    "job_id, id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_zalo_memory_job_pending ON zalo_memory_job(project, account_id, "
    "thread_id) WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_scheduler_job_due ON scheduler_job(enabled, next_run_at)",
    "CREATE INDEX IF NOT EXISTS idx_scheduler_run_job ON scheduler_run(job_id, started_at DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduler_run_active ON scheduler_run(job_id) WHERE status = 'running'",
    "CREATE INDEX IF NOT EXISTS idx_facebook_collector_job_state_updated ON facebook_collector_job(state, "
    "updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_facebook_collector_post_job_collected ON facebook_collector_post(job_id, "
    "collected_at, dedupe_key)",
    "CREATE INDEX IF NOT EXISTS idx_facebook_collector_checkpoint_updated ON "
    "facebook_collector_checkpoint(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_facebook_collector_search_options_enabled ON "
    "facebook_collector_search_options(enabled)",
    "CREATE INDEX IF NOT EXISTS idx_facebook_comment_post_depth ON facebook_comment(post_id, depth, parent_id, "
    "comment_id)",
    "CREATE INDEX IF NOT EXISTS idx_mem_version_subject ON mem_version(project, kind, subject, id)",
    "CREATE INDEX IF NOT EXISTS mem_hot_project ON mem_hot(project_id, id)",
    // The inbox's orders by instant, read from the index instead of sorted:
    // the newest rows of the store, the newest row of each thread. A row
    // without its key (written by another program since the last open)
    // falls back to its created_at, which is the instant's order when that
    // is in the fixed form.
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_newest_key ON zalo_inbox_message(COALESCE(created_key, created_at) "
    "DESC, id DESC)",
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_thread_newest_key ON zalo_inbox_message(account_id, thread_id, "
    "COALESCE(created_key, created_at) DESC, id DESC)",
    // A thread's last history line in the order the history is read.
    "CREATE INDEX IF NOT EXISTS idx_zalo_history_newest ON zalo_history(account_id, thread_id, created_at DESC, "
    "id DESC)",
    // The rows the open's key fill visits; empty while only the store writes.
    "CREATE INDEX IF NOT EXISTS idx_zalo_inbox_keyless ON zalo_inbox_message(id) WHERE created_key IS NULL",
};

// Indexes that earlier builds made and this one does not. The inbox's time
// indexes were once on fixed_ts(created_at), a function only the store's own
// connection has, which made every other program's write to the table fail.
constexpr std::array<std::string_view, 2> kDroppedIndexes = {
    "idx_zalo_inbox_newest",
    "idx_zalo_inbox_thread_newest",
};

// Gives every inbox row without a key the fixed form of its created_at, as
// fixed_ts gives it, so that the key orders exactly as fixed_ts(created_at)
// does.
constexpr std::string_view kFillInboxKeys =
    "UPDATE zalo_inbox_message SET created_key = fixed_ts(created_at) WHERE created_key IS NULL";

}  // namespace

// The span looks into a constant array with static storage, so it stays valid for the whole run
// and the caller owns nothing. The type of an entry is everything that follows the column name in
// ALTER TABLE, constraints and default included, not just the SQL type.
std::span<const ColumnAddition> columnAdditions() { return kColumnAdditions; }
// Each entry is a complete statement with IF NOT EXISTS, which compares the index name and not its
// definition. Editing the columns of an existing entry therefore changes nothing in a file that
// already has an index of that name. A changed index needs a new name, with the old one put on the
// drop list, as idx_zalo_inbox_newest gave way to idx_zalo_inbox_newest_key.
std::span<const std::string_view> indexStatements() { return kIndexStatements; }
// Gives the names from the hand-kept list, not from the database, so a table that another program
// created in the same file does not show up here, and a listed name is no proof that the table
// exists in the file.
std::span<const std::string_view> tableNames() { return kTables; }

// Walks the rows that SQLite reports for the table, one per column, until a name matches. A table
// that does not exist yields no rows and no error, so the answer is then false, the same as for a
// missing column; callers that need to tell the two apart must check the table themselves.
// Failures come back as errors and never as false, because migrate takes false as the order to add
// the column.
Result<bool> hasColumn(Sql& db, std::string_view table, std::string_view column) {
  // The table-valued pragma takes the name as a bound value, never as SQL text.
  auto st = db.query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table);
  // This catches a query that could not be started, before there is any row to read. The table
  // name goes into the message because migrate asks about many tables in turn and returns this
  // error as it is.
  if (!st) return fail(wrap(st.error(), "read columns of {}", table));
  // There is no exit below the loop: each pass returns an error, returns an answer or goes on to
  // the next column, so the function needs no return after it.
  for (;;) {
    // The result has two layers. The outer one tells whether the step worked, the inner one
    // whether it produced a row, so the outer must be tested before the inner is read, and both
    // before scan touches the row.
    auto more = st->next();
    // A failed step must not pass for the end of the rows. If it did, a column further down the
    // table would be reported as missing, and migrate would try to add it a second time, which
    // SQLite rejects as a duplicate column name.
    if (!more) return fail(more.error());
    // The rows ran out without a match. For a new database this is the answer for sessions.safe,
    // which the create script leaves out, while scheduler_job.revision is found because the script
    // already has it.
    if (!*more) return false;
    // The six targets mirror the select list of the query, position by position. Only the name is
    // used afterwards, but a change to the select list must be repeated in these variables and in
    // the scan call, in the same order.
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    // SQLite reports NULL as the default of a column declared without one, such as projects.path,
    // so this target has to be able to hold no value. The query quotes "notnull" for a different
    // reason: NOTNULL is an operator keyword in SQLite.
    std::optional<std::string> dflt;
    // An error here ends the search even if the wanted column might follow, since an answer from a
    // partly read table could be wrong.
    if (auto err = st->scan(cid, name, type, notnull, dflt, pk); !err.ok()) {
      return fail(wrap(err, "scan columns of {}", table));
    }
    // The comparison is exact, while SQLite itself ignores the case of column names. The lists
    // must therefore spell a column as the table does: for a table with "safe", asking for "Safe"
    // gives false, and the ALTER TABLE that follows would fail on the duplicate. Returning here
    // leaves the remaining rows unread; the statement is a local and is destroyed before migrate
    // goes on.
    if (name == column) return true;
  }
}

// Runs on every kind of file: a new one with just the create script applied, an old one lacking
// columns, and a current one, where the drops, additions and index statements find nothing to do.
// The first failure ends it and is returned, with later steps not run. No transaction is opened
// here, so whether earlier steps stay after a failure depends on the caller; if they stay, the
// next call passes over them and carries on from the step that failed.
Error migrate(Sql& db) {
  // None of the dropped names occurs in the index list, so the last loop does not bring them back.
  // A name must not stand in both lists, or each call would drop the index and build it anew over
  // the whole table.
  for (auto name : kDroppedIndexes) {
    // SQL parameters stand for values, not identifiers, so the index name has to be part of the
    // statement text. It comes from the constant list above. IF EXISTS makes this a no-op on new
    // files and on files that were already moved on.
    if (auto r = db.exec(fmt::format("DROP INDEX IF EXISTS {}", name)); !r)
      return wrap(r.error(), "drop index {}", name);
  }
  // Must run before the key fill and the index loop. On a new database mem_record.batch and
  // mem_record.group_id come from this list alone, and their indexes could not be created without
  // them; created_key likewise has to exist before the fill writes it.
  for (const auto& add : kColumnAdditions) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the presence of the column is looked up
    // first. The lookup is made afresh for each entry and thus sees the columns that earlier
    // passes added.
    auto has = hasColumn(db, add.table, add.column);
    // Returned unchanged, since hasColumn has already put the table name into most of its errors.
    // The test comes before the value is read, because a failed lookup holds no answer.
    if (!has) return has.error();
    // Covers columns added by an earlier call as well as those that the create script also
    // declares, such as zalo_history.account_id. For these the declaration in the script wins and
    // the type in the list is not applied, so the two should be kept alike.
    if (*has) continue;
    // Table, column and type are constants of the list above.
    std::string stmt = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", add.table, add.column, add.type);
    // One statement per column, as SQLite's ALTER TABLE adds a single column at a time. A failure
    // names the column as table and name, for instance sessions.safe. This is also where an entry
    // for a table that does not exist comes to light, because hasColumn reported it merely as a
    // missing column.
    if (auto r = db.exec(stmt); !r) return wrap(r.error(), "add {}.{}", add.table, add.column);
  }
  // Before the indexes, so that a file that just gained the key builds them
  // once, on the filled keys.
  if (auto r = db.exec(kFillInboxKeys); !r) return wrap(r.error(), "fill Zalo inbox time keys");
  // Runs after the fill, so on the first call idx_zalo_inbox_keyless is built with no filled row
  // in it. The unique indexes are rules on the data as well as aids to reading:
  // idx_scheduler_run_active admits one running run per job. Creating one fails if the table
  // already breaks its rule, for example with two running runs of the same job, and migrate then
  // reports the error.
  for (auto stmt : kIndexStatements) {
    // The added text does not say which index failed; that must come from the underlying error.
    // Statements after the failing one are not tried, so their indexes may be absent until a later
    // call succeeds.
    if (auto r = db.exec(stmt); !r) return wrap(r.error(), "create index");
  }
  // A default Error stands for success. It is reached once every listed column is present, the key
  // fill has run and all index statements have been accepted.
  return {};
}

}  // namespace tv::store
