/*
 * Registers Claude Code's hooks, reads what they post back and works out what a prompt typed by
 * hand should carry. A hook body goes through decodeClaudeHookEvent into parseClaudeHookEvent, and
 * claudeSessionMatches then decides whether the reported conversation may act on the session. For
 * a typed prompt, promptHookInjection plans the rules, claudePromptContext words them and
 * writeClaudePromptOutput sends the text. The length checks measure that same wording, so the
 * limit covers the text around the rules as well as the rules.
 */
#include "session/claude_hooks.h"

#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "http/handler.h"
#include "session/discovery.h"
#include "session/registry.h"
#include "store/sessions.h"

namespace tv::session {

namespace {

// Claude Code's event names in byte order, each with its route word.
constexpr std::pair<std::string_view, std::string_view> kClaudeHookRoutes[] = {
    {"PostCompact", "postcompact"}, {"PreCompact", "precompact"}, {"PreToolUse", "pretool"},
    {"SessionStart", "sessionstart"}, {"Stop", "stop"},           {"UserPromptSubmit", "prompt"},
};

// The parameter is unsigned because std::isalnum is undefined for negative values, which a plain
// char above 0x7F can be. A slash is not kept, so a sid such as "a/b" cannot add a path segment.
bool pathSegmentKeeps(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapePathSegment(std::string_view s) { return percentEncode(s, pathSegmentKeeps); }

std::string claudeHookSettingsJSON(std::string_view hostURL, std::string_view sid) {
  nlohmann::ordered_json hooks = nlohmann::ordered_json::object();
  const std::string base = std::string(hostURL) + "/hooks/claude/";
  const std::string seg = escapePathSegment(sid);
  // ordered_json keeps insertion order, so the events appear in the document in the order of the
  // table.
  for (const auto& [event, word] : kClaudeHookRoutes) {
    nlohmann::ordered_json hook;
    hook["type"] = "http";
    // For the event Stop and the sid "a1" the URL ends in /hooks/claude/stop/a1. hostURL must come
    // without a trailing slash, or the path starts with two.
    hook["url"] = base + std::string(word) + "/" + seg;
    hook["timeout"] = 5;
    // The doubled braces matter: a list made only of pairs that start with a string becomes a JSON
    // object, here with one header.
    hook["headers"] = {{"Authorization", "Bearer $TELLVANE_STOP_HOOK_TOKEN"}};
    hook["allowedEnvVars"] = nlohmann::ordered_json::array({"TELLVANE_STOP_HOOK_TOKEN"});
    nlohmann::ordered_json group;
    group["hooks"] = nlohmann::ordered_json::array({hook});
    hooks[std::string(event)] = nlohmann::ordered_json::array({group});
  }
  nlohmann::ordered_json doc;
  doc["hooks"] = std::move(hooks);
  return encodeJSON(doc);
}

Result<ClaudeHookEvent> parseClaudeHookEvent(std::string_view body, std::string_view kind) {
  const Error bad = http::clientError(400, fmt::format("invalid {} hook payload", kind));
  // Checked here as well as in readBody, because this function can be called directly with a body
  // that never passed through an Exchange.
  if (body.size() > kHookBodyLimit) return fail(bad);
  auto doc = parseJSONStrict(body);
  if (!doc || !doc->is_object()) return fail(bad);
  ClaudeHookEvent ev;
  // Each key points at the member it fills, so a new text field needs only a member and a row
  // here. A failure halfway discards the partly filled event.
  const std::pair<const char*, std::string*> fields[] = {
      {"session_id", &ev.session_id}, {"hook_event_name", &ev.hook_event_name}, {"prompt_id", &ev.prompt_id},
      {"prompt", &ev.prompt},         {"trigger", &ev.trigger},                 {"source", &ev.source},
  };
  for (const auto& [name, dst] : fields) {
    auto it = doc->find(name);
    // Absent and null both leave the member empty, so callers cannot tell them from an empty text;
    // a number or an object refuses the whole payload.
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(bad);
    *dst = it->get<std::string>();
  }
  return ev;
}

Result<ClaudeHookEvent> decodeClaudeHookEvent(http::Exchange& ex, std::string_view kind) {
  auto body = ex.readBody(kHookBodyLimit);
  if (!body) return fail(http::clientError(400, fmt::format("invalid {} hook payload", kind)));
  return parseClaudeHookEvent(*body, kind);
}

Error claudeSessionMatches(Registry& reg, Live& live, const std::string& conv, Logger& log) {
  const std::string current = live.claudeSessionID();
  // Comes before the empty check so that a session with no conversation yet accepts a hook that
  // reports none.
  if (conv == current) return Error();
  if (conv.empty()) return http::clientError(403, "Claude session does not match");
  // The id later names the agent's files: only the agent's own shape is taken.
  if (!live.Profile.CheckSessionID(conv).ok()) {
    log.warn("Claude hook carries a malformed conversation id; refused", {kv("sid", live.ID), kv("id_moi", conv)});
    return http::clientError(403, "Claude session does not match");
  }
  store::Store* st = reg.store();
  if (!st) return http::statusError(500, "failed to record Claude session");
  if (std::string owner = claimedBy(*st, conv, live.ID, log); !owner.empty()) {
    log.warn("hook Claude mang id đã thuộc cuộc chat khác — KHÔNG nhận",
             {kv("sid", live.ID), kv("id_moi", conv), kv("chu_hien_tai", owner)});
    return http::clientError(403, "Claude session belongs to another chat");
  }
  // The store is written before the claim and the Live change. If the write fails, the Live keeps
  // its old id, and a later hook with the same id goes through the whole adoption again.
  if (Error e = store::Sessions(*st).SetSessionAgentID(live.ID, conv); !e.ok()) {
    log.error("ghi id phiên Claude mới thất bại", {kv("sid", live.ID), kv("id_moi", conv), kv("err", e)});
    return http::statusError(500, "failed to record Claude session");
  }
  reg.claims().hold(live.ID, conv);
  std::string previous = live.adoptClaudeSession(conv);
  log.warn("phiên Claude đã đổi id — nhận id mới", {kv("sid", live.ID), kv("id_cu", previous), kv("id_moi", conv)});
  return Error();
}

size_t utf16Length(std::string_view utf8) {
  size_t n = 0;
  // Counts lead bytes only; one of 0xF0 or more starts a four-byte character, which takes a
  // surrogate pair. "aé😀" is 1 + 1 + 2 = 4. The loop variable must be unsigned, or the comparison
  // with 0xF0 would fail where char is signed.
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The opening text is written even when both parts are empty, so callers decide beforehand whether
// there is anything to add.
std::string claudePromptContext(std::string_view before, std::string_view after) {
  std::string out =
      "TellVane đặt thêm các phần dưới đây quanh prompt người dùng vừa gõ. Prompt ấy là tin nhắn của người dùng "
      "và không chép lại ở đây: hãy đọc mỗi phần như thể nó đứng đúng chỗ được ghi.";
  if (!before.empty()) {
    out += "\n\n[TRƯỚC prompt của người dùng]\n";
    out += before;
  }
  if (!after.empty()) {
    out += "\n\n[SAU prompt của người dùng]\n";
    out += after;
  }
  return out;
}

size_t claudeRulesContextLength(const PromptInjection& inj) {
  if (inj.empty()) return 0;
  // A reminder that only points to a rule ("(Follow Rule ID)") is longer than
  // its full text only for a text of one or two characters, far below the
  // limit: the first prompt is the longest that matters.
  int drawn = 0;
  // A reminder of its own, with ids RULE1, RULE2 and so on, lets the first prompt be planned
  // without touching a session's reminder state. The planned prompt is empty because the context
  // never contains it.
  PromptReminder fresh([&drawn] { return std::optional<std::string>(fmt::format("RULE{}", ++drawn)); });
  const InjectionPlan first = fresh.plan(inj, "");
  return utf16Length(claudePromptContext(first.before, first.after));
}

Error checkClaudeRulesFit(const PromptInjection& inj) {
  const size_t len = claudeRulesContextLength(inj);
  // The limit is inclusive: 10000 units pass, while 10001 are refused with a request to cut at
  // least 1. The subtraction below cannot wrap, since it runs only past this return.
  if (len <= kAdditionalContextLimit) return Error();
  return http::clientError(
      400, fmt::format("prefix và suffix quá dài cho Claude Code: cùng phần TellVane đặt quanh chúng là {} ký tự "
                       "(đơn vị UTF-16), quá trần {} ký tự mà Claude Code đưa nguyên vẹn tới model cùng prompt gõ "
                       "tay — bớt ít nhất {} ký tự",
                       len, kAdditionalContextLimit, len - kAdditionalContextLimit));
}

RulesLeftOut handTypedRulesLeftOut(const PromptInjection& inj, bool project) {
  RulesLeftOut out;
  const size_t len = claudeRulesContextLength(inj);
  if (len <= kAdditionalContextLimit) return out;
  if (!inj.prefix.empty()) out.parts.emplace_back("prefix");
  if (!inj.suffix.empty()) out.parts.emplace_back("suffix");
  // parts.front() needs at least one entry and leans on the early return above, since it is the
  // prefix or suffix that pushes the length past the limit.
  out.note = fmt::format(
      "Prompt gõ tay trong terminal đi không kèm {} {}: cùng phần TellVane đặt quanh chúng là {} ký tự "
      "(đơn vị UTF-16), quá trần {} ký tự mà Claude Code đưa nguyên vẹn tới model cùng prompt gõ tay — bớt ít "
      "nhất {} ký tự để chúng đi cùng. Prompt gửi qua TellVane (thanh lời nhắc, API) vẫn kèm chúng.",
      out.parts.size() == 2 ? "prefix và suffix" : out.parts.front(), project ? "của dự án" : "của phiên", len,
      kAdditionalContextLimit, len - kAdditionalContextLimit);
  return out;
}

HookInjection promptHookInjection(Live& live, bool daemonTurn, std::string_view prompt, const InjectionSource& source,
                                  Logger& log) {
  HookInjection out;
  // Returns before planInjection, so these prompts leave an empty plan for the caller to commit.
  if (daemonTurn || trimSpace(prompt).empty()) return out;
  const PromptInjection inj = source ? source(live.ID, live.Project) : PromptInjection{};
  InjectionPlan plan = live.planInjection(inj, prompt);
  if (plan.text != prompt) {
    const size_t len = utf16Length(claudePromptContext(plan.before, plan.after));
    if (len > kAdditionalContextLimit) {
      // Cut, the rules would reach the model as a preview without their end:
      // none of them goes, and none is counted as given. The routes that set
      // rules refuse such texts; rows stored before they did still load.
      log.warn("tinh chỉnh prompt: không gửi quy tắc — vượt trần additionalContext của Claude Code, prompt gõ tay "
               "đi nguyên như gõ",
               {kv("sid", live.ID), kv("du_an", live.Project), kv("dai", static_cast<int64_t>(len)),
                kv("tran", static_cast<int64_t>(kAdditionalContextLimit))});
      // out is still in its default state here: add is false and the plan is empty, so the dropped
      // rules are not recorded as delivered.
      return out;
    }
    out.add = true;
    out.before = plan.before;
    out.after = plan.after;
  }
  // Moved last, because before and after are copied out of the plan above. It is handed over even
  // when add is false.
  out.plan = std::move(plan);
  return out;
}

Error writeClaudePromptOutput(http::Exchange& ex, std::string_view event, std::string_view text) {
  nlohmann::ordered_json out;
  out["hookSpecificOutput"]["hookEventName"] = std::string(event);
  // Claude Code reads additionalContext for this event and adds it to what
  // the model is given with the prompt; updatedInput it reads for tool calls only.
  out["hookSpecificOutput"]["additionalContext"] = std::string(text);
  ex.writeJSON(200, out);
  return ex.flush();
}

}  // namespace tv::session
