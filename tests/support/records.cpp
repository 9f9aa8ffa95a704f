/*
 * Builds project and session rows from the few values a test cares about, and fills a home's store
 * with projects and enabled agents before the test uses it.
 */
#include "support/records.h"

#include "store/settings.h"
#include "store/store.h"

namespace tv::test {

store::Project projectRow(const std::string& name, const std::string& path, Time created_at, const std::string& id) {
  store::Project p;
  p.id = id;
  p.name = name;
  p.path = path;
  p.created_at = created_at;
  return p;
}

store::Session sessionRow(const std::string& id, const std::string& project, const std::string& status, Time at) {
  store::Session s;
  s.id = id;
  s.project = project;
  s.status = status;
  s.created_at = s.updated_at = at;
  return s;
}

// The first failure ends the seeding, and its error names the home, project or agent concerned.
Error seedHome(const std::string& home, const std::vector<store::Project>& projects,
               const std::vector<std::string>& enabled_agents) {
  auto st = store::Store::Open(home + "/tellvane.db");
  if (!st) return wrap(st.error(), "open the store of {}", home);
  for (const auto& p : projects)
    if (Error e = store::Projects(**st).AddProject(p); !e.ok()) return wrap(e, "add project {}", p.name);
  for (const auto& a : enabled_agents)
    if (Error e = store::Settings(**st).SetSetting("agent.enabled." + a, "1"); !e.ok()) return wrap(e, "enable {}", a);
  // The result of closing is returned too, so a failed close counts as failed seeding.
  return (*st)->Close();
}

}  // namespace tv::test
