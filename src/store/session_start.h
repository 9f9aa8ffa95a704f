// The creation time of a session's agent process, recorded right after the
// spawn so that a later daemon recognises that very process before killing
// it (the row's created_at is taken before the spawn and stays the same
// across relaunches under the same id).
#pragma once

#include <string_view>

namespace tv::store {

// Nullable text column of `sessions`, fixed time form.
inline constexpr std::string_view kSessionProcessStartColumn = "process_started_at";

}  // namespace tv::store
