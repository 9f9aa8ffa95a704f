// Both sides of a daemon writer's exchange: the branch table a writer may
// file under (each writable leaf as a short code, never its name), the
// self-contained brief around a chat's transcript, and the writer's one JSON
// answer read back into records, conflicts and branch summaries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/mem_snapshots.h"
#include "store/mem_topics.h"

namespace tv::memory {

// An existing record shown for a conflict check.
struct MemExistingRecord {
  int64_t id = 0;
  std::string title;
  std::string answer;
};

// One row of the branch table: a writable leaf.
struct MemBranch {
  std::string code;  // "n" and the branch's 1-based position in the tree
  std::string name;
  std::string mode;  // "nguyên văn" or "chắt lọc"
  std::string scope;
  std::string write_rule;
  std::string conflict;
  int64_t max_len = 0;
  bool snap = false;
  std::string snap_current;
  std::string snap_rule;
  int64_t snap_max_len = 0;
  std::string snap_conflict;
  std::vector<MemExistingRecord> existing;
};

// Code to branch name, one entry per row.
using MemCodeMap = std::map<std::string, std::string>;

struct MemBranchTable {
  std::vector<MemBranch> rows;
  MemCodeMap codes;
};

// The rows of every leaf of `tree` but quickNOTE; a branch with snap_on
// shows the project's current summary from `snaps` (keyed by branch id).
MemBranchTable memBranchTableWithSnaps(const std::vector<store::MemTopic>& tree,
                                       const std::map<std::string, store::MemSnap>* snaps);

// The rows as the brief shows them: indented JSON, one blank per level.
std::string memBranchTableJSON(const std::vector<MemBranch>& rows);

// The brief: the instructions, the trigger's sentence, the transcript block,
// the table and the answer's template; "" when the table does not render.
std::string memWriterBrief(const std::vector<MemBranch>& rows, std::string_view why, std::string_view distill,
                           std::string_view transcript_block);

struct MemWriteItem {
  std::string branch;  // the code
  std::string title;
  std::string prompt;
  std::string answer;
  std::vector<std::string> tags;
};
struct MemSnapItem {
  std::string branch;
  std::string body;
};
struct MemConflictItem {
  std::string branch;
  int64_t old_record = 0;
  std::string old_text;
  std::string new_text;
  std::string reason;
};
struct MemWriteResult {
  std::vector<MemWriteItem> records;
  std::vector<MemSnapItem> snaps;
  std::vector<MemConflictItem> conflicts;
};

// The block from the answer's first "{" to its last "}", decoded; prose and
// code fences around it are ignored.
Result<MemWriteResult> parseMemWriteResult(std::string_view answer);

}  // namespace tv::memory
