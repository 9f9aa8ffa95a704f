// The install and uninstall prompts an executor agent carries out: plain
// Vietnamese text built from a catalogue entry, carrying every rule of the
// job (which command first, nobody answers questions, what not to touch, how
// progress and the result are reported in marker lines the daemon checks).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agentsetup/catalogue.h"
#include "agentsetup/release.h"
#include "base/error.h"

namespace tv::agentsetup {

// The prompt that installs `e` on this machine; with `plan`, the section that
// asks for plan and step markers.
std::string InstallPromptFor(const Entry& e, bool plan);
std::string installPromptOn(const Entry& e, bool plan, const PlatformName& on);
// The progress section.
std::string planBlock();
// The program and its arguments joined by blanks; an argument with a blank,
// a tab or a double quote is quoted (\" and \\ escaped, unprintables as
// escapes). Environment entries are not shown.
std::string displayCommand(std::string_view program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {});
// An example absolute path of the program: /home/ten/.local/bin/<name>.
std::string pathHint(std::string_view name);
// The prompt that removes the copy of `e` at `path`; refused for the system
// agent that carries it out, and without a concrete path.
Result<std::string> UninstallPrompt(const Entry& e, std::string_view path);
Result<std::string> uninstallPromptOn(const Entry& e, std::string_view path, const PlatformName& on);

}  // namespace tv::agentsetup
