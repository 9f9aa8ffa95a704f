#include "daemon/features.h"

#include <nlohmann/json.hpp>

#include "agents/feature.h"
#include "browser/tool_guard.h"
#include "daemon/client.h"
#include "daemon/diagnostics.h"
#include "daemon/ops_sources.h"
#include "daemon/zalo_tool_doors.h"
#include "http/handler.h"
#include "llm/chat_file.h"
#include "llm/cpa_serve.h"
#include "llm/feature.h"
#include "mcp/feature.h"
#include "memory/activity.h"
#include "memory/bubble.h"
#include "ops/feature.h"
#include "presets/feature.h"
#include "projectfiles/feature.h"
#include "projectfiles/git.h"
#include "projects/clone.h"
#include "projects/feature.h"
#include "projects/tuning.h"
#include "runs/feature.h"
#include "scheduler/feature.h"
#include "scheduler/isolated.h"
#include "session/feature.h"
#include "session/launch_env.h"
#include "session/routes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/store.h"
#include "views/feature.h"
#include "zalo/feature.h"
#include "zalo/inbox_scope.h"

namespace tv::daemon {

// Start order. Features still to come take their places as they are built:
// transcript queue wiring, pausing Facebook
// collector jobs, the first Zalo runtime log lines and the knowledge vault
// check; then the background tasks: system-agent install (agents); memory write
// batches of the previous run marked lost; owed Zalo memory jobs;
// session-journal recovery; orphaned interactive sessions (sessions); Zalo
// rule target sessions; the gateway agent's path (on PATH before the update
// routes); Zalo account bridges; interrupted schedule runs (4 tries, 250 ms
// apart); schedule watcher; coordinator watcher; pending operation traces;
// stale Zalo batches; login sweeper; subscription proxy restorer; pending
// Zalo inbox; update clean-up; update watcher. The start-up clean-up reaps
// abandoned agents (sessions), the default slot's Zalo bridge, the gateway's
// login children and proxy servers, marks stale sessions (sessions), then
// settles open Zalo batches (zalo).
namespace {

// The operations ledger as a schedule run reports to it.
scheduler::ScheduleOperationDoors scheduleOperationDoors(ops::OpsFeature& ops) {
  scheduler::ScheduleOperationDoors doors;
  doors.start = [&ops](const store::ScheduleJob& job, const store::ScheduleRun& run) {
    ops.tracker().startScheduleOperation(job, run);
  };
  doors.settle = [&ops](std::string_view run_id, std::string_view status, std::string_view result,
                        std::string_view error_text, const Time& at) {
    ops.tracker().settleScheduleOperation(run_id, status, result, error_text, at);
  };
  doors.begin_trace = [&ops](std::string_view op, std::string_view sid) { ops.traces().beginOperationTrace(op, sid); };
  doors.trace_unavailable = [&ops](std::string_view op, std::string_view reason) {
    ops.traces().markOperationTraceUnavailable(op, reason);
  };
  return doors;
}

// A schedule's Zalo destination through the routing rules and the account
// slots; no slot runs a bridge in this daemon, so the live login is none.
scheduler::ScheduleZaloDoors scheduleZaloDoors(store::Store& st, const std::shared_ptr<Logger>& log) {
  scheduler::ScheduleZaloDoors doors;
  doors.forwards = [&st, log](std::string_view sid, const store::ZaloInboxMessage& m) -> Result<bool> {
    auto scope = zalo::workbenchZaloInboxScopeFor(st, *log, {}, sid);
    if (!scope) return fail(scope.error());
    return scope->second && scope->first.matchesForwardingSource(m);
  };
  doors.slot_for_account = [&st](std::string_view account) { return zalo::zcaSlotForAccountID(st, {}, account); };
  doors.send = [send = zalo::bridgelessZaloTextSender(st)](const Ctx& ctx, const scheduler::ScheduleZaloText& t) {
    return send(ctx, zalo::ZaloTextMessage{t.slot, t.expected_account_id, t.thread_id, t.text, t.is_group});
  };
  return doors;
}

}  // namespace

Features buildFeatures(const ApiDeps& d, const std::shared_ptr<Logger>& log) {
  store::Store& st = *d.store;
  Features f;
  // Before any thread of the daemon reads the environment.
  agents::putSystemAgentOnPath(*log);
  session::SessionsDeps session_deps{d.store, d.dir, d.port, d.token, log, d.base_ctx, projects::cleanPromptTuning,
                                     [&st](const std::string& sid, const std::string& project) {
                                       return projects::injectionForSession(st, sid, project);
                                     },
                                     {}};
  session_deps.decoration.facebookGroupPostsToolRefusal = [](std::string_view tool, const nlohmann::json& input) {
    return browser::facebookGroupPostsToolAllowed(tool, input).reason;
  };
  auto sessions = std::make_unique<session::SessionsFeature>(std::move(session_deps));
  std::shared_ptr<session::Registry> reg = sessions->registry();
  f.shutdown_gate = [reg, log](bool force) -> Result<int64_t> {
    auto v = session::shutdownVerdict(*reg, force, *log);
    if (!v.ok) return fail(http::statusError(v.status, v.message));
    return v.sessions;
  };
  auto live = [reg](std::string_view project) { return reg->HasLiveInProject(project); };

  // First in start order: the system agent's install is the first background task.
  f.all.push_back(std::make_unique<agents::AgentsFeature>(agents::AgentsDeps{
      d.store, log, d.base_ctx, &reg->nativeResolver(), &reg->pathCache(), agent::BuiltIn(), nullptr, d.dir,
      [reg](std::string_view agent) { reg->credentialVerdicts().forgetAgent(agent); },
      [reg](std::string_view agent) {
        int64_t n = 0;
        for (const session::LiveRef& ref : reg->LiveRefs())
          if (auto live = reg->Get(ref.SID); live && live->Profile.Name == agent) ++n;
        return n;
      }}));
  f.all.push_back(std::move(sessions));
  auto zalo_feature = std::make_unique<zalo::ZaloFeature>(st, log);
  std::shared_ptr<zalo::ZcaTurnBook> turn_book = zalo_feature->turnBook();
  f.all.push_back(std::move(zalo_feature));
  f.all.push_back(std::make_unique<runs::RunsFeature>(runs::RunsDeps{d.store, reg, d.dir, log, agent::BuiltIn(), runs::newRunID}));
  auto projects = std::make_unique<projects::ProjectsFeature>(st, d.dir, log, live);
  projects::ProjectsFeature* project_book = projects.get();
  auto project_dir = [p = projects.get()](std::string_view ref) -> Result<std::string> {
    auto found = p->selectedProject(ref);
    if (!found) return fail(found.error());
    return found->path;
  };
  f.all.push_back(std::move(projects));
  // Clone jobs a predecessor left active are settled while the daemon is built;
  // git runs as a tree the scheduler's recovered-workload check can stop.
  f.all.push_back(std::make_unique<projects::ProjectCloneFeature>(
      projects::CloneDeps{d.store, log, d.base_ctx, scheduler::cleanupRecoveredScheduleWorkload, std::chrono::minutes(15), {}}));
  f.all.push_back(std::make_unique<projectfiles::ProjectFilesFeature>(project_dir));
  // The viewer's and picker's roots beyond the home and temporary folders.
  auto extra_roots = [&st, reg]() {
    std::vector<std::string> out;
    if (auto projects = store::Projects(st).List())
      for (const store::Project& p : *projects) out.push_back(p.path);
    for (const session::LiveRef& ref : reg->LiveRefs())
      if (auto row = store::Sessions(st).Session(ref.SID); row && !row->cwd.empty()) out.push_back(row->cwd);
    return out;
  };
  f.all.push_back(std::make_unique<views::ViewsFeature>(views::AllowedFolders(d.dir, extra_roots), log));
  f.all.push_back(std::make_unique<presets::PresetsFeature>(st, log));
  llm::LlmDeps llm_deps;
  llm_deps.store = d.store;
  llm_deps.home = d.dir;
  llm_deps.log = log;
  llm_deps.live_project = [reg](std::string_view sid) -> std::optional<std::string> {
    auto live = reg->Get(sid);
    if (!live) return std::nullopt;
    return live->Project;
  };
  llm_deps.zalo = std::make_shared<ZaloTurnBookDoors>(turn_book);
  llm_deps.git_check = [](const Ctx& ctx, const std::string& dir, std::size_t limit,
                          const std::vector<std::string>& args) {
    projectfiles::GitOutput r = projectfiles::projectGitCheck(ctx, dir, limit, args);
    return llm::CheckRun{std::move(r.out), r.truncated, std::move(r.error)};
  };
  llm_deps.registry = reg;
  llm_deps.port = d.port;
  llm_deps.self_executable = session::selfExecutable;
  auto cpa = std::make_shared<llm::CpaProxy>(llm::CpaProxyDeps{d.store, d.dir, log, {}, {}, {}});
  llm_deps.proxy = cpa;
  llm_deps.ctx = d.base_ctx;
  llm_deps.restart_proxy = [cpa](const Ctx& ctx) { cpa->restartCPAServe(ctx); };
  auto gateway = std::make_unique<llm::LlmFeature>(std::move(llm_deps));
  reg->forgetChat = [chat = &gateway->chatMemory()](const std::string& sid) { return chat->forget(sid); };
  ops::HealthSources health = opsHealthSources(st, d.dir, gateway.get());
  f.all.push_back(std::move(gateway));
  // Pending operation traces: reconciled after the schedule and coordinator
  // watchers, before the stale Zalo batches.
  auto ops_feature = std::make_unique<ops::OpsFeature>(
      ops::OpsDeps{d.store, log, d.base_ctx, opsTraceReaders(), std::move(health), {}});
  // Interrupted schedule runs are recovered before the watcher starts; their
  // operations are settled through the ledger's tracking step.
  f.all.push_back(std::make_unique<scheduler::SchedulerFeature>(scheduler::SchedulerDeps{
      d.store, log, d.base_ctx,
      [ops = ops_feature.get()](std::string_view run_id, const Time& at) {
        ops->tracker().recoverScheduleOperation(run_id, at);
      },
      reg, agent::BuiltIn(), scheduleOperationDoors(*ops_feature), scheduleZaloDoors(st, log)}));
  DiagnosticsDeps diagnostics{d.store, d.version,
                              [project_book](std::string_view ref) { return project_book->selectedProject(ref); },
                              [ops = ops_feature.get()] { return ops->operationsHealth(); }};
  f.all.push_back(std::move(ops_feature));
  // The subscription proxy restorer, after the pending operation traces.
  f.all.push_back(std::make_unique<llm::CpaRestoreFeature>(cpa));
  f.all.push_back(std::make_unique<DiagnosticsFeature>(std::move(diagnostics)));
  // The bubble view reads the gateway agent's chat files through the gateway's reader.
  auto chat_file = [home = d.dir](const std::string& sid) -> std::optional<std::vector<memory::BubbleChatMessage>> {
    auto file = llm::readChatFile(home, sid);
    if (!file) return std::nullopt;
    std::vector<memory::BubbleChatMessage> out;
    for (llm::ChatMessage& m : file->messages) out.push_back({std::move(m.role), std::move(m.content)});
    return out;
  };
  memory::BubbleSources bubble_sources{chat_file, agent::BuiltIn()};
  f.all.push_back(std::make_unique<memory::BubbleFeature>(st, bubble_sources));
  // Session activity digests the bubble view of each session it is asked for.
  f.all.push_back(std::make_unique<memory::ActivityFeature>(st, std::move(bubble_sources)));
  f.all.push_back(std::make_unique<mcp::McpFeature>(
      mcp::McpDeps{d.port, d.token, d.version, log, {&daemon::getStatus, &daemon::getUpdateStatus}}));
  return f;
}

}  // namespace tv::daemon
