// The assisted-setup runner with fake executors (shell scripts writing event
// streams): the run's outcomes (clean, cut with a confirmed or an unconfirmed
// kill, a grandchild holding the output), the install's judgement and its one
// retry, the failure text, and the uninstall's judgement.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/assisted.h"
#include "agentsetup/markers.h"
#include "base/text.h"
#include "platform/process.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::agentsetup {
namespace {

using namespace std::chrono_literals;

// A fake executor: /bin/sh running `script` (the prompt is $1).
CommandFn shellExecutor(std::string script) {
  return [script = std::move(script)](const Ctx&, const std::string& prompt) -> Result<platform::SpawnSpec> {
    platform::SpawnSpec s;
    // The argument after an sh -c script becomes $0, so "executor" fills that place and moves the
    // prompt to $1.
    s.argv = {"/bin/sh", "-c", script, "executor", prompt};
    // The scripts call cat, sleep and setsid by name and so need this process's PATH.
    s.env = platform::currentEnviron();
    return s;
  };
}

// dump() without indent writes a single line and escapes newlines in the text, so an event stays
// on one line of the stream.
std::string textEvent(const std::string& text) {
  return nlohmann::json{{"type", "text"}, {"part", {{"type", "text"}, {"text", text}}}}.dump();
}

// A script printing these event lines (from a file, so no quoting matters).
std::string printing(test::TempDir& t, const std::string& name, const std::vector<std::string>& lines) {
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  // The returned command reads this file later, so the temporary folder must outlive the run.
  const std::string f = t.join(name);
  test::writeFile(f, body);
  return "cat " + f;
}

// A killed process that nobody has reaped still counts as alive, so callers poll this instead of
// asking once.
bool assistedAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

Entry hermes() { return *catalogueEntry("hermes"); }

// gtest's Test::Setup hides the runner's name inside test bodies.
using AssistedSetup = Setup;

TEST(AssistedRun, CleanEndsAndErrors) {
  test::TempDir t;
  // Without a Command the run reports an error and starts nothing.
  AssistedSetup none;
  EXPECT_EQ(none.Run(background(), "p").err.message(), "Setup.Command chưa được đặt");

  struct Case {
    std::string label, script, want_text, want_err;
  };
  // In the second case the last command's status is the script's own, so an empty error proves
  // that the prompt arrived. In the last one read meets the end of input and fails, so "got" is
  // not printed and the status is 1.
  for (const auto& c : std::vector<Case>{
           {"no output at all", "exit 0", "", ""},
           {"text, the prompt as the last argument, stderr discarded",
            printing(t, "a", {textEvent("xin chào")}) + "; echo noise >&2; test \"$1\" = p", "xin chào\n", ""},
           {"the exit status", printing(t, "b", {textEvent("x")}) + "; exit 3", "x\n", "exit status 3"},
           {"no standard input", "read line && echo got", "", "exit status 1"},
       }) {
    AssistedSetup s;
    s.Command = shellExecutor(c.script);
    SetupRun r = s.Run(background(), "p");
    EXPECT_EQ(r.text, c.want_text) << c.label;
    EXPECT_EQ(r.err.message(), c.want_err) << c.label;
  }

  AssistedSetup refused;
  // Building the command succeeds here; it is the start of a missing program that fails, and the
  // error carries the runner's prefix.
  refused.Command = [](const Ctx&, const std::string&) -> Result<platform::SpawnSpec> {
    platform::SpawnSpec s;
    s.argv = {"/nonexistent/executor"};
    return s;
  };
  EXPECT_TRUE(refused.Run(background(), "p").err.message().starts_with("chạy executor: ")) << "spawn failure";
}

TEST(AssistedRun, CutWithAConfirmedKill) {
  test::TempDir t;
  const std::string pidFile = t.join("child.pid");
  std::mutex mu;
  std::vector<std::string> lines;
  AssistedSetup s;
  s.Timeout = 3s;  // room for the first line to come out on a loaded machine
  // The lock lets Progress be called from a thread other than the test's.
  s.Progress = [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  };
  std::atomic<pid_t> killed{0};
  // Records that it was asked, then kills the real tree. Its error-free return is what the runner
  // takes as confirmation that the tree has stopped.
  s.Kill = [&](pid_t pid) {
    killed = pid;
    return platform::killProcessTree(pid);
  };
  // The shell prints its event first and then waits on a background child, so the cut comes after
  // the text and meets a tree of two processes.
  s.Command = shellExecutor(printing(t, "ev", {textEvent("bắt đầu")}) + "; sleep 60 & echo $! > " + pidFile +
                            "; wait");
  SetupRun r = s.Run(background(), "p");
  EXPECT_EQ(r.text, "bắt đầu\n");
  EXPECT_EQ(r.err.message(), "lượt chạy quá 3s và đã bị cắt: context deadline exceeded");
  EXPECT_TRUE(r.err.is(ErrDeadlineExceeded));
  // Null means that nothing is left to wait for, because the kill was confirmed.
  EXPECT_EQ(PendingSetupProcess(r.err), nullptr);
  EXPECT_NE(killed.load(), 0);
  // The child is not the pid handed to Kill, so its end shows that the tree was stopped and not
  // only the shell.
  pid_t child = std::stoi(test::readFile(pidFile));
  EXPECT_TRUE(test::eventually([&] { return !assistedAlive(child); }, 5s));
  std::lock_guard lk(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"bắt đầu"});
}

TEST(AssistedRun, UnconfirmedKillIsUnsettled) {
  // Lives outside the loop because it is read after both passes. Only the pass with a Kill sets
  // it.
  std::atomic<pid_t> victim{0};
  // A Kill that fails and no Kill at all must give the same answer: nobody can say that the whole
  // tree has stopped.
  for (bool withKill : {true, false}) {
    AssistedSetup s;
    s.Timeout = 200ms;
    if (withKill)
      s.Kill = [&](pid_t pid) {
        victim = pid;
        return Error("kill refused");
      };
    // exec replaces the shell, so the pid handed to Kill is the sleeping process itself.
    s.Command = shellExecutor("exec sleep 30");
    SetupRun r = s.Run(background(), "p");
    EXPECT_EQ(r.err.message(),
              "lượt chạy quá 200ms và đã bị cắt: context deadline exceeded; không xác nhận được cả cây tiến trình đã dừng")
        << withKill;
    // Compares pointers: unsettledProcess() is a shared marker standing for a process whose end
    // cannot be known.
    EXPECT_EQ(PendingSetupProcess(r.err), unsettledProcess()) << withKill;
    EXPECT_TRUE(SetupProcessSettlementUnknown(r.err)) << withKill;
  }
  // The runner still killed the process itself.
  EXPECT_TRUE(test::eventually([&] { return !assistedAlive(victim); }, 5s));
}

// A grandchild outside the killed group keeps the output open: after the
// 3 s settling wait the run is pending on a signal that fires once the
// output closes.
TEST(AssistedRun, GrandchildHoldingTheOutputLeavesItPending) {
  test::TempDir t;
  const std::string pidFile = t.join("gc.pid");
  AssistedSetup s;
  s.Timeout = 200ms;
  s.Kill = [](pid_t pid) { return platform::killProcessTree(pid); };
  // setsid puts the grandchild in a session of its own, and the subshell that started it exits at
  // once, which cuts its link to the tree. It still holds the inherited output. exec keeps the pid
  // written to the file valid for the sleep.
  s.Command = shellExecutor("(setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' &) ; sleep 60");
  SetupRun r = s.Run(background(), "p");
  EXPECT_EQ(r.text, "");
  auto pending = PendingSetupProcess(r.err);
  ASSERT_NE(pending, nullptr);
  // Unlike the marker for an unknown end, this signal can be waited on, and it is not yet set
  // while the grandchild lives.
  EXPECT_NE(pending, unsettledProcess());
  EXPECT_FALSE(SetupProcessSettlementUnknown(r.err));
  EXPECT_FALSE(pending->isSet());
  pid_t gc = std::stoi(test::readFile(pidFile));
  ::kill(gc, SIGKILL);
  EXPECT_TRUE(pending->waitFor(10s));
}

TEST(AssistedRun, CallerCancelCutsTheRun) {
  AssistedSetup s;
  s.Kill = [](pid_t pid) { return platform::killProcessTree(pid); };
  s.Command = shellExecutor("exec sleep 30");
  auto [ctx, cancel] = withCancel(background());
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  SetupRun r = s.Run(ctx, "p");
  later.join();
  // The text quotes the time limit, 15 minutes by default, even though the caller's cancel ended
  // the run after about 100 ms. The cause at its end tells the two apart.
  EXPECT_EQ(r.err.message(), "lượt chạy quá 15m0s và đã bị cắt: context canceled");
}

// Builds runners whose attempts print prepared event lines, and counts the attempts. The runners
// call back into the fixture to record progress, so they must not outlive it.
class AssistedInstall : public ::testing::Test {
 protected:
  // Each attempt prints the next fixture's lines; the count of attempts is kept.
  AssistedSetup scripted(const std::vector<std::vector<std::string>>& attempts) {
    AssistedSetup s;
    auto n = attempts_;
    std::vector<std::string> scripts;
    for (size_t i = 0; i < attempts.size(); ++i)
      scripts.push_back(printing(t_, "attempt" + std::to_string(i), attempts[i]));
    s.Command = [n, scripts](const Ctx& c, const std::string& prompt) {
      // Attempts past the last script repeat it: with two scripts a third attempt has n = 2, and
      // min(2, 1) picks script 1. A surplus attempt then shows in the count and not as a bad
      // index.
      const size_t i = std::min<size_t>(static_cast<size_t>((*n)++), scripts.size() - 1);
      return shellExecutor(scripts[i])(c, prompt);
    };
    s.Progress = [this](const std::string& l) {
      std::lock_guard lk(mu_);
      progress_.push_back(l);
    };
    return s;
  }
  std::string program(const std::string& name) {
    std::filesystem::create_directories(t_.join("bin"));
    const std::string p = t_.join("bin/" + name);
    // The script exits with 0, so a program made here passes a check that runs it.
    test::writeScript(p, "exit 0\n");
    return p;
  }

  test::TempDir t_;
  std::shared_ptr<std::atomic<int>> attempts_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mu_;
  std::vector<std::string> progress_;
};

// An end event whose reason counts as abnormal. The script printing it still exits with 0, so the
// stream alone makes the attempt fail.
const std::string kAbnormal = R"({"type":"step_finish","part":{"reason":"unknown"}})";

TEST_F(AssistedInstall, OneRetryAfterAnAbnormalEnd) {
  AssistedSetup s = scripted({{textEvent("lần một"), kAbnormal}, {textEvent("lần hai"), kAbnormal}});
  SetupInstall got = s.Install(background(), hermes());
  EXPECT_EQ(attempts_->load(), 2);
  EXPECT_FALSE(got.established);
  // Each attempt's text ends in its own newline and one more is put between the attempts, hence
  // the empty line. The error message below squeezes these breaks into single spaces.
  EXPECT_EQ(got.output, "lần một\n\nlần hai\n");
  EXPECT_EQ(got.err.message(),
            "cài hermes không xong: đọc stream của executor: executor kết thúc bất thường: reason=unknown; agent nói: "
            "lần một lần hai");
  EXPECT_TRUE(got.err.is(ErrExecutorAbnormal));
  std::lock_guard lk(mu_);
  // The retry notice goes through the same Progress callback, between the words of the two
  // attempts.
  EXPECT_EQ(progress_, (std::vector<std::string>{"lần một", "Agent kết thúc bất thường; đang thử lại (1/1)", "lần hai"}));
}

TEST_F(AssistedInstall, HowTheOutcomeIsJudged) {
  const std::string good = program("hermes");
  const std::string wrongName = program("not-hermes");
  struct Case {
    std::string label;
    std::vector<std::vector<std::string>> attempts;
    bool look_finds;
    std::string want_path;  // "" when none was established
    std::string want_err;
    int want_attempts;
  };
  // A lookup that finds the program settles the matter before a retry, so the failed run in the
  // second case counts one attempt. The last case names a program that exists and runs, and it is
  // refused for its name alone.
  for (const auto& c : std::vector<Case>{
           {"silent executor, nothing found: the missing marker, no agent words", {{}}, false, "",
            "cài hermes không xong: agent không in ra dòng TELLVANE_BINARY_PATH=<đường_dẫn>", 1},
           {"the lookup finds it although the run failed", {{kAbnormal}}, true, "/found/hermes", "", 1},
           {"a verified marker", {{textEvent("Xong.\nTELLVANE_BINARY_PATH=" + good)}}, false, good, "", 1},
           {"a marker after an abnormal first attempt",
            {{kAbnormal}, {textEvent("TELLVANE_BINARY_PATH=" + good)}},
            false,
            good,
            "",
            2},
           {"a marker naming another program",
            {{textEvent("TELLVANE_BINARY_PATH=" + wrongName)}},
            false,
            "",
            "cài hermes không xong: agent báo về " + quote(wrongName) + " nhưng không dùng được: tệp " +
                quote("not-hermes") + " không phải binary của agent hermes (mong đợi một trong [hermes]); agent nói: "
                                      "TELLVANE_BINARY_PATH=" +
                wrongName,
            1},
       }) {
    // The counter is shared by all runners of the fixture and would otherwise carry over from the
    // case before.
    attempts_->store(0);
    AssistedSetup s = scripted(c.attempts);
    // No file is made under /found, yet the path is accepted: the lookup's answer stands without
    // another check.
    if (c.look_finds) s.Look = [](const std::string& n) -> Result<std::string> { return "/found/" + n; };
    else s.Look = [](const std::string&) -> Result<std::string> { return fail(Error("not found")); };
    SetupInstall got = s.Install(background(), hermes());
    EXPECT_EQ(got.established, !c.want_path.empty()) << c.label;
    EXPECT_EQ(got.path, c.want_path) << c.label;
    EXPECT_EQ(got.err.message(), c.want_err) << c.label;
    EXPECT_EQ(attempts_->load(), c.want_attempts) << c.label;
  }
}

TEST(AssistedFailure, TailOfSixHundredCharactersWithoutMarkers) {
  // Output of nothing but white space counts as no words from the agent, so the second half of the
  // message is left out.
  EXPECT_EQ(installFailure("codex", Error("boom"), " \n\t").message(), "cài codex không xong: boom");
  std::string out = "TELLVANE_PLAN=[{\"name\":\"a\",\"sec\":1}]\n";
  // With its white space squeezed each word takes 3 characters, so 300 of them and "cuối" make
  // 904, enough to force a cut to 600.
  for (int i = 0; i < 300; ++i) out += "từ  \n";  // 300 words of 2 characters
  out += "TELLVANE_STEP=1\ncuối";
  Error e = installFailure("codex", Error("boom"), out);
  const std::string prefix = "cài codex không xong: boom; agent nói: ";
  ASSERT_TRUE(e.message().starts_with(prefix)) << e.message();
  const std::string tail = e.message().substr(prefix.size());
  // The limit counts characters and not bytes; "ừ" alone takes more than one byte.
  EXPECT_EQ(runeCount(tail), 600u);
  EXPECT_TRUE(tail.ends_with("từ từ cuối")) << tail;
  EXPECT_EQ(tail.find("TELLVANE_"), std::string::npos);
  // The cause keeps the message without the agent's words, for callers that want the plain error.
  EXPECT_EQ(e.cause().message(), "cài codex không xong: boom");
}

TEST_F(AssistedInstall, UninstallIsJudgedByTheLookup) {
  Entry noBinary = hermes();
  noBinary.Binary.clear();
  struct Case {
    std::string label;
    Entry entry;
    std::string script;
    bool look_finds;
    std::string want_err;
  };
  // With a lookup the executor's own exit status does not decide: exit 4 passes once the program
  // is gone. An entry without a program name leaves nothing to look for, so it passes too, even
  // with a lookup that finds whatever it is asked.
  for (const auto& c : std::vector<Case>{
           {"still found", hermes(), "exit 0", true,
            "gỡ hermes chưa xong: lệnh \"hermes\" vẫn chạy được tại \"/found/hermes\""},
           {"gone although the run failed", hermes(), "exit 4", false, ""},
           {"an entry without a program name", noBinary, "exit 4", true, ""},
       }) {
    AssistedSetup s;
    s.Command = shellExecutor(c.script);
    if (c.look_finds) s.Look = [](const std::string& n) -> Result<std::string> { return "/found/" + n; };
    else s.Look = [](const std::string&) -> Result<std::string> { return fail(Error("not found")); };
    EXPECT_EQ(s.Uninstall(background(), c.entry, "/found/hermes").message(), c.want_err) << c.label;
  }
  AssistedSetup plain;
  plain.Command = shellExecutor("exit 4");
  // Without a lookup the run's own error is the only evidence, so it becomes the result.
  EXPECT_EQ(plain.Uninstall(background(), hermes(), "/found/hermes").message(), "exit status 4") << "no lookup";
  // No concrete path: refused before anything runs.
  plain.Command = shellExecutor("echo ran > " + t_.join("ran"));
  EXPECT_FALSE(plain.Uninstall(background(), hermes(), "").ok());
  // The script would have created this file, so its absence shows that the refusal came before the
  // start.
  EXPECT_FALSE(std::filesystem::exists(t_.join("ran")));
}

TEST(AssistedCommand, ArgumentListsAndEnvironment) {
  // The folder is an argument for this executor and for codex. The claude list has no place for
  // it, so there the working folder of the process has to carry it.
  EXPECT_EQ(ExecutorArgv("do it", "/w"), (std::vector<std::string>{"run", "--format", "json", "--dir", "/w", "do it"}));
  EXPECT_EQ(ClaudeArgv("do it", "/w"), (std::vector<std::string>{"-p", "do it", "--output-format", "stream-json",
                                                                 "--verbose", "--dangerously-skip-permissions"}));
  EXPECT_EQ(CodexArgv("do it", "/w"),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check",
                                      "--dangerously-bypass-approvals-and-sandbox", "-C", "/w", "do it"}));
  // A null argument builder gives the same list as ExecutorArgv. The prompt with a line break
  // stays one argument, and the environment is exactly the one passed in, with nothing added from
  // this process.
  auto spec = ExecutorCommandFor("/bin/oc", nullptr, "/w", {"A=1"})(background(), "p\nq");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->argv, (std::vector<std::string>{"/bin/oc", "run", "--format", "json", "--dir", "/w", "p\nq"}));
  EXPECT_EQ(spec->dir, "/w");
  EXPECT_EQ(spec->env, std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace tv::agentsetup
