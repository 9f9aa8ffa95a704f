// The real `tellvane daemon` on a temporary home, driven over loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/runs.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/needs_root.h"
#include "support/proc_helpers.h"
#include "support/records.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) { return test::readFile(p.string()); }

// One call with exactly these extra header lines and no token of its own.
test::RawReply send(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "") {
  return test::httpCall(port, method, path, test::CallOptions().withBody(body).withHeaders(headers));
}

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override { port_ = test::freeTestPort(); }

  // A daemon on this test's home; `into_log`: its output appended to the
  // home's daemon.log, as a client's autostart leaves it.
  test::Daemon daemon(const fs::path& home, int port, bool into_log = false) const {
    test::DaemonOptions o;
    o.home = home.string();
    o.port = port;
    if (into_log) o.output = (home / "daemon.log").string();
    return test::Daemon(o);
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string token() const {
    std::string t = readFile(home_ / "token");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }
  std::string bearer() const { return "Authorization: Bearer " + token(); }

  test::TempDir tmp_;
  fs::path home_ = tmp_.path();
  int port_ = 0;
};

TEST_F(DaemonE2E, ServesStatusAndStopsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto d = daemon(home_, port_);
    ASSERT_TRUE(d.ready()) << d.output();
    auto r = send(port_, "GET", "/status", {});
    ASSERT_EQ(r.status, 200);
    auto v = nlohmann::json::parse(r.body);
    EXPECT_EQ(v["app"], "tellvane");
    EXPECT_EQ(v["pid"], d.pid());
    EXPECT_FALSE(v["version"].get<std::string>().empty());
    if (sig == SIGINT) {
      // With a connection open, every descriptor beyond the standard three
      // is close-on-exec, so no agent the daemon starts inherits one.
      test::RawConn held(port_);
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

// What `make run` runs: the daemon in the foreground, and once it answers,
// the portal's address and the command that opens it.
TEST_F(DaemonE2E, TheRunScriptNamesThePortalOnceTheDaemonAnswers) {
  test::DaemonOptions o;
  o.home = home_.string();
  o.port = port_;
  o.program = "/bin/sh";
  o.args = {std::string(TV_SOURCE_DIR) + "/scripts/run_daemon.sh", test::tellvaneBinary()};
  test::Daemon d(o);
  ASSERT_TRUE(d.ready()) << d.output();
  const std::string said = fmt::format("TellVane portal: http://127.0.0.1:{}/\nMở portal trong trình duyệt: {} portal\n",
                                       port_, test::tellvaneBinary());
  EXPECT_TRUE(test::eventually([&] { return d.output().find(said) != std::string::npos; })) << d.output();
  // The script became the daemon: its pid is the one that answers and stops.
  EXPECT_EQ(nlohmann::json::parse(send(port_, "GET", "/status", {}).body)["pid"], d.pid());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.output();
}

TEST_F(DaemonE2E, RefusesASecondDaemonOnTheSameHomeOrPort) {
  auto first = daemon(home_, port_);
  ASSERT_TRUE(first.ready()) << first.output();

  auto same_home = daemon(home_, test::freeTestPort());
  EXPECT_EQ(same_home.wait(), 1);
  EXPECT_NE(same_home.output().find("another tellvane daemon is using this TELLVANE_HOME"), std::string::npos)
      << same_home.output();
  EXPECT_NE(same_home.output().find(fmt::format("pid {}", first.pid())), std::string::npos) << same_home.output();

  fs::path other = home_ / "other-home";
  fs::create_directories(other);
  auto same_port = daemon(other, port_);
  EXPECT_EQ(same_port.wait(), 1);
  EXPECT_NE(same_port.output().find(fmt::format("bind 127.0.0.1:{} (daemon already running?)", port_)),
            std::string::npos)
      << same_port.output();
  // The first daemon still serves and still owns its log.
  EXPECT_EQ(send(port_, "GET", "/status", {}).status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(DaemonE2E, GuardsTheAPIAndShutsDownOnRequest) {
  auto d = daemon(home_, port_);
  ASSERT_TRUE(d.ready()) << d.output();
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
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
    auto r = send(port_, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
  }
  EXPECT_TRUE(send(port_, "PUT", "/status", {}).header("Allow").starts_with("GET, HEAD"));
  auto host = test::rawRequest(port_, "GET /status HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(host.status, 403);

  // The portal key buys one cookie.
  auto key = send(port_, "POST", "/portal/key", {bearer()});
  ASSERT_EQ(key.status, 200);
  auto v = nlohmann::json::parse(key.body);
  std::string url = v["url"];
  EXPECT_EQ(url, base() + "/?k=" + v["key"].get<std::string>());
  std::string target = url.substr(base().size());
  auto login = send(port_, "GET", target, {});
  EXPECT_EQ(login.status, 302);
  EXPECT_TRUE(login.header("Set-Cookie").starts_with("tellvane_session=")) << login.header("Set-Cookie");
  auto reused = send(port_, "GET", target, {});
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.headerCount("Set-Cookie"), 0);

  auto stop = send(port_, "POST", "/shutdown", {bearer()}, "{}");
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
  auto d = daemon(home_, port_);
  ASSERT_TRUE(d.ready()) << d.output();
  EXPECT_EQ(fs::file_size(home_ / "daemon.log.1"), big.size());
  EXPECT_LT(fs::file_size(home_ / "daemon.log"), 1'000'000u);

  // A refused second daemon leaves the live daemon's log where it is.
  std::ofstream(home_ / "daemon.log", std::ios::app | std::ios::binary) << big;
  auto second = daemon(home_, test::freeTestPort());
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
  auto d = daemon(home_, port_, true);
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
    ASSERT_OK(st);
    int n = 0;
    for (std::string status : {"running", "idle", "exited", "waiting-input"}) {
      store::Session s = test::sessionRow(std::to_string(4000 + n++), "demo", status);
      s.agent = "claude-code";
      ASSERT_OK(store::Sessions(**st).AddSession(s)) << status;
    }
    store::Run run;
    run.id = "r1";
    run.project = "demo";
    run.created_at = Time::now();
    ASSERT_OK(store::Runs(**st).AddRun(run));
    for (int i = 1; i <= 2; ++i) {
      store::RunMember m;
      m.run_id = "r1";
      m.idx = i;
      m.outcome = i == 1 ? "pending" : "completed";
      ASSERT_OK(store::Runs(**st).AddRunMember(m));
    }
    store::ZaloBatch b;
    b.id = "b1";
    b.sid = "4000";
    b.account_id = "acc";
    b.thread_id = "t1";
    b.msg_ids = {"m1"};
    b.created_at = Time::now();
    ASSERT_OK(store::ZaloBatches(**st).OpenZaloBatch(b));
    ASSERT_OK((*st)->Close());
  }
  auto d = daemon(home_, port_);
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
  ASSERT_OK(batch);
  EXPECT_EQ(batch->state, "done");
}

// Another user of the machine against the daemon's connection slots: a
// process of uid 65534 that keeps hundreds of connections open in the middle
// of their headers, opening a new one for each the daemon closes, must leave
// the operator's commands and the token's requests served.
constexpr uid_t kStranger = 65534;
constexpr int kFlood = 700;

// A connection to 127.0.0.1:`port` that has sent a request line and part of
// a header; -1 when it could not be made. Only system calls: it runs in the
// forked child.
int halfHeader(int port) {
  int fd = test::connectLoopback(port);
  if (fd < 0) return -1;
  char head[96];
  int n = std::snprintf(head, sizeof head, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Wait: ", port);
  (void)!::send(fd, head, static_cast<size_t>(n), MSG_NOSIGNAL);
  return fd;
}

// The forked child: as uid 65534, holds kFlood half-header connections,
// reopening each one the daemon closes, until `stop` is readable (its
// writer closed). Writes one byte to `ready` once the first wave is open.
[[noreturn]] void flood(int port, int ready, int stop) {
  if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(2);
  static std::array<pollfd, kFlood + 1> fds;
  for (int i = 0; i < kFlood; ++i) fds[i] = {halfHeader(port), POLLIN, 0};
  fds[kFlood] = {stop, POLLIN, 0};
  (void)!::write(ready, "x", 1);
  // Bounded: the test ends it within seconds; this is the backstop. At most
  // twenty reconnections a round keep the machine's other users going.
  for (int round = 0; round < 1200; ++round) {
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    if (fds[kFlood].revents) ::_exit(0);
    for (int i = 0, again = 0; i < kFlood && again < 20; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
      ++again;
      // Closed (or refused with 503) by the daemon: come straight back.
      if (fds[i].fd >= 0) ::close(fds[i].fd);
      fds[i].fd = halfHeader(port);
      fds[i].revents = 0;
    }
  }
  ::_exit(0);
}

class HttpStrangersE2E : public test::DaemonHome {};

TEST_F(HttpStrangersE2E, AnotherUsersHalfHeaderFloodLeavesTheOperatorAndTokenRequestsServed) {
  TV_REQUIRE_ROOT("to connect as a second user");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  int ready[2], stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    flood(port_, ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the flood did not start";

  test::ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(port_)};
  o.unset_env = {"TELLVANE_SESSION_ID", "TELLVANE_STOP_HOOK_TOKEN", "TELLVANE_HOST_URL"};
  o.timeout = 20s;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    test::ProcResult ls = test::runTellvane({"ls"}, o);
    EXPECT_EQ(ls.exit_code, 0) << ls.err << ls.out;
    EXPECT_EQ(ls.err.find("daemon busy"), std::string::npos) << ls.err;
    test::RawReply listed = call("GET", "/sessions");
    EXPECT_EQ(listed.status, 200) << listed.body;
  }

  ::close(stop[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ::close(ready[0]);
  EXPECT_EQ(call("GET", "/status").status, 200) << daemonOutput();
}

}  // namespace
}  // namespace tv
