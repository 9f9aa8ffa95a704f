/*
 * Keeps one process-wide interrupt latch for the command line and examines descriptors. A
 * registration subscribes a callback for interrupts and returns a cleanup that unsubscribes it and
 * frees the single slot. The interrupted flag is not reset by the cleanup, so it stays true for
 * later registrations too.
 */
#include "platform/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/signals.h"

namespace tv::platform {

namespace {

std::atomic<bool> g_console_interrupted{false};
std::mutex g_latch_mu;  // guards g_latch_active
bool g_latch_active = false;

}  // namespace

Error prepareConsoleStdio() {
  const char* v = std::getenv("TELLVANE_NEW_CONSOLE_STDIO");
  if (v && std::strcmp(v, "1") == 0 && ::unsetenv("TELLVANE_NEW_CONSOLE_STDIO") != 0)
    return wrap(errnoError(), "clear new-console marker");
  return Error();
}

Result<LatchCleanup> registerTerminalInterruptLatch(CancelFn cancel) {
  if (!cancel) return fail(Error("terminal interrupt event relay requires a cancel function"));
  std::lock_guard<std::mutex> g(g_latch_mu);
  if (g_latch_active) return fail(Error("terminal interrupt handler is already registered"));
  uint64_t id = subscribeInterrupt([cancel] {
    // Set before cancel, so code woken by the cancellation already finds terminalInterrupted()
    // true.
    g_console_interrupted.store(true);
    cancel();
  });
  g_latch_active = true;
  // Copies of the cleanup share this flag, so a second call through any copy cannot free a slot
  // that a later registration has taken.
  auto once = std::make_shared<std::once_flag>();
  auto result = std::make_shared<Error>();
  return LatchCleanup([once, result, id]() -> Error {
    std::call_once(*once, [&] {
      unsubscribeInterrupt(id);
      std::lock_guard<std::mutex> g(g_latch_mu);
      g_latch_active = false;
    });
    return *result;
  });
}

bool terminalInterrupted() { return g_console_interrupted.load(); }

InputKind standardInputKind() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return InputKind::kUnknown;
  // /dev/null is a character device too; isatty is what sorts it under kOther.
  return S_ISCHR(st.st_mode) && ::isatty(STDIN_FILENO) == 1 ? InputKind::kConsole : InputKind::kOther;
}

bool outputReaderGone(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  struct pollfd p {fd, POLLOUT, 0};
  // A pipe without a reader polls as an error, a socket whose peer left as a hang-up.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace tv::platform
