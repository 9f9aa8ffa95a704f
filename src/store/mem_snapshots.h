// Branch snapshots (mem_snap) and the version history (mem_version) of topic
// trees, snapshots and the memory settings bundle. Every overwrite files the
// text it replaces, and each subject (project, kind, subject) keeps its 50
// newest versions; the filing, the overwrite and the pruning share one
// transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tv::store {

class Store;

class Tx;

// Version kinds.
inline constexpr std::string_view kMemVersionTree = "tree";
inline constexpr std::string_view kMemVersionSnap = "snap";
inline constexpr std::string_view kMemVersionConfig = "memcfg";

// Versions kept per subject.
inline constexpr int64_t kMemVersionKeep = 50;

// The latest snapshot of one branch, keyed by the branch id.
struct MemSnap {
  std::string project;  // as passed to MemSnapshots::MemSnaps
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

// The table group of memory snapshots, topic trees and versioned memory
// settings: a light view over a store's connection that holds only the store,
// made where it is used (`store::MemSnapshots(st).Method(...)`). Each method
// takes the connection for its whole run (see store.h).
class MemSnapshots {
 public:
  explicit MemSnapshots(Store& st) : st_(st) {}

  // Records in mem_snapshots.h and mem_proposals.h (mem_proposals.cpp).

  // Stores the branch's snapshot, filing the replaced body as a "snap"
  // version; true when the body changed. An equal body only relabels the
  // branch. A blank branch id: "snap phải có id nhánh".
  Result<bool> SaveMemSnap(std::string_view project, std::string_view topic_id, std::string_view topic_name,
                           std::string_view body);
  // Every snapshot of the trimmed project, keyed by branch id.
  Result<std::map<std::string, struct MemSnap>> MemSnaps(std::string_view project);
  // Writes the project's topic tree (the shared one for a blank project),
  // filing the tree it replaces, even an equal one.
  Error SaveMemTopics(std::string_view project, std::string_view tree_json);
  // Files `previous_bundle` as a "memcfg" version and runs `writes` in the
  // same transaction; a failing write leaves neither.
  Error SaveMemConfigBundle(std::string_view previous_bundle, const std::function<Error(Tx&)>& writes);
  // The versioned write of one settings key behind SaveMemTopics; the plain
  // settings writers' refusal of tree keys does not apply.
  Error saveVersioned(std::string_view kind, std::string_view project, std::string_view subject,
                      std::string_view key, std::string_view value);
  // The subject's versions without bodies, newest first (arguments as passed).
  Result<std::vector<struct MemVersion>> MemVersions(std::string_view kind, std::string_view project,
                                                     std::string_view subject);
  // One version's body; ErrNotFound itself unless that id is of that subject.
  Result<std::string> MemVersionBody(int64_t id, std::string_view kind, std::string_view project,
                                     std::string_view subject);
  // Live records of the trimmed project per branch name.
  Result<std::map<std::string, int64_t>> MemTopicsInUse(std::string_view project);

 private:
  Store& st_;
};

}  // namespace tv::store
