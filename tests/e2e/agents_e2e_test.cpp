// The agents routes of the real daemon with fake agents on PATH: the agent
// list, enable and disable, the install prompt, and the start-up install of
// the system agent against a loopback HTTPS release host with a test CA.
#include <sys/utsname.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_agent.h"
#include "support/https_host.h"
#include "support/proc_helpers.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace tv::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The tests prepare a home folder and fake programs, start a real daemon process on them, and
// judge it by its HTTP answers, its log and its store. AgentsE2E owns that daemon and the pids of
// the sessions it spawned; SystemAgentBootstrap adds a local release host and lets the start-up
// install run. Settings go straight into the database file, so they are written before start() and
// read back after stop(). A test that needs several daemons ends one before it starts the next,
// since they share the same home.
std::string releaseArch() {
  struct utsname u {};
  ::uname(&u);
  std::string m = u.machine;
  // aarch64 becomes arm64 and x86_64 becomes amd64; another name passes through unchanged. The
  // install prompt carries this form, while the x86 release asset is spelled x64, which is why the
  // asset test maps it once more.
  return m == "aarch64" ? "arm64" : m == "x86_64" ? "amd64" : m;
}

class AgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    user_ = tmp_.join("user");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(tmp_.join("work"));
    // Session requests name the project "demo", so its work folder is made before the row that
    // points at it.
    ASSERT_OK(seedHome(home_, {projectRow("demo", tmp_.join("work"))}, {"claude-code"}));
  }
  void TearDown() override {
    // The daemon goes first, so it is no longer there to react when its agents are killed. The
    // agents are separate process trees and are ended by pid.
    daemon_.reset();
    for (pid_t p : agents_) (void)platform::killProcessTree(p);
  }

  std::string bin() const { return tmp_.join("bin"); }
  std::string systemAgentDir() const { return user_ + "/.opencode/bin"; }

  // The daemon on the seeded home with HOME a folder of the test's own.
  void start(std::vector<std::string> env, const std::string& path, bool bootstrap = false) {
    DaemonOptions o;
    o.home = home_;
    // The variable is taken out of the daemon's environment just for tests of the start-up
    // install; the others keep whatever the harness sets.
    if (bootstrap) o.unset = {"TELLVANE_NO_AGENT_BOOTSTRAP"};
    o.env = {"HOME=" + user_, "PATH=" + path};
    o.env.insert(o.env.end(), env.begin(), env.end());
    // The new Daemon is built before the assignment destroys the old one. A caller that restarts
    // must therefore stop or reset the old daemon first, or two would run on one home.
    daemon_ = std::make_unique<Daemon>(o);
    // A failed ASSERT returns from this helper alone; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(daemon_->ready()) << daemon_->startError() << daemon_->output();
  }
  void setSetting(const std::string& key, const std::string& value) {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting(key, value));
    // Closed by hand so that an error on closing fails the test instead of being lost in a
    // destructor.
    ASSERT_OK((*st)->Close());
  }
  json get(const std::string& path) const {
    auto r = daemon_->call("GET", path);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The body is parsed
    // even after a wrong status, and text that is not JSON throws.
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body);
  }

  // Declared first and so destroyed last: the folder outlives the daemon that works in it.
  TempDir tmp_;
  // home_ holds the daemon's own data and database; user_ is what the daemon and its children see
  // as HOME.
  std::string home_, user_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<pid_t> agents_;
};

TEST_F(AgentsE2E, ListsTheCatalogueInOrder) {
  installFakeAgent(bin(), "claude", "claude-code");
  installFakeAgent(bin(), "opencode", "opencode");
  // Only the one character "1" enables.
  setSetting("agent.enabled.codex", " 1");
  setSetting("agent.enabled.hermes", "true");
  start({}, pathWith(bin()));

  auto r = daemon_->call("GET", "/agents");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = [](const std::string& id, const std::string& name, const std::string& binary, const std::string& path,
                bool enabled, bool system) {
    // ordered_json keeps keys in insertion order, so the order of these assignments is part of
    // what the test expects.
    json j;
    j["id"] = id;
    j["name"] = name;
    j["binary"] = binary;
    if (!path.empty()) j["path"] = path;
    j["installed"] = !path.empty();
    j["supported"] = true;
    j["enabled"] = enabled;
    j["system"] = system;
    j["locked"] = system;
    j["can_resume"] = true;
    return j;
  };
  // Rows come in order of id. Codex and Hermes stay disabled despite their stored " 1" and "true",
  // while OpenCode is enabled with nothing stored by this test because it is a system agent.
  json want = json::array({
      row("claude-code", "Claude Code", "claude", bin() + "/claude", true, false),
      row("codex", "Codex", "codex", "", false, false),
      row("hermes", "Hermes Agent", "hermes", "", false, false),
      row("opencode", "OpenCode", "opencode", bin() + "/opencode", true, true),
      // The daemon stores its own executable as the gateway agent's program when it starts.
      row("yarrowgate", "yarrowgate", "tellvane", std::filesystem::canonical(tellvaneBinary()).string(), true, true),
  });
  // Compared as text: the keys in the record's order, `path` absent when missing.
  EXPECT_EQ(json::parse(r.body).dump(), want.dump());
}

TEST_F(AgentsE2E, EnableAndDisable) {
  installFakeAgent(bin(), "opencode", "opencode");
  start({}, pathWith(bin()));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The cases share one daemon and build on each other: Hermes is switched on and then off, Codex
  // is left on, and the list below expects exactly that. The system agents are tried in both
  // directions, so a request for the state they already have is refused too.
  for (const auto& c : std::vector<Case>{
           {"POST", "/agents/codex/enable", 200, R"({"enabled":true})"},
           {"POST", "/agents/hermes/enable", 200, R"({"enabled":true})"},
           {"POST", "/agents/hermes/disable", 200, R"({"enabled":false})"},
           {"POST", "/agents/opencode/disable", 409, R"({"error":"OpenCode là agent hệ thống, luôn bật"})"},
           {"POST", "/agents/yarrowgate/enable", 409, R"({"error":"yarrowgate là agent hệ thống, luôn bật"})"},
           {"POST", "/agents/nope/enable", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/nope/disable", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"GET", "/agents/nope/install/prompt", 404, R"({"error":"agent không tồn tại: nope"})"},
       }) {
    auto r = daemon_->call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(json::parse(r.body).dump(), c.body) << c.path;
  }
  std::map<std::string, bool> enabled;
  // The temporary that get() returns lives for the whole loop because it is the range itself; a
  // range reached through an element of it would not be kept alive.
  for (const auto& a : get("/agents")) enabled[a["id"]] = a["enabled"];
  EXPECT_EQ(enabled, (std::map<std::string, bool>{
                         {"claude-code", true}, {"codex", true}, {"hermes", false}, {"opencode", true}, {"yarrowgate", true}}));

  // A disabled agent starts no new session; enabled, it does.
  installFakeAgent(bin(), "hermes", "hermes");
  // Hermes has a program by now, and enabling it is the one change between this refusal and the
  // 201 below, so the refusal comes from the setting.
  auto refused = daemon_->call("POST", "/sessions", R"({"project":"demo","agent":"hermes"})");
  // Integer division keeps the hundreds, so 409 gives 4 and another 4xx passes as well.
  EXPECT_EQ(refused.status / 100, 4) << refused.body;
  ASSERT_EQ(daemon_->call("POST", "/agents/hermes/enable").status, 200);
  auto spawned = daemon_->call("POST", "/sessions", R"({"project":"demo","agent":"hermes"})");
  ASSERT_EQ(spawned.status, 201) << spawned.body;
  // The session's process is noted for TearDown, which kills it after the daemon has gone.
  agents_.push_back(static_cast<pid_t>(json::parse(spawned.body)["pid"].get<int64_t>()));

  // Refusals wrote nothing.
  ASSERT_EQ(daemon_->stop(), 0);
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_OK(st);
  for (const char* id : {"opencode", "yarrowgate", "nope"}) {
    // The default "absent" shows that the key was never written, which a stored value would hide.
    auto v = store::Settings(**st).Setting(std::string("agent.enabled.") + id, "absent");
    ASSERT_OK(v);
    EXPECT_EQ(*v, "absent") << id;
  }
  ASSERT_OK((*st)->Close());
}

TEST_F(AgentsE2E, HermesInstallPrompt) {
  installFakeAgent(bin(), "claude", "claude-code");
  installFakeAgent(bin(), "opencode", "opencode");
  start({}, pathWith(bin()));
  json plan = get("/agents/hermes/install/prompt");
  EXPECT_EQ(plan["title"], "Cài Hermes Agent");
  // The order is that of the executors, not of the catalogue: OpenCode leads here but comes after
  // Codex in the agent list. Codex has no program in this test, so it is listed but not ready.
  EXPECT_EQ(plan["executors"].dump(),
            R"([{"id":"opencode","name":"OpenCode","ready":true},{"id":"claude-code","name":"Claude Code","ready":true},)"
            R"({"id":"codex","name":"Codex","ready":false}])");
  const std::string prompt = plan["prompt"];
  EXPECT_TRUE(prompt.starts_with("Bạn là kỹ sư cài đặt CLI. Hãy cài Hermes Agent (id: hermes) trên máy này.\n\n"
                                 "Hệ điều hành: linux (" +
                                 releaseArch() +
                                 ").\n\n"
                                 "CÁCH ƯU TIÊN ĐÃ BIẾT\n"
                                 "- Trình cài chính chủ là script tại:\n\n"
                                 "    https://hermes-agent.nousresearch.com/install.sh\n\n"
                                 "- Không search package"))
      << prompt;
  // Each search starts at the last heading found, so the headings must appear in this order. After
  // a miss the position stays put and the remaining headings are still checked.
  size_t at = 0;
  for (const char* h : {"\nĐỪNG TỰ BUILD TỪ MÃ NGUỒN\n", "\nKHÔNG CÓ AI TRẢ LỜI CÂU HỎI\n", "\nYÊU CẦU\n",
                        "\nĐÂY KHÔNG PHẢI VIỆC SỬA CODE\n", "\nKHÔNG LÀM\n", "\nBÁO KẾT QUẢ\n"}) {
    size_t next = prompt.find(h, at);
    EXPECT_NE(next, std::string::npos) << h;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(prompt.find("BÁO TIẾN TRÌNH"), std::string::npos);
  EXPECT_EQ(prompt.find("KHÔNG TƯƠNG TÁC"), std::string::npos);  // the script takes no arguments
  EXPECT_NE(prompt.find("\n    /home/ten/.local/bin/hermes\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nNếu cài không được, hãy giải thích ngắn gọn vì sao và ĐỪNG in dòng trên.\n"));
}

// A loopback HTTPS release host with a certificate the daemon trusts
// through TELLVANE_CA_FILE.
class SystemAgentBootstrap : public AgentsE2E {
 protected:
  void SetUp() override {
    AgentsE2E::SetUp();
    host_ = std::make_unique<HttpsFileHost>(tmp_);
    ASSERT_EQ(host_->startError(), "");
    base_ = host_->base();
  }
  void TearDown() override {
    // The daemon is ended before the host, so it is never left downloading from a server that has
    // gone.
    AgentsE2E::TearDown();
    host_.reset();
  }
  // Gives the path of the request log, not its text; callers read the file.
  std::string requests() const { return host_->requestLog(); }
  // A release whose assets are served by the host (their bytes are no archive).
  void publish() {
    json assets = json::array();
    for (const char* name : {"opencode-linux-x64.tar.gz", "opencode-linux-arm64.tar.gz", "opencode-darwin-arm64.zip"}) {
      writeFile(host_->www() + "/" + name, "not the real archive");
      // The size matches the bytes written above: "not the real archive" is 20 characters long.
      assets.push_back({{"name", name}, {"browser_download_url", base_ + "/" + name}, {"size", 20}});
    }
    writeFile(host_->www() + "/release.json", json{{"tag_name", "v1.18.18"}, {"assets", assets}}.dump());
  }
  void startBootstrap(const std::string& release, const std::string& path) {
    start({"TELLVANE_OPENCODE_RELEASE_URL=" + base_ + release, "TELLVANE_CA_FILE=" + host_->caFile()}, path,
          true);
  }
  json settled() {
    json s;
    EXPECT_TRUE(eventually([&] {
      // Idle counts as not settled, because the daemon may answer before its install has begun. On
      // a timeout the last status is returned. A start-up that ends in idle cannot be awaited this
      // way.
      s = get("/agents/install/status");
      return s["state"] != "idle" && s["state"] != "running";
    }));
    return s;
  }

  std::unique_ptr<HttpsFileHost> host_;
  std::string base_;
};

TEST_F(SystemAgentBootstrap, UnpinnedAssetIsRefused) {
  publish();
  // No opencode anywhere on the daemon's PATH.
  startBootstrap("/release.json", "/usr/bin:/bin");
  json s = settled();
  const std::string asset = releaseArch() == "arm64" ? "opencode-linux-arm64.tar.gz" : "opencode-linux-x64.tar.gz";
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "asset \"" + asset +
                            "\" không có trong bảng băm đã ghim của v1.18.18 — bản phát hành đã đổi so với lúc ghim, "
                            "hoặc bảng băm thiếu nền tảng này; kiểm lại rồi cập nhật assetSums trong "
                            "src/agentsetup/assetpin.cpp, đừng bỏ qua");
  // The log is polled, since its line may follow the status change.
  EXPECT_TRUE(eventually([&] { return daemon_->log().find("tự cài opencode thất bại") != std::string::npos; }))
      << daemon_->log();
  EXPECT_FALSE(std::filesystem::exists(user_ + "/.opencode"));
  // One read of the release and one download of the asset, with their Accept values: the refusal
  // comes after the download, yet nothing was put under HOME.
  EXPECT_EQ(readFile(requests()),
            "GET /release.json application/vnd.github+json\nGET /" + asset + " */*\n");
}

TEST_F(SystemAgentBootstrap, MissingReleaseFails) {
  startBootstrap("/no-such-release.json", "/usr/bin:/bin");
  json s = settled();
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["error"], "đọc bản phát hành: HTTP 404");
  EXPECT_TRUE(eventually([&] { return daemon_->log().find("tự cài opencode thất bại") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(user_ + "/.opencode"));
}

TEST_F(SystemAgentBootstrap, PresentProgramIsLeftAlone) {
  publish();
  struct Case {
    std::string label;
    std::string dir;  // where the fake opencode lies
    bool on_path;     // that folder given on the daemon's PATH
  };
  for (const auto& c : std::vector<Case>{
           {"on PATH", bin(), true},
           {"in the system agent's folder", systemAgentDir(), false},
       }) {
    // Both folders are emptied, so in each case the program lies in one place alone.
    std::filesystem::remove_all(bin());
    std::filesystem::remove_all(user_ + "/.opencode");
    installFakeAgent(c.dir, "opencode", "opencode");
    startBootstrap("/release.json", c.on_path ? pathWith(c.dir) : "/usr/bin:/bin");
    // Idle is also the state before anything has happened, so the log line is awaited first; only
    // then does an idle status mean that the check is over.
    EXPECT_TRUE(eventually([&] { return daemon_->log().find("opencode đã có sẵn") != std::string::npos; }))
        << c.label << daemon_->log();
    EXPECT_EQ(get("/agents/install/status").dump(), R"({"state":"idle"})") << c.label;
    EXPECT_EQ(readFile(requests()), "") << c.label;
    ASSERT_EQ(daemon_->stop(), 0) << c.label;
  }
}

TEST_F(AgentsE2E, ChildrenFindTheSystemAgentFolderLastOnPath) {
  const std::string dir = systemAgentDir();
  struct Case {
    std::string label;
    std::string daemon_path;  // after the test's bin folder
    std::string want_tail;
  };
  int n = 0;
  // The first case lacks the folder and gets it appended; the second has it with a trailing slash,
  // which must count as the same folder and be kept as written.
  for (const auto& c : std::vector<Case>{
           {"appended", ":/usr/bin:/bin", ":/usr/bin:/bin:" + dir},
           {"already there with a trailing /", ":/usr/bin:/bin:" + dir + "/", ":/usr/bin:/bin:" + dir + "/"},
       }) {
    std::filesystem::remove_all(bin());
    std::filesystem::create_directories(bin());
    const std::string seen = tmp_.join("path-" + std::to_string(n++) + ".txt");
    // The agent writes the PATH it was given, then runs as the fake agent.
    installFakeAgent(tmp_.join("real"), "claude", "claude-code");
    // The wrapper takes the name claude on PATH and the fake agent lies in another folder. It
    // appends, as the program may be started more than once, and exec keeps the pid, so the
    // session's process is the agent itself.
    writeScript(bin() + "/claude", "printf '%s\\n' \"$PATH\" >> " + seen + "\nexec " + tmp_.join("real/claude") +
                                       " \"$@\"\n");
    start({}, bin() + c.daemon_path);
    auto r = daemon_->call("POST", "/sessions", R"({"project":"demo"})");
    ASSERT_EQ(r.status, 201) << c.label << r.body;
    agents_.push_back(static_cast<pid_t>(json::parse(r.body)["pid"].get<int64_t>()));
    // The request can be answered before the script has written its line.
    ASSERT_TRUE(eventually([&] { return !readFile(seen).empty(); })) << c.label;
    const std::string lines = readFile(seen);
    for (const auto line : split(lines, "\n")) {
      if (line.empty()) continue;
      EXPECT_TRUE(line.ends_with(c.want_tail)) << c.label << ": " << line;
      // Once only.
      EXPECT_EQ(line.find("/.opencode/bin"), line.rfind("/.opencode/bin")) << c.label << ": " << line;
    }
    // Done here as well as in TearDown, because the next round needs the home free. The list is
    // cleared so that pids which may have been reused are not killed later.
    daemon_.reset();
    for (pid_t p : agents_) (void)platform::killProcessTree(p);
    agents_.clear();
  }
}

}  // namespace
}  // namespace tv::test
