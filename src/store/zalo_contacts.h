// The contact directory of each logged-in Zalo account: the users and groups
// of the account's latest snapshot (zalo_contact_user, zalo_contact_group).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipc/codec.h"

namespace tv::store {

struct ZaloUser {
  std::string uid;
  std::string display_name;
  std::string zalo_name;
  std::string avatar;
};

struct ZaloGroup {
  std::string group_id;
  std::string name;
  std::string avatar;
  std::vector<std::string> member_avatars;  // at most 3 distinct URLs
  int64_t member_count = 0;
  int64_t group_type = 0;
};

// The payload of the bridge's contacts event.
struct ZaloContactsRequest {
  std::vector<ZaloUser> users;
  std::vector<ZaloGroup> groups;
};

// Trims each entry (cut to 4000 code points), drops empty ones and repeats,
// and keeps the first 3 in order of first occurrence.
std::vector<std::string> zaloGroupMemberAvatars(const std::vector<std::string>& in);

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloUser>();
template <> const RecordDesc& describe<store::ZaloGroup>();
template <> const RecordDesc& describe<store::ZaloContactsRequest>();
}  // namespace tv::ipc
