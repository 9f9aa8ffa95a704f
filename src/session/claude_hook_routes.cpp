// POST /hooks/claude/prompt/{sid} and /hooks/claude/stop/{sid}: Claude Code
// reports each prompt it accepts and the end of each turn. The prompt hook
// ties Claude's prompt id to the prompt the daemon typed and rewrites a
// prompt typed by hand; the stop hook ends exactly the turn of its prompt.
#include "http/handler.h"
#include "session/claude_hooks.h"
#include "session/hook_auth.h"
#include "session/launch_env.h"
#include "session/routes.h"

namespace tv::session {

namespace {

// The common steps of both hooks: the caller, the body, the event and the
// conversation, in this order.
struct ClaudeHookCall {
  HookCaller caller;
  ClaudeHookEvent event;
};

Result<ClaudeHookCall> claudeHookCall(http::Exchange& ex, Registry& reg, std::string_view kind,
                                      std::string_view eventName, Logger& log) {
  ClaudeHookCall call;
  auto caller = authenticateSessionHook(ex, reg, kind);
  if (!caller) return fail(caller.error());
  call.caller = std::move(*caller);
  auto ev = decodeClaudeHookEvent(ex, kind);
  if (!ev) return fail(ev.error());
  call.event = std::move(*ev);
  if (call.event.hook_event_name != eventName) return fail(http::clientError(400, "unexpected hook event"));
  if (Error e = claudeSessionMatches(reg, *call.caller.live, call.event.session_id, log); !e.ok()) return fail(e);
  return call;
}

}  // namespace

Error SessionRoutes::handleClaudePrompt(http::Exchange& ex) {
  auto call = claudeHookCall(ex, *reg_, "prompt", "UserPromptSubmit", *logger_);
  if (!call) return call.error();
  const std::string& sid = call->caller.sid;
  Live& live = *call->caller.live;
  const ClaudeHookEvent& ev = call->event;
  if (ev.prompt_id.empty()) {
    ex.writeEmpty(204);
    return Error();
  }
  auto promptID = parseUUID(ev.prompt_id);
  if (!promptID) return http::clientError(400, "invalid Claude prompt ID");

  // Read before the report below can change it.
  const bool daemonTurn = live.claude().hasActiveClaudeTurn();
  (void)live.claude().ObserveClaudePrompt(ex.ctx(), *promptID, ev.prompt);

  HookInjection inj = promptHookInjection(live, daemonTurn, ev.prompt, injection_for_, *logger_);
  // Every reported prompt decides again whether the following tool calls
  // are a Facebook-group turn.
  live.setFacebookGroupPostsGuard(decoration_.match(ev.prompt).blocks_fallback);
  if (!daemonTurn) {
    const std::string base = inj.replace ? inj.text : ev.prompt;
    std::string decorated = decoration_.decorate(live, base);
    if (decorated != base) {
      if (decorated.size() <= kUpdatedInputLimit) {
        inj.replace = true;
        inj.text = std::move(decorated);
      } else {
        logger_->warn("Browser Bridge: bỏ qua hướng dẫn vì vượt trần updatedInput",
                      {kv("sid", sid), kv("du_an", live.Project), kv("dai", static_cast<int64_t>(decorated.size())),
                       kv("tran", static_cast<int64_t>(kUpdatedInputLimit))});
      }
    }
  }

  if (!inj.replace) {
    ex.writeEmpty(204);
    live.commitInjection(inj.plan);
    return Error();
  }
  // The rules count only once Claude Code has the rewritten prompt.
  if (Error e = writeClaudePromptOutput(ex, "UserPromptSubmit", inj.text); !e.ok()) {
    logger_->warn("ghi phản hồi prompt hook", {kv("sid", sid), kv("err", e)});
    return Error();
  }
  live.commitInjection(inj.plan);
  logger_->info("tinh chỉnh prompt: đã bọc prompt gõ tay",
                {kv("sid", sid), kv("du_an", live.Project),
                 kv("them", static_cast<int64_t>(inj.text.size()) - static_cast<int64_t>(ev.prompt.size()))});
  return Error();
}

Error SessionRoutes::handleClaudeStop(http::Exchange& ex) {
  auto call = claudeHookCall(ex, *reg_, "Stop", "Stop", *logger_);
  if (!call) return call.error();
  const std::string& sid = call->caller.sid;
  const ClaudeHookEvent& ev = call->event;
  if (ev.prompt_id.empty()) {
    logger_->info("claude: Stop hook không chốt lượt nào", {kv("sid", sid), kv("vi", "hook không kèm prompt_id")});
    ex.writeEmpty(204);
    return Error();
  }
  auto promptID = parseUUID(ev.prompt_id);
  if (!promptID) return http::clientError(400, "invalid Claude prompt ID");
  auto done = call->caller.live->claude().CompleteClaudeStop(*promptID, [&] { return reg_->setStatusErr(sid, "idle"); });
  // The id stays open: a repeated stop report can still settle it.
  if (!done.err.ok()) return http::internalError("failed to persist session status", wrap(done.err, "claude stop"));
  if (!done.accepted)
    logger_->warn("claude: Stop hook không chốt lượt nào",
                  {kv("sid", sid), kv("prompt_id", *promptID), kv("vi", "prompt_id không khớp lượt đang chờ")});
  ex.writeEmpty(204);
  return Error();
}

}  // namespace tv::session
