// File helpers: owned stdio handles, atomic replacement of files that other
// processes read, bounded reads and folder creation. Every descriptor opened
// here is close-on-exec, so no child process inherits it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
// An owned stdio stream; closed on destruction (close errors then unseen).
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Closes `f` (no-op when empty) and reports a failed flush or close.
Error closeFile(FilePtr& f);

// Writes all of `data` to the blocking descriptor `fd`, going on after an
// interrupted write.
Error writeAll(int fd, std::string_view data);

// True when both streams can be examined and are the same file on disk
// (same device and inode).
bool sameOpenFile(std::FILE* a, std::FILE* b);

// A file bigger than the caller's limit ("file too large").
extern const Error ErrFileTooLarge;

// Replaces `path` with `data` so that readers see the old content or the new,
// never a part: a temporary file in the same folder is written, given `mode`
// exactly (no umask), synced and renamed over `path`, then the folder is
// synced. On failure the temporary file is removed and `path` is unchanged.
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of `path` when it holds at most `max_bytes` bytes; a
// bigger file fails with an error that is(ErrFileTooLarge). A missing file
// fails with an error that is(ErrNotExist). Error texts name the path.
Result<std::string> readFileLimited(const std::string& path, std::size_t max_bytes);
// The same from an open descriptor (left open), `path` naming it in errors.
Result<std::string> readFdLimited(int fd, const std::string& path, std::size_t max_bytes);

// Creates the folder `path` and any missing parents with `mode` (less the
// umask), like mkdir -p. An existing folder (or a link to one) is fine; an
// existing non-folder fails.
Error ensureDir(const std::string& path, mode_t mode);

}  // namespace tv
