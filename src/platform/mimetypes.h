// The system's table of media types by file extension (/etc/mime.types),
// read once.
#pragma once

#include <string>
#include <string_view>

namespace tv::platform {

// The type the table gives the extension (without the dot; letter case does
// not count), "" when it gives none.
std::string systemMediaTypeByExtension(std::string_view ext);

}  // namespace tv::platform
