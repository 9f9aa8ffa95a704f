// The pieces of the schedule-helper protocol and of run output: text cuts on
// character boundaries, the 64 KiB collector, the helper switch stripped
// from an environment in any case, line limits, and the control frame's
// checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/text.h"
#include "scheduler/output.h"
#include "scheduler/protocol.h"
#include "support/assert_ok.h"

namespace tv::scheduler {
namespace {

// A pipe whose read end a ScheduleLineReader reads; `text` is written and
// the write end closed from a thread of its own.
struct ProtocolPipe {
  int fds[2] = {-1, -1};
  std::thread writer;
  // Writing in the constructor itself could block for good, because a pipe holds a limited amount
  // and the reader is not created until the constructor has returned.
  explicit ProtocolPipe(std::string text) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The thread owns a copy of the descriptor and the text. Its close is what gives the reader
    // the end of input.
    writer = std::thread([fd = fds[1], text = std::move(text)] {
      (void)writeAllPolled(fd, text, nullptr);
      ::close(fd);
    });
  }
  // The read end is closed before the join. If a test stopped reading early, a writer blocked on a
  // full pipe is then released with an error; the other way round, the join could wait forever.
  ~ProtocolPipe() {
    ::close(fds[0]);
    writer.join();
  }
};

TEST(ScheduleOutput, CutsOnCharacterBoundariesWithTheMarker) {
  EXPECT_EQ(truncateScheduleText("abc", 3), "abc");
  // The limit covers the text alone: three bytes are kept and the marker comes on top.
  EXPECT_EQ(truncateScheduleText("abcd", 3), "abc\n[đã rút gọn]");
  // "é" is two bytes: a limit inside it cuts before it.
  EXPECT_EQ(truncateScheduleText("aé", 2), "a\n[đã rút gọn]");
  // A run of invalid bytes is one U+FFFD.
  EXPECT_EQ(truncateScheduleText("a\xff\xfe\xfd" "b", 100), "a\xEF\xBF\xBD" "b");
  // Counted in bytes: 13 characters, among them four of two or three bytes. The size checks in
  // these tests add this number to the limit.
  EXPECT_EQ(std::string(kScheduleCutMarker).size(), 18u);
}

TEST(ScheduleOutput, KeepsTheFirst64KiB) {
  ScheduleOutput twice;
  twice.Append(std::string(40000, 'a'));
  twice.Append(std::string(40000, 'b'));
  std::string s = twice.String();
  // 80000 bytes went in; 65536 are kept and 18 of marker follow.
  EXPECT_EQ(s.size(), kScheduleOutputLimit + kScheduleCutMarker.size());
  EXPECT_EQ(s.substr(s.size() - kScheduleCutMarker.size()), kScheduleCutMarker);
  // Looks at the seam between the two appends: the last "a" is at index 39999 and the first "b"
  // directly after it, so nothing was lost or repeated.
  EXPECT_EQ(s.substr(39999, 2), "ab");

  ProtocolPipe exact(std::string(kScheduleOutputLimit, 'x'));
  ScheduleLineReader r(exact.fds[0]);
  ScheduleOutput drained;
  // Reads until the writer closes its end; the limit is reached here without being passed.
  drained.Drain(r);
  EXPECT_EQ(drained.String(), std::string(kScheduleOutputLimit, 'x')) << "exactly 64 KiB: no marker";

  // The last kept byte falls inside a three-byte character.
  ScheduleOutput wide;
  // 65535 bytes of "a" leave room for one byte of the three-byte character, which is dropped
  // whole, so 65535 bytes stay before the marker.
  wide.Append(std::string(kScheduleOutputLimit - 1, 'a') + "ế" + "tail");
  std::string w = wide.String();
  EXPECT_TRUE(validUTF8(w));
  EXPECT_EQ(w, std::string(kScheduleOutputLimit - 1, 'a') + std::string(kScheduleCutMarker));
}

TEST(ScheduleProtocol, HelperSwitchIsStrippedInAnyCase) {
  // The whole name before the equals sign has to match. The bare name without a value is removed
  // too, while the name ending in V10, which merely begins like the switch, stays.
  std::vector<std::string> env = {"A=1", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=1", "tellvane_internal_schedule_helper_v1=0",
                                  "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V10=1", "B=2"};
  EXPECT_EQ(withoutScheduleHelperEnv(env),
            (std::vector<std::string>{"A=1", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V10=1", "B=2"}));
  EXPECT_TRUE(withoutScheduleHelperEnv({}).empty());
}

TEST(ScheduleProtocol, LinesAreBoundedAndNeedTheirNewline) {
  {
    ProtocolPipe p(std::string(9, 'a') + "\n" + "rest");
    ScheduleLineReader r(p.fds[0]);
    auto line = r.readLine(10);
    ASSERT_OK(line);
    EXPECT_EQ(*line, std::string(9, 'a') + "\n") << "exactly the limit, newline included";
    // "rest" is followed by the end of input instead of a newline, and a partial line is an error
    // rather than a short result.
    auto tail = r.readLine(10);
    ASSERT_FALSE(tail.has_value());
    EXPECT_EQ(tail.error().message(), "request gate closed before newline: EOF");
  }
  {
    // Eleven bytes with the newline, one over the limit.
    ProtocolPipe p(std::string(10, 'a') + "\n");
    ScheduleLineReader r(p.fds[0]);
    auto line = r.readLine(10);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message(), "request is too large");
  }
}

// Each frame is followed by agent output, to show where the frame's line ends. The refused ones
// are a line without the prefix, a zero pid, a zero start time, a second JSON value and an unknown
// key.
TEST(ScheduleProtocol, ControlFrameIsChecked) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(kWorkloadFramePrefix) + R"({"pid":42,"started_at":"2026-03-01T10:00:00.5+07:00"})" + "\n", ""},
      {"schedule helper: start agent: boom\n", "workload control frame is missing"},
      {std::string(kWorkloadFramePrefix) + R"({"pid":0,"started_at":"2026-03-01T10:00:00Z"})" + "\n",
       "workload control frame has invalid identity"},
      {std::string(kWorkloadFramePrefix) + R"({"pid":42,"started_at":"0001-01-01T00:00:00Z"})" + "\n",
       "workload control frame has invalid identity"},
      {std::string(kWorkloadFramePrefix) + R"({"pid":42,"started_at":"2026-03-01T10:00:00Z"} {})" + "\n",
       "workload control frame has trailing data"},
      {std::string(kWorkloadFramePrefix) + R"({"pid":42,"started_at":"2026-03-01T10:00:00Z","x":1})" + "\n",
       "json: unknown field \"x\""},
  };
  for (const Case& c : cases) {
    ProtocolPipe p(c.line + "agent output");
    ScheduleLineReader r(p.fds[0]);
    std::string raw;
    auto ready = readScheduleWorkloadReady(r, raw);
    // The raw line is handed back on failure too, so a caller can still show what came in place of
    // a frame.
    EXPECT_EQ(raw, c.line);
    if (c.error.empty()) {
      ASSERT_OK(ready);
      EXPECT_EQ(ready->pid, 42);
      // 10:00:00.5 at +07:00 is 03:00:00.5 in UTC; the half second must survive, since the start
      // time is part of the process's identity.
      EXPECT_EQ(formatRFC3339Nano(ready->started_at.utc()), "2026-03-01T03:00:00.5Z");
      char buf[64];
      auto n = r.read(buf, sizeof buf);
      ASSERT_OK(n);
      EXPECT_EQ(std::string(buf, *n), "agent output") << "what follows the frame stays readable";
    } else {
      ASSERT_FALSE(ready.has_value()) << c.line;
      EXPECT_EQ(ready.error().message(), c.error) << c.line;
    }
  }
  // 120000000 ns is written as .12, without trailing zeros.
  ScheduleWorkloadReady back{7, Time::fromUnix(1700000000, 120000000)};
  EXPECT_EQ(encodeWorkloadFrame(back), std::string(kWorkloadFramePrefix) +
                                           R"({"pid":7,"started_at":"2023-11-14T22:13:20.12Z"})" + "\n");
}

TEST(ScheduleProtocol, RequestRefusesUnknownKeysAndSecondValues) {
  // A newline after the object is not trailing data. args is left out and decodes to an empty
  // list.
  auto ok = decodeScheduleHelperRequest(R"({"binary":"/bin/sh","dir":"/tmp","env":["A=1"],"prompt":"p","parent_pid":5,"parent_started_at":"0001-01-01T00:00:00Z"})"
                                        "\n");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->binary, "/bin/sh");
  EXPECT_TRUE(ok->args.empty());
  auto unknown = decodeScheduleHelperRequest(R"({"binary":"/bin/sh","extra":1})");
  ASSERT_FALSE(unknown.has_value());
  // Callers can tell the two refusals apart: an unknown key does not carry the trailing-value
  // error.
  EXPECT_FALSE(unknown.error().is(errScheduleTrailingValue));
  // Both objects use known keys, so the second value alone is the reason for the refusal.
  auto two = decodeScheduleHelperRequest(R"({"binary":"/bin/sh"} {"dir":"/"})");
  ASSERT_FALSE(two.has_value());
  EXPECT_TRUE(two.error().is(errScheduleTrailingValue));
}

}  // namespace
}  // namespace tv::scheduler
