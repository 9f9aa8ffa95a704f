#include "kb/client.h"

namespace tv::kb {

std::string kbSearchPath(const std::string& space, const std::string& q) {
  return "/kb/search?space=" + ipc::escapeQuery(space) + "&q=" + ipc::escapeQuery(q);
}

Result<ipc::KBNode> proposeKBNode(const ipc::Client& c, const Ctx& ctx, const ipc::KBNodeRequest& req) {
  return c.call<ipc::KBNode>(ctx, "POST", "/kb/node", &req);
}

Result<ipc::KBPendingResult> listKBPending(const ipc::Client& c, const Ctx& ctx) {
  return c.call<ipc::KBPendingResult>(ctx, "GET", "/kb/pending");
}

Result<ipc::KBSearchResult> searchKB(const ipc::Client& c, const Ctx& ctx, const std::string& space,
                                     const std::string& q) {
  return c.call<ipc::KBSearchResult>(ctx, "GET", kbSearchPath(space, q));
}

}  // namespace tv::kb
