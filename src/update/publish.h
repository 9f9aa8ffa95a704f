// Publishing a file that another process reads: written to a private
// temporary file beside it, flushed, closed and renamed over it, so that a
// reader sees the old file or the new one, never a part.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::update {

// Renames the finished temporary file `tmp` over `dest` (both in one folder)
// through a descriptor of that folder, replacing an existing `dest`.
Error replaceFile(const std::string& tmp, const std::string& dest);

// The words a publication's failures are given, one per step.
struct PublishWords {
  std::string_view create, chmod, write, sync, close, publish;
};

// Writes `data` to a new file named `tmp_prefix` plus random digits in
// `dest`'s folder (mode 0600), flushes and closes it and publishes it with
// replaceFile. The temporary file never outlives the call.
Error publishFile(const std::string& dest, std::string_view tmp_prefix, std::string_view data,
                  const PublishWords& words);

// The folder part of `path` ("." for a bare name) and its last element.
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);
// `p` made absolute against the current folder and lexically cleaned, with
// no trailing separator (links are not resolved).
Result<std::string> absoluteClean(const std::string& p);

}  // namespace tv::update
