/*
 * Builds and spawns the command that opens the app, tells whether a recorded pid is still live,
 * and can replace the current process with another program. visibleAppCommand only fills in a
 * spec, which startVisibleApp hands to spawnProcess; execInPlace consumes the same kind of spec
 * without forking. Since a failed exec returns to the caller, execInPlace saves the signal
 * settings and working folder before changing them.
 */
#include "platform/visible_app.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/text.h"

namespace tv::platform {

namespace {

constexpr std::string_view kNewConsoleStdio = "TELLVANE_NEW_CONSOLE_STDIO";
constexpr std::string_view kAppHandoff = "TELLVANE_APP_HANDOFF";
constexpr std::string_view kTerminalEmulator = "x-terminal-emulator";

// The value of `name` in `env`, empty when it is not set.
std::string_view envValue(const std::vector<std::string>& env, std::string_view name) {
  // The "=" check keeps DISPLAY from matching DISPLAY_X=1. The first match wins, and a variable
  // set to nothing reads like an unset one.
  for (const auto& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
      return std::string_view(e).substr(name.size() + 1);
  return {};
}

std::string folderOfExecutable(const std::string& executable) {
  // "/opt/tv/app" gives "/opt/tv", "/app" gives "/", and a bare "app" gives an empty folder.
  size_t slash = executable.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : executable.substr(0, slash);
}

}  // namespace

std::vector<std::string> withoutEnv(const std::vector<std::string>& env, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && equalFoldASCII(std::string_view(e).substr(0, eq), name)) continue;
    out.push_back(e);
  }
  return out;
}

SpawnSpec visibleAppCommand(const std::string& executable, const std::vector<std::string>& env) {
  SpawnSpec spec;
  // Inherited entries go first, so the marker added next is the only one of its name.
  spec.env = withoutEnv(withoutEnv(env, kAppHandoff), kNewConsoleStdio);
  spec.env.push_back(std::string(kNewConsoleStdio) + "=1");
  spec.dir = folderOfExecutable(executable);
  spec.argv = {executable, "app"};
  bool display = !envValue(env, "DISPLAY").empty() || !envValue(env, "WAYLAND_DISPLAY").empty();
  // A terminal window needs a display. Without one, or when no emulator is found, the plain argv
  // set above stays.
  if (display) {
    if (auto term = lookPath(std::string(kTerminalEmulator), env))
      spec.argv = {*term, "-e", executable, "app"};
  }
  detachProcess(spec);
  return spec;
}

Error startVisibleApp(const std::string& executable) {
  auto pid = spawnProcess(visibleAppCommand(executable, currentEnviron()));
  if (!pid) return pid.error();
  return Error();
}

AppPIDState appPIDState(int64_t pid) {
  // Zero and negative values must not reach kill(), where 0 names the caller's own process group
  // and -1 every process it may signal.
  if (pid < 1 || pid > 4294967295LL) return AppPIDState::Unknown;
  // Must come before the cast: 4294967295 would turn into -1 as a pid_t.
  if (pid > INT32_MAX) return AppPIDState::Gone;  // no Linux pid is this large
  // Signal 0 delivers nothing and only checks that the process exists; EPERM proves that it does.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == ESRCH) return AppPIDState::Gone;
    if (errno != EPERM) return AppPIDState::Unknown;
  }
  // The state letter follows the command name's closing parenthesis.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && stat.empty()) return AppPIDState::Running;
  // The command name may itself contain ")", so the last one counts: in "42 (a) b) Z 1" the state
  // letter stands two characters after it.
  size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return AppPIDState::Gone;
  return AppPIDState::Running;
}

Error execInPlace(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Error("exec: no program");
  std::vector<char*> argv, envp;
  // execve wants writable char pointers, so they point into these copies, which must not change
  // until the call.
  std::vector<std::string> args = spec.argv, env = spec.env;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A descriptor leads back to the old folder even if its path has changed meanwhile.
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) {
    Error e = errnoError();
    if (here >= 0) ::close(here);
    return wrap(e, "chdir {}", spec.dir);
  }
  // Descriptors are marked, not closed, so they remain usable if exec fails. The loop over
  // /proc/self/fd serves kernels that refuse the call.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code ec;
    for (const auto& ent : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      int fd = std::atoi(ent.path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // Dispositions first, while the mask still holds every signal back.
  std::vector<struct sigaction> saved(NSIG);
  // execve resets caught signals by itself but leaves ignored ones ignored, so the default is set
  // explicitly. SIGKILL and SIGSTOP are skipped because their dispositions cannot be changed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, &saved[sig]);
  sigset_t all, old;
  sigemptyset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  ::execve(argv[0], argv.data(), envp.data());
  // Taken at once, before the restoring calls below can overwrite errno.
  Error e = errnoError();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &saved[sig], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (here >= 0) {
    (void)!::fchdir(here);
    ::close(here);
  }
  return wrap(e, "exec {}", spec.argv[0]);
}

std::string manualAppCommand(const std::string& executable) {
  std::string quoted;
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char ch : executable) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return "'" + quoted + "' app";
}

}  // namespace tv::platform
