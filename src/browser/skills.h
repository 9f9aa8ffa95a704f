// The browser skills an operator can switch on: the fixed table of the eight
// skills and its readers (the launch catalogue, matching a prompt, the calling
// instruction put in front of it, the skill of a tool name). Everything here
// is rebuilt per call and reads the settings table on every use, so a switch
// takes effect at the next prompt, launch or hook call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::store {
class Store;
}

namespace tv::browser {

// One skill. `matches` is given the prompt as it is (it trims and lower-cases
// itself); `detail`, when set, gives the skill's own calling instruction for
// the daemon URL in place of the generic one.
struct BrowserSkill {
  std::string setting_key;  // installed when it holds exactly "true"
  std::string name;         // shown; the installed list's sort key
  std::string tool_name;    // named in the instruction and the catalogue
  std::vector<std::string> tool_names;  // every tool the hook admits for it
  std::string launch_brief;
  std::function<bool(std::string_view prompt)> matches;
  std::function<std::string(std::string_view daemon_url)> detail;
  // A matching prompt arms the Facebook-group guard for its turn.
  bool blocks_legacy_fallback = false;
};

// The markers that make a decorated prompt recognisable.
inline constexpr std::string_view kUserRequestMarker = "[YÊU CẦU NGƯỜI DÙNG]";
inline constexpr std::string_view kBrowserBridgeMarker = "BROWSER BRIDGE TELLVANE";

// The prompt trimmed and lower-cased (full Unicode), then: every word occurs
// in it (true for none), or at least one does (false for none).
bool hasAllWords(std::string_view prompt, const std::vector<std::string_view>& words);
bool hasAnyWords(std::string_view prompt, const std::vector<std::string_view>& words);
// The Facebook Group matcher: "facebook" and any of "group", "nhóm", "cao ",
// "cào ", "bài viết", "posts".
bool facebookGroupPostsRequest(std::string_view prompt);

// The eight rows, always in the same order.
std::vector<BrowserSkill> browserSkills();

// Whether `key` reads exactly "true" (absent: "false"); no store or a read
// error: false.
bool browserPackageInstalled(store::Store* st, std::string_view key);

// The installed rows, sorted by name in byte order; none without a store.
std::vector<BrowserSkill> installedBrowserSkills(store::Store* st);
// The one line of the launch instructions naming the installed skills; ""
// when none is.
std::string browserSkillLaunchCatalogue(store::Store* st);

// The first installed skill, in the sorted order, whose matcher accepts the
// prompt; nothing when none does.
std::optional<BrowserSkill> browserSkillMatch(store::Store* st, std::string_view prompt);
// The installed skill that owns the tool (exact name); nothing when none does.
std::optional<BrowserSkill> browserSkillForTool(store::Store* st, std::string_view tool);

// "http://127.0.0.1:<port>".
std::string browserSkillDaemonURL(int port);
// The matched skill's calling instruction for the daemon on `port`; "" when
// no installed skill matches.
std::string browserSkillInstruction(store::Store* st, int port, std::string_view prompt);
// The Facebook Group skill's own instruction; "" for an empty URL.
std::string facebookGroupPostsPrompt(std::string_view daemon_url);

// A prompt as an agent gets it: the session's coordinator role (`role`,
// asked only when the prompt lacks `role_marker`) directly in front, then,
// unless the text holds both markers already, the matched skill's
// instruction, a blank line and the user-request marker. The match reads the
// role's words too. Never fails: without a match the text passes unchanged.
std::string decorateAgentPrompt(store::Store* st, int port, std::string_view prompt, std::string_view role_marker,
                                const std::function<std::string()>& role);

}  // namespace tv::browser
