#include "runs/client.h"

namespace tv::runs {

Result<std::vector<ipc::Run>> listRuns(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<ipc::Run>>(ctx, "GET", "/runs");
}

Result<ipc::Run> getRun(const ipc::Client& c, const Ctx& ctx, const std::string& id) {
  return c.call<ipc::Run>(ctx, "GET", "/runs/" + ipc::escapeSegment(id));
}

Result<ipc::Run> createRun(const ipc::Client& c, const Ctx& ctx, const std::string& project, int64_t n,
                           const std::string& prompt) {
  ipc::RunRequest rr;
  rr.project = project;
  rr.n = n;
  rr.prompt = prompt;
  return c.call<ipc::Run>(ctx, "POST", "/runs", &rr, ipc::CallOptions().via(ipc::Transport::kLong));
}

Error cleanRun(const ipc::Client& c, const Ctx& ctx, const std::string& id) {
  return c.callEmpty(ctx, "DELETE", "/runs/" + ipc::escapeSegment(id), nullptr,
                     ipc::CallOptions().via(ipc::Transport::kLong));
}

}  // namespace tv::runs
