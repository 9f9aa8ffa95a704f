#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/signals.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// Signal state is process-wide, so each case runs in a fresh copy of the test
// binary; a non-zero exit code names the check that failed.
class Signals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void interruptsReachSubscribers() {
  initSignals();
  if (interrupted()) _exit(10);
  Event first;
  uint64_t id = subscribeInterrupt([&] { first.set(); });
  auto [ctx, stop] = notifyInterrupt(background());
  ::kill(::getpid(), SIGINT);
  if (!first.waitFor(30s)) _exit(11);
  if (ctx->waitFor(30s) != true || !ctx->err().is(ErrCanceled)) _exit(12);
  if (!interrupted()) _exit(13);
  stop();
  stop();

  // Removed subscribers are not called; the remaining ones are, per signal.
  unsubscribeInterrupt(id);
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> calls{0};
  uint64_t slow = subscribeInterrupt([&] {
    ++calls;
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 30000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  if (!entered) _exit(14);
  // Unsubscribing waits for the running call to finish.
  unsubscribeInterrupt(slow);
  if (!finished || calls != 1) _exit(15);
  if (first.isSet() && ctx->err().is(ErrCanceled)) _exit(0);
  _exit(16);
}

TEST_F(Signals, InterruptsReachSubscribersAndSetTheLatch) {
  EXPECT_EXIT(interruptsReachSubscribers(), ::testing::ExitedWithCode(0), "");
}

void unhandledInterruptEndsTheProcess() {
  initSignals();
  uint64_t id = subscribeInterrupt([] {});
  unsubscribeInterrupt(id);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(30s);
  _exit(0);
}

TEST_F(Signals, WithoutSubscribersAnInterruptEndsTheProcess) {
  EXPECT_EXIT(unhandledInterruptEndsTheProcess(), ::testing::KilledBySignal(SIGTERM), "");
}

void pipesThreadsAndChildren() {
  initSignals();
  int p[2];
  if (::pipe(p) != 0) _exit(20);
  ::close(p[0]);
  if (::write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(21);

  // Threads started afterwards keep the interrupt signals blocked.
  std::atomic<bool> blocked{false};
  std::thread([&] {
    sigset_t cur;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    blocked = sigismember(&cur, SIGINT) && sigismember(&cur, SIGTERM) && sigismember(&cur, SIGHUP);
  }).join();
  if (!blocked) _exit(22);

  // A child gets a clean mask and the default SIGPIPE back.
  pid_t pid = ::fork();
  if (pid == 0) {
    resetSignalsInChild();
    sigset_t cur;
    ::sigprocmask(SIG_SETMASK, nullptr, &cur);
    struct sigaction sa{};
    ::sigaction(SIGPIPE, nullptr, &sa);
    _exit(sigismember(&cur, SIGINT) || sa.sa_handler != SIG_DFL ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(23);
  _exit(0);
}

TEST_F(Signals, SigpipeIgnoredThreadsBlockedChildrenReset) {
  EXPECT_EXIT(pipesThreadsAndChildren(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tv::platform
