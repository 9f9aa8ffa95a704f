#include "daemon/features.h"

#include <nlohmann/json.hpp>

#include "agents/feature.h"
#include "base/text.h"
#include "browser/facebook_collector_feature.h"
#include "browser/facebook_messenger.h"
#include "browser/feature.h"
#include "browser/skills.h"
#include "browser/skills_feature.h"
#include "browser/tool_guard.h"
#include "coord/feature.h"
#include "coord/handoff_desk.h"
#include "coord/handoffs.h"
#include "coord/office.h"
#include "coord/zalo.h"
#include "daemon/browser_tools.h"
#include "daemon/facebook_post_image.h"
#include "daemon/client.h"
#include "daemon/diagnostics.h"
#include "daemon/insight_sources.h"
#include "daemon/kb_learn_doors.h"
#include "daemon/memory_writers.h"
#include "daemon/ops_sources.h"
#include "daemon/zalo_tool_doors.h"
#include "factory/feature.h"
#include "http/handler.h"
#include "kb/seed.h"
#include "kb/vault.h"
#include "knowledge/feature.h"
#include "llm/chat_file.h"
#include "llm/cpa_serve.h"
#include "llm/feature.h"
#include "llm/subs.h"
#include "mcp/feature.h"
#include "platform/nettable.h"
#include "memory/config.h"
#include "memory/feature.h"
#include "session/launch_text.h"
#include "ops/alerts.h"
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
#include "transcripts/activity.h"
#include "transcripts/bubble.h"
#include "transcripts/material.h"
#include "transcription/feature.h"
#include "update/feature.h"
#include "views/feature.h"
#include "zalo/accounts.h"
#include "zalo/chat_text.h"
#include "zalo/feature.h"
#include "zalo/inbox_scope.h"
#include "zalo/onboarding.h"

namespace tv::daemon {

// Start order. Features still to come take their places as they are built:
// transcript queue wiring, the first Zalo runtime log lines and the knowledge vault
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

// The desk's reads of the Zalo pipeline: the send path's normalisation and
// the open batches of the turn book.
coord::HandoffZaloDoors handoffZaloDoors(std::shared_ptr<zalo::ZcaTurnBook> book) {
  coord::HandoffZaloDoors doors;
  doors.normalize = [](std::string_view text) { return zalo::normalizeZaloMarkdown(text); };
  doors.open_turn = [book = std::move(book)](std::string_view batch_id) -> std::optional<coord::HandoffZaloTurn> {
    std::shared_ptr<zalo::ZcaTurn> turn = book->get(batch_id);
    if (!turn) return std::nullopt;
    std::lock_guard lock(turn->mu);
    return coord::HandoffZaloTurn{turn->rule.session, turn->finished || turn->done.isSet()};
  };
  return doors;
}

coord::HandoffTurnView handoffTurnView(const zalo::ZcaTurn& turn) {
  coord::HandoffTurnView v{turn.id, turn.account_id, turn.thread_id, turn.is_group, {}, turn.rule.session};
  for (const zalo::ZcaMessage& m : turn.msgs) v.senders.push_back(m.from_uid);
  return v;
}

// The reply path's hand-off seams: the guard before the bridge sends and
// the receipt after it confirmed.
zalo::ZcaReplyDoors handoffReplyDoors(const std::shared_ptr<coord::HandoffReports>& reports) {
  zalo::ZcaReplyDoors doors;
  doors.prepare_handoff = [reports](const zalo::ZcaTurn& batch, std::string_view text) {
    return reports->prepareHandoffReply(handoffTurnView(batch), text);
  };
  doors.record_handoff = [reports](const zalo::ZcaTurn& batch, std::string_view text, std::string_view reply) {
    reports->recordHandoffReply(handoffTurnView(batch), text, reply);
  };
  return doors;
}

// A Zalo message as the coordinator's binding test sees it.
coord::CoordinatorZaloMessage coordinatorZaloMessage(const zalo::ZcaMessage& m) {
  return {m.slot_id.empty() ? std::string(zalo::kDefaultZcaSlot) : m.slot_id, m.account_id, m.thread_id, m.is_group,
          m.from_uid};
}

std::vector<coord::CoordinatorZaloMessage> coordinatorZaloMessages(const std::vector<zalo::ZcaMessage>& msgs) {
  std::vector<coord::CoordinatorZaloMessage> out;
  for (const zalo::ZcaMessage& m : msgs) out.push_back(coordinatorZaloMessage(m));
  return out;
}

// What the coordinator reaches of the Zalo bridges: their live state and
// commands, the takeover check, and the bot's send.
coord::CoordinatorZaloDoors coordinatorZaloDoors(zalo::ZaloFeature& zalo) {
  coord::CoordinatorZaloDoors doors;
  doors.bridge = [&zalo](std::string_view slot) -> std::optional<coord::CoordinatorZaloBridge> {
    std::shared_ptr<zalo::ZcaRunner> r = zalo.bridges().runnerOf(slot);
    if (!r) return std::nullopt;
    zalo::ZcaState s = r->snapshot();
    return coord::CoordinatorZaloBridge{s.connected, s.account_id};
  };
  doors.ask = [&zalo](std::string_view slot, std::string_view kind, const nlohmann::json& fields,
                      std::chrono::milliseconds timeout) -> Result<std::string> {
    std::shared_ptr<zalo::ZcaRunner> r = zalo.bridges().runnerOf(slot);
    if (!r) return fail(Error("chưa có bridge Zalo cho nick này"));
    return r->ask(kind, fields, timeout);
  };
  doors.bot_allowed = [&zalo](std::string_view account, std::string_view thread, const Time& at) {
    return zalo.guards().zaloBotAllowed(account, thread, at);
  };
  doors.send = [&zalo](std::string_view slot, std::string_view account, const Time& at, std::string_view thread,
                       std::string_view message, bool group) {
    return zalo.sendZcaMessageFor(slot, account, at, true, thread, message, group, {});
  };
  return doors;
}

// The reply path's coordinator seams, added to `doors`: the admission of a
// batch and the send lock of a coordinator's batch reply.
void addCoordinatorReplyDoors(zalo::ZcaReplyDoors& doors, std::shared_ptr<coord::Coordinators> book,
                              coord::CoordinatorZaloDoors zalo_doors) {
  doors.coordinator_allowed = [book](std::string_view sid, const std::vector<zalo::ZcaMessage>& msgs) {
    return coord::coordinatorZaloBatchAllowed(*book, sid, coordinatorZaloMessages(msgs));
  };
  doors.coordinator_lock = [book, zalo_doors = std::move(zalo_doors)](const zalo::ZcaTurn& batch) {
    return coord::lockCoordinatorZaloReply(*book, zalo_doors, trimmed(batch.rule.session),
                                           coordinatorZaloMessages(batch.msgs));
  };
}

// The coordinators' claim of an incoming message, with the rule it rides on.
std::function<zalo::ZcaCoordinatorClaim(const zalo::ZcaMessage&)> coordinatorZaloClaim(
    std::shared_ptr<coord::Coordinators> book) {
  return [book](const zalo::ZcaMessage& m) {
    coord::CoordinatorZaloClaim c = coord::coordinatorZaloRoute(*book, coordinatorZaloMessage(m));
    zalo::ZcaCoordinatorClaim out;
    out.claimed = c.claimed;
    out.sessions = std::move(c.sessions);
    out.err = std::move(c.err);
    if (c.rule) {
      out.rule.id = c.rule->id;
      out.rule.account_slot = c.rule->account_slot;
      out.rule.session = c.rule->session;
      out.rule.debounce_sec = c.rule->debounce_sec;
      out.rule.template_text = c.rule->template_text;
      out.rule.role = c.rule->role;
      out.rule.forbidden = c.rule->forbidden;
    }
    return out;
  };
}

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

// What Zalo batch delivery records in the operations ledger and takes from
// the knowledge base and the gateway.
zalo::ZcaDeliveryDoors zaloDeliveryDoors(ops::OpsFeature& ops, knowledge::KnowledgeFeature& knowledge,
                                         std::shared_ptr<coord::OfficeFeature*> office_slot) {
  zalo::ZcaDeliveryDoors doors;
  doors.start_operation = [&ops](std::string_view batch) { ops.tracker().startZaloOperation(batch); };
  doors.record_kb_coverage = [&ops](std::string_view batch, const kb::KBZcaAudit& audit) {
    ops.tracker().recordZaloKBCoverage(batch, audit);
  };
  doors.settle_operation = [&ops](std::string_view batch, std::string_view state, std::string_view outcome,
                                  std::string_view detail) {
    ops.tracker().settleZaloOperation(batch, state, outcome, detail);
  };
  doors.record_operation_reply = [&ops](std::string_view batch, std::string_view text) {
    ops.tracker().recordZaloOperationReply(batch, text);
  };
  doors.begin_trace = [&ops](std::string_view op, std::string_view sid) { ops.traces().beginOperationTrace(op, sid); };
  doors.vision_marker = [](std::string_view ticket) { return llm::zcaVisionTicketMarker(ticket); };
  doors.attach_kb = [&knowledge](std::string& prompt, std::string_view sid, const std::vector<std::string>& scopes,
                                 const std::vector<zalo::ZcaMessage>& msgs) {
    std::vector<knowledge::KBBatchMessage> batch;
    for (const zalo::ZcaMessage& m : msgs) batch.push_back({m.thread_id, m.text});
    return knowledge.attachKBToZcaPrompt(prompt, sid, scopes, batch);
  };
  doors.record_kb_delivery = [&knowledge](std::string_view batch, std::string_view delivery,
                                          std::string_view delivered, const kb::KBZcaAudit& audit) {
    knowledge.recordZaloKBDelivery(batch, delivery, delivered, audit);
  };
  // The office journal's "zalo_received", once the office is built.
  doors.office_receipt = [office_slot](const std::string& sid, std::shared_ptr<session::Live> live,
                                       const std::vector<zalo::ZcaMessage>& msgs) -> std::function<void()> {
    coord::OfficeFeature* office = *office_slot;
    if (!office) return nullptr;
    std::vector<coord::OfficeZaloMessage> messages;
    for (const zalo::ZcaMessage& m : msgs) messages.push_back({m.d_name, m.text});
    return office->zaloDeliveryReceipt(sid, std::move(live), std::move(messages));
  };
  return doors;
}

// The rehearsal's project choice and knowledge roots; retrieval records nothing.
zalo::RehearsalDoors zaloRehearsalDoors(projects::ProjectsFeature& projects, knowledge::KnowledgeFeature& knowledge) {
  zalo::RehearsalDoors doors;
  doors.select_project = [&projects](std::string_view ref) { return projects.selectedProject(ref); };
  doors.kb_roots = [&knowledge](std::string_view sid, const store::Project& p)
      -> Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    auto found = knowledge.rehearsalKBRoots(sid, p);
    if (!found) return fail(found.error());
    return std::make_pair(std::move(found->roots), std::move(found->notes));
  };
  doors.kb_block = [](const std::vector<std::string>& roots, std::string_view text,
                      const std::vector<std::string>& scopes) {
    return knowledge::kbZcaBlockWithAudit(roots, text, "", scopes, false);
  };
  return doors;
}

// A schedule's Zalo destination through the routing rules and the account
// slots, with the account each slot's bridge holds now.
scheduler::ScheduleZaloDoors scheduleZaloDoors(store::Store& st, const std::shared_ptr<Logger>& log,
                                               zalo::ZaloFeature& zalo_feature) {
  zalo::ZcaLiveAccount live = zalo_feature.liveAccount();
  scheduler::ScheduleZaloDoors doors;
  doors.forwards = [&st, log, live](std::string_view sid, const store::ZaloInboxMessage& m) -> Result<bool> {
    auto scope = zalo::workbenchZaloInboxScopeFor(st, *log, live, sid);
    if (!scope) return fail(scope.error());
    return scope->second && scope->first.matchesForwardingSource(m);
  };
  doors.slot_for_account = [&st, live](std::string_view account) {
    return zalo::zcaSlotForAccountID(st, live, account);
  };
  // The operator's schedule names the account and is no bot reply: a
  // takeover of the conversation does not stop it.
  doors.send = [z = &zalo_feature](const Ctx&, const scheduler::ScheduleZaloText& t) {
    return z->sendZcaMessageFor(t.slot, t.expected_account_id, Time(), false, t.thread_id, t.text, t.is_group, {});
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
                                     {},
                                     {}};
  // coordinatorMu with the book; the role instruction goes in front of a
  // coordinator's prompts unless the prompt already carries it.
  auto coordinators = std::make_shared<coord::Coordinators>(st);
  // The installed browser skills' instruction follows, matched over the
  // role's words too.
  auto decorate_prompt = [coordinators, &st, port = d.port](session::Live& live, std::string_view prompt) {
    return browser::decorateAgentPrompt(&st, port, prompt, coord::kCoordinatorRoleMarker,
                                        [&] { return coordinators->coordinatorInstruction(live.ID); });
  };
  session_deps.decoration.decorateAgentPrompt = decorate_prompt;
  session_deps.decoration.browserSkillMatch = [&st](std::string_view prompt) {
    auto skill = browser::browserSkillMatch(&st, prompt);
    return session::PromptDecoration::SkillMatch{skill.has_value(), skill && skill->blocks_legacy_fallback};
  };
  // The office follows prompts one session sends another; it is built once
  // the registry exists, before the daemon serves.
  auto office_slot = std::make_shared<coord::OfficeFeature*>(nullptr);
  session_deps.exchange.officePromptSource =
      [office_slot](const http::Exchange& ex, std::string_view sid,
                    const std::shared_ptr<session::Live>& target) -> std::shared_ptr<session::PromptExchange> {
    coord::OfficeFeature* office = *office_slot;
    if (!office) return nullptr;
    return office->officePromptSource(ex, sid, target);
  };
  session_deps.decoration.facebookGroupPostsToolRefusal = [](std::string_view tool, const nlohmann::json& input) {
    return browser::facebookGroupPostsToolAllowed(tool, input).reason;
  };
  auto sessions = std::make_unique<session::SessionsFeature>(std::move(session_deps));
  std::shared_ptr<session::Registry> reg = sessions->registry();
  // A feature that adds to every agent launch (launch texts, environment
  // entries, arguments) gives its contributor here, in the order its pieces
  // join: the installed browser skills' catalogue, read at each launch.
  reg->launchContributors.add([&st](const session::LaunchFacts&) {
    session::LaunchPieces pieces;
    if (std::string catalogue = browser::browserSkillLaunchCatalogue(&st); !catalogue.empty())
      pieces.texts.push_back(std::move(catalogue));
    return pieces;
  });
  f.shutdown_gate = [reg, log](bool force) -> Result<int64_t> {
    auto v = session::shutdownVerdict(*reg, force, *log);
    if (!v.ok) return fail(http::statusError(v.status, v.message));
    return v.sessions;
  };
  auto live = [reg](std::string_view project) { return reg->HasLiveInProject(project); };

  // First in start order: the system agent's install is the first background task.
  auto agents_feature = std::make_unique<agents::AgentsFeature>(agents::AgentsDeps{
      d.store, log, d.base_ctx, &reg->nativeResolver(), &reg->pathCache(), agent::BuiltIn(), nullptr, d.dir,
      [reg](std::string_view agent) { reg->credentialVerdicts().forgetAgent(agent); },
      [reg](std::string_view agent) {
        int64_t n = 0;
        for (const session::LiveRef& ref : reg->LiveRefs())
          if (auto live = reg->Get(ref.SID); live && live->Profile.Name == agent) ++n;
        return n;
      }});
  const agents::AgentLookup* agent_lookup = &agents_feature->lookup();
  agents::AgentsFeature* agent_book = agents_feature.get();
  f.all.push_back(std::move(agents_feature));
  f.all.push_back(std::move(sessions));
  auto zalo_feature = std::make_unique<zalo::ZaloFeature>(zalo::ZaloDeps{
      d.store, d.dir, d.port, log, d.base_ctx,
      [agent_lookup](const std::string& name) { return agent_lookup->lookPath(name); },
      [reg](const std::string& sid) { return reg->Get(sid) != nullptr; },
      [reg](const std::string& sid) {
        auto r = reg->Continue(agent::BuiltIn(), sid);
        return r ? Error() : r.error();
      },
      reg, {}});
  zalo::ZaloFeature* zalo_bridges = zalo_feature.get();
  // The home vault as the first knowledge request would find it: seeded now,
  // so the lines name what the bot reads from the start.
  zalo::writeZaloStartLines(zalo_feature->runtimeLog(), d.version, kb::kbVaultNow(d.dir, *log), *log);
  // The launch's standing Zalo instruction and role block; a compaction or
  // "/clear" drops the session's detail marks.
  std::shared_ptr<zalo::ZcaDetailBook> details = zalo_feature->detailBook();
  reg->zaloLaunchText = [&st, log, details](const std::string& sid, const agent::Profile& p, const std::string& host) {
    return zalo::zcaLaunchInstruction(&st, *log, details.get(), sid, p, host);
  };
  reg->contextLoss.forgetChatDescriptions = [details](const std::string& sid) { return details->forget(sid); };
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
  auto clones = std::make_unique<projects::ProjectCloneFeature>(
      projects::CloneDeps{d.store, log, d.base_ctx, scheduler::cleanupRecoveredScheduleWorkload, std::chrono::minutes(15), {}});
  projects::ProjectCloneFeature* clone_book = clones.get();
  f.all.push_back(std::move(clones));
  f.all.push_back(std::make_unique<projectfiles::ProjectFilesFeature>(project_dir));
  // handoffMu with the ledger; search, metrics and alerts take it to read.
  auto handoffs = std::make_shared<coord::HandoffLedger>(st);
  auto select_project = [project_book](std::string_view ref) { return project_book->selectedProject(ref); };
  f.all.push_back(std::make_unique<projects::ProjectInsightsFeature>(
      projectInsightSources(st, handoffs, select_project)));
  auto handoff_desk = std::make_unique<coord::HandoffFeature>(handoffs, d.dir, reg);
  handoff_desk->setZaloDoors(handoffZaloDoors(turn_book));
  auto handoff_reports = std::make_shared<coord::HandoffReports>(
      handoffs, d.dir, [](std::string_view text) { return zalo::normalizeZaloMarkdown(text); }, log);
  handoff_desk->setReports(handoff_reports);
  // One value of the reply path's seams: the hand-off's and the coordinator's.
  const coord::CoordinatorZaloDoors coordinator_zalo = coordinatorZaloDoors(*zalo_bridges);
  zalo::ZcaReplyDoors reply_doors = handoffReplyDoors(handoff_reports);
  addCoordinatorReplyDoors(reply_doors, coordinators, coordinator_zalo);
  zalo_bridges->setReplyDoors(std::move(reply_doors));
  zalo_bridges->setCoordinatorClaim(coordinatorZaloClaim(coordinators));
  f.all.push_back(std::move(handoff_desk));
  // The viewer's and picker's roots beyond the home and temporary folders,
  // and the live sessions' folders, which count only inside those.
  auto project_roots = [&st]() {
    std::vector<std::string> out;
    if (auto projects = store::Projects(st).List())
      for (const store::Project& p : *projects) out.push_back(p.path);
    return out;
  };
  auto session_roots = [&st, reg]() {
    std::vector<std::string> out;
    for (const session::LiveRef& ref : reg->LiveRefs())
      if (auto row = store::Sessions(st).Session(ref.SID); row && !row->cwd.empty()) out.push_back(row->cwd);
    return out;
  };
  // The Company Brain's folder opens even where it lies in the daemon home.
  auto company_root = [project_book]() {
    std::vector<std::string> out;
    if (auto brain = project_book->companyBrainConfig()) out.push_back(brain->brain_root);
    return out;
  };
  f.all.push_back(std::make_unique<views::ViewsFeature>(
      views::AllowedFolders(d.dir, project_roots, session_roots, company_root), log));
  f.all.push_back(std::make_unique<presets::PresetsFeature>(st, log));
  // Local transcription: the engine's routes and the transcript queue, which
  // takes the hub's chunks and reports each one's outcome back to it.
  auto transcription = std::make_unique<transcription::TranscriptionFeature>(
      transcription::TranscriptionDeps{d.dir, log, d.base_ctx, d.store, reg});
  transcription::TranscriptionFeature* transcripts_queue = transcription.get();
  // The browser bridge: the hub, the extension's link and its state routes.
  auto bridge = std::make_unique<browser::BrowserBridgeFeature>(browser::BrowserBridgeDeps{
      d.dir, log,
      [port = d.port](const http::Request& r) {
        auto uid = platform::loopbackPeerUid(r.remote_addr, port);
        return uid && *uid == ::geteuid();
      },
      [reg](std::string_view sid) { return reg->Get(sid) != nullptr; },
      [reg, &st]() {
        std::vector<browser::BridgeTranscriptSession> out;
        for (const session::LiveRef& ref : reg->LiveRefs()) {
          auto row = store::Sessions(st).Session(ref.SID);
          if (!row) continue;
          std::string title = !row->name.empty() ? row->name : !row->project.empty() ? row->project : row->id;
          out.push_back({row->id, std::move(title), row->agent, row->status});
        }
        return out;
      },
      {}, {}, [transcripts_queue] { return transcripts_queue->ready(); }});
  bridge->hub().onTranscriptChunk = [transcripts_queue](const browser::TranscriptJob& j) {
    transcripts_queue->queue().Enqueue({j.recording_id, j.session_id, j.path, j.sequence});
  };
  transcripts_queue->queue().report = [hub = &bridge->hub()](const std::string& recording, const Error& outcome) {
    hub->CompleteTranscriptChunk(recording, outcome);
  };
  // The Facebook group-post collector: its jobs run on the daemon's context
  // through the hub; a start-up pauses the jobs a dead daemon left running.
  auto collector = std::make_unique<browser::FacebookCollectorFeature>(
      browser::FacebookCollectorDeps{d.store, bridge->sharedHub(), d.dir, d.base_ctx, reg, log});
  // The Messenger tool: its auto-reply runs are tasks under the daemon's
  // context, their answers written by the gateway built below.
  auto messenger_ask = std::make_shared<browser::MessengerAsk>();
  auto messenger = std::make_unique<browser::FacebookMessenger>(browser::MessengerDeps{
      bridge->sharedHub(), d.base_ctx,
      [messenger_ask](const Ctx& ctx, std::string_view sid, std::string_view system, std::string_view question) {
        if (!*messenger_ask) return Result<std::string>(fail(Error("TellVane LLM is unavailable")));
        return (*messenger_ask)(ctx, sid, system, question);
      },
      {}});
  llm::LlmDeps llm_deps;
  llm_deps.package_tools.push_back(browserBridgePackageTool(bridge->sharedHub()));
  // The Gemini tool's split grants: its runs and its wait page share them.
  auto gemini = std::make_shared<browser::GeminiAutomation>(d.port);
  for (llm::PackageTool& t :
       browserSkillPackageTools(d.store, bridge->sharedHub(), d.dir, d.base_ctx, gemini, collector.get(),
                                messenger.get(), [](const Ctx& ctx, const std::string& url) {
                                  return downloadFacebookPostImage(ctx, nullptr, url);
                                }))
    llm_deps.package_tools.push_back(std::move(t));
  llm_deps.store = d.store;
  llm_deps.home = d.dir;
  llm_deps.log = log;
  llm_deps.live_project = [reg](std::string_view sid) -> std::optional<std::string> {
    auto live = reg->Get(sid);
    if (!live) return std::nullopt;
    return live->Project;
  };
  auto zalo_doors = std::make_shared<ZaloTurnBookDoors>(turn_book, ZaloMediaState{llm_deps.live_project, d.store});
  zalo_doors->setReplier([zalo_bridges](const std::shared_ptr<zalo::ZcaTurn>& batch, const zalo::ZcaReplyRequest& req) {
    return zalo_bridges->applyZcaReply(batch, req);
  });
  zalo_doors->setMemoryCompleter(
      [zalo_bridges](std::string_view job_id) { return zalo_bridges->applyZcaMemoryComplete(job_id); });
  llm_deps.zalo = zalo_doors;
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
  *messenger_ask = [g = gateway.get()](const Ctx& ctx, std::string_view sid, std::string_view system,
                                       std::string_view question) { return g->askAutomationLLM(ctx, sid, system, question); };
  // The skill hook runs an installed skill's tool in the gateway's runner.
  auto browser_skills = std::make_unique<browser::BrowserSkillsFeature>(browser::BrowserSkillsDeps{
      d.store, reg, log,
      [tools = gateway->tools()](const Ctx& ctx, std::string_view sid, std::string_view call_id,
                                 std::string_view tool, std::string_view args) {
        if (!tools) return browser::SkillToolOutcome{"TellVane LLM is unavailable", true};
        llm::ToolCallResult r = tools->runToolCall(ctx, sid, call_id, tool, args);
        return browser::SkillToolOutcome{std::move(r.content), r.is_error};
      },
      gemini});
  reg->forgetChat = [chat = &gateway->chatMemory()](const std::string& sid) { return chat->forget(sid); };
  // Knowledge for chats: the projects' vault choice and the registry reach it
  // as callbacks; the operations ledger stores its batches' read evidence.
  auto knowledge_feature = std::make_unique<knowledge::KnowledgeFeature>(knowledge::KnowledgeDeps{
      d.store, d.dir, log, reg, [project_book](std::string_view ref) { return project_book->projectByRef(ref); },
      [project_book](const store::Project& p) { return project_book->kbVaultForProject(p); },
      [project_book] { return project_book->kbVaultForCompany(); },
      [project_book](const http::Exchange& ex) { return project_book->kbVaultForRequest(ex); },
      [zalo_bridges](std::string_view kind, std::string_view thread, std::string_view text) {
        zalo_bridges->runtimeLog().add(kind, thread, text);
      }});
  knowledge::KnowledgeFeature* knowledge_book = knowledge_feature.get();
  // Self-update: the last in start order (its clean-up ran at construction).
  auto update_feature = std::make_unique<update::UpdateFeature>(update::UpdateDeps{
      d.dir, d.version, d.options.app_handoff, reg, log, d.base_ctx, d.shutdown,
      [clone_book] { return clone_book->beginCloneSafeRestart(); },
      [zalo_bridges] { return zalo_bridges->bridges().stopAllZcaBridges(); }, {}, {}, {}});
  ops::HealthSources health = opsHealthSources(st, d.dir, gateway.get(), zalo_bridges, &knowledge_book->kbStat(),
                                               [u = update_feature.get()] { return u->updateStatus(); });
  f.all.push_back(std::move(gateway));
  f.all.push_back(std::move(knowledge_feature));
  // Pending operation traces: reconciled after the schedule and coordinator
  // watchers, before the stale Zalo batches.
  auto ops_feature = std::make_unique<ops::OpsFeature>(
      ops::OpsDeps{d.store, log, d.base_ctx, opsTraceReaders(), std::move(health),
                   [knowledge_book](std::string_view batch, std::string_view delivery, std::string_view text,
                                    const kb::KBZcaAudit& audit) {
                     knowledge_book->recordZaloKBDelivery(batch, delivery, text, audit);
                   }});
  zalo::ZcaDeliveryDoors delivery_doors = zaloDeliveryDoors(*ops_feature, *knowledge_book, office_slot);
  delivery_doors.coordinator_instruction = [coordinators](std::string_view sid) {
    return coordinators->coordinatorInstruction(sid);
  };
  zalo_bridges->setDeliveryDoors(std::move(delivery_doors));
  zalo_bridges->rehearsal().setDoors(zaloRehearsalDoors(*project_book, *knowledge_book));
  // Interrupted schedule runs are recovered before the watcher starts; their
  // operations are settled through the ledger's tracking step.
  f.all.push_back(std::make_unique<scheduler::SchedulerFeature>(scheduler::SchedulerDeps{
      d.store, log, d.base_ctx,
      [ops = ops_feature.get()](std::string_view run_id, const Time& at) {
        ops->tracker().recoverScheduleOperation(run_id, at);
      },
      reg, agent::BuiltIn(), scheduleOperationDoors(*ops_feature), scheduleZaloDoors(st, log, *zalo_bridges)}));
  // The bubble view reads the gateway agent's chat files through the gateway's reader.
  auto chat_file = [home = d.dir](const std::string& sid) -> std::optional<std::vector<transcripts::BubbleChatMessage>> {
    auto file = llm::readChatFile(home, sid);
    if (!file) return std::nullopt;
    std::vector<transcripts::BubbleChatMessage> out;
    for (llm::ChatMessage& m : file->messages) out.push_back({std::move(m.role), std::move(m.content)});
    return out;
  };
  transcripts::BubbleSources bubble_sources{chat_file, agent::BuiltIn()};
  // The coordinator watcher, after the schedule watcher: its recovery sets
  // aside the tasks an earlier daemon left in flight.
  coord::CoordinatorZaloSlots zalo_slots;
  zalo_slots.valid_slot = zalo::validZcaSlot;
  zalo_slots.expected_account = [&st, live = zalo_bridges->liveAccount()](
                                    std::string_view slot) -> Result<std::optional<std::string>> {
    auto slots = zalo::zcaAccountsForHealth(st);
    if (!slots) return fail(slots.error());
    for (const zalo::ZcaAccount& a : *slots) {
      if (a.id != slot) continue;
      std::string running = live ? live(slot) : std::string();
      return std::optional<std::string>(running.empty() ? a.last_account_id : running);
    }
    return std::optional<std::string>();
  };
  auto coordinator_bubble = [bubble_sources](const store::Session& s) {
    transcripts::SessionBubble b = transcripts::sessionBubble(s, bubble_sources);
    coord::CoordinatorBubble out{b.supported, {}};
    for (transcripts::SessionBubbleTurn& t : b.turns) out.turns.push_back({std::move(t.prompt), std::move(t.response)});
    return out;
  };
  f.all.push_back(std::make_unique<coord::CoordinatorFeature>(
      coord::CoordinatorDeps{coordinators, reg, log, coordinator_bubble, std::move(zalo_slots), decorate_prompt,
                             coordinator_zalo}));
  auto office = std::make_unique<coord::OfficeFeature>(coord::OfficeDeps{coordinators, reg, log, agent::BuiltIn()});
  *office_slot = office.get();
  f.all.push_back(std::move(office));
  DiagnosticsDeps diagnostics{d.store, d.version,
                              [project_book](std::string_view ref) { return project_book->selectedProject(ref); },
                              [ops = ops_feature.get()] { return ops->operationsHealth(); }};
  ops::AlertSources alert_sources = alertSources(
      st, handoffs, select_project, [ops = ops_feature.get()] { return ops->operationsHealth(); }, zalo_bridges);
  alert_sources.daemon_problems = storeProblems(st, d.start_warnings, d.store_set_aside);
  f.all.push_back(std::make_unique<ops::AlertsFeature>(std::move(alert_sources)));
  f.all.push_back(std::move(ops_feature));
  // The subscription proxy restorer, after the pending operation traces.
  f.all.push_back(std::make_unique<llm::CpaRestoreFeature>(cpa));
  f.all.push_back(std::make_unique<DiagnosticsFeature>(std::move(diagnostics)));
  f.all.push_back(std::make_unique<transcripts::BubbleFeature>(st, bubble_sources));
  // Session activity digests the bubble view of each session it is asked for.
  f.all.push_back(std::make_unique<transcripts::ActivityFeature>(st, std::move(bubble_sources)));
  // The memory configuration: trees, settings and their versions, per-chat
  // switches and permissions, the writer's settings and key.
  // Write batches read the chat's transcript material and ride on the
  // session core's prompt, stop and compaction hooks.
  auto journal_source = [&st, log](const session::Live& live,
                                   const store::Session& row) -> std::optional<memory::JournalSource> {
    auto marks = transcripts::memJournalMark(st, &live, row, *log);
    if (!marks) return std::nullopt;
    return memory::JournalSource{marks->last.conv, marks->first.off, marks->last.off};
  };
  memory::MemoryDeps memory_deps{
      d.store, d.dir, log, reg, agent::BuiltIn(),
      [agent_lookup](const std::string& name) { return agent_lookup->lookPathForPoll(name); }, d.port, d.base_ctx,
      journal_source,
      [zalo_doors](const Ctx& ctx, std::string_view job_id) { return zalo_doors->applyMemoryComplete(ctx, job_id); },
      transcripts::memInjectedList(), {}, {}, {}, {}, {}};
  addMemoryWriterDeps(memory_deps, agent_lookup, log);
  auto memory_feature = std::make_unique<memory::MemoryFeature>(std::move(memory_deps));
  memory::MemoryFeature* journal = memory_feature.get();
  // Learning a knowledge page borrows the memory writers and reads chats' transcripts and hand-offs.
  knowledge_book->setKBLearnDoors(kbLearnDoors(st, log, *journal, handoffs));
  reg->contextLoss.fireJournal = [journal](const Ctx& ctx, const std::string& sid,
                                           const std::shared_ptr<session::Live>& live, int64_t count,
                                           std::string_view why) { return journal->fireJournal(ctx, sid, live, count, why); };
  reg->contextLoss.journalMark = [journal_source](session::Live& live, const store::Session& row) {
    session::JournalMark mark;
    if (auto src = journal_source(live, row)) mark = {true, src->conv, src->last_off};
    return mark;
  };
  reg->maybeJournal = [journal](const std::string& sid) { journal->maybeJournal(sid); };
  reg->journalOnClose = [journal](const std::string& sid, bool force, bool purge) {
    journal->journalOnClose(sid, force, purge);
  };
  reg->memoryIntro = session::memIntroTurn;
  zalo_bridges->setMemoryDoors(zalo::ZcaMemoryDoors{
      [&st] { return memory::memThreshold(st); },
      [journal](std::string_view project) { return journal->memTopics(project); },
      [journal](std::string_view sid) { return journal->memChatOff(sid); },
      [journal](std::string_view sid) { return journal->memChatPerms(sid); },
      [&st, log] { return memory::memDistill(st, *log); }});
  zalo_bridges->setKBQuery([knowledge_book, journal](const std::string& sid, std::string_view question,
                                                     const std::vector<std::string>& scopes) {
    return knowledge_book->answerZcaKBQuery(sid, journal->sessionProject(sid), question, scopes);
  });
  f.all.push_back(std::move(memory_feature));
  f.all.push_back(std::move(bridge));
  f.all.push_back(std::move(collector));
  f.all.push_back(std::move(messenger));
  f.all.push_back(std::move(browser_skills));
  f.all.push_back(std::move(transcription));
  // The media factory: jobs, speech engines, voice clones, the media library.
  f.all.push_back(std::make_unique<factory::FactoryFeature>(factory::FactoryDeps{
      d.dir, log, d.base_ctx, [agent_book] {
        std::vector<factory::FactoryExecutor> out;
        for (const agents::PackageExecutor& x : agent_book->packageExecutors()) out.push_back({x.id, x.name, x.ready});
        return out;
      },
      [agent_book](const http::Exchange& ex) -> std::optional<factory::AgentExecutor> {
        auto x = agent_book->chosenExecutor(ex);
        if (!x) return std::nullopt;
        factory::AgentExecutor out{std::string(x->id), agents::executorBinary(*x), x->supports_plan, {}, {}};
        if (x->argv) out.argv = x->argv;
        if (x->scan) out.scan = x->scan;
        return out;
      },
      [agent_book](const std::string& name) { return agent_book->lookup().lookPath(name); }}));
  f.all.push_back(std::make_unique<mcp::McpFeature>(
      mcp::McpDeps{d.port, d.token, d.version, log, {&daemon::getStatus, &daemon::getUpdateStatus}}));
  f.all.push_back(std::move(update_feature));
  return f;
}

}  // namespace tv::daemon
