// The projects routes as the command line calls them.
#pragma once

#include <string>
#include <vector>

#include "ipc/client.h"
#include "store/projects.h"

namespace tv::projects {

// GET /projects
Result<std::vector<store::Project>> listProjects(const ipc::Client& c, const Ctx& ctx);
// POST /projects, registered with the smart reminder on.
Result<store::Project> addProject(const ipc::Client& c, const Ctx& ctx, const std::string& name, const std::string& path);
// DELETE /projects/{name}
Error removeProject(const ipc::Client& c, const Ctx& ctx, const std::string& name);

}  // namespace tv::projects
