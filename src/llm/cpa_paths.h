// The operator's own paths of the proxy program cli-proxy-api and of its
// configuration file (settings llm.cpa.bin and llm.cpa.config), checked
// before they are stored: the program must be a file that runs and answers
// its help flag the way cli-proxy-api does, the configuration a file that is
// there. An empty path means "search" (findCPA) and is not checked here.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tv::llm {

// How long the program may take to answer "-h".
inline constexpr std::chrono::seconds kCpaCheckLimit{10};

// `path` (absolute) names a regular executable file that, run with "-h",
// ends within `limit` with status 0 and lists the "-config" flag among its
// options. Each refusal names the path and says what is wrong in the
// operator's words; the context's own end is passed through.
Error checkCPAProgram(const Ctx& ctx, const std::string& path, std::chrono::milliseconds limit = kCpaCheckLimit);

// `path` (absolute) names a regular file that can be opened for reading.
Error checkCPAConfig(const std::string& path);

}  // namespace tv::llm
