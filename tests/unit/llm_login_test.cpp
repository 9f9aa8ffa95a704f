// Subscription logins in the test process: the redaction of output lines,
// the callback-link check, the job record's JSON, the token-folder mark, the
// table's expiry, and whole logins run as the fake proxy program on a clock
// the test moves (expiry of a running and of a finished login, a change of
// another provider's token file).
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/login.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LoginLines, EveryLinkIsRedactedWhereverItStands) {
  const std::string R(kLinkRedacted);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  https://auth.example/x?state=1  ", R},
      {"open http://localhost:1455/cb?code=9 now", "open " + R + " now"},
      {"a https://x/1 b https://y/2", "a " + R + " b " + R},
      {"no link here", "no link here"},
      {"https://", R},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactLoginLine(c.in), c.out) << c.in;
}

TEST(LoginLines, CallbackLinkChecks) {
  struct Case {
    std::string link, error;  // empty: accepted
  };
  // The three loopback spellings pass with or without a port and with any of the paths tried here.
  // A code parameter that is present but empty counts as missing.
  const Case cases[] = {
      {"http://localhost:1455/auth/callback?code=abc&state=s", ""},
      {"https://127.0.0.1/?code=x", ""},
      {"http://[::1]:9/p?code=x", ""},
      {"", "chưa dán link callback nào"},
      {"http://localhost/?code=x\r", "link callback không được có xuống dòng"},
      {"file:///etc/passwd?code=x", "link callback phải bắt đầu bằng http:// hoặc https://"},
      {"http://evil.example/?code=x",
       "link callback phải trỏ về localhost — địa chỉ evil.example không phải cửa mà cli-proxy-api đang nghe"},
      {"http://localhost/?code=",
       "link callback thiếu tham số code — chép lại nguyên văn địa chỉ trên thanh địa chỉ sau khi đăng nhập xong"},
  };
  for (const Case& c : cases) EXPECT_EQ(validateCallbackLink(c.link).message(), c.error) << c.link;
  // A blank inside the host makes the link unreadable. The test compares just the start of the
  // message, since what follows the colon is detail it does not fix.
  EXPECT_EQ(validateCallbackLink("http://local host/?code=1").message().rfind("link callback không đọc được: ", 0), 0u);
}

TEST(LoginJobs, RecordKeysIdsAndMessages) {
  LoginJob j;
  j.id = newLoginID();
  j.code = "kimi";
  j.name = "Kimi";
  j.kind = "tu_cho";
  j.state = "cho_duyet";
  j.user_code = "AB-12";
  // The second argument is a part below one second, which must survive the trip through the text
  // form compared further down.
  j.at = Time::fromUnix(1700000000, 5);
  j.pid = 42;
  auto v = j.toJSON();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The list is compared in order, so toJSON has to keep its insertion order. The pid is set above
  // but must not appear, and the empty error is left out as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "ma", "ten", "kieu", "state", "user_code", "at"}));
  EXPECT_TRUE(std::regex_match(j.id, std::regex("D[0-9a-f]{32}")));
  EXPECT_NE(newLoginID(), j.id);
  auto at = parseRFC3339(v["at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, j.at);
  EXPECT_EQ(loginNoAccountMsg(""),
            "cli-proxy-api thoát bình thường nhưng kho token không có gì mới — tài khoản chưa được lưu. Xem "
            "logs/cpa-dangnhap.log");
  EXPECT_EQ(loginPidFile("codex"), "llm-dangnhap-codex.pid");

  LoginTranscript t;
  for (int i = 1; i <= 12; ++i) t.add("  line " + std::to_string(i) + "\n");
  t.add("   ");
  // The blank line added last does not count, so the tail is still the twelfth line, trimmed of
  // its indent and line end.
  EXPECT_EQ(t.tail(), "line 12");
}

TEST(LoginJobs, TableExpiresAfterMoreThanTenMinutes) {
  Time clock = Time::fromUnix(1700000000);
  // The store reads the local variable through the reference on each call, so assigning to clock
  // moves its time.
  LoginStore store([&] { return clock; });
  LoginJob live;
  live.id = "Dlive";
  live.code = "codex";
  live.state = "cho_dan";
  live.at = clock;
  // The copy keeps the same start time, so both jobs cross the limit together and differ just in
  // provider and state.
  LoginJob ended = live;
  ended.id = "Dended";
  ended.code = "kimi";
  ended.state = "failed";
  store.put(live);
  store.put(ended);
  LoginJob other = live;
  other.id = "Dother";
  // A live codex login blocks a second one: the call hands back the one already there and does not
  // store the new job.
  EXPECT_EQ(store.putUnlessLive(other)->id, "Dlive");
  clock = clock.add(10min);
  // An age of exactly ten minutes is not yet expired; one nanosecond more is.
  EXPECT_TRUE(store.takeExpired().empty());
  clock = clock.add(1ns);
  auto taken = store.takeExpired();
  ASSERT_EQ(taken.size(), 1u);
  // Both jobs leave the table, but just the unfinished one is handed to the caller. The failed one
  // disappears without being reported.
  EXPECT_EQ(taken[0].id, "Dlive");
  EXPECT_FALSE(store.get("Dended"));
  // An empty result means that the job was stored, which shows that Dlive no longer occupies
  // codex.
  EXPECT_FALSE(store.putUnlessLive(other));
}

// Runs SubLogins against the fake program with two kinds of time. The ten-minute expiry follows
// clock_, which moves through advance() alone, while the grace after a cancel runs in real time,
// so tests of it wait with eventually().
class SubLoginsTest : public ::testing::Test {
 protected:
  // The fake program learns from the environment where to read its mode and where to write its
  // pid, so both variables must be set before a login starts. The config names the same folder
  // that token_folder returns, so the program and SubLogins look at the same tokens.
  void SetUp() override {
    fs::create_directories(dir_.join("home"));
    fs::create_directories(tokens());
    test::writeFile(dir_.join("config.yaml"), "auth-dir: " + tokens() + "\n");
    ::setenv("FAKECPA_LOGIN_MODE", dir_.join("mode").c_str(), 1);
    ::setenv("FAKECPA_LOGIN_PID", dir_.join("pid").c_str(), 1);
    build(1500ms);
  }
  // The logins under test, with the grace a cancelled login has to end by itself.
  void build(std::chrono::milliseconds grace) {
    // The previous object goes before its successor is built, so two of them do not work on the
    // same home folder at once.
    logins_.reset();
    SubLoginDeps d;
    d.home = dir_.join("home");
    d.log = log_.logger;
    d.find_cpa = [this] {
      return Result<CpaLocation>(
          CpaLocation{std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api", dir_.join("config.yaml")});
    };
    d.token_folder = [this] { return tokens(); };
    d.forget = [this](const std::string& code) { forgotten_.push_back(code); };
    d.restart_proxy = [this](const Ctx&) { ++restarts_; };
    d.timings.grace = grace;
    // The lock is needed because the logins progress in the background and may ask for the time
    // while a test is advancing it.
    d.now = [this] {
      std::lock_guard<std::mutex> g(clock_mu_);
      return clock_;
    };
    logins_ = std::make_unique<SubLogins>(std::move(d));
  }
  void TearDown() override {
    // The callbacks write into this fixture, so the logins must end while its members still exist,
    // and before the program's variables are removed.
    logins_.reset();
    ::unsetenv("FAKECPA_LOGIN_MODE");
    ::unsetenv("FAKECPA_LOGIN_PID");
  }
  std::string tokens() const { return dir_.join("tokens"); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(clock_mu_);
    clock_ = clock_.add(d);
  }
  // Gives an empty string once the job has left the table, so comparing with a named state also
  // checks that the job is still there.
  std::string state(const std::string& id) const {
    auto j = logins_->get(id);
    return j ? j->state : "";
  }
  // Gives 0 until the fake program has written its pid, which is why the tests wait for a value
  // above 0 before using it.
  pid_t loginPid() const {
    std::string text = test::readFile(dir_.join("pid"));
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // A killed process keeps its /proc entry until its parent collects it, so a zombie counts as
  // dead. In a line such as "123 (name) Z 1" the state letter follows the closing bracket of the
  // command name.
  static bool alive(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  }

  test::TempDir dir_;
  test::CapturedLog log_;
  std::mutex clock_mu_;
  Time clock_ = Time::fromUnix(1700000000);
  std::vector<std::string> forgotten_;
  // Atomic because the restart callback can run on a thread other than the one of the test that
  // reads the count.
  std::atomic<int> restarts_{0};
  // Declared last and therefore destroyed first, before the clock, the log and the folder that its
  // callbacks use.
  std::unique_ptr<SubLogins> logins_;
};

TEST_F(SubLoginsTest, ARunningLoginIsKilledAtTheFirstSweepAfterTenMinutes) {
  // The mode has to be in place before loginOpenCore starts the program that reads it.
  test::writeFile(dir_.join("mode"), "hang");
  auto opened = logins_->loginOpenCore("codex");
  ASSERT_OK(opened.err);
  const std::string id = opened.job.id;
  ASSERT_TRUE(test::eventually([&] { return state(id) == "cho_dan"; }, 10s)) << state(id);
  // The state alone does not show that the program has written its pid file, so that is awaited
  // separately.
  ASSERT_TRUE(test::eventually([&] { return loginPid() > 0; }));
  const pid_t pid = loginPid();
  EXPECT_TRUE(fs::exists(dir_.join("home/llm-dangnhap-codex.pid")));

  advance(10min);
  // At exactly ten minutes the sweep must leave the login running; the next one, a second later,
  // removes it.
  logins_->sweepOnce();
  EXPECT_EQ(state(id), "cho_dan");
  advance(1s);
  logins_->sweepOnce();
  EXPECT_FALSE(logins_->get(id));
  EXPECT_TRUE(test::eventually([&] { return !alive(pid); }, 5s));
  EXPECT_FALSE(fs::exists(dir_.join("home/llm-dangnhap-codex.pid")));
  EXPECT_NE(log_.text().find("hết hạn"), std::string::npos) << log_.text();
}

TEST_F(SubLoginsTest, AReapedLoginLeavesANewerLoginsPidFileAlone) {
  test::writeFile(dir_.join("mode"), "hang");
  auto opened = logins_->loginOpenCore("xai");
  ASSERT_OK(opened.err);
  // This provider's login waits in cho_duyet, where the codex one waits in cho_dan.
  ASSERT_TRUE(test::eventually([&] { return loginPid() > 0 && state(opened.job.id) == "cho_duyet"; }, 10s));
  const std::string pid_file = dir_.join("home/llm-dangnhap-xai.pid");
  // The file now names the test process itself, a live pid that is not the login's, so the cleanup
  // can tell that the file belongs to someone else.
  const std::string newer = std::to_string(::getpid()) + " 2026-01-01T00:00:00Z\n";
  test::writeFile(pid_file, newer);
  advance(11min);
  logins_->sweepOnce();
  EXPECT_TRUE(test::eventually([&] { return !alive(loginPid()); }, 5s));
  // The login's waiter has been through its pid file once it logs the end.
  ASSERT_TRUE(test::eventually([&] { return log_.text().find("phiên đăng nhập kết thúc") != std::string::npos; }, 10s))
      << log_.text();
  EXPECT_EQ(test::readFile(pid_file), newer);
}

TEST_F(SubLoginsTest, AFinishedLoginLeavesSilentlyAndAnotherProvidersTokenIsNoAccount) {
  test::writeFile(dir_.join("mode"), "ok");
  auto opened = logins_->loginOpenCore("codex");
  ASSERT_OK(opened.err);
  const std::string id = opened.job.id;
  ASSERT_TRUE(test::eventually([&] { return state(id) == "cho_dan"; }, 10s));
  // Another provider's account appears meanwhile; the pasted link lacks a
  // code, so the program saves nothing of its own.
  test::writeFile(tokens() + "/kimi-x@example.test.json", R"({"type":"kimi"})");
  auto input = logins_->store().input(id);
  ASSERT_TRUE(input && *input);
  // Writes to the program's input directly instead of going through loginPasteCore, so that the
  // link without a code reaches the program.
  ASSERT_OK((*input)->write("http://localhost/cb?state=1\n"));
  ASSERT_TRUE(test::eventually([&] { return state(id) == "failed"; }, 10s));
  EXPECT_EQ(logins_->get(id)->error, "cli-proxy-api thoát với lỗi: exit status 2");
  // Without a new account there is no reason to restart the proxy or to forget a ledger entry,
  // even though the token folder did change.
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_TRUE(forgotten_.empty());

  advance(10min + 1s);
  logins_->sweepOnce();
  EXPECT_FALSE(logins_->get(id));
  // The job leaves the table by age like a running one, but with nothing to kill the sweep logs no
  // cleanup.
  EXPECT_EQ(log_.text().find("đã dọn phiên đăng nhập"), std::string::npos);
}

TEST_F(SubLoginsTest, ACancelledLoginThatEndsByItselfLeavesAtTheNextTick) {
  // A grace long enough for the program to end on a loaded machine: the
  // login must leave at the tick after its end, long before the grace.
  build(15s);
  test::writeFile(dir_.join("mode"), "ok");
  auto opened = logins_->loginOpenCore("antigravity");
  ASSERT_OK(opened.err);
  const std::string id = opened.job.id;
  ASSERT_TRUE(test::eventually([&] { return state(id) == "cho_dan"; }, 10s));
  auto t0 = std::chrono::steady_clock::now();
  logins_->loginCancelCore(id);
  // The program exits on its closed input, well within the grace.
  ASSERT_TRUE(test::eventually([&] { return !logins_->get(id); }, 10s));
  // Five seconds of real time is far below the 15 of the grace, so the job must have left because
  // its end was noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(test::eventually(
      [&] { return log_.text().find("phiên tự xong trong hạn ân, không cắt") != std::string::npos; }, 5s))
      << log_.text();
  // This text belongs to a login that was cut off at the grace, as the next test shows, and must
  // be missing here.
  EXPECT_EQ(log_.text().find("người dùng huỷ"), std::string::npos);
}

TEST_F(SubLoginsTest, ACancelledLoginThatGoesOnIsKilledAtTheGrace) {
  test::writeFile(dir_.join("mode"), "hang");
  auto opened = logins_->loginOpenCore("codex");
  ASSERT_OK(opened.err);
  const std::string id = opened.job.id;
  ASSERT_TRUE(test::eventually([&] { return loginPid() > 0 && state(id) == "cho_dan"; }, 10s));
  const pid_t pid = loginPid();
  logins_->loginCancelCore(id);
  // The cancelled login is still in the table with its old state until the grace ends, yet it
  // takes no more input. These checks have to finish within the 1500 ms grace set by SetUp.
  auto pasted = logins_->loginPasteCore(id, "http://localhost/cb?code=1");
  EXPECT_EQ(pasted.status, 409);
  EXPECT_EQ(pasted.err.message(), "phiên không còn nhận được lệnh nữa");
  EXPECT_EQ(state(id), "cho_dan");
  ASSERT_TRUE(test::eventually([&] { return !logins_->get(id); }, 10s));
  EXPECT_TRUE(test::eventually([&] { return !alive(pid); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return log_.text().find("người dùng huỷ") != std::string::npos; }, 5s))
      << log_.text();
}

TEST_F(SubLoginsTest, ADaemonStopKillsEveryUnfinishedLogin) {
  test::writeFile(dir_.join("mode"), "hang");
  auto opened = logins_->loginOpenCore("claude");
  ASSERT_OK(opened.err);
  ASSERT_TRUE(test::eventually([&] { return loginPid() > 0 && state(opened.job.id) == "cho_dan"; }, 10s));
  const pid_t pid = loginPid();
  logins_->stop();
  // Checked without waiting, unlike after a sweep: stop() may return only once the process is
  // dead.
  EXPECT_FALSE(alive(pid));
  EXPECT_NE(log_.text().find("daemon tắt"), std::string::npos);
  // After the stop a new login is refused, so no program can start that nobody would end.
  EXPECT_EQ(logins_->loginOpenCore("claude").status, 500);
}

}  // namespace
}  // namespace tv::llm
