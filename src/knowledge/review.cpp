// Settling the proposal queue: the comparison of a page with the active
// pages the bot reads, and the review that turns a proposal into a page of
// its own (keep_both), into an addition to a page (append) or into that
// page's successor (replace). The review holds kbWriteMu from its first
// step to its reply; the comparison takes no lock.
#include <sys/stat.h>

#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"
#include "http/handler.h"
#include "kb/compare.h"
#include "kb/edit.h"
#include "kb/page.h"
#include "kb/paths.h"
#include "kb/wire.h"
#include "knowledge/feature.h"
#include "knowledge/page_writes.h"

namespace tv::knowledge {

namespace {

using ordered_json = nlohmann::ordered_json;

// Compares a page with the active ones and settles a proposal into an active page. The review
// reads the proposal and any target, checks both revisions, builds the result in memory, then
// resolves the place of the final id. It backs up a page about to be overwritten, writes, and
// removes the proposal last. A failure before the write therefore leaves the proposal queued, and
// a failed removal leaves both the new page and the proposal.
constexpr std::string_view kCompareNote =
    "So khớp chữ và chủ đề, không phải kết luận mâu thuẫn ngữ nghĩa. Đối chiếu nội dung, số liệu và phạm vi trước "
    "khi duyệt.";
constexpr std::string_view kReviewedNote = "Đã duyệt. Bản cũ được giữ khi bổ sung hoặc thay thế.";
constexpr std::string_view kNotRemovedNote = " Không dọn được đề xuất; kiểm tra hàng chờ trước khi duyệt lại.";
constexpr std::string_view kNotAProposal = "Chỉ duyệt đề xuất hợp lệ trong hàng chờ";
constexpr std::string_view kNotATarget = "Đích không phải tài liệu trong nguồn Bot đọc";
constexpr std::string_view kKeptTaken = "Đã có tài liệu đích; đọc lại hàng chờ";

ordered_json comparisonJSON(const kb::KBCompareResult& r) {
  ordered_json items = ordered_json::array();
  for (const kb::KBComparison& c : r.items)
    items.push_back({{"node", kb::kbNodeJSON(c.node)}, {"kind", c.kind}, {"score", c.score}});
  return items;
}

// A page of the vault read for a review: its place and what it holds.
struct ReviewPage {
  kb::KBSpace space;
  kb::KBPlace place;
  kb::KBNode node;
  // The file as it was read; kbBackup gets these bytes, not a page serialized anew.
  std::string bytes;
};

// The place of `id` for writing; the vault's refusal on failure.
Result<std::pair<kb::KBSpace, kb::KBPlace>> placeForWrite(const kb::KBVault& v, std::string_view id,
                                                          std::string* path_out = nullptr) {
  auto r = v.resolveForWrite(id);
  if (!r) return fail(kbFail(r.error()));
  auto place = kb::kbPlaceFor(r->first, id, r->second);
  if (!place) return fail(kbFail(place.error()));
  // Set only on success; callers use the path for the existence test, which the place alone does
  // not serve.
  if (path_out) *path_out = r->second;
  return std::pair{r->first, std::move(*place)};
}

// The page at the place, or nothing when it cannot be read or parsed.
std::optional<ReviewPage> readReviewPage(kb::KBSpace space, kb::KBPlace place) {
  std::string bytes;
  auto node = readPlacedNode(place, space, &bytes);
  if (!node || !node->parse_err.empty()) return std::nullopt;
  return ReviewPage{std::move(space), std::move(place), std::move(*node), std::move(bytes)};
}

// The id with its last segment's extension replaced by "-" + `tag` + ".md".
std::string keptBothID(std::string_view id, std::string_view tag) {
  const size_t slash = id.find_last_of('/');
  const size_t dot = id.find_last_of('.');
  std::string_view stem = id;
  // A dot counts only after the last slash. With the tag "ab12cd34", "wiki/note.md" becomes
  // "wiki/note-ab12cd34.md", and "wiki/v1.2/note" keeps its folder and becomes
  // "wiki/v1.2/note-ab12cd34.md".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) stem = id.substr(0, dot);
  return std::string(stem) + "-" + std::string(tag) + ".md";
}

}  // namespace

Error KnowledgeFeature::handleKBCompare(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string id = trimmed(ex.queryValue("id"));
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  struct stat st {};
  std::optional<kb::KBNode> page;
  // A missing file, a directory, a failed read and a parse error all leave page empty and end in
  // the one reply below.
  if (::stat(r->second.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    if (auto read = kb::readKBNode(id, r->second, r->first); read && read->parse_err.empty()) page = std::move(*read);
  if (!page) return http::clientError(kBadRequest, "Không đọc được đề xuất hợp lệ");
  const kb::KBCompareResult cmp = kb::kbCompare(*v, *page);
  ex.writeJSON(kOK, ordered_json{{"items", comparisonJSON(cmp)},
                                 {"note", kCompareNote},
                                 {"proposal", kb::kbNodeJSON(*page)},
                                 {"truncated", cmp.truncated}});
  return Error();
}

// Holding the lock throughout keeps the revision checks valid until the write against other
// holders of kb_write_mu_, such as handleKBProposeHook.
Error KnowledgeFeature::handleKBReview(http::Exchange& ex) {
  std::lock_guard lock(kb_write_mu_);
  KBReviewRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(kBadRequest, e.message());
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();

  auto from = placeForWrite(*v, req.id);
  if (!from) return from.error();
  std::optional<ReviewPage> proposal;
  if (from->first.name == kb::kPendingSpace) proposal = readReviewPage(from->first, from->second);
  if (!proposal) return http::clientError(kBadRequest, std::string(kNotAProposal));
  const kb::KBNode& prop = proposal->node;
  // An empty revision is refused too, so a client must name the exact version it read.
  if (req.revision.empty() || req.revision != prop.revision)
    return http::clientError(kConflict, "Đề xuất đã thay đổi; đọc lại trước khi duyệt");
  const std::string& action = req.action;
  if (action != "append" && action != "replace" && action != "keep_both")
    return http::clientError(kBadRequest, "Chọn bổ sung, thay thế hoặc giữ riêng");

  // Optional for keep_both alone. When given, it must lie in a space the bot reads and not in the
  // queue, and its revision must match like the proposal's.
  std::optional<ReviewPage> target;
  if (!req.target_id.empty()) {
    auto r = v->resolveForWrite(req.target_id);
    if (!r || !r->first.bot_reads || r->first.name == kb::kPendingSpace)
      return http::clientError(kBadRequest, std::string(kNotATarget));
    auto place = kb::kbPlaceFor(r->first, req.target_id, r->second);
    if (!place) return http::clientError(kBadRequest, std::string(kNotATarget));
    target = readReviewPage(r->first, std::move(*place));
    if (!target) return http::clientError(kBadRequest, "Không đọc được tài liệu đích");
    if (req.target_revision.empty() || req.target_revision != target->node.revision)
      return http::clientError(kConflict, "Tài liệu đích đã thay đổi; đối chiếu lại");
  }
  if (action != "keep_both" && !target)
    return http::clientError(kBadRequest, "Chọn tài liệu để bổ sung hoặc thay thế");
  auto scopes = kb::cleanKBScopes(req.scopes);
  if (!scopes) return http::clientError(kBadRequest, scopes.error().message());
  const std::string now = formatRFC3339(Time::now().utc());
  // Recovers the destination from the queue id: "_pending/wiki/concepts/x.md" becomes
  // "wiki/concepts/x.md". The view leads into prop.id, so the proposal must stay in place while it
  // is used.
  std::string_view plain = prop.id;
  if (plain.starts_with(kb::kPendingSpace)) plain.remove_prefix(kb::kPendingSpace.size());
  if (plain.starts_with("/")) plain.remove_prefix(1);
  if (plain.empty()) return http::clientError(kBadRequest, "Đề xuất không có đích");

  kb::KBNode page;
  std::string id;
  if (action == "keep_both") {
    if (!target) {
      // Without a target, a related page found by the comparison stops the review, so the reviewer
      // has to choose that page and set separate scopes.
      if (!kb::kbCompare(*v, prop).items.empty())
        return http::clientError(kConflict, "Có tài liệu liên quan. Chọn tài liệu để đối chiếu và phạm vi riêng "
                                            "trước khi giữ hai bản.");
    } else {
      // No scope may be common to both pages and neither may use "shared": "a" beside "b" passes,
      // while "a" beside "a" and "b" is refused.
      for (const std::string& mine : *scopes)
        for (const std::string& theirs : target->node.scopes)
          if (mine == "shared" || theirs == "shared" || mine == theirs)
            return http::clientError(kConflict, "Giữ hai bản cần phạm vi riêng không dùng shared. Chọn phạm vi "
                                                "khác với tài liệu đang có.");
    }
    page = prop;
    page.scopes = *scopes;
    id = std::string(plain);
    std::string path;
    auto at = placeForWrite(*v, id, &path);
    if (!at) return at.error();
    // A taken name gets the first 8 characters of the proposal's revision as a suffix; the new
    // path is tested again before writing.
    if (existsPath(path)) id = keptBothID(id, std::string_view(prop.revision).substr(0, 8));
  } else {
    const kb::KBNode& cur = target->node;
    // Append and replace write to the target's own id, whatever path the proposal was queued
    // under.
    id = cur.id;
    if (action == "append") {
      // The target keeps its name, kind, tags and scopes; only its refs and body grow, with the
      // proposal's source noted at the end of the addition.
      page = cur;
      page.refs.insert(page.refs.end(), prop.refs.begin(), prop.refs.end());
      page.body = cur.body + "\n\n---\n\n## Bổ sung: " + prop.name + "\n\n" + prop.body +
                  "\n\nNguồn bổ sung: " + prop.lifecycle.source;
    } else {
      // Content comes from the proposal, while the creation time and scopes stay those of the
      // target. The old revision is recorded as superseded, and the scopes in the request are not
      // applied.
      page = prop;
      page.lifecycle.created_at = cur.lifecycle.created_at;
      page.scopes = cur.scopes;
      page.lifecycle.supersedes = cur.revision;
    }
    // The combined page is checked anew, since joined bodies and refs can be larger than either
    // page had alone.
    kb::KBNodeRequest fields;
    fields.name = page.name;
    fields.kind = page.kind;
    fields.short_text = page.short_line;
    fields.body = page.body;
    fields.tags = page.tags;
    fields.refs = page.refs;
    fields.scopes = page.scopes;
    if (Error e = kb::kbCheckNodeFields(fields); !e.ok()) return http::clientError(kBadRequest, e.message());
  }
  page.status = "active";
  page.lifecycle.updated_at = now;
  page.lifecycle.reviewed_at = now;

  std::string path;
  // Resolved again because the id was settled only above and may differ from the ones resolved
  // earlier.
  auto to = placeForWrite(*v, id, &path);
  if (!to) return to.error();
  const bool keep_both = action == "keep_both";
  if (keep_both && existsPath(path)) return http::clientError(kConflict, std::string(kKeptTaken));
  page.id = id;
  page.parent_id = parentOfID(id);
  // Serialized once, so the file written and the revision in the reply come from the same bytes.
  const std::string bytes = kb::serializeKBNode(page);
  kbBeforeWrite();
  // The backup comes before the overwrite, and its failure ends the review with the target
  // untouched.
  if (!keep_both)
    if (Error e = kbBackup(id, *v, target->bytes); !e.ok()) return e;
  // A page of its own never replaces one that appeared since the test above.
  if (Error e = writePlaced(to->second, bytes, !keep_both); !e.ok())
    return writeFailure(e, keep_both ? kKeptTaken : std::string_view());

  std::string note(kReviewedNote);
  // By now the page is written, so a failed removal does not turn the reply into an error; it adds
  // a warning to the note and the log.
  Error removed;
  if (auto dir = kb::kbOpenPlaceFolder(proposal->place, false); !dir) {
    removed = dir.error();
  } else {
    removed = platform::removeFileAt(*dir, proposal->place.name);
  }
  if (!removed.ok()) {
    note += kNotRemovedNote;
    log_->warn("kb: duyệt xong nhưng không dọn được hàng chờ", {{"id", prop.id}, {"err", removed.message()}});
  }
  log_->info("kb: duyệt đề xuất", {{"from", prop.id}, {"to", id}, {"action", action}});
  // Parsing the written bytes gives the client the new revision without reading the file back.
  ex.writeJSON(kOK, ordered_json{{"id", id}, {"note", note}, {"revision", kb::parseKBNode(id, bytes).revision}});
  return Error();
}

}  // namespace tv::knowledge
