// The store of pictures uploaded for video scenes: {home}/factory/images
// (0700), one file per upload (0600) named with 32 random lower-case hex
// digits and the extension of the type its first bytes show. Nothing here
// ever deletes a picture.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::factory {

// The extension (".png", ".jpg", ".gif", ".webp") of the picture type the
// content begins with, or why it is no accepted picture.
Result<std::string> checkImage(std::string_view data);
// Stores the picture and returns its full path. The upload's own file name
// plays no part: the stored name and extension come from here.
Result<std::string> AddImage(const std::string& home, std::string_view data);

}  // namespace tv::factory
