#include "projects/client.h"

namespace tv::projects {

Result<std::vector<ipc::Project>> listProjects(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<ipc::Project>>(ctx, "GET", "/projects");
}

Result<ipc::Project> addProject(const ipc::Client& c, const Ctx& ctx, const std::string& name,
                                const std::string& path) {
  ipc::Project p;
  p.name = name;
  p.path = path;
  p.tuning.smart_remind = true;
  return c.call<ipc::Project>(ctx, "POST", "/projects", &p);
}

Error removeProject(const ipc::Client& c, const Ctx& ctx, const std::string& name) {
  return c.callEmpty(ctx, "DELETE", "/projects/" + ipc::escapeSegment(name));
}

}  // namespace tv::projects
