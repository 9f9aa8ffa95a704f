// The wire records of the knowledge base that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"
#include "kb/page.h"
#include "kb/tree.h"

namespace tv::kb {

// The body of a page create or rewrite. Of `lifecycle` only source,
// reviewed_at and review_due are used; `scopes` absent keeps a rewritten
// page's scopes.
struct KBNodeRequest {
  std::optional<KBLifecycle> lifecycle;
  std::string revision;   // the revision last read; checked by a rewrite
  std::string parent_id;  // a create only
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> refs;
  std::string status;
  std::optional<std::vector<std::string>> scopes;
};

struct KBStatusRequest {
  std::string status;
};

struct KBNodeInfo {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
  std::string status;
  std::vector<std::string> refs;
  bool dir = false;
  bool bot_reads = false;
  bool writable = false;
  std::string parse_err;
};

struct KBPendingItem {
  KBNodeInfo node;
  std::string target_id;
  std::string target_space;
};

struct KBPendingResult {
  std::optional<std::vector<KBPendingItem>> items;
  bool truncated = false;
  std::string note;
};

struct KBSearchHit {
  std::string id;
  std::string name;
  int64_t line = 0;
  std::string text;
};

struct KBSearchResult {
  std::optional<std::vector<KBSearchHit>> hits;
  bool truncated = false;
  std::string note;
};

// The JSON form of a whole page or folder row, keys in this order: lifecycle,
// revision, id, parent_id, name, kind, short, body, tags, status, scopes
// (null for folders), refs, dir, size, bot_reads, writable, parse_err.
nlohmann::ordered_json kbNodeJSON(const KBNode& n);
// The same followed by `children` (left out when empty).
nlohmann::ordered_json kbSubtreeJSON(const KBSubtreeNode& n);
// `truncated` and `note` (each left out when empty) into `out`.
void kbTruncatableJSON(const KBTruncatable& t, nlohmann::ordered_json& out);
// A list of rows, or null when empty.
nlohmann::ordered_json kbNodesJSON(const std::vector<KBNode>& nodes);

}  // namespace tv::kb

namespace tv::ipc {

template <>
const RecordDesc& describe<kb::KBLifecycle>();
template <>
const RecordDesc& describe<kb::KBNodeRequest>();
template <>
const RecordDesc& describe<kb::KBStatusRequest>();
template <>
const RecordDesc& describe<kb::KBNodeInfo>();
template <>
const RecordDesc& describe<kb::KBPendingItem>();
template <>
const RecordDesc& describe<kb::KBPendingResult>();
template <>
const RecordDesc& describe<kb::KBSearchHit>();
template <>
const RecordDesc& describe<kb::KBSearchResult>();

}  // namespace tv::ipc
