// The operator's own paths of the proxy program cli-proxy-api and of its
// configuration file (settings llm.cpa.bin and llm.cpa.config), checked
// before they are stored: the program must be a file that runs and answers
// its help flag the way cli-proxy-api does, the configuration a file that is
// there; neither may be one that another user can change. An empty path means
// "search" (findCPA) and is not checked here.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tv::llm {

// How long the program may take to answer "-h".
inline constexpr std::chrono::seconds kCpaCheckLimit{10};

// The program at `path` (absolute) as it really is, links resolved, when no
// user but this one and root can change it: neither the file (owned by
// another user, or writable by group or others) nor a folder on the way to it
// (another user's, or one group or others may write without its sticky bit).
// The refusal names the file or folder at fault and the command that closes
// it ("chmod g-w" and the group's name when only the group may write). A
// program that is not there is not judged (nothing of it runs) and comes back
// as it was named.
Result<std::string> ownCPAProgram(const std::string& path);

// The configuration at `path` (absolute) judged as ownCPAProgram judges the
// program: its lines, the token folder among them, reach the proxy, which
// runs as this user. A file that is not there is not judged.
Error ownCPAConfig(const std::string& path);

// `path` (absolute) names a regular executable file of this user or root
// that only they can change (ownCPAProgram) and that, run with "-h",
// ends within `limit` with status 0 and lists the "-config" flag among its
// options. Each refusal names the path and says what is wrong in the
// operator's words; the context's own end is passed through.
Error checkCPAProgram(const Ctx& ctx, const std::string& path, std::chrono::milliseconds limit = kCpaCheckLimit);

// `path` (absolute) names a regular file that only this user and root can
// change (ownCPAConfig) and that can be opened for reading.
Error checkCPAConfig(const std::string& path);

}  // namespace tv::llm
