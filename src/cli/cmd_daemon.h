// Reaching the daemon from a client command: the probe that tells a TellVane
// daemon from another program on the port, the autostart that launches
// `tellvane daemon` detached when nothing answers, `daemon stop` and `status`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"
#include "daemon/client.h"
#include "ipc/client.h"

namespace tv::cli {

// The status reply when a TellVane daemon answers, nullopt when nothing
// (usable) answers; an error only when another program answers.
Result<std::optional<ipc::StatusResponse>> probeDaemon(const Ctx& ctx, const config::Config& cfg,
                                                       const ipc::Client& c);

// Timing of the autostart wait.
struct AutostartTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds limit{5000};
};

// Returns once a TellVane daemon answers, starting one when none does.
Error ensureDaemon(const Ctx& ctx, const config::Config& cfg, const ipc::Client& c, AutostartTiming t = {});

// Starts `exe daemon` in a session of its own: standard input from /dev/null,
// output appended to `log_path`, no other descriptor, a clean signal state.
// Does not wait for it.
Error startDetachedDaemon(const std::string& exe, const std::string& log_path);

// The autostarting client of every command that needs a daemon.
Result<ipc::Client> client(const Ctx& ctx);

// Waits until GET /status stops answering (150 ms polls, 10 s).
Error waitDaemonGone(const Ctx& ctx, const ipc::Client& c, int64_t pid);

// "127.0.0.1:<port>"
std::string daemonAddr(const config::Config& cfg);

std::unique_ptr<Command> newDaemonStopCmd();
std::unique_ptr<Command> newStatusCmd();

// Adds `stop` under the `daemon` command of `root` (once).
void addDaemonStop(Command& root);

}  // namespace tv::cli
