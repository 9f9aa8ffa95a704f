// Where the outside agents keep their own data, the one place every reader
// of it asks: Claude Code's data folder and configuration file, Codex's
// rollouts, OpenCode's and Hermes' databases. The daemon only reads these,
// except for the folder-trust flag of Claude Code's configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::session {

// The user's home folder: $HOME, else the password database; empty when
// neither names one.
std::string userHomeDir();

// $CLAUDE_CONFIG_DIR (trimmed) when set, else ~/.claude; empty without a home.
std::string claudeDataDir();
// $CLAUDE_CONFIG_DIR/.claude.json when set, else ~/.claude.json;
// "resolve home dir: ..." without a home.
Result<std::string> claudeConfigPath();
// <claude data folder>/projects; empty when the data folder is unknown.
std::string claudeProjectsDir();

// $CODEX_HOME/sessions (trimmed) when set, else ~/.codex/sessions; empty
// without a home.
std::string codexSessionsRoot();
// $XDG_DATA_HOME/opencode/opencode.db, else ~/.local/share/opencode/opencode.db.
std::string openCodeDBPath();
// $HERMES_HOME, else ~/.hermes (where Hermes' own installer puts it on Linux).
std::string hermesHomeDir();
// <hermes home>/state.db.
std::string hermesDBPath();

// Both paths lexically cleaned and equal (case-sensitive, as the file system
// is); a trailing "/" makes no difference.
bool sameDirPath(std::string_view a, std::string_view b);

}  // namespace tv::session
