// The agents' hook door: the coordinator reads state and assigns and
// cancels tasks, a worker reads and reports its task, a reviewer reads the
// task it judges. Every call runs under coordinatorMu from the book's read
// to the reply.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/text.h"
#include "coord/feature.h"
#include "http/handler.h"
#include "session/hook_auth.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::coord {

namespace {

// These limits are compared with std::string::size(), so they count UTF-8 bytes, not letters: a
// title of 240 bytes holds 80 letters that take three bytes each. Only kViewTurnRunes counts
// characters.
constexpr size_t kHookTitleMax = 240;
constexpr size_t kHookTextMax = 12288;
constexpr size_t kHookKeyMax = 128;
constexpr size_t kHookCriteriaMax = 4096;
constexpr size_t kHookNoteMax = 2048;
constexpr int64_t kCoordinatorAttemptsMax = 10;
constexpr size_t kStatusSessionsMax = 500;
constexpr size_t kViewTurns = 2;
constexpr size_t kViewTurnRunes = 4000;
// One text for an unknown id and for a task of another manager, so the answer does not tell a
// coordinator which of the two it was.
constexpr std::string_view kNotInScope = "Không tìm thấy việc trong phạm vi";

// A task as its worker and reviewer see it: no Zalo source, reply or replies.
CoordinatorTask hookWorkerView(CoordinatorTask t) {
  // The task is taken by value, so clearing these members leaves the book's task intact and a
  // later save still writes them.
  t.source.reset();
  t.reply.reset();
  t.reply_history.clear();
  return t;
}

// The reply is the whole task as JSON. The empty Error tells the caller that the exchange has been
// answered.
Error hookWriteTask(http::Exchange& ex, int status, const CoordinatorTask& t) {
  ex.writeJSON(status, ipc::toJSON(t));
  return Error();
}

}  // namespace

// An entry whose session is no longer valid does not end the search, so a later valid entry with
// the same id still counts.
bool CoordinatorFeature::validManaged(const CoordinatorConfig& cfg, std::string_view sid) {
  for (const CoordinatorRef& m : cfg.managed)
    if (m.id == sid && deps_.book->coordinatorValid(m)) return true;
  return false;
}

// The right to review is worked out afresh from the current book for each read and each verdict,
// not stored on the task. It lapses as soon as the manager's config loses `assign`, one of the
// three sessions stops being valid, or the worker or reviewer leaves the managed list.
bool CoordinatorFeature::coordinatorReviewAllowed(const CoordinatorBook& book, const CoordinatorTask& task) {
  const CoordinatorConfig* cfg = deps_.book->coordinatorConfigFor(book, task.manager.id);
  if (!cfg || !cfg->assign) return false;
  if (!task.reviewer || task.reviewer->id == task.target.id) return false;
  Coordinators& b = *deps_.book;
  if (!b.coordinatorValid(task.manager) || !b.coordinatorValid(task.target) || !b.coordinatorValid(*task.reviewer))
    return false;
  return validManaged(*cfg, task.target.id) && validManaged(*cfg, task.reviewer->id);
}

// Order matters in this dispatch: the caller is authenticated, the lock taken, the book read, and
// then the routes open to workers and reviewers are tried before the coordinator role is demanded.
// A handler gets this call's book and edits it in memory, and the change counts only once it is
// saved.
Error CoordinatorFeature::handleCoordinatorHook(http::Exchange& ex, bool post) {
  auto caller = session::authenticateSessionHook(ex, *deps_.registry, "coordinator");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  const std::string action = ex.pathValue("action");
  ex.setHeader("Cache-Control", "no-store");

  // Held until the function returns, so no other holder of this lock can change the book between
  // the read above a check and the save after it.
  std::lock_guard<std::mutex> lock(deps_.book->mu());
  auto book = deps_.book->readCoordinators();
  if (!book) return http::internalError("Không đọc được sổ Điều phối", book.error());
  const CoordinatorConfig* role = deps_.book->coordinatorConfigFor(*book, sid);

  // Review and report come before the role check because reviewers and workers need no coordinator
  // role; each handler checks the caller against the task itself.
  if (post && action == "review") return reviewCoordinatorTask(ex, *book, sid);
  if (!post && action == "task") {
    const std::string id = ex.queryValue("id");
    for (const CoordinatorTask& t : book->tasks) {
      if (t.id != id) continue;
      // The worker test goes first, and the costlier reviewer test runs only when it fails. A
      // caller that is neither falls through to the coordinator's own lookup below, which returns
      // the task unreduced.
      bool worker = t.target.id == sid && deps_.book->coordinatorValid(t.target);
      bool reviewer = !worker && t.reviewer && t.reviewer->id == sid && coordinatorReviewAllowed(*book, t);
      if (worker || reviewer) return hookWriteTask(ex, 200, hookWorkerView(t));
    }
  }
  if (post && action == "report") return hookReport(ex, *book, sid);
  if (!role) return http::clientError(403, "Session chưa có vai trò Điều phối đang bật");
  // A copy, so the handlers can change the book they are given while still reading the config.
  const CoordinatorConfig cfg = *role;
  if (!post && action == "status") {
    const std::string target = ex.queryValue("session");
    return target.empty() ? hookStatus(ex, *book, cfg) : hookSessionView(ex, cfg, target);
  }
  if (!post && action == "task") {
    const std::string id = ex.queryValue("id");
    for (const CoordinatorTask& t : book->tasks)
      if (t.id == id && t.manager.id == sid && deps_.book->coordinatorValid(t.manager)) return hookWriteTask(ex, 200, t);
    return http::clientError(404, std::string(kNotInScope));
  }
  if (post && action == "reply") return replyCoordinatorZalo(ex, *book, cfg);
  if (post && action == "cancel") return hookCancel(ex, *book, cfg);
  if (post && action == "assign") return hookAssign(ex, *book, cfg);
  return http::clientError(405, "Thao tác không hợp lệ");
}

// Lists sessions within the config's scope and the tasks this coordinator manages, the latter in
// full with source and replies.
Error CoordinatorFeature::hookStatus(http::Exchange& ex, const CoordinatorBook& book, const CoordinatorConfig& cfg) {
  auto rows = store::Sessions(st_).List();
  if (!rows) return http::internalError("Không đọc được sessions", rows.error());
  // Each managed entry is validated once here, and the loop over all rows then needs only a set
  // lookup.
  std::set<std::string, std::less<>> managed;
  for (const CoordinatorRef& m : cfg.managed)
    if (deps_.book->coordinatorValid(m)) managed.insert(m.id);
  CoordinatorStatus out;
  for (const store::Session& s : *rows) {
    // The cap counts rows that were taken, not rows that were looked at: sessions out of scope are
    // skipped without using up any of the 500.
    if (out.sessions.size() == kStatusSessionsMax) break;
    const bool is_managed = managed.contains(s.id);
    // Without `observe_all` a coordinator sees its managed sessions and itself.
    if (!cfg.observe_all && !is_managed && s.id != cfg.session.id) continue;
    out.sessions.push_back({s.id, s.name, s.project, s.agent, s.status, s.updated_at, is_managed});
  }
  for (const CoordinatorTask& t : book.tasks)
    if (t.manager.id == cfg.session.id && deps_.book->coordinatorValid(t.manager)) out.tasks.push_back(t);
  out.config = cfg;
  ex.writeJSON(200, ipc::toJSON(out));
  return Error();
}

Error CoordinatorFeature::hookSessionView(http::Exchange& ex, const CoordinatorConfig& cfg,
                                          const std::string& target) {
  auto row = store::Sessions(st_).Session(target);
  // A session that does not exist and one out of scope get the same 403. The row must be tested
  // first, because it is dereferenced below.
  const bool in_scope = row && (cfg.observe_all || target == cfg.session.id || validManaged(cfg, target));
  if (!in_scope) return http::clientError(403, "Session nằm ngoài phạm vi quan sát");
  CoordinatorSessionView view;
  view.session = coordinatorRefOf(*row);
  view.status = row->status;
  // The bubble source is optional; without it the view carries only the identity, status and note.
  if (deps_.bubble) {
    CoordinatorBubble bubble = deps_.bubble(*row);
    view.supported = bubble.supported;
    // Starts at the last two turns while keeping their order: 5 turns give from = 3 and show
    // indexes 3 and 4, and 1 turn gives 0. The comparison comes first because the unsigned
    // subtraction would wrap for fewer than two.
    size_t from = bubble.turns.size() > kViewTurns ? bubble.turns.size() - kViewTurns : 0;
    for (size_t i = from; i < bubble.turns.size(); ++i)
      view.turns.push_back({std::string(lastRunes(bubble.turns[i].prompt, kViewTurnRunes)),
                            std::string(lastRunes(bubble.turns[i].response, kViewTurnRunes))});
  }
  view.note = "Tối đa 2 lượt gần nhất, 4.000 ký tự mỗi phần; không suy kết quả từ idle";
  ex.writeJSON(200, ipc::toJSON(view));
  return Error();
}

// All checks come before the first change to the book, and the task is stored before the 201 goes
// out. The request's key makes a repeat harmless: the same key with the same content returns the
// existing task with 200.
Error CoordinatorFeature::hookAssign(http::Exchange& ex, CoordinatorBook& book, const CoordinatorConfig& cfg) {
  const std::string& sid = cfg.session.id;
  if (!cfg.assign) return http::clientError(403, "Chưa cấp quyền giao việc");
  CoordinatorAssignRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string reviewer = trimmed(req.reviewer);
  const std::string criteria = trimmed(req.criteria);
  // Reviewer and criteria come together or not at all. A reviewer with blank criteria compares
  // false with true and is refused, while two blanks pass and mean a task without review.
  if (criteria.size() > kHookCriteriaMax || reviewer.empty() != criteria.empty())
    return http::clientError(400, "Nghiệm thu cần reviewer và tiêu chí từ 1 đến 4 KiB");
  // A worker must not judge its own work, nor the coordinator the work it assigned, so the
  // reviewer has to be a third, managed session.
  if (!reviewer.empty() && (reviewer == req.target || reviewer == sid || !validManaged(cfg, reviewer)))
    return http::clientError(403, "Reviewer phải khác worker và Điều phối, nằm trong danh sách được quản lý");
  const std::string title = trimmed(req.title);
  const std::string request = trimmed(req.request);
  const std::string key = trimmed(req.key);
  const std::string source_batch = trimmed(req.source_batch);
  if (source_batch.size() > kHookKeyMax) return http::clientError(400, "Mã lô nguồn vượt giới hạn");
  if (title.empty() || title.size() > kHookTitleMax || request.empty() || request.size() > kHookTextMax ||
      key.empty() || key.size() > kHookKeyMax)
    return http::clientError(400, "Cần title ≤240 byte, request ≤12 KiB, key ≤128 byte");
  if (!validManaged(cfg, req.target)) return http::clientError(403, "Session không nằm trong phạm vi đã cấp");
  std::optional<CoordinatorZaloSource> source;
  if (!source_batch.empty()) {
    auto found = coordinatorZaloSourceFor(st_, cfg, source_batch);
    if (!found) return http::clientError(403, found.error().message());
    source = std::move(*found);
  }
  // A key is unique per manager, not across the book. The trimmed values are compared, as they are
  // the ones stored, so extra blanks around a title do not turn a repeat into a conflict.
  for (const CoordinatorTask& t : book.tasks) {
    if (t.manager.id != sid || t.key != key || !deps_.book->coordinatorValid(t.manager)) continue;
    const bool same = t.target.id == req.target && t.title == title && t.request == request &&
                      (t.source ? t.source->batch_id : std::string()) == source_batch &&
                      (t.reviewer ? t.reviewer->id : std::string()) == reviewer && t.criteria == criteria;
    if (!same) return http::clientError(409, "Key đã dùng cho nội dung khác");
    return hookWriteTask(ex, 200, t);
  }
  // Comes after the key lookup, so repeating an earlier request still gets its task when the book
  // is full.
  if (book.tasks.size() >= kCoordinatorTasksMax)
    return http::clientError(409, "Sổ đã đủ 200 việc; không tự xóa lịch sử");
  store::Sessions sessions(st_);
  auto target_row = sessions.Session(req.target);
  if (!target_row) return http::clientError(409, "Session nhận đã thay đổi");
  auto hex = randomHex(12);
  if (!hex) return http::internalError("Không tạo được mã việc", hex.error());
  const Time now = Time::now().utc();
  CoordinatorTask t;
  t.id = "C-" + *hex;
  t.key = key;
  t.manager = cfg.session;
  // The reference is taken from the row as it is now, which lets later calls notice that the
  // session is no longer the same one.
  t.target = coordinatorRefOf(*target_row);
  t.title = title;
  t.request = request;
  t.state = std::string(kTaskQueued);
  t.revision = 1;
  t.created = now;
  t.updated = now;
  t.source = std::move(source);
  // Attempts are counted from 1 for reviewed tasks, and the worker has to quote the number when it
  // reports.
  if (!reviewer.empty()) {
    auto reviewer_row = sessions.Session(reviewer);
    if (!reviewer_row) return http::clientError(409, "Reviewer đã thay đổi");
    t.reviewer = coordinatorRefOf(*reviewer_row);
    t.criteria = criteria;
    t.attempt = 1;
  }
  // Adds a copy, so the local `t` remains usable for the reply. If the save fails, only this
  // call's book holds the task.
  book.tasks.push_back(t);
  if (Error e = deps_.book->saveCoordinators(book); !e.ok()) return http::internalError(e.message(), e);
  return hookWriteTask(ex, 201, t);
}

// Moves a task on at its worker's word. The request's shape is checked first, then the caller's
// identity, then whether the task's state still allows a report. Without a reviewer the reported
// state is taken as it is; with one, "done" only opens the review.
Error CoordinatorFeature::hookReport(http::Exchange& ex, CoordinatorBook& book, const std::string& sid) {
  CoordinatorReportRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string evidence = trimmed(req.evidence);
  if (evidence.size() > kHookTextMax) return http::clientError(400, "Bằng chứng tối đa 12 KiB");
  const std::string note = trimmed(req.note);
  const std::string result = trimmed(req.result);
  if (note.size() > kHookNoteMax || result.size() > kHookTextMax)
    return http::clientError(400, "Note ≤2 KiB, result ≤12 KiB");
  const std::string& state = req.state;
  if (state != kTaskWorking && state != kTaskWaiting && state != kTaskDone && state != kTaskFailed)
    return http::clientError(400, "State không hợp lệ");
  // A finished task must say what came out, and a waiting or failed one why; a working report may
  // leave both blank.
  if ((state == kTaskDone && result.empty()) || ((state == kTaskWaiting || state == kTaskFailed) && note.empty()))
    return http::clientError(400, "Cần kết quả hoàn tất hoặc lý do chờ/lỗi");
  auto it = std::find_if(book.tasks.begin(), book.tasks.end(), [&req](const CoordinatorTask& t) { return t.id == req.id; });
  if (it == book.tasks.end()) return http::clientError(404, "Không tìm thấy việc");
  CoordinatorTask& t = *it;
  if (t.target.id != sid || !deps_.book->coordinatorValid(t.target))
    return http::clientError(403, "Chỉ đúng session nhận được báo kết quả");
  // The attempt number keeps a late report from attempt 1 from being taken as the answer to
  // attempt 2 after a rejection.
  if (t.reviewer) {
    if (req.attempt != t.attempt)
      return http::clientError(409, "Lượt thực thi đã đổi; đọc task và dùng --attempt hiện tại");
    // Once a result is under review or settled, the worker can no longer replace it. A task in
    // kTaskNeedsReview is closed only when its review_revision is above 0, as it is after the last
    // rejection; with 0 it still takes a report.
    if (reviewCoordinatorState(t.state) || t.state == kTaskDone || (t.state == kTaskNeedsReview && t.review_revision > 0))
      return http::clientError(409, "Kết quả đã chuyển sang nghiệm thu hoặc kết thúc");
    if (state == kTaskDone && evidence.empty())
      return http::clientError(400, "Việc có nghiệm thu cần --evidence-file cùng kết quả");
  }
  if (t.state == kTaskCancelled) return http::clientError(409, "Việc đã hủy trong sổ");
  if (t.state == kTaskDone || t.state == kTaskFailed) {
    // Repeating the final report is answered with 200 and changes nothing, so a worker that lost
    // the reply can send it again. Evidence is not part of the comparison.
    if (t.state == state && t.note == note && t.result == result) return hookWriteTask(ex, 200, hookWorkerView(t));
    return http::clientError(409, "Việc đã kết thúc");
  }
  // A rejected task goes back to queued, so this also holds the worker off until its next attempt
  // has been handed out.
  if (t.state == kTaskQueued) return http::clientError(409, "Việc chưa được giao vào lượt");
  const Time now = Time::now().utc();
  t.state = state;
  // The submission is logged under the current attempt and review_revision returns to 0, the value
  // no verdict may quote, so the reviewer cannot judge the result yet.
  if (t.reviewer && state == kTaskDone) {
    t.state = std::string(kTaskReviewQueued);
    t.review_revision = 0;
    t.reviews.push_back({t.attempt, "submitted", result, evidence, "", now});
  }
  t.evidence = evidence;
  t.note = note;
  t.result = result;
  // The revision goes up for every accepted report, even one that leaves the state unchanged, such
  // as working to working.
  ++t.revision;
  t.updated = now;
  if (Error e = deps_.book->saveCoordinators(book); !e.ok()) return http::internalError(e.message(), e);
  return hookWriteTask(ex, 200, hookWorkerView(t));
}

// Only the manager that assigned the task can cancel it, and only while its config still grants
// `assign`. The cancelled book is built apart from the one read and then handed on to be
// committed.
Error CoordinatorFeature::hookCancel(http::Exchange& ex, CoordinatorBook& book, const CoordinatorConfig& cfg) {
  const std::string& sid = cfg.session.id;
  if (!cfg.assign) return http::clientError(403, "Chưa cấp quyền giao việc nên không hủy được việc");
  CoordinatorCancelRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string id = trimmed(req.id);
  if (id.empty() || id.size() > kHookKeyMax) return http::clientError(400, "Cần mã việc ≤128 byte");
  auto it = std::find_if(book.tasks.begin(), book.tasks.end(), [&id](const CoordinatorTask& t) { return t.id == id; });
  if (it == book.tasks.end()) return http::clientError(404, "Không tìm thấy việc");
  if (it->manager.id != sid || !deps_.book->coordinatorValid(it->manager))
    return http::clientError(403, "Chỉ hủy được việc do chính session Điều phối này giao");
  const size_t index = static_cast<size_t>(it - book.tasks.begin());
  // The state before the cancel is copied now, because the commit needs it next to the new book.
  const std::string from = it->state;
  // Whether the task's state allows a cancel is decided in this call, and its error goes to the
  // caller unchanged.
  auto next = cancelCoordinatorTaskAt(book, index, coordinatorSessionCancelNote(sid, req.note), Time::now().utc());
  if (!next) return next.error();
  // Marks the cancelled task as seen in this coordinator's config, in the same new book, so both
  // changes are committed together.
  next->configs = coordinatorMarkSeen(std::move(next->configs), sid, next->tasks[index]);
  return commitCoordinatorCancel(ex, *next, index, from, "coordinator:" + sid);
}

// Records the reviewer's verdict: accepting ends the task, rejecting sends it back to the worker
// or, after the last attempt, to a person. A note and evidence are required for both decisions.
Error CoordinatorFeature::reviewCoordinatorTask(http::Exchange& ex, CoordinatorBook& book, const std::string& sid) {
  CoordinatorReviewRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string note = trimmed(req.note);
  const std::string evidence = trimmed(req.evidence);
  if ((req.decision != "accept" && req.decision != "reject") || note.empty() || note.size() > kHookNoteMax ||
      evidence.empty() || evidence.size() > kHookTextMax)
    return http::clientError(400, "Cần accept/reject, lý do ≤2 KiB và bằng chứng kiểm tra ≤12 KiB");
  auto it = std::find_if(book.tasks.begin(), book.tasks.end(), [&req](const CoordinatorTask& t) { return t.id == req.id; });
  if (it == book.tasks.end()) return http::clientError(404, "Không tìm thấy việc");
  CoordinatorTask& t = *it;
  if (!t.reviewer || t.reviewer->id != sid || !coordinatorReviewAllowed(book, t))
    return http::clientError(403, "Chỉ reviewer đúng danh tính và còn quyền được nghiệm thu");
  // The verdict must name the exact attempt and review round it judged, so one formed on an
  // earlier submission cannot settle a newer one. Zero is refused because a fresh submission
  // carries it before a round has been opened.
  if (req.attempt != t.attempt || req.review_revision != t.review_revision || req.review_revision == 0)
    return http::clientError(409, "Lượt hoặc phiên bản nghiệm thu đã đổi");
  if (t.state != kTaskReviewDispatching && t.state != kTaskReviewing && t.state != kTaskReviewWaiting)
    return http::clientError(409, "Việc không ở lượt nghiệm thu đang mở");
  const Time now = Time::now().utc();
  // Logged before the attempt number changes below, so the entry belongs to the attempt that was
  // judged.
  t.reviews.push_back({t.attempt, req.decision, "", evidence, note, now});
  if (req.decision == "accept") {
    t.state = std::string(kTaskDone);
    t.note = "Đã nghiệm thu: " + note;
  } else {
    // Keeps the reason and the reviewer's evidence together on the task, where the worker's view
    // still includes them.
    t.review_feedback = note + "\nBằng chứng kiểm tra:\n" + evidence;
    // Rejecting attempt 9 gives 9 < 10, so the task is queued as attempt 10. Rejecting attempt 10
    // starts no further one.
    if (t.attempt < kCoordinatorAttemptsMax) {
      ++t.attempt;
      t.review_revision = 0;
      t.state = std::string(kTaskQueued);
      t.note = "Reviewer yêu cầu sửa: " + note;
    } else {
      // Here review_revision keeps its value above 0, and that is what makes hookReport refuse
      // further reports on this task.
      t.state = std::string(kTaskNeedsReview);
      t.note = "Đã đủ 10 lượt; cần người vận hành xem lại. " + note;
    }
  }
  ++t.revision;
  t.updated = now;
  if (Error e = deps_.book->saveCoordinators(book); !e.ok()) return http::internalError(e.message(), e);
  return hookWriteTask(ex, 200, hookWorkerView(t));
}

}  // namespace tv::coord
