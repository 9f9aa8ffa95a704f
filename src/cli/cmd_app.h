// The visible app: `tellvane` (or `tellvane app`) in a terminal runs the
// daemon inside its own process, opens the portal, resumes the sessions a
// previous app handed over, and, when an update restarts it, hands over to
// the new executable in the same terminal (exec in place: same pid, same
// foreground process group).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "cli/command.h"
#include "config/config.h"
#include "ipc/client.h"
#include "platform/visible_app.h"
#include "update/handoff.h"

namespace tv::cli {

using OpenUrlFn = std::function<Error(std::string_view)>;
// Starts the replacement app; `path` is the hand-off file, removed once it took over.
using StartAppFn = std::function<Error(const Ctx&, const update::Handoff&, const std::string& path)>;

// Writes one whole message on the app's output.
using Printer = std::function<void(const std::string&)>;

// The tray's open items: a one-time portal key (5 s, within `ctx`) handed to
// `open`; failures are printed.
void openPortalFromTray(const Ctx& ctx, const Printer& print, const ipc::Client& c, const OpenUrlFn& open);
// The tray's quit: a forced shutdown of the daemon (10 s, a context of its
// own); a failure is printed.
void quitFromTray(const Printer& print, const ipc::Client& c);

// Runs the app until its daemon ends, then adopts a hand-off when one was
// written.
Error runAppWithStarter(const Ctx& ctx, std::ostream& out, const std::string& version, const OpenUrlFn& open,
                        const StartAppFn& start);

// TELLVANE_APP_RESUME_SESSIONS (a JSON array of strings) and
// TELLVANE_APP_REUSE_PORTAL (exactly "1").
Result<update::Handoff> replacementHandoffFromEnv();

// Asks a running daemon to stop without ending live sessions, then waits
// until it no longer answers.
Error stopExistingDaemonForApp(const Ctx& ctx, const ipc::Client& c, int64_t pid);

// The pid of a canonical "app-handoff-<pid>-<uuid>.json" name, with true;
// (0, false) for any other name.
std::pair<int64_t, bool> appHandoffPID(std::string_view name);

using PIDStateFn = std::function<platform::AppPIDState(int64_t)>;
using RemoveFn = std::function<Error(const std::string&)>;
// Removes the hand-off files in `home` of apps that have ended, never `own`.
Error cleanupStaleAppHandoffsWith(const std::string& home, const std::string& own, const PIDStateFn& state,
                                  const RemoveFn& remove);
Error cleanupStaleAppHandoffs(const std::string& home, const std::string& own);

using CleanupFn = std::function<Error(const std::string& home, const std::string& own)>;
// A fresh hand-off path of this process in `home` and the function that
// removes its file.
std::pair<std::string, std::function<void()>> prepareAppHandoffWithCleanup(const std::string& home,
                                                                           const CleanupFn& cleanup);

// Waits (5 s, 150 ms passes) until the in-process daemon answers, or until it
// returned (its error in `result`).
Error waitAppDaemonReady(const Ctx& ctx, const config::Config& cfg, const ipc::Client& c, Queue<Error>& result);

using ContinueFn = std::function<Error(const Ctx&, const std::string&)>;
void resumeAppSessions(const Ctx& ctx, std::ostream& out, const std::vector<std::string>& ids,
                       const ContinueFn& cont);

// Opens `url` unless `reuse`; a failure is printed with the URL.
void openAppPortal(std::ostream& out, const std::string& url, bool reuse, const OpenUrlFn& open);

// The command that starts the app from `target` by hand.
std::string manualAppCommand(const std::string& target);

// Without a file at `path` the daemon's error; else the adoption.
Error waitAndAdoptIfPresent(const Ctx& ctx, std::ostream& out, const std::string& path, const Error& daemon_err,
                            const StartAppFn& start);

using ReadHandoffFn = std::function<Result<update::Handoff>(const std::string&)>;
// Polls the hand-off every `tick` until it is ready or failed, for at most
// `limit`, and starts the executable it names.
Error waitAndAdoptLoop(const Ctx& ctx, std::ostream& out, const std::string& path, const StartAppFn& start,
                       const ReadHandoffFn& read, std::chrono::milliseconds tick, std::chrono::milliseconds limit);

// The replacement's argv, folder and environment (`env` less the hand-off
// variables, plus the resume list and the portal flag of `h`).
platform::SpawnSpec sameConsoleAppCommand(const std::string& target, const update::Handoff* h,
                                          const std::vector<std::string>& env);

// Replaces this process with the app of `h.Target`: the hand-off file at
// `path` is removed first; an interrupt latched or a context ended gives
// errInterrupted or its error and nothing is started.
Error startSameConsoleApp(const Ctx& ctx, const update::Handoff& h, const std::string& path);

std::unique_ptr<Command> newAppCmd(std::function<Error(const Ctx&, std::ostream&)> app);

// The app with its production collaborators.
Error runApp(const Ctx& ctx, std::ostream& out, const std::string& version);

}  // namespace tv::cli
