// The project trash `.tellvane-file-trash`: one folder per deleted file,
// named by a random id, holding meta.json and the file itself as `content`.
// It stays inside the project (so moves never cross a device) and only the
// daemon reads it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/rooted.h"
#include "projectfiles/wire.h"

namespace tv::projectfiles {

// Moves a file to a new name inside the root, never replacing what exists
// there: atomic with RENAME_NOREPLACE; where the file system refuses the
// flag, a hard link then removal of the source.
Error projectMoveNoReplace(const platform::Root& root, std::string_view from, std::string_view to);

// One valid trash entry, else why not.
Result<ProjectTrashEntry> readProjectTrash(const platform::Root& root, std::string_view id);

// The folder of an entry, "/"-separated below the project.
std::string trashEntryDir(std::string_view id);

}  // namespace tv::projectfiles
