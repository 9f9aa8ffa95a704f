// Read evidence of what reached a chat, and the dry-run knowledge check.
#include <openssl/sha.h>
#include <sys/stat.h>

#include "base/text.h"
#include "http/handler.h"
#include "kb/paths.h"
#include "kb/retrieve.h"
#include "knowledge/feature.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::knowledge {

namespace {

// Turns a retrieval audit into a record of what a chat was given. readSnapshot does this for the
// query hook, for a Zalo batch delivery and for the check; the first two hand the record to
// saveKBRead, while the check only returns it in its reply. handleKBReads lists a session's saved
// records. handleKBCheck runs the chat's lookup on a trial question and tells whether an expected
// page was among the passages.
constexpr std::string_view kCheckNote =
    "Dùng cùng bộ tra và nguồn session, với các scope trên. Quy tắc Bot có scope bổ sung cần nhập cùng scope để đối "
    "chiếu đúng. Đây là phép thử, không phải lượt Agent đã dùng.";

// The digest is raw bytes that may include zeros, so its length is passed explicitly.
std::string readsSha256Hex(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// Both exist and are the same file.
bool readsSameFile(const std::string& a, const std::string& b) {
  // Device and inode together identify a file, and stat follows links, so two spellings of a path
  // or a link and its target count as the same.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The delivered text decides which excerpts are marked included; when it is empty, none are.
store::KBRead readSnapshot(const kb::KBZcaAudit& audit, std::string_view sid, std::string_view project,
                           std::string_view operation_id, std::string_view channel, std::string_view delivery,
                           std::string_view delivered) {
  store::KBRead r;
  r.reason = audit.note.empty() ? audit.detail() : audit.note;
  // An audit without a time gets the current one in UTC.
  r.created_at = audit.at.isZero() ? Time::now().utc() : audit.at;
  r.sid = std::string(sid);
  r.project = std::string(project);
  r.operation_id = std::string(operation_id);
  r.channel = std::string(channel);
  r.delivery = std::string(delivery);
  r.outcome = audit.outcome;
  if (!audit.terms.empty()) r.terms = audit.terms;
  if (!audit.roots.empty()) r.roots = audit.roots;
  r.unreachable = audit.unreachable;
  for (const kb::Passage& p : audit.passages) {
    store::KBExcerpt e;
    e.path = p.file;
    e.text = p.text;
    e.warning = p.warn;
    e.sha256 = readsSha256Hex(p.text);
    // Each passage is rendered alone and searched for in the delivered text. This holds only while
    // renderRetrieved gives a passage the same bytes alone as within a block; a passage cut short
    // on delivery counts as not included.
    e.included = !delivered.empty() && delivered.find(kb::renderRetrieved({p})) != std::string_view::npos;
    r.excerpts.push_back(std::move(e));
  }
  return r;
}

// A failed save is logged and goes no further, so the answer to the chat does not depend on it.
void KnowledgeFeature::saveKBRead(const store::KBRead& read) {
  if (!st_) return;
  if (Error e = store::KbReads(*st_).SaveKBRead(read); !e.ok())
    log_->warn("kb: không lưu được bằng chứng tra cứu",
               {kv("sid", read.sid), kv("operation", read.operation_id), kv("err", e)});
}

void KnowledgeFeature::recordZaloKBDelivery(std::string_view batch_id, std::string_view delivery,
                                            std::string_view delivered, const kb::KBZcaAudit& audit) {
  if (!st_) return;
  // The operation id is derived from the batch id. A batch without a stored operation leaves no
  // record, since the session and project come from that operation.
  auto op = store::Operations(*st_).Operation(store::OperationID("zalo_batch", batch_id));
  if (!op) return;
  saveKBRead(readSnapshot(audit, op->sid, op->project, op->id, "zalo_batch", delivery, delivered));
}

Error KnowledgeFeature::handleKBReads(http::Exchange& ex) {
  if (!st_) return http::statusError(kUnavailable, "chưa có kho dữ liệu");
  const std::string sid = trimmed(ex.queryValue("sid"));
  if (sid.empty()) return http::clientError(kBadRequest, "chọn cuộc chat trước khi xem lịch sử KB");
  // Looked up first so that an unknown session gives not found instead of an empty list that looks
  // like a chat without reads.
  if (auto row = store::Sessions(*st_).Session(sid); !row) {
    if (row.error().is(store::ErrNotFound)) return http::clientError(kNotFound, "không thấy cuộc chat");
    return http::internalError("không đọc được cuộc chat", row.error());
  }
  auto reads = store::KbReads(*st_).KBReads(sid, "");
  if (!reads) return http::internalError("không đọc được bằng chứng KB", reads.error());
  nlohmann::ordered_json reply;
  reply["reads"] = ipc::toJSON(*reads);
  ex.writeJSON(kOK, reply);
  return Error();
}

Error KnowledgeFeature::handleKBCheck(http::Exchange& ex) {
  KBCheckRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  // The size is in bytes. A longer question is refused here, while answerZcaKBQuery clips it to
  // the same maximum.
  if (trimSpace(req.question).empty() || req.question.size() > kKBBatchTextMax)
    return http::clientError(kBadRequest, "Nhập câu hỏi không quá 4096 byte");
  const std::string sid = trimmed(req.sid);
  if (!st_ || !store::Sessions(*st_).Session(sid)) return http::clientError(kNotFound, "Chọn cuộc chat đích hợp lệ");
  auto scopes = kb::cleanKBScopes(req.scopes);
  if (!scopes) return http::clientError(kBadRequest, scopes.error().message());
  const std::string project = sessionProject(sid);

  std::string expected_file;
  if (!req.expected.empty()) {
    auto vault = deps_.vault_for_request(ex);
    if (!vault) return vault.error();
    // Unless company=1 is given, the project being viewed must be the session's own. With neither
    // a project in the query nor one on the session there is nothing to compare.
    if (ex.queryValue("company") != "1") {
      const std::string ref = trimmed(ex.queryValue("project"));
      if (!ref.empty() || !project.empty()) {
        auto p = deps_.project_by_ref(ref);
        if (!p || p->name != project)
          return http::clientError(kConflict, "Tài liệu đang xem thuộc dự án khác với cuộc chat");
      }
    }
    auto page = vault->resolve(req.expected);
    if (!page || !page->first.bot_reads)
      return http::clientError(kBadRequest, "Tài liệu mong đợi không thuộc nguồn Bot đọc");
    // With a null buffer realpath allocates the result, hence the free below. It returns null for
    // a path that does not resolve; the cleaned path is used then, and free accepts the null.
    char* real = ::realpath(page->second.c_str(), nullptr);
    expected_file = real ? std::string(real) : kb::cleanPath(page->second);
    ::free(real);
  }

  KBScope scope = zcaKBScope(sid);
  auto [block, audit] = kbZcaBlockWithAudit(scope.roots, req.question, scope.source_line, *scopes, false);
  if (!scope.unreachable.empty()) {
    audit.outcome = kb::kKBUnreachable;
    audit.unreachable = scope.unreachable;
  }
  bool matched = false;
  // Compares files rather than text, so one passage from the expected page is enough.
  if (!expected_file.empty())
    for (const kb::Passage& p : audit.passages) matched = matched || readsSameFile(p.file, expected_file);
  if (scope.roots.empty() && scope.unreachable.empty() && customWithoutSources(sid))
    audit.note = std::string(kKBNoKnowledgeNote);

  nlohmann::ordered_json reply;
  // An empty delivered text marks each excerpt as not included, as nothing was sent.
  reply["read"] = ipc::toJSON(readSnapshot(audit, sid, project, "", "check", "preview", ""));
  reply["expected"] = req.expected;
  reply["matched_expected"] = matched;
  reply["scopes"] = *scopes;
  reply["note"] = kCheckNote;
  ex.writeJSON(kOK, reply);
  return Error();
}

}  // namespace tv::knowledge
