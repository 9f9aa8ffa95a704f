// The agents feature: the agent list, the enable intent of each non-system
// agent (settings "agent.enabled.<id>"), the install prompt another agent can
// carry out, the program lookup every other feature finds its programs
// through, and the start-up install of the system agent from its pinned
// release. Its only state is the install Status (its own lock) and the
// lookup (read-only once serving).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/profile.h"
#include "agents/lookup.h"
#include "agents/wire.h"
#include "agentsetup/events.h"
#include "agentsetup/markers.h"
#include "agentsetup/release.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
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
  // Its headless argument list and the reader of its event stream.
  std::vector<std::string> (*argv)(const std::string& prompt, const std::string& dir) = nullptr;
  agentsetup::ScanResult (*scan)(const agentsetup::ReadFn&, const agentsetup::ProgressFn&) = nullptr;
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
  std::string home;  // the daemon's home folder (the assisted runs' work folder is in it)
  // The sessions feature's part of a logout: forgets the credential-failure
  // verdicts of an agent (its profile's Name), and counts its live sessions.
  std::function<void(std::string_view agent)> forget_credential_failures;
  std::function<int64_t(std::string_view agent)> live_sessions_of;
};

// The setup job of one agent: one per agent id for the daemon's life.
// Every field is guarded by AgentsFeature's setup_mu_; `st` has its own lock
// too, taken after setup_mu_.
struct SetupJob {
  agentsetup::Status st;
  std::string prompt;     // an assisted job's prompt; empty for native jobs
  std::string label;      // "Cài" or "Gỡ"
  std::string operation;  // "install" or "uninstall"
  std::string mode;       // "native" or "assisted"
  std::string runner;     // the native recipe's runner name, or the executor id
  std::string executor;   // assisted: the executor id
  std::string fallback;   // the executor offered for (or used by) an assisted retry
  bool assisted_safe = false;       // the last native failure allows an assisted retry
  // The last native failure is one no executor may repair (an installer
  // refused by its pin): why, for the assisted route's refusal.
  std::string assisted_refusal;
  bool waiting_for_reap = false;    // a process tree of the job may still run
  bool settlement_unknown = false;  // and its end can never be confirmed
  bool running = false;             // a request or run holds the job
};

// What a measurement of the machine found after a setup.
struct SetupMeasure {
  std::string path;
  bool assisted_safe = false;
  Error err;
};

// What a logout command printed, and how it ended.
struct LogoutRun {
  std::string output;
  Error err;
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
  Error handleAgentInstall(http::Exchange& ex);
  Error handleAgentInstallAssisted(http::Exchange& ex);
  Error handleAgentUninstall(http::Exchange& ex);
  Error handleAgentUninstallAssisted(http::Exchange& ex);
  Error handleAgentSetupStatus(http::Exchange& ex);
  Error handleAgentLogout(http::Exchange& ex);
  // ---- Usage limits (usage.cpp): read from the agents' own files.
  Error handleAgentUsage(http::Exchange& ex);
  Error serveCodexUsage(http::Exchange& ex);
  // Ends the setup jobs' tasks (runs are cut, reconciliations stop waiting).
  void stop() override;

  // ---- Setup jobs (setup_jobs.cpp)
  // The reply of every setup route for the agent's job.
  nlohmann::ordered_json setupAckFor(std::string_view id);
  std::shared_ptr<SetupJob> setupJobFor(std::string_view id);
  // Reserves the agent's job, checks, and starts its task; answers the request.
  Error startSetup(http::Exchange& ex, bool uninstall, std::string path, const agentsetup::Entry& e,
                   const std::string& mode, const Executor& x, const std::string& fallback);
  SetupMeasure measureSetupState(const Ctx& ctx, const std::string& operation, const std::string& path,
                                 const agentsetup::Entry& e);
  // Waits (in a task) for a leftover process, then measures again.
  void reconcileAfterSettlement(std::shared_ptr<SetupJob> job, std::string operation, std::string mode,
                                std::string path, std::shared_ptr<Event> pending, agentsetup::Entry e);
  Result<std::string> realRunSetupWith(const Executor& x, const Ctx& ctx, const agentsetup::Entry& e, bool uninstall,
                                       const std::string& path, const Progress& progress);
  std::string setupPrompt(const agentsetup::Entry& e, bool uninstall, const std::string& path, const Executor& x) const;
  // <home>/agent-setup, made on every call; the temporary folder when that fails.
  std::string setupWorkDir() const;

  // ---- Logout (logout.cpp)
  LogoutRun runAgentLogout(const Ctx& ctx, const std::string& path, const agent::Profile& p) const;
  bool beginAgentLogout(const std::string& id);
  void finishAgentLogout(const std::string& id);
  std::string agentDisplayName(const std::string& id, const std::string& profileName) const;
  // The limit of one logout command; a seam for tests.
  std::chrono::nanoseconds logout_limit = std::chrono::seconds(20);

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
  std::string home_;
  std::function<void(std::string_view)> forget_credential_failures_;
  std::function<int64_t(std::string_view)> live_sessions_of_;

  std::mutex setup_mu_;  // guards setup_jobs_ and every field of every job; before a job's Status lock
  std::map<std::string, std::shared_ptr<SetupJob>, std::less<>> setup_jobs_;
  // The job and reconcile tasks, under the daemon's lifetime.
  Tasks setup_tasks_;

  std::mutex logout_mu_;  // guards logout_busy_
  std::set<std::string, std::less<>> logout_busy_;
};

// The first line of the output that is not blank, with its carriage returns
// removed and trimmed; "" when there is none.
std::string logoutFirstLine(std::string_view output);

// Appends the system agent's folder to this process's PATH, logging a
// failure. Called once before the daemon's other threads start.
void putSystemAgentOnPath(Logger& log);

}  // namespace tv::agents
