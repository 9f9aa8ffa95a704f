/*
 * Finds the daemon on the configured port, starts it when nothing answers, and reports or stops
 * it. The rest branches on probeDaemon's three outcomes: an error, no daemon, or a status reply.
 * `client` goes through ensureDaemon, which may launch a detached process and then polls until it
 * answers. `stop` and `status` go through probeConfigured, which launches nothing. Stopping is
 * confirmed by polling too, until a status request fails.
 */
#include "cli/cmd_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/ownfile.h"
#include "base/text.h"

namespace tv::cli {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(150);
constexpr auto kStopLimit = std::chrono::seconds(10);

std::string daemonLogPath(const config::Config& cfg) { return cfg.Dir + "/daemon.log"; }

// The link names the running executable itself, so the daemon starts from the same binary whatever
// PATH holds. readlink adds no terminator, hence the string is built from the returned length.
Result<std::string> ownBinary() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(errnoError());
  return std::string(buf, static_cast<size_t>(n));
}

// Closes every descriptor from 3 up except `keep`; async-signal-safe.
void closeOthers(int keep) {
  // `keep` must be at least 3. When it is exactly 3 the range is 3 to 2, which the kernel rejects,
  // and the fallback loop then has nothing to close.
  if (::close_range(3, static_cast<unsigned>(keep) - 1, 0) != 0)
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
  if (::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0) != 0)
    for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
}

}  // namespace

std::string daemonAddr(const config::Config& cfg) { return "127.0.0.1:" + std::to_string(cfg.Port); }

Result<std::optional<ipc::StatusResponse>> probeDaemon(const Ctx& ctx, const config::Config& cfg,
                                                       const ipc::Client& c) {
  auto st = daemon::getStatus(c, ctx);
  // A busy daemon is passed on as an error, not as "nothing answers", because ensureDaemon would
  // otherwise try to start a second one.
  if (!st && ipc::daemonBusy(st.error())) return fail(st.error());
  if (!st) return std::optional<ipc::StatusResponse>();
  if (st->app != "tellvane")
    return fail(errorf("something else answers on {} — set TELLVANE_PORT to a free port", daemonAddr(cfg)));
  return std::optional<ipc::StatusResponse>(std::move(*st));
}

// Forks twice. The middle child leads the new session and exits at once, so it can be reaped here;
// the grandchild becomes the daemon. It is then no child of this process and, not being a session
// leader, cannot pick up a controlling terminal by opening one.
Error startDetachedDaemon(const std::string& exe, const std::string& log_path) {
  // Never through a planted link, and private like the daemon's own log.
  auto opened = openOwnFile(log_path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return wrap(opened.error(), "open daemon log");
  int log = *opened;
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];  // the grandchild writes its exec errno here; EOF means exec worked
  // Close-on-exec on the pipe produces the EOF: a successful exec closes the last write end, while
  // a failed one leaves it open for the errno.
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Taken first, since the close calls below may overwrite errno.
    Error e = errnoError();
    ::close(log);
    if (null_fd >= 0) ::close(null_fd);
    return wrap(e, "start daemon");
  }
  // Everything the children use is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::string arg0 = exe, arg1 = "daemon";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t mid = ::fork();
  if (mid < 0) {
    Error e = errnoError();
    ::close(log);
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return wrap(e, "start daemon");
  }
  if (mid == 0) {
    ::close(report[0]);
    ::setsid();  // no controlling terminal: a Ctrl+C at the client's console never reaches it
    pid_t grand = ::fork();
    // The exit status tells the parent whether the second fork worked. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    // A blocked signal mask and ignored signals survive exec, so without this reset the daemon
    // could inherit a launcher's ignored SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 stay open across the exec.
    if (::dup2(null_fd, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    // The write end of the pipe is spared because an exec failure still has to be reported through
    // it.
    closeOthers(report[1]);
    ::execv(argv[0], argv);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(log);
  ::close(null_fd);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // This read blocks until the grandchild has run exec or died. The parent's own write end had to
  // be closed first, or EOF would never arrive.
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    Error e = errnoError(child_err);
    return wrap(e, "start daemon: exec {}", exe);
  }
  // EOF alone does not prove success: it also comes when the second fork failed and no grandchild
  // existed, which shows only in the middle child's status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("start daemon: fork failed");
  return Error();
}

Error ensureDaemon(const Ctx& ctx, const config::Config& cfg, const ipc::Client& c, AutostartTiming t) {
  auto first = probeDaemon(ctx, cfg, c);
  if (!first) return first.error();
  if (*first) return Error();
  auto exe = ownBinary();
  if (!exe) return wrap(exe.error(), "locate own binary");
  std::string log = daemonLogPath(cfg);
  if (Error e = startDetachedDaemon(*exe, log); !e.ok()) return e;
  // With the default timing, 5000 ms at 200 ms a poll leaves room for about 25 probes.
  auto deadline = Clock::now() + t.limit;
  while (Clock::now() < deadline) {
    auto p = probeDaemon(ctx, cfg, c);
    if (p && *p) return Error();
    // Busy ends the wait at once; another probe error is retried until the deadline.
    if (!p && ipc::daemonBusy(p.error())) return p.error();
    if (ctx->done()) return ctx->err();
    if (Error e = sleepFor(ctx, t.poll); !e.ok()) return e;
  }
  return errorf("daemon did not become healthy within 5s — check {}", log);
}

Result<ipc::Client> client(const Ctx& ctx) {
  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error());
  ipc::Client c = ipc::NewClient(config::BaseURL(*cfg), cfg->Token);
  if (Error e = ensureDaemon(ctx, *cfg, c); !e.ok()) return fail(e);
  return c;
}

Error waitDaemonGone(const Ctx& ctx, const ipc::Client& c, int64_t pid) {
  auto deadline = Clock::now() + kStopLimit;
  while (Clock::now() < deadline) {
    // The first failed status request counts as gone. `pid` is used in the timeout message only.
    if (!daemon::getStatus(c, ctx)) return Error();
    if (Error e = sleepFor(ctx, kStopPoll); !e.ok()) return e;
  }
  return errorf("daemon (pid {}) is still answering after 10s — stop it manually: kill {}", pid, pid);
}

namespace {

// The configuration, a client on it that never autostarts, and the probe.
struct Probed {
  config::Config cfg;
  ipc::Client client;
  std::optional<ipc::StatusResponse> status;
};

// Gives `stop` and `status` the same start. An absent daemon is a success with an empty `status`;
// an error means the configuration did not load, the daemon is busy, or another program answered.
Result<Probed> probeConfigured(const Ctx& ctx) {
  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error());
  ipc::Client c = ipc::NewClient(config::BaseURL(*cfg), cfg->Token);
  auto probe = probeDaemon(ctx, *cfg, c);
  if (!probe) return fail(probe.error());
  return Probed{*cfg, c, *probe};
}

}  // namespace

std::unique_ptr<Command> newDaemonStopCmd() {
  auto cmd = std::make_unique<Command>("stop", "Stop the daemon (refuses while sessions are live; --force overrides)");
  cmd->addBool("force", "stop even when live sessions would be terminated");
  cmd->run = [](Invocation& inv) -> Error {
    auto d = probeConfigured(inv.ctx);
    if (!d) return d.error();
    const ipc::Client& c = d->client;
    const auto& probe = d->status;
    if (!probe) {
      inv.out << "daemon is not running\n";
      return Error();
    }
    auto reply = daemon::shutdownDaemon(c, inv.ctx, inv.boolValue("force"));
    if (!reply) {
      // A refusal stands; a dropped connection means it is already going down.
      if (reply.error().as<ipc::APIError>()) return reply.error();
    } else if (reply->sessions > 0) {
      inv.out << "stopping " << reply->sessions << " live session(s)\n" << std::flush;
    }
    // The pid comes from the probe made before the shutdown, because the shutdown reply may have
    // been lost.
    if (Error e = waitDaemonGone(inv.ctx, c, probe->pid); !e.ok()) return e;
    inv.out << "daemon stopped (pid " << probe->pid << ")\n";
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> newStatusCmd() {
  auto cmd = std::make_unique<Command>("status", "Show daemon status (does not autostart it)");
  cmd->addBool("json", "print JSON instead of a line of prose");
  cmd->run = [](Invocation& inv) -> Error {
    auto d = probeConfigured(inv.ctx);
    if (!d) return d.error();
    const auto& st = d->status;
    std::string addr = daemonAddr(d->cfg);
    if (inv.boolValue("json")) {
      nlohmann::ordered_json j;
      j["running"] = st.has_value();
      j["addr"] = addr;
      // An unknown pid or version is left out of the JSON, so readers must treat both keys as
      // optional.
      if (st && st->pid != 0) j["pid"] = st->pid;
      if (st && !st->version.empty()) j["version"] = st->version;
      return printJSON(inv.out, j);
    }
    // The version arrives over the connection, so control characters in it are escaped before they
    // reach the terminal.
    if (st)
      inv.out << "tellvane daemon " << escapeControls(st->version) << " running at " << escapeControls(addr) << " (pid "
              << st->pid << ")\n";
    else
      inv.out << "daemon not running at " << escapeControls(addr) << "\n";
    return Error();
  };
  return cmd;
}

void addDaemonStop(Command& root) {
  Command* d = root.child("daemon");
  // Does nothing when `root` has no `daemon` command, and a repeated call adds no second `stop`.
  if (d && !d->child("stop")) d->add(newDaemonStopCmd());
}

}  // namespace tv::cli
