// Replacing the running process with another program: same pid, a clean
// signal state, no inherited descriptor beyond the standard three, and the
// process left as it was when the exec fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/visible_app.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::platform {
namespace {

// The mask a /proc status line shows, less the signals no program can set.
unsigned long long settableSignals(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ull;
  unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  for (int sig = 32; sig < SIGRTMIN; ++sig) mask &= ~(1ull << (sig - 1));
  return mask;
}

TEST(PlatformExecInPlace, KeepsThePidAndResetsSignalsAndDescriptors) {
  test::TempDir dir;
  std::string out = dir.join("out");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    int leak = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    ::signal(SIGHUP, SIG_IGN);
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c",
                 "echo pid=$$; echo dir=$(pwd); echo env=$MARK; "
                 "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"};
    spec.env = {"MARK=here", "PATH=/usr/bin:/bin"};
    spec.dir = "/";
    (void)leak;
    Error e = execInPlace(spec);
    ::_exit(e.ok() ? 3 : 2);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  std::string text = test::readFile(out);
  EXPECT_NE(text.find("pid=" + std::to_string(child) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dir=/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env=here\n"), std::string::npos) << text;
  // The C library keeps the signals between 32 and SIGRTMIN for itself and
  // refuses to change them, so whatever the test's parent left there stays.
  EXPECT_EQ(settableSignals(text, "SigBlk"), 0u) << text;
  EXPECT_EQ(settableSignals(text, "SigIgn"), 0u) << text;
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "0 1 2 3 ") << text;
}

TEST(PlatformExecInPlace, AFailedExecLeavesTheProcessAsItWas) {
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  sigset_t mask_before, mask_after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
  struct sigaction pipe_before {}, pipe_after {};
  ::sigaction(SIGPIPE, nullptr, &pipe_before);
  SpawnSpec spec;
  spec.argv = {"/nonexistent/tellvane", "app"};
  spec.dir = "/";
  Error e = execInPlace(spec);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("exec /nonexistent/tellvane"), std::string::npos) << e.message();
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  for (int sig = 1; sig < 32; ++sig) EXPECT_EQ(sigismember(&mask_before, sig), sigismember(&mask_after, sig)) << sig;
  ::sigaction(SIGPIPE, nullptr, &pipe_after);
  EXPECT_EQ(pipe_before.sa_handler, pipe_after.sa_handler);
  SpawnSpec bad_dir;
  bad_dir.argv = {"/bin/true"};
  bad_dir.dir = "/nonexistent-folder";
  EXPECT_FALSE(execInPlace(bad_dir).ok());
}

}  // namespace
}  // namespace tv::platform
