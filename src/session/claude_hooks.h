// Claude Code's HTTP hooks: the settings document that registers them at
// launch, the reading of a hook's body, the check that a hook comes from the
// conversation the session owns, and the prompt hook's rewrite of a prompt
// typed by hand (prompt rules, then the other features' decoration).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "http/exchange.h"
#include "session/live.h"
#include "session/prompt_rules.h"

namespace tv::session {

class Registry;

// The hook settings passed after "--settings": one HTTP hook per event
// (PostCompact, PreCompact, PreToolUse, SessionStart, Stop, UserPromptSubmit)
// at <host>/hooks/claude/<word>/<sid> (the sid escaped as one path segment),
// timeout 5, the header "Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN"
// and that variable allowed: the document names the capability's variable,
// never the capability. Compact JSON.
std::string claudeHookSettingsJSON(std::string_view hostURL, std::string_view sid);

// `s` escaped as one URL path segment: letters, digits and "-_.~$&+:=@" as
// they are, every other byte as %XX.
std::string escapePathSegment(std::string_view s);

// The fields of a hook body the daemon reads; absent ones are empty.
struct ClaudeHookEvent {
  std::string session_id;
  std::string hook_event_name;
  std::string prompt_id;
  std::string prompt;
  std::string trigger;
  std::string source;
};

inline constexpr size_t kHookBodyLimit = 65536;

// Exactly one JSON object of at most 64 KiB whose known fields are text (or
// null); other fields are ignored. Anything else: 400 "invalid <kind> hook
// payload".
Result<ClaudeHookEvent> decodeClaudeHookEvent(http::Exchange& ex, std::string_view kind);
Result<ClaudeHookEvent> parseClaudeHookEvent(std::string_view body, std::string_view kind);

// Whether a hook reporting the conversation `conv` may act on the session:
// yes when it is the session's own (both may be empty); otherwise a new id
// is adopted (stored, then taken by the Live) when it has the agent's shape
// and no other session holds it. Refusals: 403 "Claude session does not
// match" (empty or malformed id), 403 "Claude session belongs to another
// chat", 500 "failed to record Claude session".
Error claudeSessionMatches(Registry& reg, Live& live, const std::string& conv, Logger& log);

// Where a prompt typed by hand gets its rules: the tuning of a session.
using InjectionSource = std::function<PromptInjection(const std::string& sid, const std::string& project)>;

// Claude Code (2.1) gives the model a hook's additionalContext as it is only
// up to 10000 characters, counted as JavaScript counts them (UTF-16 code
// units); a longer one it keeps in a file and hands the model a 2000-character
// preview of it. What the daemon adds to a prompt stays within that limit.
inline constexpr size_t kAdditionalContextLimit = 10000;

// `utf8`'s length in UTF-16 code units (a character beyond the Basic
// Multilingual Plane counts two).
size_t utf16Length(std::string_view utf8);

// The context the prompt hook hands Claude Code for a prompt typed by hand:
// Claude Code shows the model the typed prompt as the user's message, so the
// context holds only what goes before and after it, each said as such (an
// empty part is left out).
std::string claudePromptContext(std::string_view before, std::string_view after);

// The longest context the rules of `inj` ever give a prompt typed by hand,
// in UTF-16 code units: that of a new session's first prompt, which carries
// the full texts (with their rule ids in smart mode); 0 without rules.
size_t claudeRulesContextLength(const PromptInjection& inj);

// Refuses rules that could not reach a Claude Code session whole: 400 with
// the limit and their length, counted as above.
Error checkClaudeRulesFit(const PromptInjection& inj);

// What every prompt typed by hand goes without while the rules of `inj` could
// not reach Claude Code whole (rules stored before the routes refused such
// texts, which still load): the parts left out ("prefix", "suffix") and the
// operator's note saying why and what to do. `project`: the rules are the
// project's, not the session's own. Nothing when the rules fit.
struct RulesLeftOut {
  std::vector<std::string> parts;
  std::string note;
};
RulesLeftOut handTypedRulesLeftOut(const PromptInjection& inj, bool project);

struct HookInjection {
  bool add = false;    // the rules add something
  std::string before;  // the rules before the prompt
  std::string after;   // and after it
  InjectionPlan plan;  // committed once the reply is out
};

// The rules for a prompt reported by the prompt hook: nothing while a daemon
// turn is open or for a blank prompt; rules whose context would pass the
// limit above are dropped with their plan (logged; the session's row says so
// through handTypedRulesLeftOut); a plan that adds nothing keeps its plan.
HookInjection promptHookInjection(Live& live, bool daemonTurn, std::string_view prompt, const InjectionSource& source,
                                  Logger& log);

// The 200 reply of the prompt hook, sent at once: `text` as the context Claude
// Code gives the model beside the prompt. Its error is the send's.
Error writeClaudePromptOutput(http::Exchange& ex, std::string_view event, std::string_view text);

}  // namespace tv::session
