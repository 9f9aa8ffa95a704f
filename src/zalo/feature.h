// The Zalo feature: the start-up clean-up (the message batches a previous
// daemon left open are settled before serving), the turn book of open
// batches, the account slots with their bridges (bridges.h) and the routes of
// the slots, their bridges, their groups, members and join requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "http/feature.h"
#include "base/tasks.h"
#include "session/pump.h"
#include "session/registry.h"
#include "zalo/bridges.h"
#include "zalo/debouncer.h"
#include "zalo/delivery.h"
#include "zalo/detail_book.h"
#include "zalo/guards.h"
#include "zalo/history.h"
#include "zalo/hooks.h"
#include "zalo/inbox.h"
#include "zalo/inbox_scope.h"
#include "zalo/rehearsal.h"
#include "zalo/media_cache.h"
#include "store/zalo_history.h"
#include "zalo/memory_jobs.h"
#include "zalo/moderation.h"
#include "zalo/reply.h"
#include "zalo/routing.h"
#include "zalo/runtime_log.h"
#include "zalo/turn_book.h"
#include "zalo/workbench.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The body of the create and rename routes.
struct ZcaAccountLabelRequest {
  std::string label;
};

// The body of the hook setter.
struct ZcaHookRequest {
  std::string rule;
  std::string filter_script;
};

// A batch the store holds open longer than this, and this daemon no longer
// tracks, is settled by the stale sweep, which runs once a period (the
// first one period after start).
inline constexpr std::chrono::hours kZcaStaleBatchAge{1};
inline constexpr std::chrono::minutes kZcaStaleSweepPeriod{10};

struct ZaloDeps {
  store::Store* store = nullptr;
  std::string home;  // the daemon's home folder
  int port = 0;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;
  // The daemon's program lookup (AgentLookup::lookPath) for "node".
  std::function<Result<std::string>(const std::string& name)> look_path;
  // The session registry's Get and Continue (with the daemon's agent
  // profiles); unset: no session is ever relaunched.
  std::function<bool(const std::string& sid)> session_live;
  std::function<Error(const std::string& sid)> continue_session;
  // The session registry, through which the target sessions of a rules save
  // are onboarded; unset: nobody is onboarded.
  std::shared_ptr<session::Registry> registry;
  // The reply pacing's clock (tests); unset: the real clocks.
  ZcaPaceWait pace_wait;
};

class ZaloFeature final : public http::Feature {
 public:
  explicit ZaloFeature(ZaloDeps deps);
  // stop(): the bridges end before the guards their lines reach.
  ~ZaloFeature() override;

  std::string_view name() const override { return "zalo"; }
  // Settles open batches; a failure is logged and never stops the daemon.
  Error recover() override;
  Error routes(http::Routes& routes) override;
  // Relaunches the rules' target sessions, restores the switched-on slots'
  // bridges and starts the stale batch and pending inbox sweeps.
  void start(Tasks& tasks) override;
  // Ends the onboarding tasks, then kills every bridge (the switches stay,
  // so the next daemon starts them).
  void stop() override;

  const std::shared_ptr<ZcaTurnBook>& turnBook() const { return book_; }
  // The detail marks of the sessions' chats, shared with their launches.
  const std::shared_ptr<ZcaDetailBook>& detailBook() const { return details_; }
  ZcaBridges& bridges() { return *bridges_; }
  // The runner of the rules' Python hooks.
  ZcaHookRunner& hookRunner() { return *hooks_; }
  // The takeover, sibling and pacing guards of the message and reply roads.
  ZaloGuards& guards() { return *guards_; }
  // The ingress queues and the durable inbox of incoming messages.
  ZcaInbox& inbox() { return *inbox_; }
  // The conversations' history: its writers, context block and media list.
  ZcaHistory& history() { return *history_; }
  // The batches gathering for the sessions.
  ZcaDebouncer& debouncer() { return *debouncer_; }
  // The Inbox's change stream; given before the daemon serves.
  void setInboxPublish(ZaloInboxPublish publish) {
    publish_ = publish;
    guards_->setInboxHooks(inbox_->settlement(), std::move(publish));
  }
  // The Inbox workbench: its routes and its change hub.
  ZaloWorkbench& workbench() { return *workbench_; }
  Error handleZaloInboxList(http::Exchange& ex) { return workbench_->handleZaloInboxList(ex); }
  Error handleZaloInboxConversations(http::Exchange& ex) { return workbench_->handleZaloInboxConversations(ex); }
  Error handleZaloInboxConversation(http::Exchange& ex) { return workbench_->handleZaloInboxConversation(ex); }
  Error handleZaloInboxSend(http::Exchange& ex) { return workbench_->handleZaloInboxSend(ex); }
  Error handleZaloInboxMedia(http::Exchange& ex) { return workbench_->handleZaloInboxMedia(ex); }
  Error handleZaloInboxEvents(http::Exchange& ex) { return workbench_->handleZaloInboxEvents(ex); }
  // The Zalo account each slot holds now ("" when none).
  ZcaLiveAccount liveAccount();
  // Relaunches every rule's target session that is not live, once each.
  void restoreZcaSessions(const Ctx& ctx);
  // Types the onboarding text into each live target session of `rules`
  // whose mark is not that text's, one session after another, through the
  // session's gate; marks the sessions it reached.
  void onboardZcaSessions(const Ctx& ctx, const std::vector<ZcaRule>& rules);
  // The live state of the slot's bridge (an empty state for an invalid slot).
  ZcaState bridgeState(const std::string& slot);

  // The debouncer's delivery step (delivery.cpp): settles every outcome
  // itself; returns once the batch is settled or the daemon stops.
  void deliverZcaBatch(std::vector<ZcaMessage> msgs, ZcaRule rule);
  // One batch prompt into the session: typed into the running turn when
  // its turn is taken or it is "running", else a turn of its own (falling
  // back to typing when the turn was taken meanwhile).
  Error deliverZcaPrompt(const Ctx& ctx, session::Live& live, const std::string& sid, const std::string& text);
  // What delivery uses of other features; given before the daemon serves.
  void setDeliveryDoors(ZcaDeliveryDoors doors) { delivery_doors_ = std::move(doors); }
  // Test seams: the waits of delivery, and how it finds a live session
  // (the registry's Get by default).
  ZcaDeliveryTimings& deliveryTimings() { return delivery_timings_; }
  void setZcaSessionLookup(std::function<std::shared_ptr<session::Live>(const std::string& sid)> lookup) {
    session_of_ = std::move(lookup);
  }

  // Agent replies. applyZcaReply takes an open batch the caller looked up
  // and a request whose action is already trimmed and lower case.
  ZcaReplyResult applyZcaReply(const std::shared_ptr<ZcaTurn>& batch, const ZcaReplyRequest& req);
  // One sentence into the batch's conversation: takeover guard, "after"
  // hook, chat text, pacing, the locks, the bridge and the bookkeeping. A
  // batch closed during the pause sends nothing and sets `*closed`.
  Error sendZcaReply(const std::shared_ptr<ZcaTurn>& batch, std::string_view message,
                     const std::vector<ZcaReplyMention>& mentions, bool* closed = nullptr);
  // A reaction to the batch's last message.
  Error reactZcaTurn(const std::shared_ptr<ZcaTurn>& batch, std::string_view icon);
  // Closes the batch everywhere ("done" or "skip"); a second call does nothing.
  void finishZcaTurn(const std::shared_ptr<ZcaTurn>& batch, std::string_view how);
  // Reads a "send" reply: notes the sent ids in the outbox, and answers a
  // refusal ("Zalo không nhận tin: ...") or an unreadable reply as an error.
  Error zcaSendOutcome(std::string_view reply, std::string_view slot, std::string_view thread);
  // One text into one conversation outside any batch. `expected_account`:
  // the account the caller believes the slot holds ("" when it does not
  // care); `bot_reply`: an agent's answer sent on the caller's behalf. Every
  // failure carries its HTTP status (http::Status).
  Error sendZcaMessageFor(std::string_view slot, std::string_view expected_account, const Time& source_at,
                          bool bot_reply, std::string_view thread_id, std::string_view message, bool group,
                          const std::vector<ZcaReplyMention>& mentions);
  // What the reply path uses of other features; given before the daemon serves.
  // The memory journal and the moderation delete default to this feature's own.
  void setReplyDoors(ZcaReplyDoors doors) { reply_doors_ = withOwnReplyDoors(std::move(doors)); }
  // The coordinators' claim of each incoming message, asked before any
  // ordinary rule; given before the daemon serves. Unset: no claim.
  void setCoordinatorClaim(std::function<ZcaCoordinatorClaim(const ZcaMessage& m)> claim) {
    coordinator_claim_ = std::move(claim);
  }

  // Zalo memory jobs (memory_jobs.cpp). What they read of the long-term
  // memory is given before the daemon serves.
  void setMemoryDoors(ZcaMemoryDoors doors) { memory_doors_ = std::move(doors); }
  // A batch closed with "done": its event, and the job it may claim.
  void enqueueZcaMemory(const ZcaTurn& batch);
  // Starts the job's run unless one is under way in this process.
  void scheduleZcaMemoryJob(std::string_view job_id);
  // One attempt: the session gate, the journal prompt, the acknowledgement check.
  void runZcaMemoryJob(const Ctx& ctx, const std::string& job_id);
  // The target session id and its live session (none when no live session
  // of the job's project serves the stream).
  std::pair<std::string, std::shared_ptr<session::Live>> liveSessionForZcaMemory(const store::ZaloMemoryJob& job);
  // The journal prompt, or the reason no prompt is sent now.
  Result<std::string> zcaMemoryPromptFor(const std::string& sid, const session::Live* live,
                                         const store::ZaloMemoryJob& job);
  void failZcaMemoryJob(const std::string& job_id, const Error& cause);
  // The acknowledgement, after the caller checked the job's project.
  Error applyZcaMemoryComplete(std::string_view job_id);
  // Schedules every pending job, oldest first.
  void recoverZcaMemoryJobs(const Ctx& ctx);

  // Moderation deletes (moderation.cpp): the reply action "delete" of an
  // open group batch. The ledger is the store's unless one is given.
  void setDeletionLedger(std::shared_ptr<ZcaDeletionLedger> ledger) {
    if (ledger) delete_ledger_ = std::move(ledger);
  }
  ZcaDeleteOutcome deleteZcaMessage(const ZcaTurn& batch, std::string_view msg_id, std::string_view reason);
  // The candidate list a "delete" without a message id is answered with.
  std::string zcaDeleteCandidates(const ZcaTurn& batch);
  std::string zcaDeleteCandidateLine(const ZcaTurn& batch, const store::ZaloInboxMessage& m);
  // Now minus 7 days, or the session's creation when later.
  Result<Time> zcaDeleteShownSince(const ZcaTurn& batch);
  Result<bool> zcaMessageShownToSession(const ZcaTurn& batch, std::string_view msg_id, const Time& since);
  bool zcaDeleteFromSibling(const ZcaTurn& batch, std::string_view from_uid);
  // The batch slot's runner while it is connected under the batch's account;
  // else none, with `refusal` filled.
  std::shared_ptr<ZcaRunner> zcaDeleteRunner(const ZcaTurn& batch, ZcaDeleteOutcome& refusal);

  // The agents' read doors (read_doors.cpp), each behind the session's hook
  // capability. The knowledge door's answer (question, scopes) is given
  // before the daemon serves.
  using ZcaKBQuery = std::function<std::string(const std::string& sid, std::string_view question,
                                               const std::vector<std::string>& scopes)>;
  void setKBQuery(ZcaKBQuery query) { kb_query_ = std::move(query); }
  Error handleZcaHistoryHook(http::Exchange& ex);
  Error handleZcaMediaHook(http::Exchange& ex);
  Error handleZcaKBQueryHook(http::Exchange& ex);
  Error handleZcaMemoryMaterialHook(http::Exchange& ex);
  // The account whose history the session reads for the thread: the first
  // rule (slots and rules in stored order) that targets the session and
  // covers the thread decides; none when no rule does.
  std::optional<std::string> zcaAccountIDForSession(std::string_view sid, std::string_view thread_id);
  // The job is the session's own, or its thread is routed to the session
  // within the job's project.
  bool zcaSessionMayReadMemoryJob(std::string_view sid, const session::Live& live, const store::ZaloMemoryJob& job);

  // The session's merging conversations and open batches, oldest first.
  std::vector<ZcaQueueBatch> zcaQueueFor(std::string_view sid);
  Error handleZcaSessionQueue(http::Exchange& ex);
  Error handleZcaSessionQueueAction(http::Exchange& ex);
  // One pass of the stale sweep at `now`.
  void sweepStaleZcaBatches(const Time& now);
  // A pass every `period` until `ctx` ends.
  void watchStaleZcaBatches(const Ctx& ctx, Clock::duration period);
  // Test seam: the stale watcher's clock (empty: Time::now).
  void setStaleClock(std::function<Time()> clock) { stale_clock_ = std::move(clock); }

  Error handleZcaReply(http::Exchange& ex);
  Error handleZcaSend(http::Exchange& ex);
  Error handleZcaAccountSend(http::Exchange& ex);
  Error handleZcaInfo(http::Exchange& ex);
  Error handleZcaStart(http::Exchange& ex);
  Error handleZcaStop(http::Exchange& ex);
  Error handleZcaAccountInfo(http::Exchange& ex);
  Error handleZcaAccountStart(http::Exchange& ex);
  Error handleZcaAccountStop(http::Exchange& ex);
  Error handleZcaAccountsList(http::Exchange& ex);
  Error handleZcaAccountsCreate(http::Exchange& ex);
  Error handleZcaAccountUpdate(http::Exchange& ex);
  Error handleZcaAccountDelete(http::Exchange& ex);
  Error handleZcaGroups(http::Exchange& ex);
  Error handleZcaAccountGroups(http::Exchange& ex);
  Error handleZcaGroupMembers(http::Exchange& ex);
  Error handleZcaPendingMembers(http::Exchange& ex);
  Error handleZcaAccountPendingMembers(http::Exchange& ex);
  Error handleZcaReviewPendingMembers(http::Exchange& ex);
  Error handleZcaAccountReviewPendingMembers(http::Exchange& ex);
  Error handleZcaSettingsGet(http::Exchange& ex);
  Error handleZcaSettingsPut(http::Exchange& ex);
  Error handleZcaRulesGet(http::Exchange& ex);
  Error handleZcaRulesPut(http::Exchange& ex);
  Error handleZcaForget(http::Exchange& ex);
  Error handleZcaAccountSettingsGet(http::Exchange& ex);
  Error handleZcaAccountSettingsPut(http::Exchange& ex);
  Error handleZcaAccountRulesGet(http::Exchange& ex);
  Error handleZcaAccountRulesPut(http::Exchange& ex);
  Error handleZcaAccountForget(http::Exchange& ex);
  Error handleZcaSetHook(http::Exchange& ex);
  Error handleZaloInboxControl(http::Exchange& ex) { return guards_->handleZaloInboxControl(ex); }
  Error handleZaloRehearsalGet(http::Exchange& ex) { return rehearsal_->handleZaloRehearsal(ex, false); }
  Error handleZaloRehearsalPost(http::Exchange& ex) { return rehearsal_->handleZaloRehearsal(ex, true); }
  // The runtime log of the Zalo road for the operator's eyes.
  ZaloLog& runtimeLog() { return zlog_; }
  Error handleZaloRuntime(http::Exchange& ex);
  Error handleZaloRuntimeClear(http::Exchange& ex);
  // The routing rehearsal; its doors are given before the daemon serves.
  ZaloRehearsal& rehearsal() { return *rehearsal_; }

 private:
  Error handleZcaInfoFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaStartFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaStopFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaGroupsFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaGroupMembersFor(http::Exchange& ex, const std::string& slot, const std::string& group);
  Error handleZcaPendingMembersFor(http::Exchange& ex, const std::string& slot, const std::string& group);
  Error handleZcaReviewPendingMembersFor(http::Exchange& ex, const std::string& slot, const std::string& group);
  Error handleZcaSettingsGetFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaSettingsPutFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaRulesGetFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaRulesPutFor(http::Exchange& ex, const std::string& slot);
  Error handleZcaForgetFor(http::Exchange& ex, const std::string& slot);
  // The slot's runner when it is logged in and listening; else the 409 refusal.
  Result<std::shared_ptr<ZcaRunner>> connectedRunner(const std::string& slot);
  // The inbox, the debouncer and the routing between them.
  void buildRoads();
  // What the history and media doors read: the caller, the account, the
  // thread and its newest 50 history lines.
  struct ZcaThreadRead {
    std::string sid;
    std::string account;
    std::string thread;
    std::vector<store::ZaloHistory> lines;
  };
  Result<ZcaThreadRead> zcaThreadReadFor(http::Exchange& ex, std::string_view label, std::string_view failure_log);
  // `doors` with this feature's memory journal where unset.
  ZcaReplyDoors withOwnReplyDoors(ZcaReplyDoors doors);
  Error handleZcaSendFor(http::Exchange& ex, const std::string& slot);
  // The slot's runner ("default" when empty) when its bridge is logged in
  // and listening; none otherwise.
  std::shared_ptr<ZcaRunner> connectedBridge(std::string_view slot);

  store::Store& store_;
  ZaloLog zlog_;
  std::string home_;
  int port_ = 0;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<ZcaTurnBook> book_ = std::make_shared<ZcaTurnBook>();
  std::shared_ptr<ZcaDetailBook> details_ = std::make_shared<ZcaDetailBook>();
  std::shared_ptr<session::Registry> registry_;
  std::unique_ptr<session::PromptPump> pump_;  // over registry_, when set
  std::unique_ptr<ZcaBridges> bridges_;
  std::unique_ptr<ZcaHookRunner> hooks_;
  std::unique_ptr<ZaloGuards> guards_;
  ZaloInboxPublish publish_;  // the workbench's hub once it is made
  std::unique_ptr<ZaloWorkbench> workbench_;
  // Every road of an incoming message (drains, batch hand-overs, the
  // debounce timer, replays); stopped before what they use goes.
  Tasks roads_;
  ZcaMediaClient media_client_;
  std::unique_ptr<ZcaInbox> inbox_;
  std::unique_ptr<ZcaDebouncer> debouncer_;
  std::unique_ptr<ZcaHistory> history_;
  std::unique_ptr<ZcaRouter> router_;
  std::unique_ptr<ZaloRehearsal> rehearsal_;
  ZcaDeliveryDoors delivery_doors_;
  ZcaReplyDoors reply_doors_;
  std::function<ZcaCoordinatorClaim(const ZcaMessage& m)> coordinator_claim_;
  std::function<Time()> stale_clock_;
  ZcaDeliveryTimings delivery_timings_;
  std::function<std::shared_ptr<session::Live>(const std::string& sid)> session_of_;
  std::function<bool(const std::string&)> session_live_;
  std::function<Error(const std::string&)> continue_session_;
  ZcaKBQuery kb_query_;
  std::shared_ptr<ZcaDeletionLedger> delete_ledger_;
  ZcaMemoryDoors memory_doors_;
  std::mutex memory_jobs_mu_;
  std::set<std::string, std::less<>> memory_jobs_;  // job ids whose run is under way
  // One onboarding per rules save; last, so it ends before what it uses goes.
  Tasks onboardings_;
  // One run per memory job.
  Tasks memory_tasks_;
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaAccountLabelRequest>();
template <>
const RecordDesc& describe<zalo::ZcaHookRequest>();

}  // namespace tv::ipc
