// The write side of the knowledge-base API: creating, rewriting, deleting
// and changing the status of pages, approval of proposals included. Every
// route holds kbWriteMu from its first step to its last; the vault's checks
// come first, then every read and write goes through descriptors along the
// page's confined place (kb/edit.h).
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "http/handler.h"
#include "kb/edit.h"
#include "kb/history.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "kb/wire.h"
#include "knowledge/feature.h"
#include "knowledge/page_writes.h"

namespace tv::knowledge {

namespace {

// Pages are small; the limit only keeps a huge file from exhausting memory.
constexpr size_t kKBEditReadMax = 64u << 20;

// Copies just the content fields. Status, scopes, lifecycle, extra and the space flags stay at
// their defaults, and the caller has to set those that matter before it serializes the node.
kb::KBNode nodeFromRequest(const kb::KBNodeRequest& req, std::string id, std::string parent_id) {
  kb::KBNode n;
  n.id = std::move(id);
  n.parent_id = std::move(parent_id);
  n.name = req.name;
  n.kind = req.kind;
  n.short_line = req.short_text;
  n.body = req.body;
  n.tags = req.tags;
  n.refs = req.refs;
  return n;
}

}  // namespace

// "a/b/c.md" gives "a/b"; an id without a slash gives an empty string.
std::string parentOfID(std::string_view id) {
  size_t slash = id.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(id.substr(0, slash));
}

// The page under `id` read along its place, with its space's flags.
Result<kb::KBNode> readPlacedNode(const kb::KBPlace& place, const kb::KBSpace& space, std::string* bytes_out) {
  // Going through the place, not a path string, keeps the read on the same confined route that the
  // later write takes.
  auto bytes = kb::kbReadPlaced(place, kKBEditReadMax);
  if (!bytes) return fail(bytes.error());
  kb::KBNode n = kb::parseKBNode(place.id, *bytes);
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  // Handed over only after parsing, because the move empties the buffer. bytes_out may be null,
  // and it is left untouched when the read fails.
  if (bytes_out) *bytes_out = std::move(*bytes);
  return n;
}

namespace {

// An existing page checked for writing, read along its place.
struct PlacedPage {
  // Held by value, so the struct does not depend on the resolve result it was built from.
  kb::KBSpace space;
  kb::KBPlace place;
  kb::KBNode node;
  std::string bytes;  // the file as read
};

// The shared first half of a rewrite and a status change: permission, then place, then content.
// Its errors are already HTTP errors, so callers return them without another kbFail.
Result<PlacedPage> placedPageForWrite(const kb::KBVault& v, const std::string& id) {
  auto r = v.resolveForWrite(id);
  if (!r) return fail(kbFail(r.error()));
  auto place = kb::kbPlaceFor(r->first, id, r->second);
  if (!place) return fail(kbFail(place.error()));
  PlacedPage out{r->first, std::move(*place), {}, {}};
  auto node = readPlacedNode(out.place, out.space, &out.bytes);
  if (!node) {
    // A place that leads outside the vault keeps its own reply; other read failures are reported
    // as not found.
    if (node.error().is(kb::errKBOutside)) return fail(kbFail(node.error()));
    return fail(http::clientError(kNotFound, node.error().message()));
  }
  out.node = std::move(*node);
  return out;
}

}  // namespace

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failed lstat
// counts as absent, which makes this an early check and not the final word: a create still relies
// on the non-replacing write.
bool existsPath(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Only a caller that passes a conflict text gets a 409 for EEXIST. Rewrites pass an empty one, so
// for them EEXIST ends as an internal error like any other write failure.
Error writeFailure(const Error& e, std::string_view conflict, std::string_view prefix) {
  if (e.is(kb::errKBOutside)) return kbFail(e);
  if (!conflict.empty() && errnoOf(e) == EEXIST) return http::clientError(kConflict, std::string(conflict));
  return http::internalError(std::string(prefix) + e.message(), e);
}

// Writes by folder descriptor and file name, so dir has to stay open until the write returns. With
// replace false, a name already in use must fail with EEXIST, which writeFailure turns into the
// conflict reply.
Error writePlaced(const kb::KBPlace& place, std::string_view bytes, bool replace) {
  auto dir = kb::kbOpenPlaceFolder(place, true);
  if (!dir) return dir.error();
  const std::string label = kb::kbPlaceLabel(place);
  return replace ? kb::writeKBFileAtomicAt(dir->get(), label, place.name, bytes)
                 : kb::writeKBFileNewAt(dir->get(), label, place.name, bytes);
}

// Runs the hook, if one is set, after a handler's checks and before it touches the disk. Keep the
// calls at that point: it is the gap in which a page can still change by hand.
void KnowledgeFeature::kbBeforeWrite() {
  if (kb_write_seam_) kb_write_seam_();
}

// Saves the bytes the request was checked against instead of reading the file again. Callers stop
// when this fails, so no page is replaced without a saved copy. It also means that a page longer
// than kKBMaxPageBytes cannot be rewritten in place.
Error KnowledgeFeature::kbBackup(std::string_view id, const kb::KBVault& v, std::string_view bytes) {
  Error e = bytes.size() > static_cast<size_t>(kb::kKBMaxPageBytes)
                ? Error("bản cũ không phải tài liệu có kích thước hợp lệ")
                : kb::backupKBBytes(home_, id, v, bytes, *log_);
  if (!e.ok()) return http::internalError("Không lưu được bản cũ: " + e.message(), e);
  return Error();
}

Error KnowledgeFeature::handleKBNodeCreate(http::Exchange& ex) {
  std::lock_guard lock(kb_write_mu_);
  kb::KBNodeRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string parent = trimmed(req.parent_id);
  if (parent.empty()) return http::clientError(kBadRequest, "thiếu parent_id: trang mới phải nằm dưới một nhánh");
  // *req.scopes is read further down without a test, so this check has to leave scopes set
  // whenever it succeeds.
  if (Error e = kb::kbCheckNodeFields(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto file = kb::kbFileNameFor(req.name);
  if (!file) return http::clientError(kBadRequest, file.error().message());
  // The id comes from the parent and the file name made from req.name: parent "a/b" and file
  // "x.md" give "a/b/x.md". The checks that follow work on this full id, not on the parent.
  const std::string id = kb::cleanPath(parent + "/" + *file);
  auto r = v->resolveForWrite(id);
  if (!r) return kbFail(r.error());
  const auto& [space, path] = *r;
  auto place = kb::kbPlaceFor(space, id, path);
  if (!place) return kbFail(place.error());
  const std::string taken = "đã có trang " + id + " — sửa nó thay vì tạo lại";
  // Gives the conflict early. The write below can still meet a file created since, and answers
  // with the same text.
  if (existsPath(path)) return http::clientError(kConflict, taken);
  const bool queue = space.name == kb::kPendingSpace;
  // An empty status means active. In the queue, whatever was sent is stored as proposed, so
  // "active" cannot skip approval; outside the queue, "proposed" is refused.
  std::string status = req.status.empty() ? "active" : req.status;
  if (status == "proposed" && !queue) return http::clientError(kBadRequest, "Đề xuất phải nằm trong hàng chờ");
  kb::KBNode n = nodeFromRequest(req, id, parent);
  n.status = queue ? "proposed" : status;
  n.scopes = *req.scopes;
  // The null stands for the earlier lifecycle, which a new page does not have.
  if (Error e = kb::stampKBNode(n, nullptr, req.lifecycle ? &*req.lifecycle : nullptr); !e.ok())
    return http::clientError(kBadRequest, e.message());
  kbBeforeWrite();
  // Published without replacing: a page made meanwhile by hand is kept.
  if (Error e = writePlaced(*place, kb::serializeKBNode(n), false); !e.ok()) return writeFailure(e, taken);
  log_->info("kb: tạo trang", {{"id", id}, {"space", space.name}});
  // Set after the page is serialized: the flags belong to the space and are needed only for the
  // reply.
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  ex.writeJSON(201, kb::kbNodeJSON(n));
  return Error();
}

Error KnowledgeFeature::handleKBNodeUpdate(http::Exchange& ex) {
  std::lock_guard lock(kb_write_mu_);
  const std::string id = ex.pathValue("id");
  kb::KBNodeRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  // Noted before kbCheckNodeFields gets the request, so that later code goes by what the client
  // sent. Without it, a rewrite that leaves scopes out could lose the page's own.
  const bool carried_scopes = req.scopes.has_value();
  if (Error e = kb::kbCheckNodeFields(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  auto found = placedPageForWrite(*v, id);
  if (!found) return found.error();
  const kb::KBSpace& space = found->space;
  const kb::KBNode* cur = &found->node;
  // The check applies only when the client sends a revision; an empty one means the rewrite goes
  // ahead whatever the page now holds.
  if (!req.revision.empty() && req.revision != cur->revision)
    return http::clientError(kConflict, "Tài liệu đã thay đổi; đọc lại trước khi lưu.");
  // An empty status keeps the current one. In the queue the result is forced to proposed.
  // Elsewhere proposed is refused, even when it comes from the stored page and not from the
  // request.
  std::string status = req.status.empty() ? cur->status : req.status;
  if (space.name == kb::kPendingSpace) {
    status = "proposed";
  } else if (status == "proposed") {
    return http::clientError(kBadRequest, "Không chuyển trang trong kho thành chờ duyệt tại chỗ");
  }
  // The id comes from the request path, so a new name changes the page's name field but does not
  // move the file, and parent_id in the request is ignored.
  kb::KBNode n = nodeFromRequest(req, id, parentOfID(id));
  n.status = status;
  n.scopes = carried_scopes ? *req.scopes : cur->scopes;
  // A request has no field for extra, so without this line a rewrite would drop it from the page.
  n.extra = cur->extra;
  if (Error e = kb::stampKBNode(n, &cur->lifecycle, req.lifecycle ? &*req.lifecycle : nullptr); !e.ok())
    return http::clientError(kBadRequest, e.message());
  kbBeforeWrite();
  // The backup must come before the write, and a failure here leaves the page as it was.
  if (Error e = kbBackup(id, *v, found->bytes); !e.ok()) return e;
  if (Error e = writePlaced(found->place, kb::serializeKBNode(n), true); !e.ok()) return writeFailure(e, "");
  log_->info("kb: sửa trang", {{"id", id}, {"space", space.name}});
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  ex.writeJSON(kOK, kb::kbNodeJSON(n));
  return Error();
}

Error KnowledgeFeature::handleKBNodeDelete(http::Exchange& ex) {
  std::lock_guard lock(kb_write_mu_);
  const std::string id = ex.pathValue("id");
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  // Uses resolve and not resolveForWrite, so the writable test has to be made here. The error is
  // wrapped around errKBReadOnly so that kbFail still recognises it and answers 403.
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  const auto& [space, path] = *r;
  if (!space.writable)
    return kbFail(Error::withCause(fmt::format("{}: {}", kb::errKBReadOnly, space.name), kb::errKBReadOnly));
  if (!existsPath(path)) return http::clientError(kNotFound, "không thấy " + id);
  // Both sides are cleaned so that two spellings of the same folder compare equal; a space's root
  // must not be removed even when it is empty.
  if (kb::cleanPath(path) == kb::cleanPath(space.dir)) return http::clientError(kBadRequest, "không xoá được gốc phân hệ");
  auto place = kb::kbPlaceFor(space, id, path);
  if (!place) return kbFail(place.error());
  kbBeforeWrite();
  auto dir = kb::kbOpenPlaceFolder(*place, false);
  if (!dir) return writeFailure(dir.error(), "", "xoá: ");
  // Looked up again through the open folder, since the entry may have gone after the first check;
  // this result decides between folder and page.
  auto st = platform::statAt(*dir, place->name);
  if (!st) {
    if (errnoOf(st.error()) == ENOENT) return http::clientError(kNotFound, "không thấy " + id);
    return http::internalError("xoá: " + st.error().message(), st.error());
  }
  if (S_ISDIR(st->st_mode)) {
    // Removing a directory works only when it is empty, so nothing below it is ever deleted along
    // with it. Any failure here is reported as a branch that still has content.
    if (Error e = platform::removeDirAt(*dir, place->name); !e.ok())
      return http::clientError(kConflict, "nhánh còn nội dung — xoá các trang bên trong trước");
    log_->info("kb: xoá nhánh rỗng", {{"id", id}});
  } else {
    if (Error e = platform::removeFileAt(*dir, place->name); !e.ok())
      return http::internalError("xoá: " + e.message(), e);
    log_->info("kb: xoá trang", {{"id", id}, {"space", space.name}});
  }
  ex.writeEmpty(204);
  return Error();
}

Error KnowledgeFeature::handleKBNodeStatus(http::Exchange& ex) {
  std::lock_guard lock(kb_write_mu_);
  const std::string id = ex.pathValue("id");
  kb::KBStatusRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  // Trimmed and lowercased before the comparison, so " Active " is accepted as active.
  const std::string status = kb::lowerText(trimSpace(req.status));
  if (status != "draft" && status != "active" && status != "archived" && status != "proposed")
    return http::clientError(kBadRequest, "status không hợp lệ");
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  auto found = placedPageForWrite(*v, id);
  if (!found) return found.error();
  const kb::KBSpace& space = found->space;
  const kb::KBNode* page = &found->node;
  // In the queue a status change means something else: active starts the approval, proposed
  // returns the page unchanged, and draft or archived is refused.
  if (space.name == kb::kPendingSpace) {
    if (status == "active") return approveKBProposal(ex, *v, found->place, *page);
    if (status != "proposed")
      return http::clientError(kBadRequest, "đề xuất chỉ có thể giữ proposed hoặc duyệt thành active");
    ex.writeJSON(kOK, kb::kbNodeJSON(*page));
    return Error();
  }
  if (status == "proposed")
    return http::clientError(kBadRequest, "trang đã nằm trong " + space.name +
                                              " nên bot đọc được rồi; hạ về chờ duyệt sẽ là một nhãn sai. Xoá "
                                              "trang nếu muốn nó ra khỏi kho.");
  // Nothing to change, so the page is returned without a write, a new stamp or a backup.
  if (status == page->status) {
    ex.writeJSON(kOK, kb::kbNodeJSON(*page));
    return Error();
  }
  // Starts from the whole stored page, so body, refs and extra are kept and only the status and
  // the stamp differ.
  kb::KBNode n = *page;
  n.status = status;
  if (Error e = kb::stampKBNode(n, &page->lifecycle, nullptr); !e.ok()) return http::internalError(e.message(), e);
  kbBeforeWrite();
  if (Error e = kbBackup(id, *v, found->bytes); !e.ok()) return e;
  if (Error e = writePlaced(found->place, kb::serializeKBNode(n), true); !e.ok()) return writeFailure(e, "");
  ex.writeJSON(kOK, kb::kbNodeJSON(n));
  return Error();
}

// Moves a proposal out of the queue to its real place: it writes the target first and then removes
// the original. It takes no lock itself and relies on handleKBNodeStatus holding kb_write_mu_, so
// any other caller must hold it too.
Error KnowledgeFeature::approveKBProposal(http::Exchange& ex, const kb::KBVault& v, const kb::KBPlace& from,
                                          const kb::KBNode& proposal) {
  // The target id is the queue id without its first part: with a queue named Q, "Q/a/b.md" becomes
  // "a/b.md". An id that is just the queue's name leaves nothing and is refused.
  std::string_view rest = from.id;
  if (rest.starts_with(kb::kPendingSpace)) rest.remove_prefix(kb::kPendingSpace.size());
  if (rest.starts_with("/")) rest.remove_prefix(1);
  const std::string target(rest);
  if (target.empty()) return http::clientError(kBadRequest, "đề xuất này không nói nó thuộc phân hệ nào");
  // The earlier write check covered the page in the queue; the target lies in another space and
  // needs its own.
  auto r = v.resolveForWrite(target);
  if (!r) return kbFail(r.error());
  const auto& [space, path] = *r;
  auto place = kb::kbPlaceFor(space, target, path);
  if (!place) return kbFail(place.error());
  const std::string taken = "đã có trang " + target +
                            " — mở nó ra và gộp tay, đừng để bản duyệt đè lên bản đang chạy";
  if (existsPath(path)) return http::clientError(kConflict, taken);
  // One time value serves both the stamp and reviewed_at, so the two cannot differ by the time
  // spent in between.
  const Time now = Time::now();
  kb::KBNode n = proposal;
  if (Error e = kb::stampKBNode(n, &proposal.lifecycle, nullptr, now); !e.ok())
    return http::internalError(e.message(), e);
  n.lifecycle.reviewed_at = formatRFC3339(now.utc());
  // The copy still carries the queue's id, parent and status, so all three are replaced before it
  // is serialized.
  n.id = target;
  n.parent_id = parentOfID(target);
  n.status = "active";
  kbBeforeWrite();
  // Approval never overwrites: a page that appeared at the target since the
  // check above stays, and so does the proposal.
  if (Error e = writePlaced(*place, kb::serializeKBNode(n), false); !e.ok())
    return writeFailure(e, taken, "ghi trang đã duyệt: ");
  // Removed only after the approved page is written, so a failure in between leaves two copies and
  // never none. A failed removal is logged as a warning and the approval still counts; the
  // proposal then stays in the queue.
  Error removed;
  if (auto dir = kb::kbOpenPlaceFolder(from, false); !dir) {
    removed = dir.error();
  } else {
    removed = platform::removeFileAt(*dir, from.name);
  }
  if (!removed.ok()) log_->warn("kb: duyệt xong nhưng không dọn được hàng chờ", {{"id", from.id}, {"err", removed.message()}});
  log_->info("kb: duyệt đề xuất", {{"from", from.id}, {"to", target}});
  // Read back from its new place, so the reply shows what was stored, with the target space's
  // flags instead of those copied from the queue.
  auto page = readPlacedNode(*place, space, nullptr);
  if (!page) return http::internalError(page.error().message(), page.error());
  ex.writeJSON(kOK, kb::kbNodeJSON(*page));
  return Error();
}

}  // namespace tv::knowledge
