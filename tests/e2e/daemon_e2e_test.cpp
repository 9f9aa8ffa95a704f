// The real `tellvane daemon` on a temporary home, driven over loopback.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/runs.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "support/proc_helpers.h"
#include "unit/http_testclient.h"

extern char** environ;

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int freePort() { return test::freeTestPort(); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One `tellvane daemon` process with its output in a file.
class DaemonProc {
 public:
  // `intoLog`: output appended to the home's daemon.log, as a client's
  // autostart leaves it.
  DaemonProc(const fs::path& home, int port, bool intoLog = false) : home_(home), port_(port) {
    out_ = intoLog ? home / "daemon.log"
                   : home / ("out-" + std::to_string(port) + "-" + std::to_string(counter_++) + ".txt");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("TELLVANE_")) continue;
      env.emplace_back(kv);
    }
    env.push_back("TELLVANE_HOME=" + home.string());
    env.push_back("TELLVANE_PORT=" + std::to_string(port));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | (intoLog ? O_APPEND : O_TRUNC), 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = TV_BINARY;
    char arg0[] = "tellvane";
    char arg1[] = "daemon";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DaemonProc() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return readFile(out_); }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it does not end within the limit.
  int wait(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // True once GET /status answers.
  bool ready(std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto r = testing::rawRequest(port_, fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_));
      if (r.status == 200) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  fs::path home_;
  int port_;
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct CurlReply {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// One request through libcurl, the client the command line uses.
CurlReply curlCall(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                   const std::string& body = "") {
  CurlReply r;
  CURL* c = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("tv-daemon-e2e-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    port_ = freePort();
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string token() const {
    std::string t = readFile(home_ / "token");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }
  std::string bearer() const { return "Authorization: Bearer " + token(); }

  fs::path home_;
  int port_ = 0;
};

TEST_F(DaemonE2E, ServesStatusAndStopsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    DaemonProc d(home_, port_);
    ASSERT_TRUE(d.ready()) << d.output();
    auto r = curlCall("GET", base() + "/status", {});
    ASSERT_EQ(r.status, 200);
    auto v = nlohmann::json::parse(r.body);
    EXPECT_EQ(v["app"], "tellvane");
    EXPECT_EQ(v["pid"], d.pid());
    EXPECT_FALSE(v["version"].get<std::string>().empty());
    if (sig == SIGINT) {
      // With a connection open, every descriptor beyond the standard three
      // is close-on-exec, so no agent the daemon starts inherits one.
      testing::RawConn held(port_);
      ASSERT_TRUE(held.send(fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_)));
      EXPECT_EQ(held.read().status, 200);
      int checked = 0;
      for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", d.pid()))) {
        int fd = std::atoi(e.path().filename().c_str());
        // Descriptors this test process passes on were not opened by the daemon.
        int mine = fcntl(fd, F_GETFD);
        if (fd <= 2 || (mine >= 0 && !(mine & FD_CLOEXEC))) continue;
        std::string info = readFile(e.path());
        size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos);
        unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
        EXPECT_NE(flags & O_CLOEXEC, 0u) << "fd " << fd << " -> " << fs::read_symlink(fmt::format("/proc/{}/fd/{}", d.pid(), fd));
        ++checked;
      }
      EXPECT_GE(checked, 3);
    }
    d.signal(sig);
    EXPECT_EQ(d.wait(), 0) << d.output();
    std::string log = readFile(home_ / "daemon.log");
    size_t listening = log.rfind("msg=\"tellvane daemon listening\"");
    ASSERT_NE(listening, std::string::npos) << log;
    EXPECT_NE(log.find("msg=\"shutting down\"", listening), std::string::npos) << log;
    struct stat st{};
    ASSERT_EQ(::stat((home_ / "daemon.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(DaemonE2E, RefusesASecondDaemonOnTheSameHomeOrPort) {
  DaemonProc first(home_, port_);
  ASSERT_TRUE(first.ready()) << first.output();

  DaemonProc same_home(home_, freePort());
  EXPECT_EQ(same_home.wait(), 1);
  EXPECT_NE(same_home.output().find("another tellvane daemon is using this TELLVANE_HOME"), std::string::npos)
      << same_home.output();
  EXPECT_NE(same_home.output().find(fmt::format("pid {}", first.pid())), std::string::npos) << same_home.output();

  fs::path other = home_ / "other-home";
  fs::create_directories(other);
  DaemonProc same_port(other, port_);
  EXPECT_EQ(same_port.wait(), 1);
  EXPECT_NE(same_port.output().find(fmt::format("bind 127.0.0.1:{} (daemon already running?)", port_)),
            std::string::npos)
      << same_port.output();
  // The first daemon still serves and still owns its log.
  EXPECT_EQ(curlCall("GET", base() + "/status", {}).status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(DaemonE2E, GuardsTheAPIAndShutsDownOnRequest) {
  DaemonProc d(home_, port_);
  ASSERT_TRUE(d.ready()) << d.output();
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string text;
  };
  std::vector<Case> cases = {
      {"missing token", "POST", "/portal/key", {}, "", 401, "{\"error\":\"missing or invalid token\"}\n"},
      {"wrong token", "POST", "/portal/key", {"Authorization: Bearer " + std::string(64, '0')}, "", 401,
       "{\"error\":\"missing or invalid token\"}\n"},
      {"foreign origin", "POST", "/portal/key", {bearer(), "Origin: http://localhost:" + std::to_string(port_)}, "",
       403, "{\"error\":\"cross-origin requests are not allowed\"}\n"},
      {"unknown field", "POST", "/shutdown", {bearer(), "Content-Type: application/json"}, "{\"forse\":true}", 400,
       "{\"error\":\"invalid JSON body: json: unknown field \\\"forse\\\"\"}\n"},
      {"too large", "POST", "/shutdown", {bearer()}, "{}" + std::string(2 * 1024 * 1024, ' '), 400,
       "{\"error\":\"invalid JSON body: http: request body too large\"}\n"},
      {"unknown path", "GET", "/no/such/route", {bearer()}, "", 404, "404 page not found\n"},
      {"wrong method", "PUT", "/status", {}, "", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = curlCall(c.method, base() + c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  EXPECT_NE(curlCall("PUT", base() + "/status", {}).headers.find("Allow: GET, HEAD"), std::string::npos);
  auto host = testing::rawRequest(port_, "GET /status HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(host.status, 403);

  // The portal key buys one cookie.
  auto key = curlCall("POST", base() + "/portal/key", {bearer()});
  ASSERT_EQ(key.status, 200);
  auto v = nlohmann::json::parse(key.body);
  std::string url = v["url"];
  EXPECT_EQ(url, base() + "/?k=" + v["key"].get<std::string>());
  auto login = curlCall("GET", url, {});
  EXPECT_EQ(login.status, 302);
  EXPECT_NE(login.headers.find("Set-Cookie: tellvane_session="), std::string::npos) << login.headers;
  auto reused = curlCall("GET", url, {});
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.headers.find("Set-Cookie"), std::string::npos);

  auto stop = curlCall("POST", base() + "/shutdown", {bearer()}, "{}");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"stopping\":true,\"sessions\":0}\n");
  EXPECT_EQ(d.wait(), 0) << d.output();
  EXPECT_NE(readFile(home_ / "daemon.log").find("msg=\"shutdown requested\""), std::string::npos);
}

TEST_F(DaemonE2E, RotatesAnOversizedLogOnlyOnceTheHomeIsHeld) {
  std::string big(9'000'000, 'x');
  big += '\n';
  {
    std::ofstream(home_ / "daemon.log", std::ios::binary) << big;
  }
  DaemonProc d(home_, port_);
  ASSERT_TRUE(d.ready()) << d.output();
  EXPECT_EQ(fs::file_size(home_ / "daemon.log.1"), big.size());
  EXPECT_LT(fs::file_size(home_ / "daemon.log"), 1'000'000u);

  // A refused second daemon leaves the live daemon's log where it is.
  std::ofstream(home_ / "daemon.log", std::ios::app | std::ios::binary) << big;
  DaemonProc second(home_, freePort());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_GT(fs::file_size(home_ / "daemon.log"), 8'388'608u);
  EXPECT_EQ(fs::file_size(home_ / "daemon.log.1"), big.size());
  d.signal(SIGINT);
  EXPECT_EQ(d.wait(), 0);
}

TEST_F(DaemonE2E, AnAutostartedDaemonWritesEachLineOnce) {
  std::string big(9'000'000, 'x');
  big += '\n';
  std::ofstream(home_ / "daemon.log", std::ios::binary) << big;
  DaemonProc d(home_, port_, true);
  ASSERT_TRUE(d.ready()) << readFile(home_ / "daemon.log").substr(big.size());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  std::string log = readFile(home_ / "daemon.log");
  std::string old = readFile(home_ / "daemon.log.1");
  auto count = [](const std::string& s, std::string_view what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(log, "msg=\"tellvane daemon listening\""), 1u) << log;
  EXPECT_EQ(count(log, "msg=\"shutting down\""), 1u) << log;
  EXPECT_EQ(old.size(), big.size()) << "nothing was written into the rotated file";
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A daemon that died left live session rows and pending fan-out members: the
// next start marks them before it serves, and says so in the log.
TEST_F(DaemonE2E, StartUpReconcilesWhatADeadDaemonLeft) {
  {
    auto st = store::Store::Open((home_ / "tellvane.db").string());
    ASSERT_TRUE(st) << st.error().message();
    int n = 0;
    for (std::string status : {"running", "idle", "exited", "waiting-input"}) {
      store::Session s;
      s.id = std::to_string(4000 + n++);
      s.project = "demo";
      s.agent = "claude-code";
      s.status = status;
      s.created_at = s.updated_at = Time::now();
      ASSERT_TRUE(store::Sessions(**st).AddSession(s).ok()) << status;
    }
    store::Run run;
    run.id = "r1";
    run.project = "demo";
    run.created_at = Time::now();
    ASSERT_TRUE(store::Runs(**st).AddRun(run).ok());
    for (int i = 1; i <= 2; ++i) {
      store::RunMember m;
      m.run_id = "r1";
      m.idx = i;
      m.outcome = i == 1 ? "pending" : "completed";
      ASSERT_TRUE(store::Runs(**st).AddRunMember(m).ok());
    }
    store::ZaloBatch b;
    b.id = "b1";
    b.sid = "4000";
    b.account_id = "acc";
    b.thread_id = "t1";
    b.msg_ids = {"m1"};
    b.created_at = Time::now();
    ASSERT_TRUE(store::ZaloBatches(**st).OpenZaloBatch(b).ok());
    ASSERT_TRUE((*st)->Close().ok());
  }
  DaemonProc d(home_, port_);
  ASSERT_TRUE(d.ready()) << d.output();
  d.signal(SIGTERM);
  ASSERT_EQ(d.wait(), 0) << d.output();
  std::string log = readFile(home_ / "daemon.log");
  EXPECT_NE(log.find("msg=\"reconciled stale sessions to orphaned\" count=3"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"reconciled stale run members to interrupted\" count=1"), std::string::npos) << log;
  EXPECT_NE(log.find("lo=1 da_chot_hang_tin=0"), std::string::npos) << log;
  auto st = store::Store::Open((home_ / "tellvane.db").string());
  ASSERT_TRUE(st);
  auto rows = store::Sessions(**st).List();
  ASSERT_TRUE(rows);
  // The live rows were orphaned; the restore task may already have tried to
  // continue some of them (with no agent program here they end "failed").
  ASSERT_EQ(rows->size(), 4u);
  for (size_t i : {0, 1, 3})
    EXPECT_TRUE((*rows)[i].status == "orphaned" || (*rows)[i].status == "failed") << (*rows)[i].status;
  EXPECT_EQ((*rows)[2].status, "exited");
  auto members = store::Runs(**st).RunMembers("r1");
  ASSERT_TRUE(members);
  EXPECT_EQ((*members)[0].outcome, "interrupted");
  EXPECT_EQ((*members)[1].outcome, "completed");
  auto batch = store::ZaloBatches(**st).ZaloBatch("b1");
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->state, "done");
}

}  // namespace
}  // namespace tv
