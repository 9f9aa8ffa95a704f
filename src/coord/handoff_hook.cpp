// The hook door of the agents a hand-off task names: GET and
// POST /hooks/tasks/{sid}/{id}. Each request after its body checks is one
// read-modify-write of the ledger under its lock.
#include <algorithm>

#include "base/text.h"
#include "coord/handoff_desk.h"
#include "http/handler.h"
#include "session/hook_auth.h"
#include "store/operations.h"
#include "store/zalo_batches.h"

namespace tv::ipc {

// The strings are the JSON keys of the hook's body, so renaming one changes what agents must send,
// while renaming a member does not.
template <>
const RecordDesc& describe<coord::HandoffHookRequest>() {
  using R = coord::HandoffHookRequest;
  static const RecordDesc d("handoffHookRequest",
                            {field<&R::revision>("revision"), field<&R::action>("action"), field<&R::note>("note"),
                             field<&R::result>("result"), field<&R::operation>("operation"),
                             field<&R::message>("message"), field<&R::files>("files"),
                             field<&R::send_files>("send_files")});
  return d;
}

}  // namespace tv::ipc

namespace tv::coord {

namespace {

// These limits count bytes, not characters, so accented Vietnamese text reaches them sooner. The
// note and the result are measured after trimming, the message as received.
constexpr size_t kTaskDoorNoteMax = 2048;
constexpr size_t kTaskDoorTextMax = 12288;
constexpr size_t kTaskDoorOperationMax = 256;
// Hook actions stop one entry short of the history's limit: the last entry
// is kept for the send evidence.
constexpr size_t kTaskDoorHistoryMax = kHandoffHistoryMax - 1;

}  // namespace

// Moves a task from queued to working to resolved; progress leaves it in working. Each refusal
// returns before `t` is touched. The caller has already established that `sid` is the target, and
// it stamps and saves the change afterwards.
Error HandoffFeature::applyTargetAction(HandoffTask& t, const HandoffHookRequest& req, const std::string& sid,
                                        std::optional<HandoffVersion>& made) {
  const std::string& a = req.action;
  if (a == "accept") {
    if (t.state != "queued") return http::clientError(409, "Việc không còn chờ nhận");
    t.state = "working";
  } else if (a == "progress") {
    if (t.state != "working" || req.note.empty())
      return http::clientError(409, "Cần việc đang xử lý và ghi chú tiến độ");
    t.progress = req.note;
  } else if (a == "resolve") {
    if (t.state != "working" || req.result.empty()) return http::clientError(409, "Cần việc đang xử lý và kết quả");
    // The snapshot is taken before any field changes, so a rejected file leaves the task in
    // working and the target can submit again. It also numbers the version from the current length
    // of `t.versions`, so it must run before the push below.
    auto v = artifacts_.snapshotHandoffResult(req.result, req.files, "session:" + sid, t);
    if (!v) return http::clientError(409, v.error().message());
    // A copy is kept before the move because the caller needs the ids to remove the files if the
    // ledger cannot be saved.
    made = *v;
    t.versions.push_back(std::move(*v));
    t.result = req.result;
    // An approval names one version id, so it lapses with each new result. A task with
    // `requires_review` must then be approved again before its report can be bound.
    t.approved_version.clear();
    t.progress.clear();
    t.state = "resolved";
  } else {
    return http::clientError(400, "Action: accept, progress, resolve hoặc bind-report");
  }
  return Error();
}

// Derives the destination from the task's source batch, then requires the reporter's own batch to
// be running, open and in the same conversation with the same sender. Nothing is sent here.
// `t.report` is assigned only at the end, so a refusal leaves the task unbound.
Error HandoffFeature::bindHandoffReport(HandoffTask& t, const std::vector<HandoffTask>& tasks,
                                        const HandoffHookRequest& req, const std::string& sid, bool is_reporter) {
  if (!is_reporter || t.state != "resolved" || t.report || trimmed(req.message).empty())
    return http::clientError(409, "Chỉ phiên báo khách được liên kết một lần với việc có kết quả");
  // Approval counts for the newest version only: if version A was approved and B was submitted
  // later, binding is refused until B is approved. A task under review with no versions is refused
  // too.
  if (t.requires_review && (t.versions.empty() || t.approved_version != t.versions.back().id))
    return http::clientError(409, "Cần người vận hành duyệt ngoại lệ phiên bản hiện tại");
  store::Store& st = ledger_->store();
  store::Operations ops(st);
  // An empty id and a failed lookup both give an empty optional, so the callers below have one
  // case to refuse.
  auto opOf = [&ops](const std::string& id) {
    std::optional<store::Operation> op;
    if (id.empty()) return op;
    if (auto row = ops.Operation(id)) op = std::move(*row);
    return op;
  };
  auto source_op = opOf(t.operation);
  // The source operation must belong to the task's source session and project, or its batch could
  // point the answer at an unrelated conversation.
  if (!source_op || source_op->source_kind != store::kZaloBatchSourceKind || source_op->sid != t.source.id ||
      source_op->project != t.project)
    return http::clientError(409, "Thiếu lô nguồn Zalo hợp lệ; cần người vận hành đối soát");
  auto source = store::ZaloBatches(st).ZaloBatch(source_op->source_id);
  if (!source || source->account_id.empty() || source->thread_id.empty())
    return http::clientError(409, "Không đọc được đích Zalo gốc");
  auto report_op = opOf(req.operation);
  if (!report_op || report_op->source_kind != store::kZaloBatchSourceKind || report_op->sid != sid ||
      report_op->project != t.project || report_op->state != "running")
    return http::clientError(409, "Cần lô Zalo đang xử lý của phiên báo khách");
  auto report = store::ZaloBatches(st).ZaloBatch(report_op->source_id);
  if (!report || report->state != "open" || report->account_id != source->account_id ||
      report->thread_id != source->thread_id)
    return http::clientError(403, "Lô báo khác account/thread nguồn");
  // A matching account and thread do not settle who is being answered, since a group thread has
  // several writers. Both batches must therefore yield a sender, with the same uid and the same
  // group flag.
  auto source_sender = handoffBatchSender(st, *source);
  auto report_sender = handoffBatchSender(st, *report);
  if (!source_sender || !report_sender || source_sender->uid != report_sender->uid ||
      source_sender->is_group != report_sender->is_group)
    return http::clientError(403, "Không xác minh được cùng người gửi trong lô nguồn và lô báo");
  std::optional<HandoffZaloTurn> turn;
  // With either door unset `turn` stays empty and the binding is refused below. `normalize` is
  // required here because the message hash further down is computed with it.
  if (zalo_.open_turn && zalo_.normalize) turn = zalo_.open_turn(report->id);
  if (!turn || trimmed(turn->session) != sid) return http::clientError(409, "Lô không còn mở trong phiên hiện tại");
  if (turn->finished) return http::clientError(409, "Lô đã đóng");
  // One batch operation can carry one task's report, because the send path looks the task up by
  // that operation and takes the first match. `t` itself cannot match, as its report was found
  // empty above.
  for (const HandoffTask& other : tasks)
    if (other.report && other.report->operation == report_op->id)
      return http::clientError(409, "Lô đã liên kết một việc khác");

  HandoffReport r;
  r.operation = report_op->id;
  r.account = source->account_id;
  r.thread = source->thread_id;
  r.sender = source_sender->uid;
  r.is_group = source_sender->is_group;
  r.message_hash = handoffMessageHash(req.message, zalo_.normalize);
  r.bound_at = Time::now().utc();
  // A task resolved without a version is bound with an empty `r.version`. `prepareHandoffReply`
  // passes such a binding over, and its receipt is matched without version fields.
  if (!t.versions.empty()) {
    const HandoffVersion& v = t.versions.back();
    r.version = v.id;
    r.version_hash = v.hash;
    if (req.send_files) {
      if (v.files.empty()) return http::clientError(409, "Phiên bản chưa có file để gửi");
      r.send_files = true;
    }
  } else if (req.send_files) {
    return http::clientError(409, "Kết quả cũ chưa có snapshot file; nộp phiên bản mới");
  }
  t.report = std::move(r);
  return Error();
}

// Serves both methods: authentication and body limits come first, then the lock, the lookup and
// the role check. A GET may still write the ledger, when it finds a receipt to settle.
Error HandoffFeature::serveHandoffHook(http::Exchange& ex, bool post) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "task");
  if (!caller) return caller.error();
  const std::string sid = caller->sid;
  ex.setHeader("Cache-Control", "no-store");
  HandoffHookRequest req;
  if (post) {
    if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
    req.note = trimmed(req.note);
    req.result = trimmed(req.result);
    if (req.note.size() > kTaskDoorNoteMax || req.result.size() > kTaskDoorTextMax || req.message.size() > kTaskDoorTextMax ||
        req.operation.size() > kTaskDoorOperationMax)
      return http::clientError(400, "Nội dung vượt giới hạn");
  }

  // Held until return, so the revision compared below belongs to the same ledger content that is
  // saved.
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return http::internalError(tasks.error().message(), tasks.error());
  auto it = std::find_if(tasks->begin(), tasks->end(),
                         [id = ex.pathValue("id")](const HandoffTask& t) { return t.id == id; });
  if (it == tasks->end()) return http::clientError(404, "Không tìm thấy việc");
  HandoffTask& t = *it;
  const bool is_target = t.target.id == sid && ledger_->handoffSessionValid(t.project, t.target);
  const bool is_reporter = t.reporter.id == sid && ledger_->handoffSessionValid(t.project, t.reporter);
  if (!is_target && !is_reporter) return http::clientError(403, "Phiên không được giao vai trò trong việc này");

  if (!post) {
    // Reconciling takes a list, so a list of one confines the work to this task. `t` refers into
    // `*tasks`, so assigning the result back is enough for the save to include it.
    std::vector<HandoffTask> one{t};
    if (reports_ && reports_->reconcileHandoffTasks(one)) {
      t = std::move(one[0]);
      if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) return http::internalError(e.message(), e);
    }
    ex.writeJSON(200, ipc::toJSON(t));
    return Error();
  }

  // An agent must name the revision it read; if the task has changed since, it has to read again
  // instead of overwriting that change.
  if (req.revision != t.revision) return http::clientError(409, "Revision cũ; đọc lại việc");
  // With a history limit of 50, hook actions are refused from 49 entries on.
  // `reconcileHandoffTasks` still accepts 49, so the receipt can take the last place.
  if (t.history.size() >= kTaskDoorHistoryMax)
    return http::clientError(409, "Đã gần đầy lịch sử; giữ chỗ cho chứng cứ gửi");
  if (!ledger_->handoffSessionValid(t.project, t.source) || !ledger_->handoffSessionValid(t.project, t.reporter))
    return http::clientError(409, "Phiên nguồn/báo khách đã thay đổi");
  std::optional<HandoffVersion> made;
  std::string note = req.note;
  if (req.action == "bind-report") {
    if (Error e = bindHandoffReport(t, *tasks, req, sid, is_reporter); !e.ok()) return e;
    // The caller's own note is dropped for a binding; the history gets this fixed sentence, which
    // says that nothing has been sent yet.
    note = "Đã liên kết đúng lô và dấu băm câu trả lời; chưa gửi";
  } else {
    if (!is_target) return http::clientError(403, "Chỉ phiên xử lý được báo tiến độ/kết quả");
    if (Error e = applyTargetAction(t, req, sid, made); !e.ok()) return e;
  }
  stampHandoffChange(t, {"", {}, "", note, "", "session:" + sid}, Time::now().utc());
  if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) {
    // The version's files are already on disk by now. Without a saved ledger entry nothing would
    // refer to them, yet they would still count against the shared store.
    if (made) artifacts_.cleanupHandoffVersion(*made);
    return http::internalError(e.message(), e);
  }
  ex.writeJSON(200, ipc::toJSON(t));
  return Error();
}

}  // namespace tv::coord
