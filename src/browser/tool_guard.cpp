/*
 * Judges one tool call by plain text matching: the tool's name picks which input field is read,
 * and a call that matches nothing gets the default verdict, which allows it.
 */
#include "browser/tool_guard.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tv::browser {

namespace {

// A missing field, a value that is not a string or an input that is not an object reads as empty
// text, which matches none of the patterns.
std::string toolGuardText(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::string();
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

}  // namespace

ToolVerdict facebookGroupPostsToolAllowed(std::string_view tool, const nlohmann::json& input) {
  const std::string name = toLowerASCII(trimSpace(tool));
  if (name == "skill") {
    const std::string skill = toolGuardText(input, "skill");
    const std::string s = toLowerASCII(trimSpace(skill));
    // Two names must match whole but "keb" anywhere: "my-keb-2" is refused, "trunk" passes.
    if (s == "tru" || s == "hollowpane" || s.find("keb") != std::string::npos)
      return ToolVerdict{false, "Lượt Facebook Group này phải dùng Browser Bridge TellVane; không dùng global skill " +
                                    skill + "."};
  } else if (name == "bash") {
    const std::string cmd = toLowerASCII(toolGuardText(input, "command"));
    for (std::string_view bad : {"tru.exe", "tru keb", ".claude/skills/tru", "hollowpane"})
      if (cmd.find(bad) != std::string::npos)
        return ToolVerdict{false,
                           "Lượt Facebook Group này phải gọi Browser Bridge TellVane, không chạy TRU/KEB/hollowpane."};
  }
  return ToolVerdict{};
}

}  // namespace tv::browser
