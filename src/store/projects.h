// The projects table: the column list every read selects and the row decoder
// shared by single-row reads and listings (also for other groups' statements
// that read a project row inside their own transaction).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"
#include "ipc/records.h"

namespace tv::store {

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
  ipc::StringList published_dirs;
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

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::PromptTuning>();
template <>
const RecordDesc& describe<store::BrainConfig>();
template <>
const RecordDesc& describe<store::Project>();

}  // namespace tv::ipc

namespace tv::store {

// Sentinel errors of the group, compared by identity through any wrapping.
extern const Error ErrProjectHasSessions;  // "project still has sessions"
extern const Error ErrProjectHasMemory;  // "project still has memory"

class Store;

class Row;

// The fourteen columns of a project read, in decoding order.
inline constexpr std::string_view kProjectColumns =
    "id, name, path, created_at, prompt_prefix, prompt_prefix_on, prompt_suffix, prompt_suffix_on, "
    "remind_every, smart_remind, brain_root, brain_mode, published_dirs, legacy_read_raw";

// Decodes a row selected with kProjectColumns. Errors: the scan error,
// "decode project %s published dirs: %w", "parse project %s created_at: %w".
Result<store::Project> scanProject(const Row& row);

// The stored form of a project's published folders: a compact JSON array of
// strings; an absent or empty list is "[]", never null. Fails on a folder
// name that is not valid UTF-8.
Result<std::string> encodePublishedDirs(const ipc::StringList& dirs);

// The table group of the projects table, with update, rename and removal across
// every table that names a project: a light view over a store's connection that
// holds only the store, made where it is used
// (`store::Projects(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Projects {
 public:
  explicit Projects(Store& st) : st_(st) {}

  // Inserts the project; an empty id is first drawn with NewProjectID (the
  // drawn id is stored, not handed back). Error: "insert project %s: %w".
  Error AddProject(store::Project project);
  // The project of exactly that name; "project %s: %w" wrapping ErrNotFound.
  Result<store::Project> Project(std::string_view name);
  // Every project by name, byte order.
  Result<std::vector<store::Project>> List();
  // Sessions rows of the project, whatever their status.
  Result<int64_t> CountSessionsInProject(std::string_view name);
  // Live (not trashed) memory records plus live topic proposals of the project.
  Result<int64_t> CountProjectMemory(std::string_view name);

  // Both run in one transaction that every failure rolls back whole.
  // Refused with ErrProjectHasSessions / ErrProjectHasMemory (wrapped, with the
  // counts) while any session row or live memory names the project; otherwise
  // deletes the row, the project's memory versions, snapshots, read marks,
  // trashed records, conflicts, topic tree (never the shared one) and quick
  // notes; trashed proposals stay. No such project:
  // "project %s: not found" wrapping ErrNotFound.
  Error RemoveProject(std::string_view name);
  // Rewrites the row of `old_name` from the record (id and created_at kept).
  // A new name is carried through every table that names the project
  // (project_update.h lists them); refused with ErrProjectHasMemory while
  // memory is left under the new name. A blank new name is refused (its tree
  // key would be the shared tree's).
  Error UpdateProject(std::string_view old_name, const store::Project& project);

 private:
  Store& st_;
};

}  // namespace tv::store
