// POST /hooks/claude/pretool/{sid}: Claude Code asks before every tool call
// of a session. A Facebook-group turn may not fall back to other browser
// tools, and a safe session may only run its own scripts and read its own
// folders; other calls get no decision (204) and Claude Code goes on as it
// would. Claude Code runs the tool unless the answer is a 200 with a deny,
// so a session with a guard gets a deny naming the reason, never an error,
// for every call it refuses or cannot check.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "http/handler.h"
#include "session/claude_hooks.h"
#include "session/hook_auth.h"
#include "session/routes.h"
#include "session/safe_mode.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

namespace {

// The fields of a pre-tool hook body the daemon reads.
struct ClaudePreToolEvent {
  std::string session_id;
  std::string hook_event_name;
  std::string tool_name;
  nlohmann::json tool_input = nlohmann::json::object();
};

// One JSON object of at most 64 KiB whose known fields have their shape
// (texts, and an object or null for the tool's input); what follows the
// first value is not read. Else 400 "invalid PreToolUse hook body".
Result<ClaudePreToolEvent> readClaudePreToolEvent(http::Exchange& ex) {
  const Error bad = http::clientError(400, "invalid PreToolUse hook body");
  auto body = ex.readBody(kHookBodyLimit);
  if (!body) return fail(bad);
  auto doc = parseJSONLenient(*body);
  if (!doc || !doc->is_object()) return fail(bad);
  ClaudePreToolEvent ev;
  const std::pair<const char*, std::string*> texts[] = {
      {"session_id", &ev.session_id}, {"hook_event_name", &ev.hook_event_name}, {"tool_name", &ev.tool_name}};
  for (const auto& [name, dst] : texts) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(bad);
    *dst = it->get<std::string>();
  }
  if (auto it = doc->find("tool_input"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return fail(bad);
    ev.tool_input = nlohmann::json::parse(it->dump());
  }
  return ev;
}

// The 200 reply with Claude Code's permission decision; the reason only
// when there is one.
void writeClaudePreToolDecision(http::Exchange& ex, bool allow, const std::string& reason) {
  nlohmann::ordered_json out;
  out["hookSpecificOutput"]["hookEventName"] = "PreToolUse";
  out["hookSpecificOutput"]["permissionDecision"] = allow ? "allow" : "deny";
  if (!reason.empty()) out["hookSpecificOutput"]["permissionDecisionReason"] = reason;
  ex.writeJSON(200, out);
}

}  // namespace

Error SessionRoutes::handleClaudePreTool(http::Exchange& ex) {
  auto caller = authenticateSessionHook(ex, *reg_, "PreToolUse");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  Live& live = *caller->live;
  // Read from the Live, not the store: a call that cannot be checked is
  // refused without anything else to go wrong.
  auto guarded = [&live] { return live.safe() || live.facebookGroupPostsGuard(); };
  auto refuseUnchecked = [&](std::string_view why, const Error& err, std::string_view tool) {
    logger_->warn("safe mode: chặn lượt không kiểm được",
                  {kv("sid", sid), kv("tool", tool), kv("vi", why), kv("err", err)});
    writeClaudePreToolDecision(ex, false, safeDenyReason("không kiểm được lượt này (" + std::string(why) + ")"));
    return Error();
  };
  // A refusal of a guarded session is a deny; others keep their reply.
  auto refuse = [&](std::string_view why, const Error& err, std::string_view tool) {
    if (guarded()) return refuseUnchecked(why, err, tool);
    return err;
  };

  auto ev = readClaudePreToolEvent(ex);
  if (!ev) return refuse("thân hook không đọc được", ev.error(), "");
  if (ev->hook_event_name != "PreToolUse")
    return refuse("sự kiện hook không phải PreToolUse", http::clientError(400, "unexpected hook event"), ev->tool_name);
  if (Error e = claudeSessionMatches(*reg_, live, ev->session_id, *logger_); !e.ok())
    return refuse("mã hội thoại Claude không thuộc cuộc chat này", e, ev->tool_name);

  if (live.facebookGroupPostsGuard()) {
    if (std::string why = decoration_.toolRefusal(ev->tool_name, ev->tool_input); !why.empty()) {
      logger_->info("Browser Bridge: chặn fallback TRU/KEB", {kv("sid", sid), kv("tool", ev->tool_name)});
      writeClaudePreToolDecision(ex, false, why);
      return Error();
    }
  }

  auto row = store::Sessions(*st_).Session(sid);
  if (!row) {
    if (row.error().is(store::ErrNotFound))
      return refuse("không còn hàng session", http::clientError(404, "session not found"), ev->tool_name);
    if (guarded()) return refuseUnchecked("không đọc được hàng session", row.error(), ev->tool_name);
    logger_->error("safe mode: không đọc được hàng session, KHÔNG chặn được lượt này",
                   {kv("sid", sid), kv("tool", ev->tool_name), kv("err", row.error())});
    return http::statusError(500, "failed to read session");
  }
  if (!row->safe) {
    ex.writeEmpty(204);
    return Error();
  }
  SafeVerdict v = safeModeDecision(row->cwd, ev->tool_name, ev->tool_input);
  if (!v.allowed) logger_->info("safe mode: chặn công cụ", {kv("sid", sid), kv("tool", ev->tool_name)});
  writeClaudePreToolDecision(ex, v.allowed, v.reason);
  return Error();
}

}  // namespace tv::session
