/*
 * Builds the paths of the agents' data from environment variables and the home folder, without
 * checking that they exist. A variable that is set wins, and otherwise the path hangs off
 * userHomeDir(). An unknown home travels on as an empty string through joinPath, so the functions
 * built on it return empty too; claudeConfigPath alone turns it into an error.
 */
#include "session/agent_data.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "kb/paths.h"

namespace tv::session {

namespace {

// Unset, empty and all-blank variables come back alike as empty, so callers need one test before
// their fallback.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(trimSpace(v)) : std::string();
}

std::string joinPath(std::string_view dir, std::string_view rest) {
  // Without this an unknown home would turn ".claude" into "/.claude", and back() below needs a
  // non-empty string.
  if (dir.empty()) return "";
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += rest;
  return out;
}

}  // namespace

std::string userHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives 0 with a null res, so both are checked. pw_dir points into buf
  // and is copied out by the return.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return "";
}

std::string claudeDataDir() {
  if (auto dir = envTrimmed("CLAUDE_CONFIG_DIR"); !dir.empty()) return dir;
  return joinPath(userHomeDir(), ".claude");
}

Result<std::string> claudeConfigPath() {
  if (auto dir = envTrimmed("CLAUDE_CONFIG_DIR"); !dir.empty()) return joinPath(dir, ".claude.json");
  std::string home = userHomeDir();
  if (home.empty()) return fail(wrap(Error("no home folder"), "resolve home dir"));
  return joinPath(home, ".claude.json");
}

std::string claudeProjectsDir() { return joinPath(claudeDataDir(), "projects"); }

std::string codexSessionsRoot() {
  if (auto dir = envTrimmed("CODEX_HOME"); !dir.empty()) return joinPath(dir, "sessions");
  return joinPath(userHomeDir(), ".codex/sessions");
}

std::string openCodeDBPath() {
  if (auto dir = envTrimmed("XDG_DATA_HOME"); !dir.empty()) return joinPath(dir, "opencode/opencode.db");
  return joinPath(userHomeDir(), ".local/share/opencode/opencode.db");
}

std::string hermesHomeDir() {
  if (auto dir = envTrimmed("HERMES_HOME"); !dir.empty()) return dir;
  return joinPath(userHomeDir(), ".hermes");
}

std::string hermesDBPath() { return joinPath(hermesHomeDir(), "state.db"); }

bool sameDirPath(std::string_view a, std::string_view b) { return kb::cleanPath(a) == kb::cleanPath(b); }

}  // namespace tv::session
