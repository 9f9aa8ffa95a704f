// The read side of the knowledge-base API: spaces, folders, pages, subtrees,
// refs, search, filtered views and the proposal queue of the vault the
// request chooses. Nothing here locks or writes a page.
#include <sys/stat.h>

#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "kb/history.h"
#include "kb/page.h"
#include "kb/tree.h"
#include "kb/wire.h"
#include "knowledge/feature.h"

#include "http/handler.h"

namespace tv::knowledge {

using nlohmann::ordered_json;

// Turns an error of the kb layer into the HTTP reply, for the read and write handlers alike. It
// tests with is(), so an error wrapped around one of these causes, as handleKBNodeDelete makes, is
// matched too. A kb error without a case here is answered as a 500.
Error kbFail(const Error& e) {
  const std::string text = e.message();
  if (e.is(kb::errKBReadOnly))
    return http::clientError(
        403, text + " — persona và sổ tay nhận diện sửa ngoài app, có chủ đích: chúng lái mọi câu bot nói");
  if (e.is(kb::errKBRootMissing)) return http::clientError(kUnavailable, text);
  if (e.is(kb::errKBOutside) || e.is(kb::errKBBadID) || e.is(kb::errKBReservedName) || e.is(kb::errKBOnlyMD))
    return http::clientError(kBadRequest, text);
  if (e.is(kb::errKBNoVault)) return http::clientError(kUnavailable, text);
  return http::clientError(500, text);
}

namespace {

// The pointer leads into v.spaces, so it is good only while the vault lives and its list is
// unchanged. Names must match exactly, and null means no such space.
const kb::KBSpace* spaceNamed(const kb::KBVault& v, std::string_view name) {
  for (const kb::KBSpace& s : v.spaces)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

// Returns a pointer into v, so the caller has to keep the vault for as long as it uses the space.
// A missing name and an unknown one are both the client's error. The errors are already HTTP
// errors and can be returned as they are.
Result<const kb::KBSpace*> KnowledgeFeature::kbSpaceForQuery(const kb::KBVault& v, const http::Exchange& ex) {
  const std::string name = trimmed(ex.queryValue("space"));
  if (name.empty()) return fail(http::clientError(kBadRequest, "thiếu space"));
  const kb::KBSpace* s = spaceNamed(v, name);
  if (!s) return fail(http::clientError(kBadRequest, "không có phân hệ " + name));
  return s;
}

Error KnowledgeFeature::handleKBSpaces(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  ordered_json spaces = ordered_json::array();
  // Assumed true until one space other than the reference space is found to exist. If the
  // reference space alone exists, blind stays true and the reply carries config_hint.
  bool blind = true;
  for (const kb::KBSpace& s : v->spaces) {
    // The proposal queue is skipped before the test below, so it is neither listed nor counted as
    // something readable.
    if (s.name == kb::kPendingSpace) continue;
    // Each inner pair starts with a string, so the braces build an object and not an array of
    // arrays. Spaces whose folder does not exist are listed too, with exists false.
    spaces.push_back({{"name", s.name}, {"dir", s.dir}, {"writable", s.writable}, {"bot_reads", s.bot_reads},
                      {"exists", s.exists}});
    if (s.name != kb::kReferenceSpace && s.exists) blind = false;
  }
  ordered_json out;
  out["root"] = v->root;
  out["origin"] = v->origin;
  out["spaces"] = std::move(spaces);
  if (std::string note = v->noVaultNote(); !note.empty()) out["note"] = note;
  out["bot_blind"] = blind;
  if (blind)
    out["config_hint"] = "Chưa có phân hệ nào đọc được dưới " + v->root +
                         " — cắm ổ chứa nó, hoặc thêm trang đầu tiên để kho tự dựng.";
  // One snapshot feeds all the counters, and since gives the start time they are to be read
  // against.
  KBCoverage c = kb_stat_.snapshot();
  out["coverage"] = {{"served", c.served},   {"dry", c.dry},     {"noterms", c.noterms},
                     {"novault", c.novault}, {"turns", c.turns}, {"since", formatRFC3339Nano(started_.utc())}};
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBChildren(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  std::string id = trimmed(ex.queryValue("id"));
  // A space name also works as the id of that space's root, so either parameter can open a branch;
  // id wins when both are given.
  if (id.empty()) id = trimmed(ex.queryValue("space"));
  if (id.empty()) return http::clientError(kBadRequest, "thiếu id hoặc space");
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  auto kids = kb::kbReadChildren(r->first, id, r->second);
  if (!kids) return http::clientError(500, "đọc nhánh: " + kids.error().message());
  ordered_json out = ordered_json::object();
  kb::kbTruncatableJSON(*kids, out);
  // null says the folder is not there, while [] says it is there and has no rows.
  if (kids->missing) {
    out["nodes"] = nullptr;
  } else {
    ordered_json rows = ordered_json::array();
    for (const kb::KBNode& n : kids->nodes) rows.push_back(kb::kbNodeJSON(n));
    out["nodes"] = std::move(rows);
  }
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBNodeGet(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string id = trimmed(ex.queryValue("id"));
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  struct stat st {};
  // resolve does not prove that the file exists, hence this stat. Any failure of it, not just an
  // absent file, is answered as not found.
  if (::stat(r->second.c_str(), &st) != 0) return http::clientError(kNotFound, "không thấy " + id);
  if (S_ISDIR(st.st_mode)) return http::clientError(kBadRequest, id + " là một nhánh, không phải một trang");
  // Tested before the read, so an oversized file is never loaded. A page of exactly
  // kKBMaxPageBytes still passes.
  if (st.st_size > kb::kKBMaxPageBytes)
    return http::clientError(413, fmt::format("trang dài {} byte, quá mức đọc được trong app", st.st_size));
  auto page = kb::readKBNode(id, r->second, r->first);
  if (!page) return http::clientError(500, page.error().message());
  ex.writeJSON(kOK, kb::kbNodeJSON(*page));
  return Error();
}

Error KnowledgeFeature::handleKBSubtree(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string id = trimmed(ex.queryValue("id"));
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  const std::string raw = ex.queryValue("depth");
  // A depth that is missing or malformed falls back to the maximum instead of failing the request.
  // The whole text has to be a number: for "3x", from_chars stores 3 and stops at the x, so the
  // value must be put back to the maximum.
  int depth = kb::kKBMaxDepth;
  if (auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), depth);
      ec != std::errc() || p != raw.data() + raw.size())
    depth = kb::kKBMaxDepth;
  auto tree = kb::kbSubtree(r->first, id, r->second, depth);
  if (!tree) return http::clientError(500, "đọc cây: " + tree.error().message());
  ordered_json out = ordered_json::object();
  kb::kbTruncatableJSON(*tree, out);
  out["node"] = kb::kbSubtreeJSON(tree->node);
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBRefs(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string id = trimmed(ex.queryValue("id"));
  auto r = v->resolve(id);
  if (!r) return kbFail(r.error());
  // The page is read just for its refs list. A failed read is answered as not found here, whereas
  // handleKBNodeGet, which has already done a stat, reports a 500.
  auto page = kb::readKBNode(id, r->second, r->first);
  if (!page) return http::clientError(kNotFound, page.error().message());
  auto [rows, dangled] = kb::kbResolveRefs(*v, page->refs);
  ordered_json out = ordered_json::object();
  out["nodes"] = kb::kbNodesJSON(rows);
  if (dangled) out["dangled"] = dangled;
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBSearch(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  auto s = kbSpaceForQuery(*v, ex);
  if (!s) return s.error();
  ordered_json out = ordered_json::object();
  // A space whose folder is absent, such as one on an unmounted drive, is a normal reply with a
  // note and null hits, not an error.
  if (!kb::isDir((*s)->dir)) {
    out["note"] = "thư mục " + (*s)->dir + " chưa tồn tại";
    out["hits"] = nullptr;
    ex.writeJSON(kOK, out);
    return Error();
  }
  auto found = kb::kbSearch(**s, ex.queryValue("q"));
  if (!found) return http::clientError(500, "tìm: " + found.error().message());
  kb::kbTruncatableJSON(*found, out);
  // Starts as null, and the first push_back turns it into an array, so a search without matches
  // writes null.
  ordered_json hits = nullptr;
  for (const kb::KBTreeSearchHit& h : found->hits)
    hits.push_back({{"id", h.id}, {"name", h.name}, {"line", h.line}, {"text", h.text}});
  out["hits"] = std::move(hits);
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBView(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  auto s = kbSpaceForQuery(*v, ex);
  if (!s) return s.error();
  // Filled by position, so the order of these five values has to follow the field order of
  // KBViewFilter. The values are passed on untrimmed.
  kb::KBViewFilter f{ex.queryValue("review"), ex.queryValue("status"), ex.queryValue("kind"), ex.queryValue("tag"),
                     ex.queryValue("scope")};
  auto view = kb::kbView(**s, std::move(f));
  if (!view) return http::clientError(500, "đọc view: " + view.error().message());
  ordered_json out = ordered_json::object();
  kb::kbTruncatableJSON(*view, out);
  out["nodes"] = kb::kbNodesJSON(view->nodes);
  ex.writeJSON(kOK, out);
  return Error();
}

Error KnowledgeFeature::handleKBPending(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const kb::KBSpace* q = spaceNamed(*v, kb::kPendingSpace);
  // The queue is a space the vault itself should have, so its absence is reported as a server
  // error and not blamed on the request.
  if (!q) return http::clientError(500, "không có hàng chờ");
  // The space parameter is optional here, unlike in search and view; when it is absent, an empty
  // name is passed on.
  auto items = kb::kbReadPending(*q, trimmed(ex.queryValue("space")));
  if (!items) return http::clientError(500, "đọc hàng chờ: " + items.error().message());
  ordered_json out = ordered_json::object();
  kb::kbTruncatableJSON(*items, out);
  ordered_json list = nullptr;
  for (const kb::KBTreePendingItem& it : items->items) {
    // The target keys join the node's own object after its keys, the flat shape that KBPendingItem
    // describes. As in the search, the list stays null when the queue is empty.
    ordered_json j = kb::kbNodeJSON(it.node);
    j["target_id"] = it.target_id;
    j["target_space"] = it.target_space;
    list.push_back(std::move(j));
  }
  out["items"] = std::move(list);
  ex.writeJSON(kOK, out);
  return Error();
}

}  // namespace tv::knowledge

namespace tv::knowledge {

Error KnowledgeFeature::handleKBHistory(http::Exchange& ex) {
  auto v = deps_.vault_for_request(ex);
  if (!v) return v.error();
  const std::string id = ex.queryValue("id");
  // resolve serves only as a check of the id; the path it finds is dropped, and the versions are
  // looked up by id. There is no stat, so this handler does not itself require the page to exist
  // still.
  if (auto r = v->resolve(id); !r) return kbFail(r.error());
  auto versions = kb::kbHistoryVersions(home_, id, *v);
  if (!versions) return http::internalError("Không đọc được phiên bản cũ", versions.error());
  // Starts as an array, so a page without old versions gives [] and not null.
  ordered_json list = ordered_json::array();
  for (const kb::KBNode& n : *versions) list.push_back(kb::kbNodeJSON(n));
  ex.writeJSON(kOK, ordered_json{{"note", kb::kKBHistoryNote}, {"versions", std::move(list)}});
  return Error();
}

}  // namespace tv::knowledge
