// The setup jobs' reply in each situation a job can be in, the measurement
// after a run, and the logout command's runner with a shortened limit.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/feature.h"
#include "agentsetup/native.h"
#include "base/json.h"
#include "base/text.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::agents {
namespace {

using namespace std::chrono_literals;

// Replaces the program lookup, so the executors a test sees are the ones it lists and not those
// installed on the machine.
class SetupJobs : public test::StoreFixture {
 protected:
  // The feature borrows the fixture's store through a raw pointer, so it must be destroyed before
  // the fixture is.
  std::unique_ptr<AgentsFeature> make(std::vector<std::string> found) {
    AgentsDeps d;
    d.store = store_.get();
    d.base_ctx = background();
    d.home = dir_.join("home");
    auto f = std::make_unique<AgentsFeature>(std::move(d));
    // Holds its own copy of the list because the lookup is used after make has returned. Names are
    // matched as program names, not executor ids: claude-code is found as "claude".
    f->lookup().look = [found](const std::string& name) -> Result<std::string> {
      for (const auto& n : found)
        if (n == name) return "/bin/" + name;
      return fail(Error("not found"));
    };
    return f;
  }
};

// Sets the fields a started job would have. Only the label "Gỡ" makes an uninstall; another label
// gives an install. Status and flags are left for the caller to arrange.
void setupJobAs(SetupJob& j, const std::string& label, const std::string& mode) {
  j.label = label;
  j.operation = label == "Gỡ" ? "uninstall" : "install";
  j.mode = mode;
  j.runner = mode == "native" ? "Hermes installer" : "opencode";
  // A native job keeps its fallback as it was, so a case can name the one it asks for.
  if (mode == "assisted") j.executor = j.fallback = "opencode";
}

TEST_F(SetupJobs, WhatEachSituationShows) {
  struct Case {
    std::string label;
    std::vector<std::string> found;  // executors' programs on this machine
    std::function<void(SetupJob&)> arrange;
    std::string want;
  };
  // The part shared by the replies of native installs. Replies are compared as encoded text, so
  // the order of the keys matters here, and each case adds its own commas.
  const std::string native = R"("label":"Cài","mode":"native","runner":"Hermes installer","operation":"install")";
  for (const auto& c : std::vector<Case>{
           {"never run", {}, [](SetupJob&) {}, R"({"state":"idle"})"},
           {"pre-check of a native job",
            {},
            [](SetupJob& j) {
              // The job is marked running but has published no step yet, so the reply falls back
              // to the general finishing step.
              setupJobAs(j, "Cài", "native");
              j.running = true;
            },
            R"({"state":"running","step":"Đang hoàn tất lượt cài",)" + native + "}"},
           {"run under way",
            {},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              j.running = true;
              // A published step takes the place of the general one.
              j.st.publish("Đang tải");
            },
            R"({"state":"running","step":"Đang tải",)" + native + "}"},
           {"run ended, bookkeeping not finished",
            {},
            [](SetupJob& j) {
              setupJobAs(j, "Gỡ", "native");
              j.running = true;
              // The status is already complete, yet the running flag wins. A reader must not see
              // "done" while the job still has work to record. The step's wording follows the
              // label, here an uninstall.
              j.st.Complete("");
            },
            R"({"state":"running","step":"Đang hoàn tất lượt gỡ","label":"Gỡ","mode":"native",)"
            R"("runner":"Hermes installer","operation":"uninstall"})"},
           {"done",
            {},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              // With running left false the completed status shows, and a completed job reports
              // 100 percent though none was set.
              j.st.Complete("/h/hermes");
            },
            R"({"state":"done","path":"/h/hermes","percent":100,)" + native + "}"},
           {"failed, safe, the asked fallback is here",
            {"codex", "opencode"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              // Both codex and opencode are found. The executor asked for is offered even though
              // Executors() lists opencode first.
              j.fallback = "codex";
              j.assisted_safe = true;
              j.st.Fail(Error("không cài được"));
            },
            R"({"state":"failed","error":"không cài được",)" + native +
                R"(,"assisted_available":true,"fallback_executor":"codex","fallback_executor_name":"Codex"})"},
           {"failed, safe, the asked fallback is missing: the first one found",
            {"claude"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              // Only the program "claude" is found, so the offer moves from codex to claude-code
              // and the reply carries the executor's id and display name, not the program name.
              j.fallback = "codex";
              j.assisted_safe = true;
              j.st.Fail(Error("x"));
            },
            R"({"state":"failed","error":"x",)" + native +
                R"(,"assisted_available":true,"fallback_executor":"claude-code","fallback_executor_name":"Claude Code"})"},
           {"failed, safe, no executor here",
            {},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              // With no executor to offer, the assisted keys are left out altogether, unlike the
              // refusal below, which says false outright.
              j.assisted_safe = true;
              j.st.Fail(Error("x"));
            },
            R"({"state":"failed","error":"x",)" + native + "}"},
           {"failed, the installer refused by its pin: no executor may repair it",
            {"opencode"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              // A refusal gives an explicit false even with opencode present. The refusal text
              // itself is not part of this reply.
              j.assisted_refusal = "installer không khớp giá trị ghim";
              j.st.Fail(Error("x"));
            },
            R"({"state":"failed","error":"x",)" + native + R"(,"assisted_available":false})"},
           {"failed, not safe",
            {"opencode"},
            [](SetupJob& j) {
              // assisted_safe keeps its default here, and the presence of opencode alone does not
              // bring an offer.
              setupJobAs(j, "Cài", "native");
              j.st.Fail(Error("x"));
            },
            R"({"state":"failed","error":"x",)" + native + "}"},
           {"an assisted job that failed offers nothing",
            {"opencode"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "assisted");
              j.prompt = "cài đi";
              // The flag is set and opencode is found, so it is the assisted mode that holds back
              // the offer. Such a job also shows its prompt and executor.
              j.assisted_safe = true;
              j.st.Fail(Error("x"));
            },
            R"({"state":"failed","error":"x","prompt":"cài đi","executor":"opencode","label":"Cài",)"
            R"("mode":"assisted","runner":"opencode","operation":"install"})"},
           {"waiting for a leftover process",
            {"opencode"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              j.assisted_safe = true;
              // Waiting for the old process hides the failure: the reply stays "running", and
              // neither the error nor the offer appears while the outcome can still change.
              j.waiting_for_reap = true;
              j.st.Fail(Error("quá giờ"));
            },
            R"({"state":"running","step":"Đang chờ tiến trình cài đặt cũ kết thúc để xác minh",)" + native + "}"},
           {"a leftover process that cannot be confirmed ended",
            {"opencode"},
            [](SetupJob& j) {
              setupJobAs(j, "Cài", "native");
              j.assisted_safe = true;
              // settlement_unknown outranks waiting_for_reap, so the failure is shown instead of
              // an endless wait. There is still no offer, since the old process may be at work.
              j.waiting_for_reap = j.settlement_unknown = true;
              j.st.Fail(Error("không xác nhận được"));
            },
            R"({"state":"failed","error":"không xác nhận được",)" + native + "}"},
       }) {
    auto f = make(c.found);
    // Each case has a fresh feature, so no job state carries over. The job is changed in place
    // without starting a run, and setupAckFor finds it again by the same id.
    c.arrange(*f->setupJobFor("hermes"));
    EXPECT_EQ(encodeJSON(f->setupAckFor("hermes")), c.want) << c.label;
  }
}

TEST_F(SetupJobs, MeasuringAfterARun) {
  auto f = make({});
  const std::string prog = dir_.join("user/.local/bin/hermes");
  std::filesystem::create_directories(dir_.join("user/.local/bin"));
  test::writeScript(prog, "exit 0\n");
  const auto e = *agentsetup::catalogueEntry("hermes");
  int verifies = 0;
  Error verdict;
  // Looks at the disk on each call, so a case controls the search by creating or removing the
  // file. An empty result means nothing was found.
  f->lookup().findNativeSetup = [&](const agentsetup::Entry&) {
    return std::filesystem::exists(prog) ? NativeFound{prog, true, Error()} : NativeFound{};
  };
  // Returns the current case's verdict by reference and never runs the program.
  f->lookup().verifyNativeSetup = [&](const Ctx&, const agentsetup::Entry&, const std::string&) {
    ++verifies;
    return verdict;
  };
  // path is what the run reported, and empty makes the measurement search. present and verdict
  // describe the machine after the run; the want fields are the measured result.
  struct Case {
    std::string label, operation, path;
    bool present;
    Error verdict;
    std::string want_path;
    bool want_safe;
    std::string want_err;
  };
  // An executor may take over when nothing was installed, when the error is marked repairable, or
  // when an uninstall left the program behind. A plain error such as "weird" is not repairable,
  // but the path is still reported.
  for (const auto& c : std::vector<Case>{
           {"install, reported path verified", "install", prog, true, Error(), prog, false, ""},
           {"install, searched", "install", "", true, Error(), prog, false, ""},
           {"install, nothing there", "install", "", false, Error(), "", true,
            "cài hermes chưa xong: không tìm thấy binary \"hermes\" sau khi tiến trình kết thúc"},
           {"install, broken in a repairable way", "install", prog, true,
            agentsetup::nativeError(Error("--version failed"), {true, false, nullptr}), prog, true, "--version failed"},
           {"install, broken otherwise", "install", prog, true, Error("weird"), prog, false, "weird"},
           {"uninstall, gone", "uninstall", prog, false, Error(), "", false, ""},
           {"uninstall, still there", "uninstall", "", true, Error(), prog, true,
            "gỡ hermes chưa xong: binary vẫn chạy được tại " + prog},
       }) {
    // The file is put back or removed for each case, because the one before may have left it in
    // the other state.
    if (c.present) test::writeScript(prog, "exit 0\n");
    else std::filesystem::remove(prog);
    verdict = c.verdict;
    SetupMeasure m = f->measureSetupState(background(), c.operation, c.path, e);
    EXPECT_EQ(m.path, c.want_path) << c.label;
    EXPECT_EQ(m.assisted_safe, c.want_safe) << c.label;
    EXPECT_EQ(m.err.message(), c.want_err) << c.label;
  }
  // Shows that the replaced verification was really reached; the paths alone could also come from
  // the search.
  EXPECT_GT(verifies, 0);
}

// The executor starts headless with its own argument list in the work
// folder, with the daemon's environment as its profile filters it (a daemon
// started inside Claude Code must not hand Claude Code's variables on).
TEST_F(SetupJobs, ExecutorRunsWithItsProfileEnvironment) {
  AgentsDeps d;
  d.store = store_.get();
  d.base_ctx = background();
  d.home = dir_.join("home");
  // The built-in profiles are needed here because the environment filter under test comes from the
  // profile.
  d.profiles = agent::BuiltIn();
  AgentsFeature f(std::move(d));
  const std::string claude = dir_.join("bin/claude");
  const std::string program = dir_.join("dist/hermes");
  std::filesystem::create_directories(dir_.join("bin"));
  std::filesystem::create_directories(dir_.join("dist"));
  test::writeScript(program, "exit 0\n");
  // The fake claude records its environment, its folder and the first line of each argument, then
  // prints one assistant event carrying the marker. Cutting each argument to one line lets a
  // prompt of many lines appear as one entry, so the number of lines equals the number of
  // arguments.
  test::writeScript(claude, "env > " + dir_.join("env") + "; pwd > " + dir_.join("cwd") +
                                "; for a in \"$@\"; do printf '%s\\n' \"$a\" | head -1; done > " + dir_.join("args") +
                                "\necho '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
                                "\"text\":\"TELLVANE_BINARY_PATH=" +
                                program + "\"}]}}'\n");
  // hermes is not found by the lookup, so the path returned below has to come from the marker.
  f.lookup().look = [&](const std::string& name) -> Result<std::string> {
    if (name == "claude") return claude;
    return fail(Error("not found"));
  };
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  std::vector<std::string> steps;
  auto got = f.realRunSetupWith(*ExecutorByID("claude-code"), background(), *agentsetup::catalogueEntry("hermes"),
                                false, "", [&](const std::string& l) { steps.push_back(l); });
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
  // The variables are unset before this check, since a failing ASSERT leaves the test at once and
  // would pass them on to later tests.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, program);
  const std::string env = test::readFile(dir_.join("env"));
  EXPECT_EQ(env.find("CLAUDECODE="), std::string::npos);
  EXPECT_EQ(env.find("CLAUDE_CODE_ENTRYPOINT="), std::string::npos);
  // PATH must still be there, so an environment emptied outright would not pass for a filtered
  // one.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(test::readFile(dir_.join("cwd")), dir_.join("home/agent-setup") + "\n");
  // The prompt (with its plan section: Claude Code reports plans) whole as one argument.
  EXPECT_EQ(test::readFile(dir_.join("args")),
            "-p\nBạn là kỹ sư cài đặt CLI. Hãy cài Hermes Agent (id: hermes) trên máy này.\n--output-format\n"
            "stream-json\n--verbose\n--dangerously-skip-permissions\n");
  // The message's first line is a progress line (only plan and step markers are not).
  EXPECT_EQ(steps, std::vector<std::string>{"TELLVANE_BINARY_PATH=" + program});
}

TEST(Logout, FirstLineOfTheOutput) {
  struct Case {
    std::string in, want;
  };
  // Blank lines are skipped, the ends are trimmed and carriage returns dropped: the second input
  // passes two blank lines before it yields "Signed out", and "a\rb" becomes "ab".
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"\r\n  \r\n\tSigned out\r\nbye\r\n", "Signed out"},
           {"one\ntwo", "one"},
           {"a\rb\n", "ab"},
           {" \n \n", ""},
       })
    EXPECT_EQ(logoutFirstLine(c.in), c.want) << c.in;
}

class LogoutRunner : public test::StoreFixture {};

TEST_F(LogoutRunner, OutputOrderExitAndTheLimit) {
  AgentsDeps d;
  d.store = store_.get();
  AgentsFeature f(std::move(d));
  // Must be set before the runs below; the same value is printed in the timeout message.
  f.logout_limit = 500ms;
  agent::Profile p;
  p.Name = "codex";
  p.Binary = "codex";
  p.LogoutArgs = {"logout"};
  const std::string prog = dir_.join("codex");
  const std::string pids = dir_.join("pids");

  // Standard error is read into the same text as standard output and in the order written. pwd
  // shows that the command runs in the system's temporary folder.
  test::writeScript(prog, "echo one; echo two >&2; echo three; pwd; exit 0\n");
  LogoutRun ok = f.runAgentLogout(background(), prog, p);
  EXPECT_TRUE(ok.err.ok()) << ok.err.message();
  std::error_code ec;
  EXPECT_EQ(ok.output, "one\ntwo\nthree\n" + std::filesystem::temp_directory_path(ec).string() + "\n");

  // A nonzero exit is an error, but the output is kept for the caller.
  test::writeScript(prog, "echo refused; exit 2\n");
  LogoutRun bad = f.runAgentLogout(background(), prog, p);
  EXPECT_EQ(bad.err.message(), "lệnh thoát với lỗi: exit status 2");
  EXPECT_EQ(bad.output, "refused\n");

  // Writes down the shell's pid and that of its background child, then waits far beyond the 500 ms
  // limit. Both pids are needed to show that the whole tree is stopped and not just the shell.
  test::writeScript(prog, "echo $$ >> " + pids + "; sleep 300 & echo $! >> " + pids + "; echo waiting; wait\n");
  LogoutRun cut = f.runAgentLogout(background(), prog, p);
  EXPECT_EQ(cut.err.message(),
            "lệnh đăng xuất không xong trong 500ms; thông tin đăng nhập có thể đã bị xoá hoặc chưa — chạy tay "
            "`codex logout` để biết chắc");
  EXPECT_EQ(cut.output, "waiting\n");
  const std::string listed = test::readFile(pids);
  for (const auto& line : split(listed, "\n")) {
    // The file ends in a newline, so the split gives an empty last piece that stoi would throw on.
    if (line.empty()) continue;
    const pid_t pid = std::stoi(std::string(line));
    // Signal 0 only asks whether the pid exists. A killed process keeps its pid until it is
    // reaped, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << pid;
  }

  EXPECT_TRUE(f.runAgentLogout(background(), dir_.join("missing"), p).err.message().starts_with("không chạy được "));
}

// A second logout of the same agent is refused until the first is finished. Agents do not block
// one another: hermes may begin while codex is under way.
TEST_F(LogoutRunner, OneLogoutPerAgent) {
  AgentsDeps d;
  d.store = store_.get();
  AgentsFeature f(std::move(d));
  EXPECT_TRUE(f.beginAgentLogout("codex"));
  EXPECT_FALSE(f.beginAgentLogout("codex"));
  EXPECT_TRUE(f.beginAgentLogout("hermes"));
  f.finishAgentLogout("codex");
  EXPECT_TRUE(f.beginAgentLogout("codex"));
}

}  // namespace
}  // namespace tv::agents
