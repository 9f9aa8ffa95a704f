// The wire records of the Zalo groups that only the HTTP API carries; the records the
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

namespace tv::zalo {

struct ZaloZcaGroup {
  std::string id;
  std::string name;
};

// The reply of GET /zalo/zca/groups.
struct ZaloZcaGroupList {
  std::optional<std::vector<ZaloZcaGroup>> groups;
};

struct ZaloPendingMember {
  std::string uid;
  std::string name;
  std::string avatar;
};

struct ZaloPendingMembers {
  std::string group_id;
  std::optional<std::vector<ZaloPendingMember>> members;
};

struct ZaloPendingReviewRequest {
  ipc::StringList members;
  std::optional<bool> approve;  // null is refused by the daemon
};

struct ZaloPendingReview {
  std::string group_id;
  bool approve = false;
  std::optional<ipc::CountMap> results;
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZaloZcaGroup>();
template <>
const RecordDesc& describe<zalo::ZaloZcaGroupList>();
template <>
const RecordDesc& describe<zalo::ZaloPendingMember>();
template <>
const RecordDesc& describe<zalo::ZaloPendingMembers>();
template <>
const RecordDesc& describe<zalo::ZaloPendingReviewRequest>();
template <>
const RecordDesc& describe<zalo::ZaloPendingReview>();

}  // namespace tv::ipc
