// Media types of served files: by extension from the system's table
// (platform/mimetypes.h), else detected from the first bytes by libmagic. Types a
// browser would run as a document or a script come out as plain text.
#pragma once

#include <string>
#include <string_view>

namespace tv::views {

// The type of the extension (lower case, without the dot) by the system
// table, "" when the table has none.
std::string mediaTypeByExtension(std::string_view ext);
// libmagic's type of `head`, "" when it cannot tell.
std::string detectMediaType(std::string_view head);
// The Content-Type the viewer serves `name` with, `head` being the file's
// first bytes.
std::string servedMediaType(std::string_view name, std::string_view head);

}  // namespace tv::views
