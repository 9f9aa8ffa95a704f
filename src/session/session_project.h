// The project a chat belongs to, for the features that pick a memory tree or
// a knowledge vault by it.
#pragma once

#include <string>
#include <string_view>

namespace tv::store {
class Store;
}

namespace tv::session {

class Registry;

// The trimmed project of the session's stored row when it names one; else
// the trimmed project of the live session with that id; else "".
std::string sessionProject(store::Store& st, const Registry& reg, std::string_view sid);

}  // namespace tv::session
