// The projects feature: registration and listing of projects, the Company
// Brain setting, the choice of a knowledge vault for a request, the prompt
// tuning a session's prompt gets, and quick notes. Holds no lock of its own:
// every store call is atomic on the store's connection, and seeding converges
// when requests race.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "ipc/records.h"
#include "kb/vault.h"
#include "http/exchange.h"
#include "projects/tuning.h"

namespace tv::store {
class Store;
}

namespace tv::projects {

class ProjectsFeature {
 public:
  // The id of a live session of the project, when one is live (the session
  // registry's HasLiveInProject).
  using LiveInProject = std::function<std::optional<std::string>(std::string_view project)>;

  ProjectsFeature(store::Store& store, std::string home, std::shared_ptr<Logger> log, LiveInProject live);

  struct Route {
    const char* method;
    const char* pattern;
    void (ProjectsFeature::*handler)(http::Exchange&);
  };
  // Every route of the feature, all behind the daemon's authentication.
  static const std::vector<Route>& routes();

  void handleProjectAdd(http::Exchange& ex);
  void handleProjectList(http::Exchange& ex);
  // The body is the whole record; a rename is refused while a session of the
  // project is live.
  void handleProjectUpdate(http::Exchange& ex);
  // Refused while sessions (live or stored), live memory or quick notes name
  // the project.
  void handleProjectRemove(http::Exchange& ex);
  void handleCompanyBrainGet(http::Exchange& ex);
  void handleCompanyBrainPut(http::Exchange& ex);
  void handleProjectNotesGet(http::Exchange& ex);
  void handleProjectNotesCreate(http::Exchange& ex);
  void handleProjectNotesUpdate(http::Exchange& ex);
  void handleProjectNotesDelete(http::Exchange& ex);

  // Name first, then id; no match is the store's ErrNotFound.
  Result<ipc::Project> projectByRef(std::string_view ref);
  // Id first, then name; no match (or an empty ref) is "Chọn dự án đã đăng ký".
  Result<ipc::Project> selectedProject(std::string_view ref);

  // The vault of a project, seeding a managed brain first; always a vault.
  kb::KBVault kbVaultForProject(const ipc::Project& p);
  // The effective Company Brain settings.
  Result<ipc::BrainConfig> companyBrainConfig();
  Result<kb::KBVault> kbVaultForCompany();
  // company=1, else project=<name or id>, else the home vault. Without a
  // vault the error reply has been written.
  std::optional<kb::KBVault> kbVaultForRequest(http::Exchange& ex);

  // The tuning for a prompt of the session (its own when a switch is on,
  // else its project's); what cannot be read counts as absent.
  PromptInjection injectionForSession(std::string_view sid, std::string_view project);

 private:
  struct ProjectRequest {
    ipc::Project body;  // as sent, smart_remind on unless sent off
    std::string name;   // the body's name, cleaned
  };
  // The body of register and change with its name and folder checked, or the
  // error reply written.
  std::optional<ProjectRequest> readProjectRequest(http::Exchange& ex);
  // One live session of the project, if any.
  std::optional<std::string> liveSession(std::string_view project) const;

  // The project named by {name} (trimmed), or the error reply written.
  std::optional<std::string> projectNotesProject(http::Exchange& ex);

  store::Store& store_;
  std::string home_;
  std::shared_ptr<Logger> log_;
  LiveInProject live_;
};

// Body of the quick-note create and change routes.
struct ProjectNoteRequest {
  std::string body;
};

}  // namespace tv::projects

namespace tv::ipc {
template <>
const RecordDesc& describe<projects::ProjectNoteRequest>();
}  // namespace tv::ipc
