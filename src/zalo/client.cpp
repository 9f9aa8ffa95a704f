/*
 * Wraps the group routes of the local daemon as typed calls over ipc::Client. Each function builds
 * a path, makes one call and hands back either the decoded reply or the call's error; nothing is
 * kept between calls.
 */
#include "zalo/client.h"

#include "zalo/wire.h"

namespace tv::zalo {

namespace {

// The group id fills one path segment, so it is escaped before it is joined. The review route
// appends to this result.
std::string pendingPath(const std::string& group) {
  return "/zalo/zca/groups/" + ipc::escapeSegment(group) + "/pending-members";
}

}  // namespace

Result<std::vector<zalo::ZaloZcaGroup>> listZaloGroups(const ipc::Client& c, const Ctx& ctx) {
  auto list = c.call<zalo::ZaloZcaGroupList>(ctx, "GET", "/zalo/zca/groups");
  if (!list) return fail(list.error());
  // Only a missing list becomes empty here; a failed call has already returned its error.
  return list->groups.value_or(std::vector<zalo::ZaloZcaGroup>{});
}

Result<zalo::ZaloPendingMembers> getZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group) {
  return c.call<zalo::ZaloPendingMembers>(ctx, "GET", pendingPath(group));
}

Result<zalo::ZaloPendingReview> reviewZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group,
                                                        const std::vector<std::string>& members,
                                                        std::optional<bool> approve) {
  zalo::ZaloPendingReviewRequest req;
  req.members = members;
  req.approve = approve;
  return c.call<zalo::ZaloPendingReview>(ctx, "POST", pendingPath(group) + "/review", &req);
}

}  // namespace tv::zalo
