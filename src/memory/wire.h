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

}  // namespace tv::memory

namespace tv::ipc {

template <>
const RecordDesc& describe<memory::MemRecordList>();
template <>
const RecordDesc& describe<memory::MemRecordResponse>();

}  // namespace tv::ipc
