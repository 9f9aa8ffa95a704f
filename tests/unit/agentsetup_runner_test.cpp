// The native command runner with real processes: output as progress lines,
// the time limit with confirmed and failed tree kills, a grandchild that
// keeps the output open, installer scripts from a loopback HTTPS host.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "agentsetup/native.h"
#include "agentsetup/output.h"
#include "base/text.h"
#include "platform/process.h"
#include "support/proc_helpers.h"

namespace tv::agentsetup {
namespace {

using namespace std::chrono_literals;

TEST(NativeText, CleaningAndNote) {
  struct Case {
    std::string in, want;
  };
  // The second literal is split because the b would otherwise be read as part of the hex escape.
  // Bytes C2 85 encode the control character U+0085 and are dropped whole, while the two invalid
  // bytes in a row become a single replacement character.
  for (const auto& c : std::vector<Case>{
           {"\x1b[31mred\x1b[0m \x1b[2K done", "red  done"},
           {"  a\x01\x7f\xc2\x85" "b\t\n", "ab"},
           {"bad\xff\xfe!", "bad\xEF\xBF\xBD!"},
       })
    EXPECT_EQ(cleanNativeText(c.in), c.want) << c.in;
  std::string lng = std::string(600, 'a') + std::string(10, 'z');
  // The limit keeps the end of the text: of 610 characters the last 500 remain, which is 490 times
  // a and the 10 z.
  EXPECT_EQ(cleanNativeText(lng), std::string(490, 'a') + std::string(10, 'z'));
  std::string viet;
  for (int i = 0; i < 501; ++i) viet += "ệ";
  // The limit counts code points, not bytes: 501 multi-byte letters shrink by exactly one.
  EXPECT_EQ(runeCount(cleanNativeText(viet)), 500u);
  EXPECT_EQ(nativeOutputNote(" one\n\n two\tthree "), "; trình cài báo: one two three");
  // Escape codes and whitespace alone leave nothing to report, so the prefix is left out too.
  EXPECT_EQ(nativeOutputNote("\x1b[0m \n"), "");
}

TEST(NativeText, OutputLinesRedrawsRepeatsAndTail) {
  std::vector<std::string> lines;
  NativeOutput out([&](const std::string& l) { lines.push_back(l); });
  out.Write("first\r\nfirst\r\nsec");
  // Completes the "sec" held over from the write before. A carriage return ends a line just as a
  // newline does, the repeated 20% is reported once, and "last" has no terminator yet, so it waits
  // for flush.
  out.Write("ond\r10%\r20%\r20%\rlast");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "10%", "20%"}));
  out.flush();
  EXPECT_EQ(lines.back(), "last");
  out.Write("gone\n");
  // After this, writes no longer reach the callback, so the captured vector is not touched by
  // later output.
  out.detachProgress();
  out.Write("after\n");
  EXPECT_EQ(lines.back(), "gone");

  NativeOutput big(nullptr);
  big.Write(std::string(9000, 'a'));
  big.Write("tail-end");
  // Works without a callback. Of the 9008 bytes written, the result is the last 500, ending with
  // the newest write.
  std::string s = big.String();
  EXPECT_EQ(s.size(), 500u);
  EXPECT_TRUE(s.ends_with("tail-end"));
}

TEST(NativeText, Expansion) {
  ::setenv("TV_NATIVE_A", "/opt/a", 1);
  ::unsetenv("TV_NATIVE_UNSET");
  ::setenv("TV_NATIVE_EMPTY", "", 1);
  EXPECT_EQ(*expandNativeValue("${TV_NATIVE_A}/bin:$TV_NATIVE_A"), "/opt/a/bin:/opt/a");
  auto bad = expandNativeValue("${TV_NATIVE_UNSET}/x/$TV_NATIVE_EMPTY");
  ASSERT_FALSE(bad);
  // A variable set to the empty string counts as not set. Both variables in the value are
  // unusable, yet the message names one of them, and not the one that comes first in the text.
  EXPECT_EQ(bad.error().message(), "biến môi trường TV_NATIVE_EMPTY chưa được đặt");
  EXPECT_EQ(expandNativeDir("${TV_NATIVE_A}//x/./y/../bin"), "/opt/a/x/bin");
  // The folder variant signals an unusable variable with nullopt and gives no message.
  EXPECT_EQ(expandNativeDir("${TV_NATIVE_UNSET}/bin"), std::nullopt);
  NativeSetup ns;
  RunOutcome o = ns.runCommand(background(), 5s, "/bin/echo", {"${TV_NATIVE_UNSET}"}, {});
  // Arguments are expanded too, and a failure there ends the run before a process starts. It still
  // reports exited, since nothing is left running that a caller would have to wait for.
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.error.message(), "mở rộng lệnh native: biến môi trường TV_NATIVE_UNSET chưa được đặt");
  EXPECT_EQ(ns.runCommand(background(), 5s, "", {}, {}).error.message(), "lệnh native thiếu executable");
  EXPECT_NE(ns.runCommand(background(), 5s, "no-such-program-tv", {}, {}).error.message().find(
                "không tìm thấy no-such-program-tv"),
            std::string::npos);
}

// Signal 0 delivers nothing and just tests whether the process exists. A killed process that has
// not been reaped still counts as alive, which is why callers poll.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Collects progress lines under a lock, so the callback may be called from another thread. The
// callback captures this, so the recorder must outlive the runner using it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
};

TEST(NativeRunner, ExitStatusOutputAndEnvironment) {
  Recorder rec;
  NativeSetup ns;
  ns.Progress = rec.fn();
  RunOutcome ok = ns.runCommand(background(), 10s, "/bin/sh", {"-c", "echo out; echo err >&2; printenv TV_ADDED"},
                                {"TV_ADDED=given"});
  EXPECT_TRUE(ok.exited);
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  // Standard output and standard error arrive in the order the script wrote them, and the added
  // variable reaches the child.
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"out", "err", "given"}));
  // The collected output has the same lines, without the final newline.
  EXPECT_EQ(ok.output, "out\nerr\ngiven");

  ::setenv("TV_ADDED", "inherited", 1);
  // Here the program is a bare name looked up on PATH, and the added TV_ADDED has to beat the
  // inherited one. A non-zero exit is an error that carries the code, but the process still counts
  // as exited.
  RunOutcome over = ns.runCommand(background(), 10s, "sh", {"-c", "printenv TV_ADDED; exit 3"}, {"TV_ADDED=wins"});
  ::unsetenv("TV_ADDED");
  EXPECT_TRUE(over.exited);
  EXPECT_EQ(platform::exitCode(over.error), 3);
  EXPECT_EQ(over.output, "wins");
}

// A script past its limit: the kill reaches its whole tree.
TEST(NativeRunner, PastTheLimitWithAConfirmedKill) {
  test::TempDir t;
  const std::string pidFile = t.join("child.pid");
  NativeSetup ns;
  std::atomic<pid_t> killed{0};
  ns.Kill = [&](pid_t pid) {
    killed = pid;
    return platform::killProcessTree(pid);
  };
  // The shell starts a long sleep, records its pid and waits, so two processes are running when
  // the 300ms end. Killing the shell alone would leave the sleep behind, still holding the output.
  RunOutcome o = ns.runCommand(background(), 300ms, "/bin/sh",
                               {"-c", "sleep 60 & echo $! > " + pidFile + "; echo started; wait"}, {});
  // With the tree kill confirmed and the output closed, the run is settled despite its deadline
  // error: there is no pending signal to wait for.
  EXPECT_TRUE(o.exited);
  EXPECT_FALSE(o.settlement_unknown);
  EXPECT_EQ(o.pending, nullptr);
  EXPECT_EQ(o.error.message(), "lệnh /bin/sh chạy quá 300ms và đã bị cắt: context deadline exceeded");
  EXPECT_TRUE(o.error.is(ErrDeadlineExceeded));
  EXPECT_NE(killed.load(), 0);
  pid_t child = std::stoi(test::readFile(pidFile));
  // The sleep loses its parent in the kill and must be reaped by another process, so its pid can
  // exist for a moment longer.
  EXPECT_TRUE(test::eventually([&] { return !alive(child); }, 5s));
}

// A grandchild outside the killed group keeps the pipe open: the run is
// pending, and its end signal fires once the pipe closes.
TEST(NativeRunner, GrandchildHoldingTheOutputLeavesItPending) {
  test::TempDir t;
  const std::string pidFile = t.join("gc.pid");
  NativeSetup ns;
  ns.Kill = [](pid_t pid) { return platform::killProcessTree(pid); };
  // setsid puts the grandchild out of the group, and the shell's exit
  // re-parents it, so the tree kill cannot find it.
  RunOutcome o = ns.runCommand(
      background(), 200ms, "/bin/sh",
      {"-c", "(setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 8' &) ; sleep 60"}, {});
  // The kill itself succeeded, so the outcome is not unknown; it is merely unfinished, because a
  // process still has the write end of the pipe open.
  EXPECT_FALSE(o.exited);
  EXPECT_FALSE(o.settlement_unknown);
  ASSERT_NE(o.pending, nullptr);
  // The shared unsettledProcess marker stands for a kill that was not confirmed. This run has to
  // get a signal of its own that can still fire.
  EXPECT_NE(o.pending, unsettledProcess());
  EXPECT_FALSE(o.pending->isSet());
  // The inner shell wrote its own pid and then used exec, so this is the pid of the sleep that
  // holds the pipe. Killing it closes the last write end and lets the signal fire.
  pid_t gc = std::stoi(test::readFile(pidFile));
  ::kill(gc, SIGKILL);
  EXPECT_TRUE(o.pending->waitFor(10s));
}

TEST(NativeRunner, FailingOrMissingKillIsUnsettled) {
  std::atomic<pid_t> victim{0};
  NativeSetup failing;
  // Notes the pid but kills nothing, so the runner cannot assume that the tree is gone.
  failing.Kill = [&](pid_t pid) {
    victim = pid;
    return Error("kill refused");
  };
  RunOutcome o = failing.runCommand(background(), 200ms, "/bin/sleep", {"30"}, {});
  EXPECT_FALSE(o.exited);
  EXPECT_TRUE(o.settlement_unknown);
  EXPECT_EQ(o.pending, unsettledProcess());
  EXPECT_TRUE(o.error.message().ends_with("; không xác nhận được cả cây tiến trình đã dừng")) << o.error.message();
  // The runner still killed the process itself.
  EXPECT_TRUE(test::eventually([&] { return !alive(victim); }, 5s));

  NativeSetup none;
  // A command that ends within its limit needs no kill function. Once the limit passes, as in the
  // next run, a missing one has the same result as a failing one.
  RunOutcome quick = none.runCommand(background(), 10s, "/bin/true", {}, {});
  EXPECT_TRUE(quick.exited);
  EXPECT_TRUE(quick.error.ok());
  RunOutcome slow = none.runCommand(background(), 200ms, "/bin/sleep", {"30"}, {});
  EXPECT_TRUE(slow.settlement_unknown);
}

// A loopback HTTPS host (openssl s_server) with a certificate of its own,
// trusted through TELLVANE_CA_FILE.
class InstallerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gen = test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                 t_.join("key.pem"), "-out", t_.join("cert.pem")});
    ASSERT_EQ(gen.exit_code, 0) << gen.err;
    std::filesystem::create_directories(t_.join("www"));
    port_ = test::freeTestPort();
    platform::SpawnSpec s;
    s.argv = {"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
              t_.join("cert.pem"), "-key", t_.join("key.pem"), "-WWW"};
    s.env = platform::currentEnviron();
    s.dir = t_.join("www");
    auto pid = platform::spawnProcess(s);
    ASSERT_TRUE(pid) << pid.error().message();
    server_ = *pid;
    ::setenv("TELLVANE_CA_FILE", t_.join("cert.pem").c_str(), 1);
    ASSERT_TRUE(test::eventually([&] {
      // Opening /dev/tcp is a bash feature, hence bash and not sh. It makes a bare TCP connection,
      // enough to show that the server is listening before a test sends requests.
      auto r = test::runProcess({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_)});
      return r.exit_code == 0;
    }, 10s));
  }
  void TearDown() override {
    ::unsetenv("TELLVANE_CA_FILE");
    // Also runs when SetUp stopped early; the pid is then still -1 and there is no server to kill.
    // Waiting after the kill reaps the child.
    if (server_ > 0) {
      (void)platform::killProcessTree(server_);
      (void)platform::waitPid(server_);
    }
  }
  static std::string sha(const std::string& body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }
  // The server reads the file when it is requested, so scripts can be added or replaced while it
  // is running.
  std::string serve(const std::string& name, const std::string& body) {
    test::writeFile(t_.join("www/" + name), body);
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  NativeSetup withPin(std::string url, std::string pin) {
    NativeSetup ns;
    ns.Timeout = 20s;
    // Answers just the URL and digest keys for codex and gives an empty value for other keys. Both
    // strings are captured by value because the runner outlives this call.
    ns.Setting = [url, pin](std::string_view key, std::string_view) -> Result<std::string> {
      if (key == "agent.installer.url.codex") return url;
      if (key == "agent.installer.sha256.codex") return pin;
      return std::string();
    };
    return ns;
  }
  // Depends on codex being the second catalogue entry; reordering the catalogue would pair another
  // tool's recipe with the codex settings above.
  NativeRecipe recipe() const { return Catalogue()[1].Native.at("linux"); }

  test::TempDir t_;
  int port_ = 0;
  pid_t server_ = -1;
};

TEST_F(InstallerHost, PinnedScriptRunsWithItsEnvironment) {
  const std::string mark = t_.join("ran");
  // The script writes down the variable it was given and its own path, so the test can check both
  // after the run.
  const std::string body = "echo \"$CODEX_NON_INTERACTIVE $0\" > " + mark + "\n";
  NativeSetup ns = withPin(serve("install.sh", body), sha(body));
  RunOutcome o = ns.runInstallerScript(background(), "codex", recipe());
  ASSERT_TRUE(o.error.ok()) << o.error.message();
  std::string ran = test::readFile(mark);
  EXPECT_TRUE(ran.starts_with("1 /")) << ran;
  EXPECT_NE(ran.find("tellvane-provider-"), std::string::npos);
  // Drops the leading "1 " and the newline, leaving the path the script ran from.
  std::string script(trimSpace(ran.substr(2)));
  EXPECT_FALSE(std::filesystem::exists(script)) << "the temporary script is removed";
}

TEST_F(InstallerHost, UnpinnedWrongOrOversizedScriptsNeverRun) {
  const std::string mark = t_.join("ran");
  const std::string body = "touch " + mark + "\n";
  const std::string url = serve("install.sh", body);
  struct Case {
    std::string pin, err;
  };
  // No pin, a well-formed but different pin, and a malformed one. The first two messages contain
  // the digest actually received, so it can be compared with the script by hand.
  for (const auto& c : std::vector<Case>{
           {"", "chưa được ghim; kiểm tra script rồi đặt setting agent.installer.sha256.codex = " + sha(body)},
           {std::string(64, 'a'), "có SHA-256 " + sha(body) + ", khác giá trị ghim"},
           {"abc", "phải là 64 chữ số hex"},
       }) {
    RunOutcome o = withPin(url, c.pin).runInstallerScript(background(), "codex", recipe());
    EXPECT_TRUE(o.error.is(ErrInstallerNotPinned)) << o.error.message();
    EXPECT_NE(o.error.message().find(c.err), std::string::npos) << o.error.message();
    EXPECT_TRUE(o.exited);
  }
  EXPECT_FALSE(std::filesystem::exists(mark));

  // Install turns a refused pin into an assisted-safe failure, nothing run.
  Entry codex = Catalogue()[1];
  NativeSetup ns = withPin(url, std::string(64, 'b'));
  // Makes the tool look absent, so Install goes on to the installer script and meets the wrong
  // pin.
  ns.Look = [](const std::string&) -> Result<std::string> { return fail(Error("not on PATH")); };
  auto res = ns.Install(background(), codex);
  EXPECT_TRUE(AssistedFallbackSafe(res.error)) << res.error.message();
  EXPECT_NE(res.error.message().find("cài codex bằng Codex installer không xong"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(mark));

  // Exactly the cap runs; one byte more is refused before any digest.
  std::string fits = "true\n#" + std::string(kInstallerMaxBytes - 7, 'x') + "\n";
  // The opening "true", newline and hash take 6 bytes and the last newline 1, which leaves the cap
  // minus 7 for filler. The filler sits in a shell comment, so the script just succeeds.
  ASSERT_EQ(fits.size(), kInstallerMaxBytes);
  RunOutcome okCap = withPin(serve("fits.sh", fits), sha(fits)).runInstallerScript(background(), "codex", recipe());
  EXPECT_TRUE(okCap.error.ok()) << okCap.error.message();
  std::string over = fits + "x";
  // The pin matches the larger body, so its size is the sole reason for the refusal.
  RunOutcome big = withPin(serve("big.sh", over), sha(over)).runInstallerScript(background(), "codex", recipe());
  EXPECT_EQ(big.error.message(), "installer vượt quá 4194304 byte");

  RunOutcome plain = withPin("http://127.0.0.1:1/install.sh", sha(body)).runInstallerScript(background(), "codex", recipe());
  // The message must be about the scheme, not a failed connection: a plain http address is turned
  // down whatever its pin.
  EXPECT_NE(plain.error.message().find("chỉ tải installer qua HTTPS"), std::string::npos);
}

}  // namespace
}  // namespace tv::agentsetup
