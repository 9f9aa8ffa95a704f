// Quick notes an operator keeps on a project: free text, addressed by the pair
// (project name, id). Free functions over the store; each runs its statement
// (and the read-back) under the store's connection lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

inline constexpr size_t kMaxProjectNoteRunes = 12000;
inline constexpr int64_t kMaxProjectNotesListed = 100;

// One row of project_note; also the JSON of the note routes.
struct ProjectNote {
  int64_t id = 0;
  std::string project;
  std::string body;
  Time created_at;
  Time updated_at;
};

// Trims project and body; refuses an empty project or body and a body over
// 12000 code points. A zero `at` means now. Returns the row as stored.
Result<ProjectNote> CreateProjectNote(Store& s, std::string_view project, std::string_view body, Time at = {});
// The project's notes, most recently changed first (ties: higher id first);
// a limit outside 1..100 counts as 100.
Result<std::vector<ProjectNote>> ProjectNotes(Store& s, std::string_view project, int64_t limit);
// Replaces the body and updated_at of the note with that id in that project;
// a missing note (or an id below 1) is ErrNotFound.
Result<ProjectNote> UpdateProjectNote(Store& s, std::string_view project, int64_t id, std::string_view body,
                                      Time at = {});
// Deletes the note with that id in that project; a missing one is ErrNotFound.
Error DeleteProjectNote(Store& s, std::string_view project, int64_t id);
// Number of notes of the (trimmed) project name.
Result<int64_t> CountProjectNotes(Store& s, std::string_view project);

}  // namespace tv::store

namespace tv::ipc {
template <>
const RecordDesc& describe<store::ProjectNote>();
}  // namespace tv::ipc
