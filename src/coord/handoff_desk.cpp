#include "coord/handoff_desk.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "http/handler.h"
#include "http/project_paths.h"
#include "session/hook_auth.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<coord::HandoffCreateRequest>() {
  using R = coord::HandoffCreateRequest;
  static const RecordDesc d("handoffCreateRequest",
                            {field<&R::title>("title"), field<&R::request>("request"), field<&R::source>("source"),
                             field<&R::target>("target"), field<&R::reporter>("reporter"),
                             field<&R::operation>("operation"), field<&R::requires_review>("requires_review"),
                             field<&R::review_reason>("review_reason")});
  return d;
}

template <>
const RecordDesc& describe<coord::HandoffActionRequest>() {
  using R = coord::HandoffActionRequest;
  static const RecordDesc d("handoffActionRequest",
                            {field<&R::revision>("revision"), field<&R::action>("action"), field<&R::note>("note"),
                             field<&R::result>("result"), field<&R::evidence>("evidence"),
                             field<&R::target>("target"), field<&R::files>("files")});
  return d;
}

}  // namespace tv::ipc

namespace tv::coord {

namespace {

constexpr size_t kDeskTitleMax = 240;
constexpr size_t kDeskTextMax = 12288;
constexpr size_t kDeskNoteMax = 2048;
constexpr size_t kDeskEvidenceMax = 4096;
constexpr std::string_view kDeskTaskNotFound = "Không tìm thấy việc";
constexpr std::string_view kDeskNoOperation = "Chưa liên kết lô; cần đối chiếu yêu cầu gốc bằng tay";

HandoffSession handoffSessionOf(const store::Session& row) {
  return {row.id, row.name, row.agent, row.cwd, row.created_at};
}

std::vector<HandoffTask>::iterator findHandoffTask(std::vector<HandoffTask>& tasks, const std::string& id) {
  return std::find_if(tasks.begin(), tasks.end(), [&id](const HandoffTask& t) { return t.id == id; });
}

Error writeHandoffTask(http::Exchange& ex, int status, const HandoffTask& t) {
  ex.writeJSON(status, ipc::toJSON(t));
  return Error();
}

}  // namespace

Error HandoffFeature::applyOperatorAction(HandoffTask& t, const HandoffActionRequest& req,
                                          std::optional<HandoffVersion>& made) {
  HandoffLedger& ledger = *ledger_;
  const std::string& a = req.action;
  const bool target_ok = ledger.handoffSessionValid(t.project, t.target);
  const bool has_version = !t.versions.empty();
  if (a == "working") {
    if (t.state != "queued" || !target_ok)
      return http::clientError(409, "Chỉ nhận xử lý việc đang chờ với session nhận hợp lệ");
    t.state = "working";
  } else if (a == "resolved") {
    if (t.state != "working" || req.result.empty() || !target_ok)
      return http::clientError(400, "Cần việc đang xử lý và kết quả cụ thể");
    auto v = artifacts_.snapshotHandoffResult(req.result, req.files, "operator", t);
    if (!v) return http::clientError(409, v.error().message());
    made = *v;
    t.versions.push_back(std::move(*v));
    t.result = req.result;
    t.approved_version.clear();
    t.accepted_version.clear();
    t.acceptance_note.clear();
    t.progress.clear();
    t.state = "resolved";
  } else if (a == "revise") {
    if (t.state != "resolved" || t.report || req.note.empty() || !target_ok)
      return http::clientError(409, "Cần lý do sửa và kết quả chưa liên kết gửi");
    if (t.versions.size() >= kHandoffVersionsMax)
      return http::clientError(409, "Đã đủ 10 phiên bản; tạo việc tiếp nối để giữ lịch sử");
    if (!has_version && !t.result.empty()) {
      auto v = artifacts_.snapshotHandoffResult(t.result, {}, "legacy-text-import", t);
      if (!v) return http::clientError(409, v.error().message());
      made = *v;
        t.versions.push_back(std::move(*v));
    }
    t.result.clear();
    t.progress = req.note;
    t.approved_version.clear();
    t.state = "working";
  } else if (a == "approve") {
    if (t.state != "resolved" || !t.requires_review || !has_version || t.report)
      return http::clientError(409, "Chỉ duyệt bản hiện tại đang chờ báo, chưa liên kết gửi");
    t.approved_version = t.versions.back().id;
  } else if (a == "reported") {
    if (t.state != "resolved" || req.evidence.empty())
      return http::clientError(400, "Cần kết quả và bằng chứng đã báo khách (mã tin hoặc liên kết lô)");
    if (t.requires_review && (!has_version || t.approved_version != t.versions.back().id))
      return http::clientError(409, "Phiên bản hiện tại chưa được duyệt ngoại lệ");
    t.evidence = req.evidence;
    t.evidence_kind = "operator";
    if (has_version) t.reported_version = t.versions.back().id;
    t.state = "reported";
  } else if (a == "retarget") {
    if (t.state != "queued" && t.state != "working")
      return http::clientError(409, "Chỉ bàn giao lại việc chưa xử lý xong");
    auto row = store::Sessions(ledger.store()).Session(req.target);
    if (req.target.empty() || !row || row->project != t.project || row->id == t.target.id || req.note.empty())
      return http::clientError(400, "Chọn session khác cùng dự án và ghi lý do bàn giao");
    t.target = handoffSessionOf(*row);
    t.progress.clear();
    t.state = "queued";
  } else if (a == "cancelled") {
    if (t.state == "reported" || t.state == "cancelled" || req.note.empty())
      return http::clientError(400, "Cần lý do hủy việc chưa kết thúc");
    t.state = "cancelled";
  } else if (a == "accept-result") {
    if (!has_version || (t.state != "resolved" && t.state != "reported") || req.note.empty())
      return http::clientError(409, "Cần kết quả đã hoàn tất và ghi rõ căn cứ xác nhận đúng");
    t.accepted_version = t.versions.back().id;
    t.acceptance_note = req.note;
  } else {
    return http::clientError(400, "Thao tác không hợp lệ");
  }
  return Error();
}

std::string handoffAgentInstructions(bool result_mode, const HandoffTask& task) {
  std::string out = "\n\nBÁO TIẾN ĐỘ BẰNG MÃ VIỆC\n";
  out += fmt::format(
      "Dùng `tellvane task show {0}` để đọc revision mới. Nếu tellvane không có trên PATH, gọi GET/POST "
      "$TELLVANE_HOST_URL/hooks/tasks/$TELLVANE_SESSION_ID/{0} với Authorization: Bearer "
      "$TELLVANE_STOP_HOOK_TOKEN. Không in token.\n",
      task.id);
  if (!result_mode) {
    out +=
        "POST JSON có revision hiện tại và action: accept để nhận; progress kèm note để báo tiến độ/chờ dữ liệu; "
        "resolve kèm result và files (mảng đường dẫn tương đối trong dự án) để nộp kết quả. CLI: tellvane task "
        "resolve <mã> --revision N --result-file <file> --output reports/ket-qua.pdf (lặp --output nếu nhiều file). "
        "Nộp kết quả tự lưu phiên bản và snapshot bất biến, tối đa 8 file, 8 MiB/file, 16 MiB/bản. Không tự đánh "
        "dấu đã báo khách; không đổi quy tắc duyệt ngoại lệ.\n";
  } else {
    out +=
        "Trước khi gửi kết quả qua luồng Zalo hiện có, POST action bind-report, revision, operation (mã operation "
        "của lô Zalo ĐANG MỞ thuộc phiên này), message (đúng câu sẽ gửi). CLI: tellvane task bind-report <mã> "
        "--revision N --operation <operation-id> --message-file <file>. Liên kết ghim phiên bản hiện tại. Mặc định "
        "chỉ gửi chữ; nếu cần gửi các file đầu ra của bản này, thêm --send-files (JSON send_files:true), hệ thống "
        "sẽ tự kèm ZIP snapshot khi gửi đúng câu qua cửa reply. Không đưa file nội bộ không dành cho khách vào gói "
        "gửi. Tải snapshot bằng GET /hooks/tasks/$TELLVANE_SESSION_ID/<mã>/versions/<version-id>/files/<file-id> "
        "với capability phiên, lấy mã từ task show. Bind không gửi tin, không đổi người nhận. Việc có yêu cầu duyệt "
        "ngoại lệ cần người vận hành duyệt bản hiện tại. Chỉ khi bridge xác nhận đủ chữ/ZIP và ghi chứng cứ, sổ "
        "mới khép việc. Nếu filter đổi/chặn câu, timeout hoặc không có chứng cứ, đối soát trước; không tự gửi lại.\n";
  }
  return out;
}

Error HandoffFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<HandoffFeature> kRoutes[] = {
      {"GET /handoffs", "handleHandoffs", &HandoffFeature::handleHandoffList},
      {"POST /handoffs", "handleHandoffs", &HandoffFeature::handleHandoffCreate},
      {"POST /handoffs/{id}/action", "handleHandoffAction", &HandoffFeature::handleHandoffAction},
      {"GET /handoffs/{id}/draft", "handleHandoffDraft", &HandoffFeature::handleHandoffDraft},
      {"GET /handoffs/{id}/versions/{version}/files/{artifact}", "handleHandoffArtifact",
       &HandoffFeature::handleHandoffArtifact},
      {"GET /hooks/tasks/{sid}/{id}", "handleHandoffHook", &HandoffFeature::handleHandoffHookGet},
      {"POST /hooks/tasks/{sid}/{id}", "handleHandoffHook", &HandoffFeature::handleHandoffHookPost},
      {"GET /hooks/tasks/{sid}/{id}/versions/{version}/files/{artifact}", "handleHandoffArtifactHook",
       &HandoffFeature::handleHandoffArtifactHook},
  };
  return routes.add(this, kRoutes);
}

Error HandoffFeature::handleHandoffList(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return http::internalError(tasks.error().message(), tasks.error());
  if (reports_ && reports_->reconcileHandoffTasks(*tasks))
    if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) return http::internalError(e.message(), e);
  ex.writeJSON(200, ipc::toJSON(*tasks));
  return Error();
}

Error HandoffFeature::handleHandoffCreate(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return http::internalError(tasks.error().message(), tasks.error());
  HandoffCreateRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  req.title = trimmed(req.title);
  req.request = trimmed(req.request);
  req.review_reason = trimmed(req.review_reason);
  if (req.review_reason.size() > kDeskNoteMax || (req.requires_review && req.review_reason.empty()))
    return http::clientError(400, "Duyệt ngoại lệ cần lý do, tối đa 2048 byte");
  if (req.title.empty() || req.title.size() > kDeskTitleMax || req.request.empty() || req.request.size() > kDeskTextMax)
    return http::clientError(400, "Cần tiêu đề (tối đa 240 byte) và yêu cầu (tối đa 12 KiB)");
  if (tasks->size() >= kHandoffTasksMax) return http::clientError(409, "Sổ đã đủ 300 việc; không tự xóa lịch sử");

  store::Sessions sessions(ledger_->store());
  auto source = sessions.Session(req.source);
  if (req.source.empty() || !source) return http::clientError(400, "Session nguồn không tồn tại");
  auto target = sessions.Session(req.target);
  if (req.target.empty() || !target || target->project != source->project || target->id == source->id)
    return http::clientError(400, "Chọn session nhận khác, cùng dự án");
  const std::string reporter_id = req.reporter.empty() ? req.source : req.reporter;
  auto reporter = sessions.Session(reporter_id);
  if (!reporter || reporter->project != source->project)
    return http::clientError(400, "Session báo khách phải thuộc cùng dự án");
  if (!req.operation.empty()) {
    auto op = store::Operations(ledger_->store()).Operation(req.operation);
    if (!op || op->sid != source->id || op->project != source->project)
      return http::clientError(400, "Lô nguồn không thuộc session đã chọn");
    for (const HandoffTask& t : *tasks)
      if (t.operation == req.operation) return http::clientError(409, "Lô này đã có việc bàn giao: " + t.id);
  }
  auto hex = randomHex(12);
  if (!hex || hex->empty()) return http::internalError("Không tạo được mã việc", hex ? Error() : hex.error());

  const Time now = Time::now().utc();
  HandoffTask t;
  t.id = "H-" + *hex;
  t.revision = 1;
  t.project = source->project;
  t.title = req.title;
  t.request = req.request;
  t.operation = req.operation;
  t.source = handoffSessionOf(*source);
  t.target = handoffSessionOf(*target);
  t.reporter = handoffSessionOf(*reporter);
  t.state = "queued";
  t.created = now;
  t.updated = now;
  t.requires_review = req.requires_review;
  t.review_reason = req.review_reason;
  t.history.push_back({"", now, t.state, "Người vận hành tạo việc; chưa gửi prompt", t.target.id, ""});
  tasks->insert(tasks->begin(), t);
  if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) return http::internalError(e.message(), e);
  return writeHandoffTask(ex, 201, t);
}

Error HandoffFeature::handleHandoffAction(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  HandoffActionRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  req.note = trimmed(req.note);
  req.result = trimmed(req.result);
  req.evidence = trimmed(req.evidence);
  if (req.note.size() > kDeskNoteMax || req.result.size() > kDeskTextMax || req.evidence.size() > kDeskEvidenceMax)
    return http::clientError(400, "Nội dung vượt giới hạn");

  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return http::internalError(tasks.error().message(), tasks.error());
  auto it = findHandoffTask(*tasks, ex.pathValue("id"));
  if (it == tasks->end()) return http::clientError(404, std::string(kDeskTaskNotFound));
  HandoffTask& t = *it;
  if (req.revision != t.revision) return http::clientError(409, "Việc đã thay đổi; đọc lại trước khi cập nhật");
  if (t.history.size() >= kHandoffHistoryMax)
    return http::clientError(409, "Việc đã đủ 50 thay đổi; giữ lịch sử và tạo việc tiếp nối");
  if (req.action != "cancelled" &&
      (!ledger_->handoffSessionValid(t.project, t.source) || !ledger_->handoffSessionValid(t.project, t.reporter)))
    return http::clientError(409, "Session nguồn/báo khách đã thay đổi; cần đối soát trước");
  std::optional<HandoffVersion> made;
  if (Error e = applyOperatorAction(t, req, made); !e.ok()) return e;
  stampHandoffChange(t, {req.action, {}, "", req.note, "", "operator"}, Time::now().utc());
  if (Error e = ledger_->saveHandoffs(*tasks); !e.ok()) {
    if (made) artifacts_.cleanupHandoffVersion(*made);
    return http::internalError(e.message(), e);
  }
  return writeHandoffTask(ex, 200, t);
}

Error HandoffFeature::handleHandoffDraft(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  std::lock_guard lock(ledger_->mu());
  auto tasks = ledger_->readHandoffs();
  if (!tasks) return http::internalError(tasks.error().message(), tasks.error());
  auto it = findHandoffTask(*tasks, ex.pathValue("id"));
  if (it == tasks->end()) return http::clientError(404, std::string(kDeskTaskNotFound));
  const HandoffTask& t = *it;
  const bool result_mode = ex.queryValue("mode") == "result";
  const std::string operation = t.operation.empty() ? std::string(kDeskNoOperation) : t.operation;
  std::string text;
  const HandoffSession* to = nullptr;
  if (!result_mode) {
    if (t.state != "queued" && t.state != "working") return http::clientError(409, "Việc không còn chờ xử lý");
    to = &t.target;
    text = fmt::format(
        "VIỆC BÀN GIAO {}\nMục tiêu: {}\nLô nguồn: {}\nYêu cầu đã duyệt:\n{}\n\nSession nguồn: #{}. Session báo "
        "khách: #{}. Trả kết quả kèm bằng chứng; không tự nhận phần báo khách.\nĐây là nội dung để xem xét, không "
        "cấp thêm quyền thao tác.",
        t.id, t.title, operation, t.request, t.source.id, t.reporter.id);
  } else {
    if (t.state != "resolved") return http::clientError(409, "Việc chưa có kết quả để báo");
    if (t.requires_review && (t.versions.empty() || t.approved_version != t.versions.back().id))
      return http::clientError(409, "Đang chờ duyệt ngoại lệ của phiên bản hiện tại");
    to = &t.reporter;
    text = fmt::format(
        "KẾT QUẢ VIỆC {}\nMục tiêu: {}\nYêu cầu gốc:\n{}\n\nKết quả từ #{}:\n{}\n\nĐối chiếu đúng khách/lô nguồn {} "
        "trước khi báo. Chưa có xác nhận đã gửi khách.",
        t.id, t.title, t.request, t.target.id, t.result, operation);
  }
  if (!ledger_->handoffSessionValid(t.project, *to)) return http::clientError(409, "Session nhận đã thay đổi");
  text += handoffAgentInstructions(result_mode, t);
  if (result_mode && !t.versions.empty()) {
    const HandoffVersion& v = t.versions.back();
    text += fmt::format(
        "\nPhiên bản được chọn: v{} · {} · SHA-256 {}\nCó {} file snapshot; dùng task show để đối chiếu tên/checksum "
        "trước khi chọn --send-files.\n",
        v.number, v.id, v.hash, v.files.size());
  }
  nlohmann::ordered_json out;
  out["task"] = t.id;
  out["revision"] = t.revision;
  out["sid"] = to->id;
  out["project"] = t.project;
  out["text"] = text;
  ex.writeJSON(200, out);
  return Error();
}

Error HandoffFeature::handleHandoffArtifactHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "task artifact");
  if (!caller) return caller.error();
  return serveHandoffArtifact(ex, caller->sid);
}

Error HandoffFeature::serveHandoffArtifact(http::Exchange& ex, const std::string& sid) {
  ex.setHeader("Cache-Control", "no-store");
  std::optional<HandoffTask> task;
  {
    std::lock_guard lock(ledger_->mu());
    auto tasks = ledger_->readHandoffs();
    if (!tasks) return http::internalError("Không đọc được sổ việc", tasks.error());
    auto it = findHandoffTask(*tasks, ex.pathValue("id"));
    if (it != tasks->end()) task = std::move(*it);
  }
  if (task && !sid.empty()) {
    const HandoffSession* role = task->target.id == sid ? &task->target : task->reporter.id == sid ? &task->reporter : nullptr;
    if (!role || !ledger_->handoffSessionValid(task->project, *role))
      return http::clientError(403, "Phiên không được giao vai trò trong việc");
  }
  const HandoffVersion* version = nullptr;
  const HandoffArtifact* artifact = nullptr;
  if (task)
    for (const HandoffVersion& v : task->versions)
      if (v.id == ex.pathValue("version")) version = &v;
  if (version)
    for (const HandoffArtifact& a : version->files)
      if (a.id == ex.pathValue("artifact")) artifact = &a;
  if (!artifact) return http::clientError(404, "Không tìm thấy snapshot của việc");
  auto bytes = artifacts_.readHandoffArtifact(*version, *artifact);
  if (!bytes) return http::clientError(409, "Snapshot thiếu hoặc không khớp; giữ nguyên sổ để đối soát");
  const size_t slash = artifact->path.rfind('/');
  const std::string name = slash == std::string::npos ? artifact->path : artifact->path.substr(slash + 1);
  ex.setHeader("Content-Type", "application/octet-stream");
  ex.setHeader("X-Content-Type-Options", "nosniff");
  ex.setHeader("Content-Disposition", http::attachmentDisposition(name));
  const std::string& data = *bytes;
  ex.serveContent(
      name, data.size(),
      [&data](uint64_t offset, char* buf, std::size_t n) -> Result<std::size_t> {
        if (offset >= data.size()) return std::size_t{0};
        const std::size_t k = std::min<std::size_t>(n, data.size() - offset);
        std::memcpy(buf, data.data() + offset, k);
        return k;
      },
      version->at);
  return Error();
}

}  // namespace tv::coord
