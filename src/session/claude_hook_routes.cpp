// POST /hooks/claude/prompt/{sid} and /hooks/claude/stop/{sid}: Claude Code
// reports each prompt it accepts and the end of each turn. The prompt hook
// ties Claude's prompt id to the prompt the daemon typed and rewrites a
// prompt typed by hand; the stop hook ends exactly the turn of its prompt.
// POST /hooks/claude/{precompact,postcompact,sessionstart}/{sid}: the agent
// is about to lose, or has lost, what it was told earlier in its
// conversation (see context_loss.h). Past the common checks every one of
// these three answers 204; store failures are only logged.
#include "base/text.h"
#include "http/handler.h"
#include "session/claude_hooks.h"
#include "session/context_loss.h"
#include "session/hook_auth.h"
#include "session/launch_env.h"
#include "session/routes.h"
#include "store/mem_jobs.h"
#include "store/sessions.h"
#include "store/store.h"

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
  std::string before = inj.before, after = inj.after;
  if (!daemonTurn) {
    // The other features decorate the prompt as the daemon would type it;
    // what they put around that text joins the rules, which come first when
    // both would not fit.
    const std::string base = inj.add ? inj.plan.text : ev.prompt;
    const std::string decorated = decoration_.decorate(live, base);
    const size_t at = decorated == base ? std::string::npos : decorated.rfind(base);
    if (at != std::string::npos) {
      auto join = [](std::string_view a, std::string_view b) {
        std::string out = trimmed(a);
        std::string rest = trimmed(b);
        if (!out.empty() && !rest.empty()) out += "\n\n";
        return out + rest;
      };
      std::string b = join(std::string_view(decorated).substr(0, at), before);
      std::string a = join(after, std::string_view(decorated).substr(at + base.size()));
      const size_t len = utf16Length(claudePromptContext(b, a));
      if (len <= kAdditionalContextLimit) {
        before = std::move(b);
        after = std::move(a);
      } else {
        logger_->warn("Browser Bridge: không gửi hướng dẫn — vượt trần additionalContext của Claude Code",
                      {kv("sid", sid), kv("du_an", live.Project), kv("dai", static_cast<int64_t>(len)),
                       kv("tran", static_cast<int64_t>(kAdditionalContextLimit))});
      }
    }
  }

  if (before.empty() && after.empty()) {
    ex.writeEmpty(204);
    live.commitInjection(inj.plan);
    return Error();
  }
  const std::string context = claudePromptContext(before, after);
  // The rules count only once Claude Code has the text to give the model.
  if (Error e = writeClaudePromptOutput(ex, "UserPromptSubmit", context); !e.ok()) {
    logger_->warn("ghi phản hồi prompt hook", {kv("sid", sid), kv("err", e)});
    return Error();
  }
  live.commitInjection(inj.plan);
  logger_->info("tinh chỉnh prompt: đã bọc prompt gõ tay",
                {kv("sid", sid), kv("du_an", live.Project), kv("them", static_cast<int64_t>(context.size()))});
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

Error SessionRoutes::handleClaudePreCompact(http::Exchange& ex) {
  auto call = claudeHookCall(ex, *reg_, "PreCompact", "PreCompact", *logger_);
  if (!call) return call.error();
  const std::string sid = call->caller.sid;
  auto count = store::MemJobs(*st_).MemCount(sid);
  if (!count) {
    logger_->warn("đọc bộ đếm trước cú nén", {kv("sid", sid), kv("err", count.error())});
  } else if (*count > 0) {
    logger_->info("bộ nhớ: agent sắp nén ngữ cảnh, mở đợt ghi",
                  {kv("sid", sid), kv("count", *count), kv("kieu", oneLine(call->event.trigger))});
    // The batch outlives this request: it runs under the daemon's lifetime.
    if (auto fire = reg_->contextLoss.fireJournal) {
      Error e = work_.run("precompact journal " + sid,
                          [fire, sid, live = call->caller.live, n = *count](const Ctx& ctx) {
                            (void)fire(ctx, sid, live, n, "precompact");
                          });
      if (!e.ok()) logger_->warn("mở đợt ghi trước cú nén", {kv("sid", sid), kv("err", e)});
    }
  }
  ex.writeEmpty(204);
  return Error();
}

Error SessionRoutes::handleClaudePostCompact(http::Exchange& ex) {
  auto call = claudeHookCall(ex, *reg_, "PostCompact", "PostCompact", *logger_);
  if (!call) return call.error();
  const std::string& sid = call->caller.sid;
  forgetZcaOnboardingAfterContextLoss(*st_, reg_->contextLoss, *logger_, sid, "cú nén");
  store::MemCompact mark;
  mark.sid = sid;
  mark.conv = trimmed(call->event.session_id);
  mark.off = 0;
  if (auto row = store::Sessions(*st_).Session(sid); row && reg_->contextLoss.journalMark) {
    JournalMark read = reg_->contextLoss.journalMark(*call->caller.live, *row);
    if (read.material) {
      mark.conv = read.conv;
      mark.off = read.end_off;
    }
  }
  mark.at = Time::now();
  if (Error e = store::MemJobs(*st_).MarkMemCompact(mark); !e.ok()) {
    logger_->warn("ghi dấu nén ngữ cảnh", {kv("sid", sid), kv("err", e)});
  } else {
    logger_->info("bộ nhớ: agent đã nén ngữ cảnh, ghi dấu",
                  {kv("sid", sid), kv("off", mark.off), kv("kieu", oneLine(call->event.trigger))});
  }
  ex.writeEmpty(204);
  return Error();
}

Error SessionRoutes::handleClaudeSessionStart(http::Exchange& ex) {
  auto call = claudeHookCall(ex, *reg_, "SessionStart", "SessionStart", *logger_);
  if (!call) return call.error();
  const std::string& sid = call->caller.sid;
  // The conversation check above has already taken a new conversation id.
  if (toLowerASCII(trimSpace(call->event.source)) == "clear") {
    logger_->info("phiên Claude bị reset hội thoại (/clear)", {kv("sid", sid)});
    forgetZcaOnboardingAfterContextLoss(*st_, reg_->contextLoss, *logger_, sid, "/clear");
  } else {
    logger_->debug("phiên Claude bắt đầu, không phải cú reset",
                   {kv("sid", sid), kv("nguon", oneLine(call->event.source))});
  }
  ex.writeEmpty(204);
  return Error();
}

}  // namespace tv::session
