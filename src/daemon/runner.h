// The whole life of a daemon: claim the home, open the log, bind the port,
// open the store, clean up after a daemon that died, build the central
// object, serve until told to stop, then stop everything in order within
// fixed limits.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "daemon/api.h"

namespace tv::daemon {

// Runs the daemon until `ctx` ends (an interrupt, the app's exit) or
// POST /shutdown; nothing after an orderly shutdown, an error when start-up
// or serving fails. `copyToStderr` also writes every log line to standard
// error (the foreground command).
Error runDaemonWithOptions(const Ctx& ctx, const config::Config& cfg, bool copyToStderr, const std::string& version,
                           const Options& options);

}  // namespace tv::daemon
