// The memory feature: a project's topic tree and the machine-wide memory
// settings (GET and PUT /memory-config), their versions and restores, the
// built-in template and distillation guidance, the per-chat switch and
// branch permissions, the writer's API key; the records with the agents'
// record door, the reading doors, the branch summaries (SNAP), hot notes,
// branch proposals and the conflict queue.
//
// treeMu serialises every write of a topic tree that first reads what is
// stored (the revision test of a save, a restore's orphan check, a
// proposal's acceptance appending a branch) with that write, so that no
// write is built on a tree another write has already replaced. It is taken
// before any store call and never while another lock of this feature is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/tasks.h"
#include "base/log.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "memory/wire.h"
#include "memory/writer_brief.h"
#include "memory/writer_settings.h"
#include "session/pump.h"
#include "store/mem_jobs.h"
#include "store/mem_topics.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Live;
class Registry;
}  // namespace tv::session

namespace tv::memory {

// Where a batch's material lies in the agent's own transcript: its
// conversation and the offsets it begins and ends at.
struct JournalSource {
  std::string conv;
  int64_t first_off = 0;
  int64_t last_off = 0;
};
// The material of a live chat from its stored watermark; nothing when the
// chat's agent has no transcript reader or none can be read.
using JournalSourceFn = std::function<std::optional<JournalSource>(const session::Live&, const store::Session&)>;

// One turn of a chat's transcript as a daemon writer is shown it.
struct WriterTurn {
  std::string role;  // "người" or "agent"
  std::string text;
};
// A chat's turns since its watermark, the mark just past them and where
// reading began (the section a batch's records trace back to).
struct WriterMaterial {
  std::vector<WriterTurn> turns;
  store::MemMark to;
  bool cut = false;  // older turns were dropped to fit the ceiling
  store::MemMark from;
};
// The material of a live chat from `mark`; nothing when the chat's agent has
// no transcript reader or none can be read.
using WriterMaterialFn =
    std::function<std::optional<WriterMaterial>(const session::Live&, const store::MemMark&, const store::Session&)>;
// The transcript block of the writer's brief.
using TranscriptBlockFn = std::function<std::string(const WriterMaterial&)>;
// The turns of the bytes [first, last) of a conversation's transcript, read
// by the reader of `agent`; nothing when that section cannot be read.
using ChatSliceFn = std::function<std::optional<std::vector<WriterTurn>>(
    std::string_view agent, const std::string& cwd, const std::string& conv, int64_t first, int64_t last)>;

// One headless run of a writer agent.
struct MemAgentRun {
  std::string binary;
  std::vector<std::string> args;
  std::string dir;  // the working folder
  std::vector<std::string> env;
  std::string input;  // standard input; output is discarded
};
// Runs `run` as one isolated process tree to its exit (its exit error, empty
// for status 0) or to the end of `ctx`, which kills the whole tree; `started`
// gets the agent's pid. Nothing of the tree is left when it returns.
using MemAgentRunFn =
    std::function<Error(const Ctx&, const MemAgentRun& run, const std::function<void(int64_t pid)>& started)>;
// The ordinary lookup of a program.
using LookPath = std::function<Result<std::string>(const std::string& name)>;

// What a write batch offered to a daemon writer carries.
struct MemDaemonBatch {
  store::Session session;  // the chat's stored row
  std::string why;
  std::string batch;
  std::vector<store::MemTopic> topics;  // the branches the chat may write
  std::string project;
};

// Size ceiling of the turn texts given to a daemon writer.
inline constexpr size_t kMemWriterCeiling = 122880;
// Drops the oldest turns while the texts exceed `ceiling` and more than one
// is left, setting `cut`; the number dropped.
size_t cutMemMaterial(WriterMaterial& m, size_t ceiling = kMemWriterCeiling);
// The text a writer agent reads on its standard input.
std::string memAgentTask(std::string_view brief_path, std::string_view result_path, std::string_view folder);

struct MemoryDeps {
  store::Store* store = nullptr;
  std::string home;  // where memory-llm.key lives
  std::shared_ptr<Logger> log;
  std::shared_ptr<session::Registry> registry;  // a chat's live project
  std::map<std::string, agent::Profile> profiles;
  LookPathForPoll look_path_for_poll;
  int port = 0;  // the daemon's, for the door addresses agents are shown
  Ctx base_ctx;  // the daemon's; write batches run under it
  JournalSourceFn journal_source;
  // Acknowledges a Zalo memory job (its stream's next job scheduled, the
  // chat's counter restarted); unset, such jobs cannot be acknowledged here.
  std::function<Error(const Ctx&, std::string_view job_id)> zalo_memory_complete;
  // The quoted markers that open the texts the daemon types into sessions.
  std::string injected_markers;
  // The daemon writers: a chat's material, its transcript block, the agent
  // writer's lookup and run; a record's raw section.
  WriterMaterialFn writer_material;
  TranscriptBlockFn transcript_block;
  LookPath look_path;
  MemAgentRunFn agent_run;
  ChatSliceFn chat_slice;
};

// One step of a daemon-written batch.
struct MemStep {
  std::string name;
  std::string state;  // "run" while under way
  std::string note;
};

// The longest step note kept: a writer's error may quote its whole answer.
inline constexpr size_t kMemStepNoteCap = 4096;
// `text` as a step note or a logged writer error keeps it: whole up to
// kMemStepNoteCap bytes, else its first bytes up to that cap (never half a
// character) and " … (đã cắt, N byte)", N the whole text's length.
std::string memStepNote(std::string_view text);

// "khôi phục bản này sẽ bỏ rơi" lists: "%d bản ghi ở nhánh %q", by name.
std::string orphanSummary(const std::map<std::string, int64_t>& orphans);

class MemoryFeature final : public http::Feature {
 public:
  explicit MemoryFeature(MemoryDeps deps);

  std::string_view name() const override { return "memory"; }
  // Write jobs left running by the previous daemon become "lost".
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // The redelivery of owed and lost session batches: at once, then every 5 s.
  void start(Tasks& tasks) override;
  // Ends the write-now batches still running.
  void stop() override;

  // ---- Configuration (config_routes.cpp)
  Error handleMemConfigGet(http::Exchange& ex);
  Error handleMemConfigPut(http::Exchange& ex);
  Error handleMemDistillDefaultGet(http::Exchange& ex);
  Error handleMemLLMKeyPut(http::Exchange& ex);

  // ---- Versions and templates (version_routes.cpp)
  Error handleMemConfigVersions(http::Exchange& ex);
  Error handleMemConfigVersion(http::Exchange& ex);
  Error handleMemConfigRestore(http::Exchange& ex);
  Error handleMemTreeVersions(http::Exchange& ex);
  Error handleMemTreeVersion(http::Exchange& ex);
  Error handleMemTreeRestore(http::Exchange& ex);
  Error handleMemTemplatesGet(http::Exchange& ex);

  // ---- Per chat (chat_routes.cpp)
  Error handleMemChatGet(http::Exchange& ex);
  Error handleMemChatPut(http::Exchange& ex);
  Error handleMemChatBranchesGet(http::Exchange& ex);
  Error handleMemChatBranchesPut(http::Exchange& ex);

  // ---- Records (record_routes.cpp)
  Error handleMemRecordHook(http::Exchange& ex);
  Error handleMemRecordCreate(http::Exchange& ex);
  Error handleMemRecordsGet(http::Exchange& ex);
  Error handleMemRecordDelete(http::Exchange& ex);
  Error handleMemRecordRestore(http::Exchange& ex);
  // The raw text a record was distilled from (record_raw.cpp).
  Error handleMemRecordRaw(http::Exchange& ex);
  MemRawResponse memRecordRaw(const store::MemRecord& rec);

  // ---- The agents' reading doors (reading_doors.cpp)
  Error handleMemTreeHook(http::Exchange& ex);
  Error handleMemCounterHook(http::Exchange& ex);
  Error handleMemEntriesHook(http::Exchange& ex);

  // ---- Branch summaries (snap_routes.cpp)
  Error handleMemSnapHook(http::Exchange& ex);
  Error handleMemSnapList(http::Exchange& ex);
  Error handleMemSnapVersions(http::Exchange& ex);
  Error handleMemSnapVersion(http::Exchange& ex);
  Error handleMemSnapRestore(http::Exchange& ex);

  // ---- Hot notes (hot_routes.cpp)
  Error handleMemHotList(http::Exchange& ex);
  Error handleMemHotAdd(http::Exchange& ex);
  Error handleMemHotConsolidate(http::Exchange& ex);
  Error handleMemHotDelete(http::Exchange& ex);
  Error handleMemHotListHook(http::Exchange& ex);
  Error handleMemHotAddHook(http::Exchange& ex);

  // ---- Proposals and conflicts (proposal_routes.cpp)
  Error handleMemProposeHook(http::Exchange& ex);
  Error handleMemProposalsGet(http::Exchange& ex);
  Error handleMemProposalAccept(http::Exchange& ex);
  Error handleMemProposalDelete(http::Exchange& ex);
  Error handleMemProposalRestore(http::Exchange& ex);
  Error handleMemConflictsGet(http::Exchange& ex);
  Error handleMemConflictResolve(http::Exchange& ex);

  // The one way records are saved: id, group and time cleared, the store's
  // rules applied; ids always a list, duplicate when none is new. The
  // store's error unchanged.
  Result<MemRecordResponse> addMemRecord(store::MemRecord rec);
  // The provenance of a record of the chat batch `rec.batch`, when that
  // batch is this session's; else left empty.
  void memChatSource(store::MemRecord& rec, std::string_view sid);
  // The record door's `next` hint: the record's branches that have snap_on.
  std::string snapNudge(std::string_view project, std::string_view topic);

  // The hot-note block of the entries door; "" on any failure.
  std::string hotMemoryContext(std::string_view project, std::string_view sid, std::string_view topic,
                               std::string_view find);

  // The project's tree as read; an empty list (no quickNOTE) with a warning
  // when the store cannot be read.
  std::vector<store::MemTopic> memTopics(std::string_view project);
  // Memory off for the chat; false with a warning when it cannot be read.
  bool memChatOff(std::string_view sid);
  // The chat's permission table; none with a warning when it cannot be read.
  store::MemPermTable memChatPerms(std::string_view sid);
  // The project a chat's tree is chosen by.
  std::string sessionProject(std::string_view sid) const;

  // ---- Write batches by the chatting agent (journal.cpp)
  // One operator prompt counted; the count and context triggers.
  void maybeJournal(const std::string& sid);
  void maybeJournalOnContext(const std::string& sid, const std::shared_ptr<session::Live>& live, int64_t count);
  // The close trigger, waited for by the stop request (at most 25 s).
  void journalOnClose(const std::string& sid, bool force, bool purge);
  // Opens and delivers one batch; true when a batch runs or was delivered.
  bool fireJournal(const Ctx& ctx, const std::string& sid, const std::shared_ptr<session::Live>& live, int64_t count,
                   std::string_view why);
  // The agent's context fill (0..1); nothing when it cannot be measured.
  std::optional<double> contextFill(const session::Live& live);

  // Per-session batch state; a new launch of the session starts empty.
  std::string lastMemBatch(const std::shared_ptr<session::Live>& live);
  void setLastMemBatch(const std::shared_ptr<session::Live>& live, std::string_view batch);
  bool memCtxHigh(const std::shared_ptr<session::Live>& live);
  void setMemCtxHigh(const std::shared_ptr<session::Live>& live, bool high);

  // ---- Completion, write-now, recovery and retry (journal_routes.cpp)
  Error handleMemComplete(http::Exchange& ex);
  Error handleMemJournalNow(http::Exchange& ex);
  Error handleMemWriteJobRetry(http::Exchange& ex);
  Error handleMemCounterGet(http::Exchange& ex);
  Error handleMemBriefHook(http::Exchange& ex);
  void recoverSessionJournalJobs(const Ctx& ctx);
  void retrySessionJournalJobs(const Ctx& ctx);
  void retrySessionJournalJob(const Ctx& ctx, const store::MemWriteJob& job);

  // The step log of a daemon-written batch and the daemon writer's busy
  // flag, per live session.
  void memStepReset(const std::shared_ptr<session::Live>& live, std::string_view why);
  // Appends a running step; its finisher sets that step's state and note
  // (by position; nothing once the log was emptied below it).
  std::function<void(std::string_view state, std::string_view note)> memStepBegin(
      const std::shared_ptr<session::Live>& live, std::string_view name);
  struct MemStepsView {
    std::vector<MemStep> steps;
    std::string why;
    Time at;
  };
  // All empty while the log has no step.
  MemStepsView memStepsNow(const std::shared_ptr<session::Live>& live);
  bool isMemWriting(const std::shared_ptr<session::Live>& live);
  // Claims the chat for a daemon writer; false when one holds it already.
  bool beginMemWrite(const std::shared_ptr<session::Live>& live);
  void endMemWrite(const std::shared_ptr<session::Live>& live);

  // ---- Daemon-side write batches (daemon_batch.cpp)
  // True when the batch was taken: it ran to its end, or another daemon
  // batch of the chat runs; false when declined (the chatting agent writes).
  bool fireJournalInDaemon(const Ctx& ctx, std::string_view writer, const std::string& sid,
                           const std::shared_ptr<session::Live>& live, int64_t count, const MemDaemonBatch& req);
  // Shows the 12 newest records of every row that asks about conflicts.
  void addMemConflictContext(std::string_view project, std::vector<MemBranch>& rows);
  // Files the answer's records and conflicts; the number of new records.
  int64_t applyMemWrite(const MemCodeMap& codes, const std::string& sid, std::string_view project,
                        std::string_view batch, const MemWriteResult& result);
  // Files the answer's summaries: (written, failed).
  std::pair<int64_t, int64_t> applyMemSnap(const std::vector<store::MemTopic>& tree, const MemCodeMap& codes,
                                           const std::string& sid, std::string_view project,
                                           const MemWriteResult& result);

  // ---- The daemon writers (writers.cpp): the raw answer or an error.
  Result<std::string> askMemWriterLLM(const Ctx& ctx, std::string_view brief);
  Result<std::string> askMemWriterAgent(const Ctx& ctx, std::string_view brief);
  Result<std::string> memWriterBinary(const Ctx& ctx, const agent::Profile& profile);
  // Test seam: the agent writer's time limit in place of the profile's.
  std::optional<agent::Millis> writerAgentLimit;

  // Test seam: called while a batch opening holds its chat's claim.
  std::function<void(const std::string& sid)> journalOpeningHeld;

  const MemWriterSettings& writerSettings() const { return writer_; }
  // Held by whoever tests the stored tree and then writes it.
  std::mutex& treeMu() { return tree_mu_; }

 private:
  // The machine-wide settings as a configuration reply (no project, tree,
  // revision or reach).
  MemConfig memConfigNow();
  void fillMemConfigLimits(MemConfig& cfg);
  // Live records under names that `tree` no longer has.
  Result<std::map<std::string, int64_t>> orphanedTopics(std::string_view project,
                                                        const std::vector<store::MemTopic>& tree);
  // The "memcfg" version `id`; ErrNotFound itself when there is none.
  Result<MemConfigBundle> memConfigVersion(int64_t id);
  // The branch list and the chat's stored table, as both routes answer.
  MemChatPerms chatPermsReply(std::string_view sid, const store::MemPermTable& table,
                              std::vector<store::MemChatBranch> branches);

  // "http://127.0.0.1:<port>"
  std::string baseAddress() const;

  // Hot notes (hot_routes.cpp).
  struct HotProject {
    std::string id;
    std::string name;
    std::string created_at;  // the note time form
  };
  Result<HotProject> hotMemoryProject(std::string_view ref);
  Result<std::vector<store::MemTopic>> hotMemoryTopics(std::string_view project, std::string_view sid, bool write);
  // The session's creation time once its row is read and still of `project`.
  Result<std::string> hotSessionIdentity(std::string_view project, std::string_view sid);
  Result<std::vector<store::HotMemoryNote>> hotMemoryList(std::string_view ref, std::string_view sid, bool all);
  Result<store::HotMemoryNote> hotMemoryAdd(std::string_view ref, std::string_view topic, std::string_view body,
                                            std::string_view scope, std::string_view sid, std::string_view author);

  // Batch state of one live session.
  struct JournalSlot {
    std::weak_ptr<session::Live> live;
    std::string mem_batch;  // the last batch opened or found pending
    bool ctx_high = false;  // the context trigger fired and has not re-armed
    bool opening = false;   // a batch opening holds the chat's claim
    bool writing = false;   // a daemon writer is busy on the chat
    std::vector<MemStep> steps;
    std::string step_why;
    Time step_at;
  };
  // The slot of `live`, emptied when it belonged to an earlier launch.
  static JournalSlot& journalSlot(std::map<std::string, JournalSlot>& slots, const std::shared_ptr<session::Live>& live);
  // Takes the chat's opening claim; false when another opening holds it.
  bool claimJournalOpening(const std::shared_ptr<session::Live>& live);
  void releaseJournalOpening(const std::shared_ptr<session::Live>& live);
  bool openJournalBatch(const Ctx& ctx, const std::string& sid, const std::shared_ptr<session::Live>& live,
                        int64_t count, std::string_view why);
  // The chat's pending session batch: true when it runs, false when it
  // waits; nothing when there is none (a store failure answers false).
  std::optional<bool> pendingSessionBatch(const std::string& sid, const std::shared_ptr<session::Live>& live);

  store::Store& st_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<session::Registry> registry_;
  MemWriterSettings writer_;
  int port_ = 0;
  Ctx base_ctx_;
  JournalSourceFn journal_source_;
  std::function<Error(const Ctx&, std::string_view job_id)> zalo_memory_complete_;
  std::string injected_markers_;
  std::map<std::string, agent::Profile> profiles_;
  WriterMaterialFn writer_material_;
  TranscriptBlockFn transcript_block_;
  LookPath look_path_;
  MemAgentRunFn agent_run_;
  ChatSliceFn chat_slice_;
  session::PromptPump pump_;
  Tasks batches_;  // write-now batches, under the daemon's context
  Tasks writer_runs_;  // the agent writer's waiters and reapers
  std::mutex tree_mu_;
  Guarded<std::map<std::string, JournalSlot>> journal_;
};

}  // namespace tv::memory
