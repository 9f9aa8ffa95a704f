/*
 * Turns the process arguments into an exit status. runMain prepares signals and the console, then
 * runs the command tree through executeWithTerminalInterrupt and maps the error that comes back. A
 * console failure skips the tree but takes the same path to the "error:" line and the status.
 */
#include "cli/entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/root.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace tv::cli {

const Error errInterrupted = Error::sentinel("interrupted");

Error executeWithTerminalInterrupt(const SubscribeFn& subscribe, const RegisterLatchFn& register_latch,
                                   const RunStepFn& run) {
  auto [base, cancel] = withCancel(background());
  std::pair<Ctx, std::function<void()>> sub;
  if (subscribe) sub = subscribe(base);
  auto& [ctx, stop] = sub;
  // An empty `subscribe` leaves both members empty and ends here too, before `run` is reached.
  if (!ctx || !stop) {
    cancel();
    return Error("runtime interrupt subscription returned incomplete cleanup");
  }
  // Starts as a success holding an empty function, so a missing `register_latch` fails the check
  // below just like one that returns no cleanup.
  Result<LatchCleanupFn> cleanup = LatchCleanupFn();
  if (register_latch) cleanup = register_latch(cancel);
  if (!cleanup || !*cleanup) {
    stop();
    cancel();
    if (!cleanup) return cleanup.error();
    return Error("terminal interrupt registration returned no cleanup");
  }
  Error run_err = run(ctx);
  Error cleanup_err = (*cleanup)();
  Error combined = !cleanup_err.ok() ? Error::join({run_err, cleanup_err}) : run_err;
  stop();
  cancel();
  return combined;
}

int exitStatus(const Error& err) {
  if (err.ok()) return 0;
  return err.is(errInterrupted) ? 130 : 1;
}

bool standardOutputClosed(const Error& err) {
  return (std::cout.bad() || errnoOf(err) == EPIPE) && platform::outputReaderGone(STDOUT_FILENO);
}

int runMain(int argc, char** argv) {
  // Before any thread starts: interrupts go to the one signal thread.
  platform::initSignals();
  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Error err = platform::prepareConsoleStdio();
  if (err.ok()) {
    err = executeWithTerminalInterrupt(platform::notifyInterrupt, platform::registerTerminalInterruptLatch,
                                       [&](const Ctx& ctx) {
                                         auto root = NewRootCmd(TV_VERSION);
                                         return execute(*root, ctx, words, std::cin, std::cout, std::cerr);
                                       });
  }
  // Pushes out what is still buffered, so a failed write can mark the stream bad before
  // standardOutputClosed looks at it.
  std::cout.flush();
  if (err.ok() || standardOutputClosed(err)) return 0;
  std::cerr << "error: " << err.message() << std::endl;
  return exitStatus(err);
}

}  // namespace tv::cli
