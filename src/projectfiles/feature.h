// The project-file routes: one folder level or the project trash listed,
// a file read as text, downloaded or previewed, file actions (save, create,
// mkdir, rename, delete into the trash, restore) and the read-only Git view.
// Every access goes through the project folder opened as a confined root.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "platform/rooted.h"

namespace tv::projectfiles {

class ProjectFilesFeature final : public http::Feature {
 public:
  // The folder of a registered project by id, then by name; the error's text
  // is the refusal ("Chọn dự án đã đăng ký").
  using SelectProject = std::function<Result<std::string>(std::string_view ref)>;

  explicit ProjectFilesFeature(SelectProject select);

  std::string_view name() const override { return "project-files"; }
  Error routes(http::Routes& routes) override;

  // GET /project-files: one folder level, or the trash with trash=1.
  Error handleProjectFiles(http::Exchange& ex);
  // GET /project-file: text, download=1 or image=1. Takes no lock: the
  // revision before and after the read tells a concurrent change.
  Error handleProjectFileRead(http::Exchange& ex);
  // POST /project-files/action.
  Error handleProjectFileAction(http::Exchange& ex);
  // GET /project-git: the status, or with path the diff of one file.
  Error handleProjectGit(http::Exchange& ex);

 private:
  struct Opened {
    std::string dir;  // the project's registered folder
    platform::Root root;
  };
  // The project of the `project` query value opened as a root, else the 400.
  Result<Opened> openProjectFiles(const http::Exchange& ex, std::string_view open_failure);

  Error listProjectTrash(http::Exchange& ex, const platform::Root& root);
  Error restoreProjectFile(http::Exchange& ex, const platform::Root& root, const std::string& id);
  Error gitDiff(http::Exchange& ex, const Ctx& ctx, const Opened& p, std::string_view path);
  Error gitStatus(http::Exchange& ex, const Ctx& ctx, const Opened& p);

  SelectProject select_;
  // projectFilesMu: serialises every listing (trash and ignore check
  // included) and every file action of every project.
  std::mutex files_mu_;
};

}  // namespace tv::projectfiles
