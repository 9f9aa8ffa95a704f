#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tv::platform {

const Error errNoBrowser = Error::sentinel("no browser could be launched");

namespace {

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Error openBrowserWith(const std::string& program, std::string_view url) {
  SpawnSetup s;
  // Its own session, so the terminal's Ctrl+C does not reach the browser, and
  // default signal handling whatever this process ignores or blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  std::string target(url);
  char* argv[] = {const_cast<char*>(program.c_str()), target.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv, environ);
  if (rc != 0) return Error::withCause(fmt::format("{}: {}", errNoBrowser, errnoError(rc)), errNoBrowser);
  // Reap it whenever it ends so that no zombie stays behind.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper thread the child is reaped at the next waitpid of this
    // pid, or by init when this process ends; the browser was still started.
  }
  return Error();
}

Error openBrowserReal(std::string_view url) { return openBrowserWith("xdg-open", url); }

}  // namespace tv::platform
