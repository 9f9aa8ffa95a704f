// The fan-out runs feature: the four /runs routes (create, list, one run,
// clean) over the run setup and clean-up of setup.h and the headless members
// of member.h, which run as this feature's tasks under the registry's run
// context and are joined when the feature stops.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/profile.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "runs/setup.h"
#include "session/registry.h"

namespace tv::store {
class Store;
}

namespace tv::runs {

// The profile every member runs.
inline constexpr std::string_view kFanoutProfile = "claude-code";

struct RunsDeps {
  store::Store* store = nullptr;
  std::shared_ptr<session::Registry> registry;
  std::string home;
  std::shared_ptr<Logger> log;
  std::map<std::string, agent::Profile> profiles;  // the daemon's profile table
  RunIDGenerator ids = newRunID;
};

class RunsFeature final : public http::Feature {
 public:
  explicit RunsFeature(RunsDeps deps);

  std::string_view name() const override { return "runs"; }
  Error routes(http::Routes& routes) override;
  // Ends the running members (killed, nothing written) and joins their tasks.
  void stop() override;

  Error handleRunCreate(http::Exchange& ex);
  Error handleRunList(http::Exchange& ex);
  Error handleRunGet(http::Exchange& ex);
  Error handleRunClean(http::Exchange& ex);

 private:
  // The answer to a failed setup: 404 / 400 with the texts of the refusals,
  // else a logged 500 "failed to create run".
  Error runSetupRefusal(const std::string& project, const Error& err);
  // The run the path's id names; missing: the 404 refusal; another failure is
  // logged as `what` and answered 500 "failed to load run".
  Result<store::Run> loadRun(http::Exchange& ex, std::string_view what);

  store::Store& st_;
  std::shared_ptr<session::Registry> reg_;
  std::shared_ptr<Logger> log_;
  std::map<std::string, agent::Profile> profiles_;
  RunIDGenerator ids_;
  RunWorkshop workshop_;
  Tasks members_;
};

}  // namespace tv::runs
