// Wire records of the project-file routes.
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::projectfiles {

// One row of a folder listing.
struct ProjectFileEntry {
  std::string name;
  std::string path;  // project-relative, "/"-separated
  bool directory = false;
  int64_t size = 0;
  Time modified;  // in the daemon's local zone
  std::string revision;
  bool ignored = false;  // left out when false
};

// One trash entry: its meta.json and a row of the trash listing.
struct ProjectTrashEntry {
  std::string id;
  std::string path;
  Time at;  // UTC
};

// Body of POST /project-files/action.
struct ProjectFileAction {
  std::string action;  // save, create, mkdir, rename, delete, restore
  std::string path;
  std::string destination;
  std::string content;
  std::string revision;
  std::string id;
};

// One row of the Git status.
struct ProjectGitEntry {
  std::string path;
  std::string staged;    // the index column
  std::string unstaged;  // the work-tree column
  bool untracked = false;
};

}  // namespace tv::projectfiles

namespace tv::ipc {
template <>
const RecordDesc& describe<projectfiles::ProjectFileEntry>();
template <>
const RecordDesc& describe<projectfiles::ProjectTrashEntry>();
template <>
const RecordDesc& describe<projectfiles::ProjectFileAction>();
template <>
const RecordDesc& describe<projectfiles::ProjectGitEntry>();
}  // namespace tv::ipc
