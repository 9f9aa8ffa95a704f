// The real tellvane binary in schedule-helper mode, driven through its
// pipes as the daemon drives it: refused requests and their codes, the
// parent and grant checks, the control frame, the prompt delivered byte for
// byte, relayed output, the agent's environment, its exit code, and the
// whole tree ended when the agent exits or the gate closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/proc.h"
#include "platform/process.h"
#include "scheduler/helper.h"
#include "scheduler/protocol.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::scheduler {
namespace {

using namespace std::chrono_literals;
using ::tv::test::eventually;

// One helper process with the test as its parent (the daemon's place).
class HelperProcess {
 public:
  HelperProcess() {
    // The test writes requests and grants into gate and reads the helper's output from out.
    // Close-on-exec matters for the write end of gate: if the helper inherited it, closing the
    // gate here would never reach the helper as end of file.
    int gate[2], out[2];
    EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    gate_w_ = gate[1];
    out_r_ = out[0];
    platform::SpawnSpec spec;
    spec.argv = {test::tellvaneBinary()};
    spec.env = {"PATH=/usr/bin:/bin", "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=1",
                "ASAN_OPTIONS=report_globals=0"};
    spec.stdinFd = gate[0];
    spec.stdoutFd = out[1];
    // Both streams share one pipe, so error messages and the agent's output are read together in
    // the order they were written.
    spec.stderrFd = out[1];
    auto pid = platform::spawnProcess(spec);
    EXPECT_TRUE(pid.has_value());
    // The ends given to the child are closed here afterwards. If this process kept the write end
    // of out open, readAll would never see the end of the output.
    pid_ = pid ? *pid : -1;
    ::close(gate[0]);
    ::close(out[1]);
  }
  ~HelperProcess() {
    closeGate();
    // After a successful wait the pid may belong to another process, so it must not be signalled
    // again.
    if (pid_ > 0 && !reaped_) {
      (void)platform::killProcessTree(pid_);
      (void)platform::waitPid(pid_);
    }
    ::close(out_r_);
  }

  void send(std::string_view bytes) { ASSERT_OK(writeAllPolled(gate_w_, bytes, nullptr)); }
  void closeGate() {
    if (gate_w_ >= 0) ::close(gate_w_);
    // Makes a second call harmless. The destructor closes the gate again after tests that have
    // already closed it.
    gate_w_ = -1;
  }
  // Everything up to the first newline (included).
  std::string readLine() {
    std::string line;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for readAll.
    while (waitReadable() && ::read(out_r_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  std::string readAll() {
    std::string all;
    char buf[65536];
    // Ends when the last writer closes the pipe, on a read error, or after a minute of silence.
    for (ssize_t n; waitReadable() && (n = ::read(out_r_, buf, sizeof buf)) > 0;) all.append(buf, n);
    return all;
  }
  int wait() {
    auto st = platform::waitPid(pid_);
    // A process can be waited for once, so a test calls this a single time, after it has read the
    // output.
    reaped_ = true;
    return st ? static_cast<int>(st->code) : -1;
  }

 private:
  bool waitReadable() {
    pollfd p{out_r_, POLLIN, 0};
    // A closed pipe also counts as ready. The read then returns 0, which ends the loops above
    // without waiting for the timeout.
    return ::poll(&p, 1, 60000) > 0;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int gate_w_ = -1;
  int out_r_ = -1;
};

nlohmann::json helperRequest(const std::string& script, const std::string& prompt = "") {
  // The pid alone could have been reused, so the request names the parent by pid and start time.
  // The helper compares both with its real parent, which is this test.
  auto own = platform::processStartTime(::getpid());
  EXPECT_TRUE(own.has_value());
  return {{"binary", "/bin/sh"},
          {"args", {"-c", script}},
          {"dir", "/tmp"},
          {"env", {"PATH=/usr/bin:/bin"}},
          {"prompt", prompt},
          {"parent_pid", ::getpid()},
          {"parent_started_at", formatRFC3339Nano(own ? *own : Time())}};
}

// A request is one line of JSON followed by the byte that grants the launch. dump() escapes line
// breaks inside strings, so the newline added here is the only one.
std::string launch(const nlohmann::json& req) { return req.dump() + "\n" + std::string(1, '\xA7'); }

// The pid of the agent named by a control frame line; 0 when it is none.
int64_t framePid(const std::string& line) {
  // rfind with position 0 tests whether the line starts with the prefix.
  if (line.rfind(std::string(kWorkloadFramePrefix), 0) != 0) return 0;
  auto j = nlohmann::json::parse(line.substr(kWorkloadFramePrefix.size()));
  return j.at("pid").get<int64_t>();
}

TEST(ScheduleHelper, BadRequestsEndWithTwoBeforeAnythingStarts) {
  nlohmann::json unknown = helperRequest("touch /tmp/never");
  unknown["extra"] = 1;
  nlohmann::json blank_binary = helperRequest("exit 0");
  blank_binary["binary"] = "  ";
  nlohmann::json blank_dir = helperRequest("exit 0");
  blank_dir["dir"] = "";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"unknown key", launch(unknown), "schedule helper: invalid request: json: unknown field \"extra\"\n"},
      {"two values", helperRequest("exit 0").dump() + " {}\n\xA7",
       "schedule helper: request must contain exactly one JSON value\n"},
      {"blank binary", launch(blank_binary), "schedule helper: binary and cwd are required\n"},
      {"blank dir", launch(blank_dir), "schedule helper: binary and cwd are required\n"},
      {"line over 2 MiB", std::string(kScheduleRequestLimit, ' ') + "\n",
       "schedule helper: invalid request: request is too large\n"},
      {"gate closed before newline", "{\"binary\":", "schedule helper: invalid request: request gate closed before newline: EOF\n"},
  };
  for (const Case& c : cases) {
    HelperProcess h;
    // The helper has the whole input and then the end of file, so it cannot be left waiting for
    // more. Even the rows with a valid launch byte must fail on the request first.
    h.send(c.bytes);
    h.closeGate();
    // The output is compared whole, so a control frame before the message would fail the test as
    // well.
    EXPECT_EQ(h.readAll(), c.message) << c.name;
    EXPECT_EQ(h.wait(), 2) << c.name;
  }
}

TEST(ScheduleHelper, ParentAndGrantChecksEndWithOne) {
  test::TempDir tmp;
  const std::string marker = tmp.join("started");
  nlohmann::json wrong_time = helperRequest("touch " + marker);
  // This has the right pid with a wrong start time, and the next request has the start time of
  // this process with another pid. Either mismatch alone must be enough to refuse.
  wrong_time["parent_started_at"] = "2001-01-01T00:00:00Z";
  nlohmann::json wrong_pid = helperRequest("touch " + marker);
  wrong_pid["parent_pid"] = 1;
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"wrong parent time", launch(wrong_time), "schedule helper: daemon identity no longer matches\n"},
      {"another parent", launch(wrong_pid), "schedule helper: daemon identity no longer matches\n"},
      {"wrong launch byte", helperRequest("touch " + marker).dump() + "\n\x01",
       "schedule helper: launch grant was not received\n"},
      {"no launch byte", helperRequest("touch " + marker).dump() + "\n",
       "schedule helper: launch grant was not received\n"},
  };
  for (const Case& c : cases) {
    HelperProcess h;
    h.send(c.bytes);
    h.closeGate();
    EXPECT_EQ(h.readAll(), c.message) << c.name;
    // These requests are well formed, so the code is 1 and not the 2 of a bad request.
    EXPECT_EQ(h.wait(), 1) << c.name;
  }
  // The scripts of all four cases would create the same marker, so one check at the end covers
  // them.
  EXPECT_FALSE(std::ifstream(marker).good()) << "no agent was started";
}

TEST(ScheduleHelper, GateClosedAfterTheFrameKillsTheAgentSilently) {
  HelperProcess h;
  h.send(launch(helperRequest("sleep 300")));
  // The frame arrives before the prompt is granted, so the gate closes below while the helper
  // still waits for that grant.
  std::string frame = h.readLine();
  const pid_t agent = static_cast<pid_t>(framePid(frame));
  ASSERT_GT(agent, 0) << frame;
  EXPECT_TRUE(platform::pidAlive(agent));
  h.closeGate();
  EXPECT_EQ(h.readAll(), "") << "no message";
  EXPECT_EQ(h.wait(), 1);
  // The agent is a child of the helper and cannot be waited for here, so its pid is polled until
  // it is gone.
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(agent); }, 10s));
}

TEST(ScheduleHelper, RunsTheAgentWithItsPromptAndEndsItsTree) {
  test::TempDir tmp;
  const std::string got = tmp.join("prompt"), env = tmp.join("env"), bg = tmp.join("bg");
  // No newline at the end, and bytes a shell would mangle.
  const std::string prompt = "dòng một\n$HOME `x` \\n\tend";
  // cat reads until its input ends, so the rest of the script runs only after the whole prompt has
  // arrived. It then leaves a sleep in the background, writes down its pid and exits with 3.
  nlohmann::json req = helperRequest("cat >" + got + "; env >" + env + "; sleep 300 & echo $! >" + bg +
                                         "; echo agent said hi; echo to stderr >&2; exit 3",
                                     prompt);
  // The agent gets this list and not the environment of the helper. KEEP must arrive, while the
  // helper's own switch must be taken out even with a value other than 1.
  req["env"] = {"PATH=/usr/bin:/bin", "KEEP=me", "tellvane_internal_schedule_helper_v1=1",
                "TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=true"};
  HelperProcess h;
  h.send(launch(req));
  std::string frame = h.readLine();
  const int64_t agent = framePid(frame);
  ASSERT_GT(agent, 0) << frame;
  auto ready = nlohmann::json::parse(frame.substr(kWorkloadFramePrefix.size()));
  auto started = parseRFC3339(ready.at("started_at").get<std::string>());
  ASSERT_OK(started);
  EXPECT_TRUE(platform::processMatchesStart(static_cast<pid_t>(agent), *started)) << "the frame names the agent";
  // The shell may have opened the file already, but no byte of the prompt may be in it yet.
  EXPECT_EQ(test::readFile(got), "") << "no prompt before the prompt grant";
  // The second grant byte, which lets the helper deliver the prompt.
  h.send(std::string(1, '\xB3'));
  EXPECT_EQ(h.readAll(), "agent said hi\nto stderr\n");
  EXPECT_EQ(h.wait(), 3);
  EXPECT_EQ(test::readFile(got), prompt) << "the prompt reaches stdin with no byte added";
  std::string agent_env = test::readFile(env);
  EXPECT_NE(agent_env.find("KEEP=me\n"), std::string::npos);
  EXPECT_EQ(agent_env.find("HELPER_V1"), std::string::npos) << agent_env;
  std::ifstream bg_file(bg);
  pid_t left = 0;
  bg_file >> left;
  ASSERT_GT(left, 0);
  // The sleep would last 300 seconds, so its end within 10 seconds comes from the helper and not
  // from its own timer.
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(left); }, 10s)) << "the background child is killed";
}

TEST(ScheduleHelper, ExitCodesOfTheAgent) {
  struct Case {
    std::string script;
    int code;
    std::string output_prefix;
  } cases[] = {
      {"cat >/dev/null; exit 0", 0, ""},
      {"cat >/dev/null; kill -9 $$", 128 + 9, ""},
  };
  // Both scripts read their input first, so the prompt is delivered and the code comes from the
  // agent alone. The shell that kills itself with signal 9 gives 128 + 9 = 137.
  for (const Case& c : cases) {
    HelperProcess h;
    h.send(launch(helperRequest(c.script, "p")));
    ASSERT_GT(framePid(h.readLine()), 0);
    h.send(std::string(1, '\xB3'));
    EXPECT_EQ(h.readAll(), c.output_prefix) << c.script;
    EXPECT_EQ(h.wait(), c.code) << c.script;
  }
}

TEST(ScheduleHelper, AnUnreadLargePromptIsAnError) {
  HelperProcess h;
  // One mebibyte does not fit into a pipe's default buffer, and the agent exits without reading
  // it, so the write has to fail.
  h.send(launch(helperRequest("exit 0", std::string(1 << 20, 'p'))));
  ASSERT_GT(framePid(h.readLine()), 0);
  h.send(std::string(1, '\xB3'));
  std::string out = h.readAll();
  EXPECT_EQ(out.rfind("schedule helper: deliver prompt:", 0), 0u) << out;
  // The agent itself exits with 0, but the failed delivery takes precedence and gives 1.
  EXPECT_EQ(h.wait(), 1);
}

TEST(ScheduleHelper, FakeAgentHeadlessRunAnswersTheStdinPrompt) {
  test::TempDir tmp;
  const std::string claude = test::installFakeAgent(tmp.join("bin"), "claude", "claude-code");
  nlohmann::json req = helperRequest("", "tóm tắt dự án\n");
  req["binary"] = claude;
  // Replaces the shell's arguments as well as its binary, so the empty script passed above is
  // never run.
  req["args"] = {"-p"};
  req["env"] = {"PATH=" + test::pathWith(tmp.join("bin"))};
  HelperProcess h;
  h.send(launch(req));
  ASSERT_GT(framePid(h.readLine()), 0);
  h.send(std::string(1, '\xB3'));
  EXPECT_EQ(h.readAll(), "fake reply: tóm tắt dự án\n");
  EXPECT_EQ(h.wait(), 0);
}

TEST(ScheduleHelper, OnlyTheValueOneSelectsHelperMode) {
  // Values close to "1", such as "01" and one with a leading space, must not match: the comparison
  // is exact, with no trimming and no reading as a number or a truth value.
  for (const char* v : {"true", "01", "", " 1", "yes"}) {
    setenv("TELLVANE_INTERNAL_SCHEDULE_HELPER_V1", v, 1);
    EXPECT_FALSE(RunScheduleHelperIfRequested().ran) << v;
  }
  // Cleared so that the variable does not leak into later tests of this process, and to check the
  // unset case.
  unsetenv("TELLVANE_INTERNAL_SCHEDULE_HELPER_V1");
  EXPECT_FALSE(RunScheduleHelperIfRequested().ran);
  // The real binary with the switch set to "true" is the ordinary program.
  test::ProcOptions opt;
  opt.set_env = {"TELLVANE_INTERNAL_SCHEDULE_HELPER_V1=true"};
  test::ProcResult r = test::runTellvane({"--version"}, opt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Printing the version shows that the program went on to its ordinary command line instead of
  // waiting for a request.
  EXPECT_NE(r.out.find(TV_VERSION), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tv::scheduler
