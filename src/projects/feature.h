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
#include "kb/vault.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "projects/tuning.h"
#include "store/projects.h"

namespace tv::store {
class Store;
}

namespace tv::projects {

class ProjectsFeature final : public http::Feature {
 public:
  // The id of a live session of the project, when one is live (the session
  // registry's HasLiveInProject).
  using LiveInProject = std::function<std::optional<std::string>(std::string_view project)>;

  ProjectsFeature(store::Store& store, std::string home, std::shared_ptr<Logger> log, LiveInProject live);

  std::string_view name() const override { return "projects"; }
  // Every route of the feature, all behind the daemon's authentication.
  Error routes(http::Routes& routes) override;

  Error handleProjectAdd(http::Exchange& ex);
  Error handleProjectList(http::Exchange& ex);
  // The body is the whole record; a rename is refused while a session of the
  // project is live.
  Error handleProjectUpdate(http::Exchange& ex);
  // Refused while sessions (live or stored), live memory or quick notes name
  // the project.
  Error handleProjectRemove(http::Exchange& ex);
  Error handleCompanyBrainGet(http::Exchange& ex);
  Error handleCompanyBrainPut(http::Exchange& ex);
  Error handleProjectNotesGet(http::Exchange& ex);
  Error handleProjectNotesCreate(http::Exchange& ex);
  Error handleProjectNotesUpdate(http::Exchange& ex);
  Error handleProjectNotesDelete(http::Exchange& ex);

  // Name first, then id; no match is the store's ErrNotFound.
  Result<store::Project> projectByRef(std::string_view ref);
  // Id first, then name; no match (or an empty ref) is "Chọn dự án đã đăng ký".
  Result<store::Project> selectedProject(std::string_view ref);

  // The vault of a project, seeding a managed brain first; always a vault.
  kb::KBVault kbVaultForProject(const store::Project& p);
  // The effective Company Brain settings.
  Result<store::BrainConfig> companyBrainConfig();
  Result<kb::KBVault> kbVaultForCompany();
  // company=1, else project=<name or id>, else the home vault. The error is
  // a handler's (404 for an unknown project, else a failure).
  Result<kb::KBVault> kbVaultForRequest(const http::Exchange& ex);

  // The tuning for a prompt of the session (its own when a switch is on,
  // else its project's); what cannot be read counts as absent.
  PromptInjection injectionForSession(std::string_view sid, std::string_view project);

 private:
  struct ProjectRequest {
    store::Project body;  // as sent, smart_remind on unless sent off
    std::string name;   // the body's name, cleaned
  };
  // The body of register and change with its name and folder checked, else
  // the refusal.
  Result<ProjectRequest> readProjectRequest(http::Exchange& ex);
  // One live session of the project, if any.
  std::optional<std::string> liveSession(std::string_view project) const;

  // The project named by {name} (trimmed), else the refusal or failure.
  Result<std::string> projectNotesProject(const http::Exchange& ex);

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
