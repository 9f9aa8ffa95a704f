// The first run of a downloaded executable, with the real binary on a
// temporary HOME, a fake browser opener and no desktop: it installs itself as
// ~/.local/bin/tellvane, writes its menu and desktop entries and goes on as
// the installed copy in the same process; later starts rewrite the entries;
// the executable lock makes an install wait; `app-prepare` writes the
// entries for an outside installer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/user_home.h"
#include "update/locks.h"

namespace tv::install_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

// A start that copies the executable first: generous on a loaded machine.
constexpr std::chrono::seconds kInstallLimit{120};

std::string entryFor(const std::string& canonical) {
  return "[Desktop Entry]\nType=Application\nName=TellVane\nComment=TellVane\nExec=" + canonical +
         "\nPath=" + fs::path(canonical).parent_path().string() +
         "\nIcon=application-x-executable\nTerminal=true\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
}

class InstallE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    test::writeScript(binDir() + "/xdg-open", "printf '%s\\n' \"$@\" >> '" + tmp_.join("opened") + "'\n");
  }

  // `tellvane app` from `program` as the test's child, without a display.
  void startApp(const std::string& program) {
    test::DaemonOptions o;
    o.home = home_;
    o.bin_dir = binDir();
    o.env = {"FAKEAGENT_RECORD=" + recordPath(), "CLAUDE_CONFIG_DIR=" + claudeDir()};
    for (const auto& e : user_.env()) o.env.push_back(e);
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    o.output = tmp_.join("app-out.txt");
    o.program = program;
    o.args = {"app"};
    // Again on the port the last one served on: its ready() may have moved
    // it off the one it was given.
    if (app_) port_ = app_->port();
    if (port_ > 0) o.port = port_;
    fs::remove(o.output);
    app_ = std::make_unique<test::Daemon>(o);
    port_ = app_->port();
  }
  // Once the app has finished opening, so the signal meets a running app.
  void stopApp() {
    EXPECT_TRUE(printed("Đóng cửa sổ này hoặc nhấn Ctrl+C để tắt TellVane.\n")) << app_->output();
    app_->signal(SIGTERM);
    EXPECT_EQ(app_->wait(), 0) << app_->output();
  }
  // A run of `program` that ends by itself, on the user's folders.
  test::ProcResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
    test::ProcOptions o;
    o.set_env = {"TELLVANE_HOME=" + home_, "TELLVANE_PORT=" + std::to_string(test::freeTestPort()), "PATH=" + binPath()};
    for (const auto& e : user_.env()) o.set_env.push_back(e);
    o.set_env.insert(o.set_env.end(), extra.begin(), extra.end());
    o.unset_env = {"TELLVANE_APP_INSTALL_HANDOFF"};
    return test::runProcess(argv, o);
  }
  bool printed(const std::string& text) const {
    return eventually([&] { return app_->output().find(text) != std::string::npos; });
  }
  void expectEntries(const std::string& menu, const std::string& desktop) {
    EXPECT_EQ(test::readFile(menu), entryFor(user_.canonical()));
    EXPECT_EQ(modeOf(menu), 0644u);
    EXPECT_EQ(test::readFile(desktop), entryFor(user_.canonical()));
    EXPECT_EQ(modeOf(desktop), 0755u);
  }

  test::UserHome user_{tmp_.join("user")};
  std::string download_ = tmp_.join("Downloads/tellvane");
  std::unique_ptr<test::Daemon> app_;
};

TEST_F(InstallE2E, FirstRunInstallsAndGoesOnAsTheInstalledCopy) {
  test::UserHome::linkBuild(download_);
  startApp(download_);
  ASSERT_TRUE(app_->ready(kInstallLimit)) << app_->output();
  EXPECT_TRUE(printed("TellVane app handoff: " + user_.canonical() + "\n")) << app_->output();
  // The same process now runs the installed file.
  auto st = app_->call("GET", "/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(json::parse(st.body).value("pid", int64_t(0)), app_->pid());
  EXPECT_EQ(exeOf(app_->pid()), user_.canonical());
  EXPECT_TRUE(sameBytes(user_.canonical(), test::tellvaneBinary()));
  EXPECT_EQ(modeOf(user_.canonical()) & 0111, 0111u);
  expectEntries(user_.menuEntry(), user_.desktopEntry());
  for (const std::string& dir : {user_.home + "/.local/share/applications", user_.home + "/Desktop"})
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string(), "tellvane.desktop");

  // An agent the installed app starts never sees the marker.
  auto r = app_->call("POST", "/sessions", R"({"project":"demo"})");
  ASSERT_EQ(r.status, 201) << r.body;
  json s = spawned(r);
  ASSERT_TRUE(eventually([&] { return startRecord(s["id"]).is_object(); })) << app_->output();
  EXPECT_FALSE(startRecord(s["id"])["env"].contains("TELLVANE_APP_INSTALL_HANDOFF")) << startRecord(s["id"]).dump();
  EXPECT_EQ(startRecord(s["id"])["env"].value("TELLVANE_SESSION_ID", ""), s["id"]);
  ASSERT_EQ(app_->call("POST", "/shutdown", R"({"force":true})").status, 200);
  EXPECT_EQ(app_->wait(), 0) << app_->output();

  // Started again from the installed path: the entries come back, at the
  // desktop the user's folders name, and there is no hand-off.
  fs::remove(user_.menuEntry());
  test::writeFile(user_.desktopEntry(), "[Desktop Entry]\nExec=/somewhere/else\n");
  fs::create_directories(user_.home + "/.config");
  test::writeFile(user_.home + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Bàn làm việc\"\n");
  startApp(user_.canonical());
  ASSERT_TRUE(app_->ready(kInstallLimit)) << app_->output();
  expectEntries(user_.menuEntry(), user_.home + "/Bàn làm việc/tellvane.desktop");
  EXPECT_EQ(test::readFile(user_.desktopEntry()), "[Desktop Entry]\nExec=/somewhere/else\n");
  EXPECT_EQ(app_->output().find("TellVane app handoff"), std::string::npos) << app_->output();
  stopApp();
}

TEST_F(InstallE2E, MarkerOutsideTheInstalledPathRefuses) {
  test::UserHome::linkBuild(download_);
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    auto r = run({download_, "app"}, {std::string("TELLVANE_APP_INSTALL_HANDOFF=") + value});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, fmt::format("error: install handoff marker is set while process path \"{}\" is outside canonical "
                                 "path \"{}\"\n",
                                 download_, user_.canonical()));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(user_.canonical()));
    EXPECT_FALSE(fs::exists(user_.menuEntry()));
    EXPECT_FALSE(fs::exists(user_.desktopEntry()));
    EXPECT_FALSE(fs::exists(home_ + "/daemon.log"));
  }
}

TEST_F(InstallE2E, NewerCopyReplacesTheInstalledOneOnceTheLockIsFree) {
  user_.installBuild();
  fs::create_directories(fs::path(download_).parent_path());
  fs::copy_file(test::tellvaneBinary(), download_);
  test::appendFile(download_, "\nnewer build\n");
  auto held = update::lockApplyFile(user_.canonical() + ".lock");
  ASSERT_TRUE(held) << held.error().message();
  startApp(download_);
  // While the lock is held the install waits and nothing changes.
  ASSERT_TRUE(eventually([&] { return exeOf(app_->pid()) == download_; })) << exeOf(app_->pid());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(exeOf(app_->pid()), download_);
  EXPECT_TRUE(sameBytes(user_.canonical(), test::tellvaneBinary()));
  EXPECT_FALSE(fs::exists(user_.menuEntry()));
  ASSERT_TRUE((*held)->Release().ok());
  ASSERT_TRUE(app_->ready(kInstallLimit)) << app_->output();
  EXPECT_TRUE(printed("TellVane app handoff: " + user_.canonical() + "\n")) << app_->output();
  EXPECT_EQ(exeOf(app_->pid()), user_.canonical());
  EXPECT_TRUE(sameBytes(user_.canonical(), download_));
  expectEntries(user_.menuEntry(), user_.desktopEntry());
  stopApp();
}

TEST_F(InstallE2E, AppPrepareWritesTheEntriesOnlyFromTheInstalledCopy) {
  const std::string canonical = user_.installBuild();
  const std::string desk = tmp_.join("prep/desk"), progs = tmp_.join("prep/apps");
  auto ok = run({canonical, "app-prepare", "--desktop-dir", desk + "/", "--programs-dir", progs});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  expectEntries(progs + "/tellvane.desktop", desk + "/tellvane.desktop");
  EXPECT_FALSE(fs::exists(user_.menuEntry()));
  EXPECT_FALSE(fs::exists(user_.desktopEntry()));

  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string elsewhere = fs::canonical(test::tellvaneBinary()).string();
  const std::vector<Case> cases = {
      {{elsewhere, "app-prepare", "--desktop-dir", desk, "--programs-dir", progs},
       "app preparation requires canonical executable " + canonical + "; running " + elsewhere},
      {{canonical, "app-prepare", "--desktop-dir", desk}, "--desktop-dir and --programs-dir are required"},
      {{canonical, "app-prepare"}, "--desktop-dir and --programs-dir are required"},
      {{canonical, "app-prepare", "--desktop-dir=", "--programs-dir", progs}, "--desktop-dir path is empty"},
      {{canonical, "app-prepare", "--desktop-dir", desk, "--programs-dir", "apps"}, "--programs-dir must be an absolute path"},
  };
  fs::remove_all(tmp_.join("prep"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(tmp_.join("prep")));
  }
}

}  // namespace
}  // namespace tv::install_e2e
