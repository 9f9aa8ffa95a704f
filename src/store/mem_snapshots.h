// Branch snapshots (mem_snap) and the version history (mem_version) of topic
// trees, snapshots and the memory settings bundle. Every overwrite files the
// text it replaces, and each subject (project, kind, subject) keeps its 50
// newest versions; the filing, the overwrite and the pruning share one
// transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

class Tx;

// Version kinds.
inline constexpr std::string_view kMemVersionTree = "tree";
inline constexpr std::string_view kMemVersionSnap = "snap";
inline constexpr std::string_view kMemVersionConfig = "memcfg";

// Versions kept per subject.
inline constexpr int64_t kMemVersionKeep = 50;

// The latest snapshot of one branch, keyed by the branch id.
struct MemSnap {
  std::string project;  // as passed to Store::MemSnaps
  std::string topic_id;
  std::string topic_name;  // branch name at the last write or relabel
  std::string body;
  Time at;  // last change of body; zero when the stored text does not parse
};

// One filed version. Listings leave body empty and fill items and chars.
struct MemVersion {
  int64_t id = 0;
  std::string project;
  std::string kind;
  std::string subject;
  std::string body;
  Time at;
  int64_t items = 0;  // elements when the body is a JSON array, else 0
  int64_t chars = 0;  // code points of the body
};

// Settings key of a project's topic tree: "mem.topics:" and the trimmed
// project, or "mem.topics" for the shared tree (trimmed project empty).
std::string memTopicsKey(std::string_view project);

// Files `body` as a version of the subject; a blank body files nothing.
// Error: "push mem version %s: %w" (the kind).
Error pushMemVersionTx(Tx& tx, std::string_view kind, std::string_view project, std::string_view subject,
                       std::string_view body);
// Keeps only the 50 newest versions of the subject, in one statement.
// Error: "prune mem version %s: %w".
Error pruneMemVersionTx(Tx& tx, std::string_view kind, std::string_view project, std::string_view subject);

// Rows of a table with a `project` column (`table` is a constant of the
// caller, never outside input; `label` names it in the errors). The move
// (nothing for equal names) first deletes the rows under the new name: "clear %s at new project name:
// %w", "rename %s project: %w"; the delete: "delete %s for project: %w".
Error moveProjectRowsTx(Tx& tx, std::string_view table, std::string_view label, std::string_view old_name,
                        std::string_view new_name);
Error deleteProjectRowsTx(Tx& tx, std::string_view table, std::string_view label, std::string_view name);

// Project rename and removal steps; both names are used as passed. A rename
// first drops whatever already sits under the new name.
Error renameMemVersionProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name);
Error deleteMemVersionProjectTx(Tx& tx, std::string_view name);
Error renameMemSnapProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name);
Error deleteMemSnapProjectTx(Tx& tx, std::string_view name);

}  // namespace tv::store
