#include "zalo/client.h"

namespace tv::zalo {

namespace {

std::string pendingPath(const std::string& group) {
  return "/zalo/zca/groups/" + ipc::escapeSegment(group) + "/pending-members";
}

}  // namespace

Result<std::vector<ipc::ZaloZcaGroup>> listZaloGroups(const ipc::Client& c, const Ctx& ctx) {
  auto list = c.call<ipc::ZaloZcaGroupList>(ctx, "GET", "/zalo/zca/groups");
  if (!list) return fail(list.error());
  return list->groups.value_or(std::vector<ipc::ZaloZcaGroup>{});
}

Result<ipc::ZaloPendingMembers> getZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group) {
  return c.call<ipc::ZaloPendingMembers>(ctx, "GET", pendingPath(group));
}

Result<ipc::ZaloPendingReview> reviewZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group,
                                                        const std::vector<std::string>& members,
                                                        std::optional<bool> approve) {
  ipc::ZaloPendingReviewRequest req;
  req.members = members;
  req.approve = approve;
  return c.call<ipc::ZaloPendingReview>(ctx, "POST", pendingPath(group) + "/review", &req);
}

}  // namespace tv::zalo
