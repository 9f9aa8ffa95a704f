// Starting the visible app (`<executable> app`) for the update helper: in a
// terminal window of its own when the session has a display and a terminal
// emulator (x-terminal-emulator -e), else detached in a session of its own
// with its streams on /dev/null. The app is never waited for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tv::platform {

// `env` (NAME=value entries) without the entries named `name`, compared
// without regard to case; entries without "=" are kept.
std::vector<std::string> withoutEnv(const std::vector<std::string>& env, std::string_view name);

// The prepared start of the app from `executable`, in its folder, with `env`
// less TELLVANE_APP_HANDOFF and TELLVANE_NEW_CONSOLE_STDIO, plus
// TELLVANE_NEW_CONSOLE_STDIO=1 (the started process clears it).
SpawnSpec visibleAppCommand(const std::string& executable, const std::vector<std::string>& env);

// The shell command line that starts the app from `executable` by hand:
// the path in single quotes (a quote in it written '\'') and " app".
std::string manualAppCommand(const std::string& executable);

// Starts visibleAppCommand with this process's environment.
Error startVisibleApp(const std::string& executable);

// Whether the process behind a recorded pid still runs. Ids outside
// 1..4294967295 are unknown; an id no process has, or a zombie, is gone;
// a process we may not signal still runs.
enum class AppPIDState { Unknown = 0, Running = 1, Gone = 2 };
AppPIDState appPIDState(int64_t pid);

// Replaces this process with `spec` (argv, env, dir): same pid, terminal
// and process group. Signal mask and dispositions are reset and every
// descriptor above 2 is marked close-on-exec first. Returns only on failure,
// with the working folder restored.
Error execInPlace(const SpawnSpec& spec);

}  // namespace tv::platform
