// A short child with bounded capture: its input, its output kept up to the
// limit while the rest is drained, its exit status, and its end when the
// context ends or a grandchild keeps the streams open.
#include <gtest/gtest.h>

#include "platform/captured.h"
#include "platform/process.h"

namespace tv::platform {
namespace {

using namespace std::chrono_literals;

// Builds the spec the tests share: the caller's environment, room for 1024 bytes of output by
// default, and an error limit of 16 that one case below overruns on purpose.
CaptureSpec spec(std::vector<std::string> argv, std::string input = "", std::size_t limit = 1024) {
  CaptureSpec s;
  s.argv = std::move(argv);
  s.env = currentEnviron();
  s.input = std::move(input);
  s.out_limit = limit;
  s.err_limit = 16;
  return s;
}

// The NUL case gives its length, 7, because a string built from the bare literal would stop at 3
// bytes. The head case ends with status 0 only if its output is read past the 10 bytes kept.
TEST(RunCaptured, OutputsStatusesAndLimits) {
  struct Case {
    std::string what;
    CaptureSpec spec;
    std::string out;
    bool truncated;
    int64_t exit_code;  // exitCode() of the error: 0 success, -1 no exit status
    std::string err;
  } cases[] = {
      {"input passed through", spec({"cat"}, std::string("abc\0def", 7)), std::string("abc\0def", 7), false, 0, ""},
      {"large input read whole", spec({"wc", "-c"}, std::string(300000, 'x')), "300000\n", false, 0, ""},
      {"output cut at the limit, the rest drained",
       spec({"head", "-c", "1000000", "/dev/zero"}, "", 10), std::string(10, '\0'), true, 0, ""},
      {"exit status", spec({"sh", "-c", "echo out; echo err-text-longer-than-limit >&2; exit 3"}), "out\n", false, 3,
       "err-text-longer-"},
      {"missing program", spec({"/nonexistent/program"}), "", false, -1, ""},
  };
  for (Case& c : cases) {
    CaptureResult r = runCaptured(background(), c.spec);
    EXPECT_EQ(r.out.data, c.out) << c.what;
    EXPECT_EQ(r.out.truncated, c.truncated) << c.what;
    EXPECT_EQ(exitCode(r.error), c.exit_code) << c.what << ": " << r.error.message();
    EXPECT_EQ(r.err.data, c.err) << c.what;
  }
}

TEST(RunCaptured, KilledWhenTheContextEnds) {
  auto [ctx, cancel] = withTimeout(background(), 200ms);
  // The exec puts sleep in the shell's own process, so ending that one process also closes the
  // streams. The echo runs first, so there is output to keep when the deadline comes.
  CaptureResult r = runCaptured(ctx, spec({"sh", "-c", "echo started; exec sleep 30"}));
  cancel();
  EXPECT_TRUE(r.error.is(ErrDeadlineExceeded)) << r.error.message();
  EXPECT_EQ(r.out.data, "started\n");
}

TEST(RunCaptured, AGrandchildHoldingTheStreamsDoesNotHoldTheRun) {
  CaptureSpec s = spec({"sh", "-c", "sleep 5 & echo done"});
  // The background sleep inherits the shell's output and holds it open for 5 s after the shell
  // exits, so the end of the stream cannot be what ends this run.
  s.stream_grace = 100ms;
  CaptureResult r = runCaptured(background(), s);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.out.data, "done\n");
}

TEST(BoundedOutput, KeepsWhatFitsAndTakesEverything) {
  BoundedOutput b(5);
  b.write("abc");
  EXPECT_FALSE(b.truncated);
  // Three bytes are held and the limit is 5, so only "de" of these four fits.
  b.write("defg");
  EXPECT_EQ(b.data, "abcde");
  EXPECT_TRUE(b.truncated);
  // Filling the limit exactly loses nothing, so it does not count as truncated.
  BoundedOutput exact(3);
  exact.write("abc");
  EXPECT_FALSE(exact.truncated);
}

}  // namespace
}  // namespace tv::platform
