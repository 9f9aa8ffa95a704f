// One folder level of a project as the listing route answers it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/rooted.h"
#include "projectfiles/wire.h"

namespace tv::projectfiles {

struct FolderListing {
  std::vector<ProjectFileEntry> entries;  // folders first, then by lower-cased name
  bool truncated = false;                 // the folder holds more than 2,000 names
  bool ignore_available = false;          // the Git ignore check ran
};

// The first 2,000 names of the folder `rel` (already checked) in its own
// order, less links, reserved names and what is neither a folder nor a
// file, with Git's ignore marks. The error is the route's refusal; when
// `ctx` ends during the walk the listing is cut short.
Result<FolderListing> listProjectFolder(const Ctx& ctx, const platform::Root& root, const std::string& dir,
                                        std::string_view rel);

}  // namespace tv::projectfiles
