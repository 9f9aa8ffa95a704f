// The walk over a project folder's file names that project search makes:
// breadth first, through the folder opened as a confined root, bounded by
// an entry count and the caller's context. Names the file rules keep out
// (the trash, ".git", the program's own files) and links are passed over;
// dependency and cache folders are not entered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tv::projectfiles {

inline constexpr int64_t kNameWalkEntries = 5000;

struct NameWalk {
  int64_t visited = 0;  // entries examined
  std::string note;     // set when the entry limit or the context stopped the walk
};

// Every file (not folder) whose relative path, "\" read as "/" and
// lower-cased, contains `lowered_query` goes to `hit` with its "/"-separated
// relative path.
NameWalk projectSearchFiles(const Ctx& ctx, std::string_view lowered_query,
                            const std::function<void(const std::string& rel)>& hit, const std::string& dir);

}  // namespace tv::projectfiles
