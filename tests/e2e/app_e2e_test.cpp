// `tellvane app` with the real binary on a temporary home: the daemon inside
// the app's own process, the portal handed to a fake browser opener as a
// private page, sessions resumed from a previous app, a daemon already
// running, another program on the port, the app's end on a signal, and its
// tray item on a private desktop (a virtual X display, a session bus and a
// small StatusNotifierWatcher).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"
#include "support/user_home.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class AppE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    // The browser opener records what it was given: a copy of the page, then
    // its arguments as one line of `opened`. The line comes last, so a test
    // that saw it reads the page of that same open; the copy goes through a
    // file of this opener's own, so openers in turn never write into the
    // same file.
    test::writeScript(binDir() + "/xdg-open", "rec='" + tmp_.join("opened") + "'\n"
                                              "cat \"$1\" > \"$rec.$$\" && mv \"$rec.$$\" \"$rec.page\"\n"
                                              "printf '%s\\n' \"$@\" >> \"$rec\"\n");
  }

  // `tellvane app` as the test's child, on the fixture's home and bin folder,
  // without a display unless `env` gives one.
  void startApp(const std::vector<std::string>& env = {}) {
    test::DaemonOptions o;
    o.home = home_;
    o.bin_dir = binDir();
    o.env = {"FAKEAGENT_RECORD=" + recordPath(), "CLAUDE_CONFIG_DIR=" + claudeDir()};
    // Already installed in a home of its own: the app opens from there.
    o.program = installed();
    for (const auto& e : user_.env()) o.env.push_back(e);
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    o.output = tmp_.join("app-out.txt");
    o.args = {"app"};
    // Again on the port the last one served on: its ready() may have moved
    // it off the one it was given.
    if (app_) port_ = app_->port();
    if (port_ > 0) o.port = port_;
    app_ = std::make_unique<test::Daemon>(o);
    port_ = app_->port();
  }
  std::string appOutput() const { return test::readFile(tmp_.join("app-out.txt")); }
  bool printed(const std::string& text) const {
    return eventually([&] { return appOutput().find(text) != std::string::npos; });
  }
  json status() const {
    auto r = app_->call("GET", "/status");
    return r.status == 200 ? json::parse(r.body) : json();
  }

  json spawnIdle() {
    auto r = call("POST", "/sessions", R"({"project":"demo"})");
    EXPECT_EQ(r.status, 201) << r.body;
    json s = json::parse(r.body);
    agents_.push_back(static_cast<pid_t>(s["pid"].get<int64_t>()));
    EXPECT_TRUE(eventually([&] { return session(s["id"]).value("status", "") == "idle"; })) << daemonOutput();
    return s;
  }

  std::string installed() const {
    return std::filesystem::exists(user_.canonical()) ? user_.canonical() : user_.installBuild();
  }

  test::UserHome user_{tmp_.join("user")};
  std::unique_ptr<test::Daemon> app_;
};

TEST_F(AppE2E, RunsItsDaemonOpensThePrivatePageAndStopsOnSignals) {
  size_t round = 0;
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ++round;
    std::filesystem::remove(tmp_.join("opened"));
    std::filesystem::remove(tmp_.join("opened.page"));
    startApp();
    ASSERT_TRUE(app_->ready()) << appOutput();
    EXPECT_EQ(status().value("pid", int64_t(0)), app_->pid());
    ASSERT_TRUE(printed(fmt::format("TellVane đang chạy tại http://127.0.0.1:{}\n"
                                    "Đóng cửa sổ này hoặc nhấn Ctrl+C để tắt TellVane.\n",
                                    app_->port())))
        << appOutput();
    std::string opened;
    ASSERT_TRUE(eventually([&] {
      opened = trimSpace(test::readFile(tmp_.join("opened")));
      return !opened.empty();
    })) << appOutput();
    EXPECT_TRUE(opened.starts_with(home_ + "/portal-open-")) << opened;
    EXPECT_EQ(opened.find("k="), std::string::npos) << opened;
    EXPECT_NE(test::readFile(tmp_.join("opened.page")).find("k="), std::string::npos);
    // Without a display there is no tray, and the app serves all the same.
    EXPECT_TRUE(printed("Không tạo được tray icon: open display: no display (DISPLAY is not set)\n")) << appOutput();
    EXPECT_EQ(app_->call("GET", "/status").status, 200);
    app_->signal(sig);
    EXPECT_EQ(app_->wait(), 0) << appOutput();
    // The daemon inside went through its orderly stop, once per app.
    std::string log = app_->log();
    size_t stops = 0;
    for (size_t at = log.find("shutting down"); at != std::string::npos; at = log.find("shutting down", at + 1)) ++stops;
    EXPECT_EQ(stops, round) << log;
    EXPECT_EQ(log.find("forcing close"), std::string::npos) << log;
    EXPECT_EQ(appOutput().find("Đang cập nhật"), std::string::npos);
    for (const auto& e : std::filesystem::directory_iterator(home_))
      EXPECT_FALSE(e.path().filename().string().starts_with("app-handoff-")) << e.path();
  }
}

TEST_F(AppE2E, ResumesListedSessionsWithoutOpeningTheBrowserAgain) {
  startDaemon();
  json s = spawnIdle();
  const std::string sid = s["id"];
  ASSERT_EQ(call("POST", "/shutdown", R"({"force":true})").status, 200);
  ASSERT_EQ(daemon_->wait(), 0);
  startApp({"TELLVANE_APP_RESUME_SESSIONS=[\"" + sid + "\",\"999999\"]", "TELLVANE_APP_REUSE_PORTAL=1"});
  ASSERT_TRUE(app_->ready()) << appOutput();
  ASSERT_TRUE(printed("Đóng cửa sổ này hoặc nhấn Ctrl+C để tắt TellVane.\n")) << appOutput();
  EXPECT_NE(appOutput().find("Không thể khôi phục session 999999: "), std::string::npos) << appOutput();
  EXPECT_EQ(appOutput().find("Không thể khôi phục session " + sid), std::string::npos) << appOutput();
  json live = session(sid);
  EXPECT_TRUE(live.value("status", "") == "running" || live.value("status", "") == "idle") << live.dump();
  if (live.contains("pid")) agents_.push_back(static_cast<pid_t>(live["pid"].get<int64_t>()));
  EXPECT_FALSE(std::filesystem::exists(tmp_.join("opened")));
  ASSERT_EQ(app_->call("POST", "/shutdown", R"({"force":true})").status, 200);
  EXPECT_EQ(app_->wait(), 0) << appOutput();
}

TEST_F(AppE2E, ReusePortalOtherThanOneOpensTheBrowser) {
  startApp({"TELLVANE_APP_REUSE_PORTAL=true"});
  ASSERT_TRUE(app_->ready()) << appOutput();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(tmp_.join("opened.page")); })) << appOutput();
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(), 0) << appOutput();
}

TEST_F(AppE2E, ADaemonWithLiveSessionsIsLeftRunning) {
  startDaemon();
  json s = spawnIdle();
  // With a live session the running daemon refuses, and the app gives up.
  startApp();
  EXPECT_EQ(app_->wait(), 1) << appOutput();
  EXPECT_NE(appOutput().find("error: TellVane đang chạy sẵn và không thể chuyển sang cửa sổ giữ phiên: daemon: "
                             "1 live session(s) would be terminated: " +
                             s["id"].get<std::string>()),
            std::string::npos)
      << appOutput();
  EXPECT_EQ(daemon_->call("GET", "/status").status, 200);
}

TEST_F(AppE2E, ADaemonWithoutLiveSessionsMakesWayForTheApp) {
  startDaemon();
  startApp();
  EXPECT_EQ(daemon_->wait(), 0) << daemonOutput();
  ASSERT_TRUE(app_->ready()) << appOutput();
  EXPECT_TRUE(eventually([&] { return status().value("pid", int64_t(0)) == app_->pid(); })) << appOutput();
  ASSERT_TRUE(printed("Đóng cửa sổ này hoặc nhấn Ctrl+C để tắt TellVane.\n")) << appOutput();
  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(), 0) << appOutput();
}

TEST_F(AppE2E, EndsEarlyOnAForeignPortOrAnUndecodableResumeList) {
  test::MiniServer other(test::fixedReply(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
      "{\"app\":\"other\"}"));
  test::ProcOptions o;
  o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(other.port()), "PATH=" + binPath()};
  for (const auto& e : user_.env()) o.set_env.push_back(e);
  o.unset_env = {"TELLVANE_APP_RESUME_SESSIONS", "TELLVANE_APP_REUSE_PORTAL"};
  auto r = test::runProcess({installed(), "app"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(fmt::format("something else answers on 127.0.0.1:{} — set TELLVANE_PORT to a free port",
                                   other.port())),
            std::string::npos)
      << r.err;

  o.set_env.push_back("TELLVANE_APP_RESUME_SESSIONS={\"not\":\"a list\"}");
  o.set_env[1] = "TELLVANE_PORT=" + std::to_string(test::freeTestPort());
  r = test::runProcess({installed(), "app"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error: decode replacement sessions: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/daemon.log"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.join("opened")));
}

// A private desktop: a virtual X display, a session bus and the watcher of
// sni_watcher.py on it, each a child of the test, killed at the end.
class TrayDesk {
 public:
  explicit TrayDesk(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (!startDisplay() || !startBus() || !startWatcher()) return;
    ok_ = true;
  }
  ~TrayDesk() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      (void)platform::killProcessTree(*it);
      (void)platform::waitPid(*it);
    }
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // What a GTK program needs to show its item on this desktop only (and a
  // sanitized one, to pass over what GTK's libraries leak).
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "GSETTINGS_BACKEND=memory",
            "XDG_RUNTIME_DIR=" + dir_,
            "LSAN_OPTIONS=suppressions=" + std::string(TV_SOURCE_DIR) + "/tests/e2e/gtk_leaks.supp"};
  }

  // The watcher's lines so far.
  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(test::readFile(dir_ + "/watcher.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  // The first item that registered; null when none did within the wait.
  json item() const {
    json found;
    eventually([&] {
      for (const auto& r : records())
        if (r.contains("service")) found = r;
      return !found.is_null();
    });
    return found;
  }

  // What the watcher printed on its error output.
  std::string watcherErrors() const { return test::readFile(dir_ + "/watcher.err"); }

  // A program of the desktop's tools (gdbus, xdotool, xwd) on it.
  test::ProcResult run(const std::vector<std::string>& argv) const {
    test::ProcOptions o;
    o.set_env = env();
    return test::runProcess(argv, o);
  }
  // The ids of the shown windows titled exactly `title`.
  std::string windows(const std::string& title) const {
    return std::string(trimSpace(run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).out));
  }

 private:
  bool failed(std::string why) {
    error_ = std::move(why);
    return false;
  }
  bool spawn(platform::SpawnSpec s) {
    auto pid = platform::spawnProcess(s);
    if (!pid) return failed(s.argv[0] + ": " + pid.error().message());
    pids_.push_back(*pid);
    return true;
  }

  // Xvfb picks a free display itself and writes its number on the pipe.
  bool startDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failed("pipe");
    platform::SpawnSpec s;
    s.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    s.env = platform::currentEnviron();
    s.stdoutFd = fds[1];
    bool started = spawn(s);
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (started && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (!started) return false;
    if (number.find('\n') == std::string::npos) return failed("Xvfb gave no display number");
    display_ = ":" + std::string(trimSpace(number));
    return true;
  }
  bool startBus() {
    std::string socket = dir_ + "/bus";
    platform::SpawnSpec s;
    s.argv = {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket};
    s.env = platform::currentEnviron();
    if (!spawn(s)) return false;
    if (!eventually([&] { return std::filesystem::exists(socket); })) return failed("dbus-daemon made no socket");
    bus_ = "unix:path=" + socket;
    return true;
  }
  bool startWatcher() {
    platform::SpawnSpec s;
    // Debian's own Python: its dbus and gi modules come from the Debian packages.
    s.argv = {"/usr/bin/python3", std::string(TV_SOURCE_DIR) + "/tests/e2e/sni_watcher.py", "--out",
              dir_ + "/watcher.jsonl"};
    s.env = platform::currentEnviron();
    s.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    // Its complaints (an item it could not describe) go to a file of its own.
    int err = ::open((dir_ + "/watcher.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return failed("watcher.err: " + errnoError().message());
    s.stderrFd = err;
    bool started = spawn(s);
    ::close(err);
    if (!started) return false;
    if (!eventually([&] { return !records().empty(); })) return failed("the watcher did not start");
    return true;
  }

  std::string dir_, display_, bus_, error_;
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

class AppTrayE2E : public AppE2E {
 protected:
  size_t opens() const {
    std::istringstream in(test::readFile(tmp_.join("opened")));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // Chooses the menu item labelled `label` as a tray host does.
  void choose(const TrayDesk& desk, const json& item, const std::string& label) {
    int64_t id = -1;
    for (const auto& m : item["menu"])
      if (m["label"] == label) id = m["id"];
    ASSERT_GE(id, 0) << item.dump();
    auto r = desk.run({"gdbus", "call", "--session", "--dest", item["service"], "--object-path",
                       item["props"]["Menu"], "--method", "com.canonical.dbusmenu.Event", std::to_string(id),
                       "clicked", "<int32 0>", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The confirmation box's window, once it is shown.
  std::string box(const TrayDesk& desk) {
    std::string id;
    eventually([&] {
      id = desk.windows("TellVane");
      return !id.empty();
    });
    return id;
  }
  // Focuses the box and presses `keys` on it.
  void press(const TrayDesk& desk, const std::string& window, const std::string& keys) {
    auto r = desk.run({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", keys});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(AppTrayE2E, TheItemOpensThePortalAndQuitsOnlyAfterYes) {
  TrayDesk desk(tmp_.join("desk"));
  ASSERT_TRUE(desk.ok()) << desk.error();
  startApp(desk.env());
  ASSERT_TRUE(app_->ready()) << appOutput();
  ASSERT_TRUE(eventually([&] { return opens() == 1; })) << appOutput();

  json item = desk.item();
  ASSERT_FALSE(item.is_null()) << appOutput() << desk.watcherErrors();
  EXPECT_EQ(item["props"]["Title"], std::string("TellVane ") + TV_VERSION) << item.dump();
  EXPECT_EQ(item["props"]["Id"], fmt::format("TellVaneTray{}", app_->pid())) << item.dump();
  EXPECT_EQ(item["props"]["IconName"], "application-x-executable") << item.dump();
  EXPECT_EQ(item["props"]["Status"], "Active") << item.dump();
  std::vector<std::string> labels;
  for (const auto& m : item["menu"]) labels.push_back(m["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Mở TellVane", "Cập nhật / phiên bản", "Thoát hoàn toàn"}));
  EXPECT_EQ(appOutput().find("Không tạo được tray icon"), std::string::npos) << appOutput();

  // Both open items and the secondary activation (a middle click) hand the
  // opener a new private page each.
  const std::vector<std::vector<std::string>> openers = {
      {"Mở TellVane"}, {"Cập nhật / phiên bản"}, {"SecondaryActivate"}};
  for (const auto& how : openers) {
    SCOPED_TRACE(how[0]);
    size_t before = opens();
    if (how[0] == "SecondaryActivate") {
      auto r = desk.run({"gdbus", "call", "--session", "--dest", item["service"], "--object-path", item["path"],
                         "--method", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    } else {
      ASSERT_NO_FATAL_FAILURE(choose(desk, item, how[0]));
    }
    ASSERT_TRUE(eventually([&] { return opens() == before + 1; })) << appOutput();
    std::string page = test::readFile(tmp_.join("opened.page"));
    EXPECT_NE(page.find("k="), std::string::npos);
  }

  // The quit asks first; No (the default, taken by Return) leaves the app
  // and its daemon serving.
  ASSERT_NO_FATAL_FAILURE(choose(desk, item, "Thoát hoàn toàn"));
  std::string window = box(desk);
  ASSERT_FALSE(window.empty()) << appOutput();
  std::filesystem::create_directories("test-artefacts");
  auto shot = desk.run({"xwd", "-root", "-silent", "-out", "test-artefacts/tray-quit-box.xwd"});
  EXPECT_EQ(shot.exit_code, 0) << shot.err;
  ASSERT_NO_FATAL_FAILURE(press(desk, window, "Return"));
  EXPECT_TRUE(eventually([&] { return desk.windows("TellVane").empty(); })) << appOutput();
  EXPECT_EQ(app_->call("GET", "/status").status, 200);
  EXPECT_EQ(app_->log().find("shutting down"), std::string::npos) << app_->log();

  // Yes ends the app through its daemon's orderly stop.
  ASSERT_NO_FATAL_FAILURE(choose(desk, item, "Thoát hoàn toàn"));
  window = box(desk);
  ASSERT_FALSE(window.empty()) << appOutput();
  ASSERT_NO_FATAL_FAILURE(press(desk, window, "alt+y"));
  EXPECT_EQ(app_->wait(), 0) << appOutput();
  EXPECT_NE(app_->log().find("shutting down"), std::string::npos) << app_->log();
  EXPECT_EQ(appOutput().find("Không thoát được TellVane từ tray"), std::string::npos) << appOutput();
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : desk.records())
      if (r.value("gone", "") == item["service"]) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tv
