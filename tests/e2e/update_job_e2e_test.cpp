// Self-update through the real binary against a loopback HTTPS release
// channel (tests/e2e/update_host.py) with a test authority and a test
// signing key: what GET /update shows for each kind of channel, the jobs
// that must install nothing (among them a signed release that is not the
// version its manifest names, and a download led to plain http), a plain
// daemon that installs for its next start and then refuses a release below
// it, two requests at once, and the visible app handing its terminal and
// its live session over to the installed executable.
//
// The published release is the small signed stand-in of tests/fakeupdate/:
// it names its version and, run as the update-apply helper, records how the
// daemon started it and hands over to the real helper, which installs the
// stand-in itself. Only the visible app's hand-over installs a full new
// build (this one, far above the download's 128 MiB cap, with bytes
// appended), which the stand-in hands the real helper in its own place.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/process.h"
#include "support/channel_host.h"
#include "support/daemon_home.h"
#include "support/fake_agent.h"
#include "support/fake_update.h"
#include "support/proc_helpers.h"
#include "support/release_signer.h"
#include "support/user_home.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

constexpr auto kJobLimit = 240s;  // download, stage and swap of the sanitizer-sized build
constexpr std::string_view kNewTail = "\nnew build\n";

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

class UpdateJobE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_TRUE(host_.error().empty()) << host_.error();
  }
  void TearDown() override {
    if (app_) app_->kill();
    DaemonHome::TearDown();
  }

  // Publishes `file` as release `version`; `edit` changes the manifest.
  void publish(const std::string& version, const std::string& file, const std::function<void(json&)>& edit = {}) {
    test::writeFile(host_.www() + "/tellvane", file);
    json m = {{"version", version},
              {"file", "tellvane"},
              {"sha256", sha256Hex(file)},
              {"size", file.size()},
              {"notes", "bản thử"},
              {"signature", key_.sign(file)}};
    if (edit) edit(m);
    test::writeFile(host_.www() + "/latest.json", m.dump());
  }
  std::vector<std::string> channelEnv() const {
    return {"TELLVANE_UPDATE_URL=" + host_.manifestURL(), "TELLVANE_UPDATE_KEY=" + key_.publicKey(),
            "TELLVANE_CA_FILE=" + host_.caFile(), "FAKEUPDATE_RECORD=" + launched()};
  }
  // A daemon on the fixture's home from `program` (empty: this build).
  void startFrom(const std::string& program, const std::vector<std::string>& env) {
    test::DaemonOptions o;
    o.home = home_;
    o.bin_dir = binDir();
    o.env = {"FAKEAGENT_RECORD=" + recordPath(), "CLAUDE_CONFIG_DIR=" + claudeDir()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.output = tmp_.join("daemon-out.txt");
    o.program = program;
    daemon_ = std::make_unique<test::Daemon>(o);
    const bool ready = daemon_->ready();
    port_ = daemon_->port();  // once it serves: ready() may have moved it
    ASSERT_TRUE(ready) << daemon_->startError() << daemonOutput();
    token_ = daemon_->token();
  }
  json status() const {
    auto r = call("GET", "/update");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The status once the first check is recorded.
  json checked() const {
    json s;
    eventually([&] {
      s = status();
      return s.value("checked_at", "") != "0001-01-01T00:00:00Z";
    });
    return s;
  }
  // The status once the job has left "running".
  json finished() const {
    json s;
    eventually(
        [&] {
          s = status();
          return s.value("state", "") != "running";
        },
        kJobLimit);
    return s;
  }
  std::string errorOf(const test::RawReply& r) const {
    return json::parse(r.body, nullptr, false).value("error", "");
  }

  // An installed executable of its own: a second name of this build.
  std::string installCopy() {
    const std::string path = tmp_.join("app/tellvane");
    test::UserHome::linkBuild(path);
    return path;
  }
  // A full new build (this one with bytes appended), and what makes the
  // stand-in release hand it to the helper, and run it as the helper, in its
  // own place.
  std::vector<std::string> installingFullBuild() {
    const std::string next = tmp_.join("new/tellvane");
    fs::create_directories(tmp_.join("new"));
    fs::copy_file(test::tellvaneBinary(), next);
    test::appendFile(next, std::string(kNewTail));
    return {"FAKEUPDATE_HELPER=" + next, "FAKEUPDATE_STAGED=" + next};
  }
  // Where the stand-in records how it was started as the helper.
  std::string launched() const { return tmp_.join("launched"); }
  bool isNewBuild(const std::string& path) const {
    std::error_code ec;
    if (fs::file_size(path, ec) != fs::file_size(test::tellvaneBinary()) + kNewTail.size()) return false;
    std::string all = test::readFile(path);
    return all.ends_with(kNewTail);
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/update-staging", ec)) out.push_back(e.path().string());
    return out;
  }

  test::ChannelHost host_{tmp_.join("channel")};
  test::ReleaseSigner key_;
  std::unique_ptr<test::Daemon> app_;
};

TEST_F(UpdateJobE2E, EachKindOfChannelShowsInTheStatus) {
  const std::string release = "release bytes";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void()> publish;
    bool enabled;
    std::string check_error;  // prefix; "" none
    std::string latest;
    bool available;
    int apply_status;  // POST /update; 0: not tried
    std::string apply_error;
  };
  const std::string off_msg = "bản này không có kênh cập nhật — tải bản mới từ trang tải về";
  const std::string none_msg = std::string("không có bản mới nào để cài (đang chạy ") + TV_VERSION + ")";
  const std::string refused = "tải manifest: chỉ nhận https (http chỉ tới máy này): ";
  auto env = channelEnv();
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> e = env;
    for (auto& x : extra) {
      const std::string name = x.substr(0, x.find('='));
      std::erase_if(e, [&](const std::string& y) { return y.starts_with(name + "="); });
      if (x.back() != '=') e.push_back(x);
    }
    return e;
  };
  auto fine = [&] { publish("0.2.0", release); };
  const Case cases[] = {
      {"off", with({"TELLVANE_NO_UPDATE_CHECK= 1 "}), fine, false, "", "", false, 412, off_msg},
      {"keyless", with({"TELLVANE_UPDATE_KEY="}), fine, false, "", "", false, 412, off_msg},
      {"short key", with({"TELLVANE_UPDATE_KEY=" + encodeBase64("short")}), fine, false, "", "", false, 412, off_msg},
      {"404", with({"TELLVANE_UPDATE_URL=" + host_.base() + "/missing.json"}), fine, true, "tải manifest: HTTP 404", "",
       false, 409, none_msg},
      {"unreadable version", env, [&] { publish("1.x", release); }, true,
       "manifest không dùng được: version \"1.x\": ", "", false, 409, none_msg},
      {"equal version", env, [&] { publish(TV_VERSION, release); }, true, "", TV_VERSION, false, 409, none_msg},
      {"unsigned", env, [&] { publish("0.2.0", release, [](json& m) { m.erase("signature"); }); }, true,
       "manifest không dùng được: thiếu signature", "", false, 409, none_msg},
      {"http to another host", with({"TELLVANE_UPDATE_URL=http://192.0.2.1/latest.json"}), fine, true,
       refused + "http://192.0.2.1/latest.json", "", false, 409, none_msg},
      {"file", with({"TELLVANE_UPDATE_URL=file://" + host_.www() + "/latest.json"}), fine, true,
       refused + "file://" + host_.www() + "/latest.json", "", false, 409, none_msg},
      {"newer", env, fine, true, "", "0.2.0", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    fs::remove(home_ + "/daemon.log");
    ASSERT_NO_FATAL_FAILURE(startFrom("", c.env));
    json s = c.enabled ? checked() : status();
    EXPECT_EQ(s.value("enabled", !c.enabled), c.enabled) << s.dump();
    EXPECT_EQ(s.value("current", ""), TV_VERSION);
    EXPECT_EQ(s.value("available", !c.available), c.available) << s.dump();
    EXPECT_EQ(s.value("latest", ""), c.latest) << s.dump();
    EXPECT_EQ(s.value("state", ""), "idle");
    EXPECT_EQ(s.value("progress_percent", 1), 0);
    if (c.check_error.empty()) {
      EXPECT_FALSE(s.contains("check_error")) << s.dump();
    } else {
      EXPECT_TRUE(s.value("check_error", "").starts_with(c.check_error)) << s.dump();
    }
    if (!c.enabled) {
      EXPECT_EQ(s.value("checked_at", ""), "0001-01-01T00:00:00Z");
      EXPECT_TRUE(eventually([&] { return daemon_->log().find("kiểm cập nhật: TẮT") != std::string::npos; }));
      EXPECT_EQ(daemon_->log().find("kiểm cập nhật: bật"), std::string::npos);
    }
    if (c.name == std::string("newer")) {
      EXPECT_EQ(s.value("size", 0), static_cast<int64_t>(release.size()));
      EXPECT_EQ(s.value("notes", ""), "bản thử");
      EXPECT_NE(daemon_->log().find("có bản cập nhật"), std::string::npos) << daemon_->log();
    }
    if (c.name == std::string("equal version")) {
      EXPECT_NE(daemon_->log().find("dang dung ban moi nhat"), std::string::npos) << daemon_->log();
    }
    EXPECT_EQ(s.value("live_sessions", -1), 0);
    EXPECT_EQ(s["live_session_ids"], json::array());
    EXPECT_FALSE(s.value("can_restart", true));
    if (c.apply_status) {
      auto r = call("POST", "/update");
      EXPECT_EQ(r.status, c.apply_status) << r.body;
      EXPECT_EQ(errorOf(r), c.apply_error);
    }
    auto restart = call("POST", "/update/restart", "{}");
    EXPECT_EQ(restart.status, 409) << restart.body;
    EXPECT_EQ(errorOf(restart), "không có bản cập nhật nào đang chờ khởi động lại");
    EXPECT_EQ(call("POST", "/update/restart").status, 400);
    ASSERT_EQ(daemon_->stop(), 0);
  }
}

TEST_F(UpdateJobE2E, FailedJobsInstallNothing) {
  const std::string target = installCopy();
  const ino_t before = inode(target);
  std::string release(2 << 20, 'a');
  for (size_t i = 0; i < release.size(); i += 7) release[i] = static_cast<char>('a' + i % 26);

  auto expectNothingInstalled = [&](const json& s, const std::string& error) {
    EXPECT_EQ(s.value("state", ""), "failed") << s.dump();
    EXPECT_EQ(s.value("error", ""), error) << s.dump();
    EXPECT_FALSE(s.contains("pending")) << s.dump();
    EXPECT_TRUE(s.value("available", false)) << s.dump();
    EXPECT_EQ(inode(target), before);
    EXPECT_FALSE(fs::exists(target + ".old"));
    EXPECT_FALSE(fs::exists(home_ + "/update-pending"));
    EXPECT_EQ(staging(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home_ + "/update-apply.log"));
  };

  // Signed by another key.
  test::ReleaseSigner stranger;
  publish("0.2.0", release, [&](json& m) { m["signature"] = stranger.sign(release); });
  ASSERT_NO_FATAL_FAILURE(startFrom(target, channelEnv()));
  ASSERT_TRUE(checked().value("available", false));
  auto r = call("POST", "/update");
  ASSERT_EQ(r.status, 202) << r.body;
  json s = json::parse(r.body);
  EXPECT_EQ(s.value("state", ""), "running");
  EXPECT_FALSE(s.contains("step"));
  EXPECT_EQ(s.value("downloaded_bytes", -1), 0);
  EXPECT_EQ(s.value("total_bytes", 0), static_cast<int64_t>(release.size()));
  EXPECT_EQ(s.value("latest", ""), "0.2.0");
  expectNothingInstalled(finished(), "bản tải về không khớp manifest: chữ ký không khớp khóa phát hành");
  ASSERT_EQ(daemon_->stop(), 0);

  publish("0.2.0", release);
  ASSERT_NO_FATAL_FAILURE(startFrom(target, channelEnv()));
  ASSERT_TRUE(checked().value("available", false));
  const std::string url = host_.base() + "/tellvane";
  // A stated length that contradicts the manifest.
  host_.rules({{"/tellvane", {{"length", release.size() + 1}}}});
  ASSERT_EQ(call("POST", "/update").status, 202);
  expectNothingInstalled(
      finished(), fmt::format("tải {}: server nói {} byte, manifest nói {} byte", url, release.size() + 1, release.size()));
  // A redirect from the https channel to plain http, even to this machine.
  host_.rules({{"/tellvane", {{"status", 302}, {"location", "http://127.0.0.1:1/tellvane"}}}});
  ASSERT_EQ(call("POST", "/update").status, 202);
  expectNothingInstalled(finished(), "tải " + url + ": chỉ nhận https (http chỉ tới máy này)");

  // Other bytes of the same size, served slowly: of two requests at once one
  // starts the job and the other finds it running.
  std::string other = release;
  other[0] = 'Z';
  test::writeFile(host_.www() + "/tellvane", other);
  host_.rules({{"/tellvane", {{"delay", 0.2}}}});
  auto a = std::async(std::launch::async, [&] { return call("POST", "/update"); });
  auto b = std::async(std::launch::async, [&] { return call("POST", "/update"); });
  std::vector<test::RawReply> both = {a.get(), b.get()};
  std::sort(both.begin(), both.end(), [](const auto& x, const auto& y) { return x.status < y.status; });
  EXPECT_EQ(both[0].status, 202) << both[0].body;
  EXPECT_EQ(both[1].status, 409) << both[1].body;
  EXPECT_EQ(errorOf(both[1]), "một lượt cập nhật đang chạy");
  // Progress shows while the bytes come in.
  EXPECT_TRUE(eventually([&] {
    json now = status();
    return now.value("downloaded_bytes", 0) > 0 && now.value("progress_percent", 0) > 0;
  })) << status().dump();
  EXPECT_EQ(status().value("step", ""), "đang tải 0.2.0");
  expectNothingInstalled(finished(), "bản tải về không khớp manifest: sha256 lệch: manifest nói " + sha256Hex(release) +
                                         ", tải về " + sha256Hex(other));
  EXPECT_NE(daemon_->log().find("tự cập nhật thất bại"), std::string::npos);
  ASSERT_EQ(daemon_->stop(), 0);

  // A release the key once signed, announced as a version it is not.
  host_.rules(json::object());
  publish("0.2.0", test::fakeUpdateProgram("0.1.9"));
  ASSERT_NO_FATAL_FAILURE(startFrom(target, channelEnv()));
  ASSERT_TRUE(checked().value("available", false));
  ASSERT_EQ(call("POST", "/update").status, 202);
  expectNothingInstalled(
      finished(), "bản tải về tự nhận là 0.1.9, manifest nói 0.2.0 — không cài một bản khác với bản manifest công bố");
  EXPECT_FALSE(fs::exists(launched())) << "the helper never ran";
}

TEST_F(UpdateJobE2E, APlainDaemonInstallsForItsNextStart) {
  const std::string target = installCopy();
  const ino_t before = inode(target);
  const std::string release = test::fakeUpdateProgram("0.2.0");
  publish("0.2.0", release);
  ASSERT_NO_FATAL_FAILURE(startFrom(target, channelEnv()));
  ASSERT_TRUE(checked().value("available", false)) << status().dump();

  auto r = call("POST", "/update");
  ASSERT_EQ(r.status, 202) << r.body;
  json started = json::parse(r.body);
  EXPECT_EQ(started.value("state", ""), "running");
  EXPECT_EQ(started.value("downloaded_bytes", -1), 0);
  EXPECT_EQ(started.value("total_bytes", 0), static_cast<int64_t>(release.size()));
  json s = finished();
  ASSERT_EQ(s.value("state", ""), "done") << s.dump() << daemon_->log();
  EXPECT_FALSE(s.contains("step")) << s.dump();
  EXPECT_FALSE(s.contains("error")) << s.dump();
  EXPECT_EQ(s.value("pending", ""), "0.2.0");
  EXPECT_EQ(s.value("latest", ""), "0.2.0");
  EXPECT_FALSE(s.value("available", true));
  EXPECT_EQ(s.value("downloaded_bytes", 0), static_cast<int64_t>(release.size()));
  EXPECT_EQ(s.value("progress_percent", 0), 100);

  // The helper ran from the staged file in the home, with no input, in a
  // session of its own; the staged file is gone.
  std::istringstream rec(test::readFile(launched()));
  std::vector<std::string> argv;
  for (std::string line; std::getline(rec, line);) argv.push_back(line);
  ASSERT_EQ(argv.size(), 11u) << test::readFile(launched());
  EXPECT_EQ(argv[0], home_);
  const std::string staged = argv[5];
  EXPECT_TRUE(staged.starts_with(home_ + "/update-staging/")) << staged;
  EXPECT_EQ(argv, (std::vector<std::string>{home_, "update-apply", "--target", target, "--staged", staged, "--home",
                                            home_, "--wait-pid", std::to_string(daemon_->pid()), "--no-restart"}));
  EXPECT_EQ(test::readFile(launched() + ".in"), "");
  EXPECT_NE(std::stol(test::readFile(launched() + ".sid")), static_cast<long>(::getsid(daemon_->pid())));
  EXPECT_FALSE(fs::exists(staged));
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/update-apply.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((home_ + "/update-staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The release in place, the old build kept, the marker and the highest
  // installed version written.
  EXPECT_EQ(test::readFile(target), release);
  EXPECT_EQ(test::readFile(home_ + "/update-highest"), "0.2.0");
  EXPECT_EQ(inode(target + ".old"), before);
  EXPECT_TRUE(fs::exists(home_ + "/update-pending"));
  auto again = call("POST", "/update");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "bản 0.2.0 đã cài; mở lại TellVane để dùng bản đó trước khi cập nhật tiếp");
  auto restart = call("POST", "/update/restart", "{}");
  EXPECT_EQ(restart.status, 412);
  EXPECT_EQ(errorOf(restart), "daemon này không do TellVane App giữ Terminal; hãy đóng và mở lại TellVane");
  for (const char* step : {"buoc=\"đang tải 0.2.0\"", "buoc=\"kiểm sha256\"", "buoc=\"cài bản mới\"",
                           "buoc=\"đã cài; sẽ dùng bản mới ở lần mở TellVane tiếp theo\""}) {
    EXPECT_NE(daemon_->log().find(step), std::string::npos) << step << daemon_->log();
  }
  ASSERT_EQ(daemon_->stop(), 0);

  // The next daemon, from the installed file, removes the old copy and the
  // marker. The stand-in serves nothing: this build takes its place, as a
  // full release would. A release below the one installed is refused,
  // though it is newer than the running build.
  fs::remove(target);
  test::UserHome::linkBuild(target);
  publish("0.1.5", test::fakeUpdateProgram("0.1.5"));
  ASSERT_NO_FATAL_FAILURE(startFrom(target, channelEnv()));
  EXPECT_FALSE(fs::exists(target + ".old"));
  EXPECT_FALSE(fs::exists(home_ + "/update-pending"));
  json floor = checked();
  EXPECT_FALSE(floor.contains("pending"));
  EXPECT_FALSE(floor.value("available", true)) << floor.dump();
  EXPECT_EQ(floor.value("check_error", ""),
            "bản 0.1.5 không mới hơn bản 0.2.0 đã cài ở đây trước đó — không cài lại bản cũ");
  auto refused = call("POST", "/update");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(errorOf(refused), std::string("không có bản mới nào để cài (đang chạy ") + TV_VERSION + ")");
}

TEST_F(UpdateJobE2E, TheVisibleAppHandsItsTerminalToTheInstalledFile) {
  test::UserHome user{tmp_.join("user")};
  const std::string target = user.installBuild();
  const ino_t before = inode(target);
  test::writeScript(binDir() + "/xdg-open", "printf '%s\\n' \"$1\" >> '" + tmp_.join("opened") + "'\n");
  publish("0.2.0", test::fakeUpdateProgram("0.2.0"));

  test::DaemonOptions o;
  o.home = home_;
  o.bin_dir = binDir();
  o.env = {"FAKEAGENT_RECORD=" + recordPath(), "CLAUDE_CONFIG_DIR=" + claudeDir()};
  for (const auto& e : user.env()) o.env.push_back(e);
  for (const auto& e : channelEnv()) o.env.push_back(e);
  for (const auto& e : installingFullBuild()) o.env.push_back(e);
  o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  o.output = tmp_.join("app-out.txt");
  o.program = target;
  o.args = {"app"};
  app_ = std::make_unique<test::Daemon>(o);
  const bool ready = app_->ready();
  port_ = app_->port();  // once it serves: ready() may have moved it
  ASSERT_TRUE(ready) << test::readFile(tmp_.join("app-out.txt"));
  token_ = app_->token();
  auto out = [&] { return test::readFile(tmp_.join("app-out.txt")); };
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp_.join("opened")); })) << out();

  auto spawn = call("POST", "/sessions", R"({"project":"demo"})");
  ASSERT_EQ(spawn.status, 201) << spawn.body;
  const std::string sid = spawned(spawn)["id"];
  ASSERT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << out();
  json s = checked();
  EXPECT_TRUE(s.value("can_restart", false));
  EXPECT_TRUE(s.value("available", false)) << s.dump();
  EXPECT_EQ(s["live_session_ids"], json::array({sid}));
  EXPECT_EQ(s.value("live_sessions", 0), 1);
  EXPECT_EQ(s.value("blocking_tasks", -1), 0);
  EXPECT_EQ(s.value("live_session_snapshot", "").size(), 64u);

  auto r = call("POST", "/update");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_TRUE(eventually([&] { return out().find("Đang cập nhật TellVane...\n") != std::string::npos; }, kJobLimit))
      << out();
  // The same process, now the installed file, serves again with the session resumed.
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::equivalent("/proc/" + std::to_string(app_->pid()) + "/exe", target, ec) &&
               inode(target) != before && app_->call("GET", "/status").status == 200;
      },
      kJobLimit))
      << out();
  EXPECT_TRUE(isNewBuild(target));
  token_ = app_->token();
  EXPECT_TRUE(eventually([&] {
    json live = session(sid);
    if (live.contains("pid")) agents_.push_back(static_cast<pid_t>(live["pid"].get<int64_t>()));
    return live.value("status", "") == "idle" || live.value("status", "") == "running";
  })) << out();
  EXPECT_TRUE(eventually([&] { return !fs::exists(target + ".old") && !fs::exists(home_ + "/update-pending"); }))
      << out();
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("app-handoff-")) << e.path();
  }
  // The portal was opened once, by the first app only.
  EXPECT_EQ(test::readFile(tmp_.join("opened")).find('\n') + 1, test::readFile(tmp_.join("opened")).size());
  EXPECT_EQ(status().value("pending", ""), "");
  EXPECT_NE(app_->log().find("tự cập nhật: đang bàn giao sang bản mới"), std::string::npos) << app_->log();
  ASSERT_EQ(call("POST", "/shutdown", R"({"force":true})").status, 200);
  EXPECT_EQ(app_->wait(), 0) << out();
}

}  // namespace
}  // namespace tv
