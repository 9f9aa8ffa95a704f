// The names the daemon keeps for itself inside a project folder: the project
// files' trash and the temporaries of a file being saved. The project-file
// routes and the gateway agent's file tools both keep out of them, in paths
// and in listings.
#pragma once

#include <string_view>

namespace tv {

inline constexpr std::string_view kProjectTrashDir = ".tellvane-file-trash";
inline constexpr std::string_view kProjectEditPrefix = ".tellvane-edit-";

// Whether one path component is the trash or an edit temporary, in any
// letter case (Unicode's simple lower-case mapping).
bool projectReservedName(std::string_view name);

}  // namespace tv
