/*
 * Wraps the daemon's knowledge-base routes as typed calls, each a single request through the given
 * client.
 */
#include "kb/client.h"

#include "kb/wire.h"

namespace tv::kb {

// Both values are escaped, so an "&" inside the query stays part of its text and doesn't start
// another parameter.
std::string kbSearchPath(const std::string& space, const std::string& q) {
  return "/kb/search?space=" + ipc::escapeQuery(space) + "&q=" + ipc::escapeQuery(q);
}

Result<kb::KBNodeInfo> proposeKBNode(const ipc::Client& c, const Ctx& ctx, const kb::KBNodeRequest& req) {
  return c.call<kb::KBNodeInfo>(ctx, "POST", "/kb/node", &req);
}

Result<kb::KBPendingResult> listKBPending(const ipc::Client& c, const Ctx& ctx) {
  return c.call<kb::KBPendingResult>(ctx, "GET", "/kb/pending");
}

Result<kb::KBSearchResult> searchKB(const ipc::Client& c, const Ctx& ctx, const std::string& space,
                                     const std::string& q) {
  return c.call<kb::KBSearchResult>(ctx, "GET", kbSearchPath(space, q));
}

}  // namespace tv::kb
