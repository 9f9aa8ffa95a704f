// The projects table: the column list every read selects and the row decoder
// shared by single-row reads and listings (also for other groups' statements
// that read a project row inside their own transaction).
#pragma once

#include <string_view>

#include "base/error.h"
#include "ipc/records.h"

namespace tv::store {

class Row;

// The fourteen columns of a project read, in decoding order.
inline constexpr std::string_view kProjectColumns =
    "id, name, path, created_at, prompt_prefix, prompt_prefix_on, prompt_suffix, prompt_suffix_on, "
    "remind_every, smart_remind, brain_root, brain_mode, published_dirs, legacy_read_raw";

// Decodes a row selected with kProjectColumns. Errors: the scan error,
// "decode project %s published dirs: %w", "parse project %s created_at: %w".
Result<ipc::Project> scanProject(const Row& row);

// The stored form of a project's published folders: a compact JSON array of
// strings; an absent or empty list is "[]", never null. Fails on a folder
// name that is not valid UTF-8.
Result<std::string> encodePublishedDirs(const ipc::StringList& dirs);

}  // namespace tv::store
