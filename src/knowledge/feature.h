// The knowledge feature for chats: which folders a chat's knowledge comes
// from (the default Company Brain and project vault, or the chat's own source
// policy), the pre-retrieval attached to Zalo batches with its counters and
// propose-a-page nudges, the read evidence of what reached a chat and the
// dry-run check, and the preview of the reference text a chat's memory or
// knowledge would insert.
//
// State: the counters (KBZcaStat) and the nudge book (KBNudgeBook), each
// behind its own mutex held only for one update or copy; kbWriteMu, the one
// lock of every knowledge page write of the daemon, held for a whole write
// request (a learning lock, where one is taken, comes before it). Everything
// else is worked out per call from the store, the file system and the
// callbacks; readers of pages take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "kb/audit.h"
#include "kb/edit.h"
#include "kb/vault.h"
#include "knowledge/wire.h"
#include "store/kb_reads.h"
#include "store/projects.h"

namespace tv::store {
class Store;
class Operations;
struct Operation;
}
namespace tv::store {
struct Session;
}
namespace tv::session {
class Registry;
}

namespace tv::knowledge {

// Pre-retrieval outcomes since the daemon started; never stored.
struct KBCoverage {
  int64_t served = 0;
  int64_t dry = 0;
  int64_t noterms = 0;
  int64_t novault = 0;
  int64_t turns = 0;  // the sum of the four
};

class KBZcaStat {
 public:
  // "served", "dry" and "noterms" count as themselves, anything else as novault.
  void record(std::string_view outcome);
  KBCoverage snapshot() const;

 private:
  mutable std::mutex mu_;  // guards c_
  KBCoverage c_;
};

// Per chat, the number of pre-retrieved batches; the 1st and every 5th
// carries the propose-a-page sentence.
class KBNudgeBook {
 public:
  bool tick(std::string_view sid);

 private:
  std::mutex mu_;  // guards n_
  std::map<std::string, int64_t, std::less<>> n_;
};

// Where a chat's knowledge is searched.
struct KBScope {
  std::vector<std::string> roots;
  std::string source_line;
  std::vector<std::string> unreachable;
};

// What a routing rehearsal searches for one chat, and the notes about it.
struct KBRehearsalRoots {
  std::vector<std::string> roots;
  std::vector<std::string> notes;
};

// The text of one Zalo message of a batch, with its conversation.
struct KBBatchMessage {
  std::string thread_id;
  std::string text;
};

struct KnowledgeDeps {
  store::Store* store = nullptr;
  std::string home;  // the daemon's home folder: the home vault
  std::shared_ptr<Logger> log;
  std::shared_ptr<session::Registry> registry;  // a live chat's project
  // The projects feature's vault choice.
  std::function<Result<store::Project>(std::string_view ref)> project_by_ref;
  std::function<kb::KBVault(const store::Project&)> vault_for_project;
  std::function<Result<kb::KBVault>()> vault_for_company;
  std::function<Result<kb::KBVault>(const http::Exchange&)> vault_for_request;
  // A line of the Zalo runtime log (kind, thread, text); empty: none kept.
  std::function<void(std::string_view kind, std::string_view thread, std::string_view text)> zalo_log;
};

// The learn configuration: where the memory writer runs and whether it can.
struct KBLearnConfig {
  std::string host;
  std::string model;
  bool configured = false;
  std::string writer;  // "agent" or "llm"
};

// One turn of a chat's conversation as its transcript reader gives it.
struct KBLearnTurn {
  std::string role;  // "agent" or "user"
  std::string text;
};

// An accepted hand-off version as learning reads it.
struct KBHandoffLearning {
  std::string project;
  std::string request;
  std::string operation;
  std::string reporter;  // the reporter session's id
  std::string acceptance_note;
  std::string result;
  std::string hash;
  std::string learned;  // the proposal id recorded for this version, if any
};

// What learning takes of the memory writers, the transcripts and the
// hand-off ledger, given by the composition root.
struct KBLearnDoors {
  std::function<std::string()> writer;  // "llm", "agent" or "session"
  std::function<KBLearnConfig()> config;
  std::function<Result<std::string>(const Ctx&, std::string_view prompt)> ask_llm;
  std::function<Result<std::string>(const Ctx&, std::string_view prompt)> ask_agent;
  // The last `n` non-empty turns of the chat's own transcript; nullopt when
  // its agent's transcript cannot be read.
  std::function<std::optional<std::vector<KBLearnTurn>>(const store::Session&, size_t n)> session_turns;
  // The version when it is the task's current accepted one; else the refusal.
  std::function<Result<KBHandoffLearning>(std::string_view task, std::string_view version)> accepted_handoff;
  std::function<Error(std::string_view task, std::string_view version, std::string_view proposal)> record_handoff;
};

// The writer's answer: a proposal, or a refusal with its reason.
struct KBLearnAnswer {
  std::string name, kind, short_text, body;
  std::vector<std::string> tags;
  bool skip = false;
  std::string reason;
  std::string evidence;
};
// The answer within the writer's text: the span from the first "{" to the
// last "}" (at most 24000 bytes apart) decoded with keys matched exactly,
// else ignoring case; unknown keys are ignored. The error is the 502 reply.
Result<KBLearnAnswer> kbLearnAnswerIn(std::string_view text);

// The statuses of the feature's replies.
inline constexpr int kOK = 200, kBadRequest = 400, kNotFound = 404, kConflict = 409, kUnavailable = 503;

inline constexpr size_t kKBBatchTextMax = 4096;
inline constexpr size_t kKBMaxSources = 32;
inline constexpr std::string_view kKBNoKnowledgeNote = "Cuộc chat được cấu hình không dùng Knowledge Base.";
inline constexpr std::string_view kKBNudge =
    "\nLô này có gì đáng lưu mà kho chưa có thì ĐỀ XUẤT một trang — lệnh ở phần công cụ đầu phiên. Không có thì "
    "đừng gọi.\n";

// The block appended to a prompt for `text` searched in `roots`, and its
// audit; counts nothing and changes nothing but the retrieval cache.
std::pair<std::string, kb::KBZcaAudit> kbZcaBlockWithAudit(const std::vector<std::string>& roots,
                                                           std::string_view text, std::string_view source_line,
                                                           const std::vector<std::string>& allowed_scopes, bool nudge);

// The read evidence of an audit; `delivered` is the text the agent got.
store::KBRead readSnapshot(const kb::KBZcaAudit& audit, std::string_view sid, std::string_view project,
                           std::string_view operation_id, std::string_view channel, std::string_view delivery,
                           std::string_view delivered);

class KnowledgeFeature final : public http::Feature {
 public:
  explicit KnowledgeFeature(KnowledgeDeps deps);

  std::string_view name() const override { return "knowledge"; }
  Error routes(http::Routes& routes) override;

  // ---- Pre-retrieval (zca.cpp)
  KBScope zcaKBDefaultScope(std::string_view sid);
  KBScope zcaKBScope(std::string_view sid);
  // Appends the chat's knowledge block for the batch to `prompt` and answers
  // the audit; counts the outcome. `messages` holds at least one message.
  kb::KBZcaAudit attachKBToZcaPrompt(std::string& prompt, std::string_view sid,
                                     const std::vector<std::string>& allowed_scopes,
                                     const std::vector<KBBatchMessage>& messages);
  // A rehearsal's roots for the chat `sid` under `project`: the chat's own
  // sources in custom mode (none when they cannot be resolved), else the
  // Company Brain's published spaces, then the project Brain's. A policy
  // that cannot be read is the error.
  Result<KBRehearsalRoots> rehearsalKBRoots(std::string_view sid, const store::Project& project);
  // The knowledge door's answer for an agent's question (cut to 4096 bytes on
  // a character boundary): the passages and the unreachable-sources block,
  // its read evidence saved under `project` and its outcome counted.
  std::string answerZcaKBQuery(std::string_view sid, std::string_view project, std::string_view question,
                               const std::vector<std::string>& scopes);
  KBZcaStat& kbStat() { return kb_stat_; }
  KBNudgeBook& kbNudge() { return kb_nudge_; }

  // ---- Read evidence and the check (reads.cpp)
  // Stores the evidence; a refusal or failure is logged only.
  void saveKBRead(const store::KBRead& read);
  // The evidence of a batch's pre-retrieval, under its operation.
  void recordZaloKBDelivery(std::string_view batch_id, std::string_view delivery, std::string_view delivered,
                            const kb::KBZcaAudit& audit);
  Error handleKBReads(http::Exchange& ex);
  Error handleKBCheck(http::Exchange& ex);

  // ---- Per-chat sources (sources.cpp)
  Result<SessionKBPolicy> readSessionKBPolicy(std::string_view sid);
  Result<kb::KBVault> contextVault(std::string_view sid, std::string_view kind);
  Result<std::string> resolveContextSource(std::string_view sid, std::string_view kind, std::string_view path,
                                           std::string_view vault_root);
  // The roots of a custom list, company sources first.
  Result<std::vector<std::string>> resolveSessionKBSources(std::string_view sid, std::string_view project,
                                                           const std::vector<SessionKBSource>& sources);
  Error handleSessionKBGet(http::Exchange& ex);
  Error handleSessionKBPut(http::Exchange& ex);
  Error handleSessionKBSource(http::Exchange& ex);

  // ---- Browsing (browse.cpp)
  Error handleKBSpaces(http::Exchange& ex);
  Error handleKBChildren(http::Exchange& ex);
  Error handleKBNodeGet(http::Exchange& ex);
  Error handleKBSubtree(http::Exchange& ex);
  Error handleKBRefs(http::Exchange& ex);
  Error handleKBSearch(http::Exchange& ex);
  Error handleKBView(http::Exchange& ex);
  Error handleKBPending(http::Exchange& ex);
  Error handleKBHistory(http::Exchange& ex);

  // ---- Editing (edit.cpp), each under kbWriteMu
  Error handleKBNodeCreate(http::Exchange& ex);
  Error handleKBNodeUpdate(http::Exchange& ex);
  Error handleKBNodeDelete(http::Exchange& ex);
  Error handleKBNodeStatus(http::Exchange& ex);
  // kbWriteMu: every page write of the daemon holds it for its whole request.
  std::mutex& kbWriteMu() { return kb_write_mu_; }
  // Test seam: called under kbWriteMu after a write's checks, right before
  // its first change on disk.
  void setKBWriteSeam(std::function<void()> seam) { kb_write_seam_ = std::move(seam); }

  // ---- Agents' proposals (propose.cpp)
  Error handleKBProposeHook(http::Exchange& ex);
  // The vault of a proposal from a chat of `project` (the home vault for
  // none); a project that cannot be found is 409 `unavailable`.
  Result<kb::KBVault> proposalVault(std::string_view project, std::string_view unavailable);
  // Stamps the new page `n` and writes it at its id without replacing
  // anything: 409 `taken` when a file is there already, or appears.
  // Called under kbWriteMu.
  Error writeProposal(const kb::KBVault& v, kb::KBNode& n, std::string_view taken);

  // ---- Comparison and review of proposals (review.cpp); the review under kbWriteMu
  Error handleKBCompare(http::Exchange& ex);
  Error handleKBReview(http::Exchange& ex);

  // ---- Learning a page from a conversation (learn.cpp): kbLearnMu is
  // tried, never waited for, and taken before kbWriteMu.
  Error handleKBLearnConfig(http::Exchange& ex);
  Error handleKBLearn(http::Exchange& ex);
  void setKBLearnDoors(KBLearnDoors doors) { learn_ = std::move(doors); }
  std::mutex& kbLearnMu() { return kb_learn_mu_; }

  // ---- Context preview (preview.cpp)
  Error handleMemoryContextPreview(http::Exchange& ex);

  // The chat's project: its stored row's, else its live session's.
  std::string sessionProject(std::string_view sid) const;

 private:
  // The chat of a per-chat route ("sid"), or the refusal.
  Result<std::string> contextSession(const http::Exchange& ex);
  // The space named by the query's "space", or the refusal.
  Result<const kb::KBSpace*> kbSpaceForQuery(const kb::KBVault& v, const http::Exchange& ex);
  // Whether the chat's policy reads as custom without sources.
  bool customWithoutSources(std::string_view sid);
  // The proposal at `from` published at its target, then removed.
  Error approveKBProposal(http::Exchange& ex, const kb::KBVault& v, const kb::KBPlace& from,
                          const kb::KBNode& proposal);
  // The page's current bytes into its history; the 500 reply on failure.
  Error kbBackup(std::string_view id, const kb::KBVault& v, std::string_view bytes);
  void kbBeforeWrite();

  store::Store* st_;
  std::string home_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<session::Registry> registry_;
  KnowledgeDeps deps_;
  KBZcaStat kb_stat_;
  KBNudgeBook kb_nudge_;
  Time started_ = Time::now();  // the coverage counters count from here
  std::mutex kb_learn_mu_;        // kbLearnMu: one learning at a time
  std::mutex kb_write_mu_;        // kbWriteMu
  KBLearnDoors learn_;
  std::function<void()> kb_write_seam_;
};

inline constexpr size_t kKBEvidenceMin = 20, kKBEvidenceMax = 4000;

// Whether the lower-cased `kind` is one of the five kind folders.
bool isKBKindFolder(std::string_view kind);
// Whether `evidence` is 20 to 4000 bytes and an exact byte substring of `material`.
bool kbEvidenceIn(std::string_view evidence, std::string_view material);
// The section appended to a proposal's body: the heading, `label` and the
// evidence as a Markdown quote.
std::string kbEvidenceSection(std::string_view label, std::string_view evidence);
// The space a proposal is meant for: the writable, bot-read "wiki", else the
// first writable bot-read space; null for none.
const kb::KBSpace* kbProposalSpace(const kb::KBVault& v);
// The operation's input, then for each "reply_sent" event (in event order)
// `reply_prefix` and its detail.
Result<std::string> operationReplyMaterial(store::Operations& ops, const store::Operation& op,
                                           std::string_view reply_prefix);

// The reply for a refusal of the vault, by the sentinel it wraps.
Error kbFail(const Error& e);

// The same checks against a given vault: the real path of the source.
Result<std::string> resolveContextSourceInVault(const kb::KBVault& vault, std::string_view path,
                                                std::string_view vault_root);
// The folders of a vault's spaces other than "_pending" and "reference" that
// exist, in the vault's order: what a chat's knowledge is read from.
std::vector<std::string> kbPublishedRoots(const kb::KBVault& vault);

}  // namespace tv::knowledge
