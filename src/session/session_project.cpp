/*
 * Resolves a session's project from the store first, with the live registry as fallback.
 */
#include "session/session_project.h"

#include "base/text.h"
#include "session/live.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

std::string sessionProject(store::Store& st, const Registry& reg, std::string_view sid) {
  if (auto row = store::Sessions(st).Session(sid); row)
    if (std::string project = trimmed(row->project); !project.empty()) return project;
  // Reached also when the row cannot be read or its project is only white space.
  if (auto live = reg.Get(sid)) return trimmed(live->Project);
  return "";
}

}  // namespace tv::session
