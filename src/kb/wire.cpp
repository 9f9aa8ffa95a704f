/*
 * Writes knowledge-base rows as ordered JSON and gives the codec the field lists of the request
 * and result records. Rows from the store go through kbNodeJSON, which kbSubtreeJSON and
 * kbNodesJSON call for each row, so a change of key or omission rule there reaches trees and lists
 * too. The describe specialisations cover the records of wire.h and the lifecycle block, each
 * handing back one shared description. Both halves spell the same key names by hand, so a key
 * renamed in one has to be renamed in the other.
 */
#include "kb/wire.h"

namespace tv::kb {

nlohmann::ordered_json kbNodeJSON(const KBNode& n) {
  nlohmann::ordered_json j;
  // Starts as an object, not the default null, so a row with no lifecycle values still writes
  // "lifecycle": {}.
  nlohmann::ordered_json lc = nlohmann::ordered_json::object();
  const KBLifecycle& l = n.lifecycle;
  // The first entry names std::pair and the bare braces after it take their type from it. The
  // pairs hold pointers into n, so no string is copied until it is known to be non-empty. With
  // only source set to "a", the result is {"source": "a"}.
  for (const auto& [key, value] :
       {std::pair{"created_at", &l.created_at}, {"updated_at", &l.updated_at}, {"reviewed_at", &l.reviewed_at},
        {"review_due", &l.review_due}, {"source", &l.source}, {"sid", &l.sid},
        {"operation_id", &l.operation_id}, {"supersedes", &l.supersedes}})
    if (!value->empty()) lc[key] = *value;
  j["lifecycle"] = std::move(lc);
  if (!n.revision.empty()) j["revision"] = n.revision;
  j["id"] = n.id;
  j["parent_id"] = n.parent_id;
  j["name"] = n.name;
  if (!n.kind.empty()) j["kind"] = n.kind;
  if (!n.short_line.empty()) j["short"] = n.short_line;
  if (!n.body.empty()) j["body"] = n.body;
  if (!n.tags.empty()) j["tags"] = n.tags;
  // Written even when empty, as are id, parent_id and name; a reader can count on these keys.
  j["status"] = n.status;
  // An empty list becomes null here, where a plain assignment would have written [].
  j["scopes"] = n.scopes.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n.scopes);
  if (!n.refs.empty()) j["refs"] = n.refs;
  // dir and size appear only when true or non-zero, so a reader takes a missing dir as false and a
  // missing size as 0.
  if (n.dir) j["dir"] = true;
  if (n.size != 0) j["size"] = n.size;
  // These two flags are written even when false, so that "may not" is never confused with "not
  // stated".
  j["bot_reads"] = n.bot_reads;
  j["writable"] = n.writable;
  if (!n.parse_err.empty()) j["parse_err"] = n.parse_err;
  return j;
}

// Recurses once per level of the tree it is given and sets no depth limit of its own; the limit
// has to be applied when the tree is built.
nlohmann::ordered_json kbSubtreeJSON(const KBSubtreeNode& n) {
  nlohmann::ordered_json j = kbNodeJSON(n.node);
  if (!n.children.empty()) {
    nlohmann::ordered_json kids = nlohmann::ordered_json::array();
    for (const KBSubtreeNode& c : n.children) kids.push_back(kbSubtreeJSON(c));
    j["children"] = std::move(kids);
  }
  return j;
}

// Adds to an object the caller owns and leaves it untouched when neither value is set. Callers
// therefore start from an empty object, and calling this before adding the rows puts these keys
// first in the reply.
void kbTruncatableJSON(const KBTruncatable& t, nlohmann::ordered_json& out) {
  if (t.truncated) out["truncated"] = true;
  if (!t.note.empty()) out["note"] = t.note;
}

nlohmann::ordered_json kbNodesJSON(const std::vector<KBNode>& nodes) {
  // nullptr converts to a JSON null. handleKBChildren does not use this function, because it
  // writes [] for a folder that exists but is empty.
  if (nodes.empty()) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const KBNode& n : nodes) a.push_back(kbNodeJSON(n));
  return a;
}

}  // namespace tv::kb

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<kb::KBLifecycle>() {
  using R = kb::KBLifecycle;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The keys and their order are the same as in the lifecycle list of kbNodeJSON; change
  // both together.
  static const RecordDesc d("KBLifecycle", {
                                               field<&R::created_at>("created_at", kOmitEmpty),
                                               field<&R::updated_at>("updated_at", kOmitEmpty),
                                               field<&R::reviewed_at>("reviewed_at", kOmitEmpty),
                                               field<&R::review_due>("review_due", kOmitEmpty),
                                               field<&R::source>("source", kOmitEmpty),
                                               field<&R::sid>("sid", kOmitEmpty),
                                               field<&R::operation_id>("operation_id", kOmitEmpty),
                                               field<&R::supersedes>("supersedes", kOmitEmpty),
                                           });
  return d;
}

template <>
const RecordDesc& describe<kb::KBNodeRequest>() {
  using R = kb::KBNodeRequest;
  // There is no id here: a create derives it from parent_id and name, and a rewrite takes it from
  // the request path. Only name lacks kOmitEmpty. The key "short" maps to short_text, and the
  // order differs from that of kbNodeJSON.
  static const RecordDesc d("KBNodeRequest", {
                                                 object<&R::lifecycle>("lifecycle", kOmitEmpty),
                                                 field<&R::revision>("revision", kOmitEmpty),
                                                 field<&R::parent_id>("parent_id", kOmitEmpty),
                                                 field<&R::name>("name"),
                                                 field<&R::kind>("kind", kOmitEmpty),
                                                 field<&R::short_text>("short", kOmitEmpty),
                                                 field<&R::body>("body", kOmitEmpty),
                                                 field<&R::tags>("tags", kOmitEmpty),
                                                 field<&R::refs>("refs", kOmitEmpty),
                                                 field<&R::status>("status", kOmitEmpty),
                                                 field<&R::scopes>("scopes", kOmitEmpty),
                                             });
  return d;
}

template <>
const RecordDesc& describe<kb::KBStatusRequest>() {
  using R = kb::KBStatusRequest;
  static const RecordDesc d("KBStatusRequest", {field<&R::status>("status")});
  return d;
}

template <>
const RecordDesc& describe<kb::KBNodeInfo>() {
  using R = kb::KBNodeInfo;
  // Described under the name KBNode, although the C++ type is KBNodeInfo. Its keys are those of
  // kbNodeJSON in the same relative order, without lifecycle, revision, scopes and size.
  static const RecordDesc d("KBNode", {
                                          field<&R::id>("id"),
                                          field<&R::parent_id>("parent_id"),
                                          field<&R::name>("name"),
                                          field<&R::kind>("kind", kOmitEmpty),
                                          field<&R::short_text>("short", kOmitEmpty),
                                          field<&R::body>("body", kOmitEmpty),
                                          field<&R::tags>("tags", kOmitEmpty),
                                          field<&R::status>("status"),
                                          field<&R::refs>("refs", kOmitEmpty),
                                          field<&R::dir>("dir", kOmitEmpty),
                                          field<&R::bot_reads>("bot_reads"),
                                          field<&R::writable>("writable"),
                                          field<&R::parse_err>("parse_err", kOmitEmpty),
                                      });
  return d;
}

template <>
const RecordDesc& describe<kb::KBPendingItem>() {
  using R = kb::KBPendingItem;
  // embed takes no key of its own, which fits handleKBPending: there target_id and target_space
  // are added to the node's own object, after its keys.
  static const RecordDesc d("KBPendingItem", {
                                                 embed<&R::node>(),
                                                 field<&R::target_id>("target_id"),
                                                 field<&R::target_space>("target_space"),
                                             });
  return d;
}

template <>
const RecordDesc& describe<kb::KBPendingResult>() {
  using R = kb::KBPendingResult;
  // handleKBPending builds this reply by hand with truncated and note ahead of items, and with
  // null for an empty queue, so a reader should go by key and not by position.
  static const RecordDesc d("KBPendingResult", {
                                                   list<&R::items>("items"),
                                                   field<&R::truncated>("truncated", kOmitEmpty),
                                                   field<&R::note>("note", kOmitEmpty),
                                               });
  return d;
}

template <>
const RecordDesc& describe<kb::KBSearchHit>() {
  using R = kb::KBSearchHit;
  // The same four keys, in the same order, as the hits built in handleKBSearch.
  static const RecordDesc d("KBSearchHit", {
                                               field<&R::id>("id"),
                                               field<&R::name>("name"),
                                               field<&R::line>("line"),
                                               field<&R::text>("text"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<kb::KBSearchResult>() {
  using R = kb::KBSearchResult;
  // hits is optional in the record; handleKBSearch sends null when nothing matched or the space's
  // folder does not exist.
  static const RecordDesc d("KBSearchResult", {
                                                  list<&R::hits>("hits"),
                                                  field<&R::truncated>("truncated", kOmitEmpty),
                                                  field<&R::note>("note", kOmitEmpty),
                                              });
  return d;
}

}  // namespace tv::ipc
