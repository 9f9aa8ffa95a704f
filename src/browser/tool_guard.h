// The guard of a Facebook-group turn: while the session's prompt belongs to a
// browser skill that forbids other browser tools, the agent's tool calls may
// not fall back to the global TRU/KEB/hollowpane skills and programs. A pure
// judgment of one call, asked by Claude Code's pre-tool hook.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tv::browser {

struct ToolVerdict {
  bool allowed = true;
  std::string reason;  // why it is refused; empty when allowed
};

// "Skill" (trimmed, any case) whose `skill` text, trimmed and lower-cased,
// is "tru" or "hollowpane" or contains "keb"; "Bash" (trimmed, any case)
// whose `command`, lower-cased, names the TRU program, its KEB command, the
// TRU skill folder or hollowpane. Everything else is allowed.
ToolVerdict facebookGroupPostsToolAllowed(std::string_view tool, const nlohmann::json& input);

}  // namespace tv::browser
