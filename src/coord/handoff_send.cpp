/*
 * Lets a bound hand-off answer go out once and turns the bridge's confirmation into evidence on
 * the task. Before a send, the batch's operation id leads to the bound task, whose version,
 * sentence, conversation and senders are compared; the attempt is then saved before the caller may
 * send. After a send, a receipt is written as an event of that operation, and reconciling copies
 * it from there into the ledger. The operation's events are thus the durable source, and a ledger
 * save that failed can be made up by a later reconcile. Sending and recording take the ledger's
 * lock themselves, while reconciling expects its caller to hold it.
 */
#include "coord/handoff_send.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "coord/handoff_desk.h"
#include "store/operations.h"
#include "store/zalo_batches.h"

namespace tv::coord {

namespace {

// The operation id is computed from the batch id, so a turn can be matched with the `operation`
// stored in a binding without a search of the store.
std::string reportOperationOf(const HandoffTurnView& turn) {
  return store::OperationID(store::kZaloBatchSourceKind, turn.batch_id);
}

// An empty list counts as a mismatch, since no sender could then be confirmed.
bool allFrom(const HandoffTurnView& turn, const std::string& sender) {
  if (turn.senders.empty()) return false;
  for (const std::string& s : turn.senders)
    if (s != sender) return false;
  return true;
}

bool sameConversation(const HandoffReport& r, const HandoffTurnView& turn) {
  return r.account == turn.account && r.thread == turn.thread && r.is_group == turn.is_group;
}

// The report operation, when it is the reporter's and of the task's project.
std::optional<store::Operation> reportOperation(store::Store& st, const HandoffTask& t) {
  // Dereferences `t.report` unchecked, so callers must have made sure that the task has a binding.
  auto op = store::Operations(st).Operation(t.report->operation);
  if (!op || op->sid != t.reporter.id || op->project != t.project) return std::nullopt;
  return std::move(*op);
}

// A missing key and a value of another type both read as empty, so one test for emptiness covers
// both.
std::string textAt(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Entries that are not strings are kept as empty ones so that the count stays true: ["a", 5]
// becomes two entries and fails `oneAttachment` instead of passing as one.
std::vector<std::string> textsAt(const nlohmann::ordered_json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : "");
  return out;
}

bool oneAttachment(const std::vector<std::string>& ids) { return ids.size() == 1 && !ids[0].empty(); }

}  // namespace

// Each check returns before anything is saved, so a refusal leaves the ledger as it was. The order
// matters at the end: bundle, saved attempt, event, and only then the return that lets the caller
// send.
Result<std::optional<nlohmann::json>> HandoffReports::prepareHandoffReply(const HandoffTurnView& turn,
                                                                          std::string_view text) {
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return fail(tasks.error());
  const std::string op_id = reportOperationOf(turn);
  HandoffTask* task = nullptr;
  // Bindings without a version are skipped, so their replies pass as ordinary ones and no attempt
  // is recorded for them.
  for (HandoffTask& t : *tasks)
    if (t.report && t.report->operation == op_id && !t.report->version.empty()) {
      task = &t;
      break;
    }
  if (!task) return std::optional<nlohmann::json>();
  HandoffTask& t = *task;
  HandoffReport& r = *t.report;
  // `attempted_at` is never cleared here, so even a send that failed afterwards blocks a second
  // try. The outcome may be unknown, and repeating it could deliver the answer twice.
  if (t.state != "resolved" || r.attempted_at)
    return fail(Error(fmt::format("Việc {} đã thử gửi hoặc đã khép; đối soát trước, không gửi lại", t.id)));
  // A version submitted after the binding changes the last entry, and the id or the hash then no
  // longer matches what was bound.
  if (t.versions.empty() || t.versions.back().id != r.version || t.versions.back().hash != r.version_hash ||
      (t.requires_review && t.approved_version != r.version))
    return fail(Error("Phiên bản báo khách đã đổi hoặc chưa được duyệt ngoại lệ"));
  // The text is hashed with the normalisation used for the binding, so differences that it evens
  // out do not matter, while any other change to the sentence stops the send.
  if (handoffMessageHash(text, normalize_) != r.message_hash)
    return fail(Error("Câu trả lời sau filter khác câu đã liên kết; không gửi phiên bản này"));
  if (!sameConversation(r, turn) || trimmed(turn.session) != t.reporter.id ||
      !ledger_->handoffSessionValid(t.project, t.reporter) || turn.senders.empty())
    return fail(Error("Đích báo khách hoặc danh tính phiên đã thay đổi"));
  if (!allFrom(turn, r.sender)) return fail(Error("Người gửi lô khác người nhận kết quả"));
  if (!reportOperation(ledger_->store(), t)) return fail(Error("Lô báo không thuộc phiên và dự án của việc"));
  std::optional<nlohmann::json> attachment;
  const HandoffVersion& v = t.versions.back();
  if (r.send_files) {
    if (v.files.empty()) return fail(Error("Phiên bản không có snapshot file"));
    // Building the ZIP rereads and verifies each snapshot. It comes before the attempt mark, so a
    // damaged file does not use up the single try.
    auto bundle = artifacts_.handoffOutputBundle(v);
    if (!bundle) return fail(bundle.error());
    // Kept in the binding so that the digest in the bridge's answer can be compared with it later.
    r.bundle_hash = bundle->sha256;
    attachment = nlohmann::json{{"filename", fmt::format("TellVane-{}-v{}.zip", t.id, v.number)},
                                {"data", encodeBase64(bundle->zip)},
                                {"sha256", bundle->sha256}};
  }
  const Time now = Time::now().utc();
  // The mark is saved before the send. If the process stops in between, the task counts as tried
  // and is not sent again.
  r.attempted_at = now;
  stampHandoffChange(t, {}, now, false);
  if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) return fail(e);
  nlohmann::ordered_json detail;
  detail["bundle_hash"] = r.bundle_hash;
  detail["task"] = t.id;
  detail["version"] = r.version;
  detail["version_hash"] = r.version_hash;
  // If this write fails, the attempt is already in the ledger, so the send is stopped now and a
  // repeated call is refused as well.
  if (Error e = store::Operations(ledger_->store()).AddOperationEvent(op_id, "handoff_report_attempt", detail.dump(), now);
      !e.ok())
    return fail(Error("Không ghi được sổ gửi; dừng để đối soát: " + e.message()));
  return attachment;
}

void HandoffReports::recordHandoffReply(const HandoffTurnView& turn, std::string_view text, std::string_view reply) {
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) {
    if (log_) log_->warn("handoff: read receipt ledger", {{"err", tasks.error().message()}});
    return;
  }
  const std::string op_id = reportOperationOf(turn);
  const std::string hash = handoffMessageHash(text, normalize_);
  // An answer that cannot be parsed is not an error here: a binding without a version needs no
  // fields from it, and a versioned one is skipped below.
  auto ack = parseJSONLenient(reply);
  const bool ack_object = ack && ack->is_object();
  for (const HandoffTask& t : *tasks) {
    // Cancelled tasks are included because the reply may already have been on its way; they
    // receive the evidence but keep their state.
    if ((t.state != "resolved" && t.state != "cancelled") || !t.report || t.report->operation != op_id ||
        t.report->message_hash != hash)
      continue;
    const HandoffReport& r = *t.report;
    if (!sameConversation(r, turn) || !allFrom(turn, r.sender)) continue;
    if (!reportOperation(ledger_->store(), t)) continue;
    const bool versioned = !r.version.empty();
    // A versioned binding had its reporter session checked before the send. One without a version
    // passed unchecked, so the check is made here.
    if (!versioned && !ledger_->handoffSessionValid(t.project, t.reporter)) continue;
    nlohmann::ordered_json receipt;
    receipt["task"] = t.id;
    receipt["hash"] = r.message_hash;
    if (versioned) {
      // A versioned receipt needs the bridge's "sent", a message id and a recorded attempt; with
      // files promised, also the same ZIP digest and exactly one attachment id.
      if (!ack_object || textAt(*ack, "t") != "sent" || textAt(*ack, "msg_id").empty() || !r.attempted_at) continue;
      const std::vector<std::string> attachments = textsAt(*ack, "attachment_msg_ids");
      if (r.send_files && (textAt(*ack, "bundle_sha256") != r.bundle_hash || !oneAttachment(attachments))) continue;
      receipt["version"] = r.version;
      receipt["version_hash"] = r.version_hash;
      if (r.send_files) receipt["bundle_hash"] = textAt(*ack, "bundle_sha256");
      receipt["message_id"] = textAt(*ack, "msg_id");
      if (r.send_files) receipt["attachment_ids"] = attachments;
    }
    // A failed write is logged and the loop goes on. Without this event, reconciling has no
    // receipt from this send to settle the task with.
    if (Error e = store::Operations(ledger_->store())
                      .AddOperationEvent(op_id, "handoff_reply_sent", receipt.dump(), Time::now().utc());
        !e.ok() && log_)
      log_->warn("handoff: cannot persist send evidence", {{"task", t.id}, {"err", e.message()}});
  }
  if (reconcileHandoffTasks(*tasks))
    if (Error e = ledger_->saveHandoffs(*tasks); !e.ok() && log_)
      log_->warn("handoff: cannot settle receipt", {{"err", e.message()}});
}

bool HandoffReports::reconcileHandoffTasks(std::vector<HandoffTask>& tasks) {
  store::Store& st = ledger_->store();
  bool changed = false;
  for (HandoffTask& t : tasks) {
    // A non-zero `event_id` marks a task as settled, so repeated reconciling adds no second
    // history entry. A full history also leaves the task untouched.
    if ((t.state != "resolved" && t.state != "cancelled") || !t.report || t.report->event_id != 0 ||
        t.history.size() >= kHandoffHistoryMax)
      continue;
    HandoffReport& r = *t.report;
    auto op = reportOperation(st, t);
    if (!op || op->source_kind != store::kZaloBatchSourceKind) continue;
    auto batch = store::ZaloBatches(st).ZaloBatch(op->source_id);
    if (!batch || batch->account_id != r.account || batch->thread_id != r.thread) continue;
    auto events = store::Operations(st).OperationEvents(op->id);
    if (!events) continue;
    const bool versioned = !r.version.empty();
    const store::OperationEvent* found = nullptr;
    nlohmann::ordered_json receipt;
    for (const store::OperationEvent& ev : *events) {
      // Events from before the binding cannot confirm it, even when they belong to the same
      // operation.
      if (ev.kind != "handoff_reply_sent" || ev.created_at < r.bound_at) continue;
      auto j = parseJSONLenient(ev.detail);
      if (!j || !j->is_object() || textAt(*j, "task") != t.id || textAt(*j, "hash") != r.message_hash) continue;
      if (versioned) {
        if (textAt(*j, "version") != r.version || textAt(*j, "version_hash") != r.version_hash ||
            textAt(*j, "message_id").empty())
          continue;
        if (r.send_files && (textAt(*j, "bundle_hash") != r.bundle_hash || !oneAttachment(textsAt(*j, "attachment_ids"))))
          continue;
      }
      // The first matching receipt wins and later duplicates are ignored. `found` points into
      // `events`, which lives until the end of this pass.
      found = &ev;
      receipt = std::move(*j);
      break;
    }
    if (!found) continue;
    std::string evidence = fmt::format("Bridge xác nhận gửi đúng câu · operation {} · event {} · account {} · thread {}",
                                       op->id, found->id, r.account, r.thread);
    if (versioned) {
      r.message_id = textAt(receipt, "message_id");
      r.attachment_ids = textsAt(receipt, "attachment_ids");
      evidence += " · phiên bản " + r.version + " · message " + r.message_id;
      // Element 0 exists, because a receipt with files was accepted only with exactly one
      // non-empty attachment id.
      if (r.send_files) evidence += " · ZIP SHA-256 " + r.bundle_hash + " · attachment " + r.attachment_ids[0];
    }
    if (t.state != "cancelled") t.state = "reported";
    t.evidence_kind = "zalo_bridge";
    t.reported_version = textAt(receipt, "version");
    r.event_id = found->id;
    t.evidence = evidence;
    // The history entry carries the time of the receipt, which may be well before this reconcile
    // runs.
    stampHandoffChange(t, {"", {}, "", evidence, "", "zalo_bridge"}, found->created_at);
    changed = true;
  }
  return changed;
}

}  // namespace tv::coord
