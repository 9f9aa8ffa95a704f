// The knowledge-base routes as the command line calls them. The vault
// library beside this file never calls the daemon; only callers of these
// functions do.
#pragma once

#include <string>

#include "ipc/client.h"
#include "kb/wire.h"

namespace tv::kb {

// /kb/search?space=…&q=…
std::string kbSearchPath(const std::string& space, const std::string& q);

// POST /kb/node: a node proposed for review.
Result<kb::KBNodeInfo> proposeKBNode(const ipc::Client& c, const Ctx& ctx, const kb::KBNodeRequest& req);
// GET /kb/pending
Result<kb::KBPendingResult> listKBPending(const ipc::Client& c, const Ctx& ctx);
// GET kbSearchPath(space, q)
Result<kb::KBSearchResult> searchKB(const ipc::Client& c, const Ctx& ctx, const std::string& space,
                                     const std::string& q);

}  // namespace tv::kb
