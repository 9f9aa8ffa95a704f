// The self-update feature: the watcher that checks the release channel at
// start and every minute, the update status (GET /update), the one update
// job (POST /update: download, verify and stage, the staged program's own
// version checked against the manifest's, the update-apply helper, then
// either the next open or, in the visible app, the hand-over once no
// session or clone job blocks it) and the restart into an installed update
// (POST /update/restart). A release at or below the highest version ever
// installed in the home (pending.h) is neither offered nor installed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentsetup/markers.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ipc/records.h"
#include "session/registry.h"
#include "update/download.h"
#include "update/helper_run.h"
#include "update/manifest.h"
#include "update/status.h"

namespace tv::update {

struct UpdateDeps {
  std::string home;
  std::string version;      // the running version ("v0.1.0")
  std::string app_handoff;  // the visible app's hand-off file; empty for a plain daemon
  std::shared_ptr<session::Registry> reg;  // may be null
  std::shared_ptr<Logger> log;
  Ctx base_ctx;
  std::function<void()> shutdown;  // stops the daemon; may be empty
  // The clone jobs' restart gate: its release, or none and the number of
  // active clone jobs.
  std::function<std::pair<std::function<void()>, int64_t>()> clone_gate;
  // Stops every Zalo bridge: "" or the failures.
  std::function<std::string()> stop_bridges;
  // Seams, unset in the daemon: the helper run, its preparation and the
  // writability check of the running executable.
  std::function<Error(const std::string& target, const std::string& staged)> install;
  std::function<Error(platform::SpawnSpec&)> prepare;
  std::function<Error(const std::string&)> check_writable;
};

class UpdateFeature final : public http::Feature {
 public:
  explicit UpdateFeature(UpdateDeps deps);
  ~UpdateFeature() override;

  std::string_view name() const override { return "update"; }
  Error routes(http::Routes& routes) override;
  // The watcher.
  void start(Tasks& tasks) override;
  // Joins the job (a running helper is waited for).
  void stop() override;

  Error handleUpdateStatus(http::Exchange& ex);
  Error handleUpdateApply(http::Exchange& ex);
  Error handleUpdateRestart(http::Exchange& ex);

  ipc::UpdateStatus updateStatus();
  std::string pendingUpdateVersion();

  void watchUpdates(const Ctx& ctx);
  void checkUpdateOnce(const Ctx& ctx, const std::string& url);

 private:
  using Step = std::function<void(const std::string&)>;
  Result<std::string> runUpdate(const Ctx& ctx, const Step& step, const std::string& target, const std::string& url,
                                const Manifest& m);
  Result<std::string> waitAndHandOver(const Ctx& ctx, const Step& step, const std::string& target,
                                      const Manifest& m);
  // The hand-off record for `refs` and `target`, written to the app's path.
  Error writeReadyHandoff(const std::vector<session::LiveRef>& refs, const std::string& target);
  void stopBridges(std::string_view message);

  UpdateDeps d_;
  Logger& log_;
  UpdateSeen seen_;
  UpdatePending pending_;
  UpdateProgress progress_;
  std::mutex apply_mu_;  // held by POST /update through its second checks and the job's start
  agentsetup::Status job_;
  Tasks jobs_;
};

// The request body of POST /update/restart; its values are not consulted.
struct UpdateRestartRequest {
  bool force = false;
  std::vector<std::string> expected_sessions;
  std::string expected_snapshot;
};

}  // namespace tv::update

namespace tv::ipc {
template <>
const RecordDesc& describe<update::UpdateRestartRequest>();
}  // namespace tv::ipc
