// The built-in gateway agent's tools and its tool loop. The table holds the
// agent's own 11 tools in the order they are offered; runToolCall runs one
// call the model made and words its result (every failure becomes an error
// result the model reads, never a failed ask). callWithTools lets the model
// call tools over as many steps as the run profile allows; callVisionModels
// runs the same loop over image-capable models until one takes the images.
//
// The tools reach the rest of the daemon through narrow seams given by the
// composition root: the project of a live session, the Zalo batches of the
// turn book (ZaloToolDoors), the hardened git runner of the checks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "llm/client.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
#include "llm/provider.h"
#include "llm/workspace.h"

namespace tv::store {
class Store;
}

namespace tv::llm {

// A tool's text longer than this many bytes is cut (at a whole character).
inline constexpr std::size_t kToolTextLimit = 4000;

// "không có model đọc ảnh đang khả dụng": no model of a vision list answered.
extern const Error ErrNoVisionModel;

// The closing instruction at the step limit, and the answer of a turn that
// ended in a Zalo action without words.
extern const std::string_view kToolStepsExhausted;
extern const std::string_view kRepliedThroughZalo;

// What runToolCall gives back for one call.
struct ToolCallResult {
  std::string id;    // the call id as received
  std::string name;  // the tool name as received
  std::string content;
  bool is_error = false;
};

// One reply action on an open batch, as the model asked for it.
struct ZcaReplyAsk {
  std::string action;  // trimmed, lower case
  std::string message, icon, msg_id, reason;
};
// How a reply action went.
struct ZcaReplyOutcome {
  bool reacted = false;
  bool deleted = false;
  std::string deleted_msg_id;
  int64_t deletion_no = 0;  // the deletion ledger's number
  bool closed = false;
  int64_t sent = 0;
};
// A claimed attachment, opaque to the tools.
struct ZcaClaimedAttachment {
  std::shared_ptr<const void> claim;
};

// What spending a vision ticket gives: the batch's images (none on error),
// whether an open batch's ticket was spent, and why no image could be had.
struct ZcaVisionClaim {
  std::vector<ImageInput> images;
  bool claimed = false;
  Error error;
};

// The Zalo batches as the tools see them.
class ZaloToolDoors {
 public:
  virtual ~ZaloToolDoors() = default;
  // An open batch targets exactly this session.
  virtual bool hasOpenForSession(std::string_view sid) const = 0;
  // The session of the open batch `batch_id`; nullopt when none is open.
  virtual std::optional<std::string> openBatchSession(std::string_view batch_id) const = 0;
  virtual Result<ZcaReplyOutcome> applyReply(const Ctx& ctx, std::string_view batch_id, const ZcaReplyAsk& ask) = 0;
  // One claim per handle, among the open batches of `sid` only.
  virtual std::optional<ZcaClaimedAttachment> claimAttachment(std::string_view handle, std::string_view sid) = 0;
  // The attachment's text; nullopt when the reader gives something else.
  virtual Result<std::optional<std::string>> readAttachment(const Ctx& ctx, const std::string& project_path,
                                                            const ZcaClaimedAttachment& claim) = 0;
  virtual Error applyMemoryComplete(const Ctx& ctx, std::string_view job_id) = 0;
  // Spends the ticket of an open batch of `sid` (once, before any reading)
  // and reads that batch's images.
  virtual ZcaVisionClaim claimVisionTicket(const Ctx& ctx, std::string_view sid, std::string_view ticket) = 0;
};

// The seam to the provider client.
class LlmCaller {
 public:
  virtual ~LlmCaller() = default;
  virtual Result<Reply> call(const Ctx& ctx, const Provider& p, std::string_view key, Request req) = 0;
};
// The production caller: the classified client.
class ClientCaller final : public LlmCaller {
 public:
  explicit ClientCaller(Client client = {}) : client_(client) {}
  Result<Reply> call(const Ctx& ctx, const Provider& p, std::string_view key, Request req) override {
    return client_.call(ctx, p, key, std::move(req));
  }

 private:
  Client client_;
};

class GatewayTools;

// A tool of another part of the daemon (the browser bridge, the web tools),
// offered after the agent's own while `available` holds. Before it runs its
// check is asked again unless `recheck` is off (`ready`, given the call's
// arguments, when set; else `available`); a failed check gives the failed
// result `not_ready`. Its text reaches the model whole. A row without `run`
// (its tool not built yet) is never offered, and a call of it that passes
// the check gets the answer of an unknown name. `offered_to`, when set,
// offers the tool to one session while `available` does not hold (a tool
// whose calls that session can still make then).
struct PackageTool {
  Tool tool;
  std::function<bool()> available;
  std::function<bool(std::string_view sid)> offered_to;
  bool recheck = true;
  std::function<bool(std::string_view args)> ready;
  std::string not_ready;
  std::function<Result<std::string>(const Ctx& ctx, const GatewayTools& tools, std::string_view sid,
                                    std::string_view args)>
      run;
};

// Every pointer must be set and outlive the tools.
struct ToolDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  KeyStore* keys = nullptr;
  GatewaySettings* settings = nullptr;
  SubProxy* proxy = nullptr;
  // The project name of a live session; nullopt when it is not live.
  std::function<std::optional<std::string>(std::string_view sid)> live_project;
  std::shared_ptr<ZaloToolDoors> zalo;
  CheckRunners checks;
  std::function<Result<std::string>(const Ctx& ctx, std::string_view args)> fetch;  // empty: the public fetcher
  std::vector<PackageTool> packages;  // in the order they are offered
};

class GatewayTools {
 public:
  explicit GatewayTools(ToolDeps deps);

  // The agent's own rows, in table order.
  static const std::vector<Tool>& tableTools();
  // What the session's model is offered: the table, less the tools a session
  // serving chat users must not use while a Zalo batch is open, then the
  // package tools that are available.
  std::vector<Tool> toolsForSession(std::string_view sid) const;
  ToolCallResult runToolCall(const Ctx& ctx, std::string_view sid, std::string_view call_id, std::string_view name,
                             std::string_view args);

  // The Zalo batches' doors.
  ZaloToolDoors& zalo() const { return *deps_.zalo; }
  // The project folder of a live session.
  Result<std::string> workspaceForSession(std::string_view sid) const;

  Result<Reply> callWithTools(const Ctx& ctx, LlmCaller& caller, std::string_view key, std::string_view sid,
                              const Provider& p, const RunProfile& profile, Request req);
  Result<Reply> callVisionModels(const Ctx& ctx, LlmCaller& caller, std::string_view key, std::string_view sid,
                                 const Provider& p, const RunProfile& profile, const Request& req,
                                 const std::vector<std::string>& models);

  // The handlers, each (context, session, raw arguments) -> text.
  Result<std::string> toolListProjects(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolListSessions(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolLLMStatus(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolInspectAttachment(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolZaloReply(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolMemoryComplete(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolListWorkspaceFiles(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolReadWorkspaceFile(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolWriteWorkspaceFile(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolRunWorkspaceCheck(const Ctx& ctx, std::string_view sid, std::string_view args);
  Result<std::string> toolFetchURL(const Ctx& ctx, std::string_view sid, std::string_view args);

 private:
  bool servingChat(std::string_view sid) const;
  Logger& log() const { return *log_; }

  ToolDeps deps_;
  std::shared_ptr<Logger> log_;
};

// `text` cut to at most `limit` bytes, backing off to a whole UTF-8
// character, then the marker; shorter texts unchanged.
std::string cutToolText(std::string text, std::size_t limit = kToolTextLimit);

}  // namespace tv::llm
