/*
 * Answers the agent list, enable switch, install status and install prompt requests, picks the
 * executor for an assisted job, and installs the system agent in a background task. A handler
 * either writes a JSON reply and returns an empty Error, or returns an Error and writes nothing.
 * The handlers read profiles_, which is filled at construction, and ask lookup_ where programs
 * are. The start-up path is separate: start() launches ensureSystemAgent, which records its run in
 * install_, and the status route reads that through a snapshot.
 */
#include "agents/feature.h"

#include <cstdlib>

#include "agentsetup/assisted.h"
#include "agentsetup/catalogue.h"
#include "agentsetup/prompts.h"
#include "http/handler.h"
#include "platform/process.h"
#include "session/routes.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::agents {

namespace {

constexpr int kOK = 200, kNotFound = 404, kConflict = 409;

// setAgentIntent stores "1" or "0" under this key; for "codex" it is "agent.enabled.codex".
std::string enabledKey(std::string_view id) { return "agent.enabled." + std::string(id); }

Error unknownAgent(std::string_view id) {
  return http::clientError(kNotFound, "agent không tồn tại: " + std::string(id));
}

}  // namespace

// Row order matters: DefaultExecutor takes the first row and firstReadyExecutor the first one
// found on the machine, so moving a row changes both. The table must keep at least one row for
// front() to be valid.
const std::vector<Executor>& Executors() {
  static const std::vector<Executor> table = {
      {"opencode", true, false, agentsetup::ExecutorArgv, agentsetup::ScanEvents},
      {"claude-code", false, true, agentsetup::ClaudeArgv, agentsetup::ScanClaudeEvents},
      {"codex", true, true, agentsetup::CodexArgv, agentsetup::ScanCodexEvents},
  };
  return table;
}

const Executor& DefaultExecutor() { return Executors().front(); }

// Exact match; an empty id gives nullopt because no row has one. The result is a copy of the row.
std::optional<Executor> ExecutorByID(std::string_view id) {
  for (const auto& x : Executors())
    if (x.id == id) return x;
  return std::nullopt;
}

// An entry without a Binary is treated like a missing entry: the id itself is the program name, so
// "codex" would be looked up as "codex".
std::string executorBinary(const Executor& x) {
  auto e = agentsetup::catalogueEntry(x.id);
  if (e && !e->Binary.empty()) return e->Binary;
  return std::string(x.id);
}

void putSystemAgentOnPath(Logger& log) {
  if (Error e = agentsetup::EnsureOnPath(); !e.ok())
    log.warn("không thêm được thư mục agent vào PATH", {kv("err", e)});
}

// Members are initialised in declaration order, so log_ already has its discard fallback when
// lookup_ takes it. d.base_ctx is read again for setup_tasks_ at the end and so must be copied,
// not moved, before that.
AgentsFeature::AgentsFeature(AgentsDeps d)
    : st_(d.store),
      log_(d.logger ? d.logger : Logger::discard()),
      profiles_(std::move(d.profiles)),
      new_installer_(std::move(d.new_installer)),
      lookup_(LookupDeps{d.store, d.resolver, d.path_cache, d.base_ctx, log_}),
      home_(std::move(d.home)),
      forget_credential_failures_(std::move(d.forget_credential_failures)),
      live_sessions_of_(std::move(d.live_sessions_of)),
      setup_tasks_(d.base_ctx ? d.base_ctx : background()) {}

void AgentsFeature::stop() { setup_tasks_.stop(); }

// The shown handlers read the agent with pathValue("id"), so the {id} placeholder must keep that
// name.
Error AgentsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<AgentsFeature> kRoutes[] = {
      {"GET /agents", "handleAgentList", &AgentsFeature::handleAgentList},
      {"POST /agents/{id}/enable", "handleAgentEnable", &AgentsFeature::handleAgentEnable},
      {"POST /agents/{id}/disable", "handleAgentDisable", &AgentsFeature::handleAgentDisable},
      {"GET /agents/install/status", "handleAgentInstallStatus", &AgentsFeature::handleAgentInstallStatus},
      {"GET /agents/{id}/install/prompt", "handleAgentInstallPrompt", &AgentsFeature::handleAgentInstallPrompt},
      {"POST /agents/{id}/install", "handleAgentInstall", &AgentsFeature::handleAgentInstall},
      {"POST /agents/{id}/install/assisted", "handleAgentInstallAssisted", &AgentsFeature::handleAgentInstallAssisted},
      {"POST /agents/{id}/uninstall", "handleAgentUninstall", &AgentsFeature::handleAgentUninstall},
      {"POST /agents/{id}/uninstall/assisted", "handleAgentUninstallAssisted",
       &AgentsFeature::handleAgentUninstallAssisted},
      {"GET /agents/{id}/setup/status", "handleAgentSetupStatus", &AgentsFeature::handleAgentSetupStatus},
      {"POST /agents/{id}/logout", "handleAgentLogout", &AgentsFeature::handleAgentLogout},
      {"GET /agents/{id}/usage", "handleAgentUsage", &AgentsFeature::handleAgentUsage},
  };
  return routes.add(this, kRoutes);
}

// Only the exact value "1" skips the install; "0", "true" or an empty value does not. The task
// captures this, so the feature must outlive it. A task that cannot start is logged and does not
// stop the daemon's start.
void AgentsFeature::start(Tasks& tasks) {
  if (const char* skip = std::getenv("TELLVANE_NO_AGENT_BOOTSTRAP"); skip && std::string_view(skip) == "1") return;
  if (Error e = tasks.run("system agent install", [this](const Ctx& ctx) { ensureSystemAgent(ctx); }); !e.ok())
    log_->warn("start system agent install", {kv("err", e)});
}

void AgentsFeature::ensureSystemAgent(const Ctx& ctx) {
  // When the program is found, install_ is left untouched, so the status route keeps showing its
  // starting state.
  if (platform::lookPath(std::string(agentsetup::kOpenCodeBinary), platform::currentEnviron())) {
    log_->info("opencode đã có sẵn");
    return;
  }
  // A failure to build the installer also returns before Run: it appears in the log, not in
  // install_.
  auto in = new_installer_ ? new_installer_() : agentsetup::NewInstaller();
  if (!in) {
    log_->warn("tự cài opencode: không dựng được installer", {kv("err", in.error())});
    return;
  }
  // Each run works on a copy of the installer, so the progress callback of this run is not left in
  // *in. The lambda borrows locals and the snapshot below reads the outcome, so Run has to finish
  // the work before it returns.
  install_.Run(ctx, [&](const Ctx& c, const std::function<void(const std::string&)>& progress) {
    agentsetup::Installer run = *in;
    run.Progress = progress;
    return run.Install(c);
  });
  agentsetup::Snapshot s = install_.snapshot();
  if (s.State == "failed") log_->warn("tự cài opencode thất bại", {kv("err", s.Err)});
  else if (s.State == "done") log_->info("tự cài opencode xong", {kv("path", s.Path)});
}

bool AgentsFeature::agentEnabled(std::string_view id) const { return session::agentEnabled(*st_, id, *log_); }

// Catalogue agents come first, then the agents known only by a profile. The lambdas answer Rows'
// questions for each name or id from the lookup, the profiles and the settings.
Error AgentsFeature::handleAgentList(http::Exchange& ex) {
  auto look = [this](const std::string& name) { return lookup_.lookPathForPoll(name); };
  auto supported = [this](const std::string& id) { return profiles_.contains(id); };
  auto enabled = [this](const std::string& id) { return agentEnabled(id); };
  auto canResume = [this](const std::string& id) {
    auto p = profiles_.find(id);
    return p != profiles_.end() && !p->second.ResumeArgs.empty();
  };
  std::vector<AgentInfo> out;
  // AgentInfo is filled by position, so this list must follow the order of its fields.
  for (const auto& r : agentsetup::Rows(look, supported, enabled, canResume))
    out.push_back(AgentInfo{r.ID, r.Name, r.Binary, r.Path, r.Installed, r.Supported, r.Enabled, r.System, r.Locked,
                            r.CanResume});
  // Profiles outside the catalogue, in ascending id order (the map's).
  for (const auto& [id, p] : profiles_) {
    // Rows has already covered the catalogue ids; without this skip an agent with both an entry
    // and a profile would be listed twice.
    if (agentsetup::catalogueEntry(id)) continue;
    // Supported is true because the agent comes from profiles_; system and locked are false. The
    // empty path and the false after it only hold the places of path and installed, which the next
    // statement sets together from one lookup.
    AgentInfo a{id, p.Name.empty() ? id : p.Name, p.Binary, "", false, true, agentEnabled(id), false, false,
                !p.ResumeArgs.empty()};
    std::tie(a.path, a.installed) = agentsetup::Installed(look, p.Binary);
    out.push_back(std::move(a));
  }
  ex.writeJSON(kOK, ipc::toJSON(out));
  return Error();
}

// Both refusals come before the write, so no setting is stored for an unknown or system agent.
// Only catalogue agents can be switched: one known just by its profile gets 404. The reply repeats
// the requested value and does not read it back.
Error AgentsFeature::setAgentIntent(http::Exchange& ex, bool enable) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return unknownAgent(id);
  if (e->System) return http::clientError(kConflict, e->Name + " là agent hệ thống, luôn bật");
  if (Error w = store::Settings(*st_).SetSetting(enabledKey(id), enable ? "1" : "0"); !w.ok()) {
    log_->error("write agent intent", {kv("agent", id), kv("err", w)});
    return http::internalError("không ghi được cài đặt", w);
  }
  ex.writeJSON(kOK, ipc::toJSON(AgentIntent{enable}));
  return Error();
}

Error AgentsFeature::handleAgentEnable(http::Exchange& ex) { return setAgentIntent(ex, true); }
Error AgentsFeature::handleAgentDisable(http::Exchange& ex) { return setAgentIntent(ex, false); }

Error AgentsFeature::handleAgentInstallStatus(http::Exchange& ex) {
  ex.writeJSON(kOK, agentsetup::snapshotJSON(install_.snapshot()));
  return Error();
}

// Builds the text and the executor choices only; nothing is started or stored.
Error AgentsFeature::handleAgentInstallPrompt(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return unknownAgent(id);
  PackagePlan plan{"Cài " + e->Name, agentsetup::InstallPromptFor(*e, false), packageExecutors()};
  ex.writeJSON(kOK, ipc::toJSON(plan));
  return Error();
}

// Executors without a catalogue entry are left out. One whose entry has no Binary is listed as not
// ready, without the fall back to the id that executorBinary makes.
std::vector<PackageExecutor> AgentsFeature::packageExecutors() const {
  std::vector<PackageExecutor> out;
  for (const auto& x : Executors()) {
    auto e = agentsetup::catalogueEntry(x.id);
    if (!e) continue;
    const bool ready = !e->Binary.empty() && lookup_.lookPath(e->Binary).has_value();
    out.push_back(PackageExecutor{e->ID, e->Name, ready});
  }
  return out;
}

// No value gives the default row, "codex" gives the codex row, and an id outside the table gives
// nullopt, so the caller can tell a wrong choice from no choice.
std::optional<Executor> AgentsFeature::chosenExecutor(const http::Exchange& ex) const {
  const std::string v = ex.queryValue("executor");
  if (v.empty()) return DefaultExecutor();
  return ExecutorByID(v);
}

// Unlike chosenExecutor, an unknown id is not reported: it becomes "", the same as no fallback.
std::string AgentsFeature::chosenFallback(const http::Exchange& ex) const {
  const std::string v = ex.queryValue("fallback");
  return ExecutorByID(v) ? v : std::string();
}

// Table order decides: with claude-code and codex found but not opencode, claude-code is returned.
std::optional<Executor> AgentsFeature::firstReadyExecutor() const {
  for (const auto& x : Executors())
    if (lookup_.lookPathWithin(executorBinary(x), false)) return x;
  return std::nullopt;
}

// The named executor wins only if its program is found; otherwise the first ready one is taken.
// With "codex" asked for but only opencode installed, the result is opencode; with none installed
// it is nullopt.
std::optional<Executor> AgentsFeature::fallbackExecutorFor(std::string_view id) const {
  if (!id.empty())
    if (auto x = ExecutorByID(id); x && lookup_.lookPathWithin(executorBinary(*x), false)) return x;
  return firstReadyExecutor();
}

}  // namespace tv::agents
