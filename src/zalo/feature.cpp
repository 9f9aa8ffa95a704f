/*
 * Builds the parts of the Zalo road, wires them to each other, runs their start and stop, and
 * answers the routes for account slots, bridges, groups and join requests. A bridge's message goes
 * to the inbox, then the router, which uses the guards, the rules and the debouncer before
 * deliverZcaBatch takes the batch. Parts made early reach later ones through callbacks that look
 * the member up when called. recover() comes before serving, start() launches the background
 * tasks, and stop() ends the bridges before the roads and the guards last. Bridge and group
 * handlers take the default slot or the path's slot, then share one "For" method.
 */
#include "zalo/feature.h"

#include "base/text.h"
#include "http/handler.h"
#include "platform/process.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "zalo/groups.h"
#include "zalo/hook_payload.h"
#include "zalo/rule_store.h"
#include "zalo/settings.h"

namespace tv::ipc {

// Binds the struct's member to the JSON key "label" for ex.read(). The descriptor is a
// function-local static, so it is built once, on first use, and the returned reference stays valid
// for later calls.
template <>
const RecordDesc& describe<zalo::ZcaAccountLabelRequest>() {
  static const RecordDesc d("zcaAccountLabelRequest", {field<&zalo::ZcaAccountLabelRequest::label>("label")});
  return d;
}

template <>
const RecordDesc& describe<zalo::ZcaHookRequest>() {
  // The quoted strings are the keys clients send, so renaming a C++ member is free while changing
  // a string changes the route's contract.
  static const RecordDesc d("zcaHookRequest", {field<&zalo::ZcaHookRequest::rule>("rule"),
                                               field<&zalo::ZcaHookRequest::filter_script>("filter_script")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

constexpr std::string_view kZcaNotFound = "không tìm thấy tài khoản Zalo";
// Shared by the "no runner" and "runner not connected" cases of connectedRunner(), so a client
// sees one 409 text for both.
constexpr std::string_view kZcaNotConnected = "chưa đăng nhập Zalo — bật Đọc tin và quét mã QR trước";

// 503 when the failure wraps `ask_failed` (the bridge did not answer), else 502.
Error bridgeFailure(const Error& err, const Error& ask_failed) {
  // Each caller passes the ask error of its own operation. A members request passes
  // errZcaMembersAsk: an error wrapping it becomes 503, while any other failure of that request
  // becomes 502, with the message kept in both.
  return http::statusError(err.is(ask_failed) ? 503 : 502, err.message());
}

}  // namespace

// The order of construction matters: the guards need bridges_, buildRoads() needs bridges_ and
// guards_, and setInboxPublish() needs inbox_ and the workbench's hub. `deps.store` must not be
// null, since it is dereferenced at once and kept as a reference. A missing logger or base context
// is replaced by a discarding logger or the background context.
ZaloFeature::ZaloFeature(ZaloDeps deps)
    : store_(*deps.store),
      home_(deps.home),
      port_(deps.port),
      log_(deps.log ? deps.log : Logger::discard()),
      registry_(std::move(deps.registry)),
      roads_(deps.base_ctx ? deps.base_ctx : background()),
      media_client_(newZcaMediaClient()),
      session_live_(std::move(deps.session_live)),
      continue_session_(std::move(deps.continue_session)),
      onboardings_(deps.base_ctx ? deps.base_ctx : background()),
      memory_tasks_(deps.base_ctx ? deps.base_ctx : background()) {
  // Gives the reply path this feature's own doors from the start, so it does not depend on
  // setReplyDoors() being called later.
  reply_doors_ = withOwnReplyDoors({});
  // The default ledger; setDeletionLedger() replaces it only when given a non-null one, so this
  // pointer is never reset to empty there.
  delete_ledger_ = zcaStoreDeletionLedger(store_);
  // Without a registry there is nothing to pump, and pump_ stays null; code that uses it has to
  // test for that.
  if (registry_) pump_ = std::make_unique<session::PromptPump>(*registry_, log_, deps.base_ctx ? deps.base_ctx : background());
  ZcaBridgeDeps b;
  b.store = deps.store;
  b.daemon_home = deps.home;
  b.port = deps.port;
  b.log = log_;
  b.base_ctx = deps.base_ctx;
  // Copied here, not moved, because the hook runner below takes the same lookup; the move happens
  // at that last use.
  b.look_path = deps.look_path;
  // The bridges' lines reach the guards, which are made right after them.
  b.on_message = [this](ZcaMessage m) { inbox_->enqueue(std::move(m)); };
  // inbox_, history_ and guards_ are still null while these callbacks are made. They capture
  // `this` and read the member on each call, so no bridge may report a line before the constructor
  // has finished.
  b.on_history = [this](bool is_self, ZcaMessage m) { history_->recordZcaHistoricalMessage(is_self, m); };
  b.recover_inbox = [this](const std::string& slot, const std::string& account) { inbox_->recover(slot, account); };
  b.on_self = [this](std::string_view slot, std::string_view raw) { guards_->pacer().noteZcaSelfFor(slot, raw); };
  // A login can change the answer for any slot, so this call names none, while the two callbacks
  // after it pass the slot they concern.
  b.on_login = [this] { guards_->sibling().clearZcaSiblingNegativeCache(); };
  b.on_identity_changed = [this](std::string_view slot) { guards_->sibling().invalidateZcaSiblingUIDsFor(slot); };
  b.on_slot_deleted = [this](std::string_view slot) { guards_->sibling().purgeZcaSiblingUIDsForDeletedSlot(slot); };
  // Where the operator watches the Zalo road.
  b.on_bridge_error = [this](std::string_view slot, std::string_view msg) {
    // The slot is put in front so that several accounts can share one log: slot "a1" with message
    // "timeout" is shown as "zca a1: timeout".
    zlog_.add("bad", "", "zca " + std::string(slot) + ": " + std::string(msg));
  };
  // From here on `b` is moved from, and the lambdas below that name `b` mean their own captured
  // pointer to the finished ZcaBridges.
  bridges_ = std::make_unique<ZcaBridges>(std::move(b));
  ZaloGuardDeps g;
  g.store = deps.store;
  g.log = log_;
  g.base_ctx = deps.base_ctx;
  // A raw pointer is enough: bridges_ is set once, and it is declared before guards_, so it is
  // destroyed after them. The runner is looked up on each call, since a slot's runner may come and
  // go.
  g.runner_of = [b = bridges_.get()](std::string_view slot) { return b->runnerOf(slot); };
  g.hub_slots = [b = bridges_.get()] { return b->hub().slots(); };
  // liveAccount() captures bridges_.get() at the moment it is called, so it must stay below the
  // creation of bridges_.
  g.live = liveAccount();
  g.wait = std::move(deps.pace_wait);
  guards_ = std::make_unique<ZaloGuards>(std::move(g));
  ZcaHookDeps h;
  h.daemon_home = deps.home;
  // The folder is asked for when a hook needs it, so a failure surfaces as that hook's error and
  // does not stop construction. The return type is spelled out because the two returns, an error
  // and a path, have different types.
  h.bridge_dir = [b = bridges_.get()]() -> Result<std::string> {
    auto dirs = b->zcaDir();
    if (!dirs) return fail(dirs.error());
    return dirs->bridge;
  };
  h.look_path = std::move(deps.look_path);
  // The environment is taken once, here, and handed to the hook runner as part of its settings.
  h.environ = platform::currentEnviron();
  h.log = log_;
  hooks_ = std::make_unique<ZcaHookRunner>(std::move(h));
  // Starts with empty doors; they are filled through rehearsal() before serving.
  rehearsal_ = std::make_unique<ZaloRehearsal>(store_, log_, RehearsalDoors{});
  // Must come after the guards, whose hooks and sibling guard it uses, and before
  // setInboxPublish(), which dereferences inbox_.
  buildRoads();
  ZaloWorkbenchDeps w;
  w.store = deps.store;
  w.log = log_;
  w.live = liveAccount();
  // The operator's own message: the expected account named, no bot reply,
  // so a thread an operator holds still takes it.
  w.send = [this](std::string_view slot, std::string_view account, std::string_view thread, std::string_view message,
                  bool group) { return sendZcaMessageFor(slot, account, Time(), false, thread, message, group, {}); };
  workbench_ = std::make_unique<ZaloWorkbench>(std::move(w));
  // Replaces the empty publisher that buildRoads() gave the guards and also sets publish_, so
  // inbox, history and guards all report to the workbench's hub. Only account, thread and the
  // group flag are filled in; the other fields of the event's message keep their defaults.
  setInboxPublish([hub = &workbench_->hub()](std::string_view account, std::string_view thread, bool is_group) {
    store::ZaloInboxMessage m;
    m.account_id = account;
    m.thread_id = thread;
    m.is_group = is_group;
    publishWorkbenchZaloInboxEvent(*hub, m);
  });
}

// Makes inbox_, history_, debouncer_ and router_ in that order. The inbox has to call the router,
// which does not exist yet, while the router takes plain pointers to the inbox and the debouncer;
// the callback through `this` breaks that circle.
void ZaloFeature::buildRoads() {
  // Calls zcaAllRules() each time instead of keeping a list, so the roads do not hold rules of
  // their own that a save would leave outdated.
  auto rules = [this] { return zcaAllRules(store_, *log_); };
  // Takes the message by reference so that the preparation can work on the caller's own copy. It
  // runs under the roads' context, which ties a download to the life of roads_.
  auto prepare = [this](ZcaMessage& m, const ZcaRule& rule) {
    prepareZcaMedia(roads_.ctx(), store_, *log_, media_client_, m, rule);
  };
  ZcaInboxDeps in;
  in.store = &store_;
  in.log = log_;
  in.tasks = &roads_;
  // router_ is null at this point and is set at the end of this method; capturing its pointer here
  // instead of `this` would capture null.
  in.route = [this](ZcaMessage m) { router_->routeZcaMessage(std::move(m)); };
  in.runner_of = [b = bridges_.get()](std::string_view slot) { return b->runnerOf(slot); };
  in.hub_slots = [b = bridges_.get()] { return b->hub().slots(); };
  // Tests publish_ at the time of each event. It is empty during construction and can be replaced
  // later through setInboxPublish(), and neither the inbox nor the history has to be told.
  auto in_publish = [this](std::string_view account, std::string_view thread, bool is_group) {
    if (publish_) publish_(account, thread, is_group);
  };
  in.publish = in_publish;
  in.rules = rules;
  in.prepare_media = prepare;
  inbox_ = std::make_unique<ZcaInbox>(std::move(in));
  // The guards get the inbox's settlement as soon as it exists; the empty second argument stands
  // in until the workbench's hub is ready.
  guards_->setInboxHooks(inbox_->settlement(), {});
  ZcaHistoryDeps hd;
  hd.store = &store_;
  hd.log = log_;
  hd.publish = in_publish;
  // Refused only while stopping: the row keeps its URL, nothing is lost.
  hd.cache_media = [this](ZcaMessage m) {
    (void)roads_.run("zca history media", [this, m = std::move(m)](const Ctx&) { inbox_->cacheHistoricalMedia(m); });
  };
  // A plain pointer into the shared book: details_ is declared before history_ and therefore
  // outlives it.
  hd.details = details_.get();
  history_ = std::make_unique<ZcaHistory>(std::move(hd));
  // The debouncer works on roads_, so its hand-overs end with the other message tasks.
  debouncer_ = std::make_unique<ZcaDebouncer>(roads_);
  ZcaRouterDeps r;
  r.log = log_;
  r.inbox = inbox_.get();
  r.debouncer = debouncer_.get();
  r.runner_of = [b = bridges_.get()](std::string_view slot) { return b->runnerOf(slot); };
  r.hold_human = [g = guards_.get()](const std::vector<ZcaMessage>& msgs) { return g->holdHumanBatch(msgs); };
  // Points into guards_, which are made before this method runs and are not replaced afterwards.
  r.sibling = &guards_->sibling();
  // The claim is set after construction, so it is looked up for each message; while it is unset, a
  // default ZcaCoordinatorClaim means that nobody claims the message.
  r.coordinator = [this](const ZcaMessage& m) {
    return coordinator_claim_ ? coordinator_claim_(m) : ZcaCoordinatorClaim{};
  };
  r.rules = rules;
  r.prepare_media = prepare;
  // Runs the rule's filter script within the routing of the message and returns its outcome to the
  // router. The payload is built as a batch of one, then the single message is added as well,
  // since this event concerns one message and not a gathered batch.
  r.on_message = [this](const ZcaRule& rule, const ZcaMessage& m) {
    ZcaHookPayload p = hookPayload("on_message", {m}, rule, port_, home_);
    p.message = zcaHookMessage(m);
    return hooks_->run(roads_.ctx(), "on_message", rule.filter_script, p);
  };
  // The debouncer runs each hand-over on a road task of its own.
  r.deliver = [this](std::vector<ZcaMessage> msgs, ZcaRule rule) { deliverZcaBatch(std::move(msgs), std::move(rule)); };
  // Made last because its settings hold pointers to the inbox, the debouncer and the guards.
  router_ = std::make_unique<ZcaRouter>(std::move(r));
}

// The settling call names no batch and no age, so it belongs before serving, when no batch of this
// run is open yet. With 3 batches closed and 5 inbox rows settled it logs lo=3 and
// da_chot_hang_tin=5; with none closed it logs nothing.
Error ZaloFeature::recover() {
  store::ZaloBatchSettlement settled = store::ZaloBatches(store_).SettleOpenZaloBatches();
  if (!settled.err.ok())
    log_->warn("không dọn được lô Zalo còn mở", {kv("err", settled.err)});
  else if (settled.closed > 0)
    log_->info("dọn lô Zalo còn mở của lần chạy trước",
               {kv("lo", settled.closed), kv("da_chot_hang_tin", settled.inbox_settled)});
  // Success is returned even after a failed clean-up, which has been logged above, so that
  // start-up goes on.
  return Error();
}

// Each row holds the method and pattern, a name and the handler. The names in braces must match
// the strings the handlers pass to ex.pathValue(), so "{slot}" goes with pathValue("slot");
// renaming one side alone breaks the lookup.
Error ZaloFeature::routes(http::Routes& routes) {
  using F = ZaloFeature;
  static const http::Routes::Method<F> kRoutes[] = {
      {"GET /zalo/zca", "handleZcaInfo", &F::handleZcaInfo},
      {"GET /zalo/rehearsal", "handleZaloRehearsal", &F::handleZaloRehearsalGet},
      {"POST /zalo/rehearsal", "handleZaloRehearsal", &F::handleZaloRehearsalPost},
      {"POST /zalo/zca/start", "handleZcaStart", &F::handleZcaStart},
      {"POST /zalo/zca/stop", "handleZcaStop", &F::handleZcaStop},
      {"GET /zalo/zca/accounts", "handleZcaAccountsList", &F::handleZcaAccountsList},
      {"POST /zalo/zca/accounts", "handleZcaAccountsCreate", &F::handleZcaAccountsCreate},
      {"GET /zalo/zca/accounts/{slot}", "handleZcaAccountInfo", &F::handleZcaAccountInfo},
      {"PUT /zalo/zca/accounts/{slot}", "handleZcaAccountUpdate", &F::handleZcaAccountUpdate},
      {"DELETE /zalo/zca/accounts/{slot}", "handleZcaAccountDelete", &F::handleZcaAccountDelete},
      {"POST /zalo/zca/accounts/{slot}/start", "handleZcaAccountStart", &F::handleZcaAccountStart},
      {"POST /zalo/zca/accounts/{slot}/stop", "handleZcaAccountStop", &F::handleZcaAccountStop},
      {"GET /zalo/zca/accounts/{slot}/groups", "handleZcaAccountGroups", &F::handleZcaAccountGroups},
      {"GET /zalo/zca/groups", "handleZcaGroups", &F::handleZcaGroups},
      {"GET /zalo/zca/groups/{group}/members", "handleZcaGroupMembers", &F::handleZcaGroupMembers},
      {"GET /zalo/zca/groups/{group}/pending-members", "handleZcaPendingMembers", &F::handleZcaPendingMembers},
      {"POST /zalo/zca/groups/{group}/pending-members/review", "handleZcaReviewPendingMembers",
       &F::handleZcaReviewPendingMembers},
      {"GET /zalo/zca/accounts/{slot}/groups/{group}/pending-members", "handleZcaAccountPendingMembers",
       &F::handleZcaAccountPendingMembers},
      {"POST /zalo/zca/accounts/{slot}/groups/{group}/pending-members/review", "handleZcaAccountReviewPendingMembers",
       &F::handleZcaAccountReviewPendingMembers},
      {"GET /zalo/zca/settings", "handleZcaSettingsGet", &F::handleZcaSettingsGet},
      {"PUT /zalo/zca/settings", "handleZcaSettingsPut", &F::handleZcaSettingsPut},
      {"GET /zalo/zca/rules", "handleZcaRulesGet", &F::handleZcaRulesGet},
      {"PUT /zalo/zca/rules", "handleZcaRulesPut", &F::handleZcaRulesPut},
      {"POST /zalo/zca/forget", "handleZcaForget", &F::handleZcaForget},
      {"GET /zalo/zca/accounts/{slot}/settings", "handleZcaAccountSettingsGet", &F::handleZcaAccountSettingsGet},
      {"PUT /zalo/zca/accounts/{slot}/settings", "handleZcaAccountSettingsPut", &F::handleZcaAccountSettingsPut},
      {"GET /zalo/zca/accounts/{slot}/rules", "handleZcaAccountRulesGet", &F::handleZcaAccountRulesGet},
      {"PUT /zalo/zca/accounts/{slot}/rules", "handleZcaAccountRulesPut", &F::handleZcaAccountRulesPut},
      {"POST /zalo/zca/accounts/{slot}/forget", "handleZcaAccountForget", &F::handleZcaAccountForget},
      {"POST /zalo/zca/hook", "handleZcaSetHook", &F::handleZcaSetHook},
      {"POST /zalo/inbox/control", "handleZaloInboxControl", &F::handleZaloInboxControl},
      {"GET /zalo/runtime", "handleZaloRuntime", &F::handleZaloRuntime},
      {"DELETE /zalo/runtime/log", "handleZaloRuntimeClear", &F::handleZaloRuntimeClear},
      {"GET /zalo/inbox", "handleZaloInboxList", &F::handleZaloInboxList},
      {"GET /zalo/inbox/conversations", "handleZaloInboxConversations", &F::handleZaloInboxConversations},
      {"GET /zalo/inbox/conversation", "handleZaloInboxConversation", &F::handleZaloInboxConversation},
      {"POST /zalo/inbox/send", "handleZaloInboxSend", &F::handleZaloInboxSend},
      {"GET /zalo/inbox/media", "handleZaloInboxMedia", &F::handleZaloInboxMedia},
      {"GET /zalo/inbox/events", "handleZaloInboxEvents", &F::handleZaloInboxEvents},
      {"POST /zalo/zca/accounts/{slot}/send", "handleZcaAccountSend", &F::handleZcaAccountSend},
      {"POST /zalo/zca/send", "handleZcaSend", &F::handleZcaSend},
      {"POST /zalo/zca/reply", "handleZcaReply", &F::handleZcaReply},
      {"GET /zalo/zca/sessions/{sid}/queue", "handleZcaSessionQueue", &F::handleZcaSessionQueue},
      {"GET /hooks/zalo/history/{sid}", "handleZcaHistoryHook", &F::handleZcaHistoryHook},
      {"GET /hooks/zalo/media/{sid}", "handleZcaMediaHook", &F::handleZcaMediaHook},
      {"GET /hooks/kb/query/{sid}", "handleZcaKBQueryHook", &F::handleZcaKBQueryHook},
      {"GET /hooks/zca/material/{sid}", "handleZcaMemoryMaterialHook", &F::handleZcaMemoryMaterialHook},
      {"POST /zalo/zca/sessions/{sid}/queue/action", "handleZcaSessionQueueAction", &F::handleZcaSessionQueueAction},
  };
  // The table is static and free of any instance; `this` is bound here, and an error from
  // registration goes to the caller.
  return routes.add(this, kRoutes);
}

Error ZaloFeature::handleZaloRuntime(http::Exchange& ex) {
  // Encoded from the copy, after the log's lock is let go.
  ex.writeJSON(200, ipc::toJSON(zaloRuntimeOf(zlog_.tail(static_cast<long>(kZaloLogLimit)))));
  return Error();
}

Error ZaloFeature::handleZaloRuntimeClear(http::Exchange& ex) {
  zlog_.clear();
  // Added after the clearing, so that a reader who fetches the log next finds this marker and can
  // tell a cleared log from one that never had a line.
  zlog_.add("info", "", "terminal đã được xoá");
  ex.writeEmpty(204);
  return Error();
}

// The tasks are independent: a refusal to start one is logged and the rest are still tried. They
// run on the caller's Tasks, so their end is the caller's business; stop() only ends the task
// groups that this object owns.
void ZaloFeature::start(Tasks& tasks) {
  if (Error e = ensureZcaHooksDir(home_); !e.ok()) log_->warn("zca hook: không tạo được thư mục hook", {kv("err", e)});
  // restoreZcaSessions() calls both functions without testing them, so this check is its
  // precondition.
  if (session_live_ && continue_session_) {
    Error e = tasks.run("zca restore sessions", [this](const Ctx& ctx) { restoreZcaSessions(ctx); });
    if (!e.ok()) log_->warn("zca: không dựng lại được session đích", {kv("err", e)});
  }
  Error e = tasks.run("zca restore accounts", [this](const Ctx& ctx) { bridges_->restoreZcaAccounts(ctx); });
  if (!e.ok()) log_->warn("zca: không khôi phục được tài khoản đang bật", {kv("err", e)});
  // With a ten-minute period and an age limit of one hour, an untracked batch opened at 12:00 is
  // due at the first pass after 13:00, so at about 13:10 at the latest.
  e = tasks.run("zca stale batches", [this](const Ctx& ctx) { watchStaleZcaBatches(ctx, kZcaStaleSweepPeriod); });
  if (!e.ok()) log_->warn("zca: không chạy được dọn lô cũ", {kv("err", e)});
  e = tasks.run("zca memory jobs", [this](const Ctx& ctx) { recoverZcaMemoryJobs(ctx); });
  if (!e.ok()) log_->warn("bộ nhớ Zalo: không chạy được lượt khởi động", {kv("err", e)});
  e = tasks.run("zca pending inbox", [this](const Ctx& ctx) { inbox_->watch(ctx, kZcaPendingSweepPeriod); });
  if (!e.ok()) log_->warn("zca: không chạy được quét hàng chờ", {kv("err", e)});
}

// Members are destroyed in reverse order of declaration, so guards_ and inbox_ go before bridges_.
// A bridge still running then would call into destroyed objects, hence the stop first. It may be
// the second call, after the daemon's own stop().
ZaloFeature::~ZaloFeature() { stop(); }

// Work that types into sessions ends first, then the source of new messages, then the gathering
// and routing of those already in. Stopping the bridges before roads_ lets a road that waits on a
// bridge's answer fail and finish. The guards go last because the roads use them.
void ZaloFeature::stop() {
  memory_tasks_.stop();
  onboardings_.stop();
  bridges_->stop();  // a command still waiting on a bridge fails at once
  debouncer_->stop();
  roads_.stop();
  guards_->stop();
}

ZcaLiveAccount ZaloFeature::liveAccount() {
  // Asks the hub on each call, so the answer follows later logins. The callback holds a raw
  // pointer and must not be used once this object is gone.
  return [b = bridges_.get()](std::string_view slot) { return b->hub().identityOf(slot); };
}

// Keeps no set of ids already handled: when two rules name the same session, the session_live_
// check is what skips it after the first rule has brought it back.
void ZaloFeature::restoreZcaSessions(const Ctx& ctx) {
  for (const ZcaRule& r : zcaAllRules(store_, *log_)) {
    // A rule may have no target session; a value of only spaces counts as none, and " s1 " is
    // looked up as "s1".
    std::string sid = trimmed(r.session);
    if (sid.empty()) continue;
    // Checked between relaunches, so a stop during a long list takes effect before the next
    // session is launched.
    if (ctx->done()) return;
    if (session_live_(sid)) continue;
    // A failed relaunch is logged with the rule's id and the loop goes on, so one broken session
    // does not hold back the others.
    if (Error e = continue_session_(sid); !e.ok())
      log_->warn("zca: không dựng lại được session đích của quy tắc", {kv("sid", sid), kv("rule", r.id), kv("err", e)});
    else
      log_->info("zca: đã dựng lại session đích của quy tắc", {kv("sid", sid), kv("rule", r.id)});
  }
}

ZcaState ZaloFeature::bridgeState(const std::string& slot) {
  // The shared pointer keeps the runner alive while its snapshot is taken, even if the slot loses
  // it meanwhile.
  std::shared_ptr<ZcaRunner> r = bridges_->runnerOf(slot);
  return r ? r->snapshot() : ZcaState{};
}

Error ZaloFeature::handleZcaInfoFor(http::Exchange& ex, const std::string& slot) {
  auto info = bridges_->zcaInfoFor(slot);
  if (!info) {
    // The slot is looked up only after a failure, to choose the status: unknown slot 404, known
    // slot 500, with the same message.
    if (!bridges_->accounts().byID(slot)) return http::clientError(404, info.error().message());
    ex.writeErr(500, info.error().message());
    // The answer is already written, so success is returned; handing back an error as well would
    // ask for a second answer. The other handlers follow the same pattern after writeErr().
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*info));
  return Error();
}

Error ZaloFeature::handleZcaStartFor(http::Exchange& ex, const std::string& slot) {
  auto account = bridges_->accounts().byID(slot);
  if (!account) return http::clientError(404, std::string(kZcaNotFound));
  // The switch is saved before the bridge is started, so a bridge never starts here without its
  // choice being stored: if saving fails, the method ends with 500 first.
  if (!bridges_->accounts().setDesired(slot, true)) {
    ex.writeErr(500, "không lưu được trạng thái tài khoản");
    return Error();
  }
  ZcaBridges::Outcome o = bridges_->startZcaBridgeFor(slot);
  if (!o.err.ok()) {
    // The switch keeps the operator's choice: the slot starts with the
    // daemon once what was missing (zca-js, Node) is there.
    ex.writeErr(o.status, o.err.message());
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

Error ZaloFeature::handleZcaStopFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  // Switched off before the stop is tried, so even when stopping fails below, the next daemon
  // start does not bring this slot back.
  if (!bridges_->accounts().setDesired(slot, false)) {
    ex.writeErr(500, "không lưu được trạng thái tài khoản");
    return Error();
  }
  // stopZcaBridgeFor() reports by text: an empty string means success, anything else is the
  // reason.
  if (std::string e = bridges_->stopZcaBridgeFor(slot); !e.empty()) {
    ex.writeErr(500, "không dừng được cầu nối: " + e);
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

// The routes without a slot are short forms for the default slot and run the same code as the
// routes that name one.
Error ZaloFeature::handleZcaInfo(http::Exchange& ex) { return handleZcaInfoFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaStart(http::Exchange& ex) { return handleZcaStartFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaStop(http::Exchange& ex) { return handleZcaStopFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaAccountInfo(http::Exchange& ex) { return handleZcaInfoFor(ex, ex.pathValue("slot")); }
Error ZaloFeature::handleZcaAccountStart(http::Exchange& ex) { return handleZcaStartFor(ex, ex.pathValue("slot")); }
Error ZaloFeature::handleZcaAccountStop(http::Exchange& ex) { return handleZcaStopFor(ex, ex.pathValue("slot")); }

Error ZaloFeature::handleZcaAccountsList(http::Exchange& ex) {
  std::vector<ZcaAccountView> rows;
  for (const ZcaAccount& a : bridges_->accounts().accountsOf()) rows.push_back(bridges_->zcaAccountViewOf(a));
  ex.writeJSON(200, ipc::toJSON(rows));
  return Error();
}

Error ZaloFeature::handleZcaAccountsCreate(http::Exchange& ex) {
  ZcaAccountLabelRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  auto created = bridges_->accounts().create(body.label);
  // A refused creation is answered with 400 and its own message, so the client reads the reason
  // directly.
  if (!created) return http::clientError(400, created.error().message());
  ex.writeJSON(201, ipc::toJSON(*created));
  return Error();
}

Error ZaloFeature::handleZcaAccountUpdate(http::Exchange& ex) {
  std::string slot = ex.pathValue("slot");
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  ZcaAccountLabelRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  // The label is checked before the store is touched. That separates the client's mistake, a 400
  // with the reason, from a failed save below, a 500 with a general text and the details in the
  // log only.
  auto label = cleanZcaAccountLabel(body.label);
  if (!label) return http::clientError(400, label.error().message());
  // Only the label is assigned on the account that mutate() hands in, so its other fields are left
  // as they are.
  auto changed = bridges_->accounts().mutate(slot, [&](ZcaAccount& a) { a.label = *label; });
  if (!changed) {
    log_->error("zca: đổi tên tài khoản", {kv("slot", slot), kv("err", changed.error())});
    ex.writeErr(500, "không đổi được tên tài khoản Zalo");
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*changed));
  return Error();
}

Error ZaloFeature::handleZcaAccountDelete(http::Exchange& ex) {
  std::string slot = ex.pathValue("slot");
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  // The routes without a slot in their path act on this slot, so it has to exist at all times. The
  // refusal is a 409 and not a 404, because the account is there but may not be deleted.
  if (slot == kDefaultZcaSlot) return http::clientError(409, "tài khoản Zalo mặc định không thể xoá");
  if (Error e = bridges_->deleteZcaAccount(slot); !e.ok()) {
    log_->error("zca: xoá tài khoản thất bại", {kv("slot", slot), kv("err", e)});
    ex.writeErr(500, "không xoá được tài khoản Zalo");
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

// Hands out a shared pointer, so the runner stays alive for the whole request. The connected flag
// is only true for the moment of the snapshot: the bridge may drop right after, which is why
// callers still handle a failed request.
Result<std::shared_ptr<ZcaRunner>> ZaloFeature::connectedRunner(const std::string& slot) {
  std::shared_ptr<ZcaRunner> r = bridges_->runnerOf(slot);
  if (!r || !r->snapshot().connected) return fail(http::clientError(409, std::string(kZcaNotConnected)));
  return r;
}

Error ZaloFeature::handleZcaGroupsFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  auto runner = connectedRunner(slot);
  if (!runner) return runner.error();
  auto groups = zcaGroupsVia(**runner);
  // The test is the reverse of bridgeFailure(): here the named error marks an answer that cannot
  // be used and gives 502, and everything else gives 503.
  if (!groups) return http::statusError(groups.error().is(errZcaGroupsUnusable) ? 502 : 503, groups.error().message());
  // Must stay above the std::move of the list into the reply; after the move there would be no
  // groups left to remember.
  rememberZcaGroupsFor(slot, *groups);
  ZaloZcaGroupList reply;
  reply.groups = std::move(*groups);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

Error ZaloFeature::handleZcaGroups(http::Exchange& ex) { return handleZcaGroupsFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaAccountGroups(http::Exchange& ex) { return handleZcaGroupsFor(ex, ex.pathValue("slot")); }

// Checks run from cheap to costly: unknown slot 404, blank group 400, bridge not connected 409,
// and only then the request to the bridge, which may fail with 502 or 503.
Error ZaloFeature::handleZcaGroupMembersFor(http::Exchange& ex, const std::string& slot, const std::string& group) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  std::string id = trimmed(group);
  if (id.empty()) return http::clientError(400, "cần group_id");
  auto runner = connectedRunner(slot);
  if (!runner) return runner.error();
  auto members = zcaGroupMembersVia(**runner, id);
  if (!members) return bridgeFailure(members.error(), errZcaMembersAsk);
  ex.writeJSON(200, ipc::toJSON(ZcaMemberList{std::move(*members)}));
  return Error();
}

Error ZaloFeature::handleZcaGroupMembers(http::Exchange& ex) {
  return handleZcaGroupMembersFor(ex, std::string(kDefaultZcaSlot), ex.pathValue("group"));
}

Error ZaloFeature::handleZcaPendingMembersFor(http::Exchange& ex, const std::string& slot, const std::string& group) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  std::string id = trimmed(group);
  if (id.empty()) return http::clientError(400, "cần group_id");
  auto runner = connectedRunner(slot);
  if (!runner) return runner.error();
  auto members = zcaPendingMembersVia(**runner, id);
  if (!members) return bridgeFailure(members.error(), errZcaPendingAsk);
  ZaloPendingMembers reply;
  // Returns the trimmed id that was really asked for, so a path value of " 123 " comes back as
  // "123".
  reply.group_id = id;
  reply.members = std::move(*members);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

// Everything in the request is checked before the bridge is looked up, so a malformed review never
// reaches the group.
Error ZaloFeature::handleZcaReviewPendingMembersFor(http::Exchange& ex, const std::string& slot,
                                                    const std::string& group) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNotFound));
  std::string id = trimmed(group);
  if (id.empty()) return http::clientError(400, "cần group_id");
  ZaloPendingReviewRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  // A missing member list is treated as an empty one, which leaves a single place, the normalizer,
  // to accept or refuse it.
  auto ids = normalizeZcaPendingReviewMembers(body.members.value_or(std::vector<std::string>{}));
  if (!ids) return http::clientError(400, ids.error().message());
  // Tests whether a decision was sent, not what it is: approve=false passes and rejects the
  // members, while a body without the field gets 400. Defaulting to false would turn an incomplete
  // request into a rejection.
  if (!body.approve) return http::clientError(400, "cần quyết định approve");
  auto runner = connectedRunner(slot);
  if (!runner) return runner.error();
  auto results = zcaReviewPendingMembersVia(**runner, id, *ids, *body.approve);
  if (!results) return bridgeFailure(results.error(), errZcaReviewAsk);
  ZaloPendingReview reply;
  reply.group_id = id;
  reply.approve = *body.approve;
  reply.results = std::move(*results);
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

// The four wrappers from here on differ only in where the slot comes from; checks and answers live
// in the shared methods, so a change there covers both forms of the route.
Error ZaloFeature::handleZcaPendingMembers(http::Exchange& ex) {
  return handleZcaPendingMembersFor(ex, std::string(kDefaultZcaSlot), ex.pathValue("group"));
}
Error ZaloFeature::handleZcaAccountPendingMembers(http::Exchange& ex) {
  return handleZcaPendingMembersFor(ex, ex.pathValue("slot"), ex.pathValue("group"));
}
Error ZaloFeature::handleZcaReviewPendingMembers(http::Exchange& ex) {
  return handleZcaReviewPendingMembersFor(ex, std::string(kDefaultZcaSlot), ex.pathValue("group"));
}
Error ZaloFeature::handleZcaAccountReviewPendingMembers(http::Exchange& ex) {
  return handleZcaReviewPendingMembersFor(ex, ex.pathValue("slot"), ex.pathValue("group"));
}

}  // namespace tv::zalo
