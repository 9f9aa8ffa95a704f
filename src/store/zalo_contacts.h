// The contact directory of each logged-in Zalo account: the users and groups
// of the account's latest snapshot (zalo_contact_user, zalo_contact_group).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ipc/codec.h"

namespace tv::store {

class Store;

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

// The table group of the Zalo contact directory: a light view over a store's
// connection that holds only the store, made where it is used
// (`store::ZaloContacts(st).Method(...)`). Each method takes the connection for
// its whole run (see store.h).
class ZaloContacts {
 public:
  explicit ZaloContacts(Store& st) : st_(st) {}

  // Contact directory, one snapshot per account.

  // Replaces the account's users and groups in one transaction (a failure
  // keeps the old directory whole). Blank ids are skipped; a repeated uid or
  // group id keeps its first entry.
  Error ReplaceZaloContacts(std::string_view account_id, const std::vector<struct ZaloUser>& users,
                            const std::vector<struct ZaloGroup>& groups);
  Result<std::optional<ZaloUser>> ZaloContactUser(std::string_view account_id, std::string_view uid);
  // The stored users among `uids`, keyed by uid; blanks and repeats are asked once.
  Result<std::map<std::string, ZaloUser>> ZaloContactUsers(std::string_view account_id,
                                                           const std::vector<std::string>& uids);
  Result<std::optional<ZaloGroup>> ZaloContactGroup(std::string_view account_id, std::string_view group_id);
  // The account's groups by lower(name) (ASCII folding), then group id.
  Result<std::vector<ZaloGroup>> ZaloContactGroups(std::string_view account_id);

 private:
  Store& st_;
};

}  // namespace tv::store

namespace tv::ipc {
template <> const RecordDesc& describe<store::ZaloUser>();
template <> const RecordDesc& describe<store::ZaloGroup>();
template <> const RecordDesc& describe<store::ZaloContactsRequest>();
}  // namespace tv::ipc
