// The launch step that turns a profile's command-line builder into a running
// agent in a new pseudo terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pty.h"

namespace tv::session {

// The profile's Cmdline or ResumeCmdline: executable path, conversation id
// and extra arguments to the argument vector.
using CmdlineBuilder = std::function<Result<std::vector<std::string>>(
    std::string_view exe, std::string_view id, const std::vector<std::string>& extras)>;

struct PtyLaunch {
  CmdlineBuilder builder;
  std::vector<std::string> env;
  int cols = 0;
  int rows = 0;
};

// Fails with "build command line: ..." before starting anything when the
// builder is missing or refuses; otherwise the result of Pty::Start.
Result<std::unique_ptr<platform::Pty>> startInteractivePTY(std::string_view exe, std::string_view id,
                                                           const std::vector<std::string>& extras,
                                                           const std::string& dir, const PtyLaunch& launch);

}  // namespace tv::session
