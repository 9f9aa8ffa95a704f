// The agents feature: the agent list, the enable intent of each non-system
// agent (settings "agent.enabled.<id>"), the install prompt another agent can
// carry out, the program lookup every other feature finds its programs
// through, and the start-up install of the system agent from its pinned
// release. Its only state is the install Status (its own lock) and the
// lookup (read-only once serving).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "agents/lookup.h"
#include "agents/wire.h"
#include "agentsetup/markers.h"
#include "agentsetup/release.h"
#include "base/context.h"
#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"

namespace tv::store {
class Store;
}

namespace tv::agents {

// One executor of assisted jobs, in the order of preference.
struct Executor {
  std::string_view id;
  bool dir_is_enforced = false;  // it keeps to the working folder it is given
  bool supports_plan = false;    // it can report plan and step markers
};
const std::vector<Executor>& Executors();
const Executor& DefaultExecutor();
std::optional<Executor> ExecutorByID(std::string_view id);
// The executable base name of an executor: its catalogue entry's Binary, else its id.
std::string executorBinary(const Executor& x);

struct AgentsDeps {
  store::Store* store = nullptr;  // open while the daemon serves
  std::shared_ptr<Logger> logger;
  Ctx base_ctx;  // the daemon's lifetime
  session::NativeBinaryResolver* resolver = nullptr;  // the registry's; null: the lookup's own
  session::LookPathCache* path_cache = nullptr;
  std::map<std::string, agent::Profile> profiles;  // the daemon's agent profiles
  // Builds the system agent's installer; empty: agentsetup::NewInstaller.
  std::function<Result<agentsetup::Installer>()> new_installer;
};

class AgentsFeature final : public http::Feature {
 public:
  explicit AgentsFeature(AgentsDeps deps);

  std::string_view name() const override { return "agents"; }
  Error routes(http::Routes& routes) override;
  // The system agent's install, unless TELLVANE_NO_AGENT_BOOTSTRAP=1.
  void start(Tasks& tasks) override;

  Error handleAgentList(http::Exchange& ex);
  Error handleAgentEnable(http::Exchange& ex);
  Error handleAgentDisable(http::Exchange& ex);
  Error handleAgentInstallStatus(http::Exchange& ex);
  Error handleAgentInstallPrompt(http::Exchange& ex);

  // The background task: installs OpenCode from its pinned release when a
  // plain PATH search does not find it. Its outcome is the install Status.
  void ensureSystemAgent(const Ctx& ctx);

  AgentLookup& lookup() { return lookup_; }
  const AgentLookup& lookup() const { return lookup_; }
  agentsetup::Snapshot installSnapshot() const { return install_.snapshot(); }

  // Whether new sessions of the agent may start.
  bool agentEnabled(std::string_view id) const;

  std::vector<PackageExecutor> packageExecutors() const;
  // The executor the query's `executor` names (empty: the default); nullopt
  // for an id outside the table.
  std::optional<Executor> chosenExecutor(const http::Exchange& ex) const;
  // The executor id the query's `fallback` names, when it is one; else "".
  std::string chosenFallback(const http::Exchange& ex) const;
  std::optional<Executor> firstReadyExecutor() const;
  std::optional<Executor> fallbackExecutorFor(std::string_view id) const;

 private:
  Error setAgentIntent(http::Exchange& ex, bool enable);

  store::Store* st_;
  std::shared_ptr<Logger> log_;
  std::map<std::string, agent::Profile> profiles_;
  std::function<Result<agentsetup::Installer>()> new_installer_;
  AgentLookup lookup_;
  agentsetup::Status install_;  // written only by ensureSystemAgent
};

// Appends the system agent's folder to this process's PATH, logging a
// failure. Called once before the daemon's other threads start.
void putSystemAgentOnPath(Logger& log);

}  // namespace tv::agents
