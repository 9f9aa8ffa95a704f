// The knowledge-base routes as the command line calls them. The vault
// library beside this file never calls the daemon; only callers of these
// functions do.
#pragma once

#include <string>

#include "ipc/client.h"
#include "ipc/records.h"

namespace tv::kb {

// /kb/search?space=…&q=…
std::string kbSearchPath(const std::string& space, const std::string& q);

// POST /kb/node: a node proposed for review.
Result<ipc::KBNode> proposeKBNode(const ipc::Client& c, const Ctx& ctx, const ipc::KBNodeRequest& req);
// GET /kb/pending
Result<ipc::KBPendingResult> listKBPending(const ipc::Client& c, const Ctx& ctx);
// GET kbSearchPath(space, q)
Result<ipc::KBSearchResult> searchKB(const ipc::Client& c, const Ctx& ctx, const std::string& space,
                                     const std::string& q);

}  // namespace tv::kb
