/*
 * Sends one request per call over the caller's IPC client and returns the result or error as it
 * comes.
 */
#include "projects/client.h"

#include "store/projects.h"

namespace tv::projects {

Result<std::vector<store::Project>> listProjects(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<store::Project>>(ctx, "GET", "/projects");
}

Result<store::Project> addProject(const ipc::Client& c, const Ctx& ctx, const std::string& name,
                                const std::string& path) {
  store::Project p;
  p.name = name;
  p.path = path;
  p.tuning.smart_remind = true;
  return c.call<store::Project>(ctx, "POST", "/projects", &p);
}

Error removeProject(const ipc::Client& c, const Ctx& ctx, const std::string& name) {
  // The name becomes one segment of the path, so it is escaped before being appended.
  return c.callEmpty(ctx, "DELETE", "/projects/" + ipc::escapeSegment(name));
}

}  // namespace tv::projects
