// The agents' proposal hook: a page written into the "_pending" queue of the
// vault that serves the calling session, never into a space the bot reads.
// With an operation, the quoted evidence is checked byte for byte against
// that operation's input and sent replies before anything is written.
#include <mutex>
#include <set>

#include "base/text.h"
#include "http/handler.h"
#include "kb/edit.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "kb/seed.h"
#include "kb/tree.h"
#include "knowledge/feature.h"
#include "knowledge/page_writes.h"
#include "session/hook_auth.h"
#include "store/operations.h"

namespace tv::knowledge {

namespace {

// Turns an agent's request into a page file under the pending space. The handler authenticates the
// session, ties any quoted evidence to an operation of that same session, checks the fields and
// picks the space the page is meant for. The id it builds is the page's future path behind the
// pending prefix, which handleKBReview later strips to find the destination. writeProposal
// resolves and publishes the page while the handler holds kb_write_mu_.
constexpr std::string_view kNotOurBatch = "Lô nguồn không thuộc cuộc chat này";
// The figures here are plain text, while kbEvidenceIn tests kKBEvidenceMin and kKBEvidenceMax; a
// change to those limits must be carried over by hand.
constexpr std::string_view kBadEvidence = "Evidence phải là đoạn nguyên văn 20–4000 byte trong lô nguồn";
// Repeats the marker after each newline so that evidence of several lines stays one Markdown
// quote: "a\nb" becomes "> a\n> b".
std::string quoted(std::string_view evidence) {
  std::string out = "> ";
  for (char c : evidence) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

constexpr std::string_view kQueuedNote = "đã vào hàng chờ, CHƯA vào kho — cần người duyệt trong app Knowledge Base";

}  // namespace

bool isKBKindFolder(std::string_view kind) {
  // The transparent comparator lets a string_view be looked up without building a string. The
  // match is exact, so the caller lowers the case first.
  static const std::set<std::string, std::less<>> kFolders = {"sources", "entities", "concepts", "topics",
                                                              "analyses"};
  return kFolders.contains(kind);
}

// Lengths are in bytes, and the search is exact: a changed space, letter case or line break makes
// the evidence fail.
bool kbEvidenceIn(std::string_view evidence, std::string_view material) {
  return evidence.size() >= kKBEvidenceMin && evidence.size() <= kKBEvidenceMax &&
         material.find(evidence) != std::string_view::npos;
}

std::string kbEvidenceSection(std::string_view label, std::string_view evidence) {
  return "\n\n## Nguồn đối chiếu\n\n" + std::string(label) + "\n\n" + quoted(evidence);
}

// A space must be both writable and read by the bot. "wiki" wins wherever it stands in the list,
// else the first that fits; null means none does. The pointer leads into v.spaces, so the vault
// must outlive it.
const kb::KBSpace* kbProposalSpace(const kb::KBVault& v) {
  const kb::KBSpace* first = nullptr;
  for (const kb::KBSpace& s : v.spaces) {
    if (!s.writable || !s.bot_reads) continue;
    if (s.name == "wiki") return &s;
    if (!first) first = &s;
  }
  return first;
}

Result<kb::KBVault> KnowledgeFeature::proposalVault(std::string_view project, std::string_view unavailable) {
  if (project.empty()) return kb::kbVaultNow(home_, *log_);
  auto p = deps_.project_by_ref(project);
  if (!p) return fail(http::clientError(kConflict, std::string(unavailable)));
  return deps_.vault_for_project(*p);
}

// Expects n.id to be set and the caller to hold kb_write_mu_. Stamping comes before serializing,
// so the file carries the stamped fields.
Error KnowledgeFeature::writeProposal(const kb::KBVault& v, kb::KBNode& n, std::string_view taken) {
  auto r = v.resolveForWrite(n.id);
  if (!r) return kbFail(r.error());
  const auto& [space, path] = *r;
  auto place = kb::kbPlaceFor(space, n.id, path);
  if (!place) return kbFail(place.error());
  // Answers a taken name before stamping. The no-replace write below covers a file that appears
  // after this test, with the same message.
  if (existsPath(path)) return http::clientError(kConflict, std::string(taken));
  if (Error e = kb::stampKBNode(n, nullptr, nullptr); !e.ok()) return http::internalError(e.message(), e);
  kbBeforeWrite();
  // Published without replacing: a file made meanwhile stays as it is.
  if (Error e = writePlaced(*place, kb::serializeKBNode(n), false); !e.ok()) return writeFailure(e, taken);
  return Error();
}

Error KnowledgeFeature::handleKBProposeHook(http::Exchange& ex) {
  if (!registry_) return http::clientError(kNotFound, "session not found");
  auto caller = session::authenticateSessionHook(ex, *registry_, "kb propose");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  KBProposeHookRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());

  std::string body = req.body;
  if (!req.operation_id.empty()) {
    // A lacking store, an unknown operation and an operation of another session get the same
    // reply, so the caller learns nothing about which it was.
    if (!st_) return http::clientError(403, std::string(kNotOurBatch));
    store::Operations ops(*st_);
    auto op = ops.Operation(req.operation_id);
    if (!op || op->sid != sid) return http::clientError(403, std::string(kNotOurBatch));
    auto material = operationReplyMaterial(ops, *op, "\n");
    if (!material) return http::internalError("Không đọc được chứng cứ của lô", material.error());
    if (!kbEvidenceIn(req.evidence, *material)) return http::clientError(kBadRequest, std::string(kBadEvidence));
    // The quote joins the body before the field check, so that check sees the body as it will be
    // stored.
    body += kbEvidenceSection("Lô " + req.operation_id, req.evidence);
  }

  kb::KBNodeRequest fields;
  fields.name = req.name;
  fields.kind = req.kind;
  fields.short_text = req.short_text;
  fields.body = std::move(body);
  fields.tags = req.tags;
  if (Error e = kb::kbCheckNodeFields(fields); !e.ok()) return http::clientError(kBadRequest, e.message());
  if (!kb::kbHasVisibleText(fields.body))
    return http::clientError(kBadRequest,
                             "thiếu body: một trang chỉ có tên thì người duyệt phải mở ra mới biết là rỗng");

  // Held in a local to the end of the handler because space below points into it.
  auto v = proposalVault(trimmed(caller->live->Project), "session project is unavailable");
  if (!v) return v.error();
  const kb::KBSpace* space = kbProposalSpace(*v);
  if (!space) return http::clientError(kConflict, "Kho chưa có phân hệ Bot đọc để nhận đề xuất");
  const std::string kind = kb::lowerText(fields.kind);
  // A known kind gets its own folder, as in "wiki/concepts"; another kind puts the page at the
  // root of the space. The page's own kind field keeps the spelling that was sent.
  const std::string folder = isKBKindFolder(kind) ? space->name + "/" + kind : space->name;
  auto file = kb::kbFileNameFor(fields.name);
  if (!file) return http::clientError(kBadRequest, file.error().message());
  const std::string target = kb::cleanPath(folder + "/" + *file);
  const std::string id = std::string(kb::kPendingSpace) + "/" + target;

  // Taken only once the request is checked and the id is built; it spans the existence test and
  // the write in writeProposal.
  std::lock_guard lock(kb_write_mu_);
  kb::KBNode n;
  n.id = id;
  // The pending prefix guarantees a slash, so the search cannot fail:
  // "_pending/wiki/concepts/x.md" gives "_pending/wiki/concepts".
  n.parent_id = id.substr(0, id.find_last_of('/'));
  n.name = fields.name;
  n.kind = fields.kind;
  n.short_line = fields.short_text;
  n.body = fields.body;
  n.tags = fields.tags;
  n.status = "proposed";
  n.lifecycle.sid = sid;
  // The source line tells the reviewer whether the evidence was matched against an operation, and
  // handleKBReview copies it into the body of an appended page.
  if (req.operation_id.empty()) {
    n.lifecycle.source = "Đề xuất từ Agent · cuộc chat #" + sid +
                         " (Agent cung cấp nội dung; chưa đối chiếu chứng cứ tự động)";
  } else {
    n.lifecycle.operation_id = req.operation_id;
    n.lifecycle.source = "Lô " + req.operation_id + " · chứng cứ nguyên văn đã đối chiếu với nhật ký lô";
  }
  const std::string taken = "đã có đề xuất cùng tên trong hàng chờ: " + target + " — không ghi đè";
  if (Error e = writeProposal(*v, n, taken); !e.ok()) return e;
  log_->info("kb: agent đề xuất trang", {{"sid", sid}, {"id", id}, {"target", target}});
  if (deps_.zalo_log) deps_.zalo_log("info", "", "kho tri thức: agent đề xuất \"" + n.name + "\" — chờ duyệt");
  ex.writeJSON(201, nlohmann::ordered_json{{"id", id}, {"note", kQueuedNote}, {"target", target}});
  return Error();
}

// Starts with the operation's input and adds the detail of each "reply_sent" event in the order
// the store returns them. The prefix goes before each reply, the first included, so a newline
// keeps input and replies on separate lines.
Result<std::string> operationReplyMaterial(store::Operations& ops, const store::Operation& op,
                                           std::string_view reply_prefix) {
  auto events = ops.OperationEvents(op.id);
  if (!events) return fail(events.error());
  std::string material = op.input;
  for (const store::OperationEvent& ev : *events) {
    if (ev.kind != "reply_sent") continue;
    material += reply_prefix;
    material += ev.detail;
  }
  return material;
}

}  // namespace tv::knowledge
