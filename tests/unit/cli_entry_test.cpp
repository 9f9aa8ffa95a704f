/*
 * Checks the layer around a command run: interrupt handling, exit status, the install-then-app
 * bootstrap, and the platform calls for signals, console and browser. Plumbing supplies recording
 * callbacks to the wrapper, so the order of setup and release is compared as a plain list of
 * words. The bootstrap test steers one set of steps through captured variables that it changes
 * between calls. The platform tests use real signals, environment variables and child processes,
 * and wait with a time limit wherever the effect arrives in the background.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/entry.h"
#include "cli/root.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"

namespace tv::cli {
namespace {

using namespace std::chrono_literals;

// Records the order in which the interrupt plumbing is used.
struct Plumbing {
  std::vector<std::string> calls;
  // Kept so that a test can tell whether the run step received this very context and not the base
  // one.
  Ctx derived;
  // The cancel function handed over at registration; calling it lets a test play the part of a
  // console interrupt.
  CancelFn latch_cancel;
  // Read when the cleanup runs, so it may be set after latch() has been called. The default means
  // success.
  Error cleanup_err;

  // The returned closures capture this, so the Plumbing has to outlive the wrapped call. The stop
  // closure holds its own copy of cancel because the local pair is gone by then.
  SubscribeFn subscribe() {
    return [this](const Ctx& base) -> std::pair<Ctx, std::function<void()>> {
      calls.push_back("subscribe");
      auto [ctx, cancel] = withCancel(base);
      derived = ctx;
      return {ctx, [this, cancel] {
                calls.push_back("stop");
                cancel();
              }};
    };
  }
  RegisterLatchFn latch() {
    return [this](CancelFn cancel) -> Result<LatchCleanupFn> {
      calls.push_back("register");
      latch_cancel = cancel;
      return LatchCleanupFn([this] {
        calls.push_back("cleanup");
        return cleanup_err;
      });
    };
  }
};

TEST(CliEntry, RunsUnderTheDerivedContextAndReleasesInOrder) {
  Plumbing p;
  Error err = executeWithTerminalInterrupt(p.subscribe(), p.latch(), [&](const Ctx& ctx) {
    p.calls.push_back("run");
    EXPECT_EQ(ctx, p.derived);
    EXPECT_FALSE(ctx->done());
    p.latch_cancel();  // a console interrupt cancels the base context and so the derived one
    EXPECT_TRUE(ctx->done());
    return Error();
  });
  EXPECT_OK(err);
  // Release runs in reverse order of setup: the latch goes first, while the subscription it
  // depends on is still in place.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"subscribe", "register", "run", "cleanup", "stop"}));
}

TEST(CliEntry, GuardsAgainstMissingPlumbing) {
  bool ran = false;
  auto run = [&](const Ctx&) {
    ran = true;
    return Error();
  };
  Plumbing p;
  // A subscription has to deliver both a context and a stop function; these two each leave out one
  // half and get the same error.
  SubscribeFn no_stop = [](const Ctx& base) -> std::pair<Ctx, std::function<void()>> { return {base, nullptr}; };
  SubscribeFn no_ctx = [](const Ctx&) -> std::pair<Ctx, std::function<void()>> { return {nullptr, [] {}}; };
  EXPECT_EQ(executeWithTerminalInterrupt(no_stop, p.latch(), run).message(),
            "runtime interrupt subscription returned incomplete cleanup");
  EXPECT_EQ(executeWithTerminalInterrupt(no_ctx, p.latch(), run).message(),
            "runtime interrupt subscription returned incomplete cleanup");
  EXPECT_TRUE(p.calls.empty()) << "the latch is not registered without a subscription";

  const Error refused = Error::sentinel("register terminal interrupt handler: nope");
  RegisterLatchFn failing = [&](CancelFn) -> Result<LatchCleanupFn> { return fail(refused); };
  Error e = executeWithTerminalInterrupt(p.subscribe(), failing, run);
  EXPECT_TRUE(e.is(refused));
  // The earlier calls left the list empty, so this is the trace of one call: a refused
  // registration must still undo the subscription made before it.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"subscribe", "stop"}));

  // Registration succeeds here but yields an empty function. That is refused before the run step,
  // since nothing could release the latch afterwards.
  RegisterLatchFn empty = [](CancelFn) -> Result<LatchCleanupFn> { return LatchCleanupFn(); };
  EXPECT_EQ(executeWithTerminalInterrupt(p.subscribe(), empty, run).message(),
            "terminal interrupt registration returned no cleanup");
  // One flag covers the four calls above, so none of them may reach the run step.
  EXPECT_FALSE(ran);
}

TEST(CliEntry, CleanupFailureIsJoinedAndInterruptStaysRecognisable) {
  Plumbing p;
  p.cleanup_err = Error("unregister terminal interrupt handler: gone");
  // Both errors survive: the run error comes first and the cleanup error follows on a new line.
  // The interrupt must be found through the wrapping and the join to give 130.
  Error e = executeWithTerminalInterrupt(p.subscribe(), p.latch(),
                                         [](const Ctx&) { return wrap(errInterrupted, "wait for app"); });
  EXPECT_EQ(e.message(), "wait for app: interrupted\nunregister terminal interrupt handler: gone");
  EXPECT_EQ(exitStatus(e), 130);

  Plumbing q;
  q.cleanup_err = Error("unregister terminal interrupt handler: gone");
  // A cleanup failure on its own turns a successful run into a failure with status 1.
  Error only_cleanup = executeWithTerminalInterrupt(q.subscribe(), q.latch(), [](const Ctx&) { return Error(); });
  EXPECT_EQ(only_cleanup.message(), "unregister terminal interrupt handler: gone");
  EXPECT_EQ(exitStatus(only_cleanup), 1);
}

TEST(CliEntry, ExitStatus) {
  EXPECT_EQ(exitStatus(Error()), 0);
  EXPECT_EQ(exitStatus(errInterrupted), 130);
  EXPECT_EQ(exitStatus(wrap(errInterrupted, "fanout")), 130);
  // The interrupt is second in the join, so its position must not matter.
  EXPECT_EQ(exitStatus(Error::join({Error("x"), errInterrupted})), 130);
  EXPECT_EQ(exitStatus(ErrCanceled), 1) << "a merely cancelled context is a failure";
  EXPECT_EQ(exitStatus(Error("interrupted")), 1) << "only the shared value counts, not its text";
}

TEST(CliBootstrap, InstallThenApp) {
  std::ostringstream out;
  std::vector<std::string> calls;
  const Error install_failed = Error::sentinel("install failed");
  BootstrapSteps steps;
  bool handed_over = false;
  Error install_err;
  // The steps read handed_over and install_err by reference, so changing these variables between
  // calls selects the outcome: false goes on to the app, true ends successfully without it, and an
  // error ends with that error.
  steps.install = [&](const Ctx&, std::ostream&) -> Result<bool> {
    calls.push_back("install");
    if (!install_err.ok()) return fail(install_err);
    return handed_over;
  };
  steps.app = [&](const Ctx&, std::ostream&) {
    calls.push_back("app");
    return Error();
  };
  EXPECT_OK(runBootstrap(background(), out, steps));
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "app"}));
  calls.clear();
  handed_over = true;
  EXPECT_OK(runBootstrap(background(), out, steps));
  EXPECT_EQ(calls, std::vector<std::string>{"install"}) << "an installed copy took over: no app";
  calls.clear();
  install_err = install_failed;
  EXPECT_TRUE(runBootstrap(background(), out, steps).is(install_failed));
  EXPECT_EQ(calls, std::vector<std::string>{"install"});

  // The root runs the bootstrap when it has an app step, and prints its help without one.
  calls.clear();
  // Both variables are reset, otherwise the root would stop at the install step as in the previous
  // case.
  install_err = Error();
  handed_over = false;
  auto root = newRootCmdWithBootstrap("v1", steps);
  std::istringstream in;
  std::ostringstream o, e;
  EXPECT_OK(execute(*root, background(), {}, in, o, e));
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "app"}));
  // `app` is the same bootstrap: the install step first there too.
  calls.clear();
  EXPECT_OK(execute(*root, background(), {"app"}, in, o, e));
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "app"}));
  // Steps without an app function make the root fall back to its help text.
  auto plain = newRootCmdWithBootstrap("v1", BootstrapSteps{});
  std::ostringstream help;
  EXPECT_OK(execute(*plain, background(), {}, in, help, e));
  EXPECT_TRUE(help.str().starts_with("Orchestrate AI coding agents in persistent PTY sessions\n\nUsage:\n"));
}

// ---- console latch and interrupt subscription (real signals) ----

// Signal state is process-wide: each case runs in a fresh copy of the test
// binary, and a non-zero exit code names the check that failed.
void latchCancelsOnInterrupt() {
  platform::initSignals();
  // A null callback must be refused without taking the single registration slot, because the next
  // registration has to succeed.
  if (platform::registerTerminalInterruptLatch(nullptr).error().message() !=
      "terminal interrupt event relay requires a cancel function")
    _exit(10);
  Event fired;
  auto cleanup = platform::registerTerminalInterruptLatch([&] { fired.set(); });
  if (!cleanup) _exit(11);
  auto second = platform::registerTerminalInterruptLatch([] {});
  if (second || second.error().message() != "terminal interrupt handler is already registered") _exit(12);
  // Checked before the signal is sent, so that the later check shows a change and not a state that
  // was there from the start.
  if (platform::terminalInterrupted()) _exit(13);
  ::kill(::getpid(), SIGTERM);
  // Waits instead of testing at once, because the callback is not assumed to have finished when
  // kill returns.
  if (!fired.waitFor(30s)) _exit(14);
  if (!platform::terminalInterrupted()) _exit(15);
  if (!(*cleanup)().ok() || !(*cleanup)().ok()) _exit(16);  // runs once, same outcome
  auto again = platform::registerTerminalInterruptLatch([] {});
  if (!again || !(*again)().ok()) _exit(17);  // possible again after the cleanup
  _exit(0);
}

TEST(CliConsole, LatchCancelsOnInterruptAndRegistersOnceAtATime) {
  // This style re-executes the binary for the statement instead of continuing in a plain fork, so
  // signal setup starts from scratch.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(latchCancelsOnInterrupt(), ::testing::ExitedWithCode(0), "");
}

TEST(CliConsole, NewConsoleMarkerIsClearedOnlyWhenOne) {
  // The value 2 must survive and the value 1 must be removed. The third argument makes setenv
  // replace an existing value, so the outcome does not depend on the caller's environment.
  setenv("TELLVANE_NEW_CONSOLE_STDIO", "2", 1);
  EXPECT_OK(platform::prepareConsoleStdio());
  EXPECT_STREQ(getenv("TELLVANE_NEW_CONSOLE_STDIO"), "2");
  setenv("TELLVANE_NEW_CONSOLE_STDIO", "1", 1);
  EXPECT_OK(platform::prepareConsoleStdio());
  EXPECT_EQ(getenv("TELLVANE_NEW_CONSOLE_STDIO"), nullptr);
}

// ---- browser opener ----

// Children of this process that have exited but were not reaped.
int zombieChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    // Entries that are not processes are skipped along the way: most have no stat file to read,
    // and a line without a closing parenthesis is dropped below.
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // Searches from the end because a command name may contain a parenthesis itself. In "12 (a) b)
    // Z 7" the last one precedes " Z 7", and skipping two characters leaves the state Z and the
    // parent 7.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++n;
  }
  closedir(d);
  return n;
}

TEST(CliBrowser, StartsTheOpenerWithoutWaitingAndLeavesNoZombie) {
  test::TempDir dir;
  std::string opener = dir.join("fake-open");
  std::string mark = dir.join("opened");
  // The text goes to a temporary name and is then renamed within the same folder, so the polling
  // loop cannot read a half-written mark.
  test::writeScript(opener, "sleep 0.3\nprintf '%s' \"$1\" > '" + mark + ".tmp' && mv '" + mark + ".tmp' '" + mark + "'\n");
  auto started = std::chrono::steady_clock::now();
  ASSERT_OK(platform::openBrowserWith(opener, "http://127.0.0.1:8770/"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  bool opened = false;
  // Up to 200 tries 50 ms apart, about ten seconds, and the loop ends as soon as the mark holds
  // the address.
  for (int i = 0; i < 200 && !opened; ++i) {
    opened = test::readFile(mark) == "http://127.0.0.1:8770/";
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
  // Starts at 1 so that the loop looks at least once. Reaping may lag behind the opener's exit,
  // hence the same polling; any other unreaped child of the test process would count too.
  int zombies = 1;
  for (int i = 0; i < 200 && zombies > 0; ++i) {
    zombies = zombieChildren();
    if (zombies) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(zombies, 0);
}

TEST(CliBrowser, MissingOpenerIsNoBrowser) {
  // The path does not exist, so the start itself fails. Callers can match the shared error value,
  // while the message adds the system's reason.
  Error e = platform::openBrowserWith("/nonexistent/tellvane-opener", "http://127.0.0.1:1/");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.is(platform::errNoBrowser));
  EXPECT_EQ(e.message(), "no browser could be launched: No such file or directory");
}

}  // namespace
}  // namespace tv::cli
