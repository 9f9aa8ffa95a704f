// Memory records (mem_record) and read marks (mem_seen): the query record,
// the reach figures and the steps that run inside a caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/records.h"

namespace tv::store {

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
Result<std::vector<ipc::MemTopic>> projectMemTopicsTx(Tx& tx, std::string_view project);

// Deletes every record of the project (as passed), live or in the trash.
// Error: "delete mem records for project %s: %w".
Error deleteMemRecordProjectTx(Tx& tx, std::string_view project);

// Carries the read marks to a project's new name, replacing marks already
// under it; a rename onto the same name changes nothing.
Error renameMemSeenProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name);
// Error: "delete mem seen for project: %w".
Error deleteMemSeenProjectTx(Tx& tx, std::string_view name);

}  // namespace tv::store
