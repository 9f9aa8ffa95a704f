// File helpers: owned stdio handles, atomic replacement of files that other
// processes read, bounded reads and folder creation. Every descriptor opened
// here is close-on-exec, so no child process inherits it.
#pragma once

#include <sys/types.h>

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

// True when both streams can be examined and are the same file on disk
// (same device and inode).
bool sameOpenFile(std::FILE* a, std::FILE* b);

}  // namespace tv
