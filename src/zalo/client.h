// The Zalo group routes as the command line calls them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ipc/client.h"
#include "zalo/wire.h"

namespace tv::zalo {

// GET /zalo/zca/groups; a null list reads as empty.
Result<std::vector<zalo::ZaloZcaGroup>> listZaloGroups(const ipc::Client& c, const Ctx& ctx);
// GET /zalo/zca/groups/{group}/pending-members
Result<zalo::ZaloPendingMembers> getZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group);
// POST /zalo/zca/groups/{group}/pending-members/review; `approve` goes as
// given (the daemon refuses an unset one).
Result<zalo::ZaloPendingReview> reviewZaloPendingMembers(const ipc::Client& c, const Ctx& ctx, const std::string& group,
                                                        const std::vector<std::string>& members,
                                                        std::optional<bool> approve);

}  // namespace tv::zalo
