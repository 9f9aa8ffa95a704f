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

namespace tv::kb {

struct KBNodeRequest {
  std::string parent_id;
  std::string name;
  std::string kind;
  std::string short_text;  // key "short"
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> refs;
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

}  // namespace tv::kb

namespace tv::ipc {

template <>
const RecordDesc& describe<kb::KBNodeRequest>();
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
