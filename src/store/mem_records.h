// Memory records (mem_record) and read marks (mem_seen): the query record,
// the reach figures and the steps that run inside a caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "store/mem_topics.h"

namespace tv::store {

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

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::MemRecord>();

}  // namespace tv::ipc

namespace tv::store {

// Sentinel errors of the group, compared by identity through any wrapping.
extern const Error ErrInvalidMemRecord;  // "bản ghi bộ nhớ không hợp lệ"
extern const Error ErrTopicNotInTree;  // "nhánh không có trong cây chủ đề"

class Store;

class Tx;

// Limits of a record's texts, in code points after trimming; a longer text
// keeps its first code points followed by "…".
inline constexpr size_t kMemTopicMaxRunes = 200;
inline constexpr size_t kMemTextMaxRunes = 20000;  // prompt, answer
inline constexpr size_t kMemTitleMaxRunes = 120;
inline constexpr size_t kMemTagsMaxRunes = 2000;
inline constexpr size_t kMemSourceKindMaxRunes = 40;
inline constexpr size_t kMemSourceIDMaxRunes = 300;  // account id, thread id
inline constexpr size_t kMemMaxBranches = 5;
inline constexpr int kMemDefaultLimit = 200;

// A selection of memory records, for listing, counting and read marks.
struct MemQuery {
  std::string project;       // trimmed before use
  bool all_projects = false;  // no project condition at all
  std::string topic;         // one branch (trimmed; empty: any)
  std::string find;          // at most 8 folded terms, all of which must occur
  int64_t before = 0;        // when above 0, only ids below it
  int limit = 0;             // listing cap; 0 or less means 200
  bool deleted = false;      // false: live records; true: the trash
  std::optional<std::vector<std::string>> topics;  // present: branch must be one of them
};

// What the memory rhythm settings show beside them.
struct MemReach {
  int64_t peak = 0;      // largest prompt counter of any session
  int64_t sessions = 0;  // sessions that have a counter
  int64_t batches = 0;   // distinct write batches that stored records (trash included)
};

// The branch names of a record's topic: one per line, trimmed, cut to 200
// code points, blanks and repeats dropped, 1 to 5 of them. Errors wrap
// ErrInvalidMemRecord.
Result<std::vector<std::string>> splitTopics(std::string_view text);

// The topic tree that governs `project` inside a transaction: its own tree,
// else (when blank) the shared one; a value that is not a JSON list of topics
// gives no topics.
Result<std::vector<store::MemTopic>> projectMemTopicsTx(Tx& tx, std::string_view project);

// Deletes every record of the project (as passed), live or in the trash.
// Error: "delete mem records for project %s: %w".
Error deleteMemRecordProjectTx(Tx& tx, std::string_view project);

// Carries the read marks to a project's new name, replacing marks already
// under it; a rename onto the same name changes nothing.
Error renameMemSeenProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name);
// Error: "delete mem seen for project: %w".
Error deleteMemSeenProjectTx(Tx& tx, std::string_view name);

// The table group of memory records and read marks: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::MemRecords(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class MemRecords {
 public:
  explicit MemRecords(Store& st) : st_(st) {}

  // Records (mem_record), soft-deleted through deleted_at.
  //
  // Validates and normalises the record, checks its project and each branch
  // (one per line of its topic) against the project's tree, and inserts one
  // row per branch in one transaction. Returns the ids of the new rows; a
  // branch already stored for the same non-empty batch and prompt is skipped.
  // Errors wrap ErrInvalidMemRecord, ErrTopicNotInTree or ErrNotFound (project).
  Result<std::vector<int64_t>> AddProjectMemRecord(const store::MemRecord& rec);
  // Matching records, newest first, at most the query's limit (200 when <= 0).
  Result<std::vector<store::MemRecord>> List(const MemQuery& q);
  // Matching records per branch, ignoring Topic, Before and Limit. On a
  // cursor failure `out` keeps what was counted and the error is returned.
  Error MemRecordCounts(const MemQuery& q, std::map<std::string, int64_t>& out);
  // Moves the record and its whole group to the trash, or back. An unknown
  // id changes nothing. Error: "set deleted_at for mem record %d: %w".
  Error DeleteMemRecord(int64_t id);
  Error RestoreMemRecord(int64_t id);
  // One record, live or in the trash; ErrNotFound itself when no row has it.
  Result<store::MemRecord> MemRecordByID(int64_t id);
  // Rows (live or in the trash) of the trimmed batch; 0 for a blank batch.
  Result<int64_t> MemBatchCount(std::string_view batch);

  // Read marks (mem_seen). Raises the marks of the query's branch (per
  // project) to its newest live record with id >= from_id; never lowers a
  // mark. Does nothing for the trash view. Error: "mark mem seen %s: %w".
  Error MarkMemSeen(int64_t from_id, const MemQuery& q);
  // Per branch, the matching records above their branch's mark. On a cursor
  // failure `out` keeps what was counted and the error is returned.
  Error MemUnreadCounts(const MemQuery& q, std::map<std::string, int64_t>& out);
  // Highest prompt counter, sessions with a counter, batches with records.
  Result<store::MemReach> MemReach();

 private:
  Store& st_;
};

}  // namespace tv::store
