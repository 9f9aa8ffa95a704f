// The wire records of the memory routes that only the HTTP API carries; the records the
// store keeps are in store/. Each record's field list, in key order, is in wire.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"
#include "store/mem_records.h"
#include "store/mem_topics.h"

namespace tv::memory {

struct MemRecordList {
  std::optional<std::vector<store::MemRecord>> records;
  std::optional<ipc::CountMap> counts;
  std::optional<std::vector<store::MemTopic>> topics;
  int64_t total = 0;
  ipc::CountMap unread;
  int64_t trash = 0;
};

struct MemRecordResponse {
  bool ok = false;
  std::optional<std::vector<int64_t>> ids;
  bool duplicate = false;
  std::string next;
};

// One question and its answers in the bubble view.
struct SessionBubbleTurn {
  std::string prompt;
  std::string response;
  bool operator==(const SessionBubbleTurn&) const = default;
};

// GET /sessions/{sid}/bubble.
struct SessionBubble {
  bool ok = true;
  bool supported = false;  // the agent has a transcript reader
  std::string agent;
  std::string status;
  bool waiting = false;        // status "running"
  bool waiting_input = false;  // status "waiting-input"
  std::vector<SessionBubbleTurn> turns;  // oldest first, never null
  std::string reason;                    // why there are no turns
};

// One row of GET /sessions/activity.
struct SessionActivity {
  std::string id;        // as the caller sent it
  std::string excerpt;   // the latest non-empty reply on one line
  std::string revision;  // 64 hex digits naming that reply
  std::string reason;    // why there is no excerpt
  bool supported = false;
  bool usage_limited = false;
  std::string usage_note;
};

}  // namespace tv::memory

namespace tv::ipc {

template <>
const RecordDesc& describe<memory::MemRecordList>();
template <>
const RecordDesc& describe<memory::MemRecordResponse>();
template <>
const RecordDesc& describe<memory::SessionBubbleTurn>();
template <>
const RecordDesc& describe<memory::SessionBubble>();
template <>
const RecordDesc& describe<memory::SessionActivity>();

}  // namespace tv::ipc
