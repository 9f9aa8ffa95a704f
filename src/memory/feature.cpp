/*
 * Assembles the memory feature from the daemon's dependencies, binds its HTTP routes to handler
 * methods and supplies the small lookups those handlers share. Construction stores the store,
 * registry, writer settings and callbacks that later calls rely on; routes() then hands the bound
 * table to the server's router. The lookups for a chat's tree, switch and permissions turn a store
 * error into a logged fallback, so their callers get a plain value and must not take it as proof
 * that the store was read.
 */
#include "memory/feature.h"

#include <utility>

#include "base/text.h"
#include "session/registry.h"
#include "session/session_project.h"
#include "store/mem_jobs.h"
#include "store/store.h"

namespace tv::memory {

// The map is already sorted by name, so the text is stable. Two records on branch a and one on b
// give two parts joined by a comma, a first.
std::string orphanSummary(const std::map<std::string, int64_t>& orphans) {
  std::vector<std::string> parts;
  for (const auto& [name, count] : orphans) parts.push_back(fmt::format("{} bản ghi ở nhánh {}", count, quote(name)));
  return joinStrings(parts, ", ");
}

// deps.store and deps.registry must be set, as both are dereferenced here. Members are initialized
// in the order the class declares them, whatever the order of this list, and two steps depend on
// it: writer_ reads deps.profiles before profiles_ moves it away, and pump_ uses the registry_
// member because deps.registry is empty by then. An unset base context is replaced by
// background(). writer_runs_ is given background() outright, so the end of the daemon's context
// does not reach it the way it reaches batches_.
MemoryFeature::MemoryFeature(MemoryDeps deps)
    : st_(*deps.store),
      log_(deps.log),
      registry_(std::move(deps.registry)),
      writer_(MemWriterDeps{deps.store, std::move(deps.home), deps.log, deps.profiles,
                            std::move(deps.look_path_for_poll)}),
      port_(deps.port),
      base_ctx_(deps.base_ctx ? deps.base_ctx : background()),
      journal_source_(std::move(deps.journal_source)),
      zalo_memory_complete_(std::move(deps.zalo_memory_complete)),
      injected_markers_(std::move(deps.injected_markers)),
      profiles_(std::move(deps.profiles)),
      writer_material_(std::move(deps.writer_material)),
      transcript_block_(std::move(deps.transcript_block)),
      look_path_(std::move(deps.look_path)),
      agent_run_(std::move(deps.agent_run)),
      chat_slice_(std::move(deps.chat_slice)),
      pump_(*registry_, log_, base_ctx_),
      batches_(base_ctx_),
      writer_runs_(background()) {}

// Returns whatever error the router reports, so a failed registration reaches the caller.
Error MemoryFeature::routes(http::Routes& routes) {
  using F = MemoryFeature;
  // Each row pairs a method and path pattern with a handler name and a member pointer. The rows
  // hold no object, which lets the table be static; add() receives this to call them on. A new
  // handler is reachable only once it has a row here, and the names in braces are the path parts
  // it reads.
  static const http::Routes::Method<F> kRoutes[] = {
      {"GET /memory-config", "handleMemConfigGet", &F::handleMemConfigGet},
      {"PUT /memory-config", "handleMemConfigPut", &F::handleMemConfigPut},
      {"GET /memory-distill-default", "handleMemDistillDefaultGet", &F::handleMemDistillDefaultGet},
      {"PUT /memory-llm-key", "handleMemLLMKeyPut", &F::handleMemLLMKeyPut},
      {"GET /memory-config/versions", "handleMemConfigVersions", &F::handleMemConfigVersions},
      {"GET /memory-config/versions/{id}", "handleMemConfigVersion", &F::handleMemConfigVersion},
      {"POST /memory-config/restore", "handleMemConfigRestore", &F::handleMemConfigRestore},
      {"GET /memory-tree/versions", "handleMemTreeVersions", &F::handleMemTreeVersions},
      {"GET /memory-tree/versions/{id}", "handleMemTreeVersion", &F::handleMemTreeVersion},
      {"POST /memory-tree/restore", "handleMemTreeRestore", &F::handleMemTreeRestore},
      {"GET /memory-templates", "handleMemTemplatesGet", &F::handleMemTemplatesGet},
      {"GET /memory-chat", "handleMemChatGet", &F::handleMemChatGet},
      {"PUT /memory-chat", "handleMemChatPut", &F::handleMemChatPut},
      {"GET /memory-chat-branches", "handleMemChatBranchesGet", &F::handleMemChatBranchesGet},
      {"PUT /memory-chat-branches", "handleMemChatBranchesPut", &F::handleMemChatBranchesPut},
      {"POST /hooks/memory/record/{sid}", "handleMemRecordHook", &F::handleMemRecordHook},
      {"POST /memory-records", "handleMemRecordCreate", &F::handleMemRecordCreate},
      {"GET /memory-records", "handleMemRecordsGet", &F::handleMemRecordsGet},
      {"DELETE /memory-records/{id}", "handleMemRecordDelete", &F::handleMemRecordDelete},
      {"POST /memory-records/{id}/restore", "handleMemRecordRestore", &F::handleMemRecordRestore},
      {"GET /memory-records/{id}/raw", "handleMemRecordRaw", &F::handleMemRecordRaw},
      {"GET /hooks/memory/tree/{sid}", "handleMemTreeHook", &F::handleMemTreeHook},
      {"GET /hooks/memory/counter/{sid}", "handleMemCounterHook", &F::handleMemCounterHook},
      {"GET /hooks/memory/entries/{sid}", "handleMemEntriesHook", &F::handleMemEntriesHook},
      {"PUT /hooks/memory/snap/{sid}", "handleMemSnapHook", &F::handleMemSnapHook},
      {"GET /memory-snap", "handleMemSnapList", &F::handleMemSnapList},
      {"GET /memory-snap/versions", "handleMemSnapVersions", &F::handleMemSnapVersions},
      {"GET /memory-snap/versions/{id}", "handleMemSnapVersion", &F::handleMemSnapVersion},
      {"POST /memory-snap/restore", "handleMemSnapRestore", &F::handleMemSnapRestore},
      {"GET /memory-hot", "handleMemHotList", &F::handleMemHotList},
      {"POST /memory-hot", "handleMemHotAdd", &F::handleMemHotAdd},
      {"POST /memory-hot/{id}/consolidate", "handleMemHotConsolidate", &F::handleMemHotConsolidate},
      {"DELETE /memory-hot/{id}", "handleMemHotDelete", &F::handleMemHotDelete},
      {"GET /hooks/mem/hot/{sid}", "handleMemHotListHook", &F::handleMemHotListHook},
      {"POST /hooks/mem/hot/{sid}", "handleMemHotAddHook", &F::handleMemHotAddHook},
      {"POST /hooks/memory/propose/{sid}", "handleMemProposeHook", &F::handleMemProposeHook},
      {"GET /memory-proposals", "handleMemProposalsGet", &F::handleMemProposalsGet},
      {"POST /memory-proposals/{id}/accept", "handleMemProposalAccept", &F::handleMemProposalAccept},
      {"DELETE /memory-proposals/{id}", "handleMemProposalDelete", &F::handleMemProposalDelete},
      {"POST /memory-proposals/{id}/restore", "handleMemProposalRestore", &F::handleMemProposalRestore},
      {"GET /memory-conflicts", "handleMemConflictsGet", &F::handleMemConflictsGet},
      {"POST /memory-conflicts/{id}/resolve", "handleMemConflictResolve", &F::handleMemConflictResolve},
      {"POST /hooks/memory/complete/{sid}", "handleMemComplete", &F::handleMemComplete},
      {"POST /memory-journal", "handleMemJournalNow", &F::handleMemJournalNow},
      {"POST /memory-jobs/{batch}/retry", "handleMemWriteJobRetry", &F::handleMemWriteJobRetry},
      {"GET /memory-counter", "handleMemCounterGet", &F::handleMemCounterGet},
      {"GET /hooks/memory/brief/{sid}", "handleMemBriefHook", &F::handleMemBriefHook},
  };
  return routes.add(this, kRoutes);
}

// Failure looks like an empty list to the caller. Code that means to change a tree and save it
// back should use store::memTopicsErr, where the error stays visible, or a failed read could end
// up replacing the stored branches.
std::vector<store::MemTopic> MemoryFeature::memTopics(std::string_view project) {
  auto tree = store::memTopicsErr(st_, project, *log_);
  if (!tree) {
    log_->warn("không đọc được cây trụ cột", {kv("err", tree.error().message())});
    return {};
  }
  // The list sits inside the Result, so without the explicit move it would be copied.
  return std::move(*tree);
}

// An unreadable switch counts as not off, so memory stays on for the chat and the warning is the
// only trace.
bool MemoryFeature::memChatOff(std::string_view sid) {
  auto off = store::MemJobs(st_).MemChatOff(sid);
  if (!off) {
    log_->warn("đọc công tắc bộ nhớ của cuộc chat", {kv("sid", std::string(sid)), kv("err", off.error().message())});
    return false;
  }
  return *off;
}

// Callers cannot tell a failed read from a chat without a table; the log is where the two differ.
store::MemPermTable MemoryFeature::memChatPerms(std::string_view sid) {
  auto perms = store::MemJobs(st_).MemChatPerms(sid, log_);
  if (!perms) {
    log_->warn("đọc bảng quyền nhánh của cuộc chat",
               {kv("sid", std::string(sid)), kv("err", perms.error().message())});
    return std::nullopt;
  }
  return std::move(*perms);
}

// Loopback only, so the addresses built from it work for agents on the same machine and for no one
// else.
std::string MemoryFeature::baseAddress() const { return fmt::format("http://127.0.0.1:{}", port_); }

// The namespace is needed: inside this method the bare name would find the method itself, not the
// free function that also takes the store and the registry.
std::string MemoryFeature::sessionProject(std::string_view sid) const {
  return session::sessionProject(st_, *registry_, sid);
}

}  // namespace tv::memory
