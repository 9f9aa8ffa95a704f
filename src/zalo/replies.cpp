// The outbound road of the Zalo feature: an agent's reply to an open batch
// (send, react, delete, done, skip), the closing of a batch, and the direct
// send of one text into one conversation outside any batch.
//
// Lock order of a sentence: the pacing pause is taken before any lock, then
// the coordinator's send lock, then the conversation's control lock; no
// path holds two control locks.
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "store/operations.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "zalo/chat_text.h"
#include "zalo/feature.h"
#include "zalo/groups.h"
#include "zalo/hook_payload.h"
#include "zalo/reply.h"

namespace tv::ipc {

// The static is built once, on the first call, and each later call returns a reference to the same
// description. The strings are the JSON keys, so renaming one changes what callers must send.
template <>
const RecordDesc& describe<zalo::ZcaReplyMention>() {
  using R = zalo::ZcaReplyMention;
  static const RecordDesc d("zcaReplyMention", {field<&R::uid>("uid"), field<&R::name>("name")});
  return d;
}

// One record serves all five actions. `applyZcaReply` decides which fields matter: `msg_id` and
// `reason` go only to "delete", `icon` sets the reaction of "react", and "skip" reads none of
// them.
template <>
const RecordDesc& describe<zalo::ZcaReplyRequest>() {
  using R = zalo::ZcaReplyRequest;
  static const RecordDesc d("zcaReplyRequest",
                            {field<&R::batch_id>("batch_id"), field<&R::action>("action"),
                             field<&R::message>("message"), list<&R::mentions>("mentions"), field<&R::icon>("icon"),
                             field<&R::msg_id>("msg_id"), field<&R::reason>("reason")});
  return d;
}

// The account is no part of the body: `handleZcaSendFor` gets the slot from its caller and
// `source_at` from the query string.
template <>
const RecordDesc& describe<zalo::ZcaSendRequest>() {
  using R = zalo::ZcaSendRequest;
  static const RecordDesc d("zcaSendRequest", {field<&R::thread_id>("thread_id"), field<&R::message>("message"),
                                               field<&R::group>("group"), list<&R::mentions>("mentions")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

constexpr std::string_view kZcaNoSlot = "không tìm thấy tài khoản Zalo";
// How long `ask` may wait for the bridge: 20 s for a plain send, 90 s when the send carries a
// handoff bundle, 25 s for a reaction. The conversation's control lock is held for that whole
// wait, so a longer value also holds up other sends to the same conversation.
constexpr std::chrono::milliseconds kZcaSendWait{20000};
constexpr std::chrono::milliseconds kZcaHandoffSendWait{90000};
constexpr std::chrono::milliseconds kZcaReactWait{25000};

// Only `status` and `err` are filled. `handleZcaReply` looks at `err` first, so the other fields
// of a failed result never reach the caller.
ZcaReplyResult replyFailure(int status, Error err) {
  ZcaReplyResult r;
  r.status = status;
  r.err = std::move(err);
  return r;
}

// The status a failure carries, else `fallback`.
int statusOr(const Error& e, int fallback) {
  if (const http::Status* s = e.as<http::Status>()) return s->code;
  return fallback;
}

nlohmann::json mentionsJSON(const std::vector<ZcaReplyMention>& mentions) {
  // Starts as an explicit array, so an empty list comes out as [] and not as null.
  nlohmann::json out = nlohmann::json::array();
  for (const ZcaReplyMention& m : mentions) out.push_back({{"uid", m.uid}, {"name", m.name}});
  return out;
}

// The coordinator's send lock of a batch, freed on every way out.
struct ZcaCoordinatorHold {
  // Empty until `take` succeeds with a lock, so the destructor does nothing for a batch that has
  // none.
  std::function<void()> release;
  ZcaCoordinatorHold() = default;
  // Copying is barred because two holders of one `release` would free the lock twice.
  ZcaCoordinatorHold(const ZcaCoordinatorHold&) = delete;
  ZcaCoordinatorHold& operator=(const ZcaCoordinatorHold&) = delete;
  ~ZcaCoordinatorHold() {
    if (release) release();
  }
  // Takes the lock when the coordinator has one for the batch.
  Error take(const ZcaReplyDoors& doors, const ZcaTurn& batch) {
    // No door configured means there is nothing to lock, which counts as success. An error from
    // the door leaves `release` empty and the caller must stop there.
    if (!doors.coordinator_lock) return Error();
    auto lock = doors.coordinator_lock(batch);
    if (!lock) return lock.error();
    release = std::move(*lock);
    return Error();
  }
};

// The kind of a bridge reply line ("" when it is no JSON object).
std::string replyKind(std::string_view raw, std::string* msg = nullptr) {
  // With exceptions turned off, bad JSON yields a discarded value, which fails the object test
  // instead of throwing. `msg` is left untouched unless the line holds a string under "msg".
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_object()) return "";
  if (msg && j.contains("msg") && j["msg"].is_string()) *msg = j["msg"].get<std::string>();
  return j.contains("t") && j["t"].is_string() ? j["t"].get<std::string>() : "";
}

}  // namespace

// Dumping the text as a JSON string adds the quotes and escapes inner ones, so an action of a"b
// shows as "a\"b" in the error text.
std::string zcaQuoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Null covers both a slot with no runner and a runner that is not connected; callers report both
// as not running. The connection is only known good at the snapshot, so the result of a later
// `ask` must still be checked.
std::shared_ptr<ZcaRunner> ZaloFeature::connectedBridge(std::string_view slot) {
  std::shared_ptr<ZcaRunner> r = bridges_->runnerOf(slot.empty() ? kDefaultZcaSlot : slot);
  if (!r || !r->snapshot().connected) return nullptr;
  return r;
}

// Turns the bridge's answer to a send into success or an error, and on the way notes the ids of
// messages that went out. Both the batch reply and the direct send pass through here, so the two
// judge an answer alike.
Error ZaloFeature::zcaSendOutcome(std::string_view reply, std::string_view slot, std::string_view thread) {
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) {
    // The log gets at most the first 200 bytes of the answer, with an ellipsis when something was
    // cut.
    std::string raw(reply.substr(0, 200));
    if (reply.size() > 200) raw += "…";
    log_->warn("zca: cầu nối trả dữ liệu không đọc được",
               {kv("slot", slot), kv("thread", thread), kv("err", "không phải đối tượng JSON"), kv("raw", raw)});
    return Error("cầu nối trả về dữ liệu không đọc được");
  }
  // A missing key or a value that is not a string reads as "", so an odd answer cannot throw here.
  auto text = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  const std::string kind = text("t");
  const bool partial = j.contains("partial_sent") && j["partial_sent"].is_boolean() && j["partial_sent"].get<bool>();
  // A "send_error" with `partial_sent` true means part of the message did go out, so its ids are
  // noted even though the call still ends in an error below. A "send_error" without it notes
  // nothing.
  if (kind != "send_error" || partial) {
    guards_->sibling().note(text("msg_id"), slot);
    if (j.contains("attachment_msg_ids") && j["attachment_msg_ids"].is_array())
      for (const auto& id : j["attachment_msg_ids"])
        if (id.is_string()) guards_->sibling().note(id.get<std::string>(), slot);
  }
  if (kind == "send_error") {
    const std::string why = text("msg");
    log_->warn("zca: gửi không thành", {kv("slot", slot), kv("thread", thread), kv("ly_do", why)});
    return Error("Zalo không nhận tin: " + why);
  }
  return Error();
}

// Sends one sentence of a batch: the "after" hook and Markdown first, then the pause, then the
// locks and the bridge, and the bookkeeping only once the bridge has accepted. `closed` is set
// only when the batch turned out closed after the pause; the return value is then a success with
// nothing sent.
Error ZaloFeature::sendZcaReply(const std::shared_ptr<ZcaTurn>& batch, std::string_view message,
                                const std::vector<ZcaReplyMention>& mentions, bool* closed) {
  // Asked before the hook and the pause, so a conversation where the bot may not speak runs no
  // script and waits for nothing.
  if (Error e = guards_->zaloBotAllowed(batch->account_id, batch->thread_id, batch->created_at); !e.ok()) return e;
  std::string text(message);
  const bool hooked = !trimSpace(batch->rule.filter_script).empty();
  if (hooked) {
    ZcaHookPayload p = hookPayload("after", batch->msgs, batch->rule, port_, home_);
    p.default_reply = text;
    // Three outcomes: no answer keeps the agent's text, a blank answer stops the send without an
    // error, and any other answer replaces the text. It runs before the Markdown step, so the
    // script's own wording is normalized too.
    ZcaHookAnswer answer = hooks_->run(roads_.ctx(), "after", batch->rule.filter_script, p);
    if (answer.has) {
      if (trimSpace(answer.out).empty()) {
        log_->info("zca hook: after chặn câu trả lời, không gửi",
                   {kv("rule", batch->rule.id), kv("lo", batch->id), kv("thread", batch->thread_id)});
        return Error();
      }
      text = std::move(answer.out);
    }
  }
  text = normalizeZaloMarkdown(text);
  // Checked against the final text, since the hook or the normalizing may have dropped an "@name".
  // It only warns; the sentence still goes out with the mentions as given.
  for (const ZcaReplyMention& m : zcaMentionsMissingInText(text, mentions))
    log_->warn("zca: tag sẽ rụng vì câu không chứa \"@tên\"",
               {kv("lo", batch->id), kv("thread", batch->thread_id), kv("uid", m.uid), kv("ten", m.name)});

  guards_->pacer().waitBetweenZca(batch);
  // The pause may have outlived the batch (the operator's skip, or delivery
  // giving it up): a closed batch sends nothing more.
  if (batch->done.isSet() || book_->get(batch->id) != batch) {
    if (closed) *closed = true;
    return Error();
  }

  // Declared before the control lock on purpose: locals are destroyed in reverse order, so the
  // control lock is freed first and the coordinator's last.
  ZcaCoordinatorHold coordinator;
  if (Error e = coordinator.take(reply_doors_, *batch); !e.ok()) return e;
  std::lock_guard<std::mutex> control(guards_->controlLocks().zaloControlLock(batch->account_id, batch->thread_id));
  // Asked again because permission may have changed while the hook ran, during the pause or while
  // waiting for the locks. Dropping this check would let a sentence go out on a stale answer.
  if (Error e = guards_->zaloBotAllowed(batch->account_id, batch->thread_id, batch->created_at); !e.ok()) return e;

  const std::string slot = batch->slot_id.empty() ? std::string(kDefaultZcaSlot) : batch->slot_id;
  std::shared_ptr<ZcaRunner> runner = connectedBridge(slot);
  if (!runner) return Error(std::string(kZcaNotRunning));
  nlohmann::json fields = {{"thread_id", batch->thread_id}, {"message", text}, {"group", batch->is_group}};
  if (!mentions.empty()) fields["mentions"] = mentionsJSON(mentions);
  std::chrono::milliseconds wait = kZcaSendWait;
  // A failing door stops the send before anything reaches the bridge. A door that succeeds with no
  // bundle leaves a plain send with the 20 s wait.
  if (reply_doors_.prepare_handoff) {
    auto bundle = reply_doors_.prepare_handoff(*batch, text);
    if (!bundle) return bundle.error();
    if (*bundle) {
      fields["handoff_bundle"] = std::move(**bundle);
      wait = kZcaHandoffSendWait;
    }
  }
  auto reply = runner->ask("send", fields, wait);
  if (!reply) return reply.error();
  if (Error e = zcaSendOutcome(*reply, slot, batch->thread_id); !e.ok()) return e;

  {
    // Reached only after the bridge accepted the text. The mutex covers just the counter and the
    // list, which `finishZcaTurn` reads under the same mutex, and is let go before the store is
    // touched.
    std::lock_guard<std::mutex> g(batch->mu);
    ++batch->sent;
    batch->replies.push_back(text);
  }
  // The message is already out, so a failed count is only logged. Returning an error here would
  // report a delivered sentence as failed and invite a second send.
  if (Error e = store::ZaloBatches(store_).MarkZaloBatchSent(batch->id); !e.ok())
    log_->warn("zca: không đếm được câu đã gửi của lô", {kv("lo", batch->id), kv("err", e)});
  if (delivery_doors_.record_operation_reply) delivery_doors_.record_operation_reply(batch->id, text);
  if (reply_doors_.record_handoff) reply_doors_.record_handoff(*batch, text, *reply);
  // The count returned by the ledger is what `startUndoZca` is given, so the sentence must be
  // noted first.
  const int64_t count = guards_->pacer().ledger().noteFor(slot, batch->thread_id, batch->is_group, text, Time::now());
  guards_->pacer().startUndoZca(slot, batch->thread_id, batch->is_group, count);
  history_->recordZcaReplyFor(batch->account_id, batch->thread_id, text);
  if (hooked) {
    // The payload and script are copied into the task, which therefore does not need the batch
    // afterwards. Its result is dropped: the sentence has gone out and the script can no longer
    // change it.
    ZcaHookPayload p = hookPayload("on_sent", batch->msgs, batch->rule, port_, home_);
    p.sent = ZcaHookSent{batch->thread_id, batch->is_group, text};
    (void)roads_.run("zca hook on_sent " + batch->id,
                     [this, script = batch->rule.filter_script, p = std::move(p)](const Ctx& ctx) {
                       (void)hooks_->run(ctx, "on_sent", script, p);
                     });
  }
  return Error();
}

// Reacts to the last message of the batch. It takes the same two locks in the same order as a
// sentence, but no pacing pause, and it adds nothing to the batch's `sent` count.
Error ZaloFeature::reactZcaTurn(const std::shared_ptr<ZcaTurn>& batch, std::string_view icon) {
  ZcaCoordinatorHold coordinator;
  if (Error e = coordinator.take(reply_doors_, *batch); !e.ok()) return e;
  std::lock_guard<std::mutex> control(guards_->controlLocks().zaloControlLock(batch->account_id, batch->thread_id));
  if (Error e = guards_->zaloBotAllowed(batch->account_id, batch->thread_id, batch->created_at); !e.ok()) return e;
  if (batch->msgs.empty()) return Error("lô không có tin nào để thả cảm xúc");
  const ZcaMessage& last = batch->msgs.back();
  // The bridge is given both `msg_id` and `cli_msg_id`, so a message lacking the second is refused
  // before the bridge is asked.
  if (trimSpace(last.cli_msg_id).empty())
    return Error("tin này thiếu nửa danh tính cliMsgId nên không thả cảm xúc được");
  std::shared_ptr<ZcaRunner> runner = connectedBridge(batch->slot_id);
  if (!runner) return Error(std::string(kZcaNotRunning));
  auto reply = runner->ask("react",
                           {{"thread_id", batch->thread_id}, {"msg_id", last.msg_id}, {"cli_msg_id", last.cli_msg_id},
                            {"group", batch->is_group}, {"icon", std::string(icon)}},
                           kZcaReactWait);
  if (!reply) return reply.error();
  // A refusal the bridge reports is a failure, never a reaction.
  std::string why;
  if (replyKind(*reply, &why) == "react_error") return Error(why.empty() ? "react_error" : why);
  return Error();
}

// `how` matters only at the end: "done" queues the batch for memory, anything else, such as
// "skip", does not.
void ZaloFeature::finishZcaTurn(const std::shared_ptr<ZcaTurn>& batch, std::string_view how) {
  {
    // One close per batch, whoever asks first.
    std::lock_guard<std::mutex> g(batch->mu);
    // The flag is set under the mutex before any closing work, so of two callers racing one does
    // the work and the other returns at once. The mutex is then released, and the steps below run
    // without it.
    if (batch->finished) return;
    batch->finished = true;
  }
  endZcaTurn(*book_, &store_, *log_, *batch);
  batch->close();
  inbox_->completeAs(batch->msgs, store::kZaloInboxDone);
  int64_t sent = 0;
  {
    std::lock_guard<std::mutex> g(batch->mu);
    sent = batch->sent;
  }
  // The outcome follows the count, not `how`: two sentences and then "done" settle as "sent",
  // while a "skip" or a bare "done" with nothing sent before settles as "no_reply".
  if (delivery_doors_.settle_operation)
    delivery_doors_.settle_operation(batch->id, "completed", sent > 0 ? "sent" : "no_reply", "");
  log_->info("zca: lô đã chốt", {kv("lo", batch->id), kv("thread", batch->thread_id), kv("cau_da_gui", sent)});
  if (how == "done" && reply_doors_.enqueue_memory) reply_doors_.enqueue_memory(*batch);
}

// Runs one action on an open batch. Failures come back as a status with an error, and in each of
// them the batch is left unclosed by this call, so the agent can try again.
ZcaReplyResult ZaloFeature::applyZcaReply(const std::shared_ptr<ZcaTurn>& batch, const ZcaReplyRequest& req) {
  const std::string& action = req.action;
  const bool has_message = !trimSpace(req.message).empty();
  // "done" is gated only when it carries a message. A bare "done" and "skip" say nothing in the
  // chat, so a batch can still be closed after the coordinator's rights are withdrawn.
  const bool gated = action == "send" || action == "react" || action == "delete" || (action == "done" && has_message);
  if (gated && reply_doors_.coordinator_allowed && !reply_doors_.coordinator_allowed(trimmed(batch->rule.session), batch->msgs))
    return replyFailure(403, Error("Quyền nhận/trả lời Zalo của Điều phối đã bị thu hồi hoặc nguồn không hợp lệ"));
  if (action != "send" && action != "react" && action != "delete" && action != "done" && action != "skip")
    return replyFailure(400, Error("action phải là \"send\", \"react\", \"delete\", \"done\" hoặc \"skip\"; nhận được " +
                                   zcaQuoted(action)));
  ZcaReplyResult out;
  if (action == "delete") {
    if (has_message || !req.mentions.empty() || !trimSpace(req.icon).empty())
      return replyFailure(400, Error("action \"delete\" không gửi tin nào; bỏ message/mentions/icon, xoá xong rồi gửi câu "
                                     "giải thích bằng một lượt \"send\" riêng"));
    // Without a delete door the answer is 503. A door's error that carries no status of its own
    // becomes 500.
    ZcaDeleteOutcome d = reply_doors_.delete_message
                             ? reply_doors_.delete_message(*batch, req.msg_id, req.reason)
                             : ZcaDeleteOutcome{"", 0, 503, Error(std::string(kZcaDeleteUnsupported))};
    if (!d.err.ok()) return replyFailure(d.status > 0 ? d.status : 500, d.err);
    out.deleted = d.deleted;
    out.ledger_id = d.ledger_id;
    return out;
  }
  if (action == "react") {
    // Case and outer spaces are ignored, so " HAHA " is taken as "haha"; a blank icon means
    // "heart".
    std::string icon = toLowerASCII(trimSpace(req.icon));
    if (icon.empty()) icon = "heart";
    if (icon != "heart" && icon != "haha")
      return replyFailure(400, Error("icon chỉ nhận \"heart\" hoặc \"haha\"; nhận được " + zcaQuoted(req.icon)));
    if (Error e = reactZcaTurn(batch, icon); !e.ok()) return replyFailure(statusOr(e, 503), e);
    log_->info("zca: đã thả cảm xúc", {kv("lo", batch->id), kv("thread", batch->thread_id), kv("icon", icon)});
    out.reacted = icon;
    return out;
  }
  if (action == "skip") {
    finishZcaTurn(batch, "skip");
    out.closed = true;
    return out;
  }
  // "send" and "done".
  ZcaMemberLookup lookup = [this, batch]() -> Result<std::vector<ZcaMember>> {
    std::shared_ptr<ZcaRunner> runner = connectedBridge(batch->slot_id);
    if (!runner) return fail(Error(std::string(kZcaNotRunning)));
    return zcaGroupMembersVia(*runner, batch->thread_id);
  };
  // Runs before anything is sent or closed, and for "done" without a message too: mentions that
  // are refused give 400 and leave the batch open.
  auto mentions = zcaMentionsForTurn(*batch, req.mentions, req.message, lookup);
  if (!mentions) return replyFailure(400, mentions.error());
  if (has_message) {
    bool closed = false;
    // A failed send returns before the closing step, so a "done" whose message did not go out
    // keeps its batch open.
    if (Error e = sendZcaReply(batch, req.message, *mentions, &closed); !e.ok())
      return replyFailure(statusOr(e, 502), e);
    // The batch was closed by someone else during the pause. The agent is told so, with `sent`
    // still 0, and there is nothing left for "done" to close.
    if (closed) {
      out.closed = true;
      return out;
    }
    out.sent = 1;
  } else if (action == "send") {
    return replyFailure(400, Error("action \"send\" cần message không rỗng"));
  }
  if (action == "done") {
    finishZcaTurn(batch, "done");
    out.closed = true;
  }
  return out;
}

// The HTTP door of `applyZcaReply`. The id is trimmed and the action lowercased here, because
// `applyZcaReply` compares actions exactly.
Error ZaloFeature::handleZcaReply(http::Exchange& ex) {
  ZcaReplyRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  req.batch_id = trimmed(req.batch_id);
  req.action = toLowerASCII(trimSpace(req.action));
  std::shared_ptr<ZcaTurn> batch = book_->get(req.batch_id);
  if (!batch)
    return http::clientError(404, "không có lô nào đang mở mang mã " + req.batch_id + " (đã chốt rồi, hoặc chép sai mã)");
  // The bearer is checked against this batch's id, so one batch's capability has to match the
  // batch being answered.
  if (!zcaReplyBearerValid(ex.header("Authorization"), batch->id))
    return http::clientError(401, "capability của lô không hợp lệ");
  ZcaReplyResult r = applyZcaReply(batch, req);
  if (!r.err.ok()) return http::statusError(r.status > 0 ? r.status : 500, r.err.message());
  nlohmann::ordered_json body;
  // The shape of the body follows the field that was filled: `reacted` and `deleted` are set only
  // by their own actions, so "send", "done" and "skip" fall to the last form.
  if (!r.reacted.empty()) {
    body = {{"closed", false}, {"ok", true}, {"reacted", r.reacted}};
  } else if (!r.deleted.empty()) {
    body = {{"closed", false}, {"deleted", r.deleted}, {"ledger_id", r.ledger_id}, {"ok", true}};
  } else {
    body = {{"closed", r.closed}, {"ok", true}, {"sent", r.sent}};
  }
  ex.writeJSON(200, body);
  return Error();
}

// Sends one text as given, with no hook, Markdown step or pacing pause, and takes only the control
// lock. `expected_account` pins the send to one Zalo account; empty accepts whichever is logged
// in.
Error ZaloFeature::sendZcaMessageFor(std::string_view slot_in, std::string_view expected_account, const Time& source_at,
                                     bool bot_reply, std::string_view thread_in, std::string_view message, bool group,
                                     const std::vector<ZcaReplyMention>& mentions) {
  const std::string slot = slot_in.empty() ? std::string(kDefaultZcaSlot) : std::string(slot_in);
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNoSlot));
  const std::string thread = trimmed(thread_in);
  if (thread.empty() || trimSpace(message).empty()) return http::clientError(400, "cần cả thread_id và message");
  auto cleaned = zcaMentionsForSend(mentions);
  if (!cleaned) return http::clientError(400, cleaned.error().message());
  std::shared_ptr<ZcaRunner> runner = bridges_->runnerOf(slot);
  // One snapshot supplies the account id for the comparison, the lock, the permission check and
  // the history, so all four speak of the same account.
  ZcaState state = runner ? runner->snapshot() : ZcaState{};
  if (!runner || !state.connected) return http::clientError(409, "chưa đăng nhập Zalo — không gửi được");
  const std::string expected = trimmed(expected_account);
  if (!expected.empty() && expected != state.account_id)
    return http::clientError(404, "tài khoản Zalo đã đổi hoặc không còn khả dụng");
  std::lock_guard<std::mutex> control(guards_->controlLocks().zaloControlLock(state.account_id, thread));
  // The bot check is skipped only when an account is pinned and `bot_reply` is false. The HTTP
  // sends pass an empty account, so they are checked even though they pass false.
  if (expected.empty() || bot_reply) {
    if (Error e = guards_->zaloBotAllowed(state.account_id, thread, source_at); !e.ok())
      return http::clientError(409, e.message());
  }
  nlohmann::json fields = {{"thread_id", thread}, {"message", std::string(message)}, {"group", group}};
  if (!cleaned->empty()) fields["mentions"] = mentionsJSON(*cleaned);
  auto reply = runner->ask("send", fields, kZcaSendWait);
  // 503 means no answer came from the bridge; 502 means it answered but the send was refused or
  // unreadable.
  if (!reply) return http::statusError(503, reply.error().message());
  if (Error e = zcaSendOutcome(*reply, slot, thread); !e.ok()) return http::statusError(502, e.message());
  history_->recordZcaReplyFor(state.account_id, thread, message);
  return Error();
}

// The slot is looked up before the body is read, so an unknown account gives 404 even when the
// body is bad.
Error ZaloFeature::handleZcaSendFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaNoSlot));
  ZcaSendRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  // Without `source_at` in the query this stays a default `Time`, and that is what the permission
  // check receives. A value that is present but not RFC 3339 is refused with 400.
  Time source_at;
  if (std::string raw = ex.queryValue("source_at"); !raw.empty()) {
    auto t = parseRFC3339(raw);
    if (!t) return http::clientError(400, "source_at không hợp lệ");
    source_at = *t;
  }
  Error e = sendZcaMessageFor(slot, "", source_at, false, req.thread_id, req.message, req.group, req.mentions);
  if (!e.ok()) return http::statusError(statusOr(e, 500), e.message());
  ex.writeEmpty(204);
  return Error();
}

Error ZaloFeature::handleZcaSend(http::Exchange& ex) { return handleZcaSendFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaAccountSend(http::Exchange& ex) { return handleZcaSendFor(ex, ex.pathValue("slot")); }

}  // namespace tv::zalo
