/*
 * Turns each function's arguments into one request to the daemon and returns the decoded run
 * records, or the error, to the caller.
 */
#include "runs/client.h"

#include "runs/wire.h"
#include "store/runs.h"

namespace tv::runs {

Result<std::vector<store::Run>> listRuns(const ipc::Client& c, const Ctx& ctx) {
  return c.call<std::vector<store::Run>>(ctx, "GET", "/runs");
}

Result<store::Run> getRun(const ipc::Client& c, const Ctx& ctx, const std::string& id) {
  // The id is escaped so that it stays a single path segment.
  return c.call<store::Run>(ctx, "GET", "/runs/" + ipc::escapeSegment(id));
}

Result<store::Run> createRun(const ipc::Client& c, const Ctx& ctx, const std::string& project, int64_t n,
                           const std::string& prompt) {
  // The count is sent unchecked; the daemon's run setup refuses one out of range with a 400.
  runs::RunRequest rr;
  rr.project = project;
  rr.n = n;
  rr.prompt = prompt;
  return c.call<store::Run>(ctx, "POST", "/runs", &rr, ipc::CallOptions().via(ipc::Transport::kLong));
}

Error cleanRun(const ipc::Client& c, const Ctx& ctx, const std::string& id) {
  return c.callEmpty(ctx, "DELETE", "/runs/" + ipc::escapeSegment(id), nullptr,
                     ipc::CallOptions().via(ipc::Transport::kLong));
}

}  // namespace tv::runs
