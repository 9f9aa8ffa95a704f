// What every agent child receives at launch: the per-launch hook capability,
// the host URL and session id in its environment, and the daemon's own
// folder first on PATH so that the agent can call `tellvane` back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::session {

struct SessionLaunch {
  std::string capability;  // 64 lower-case hex characters
  std::string hostURL;     // no trailing "/"
  std::string sid;

  // `env` without any TELLVANE_STOP_HOOK_TOKEN, TELLVANE_HOST_URL or
  // TELLVANE_SESSION_ID entry (names in any case), then the token, the sid
  // (when set) and the host URL (when set), in that order.
  std::vector<std::string> ChildEnv(const std::vector<std::string>& env) const;
};

// Draws a new capability; "generate session capability: ..." when the
// random source fails.
Result<SessionLaunch> newSessionLaunch(std::string_view hostURL, std::string_view sid);

// The folder of `exe` (lexically cleaned) first on PATH; other PATH elements
// kept in order, empty ones and the folder itself (compared exactly) dropped.
// Every PATH entry is rewritten as "PATH=..." joined with ":"; one is
// appended when there was none. An empty or bare `exe` changes nothing.
std::vector<std::string> interactiveChildEnvWithTellVanePath(const std::vector<std::string>& env,
                                                             std::string_view exe);

// The path of the running executable.
Result<std::string> selfExecutable();

// A random (version 4) UUID in its 36-character lower-case form.
Result<std::string> newUUID();

// Any textual form of a UUID (36 characters with hyphens, 32 hex digits,
// the 36 in braces, or after "urn:uuid:" in any case) in its canonical
// 36-character lower-case form; nullopt for anything else.
std::optional<std::string> parseUUID(std::string_view text);

}  // namespace tv::session
