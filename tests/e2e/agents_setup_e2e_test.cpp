// Setup jobs and logout through the real daemon: native installs from a
// pinned installer script on a loopback HTTPS host (test CA through
// TELLVANE_CA_FILE), the assisted repair with the fake OpenCode executor, a
// leftover probe process the job waits for, a native uninstall, the
// refusals, and Codex's logout.
#include <signal.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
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

// These tests drive install, uninstall and logout jobs over HTTP and check what they leave on
// disk, in the log and in the store. A test first collects settings and serves an installer
// script, then start() writes those settings to the database and launches the daemon. Jobs are
// begun with post() and followed with settled(), which polls the status route until the job has
// ended. stored() stops the daemon before it reads the database, so it stands at the end of a
// test.
class SetupJobsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.join("home");
    user_ = tmp_.join("user");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(user_);
    std::filesystem::create_directories(tmp_.join("work"));
    ASSERT_OK(seedHome(home_, {projectRow("demo", tmp_.join("work"))}, {"claude-code"}));
    host_ = std::make_unique<HttpsFileHost>(tmp_);
    ASSERT_EQ(host_->startError(), "");
    base_ = host_->base();
    // The program an installer puts in place: the fake agent as Hermes.
    fake_hermes_ = installFakeAgent(tmp_.join("dist"), "hermes", "hermes");
  }
  void TearDown() override {
    // The daemon is ended while the host is still up, so a running job does not lose its server
    // first.
    daemon_.reset();
    host_.reset();
  }

  std::string bin() const { return tmp_.join("bin"); }
  // The place the test installer copies to: its $HOME is the daemon's HOME, which is user_.
  std::string installed() const { return user_ + "/.local/bin/hermes"; }
  std::string runs() const { return tmp_.join("installer-runs"); }

  // Serves the script as Hermes' installer; `pinned` pins its own digest,
  // else the digest of other bytes.
  void serveInstaller(const std::string& body, bool pinned = true) {
    // The added first line leaves a trace of each run before anything else in the script can fail.
    // It is part of the served bytes, so the digest below is taken from the written file and not
    // from the body.
    writeFile(host_->www() + "/hermes.sh", "echo run >> " + runs() + "\n" + body);
    // These settings reach the database in start(), so the installer has to be served before that
    // call.
    settings_["agent.installer.url.hermes"] = base_ + "/hermes.sh";
    settings_["agent.installer.sha256.hermes"] =
        agentsetup::sha256Hex(pinned ? readFile(host_->www() + "/hermes.sh") : std::string("other"));
  }
  std::string installScript() const {
    // $HOME is left for the shell to expand when the script runs; the path of the fake program is
    // filled in here.
    return "mkdir -p \"$HOME/.local/bin\" && cp " + fake_hermes_ + " \"$HOME/.local/bin/hermes\"\n";
  }

  void start(std::vector<std::string> env = {}) {
    {
      // The inner block ends the test's use of the database before the daemon opens it. On a
      // restart the same keys are written again, over whatever the last daemon stored under them.
      auto st = store::Store::Open(home_ + "/tellvane.db");
      ASSERT_OK(st);
      for (const auto& [k, v] : settings_) ASSERT_OK(store::Settings(**st).SetSetting(k, v));
      ASSERT_OK((*st)->Close());
    }
    DaemonOptions o;
    o.home = home_;
    o.env = {"HOME=" + user_, "PATH=" + pathWith(bin()), "TELLVANE_CA_FILE=" + host_->caFile()};
    // The caller's variables are added after the fixture's own three.
    o.env.insert(o.env.end(), env.begin(), env.end());
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(daemon_->ready()) << daemon_->startError() << daemon_->output();
  }
  std::string stored(const std::string& key) {
    // Stopping comes first so that the file is read when the daemon is done with it. After this
    // call the fixture can send no more requests.
    EXPECT_EQ(daemon_->stop(), 0);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    if (!st) return "";
    // The default tells a key that was never written from one that was stored empty.
    auto v = store::Settings(**st).Setting(key, "<absent>");
    EXPECT_TRUE(v);
    (void)(*st)->Close();
    return v ? *v : "";
  }
  json status(const std::string& id = "hermes") {
    auto r = daemon_->call("GET", "/agents/" + id + "/setup/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // The status once it is neither idle nor running.
  json settled(const std::string& id = "hermes") {
    json s;
    // Use it after an accepted request: before that, the end state of an earlier job would be
    // returned at once. If the 60 seconds run out, the last status is returned and the caller's
    // checks fail on it.
    EXPECT_TRUE(eventually(
        [&] {
          s = status(id);
          return s["state"] != "running" && s["state"] != "idle";
        },
        60s))
        << s.dump();
    return s;
  }
  std::pair<int, json> post(const std::string& path, std::chrono::milliseconds limit = 60s) {
    auto r = daemon_->call("POST", path, CallOptions{}.withLimit(limit));
    // An empty body gives null, and one that is not JSON gives a discarded value instead of an
    // exception, so the caller can still report the status.
    json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    return {r.status, body};
  }
  int installerRuns() const {
    // The text ends in a newline, so split yields one empty piece at the end: "run\nrun\n" gives
    // three pieces and hence two runs. No file means that the script never started.
    return std::filesystem::exists(runs()) ? static_cast<int>(split(readFile(runs()), "\n").size()) - 1 : 0;
  }

  // Declared first so that it is destroyed last, after the host and the daemon that use the
  // folder.
  TempDir tmp_;
  std::string home_, user_, base_, fake_hermes_;
  // Settings waiting for the next start(), not a view of what the database holds.
  std::map<std::string, std::string> settings_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<HttpsFileHost> host_;
};

TEST_F(SetupJobsE2E, NativeInstallFromThePinnedScript) {
  installFakeAgent(bin(), "opencode", "opencode");
  // The script waits for the test, so a second request meets the running job.
  const std::string go = tmp_.join("go");
  // The job stays in the running state until the test creates the file, so the busy answers below
  // do not depend on timing.
  serveInstaller("while [ ! -f " + go + " ]; do sleep 0.05; done\n" + installScript());
  settings_["agent.installer.url.codex"] = base_ + "/codex.sh";
  start();

  auto [code, ack] = post("/agents/hermes/install");
  ASSERT_EQ(code, 202) << ack.dump();
  EXPECT_EQ(ack["state"], "running");
  EXPECT_EQ(ack["label"], "Cài");
  EXPECT_EQ(ack["mode"], "native");
  EXPECT_EQ(ack["runner"], "Hermes installer");
  EXPECT_EQ(ack["operation"], "install");
  // A native job runs the installer script, so its answer names no executor and carries no prompt.
  EXPECT_FALSE(ack.contains("executor"));
  EXPECT_FALSE(ack.contains("prompt"));

  // Both routes give the same busy answer: a running job is noticed before the assisted route asks
  // whether a native run has failed.
  for (const char* again : {"/agents/hermes/install", "/agents/hermes/install/assisted"}) {
    auto [c2, busy] = post(again);
    EXPECT_EQ(c2, 409) << again;
    EXPECT_EQ(busy["error"], "Hermes Agent đang có một lượt cài/gỡ chạy dở; chờ nó xong đã") << again;
  }
  // Another agent's job is its own (Codex's script is missing, so it fails on its own).
  auto [c3, other] = post("/agents/codex/install");
  EXPECT_EQ(c3, 202) << other.dump();

  writeFile(go, "");
  json done = settled();
  // Compared as text further down, so the order of the keys counts as well as their values.
  json want = {{"state", "done"},   {"path", installed()}, {"percent", 100},         {"label", "Cài"},
               {"mode", "native"}, {"runner", "Hermes installer"}, {"operation", "install"}};
  EXPECT_EQ(done.dump(), want.dump());
  EXPECT_EQ(settled("codex")["state"], "failed");

  // Installed and healthy: answered at once, nothing runs.
  auto [c4, again] = post("/agents/hermes/install");
  // 200 and not 202: the request is answered from a check of the installed program and starts no
  // job.
  EXPECT_EQ(c4, 200) << again.dump();
  EXPECT_EQ(again["state"], "done");
  EXPECT_EQ(again["path"], installed());
  // Still one run after the second request, which shows that the script was not started again.
  EXPECT_EQ(installerRuns(), 1);
  EXPECT_EQ(stored("agent.path.hermes"), installed());
}

// A script refused by its pin runs nowhere: the executor an assisted retry
// starts would fetch and run the same vendor script unchecked, so the job
// offers none and the assisted route refuses with the reason.
TEST_F(SetupJobsE2E, APinRefusalRunsNothingAndOffersNoAssistedRepair) {
  installFakeAgent(bin(), "opencode", "opencode");
  serveInstaller(installScript());
  const std::string digest = agentsetup::sha256Hex(readFile(host_->www() + "/hermes.sh"));
  struct Case {
    std::string label, pin, error;
  };
  // The three pins fail for different reasons, and each reason has its own text in the job's
  // error, while the assisted route gives one common refusal for all of them.
  for (const Case& c : std::vector<Case>{
           {"a wrong pin", agentsetup::sha256Hex("other"), "có SHA-256 " + digest + ", khác giá trị ghim"},
           {"no pin", "", "chưa được ghim"},
           {"a malformed pin", "abc", "phải là 64 chữ số hex"},
       }) {
    SCOPED_TRACE(c.label);
    // Replaces the matching pin that serveInstaller stored; start() then writes it over the value
    // of the round before.
    settings_["agent.installer.sha256.hermes"] = c.pin;
    const std::string record = tmp_.join("executor.jsonl");
    start({"FAKEAGENT_RECORD=" + record});
    ASSERT_EQ(post("/agents/hermes/install").first, 202);
    json s = settled();
    EXPECT_EQ(s["state"], "failed");
    // Only the telling part is looked for, since the full message has more text around it.
    EXPECT_NE(s["error"].get<std::string>().find(c.error), std::string::npos) << s.dump();
    EXPECT_EQ(s["assisted_available"], false) << s.dump();
    EXPECT_FALSE(s.contains("fallback_executor")) << s.dump();

    // The native run has just failed, which would normally open this route, so the refusal must
    // come from the pin.
    auto [code, refused] = post("/agents/hermes/install/assisted");
    EXPECT_EQ(code, 409) << refused.dump();
    EXPECT_EQ(refused["error"],
              "OpenCode hỗ trợ không sửa được lượt này: installer của Hermes Agent không khớp giá trị ghim SHA-256 "
              "của setting agent.installer.sha256.hermes, và trợ lý sẽ chạy chính script đó mà không kiểm tra; hãy "
              "xem lại script rồi đặt giá trị ghim");
    // The refused request must not change the offer either.
    EXPECT_EQ(status()["assisted_available"], false);
    // The script's first line would have left a trace, so zero means that not even its start was
    // reached.
    EXPECT_EQ(installerRuns(), 0);
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_FALSE(std::filesystem::exists(record)) << "the executor never ran";
    // The daemon is gone before the next round writes to the same database and launches another
    // one.
    daemon_.reset();
  }
}

TEST_F(SetupJobsE2E, FailedNativeInstallThenAssistedRepair) {
  installFakeAgent(bin(), "opencode", "opencode");
  // The pin matches, so the script does run; it just installs nothing. That makes it a failure of
  // the installer, which allows an assisted run, and not a refusal by the pin.
  serveInstaller("echo nothing installed\n");
  // The executor's scripted run: a plan, the install itself, the path marker.
  const std::string setup = tmp_.join("setup.json");
  // The order matters: the shell step installs the program before the marker names its path, so
  // the path is real when it is reported. The plan names two steps of 2 seconds each, and the step
  // marker then reports progress within it.
  writeFile(setup, json{{"steps",
                         {{{"text", R"(TELLVANE_PLAN=[{"name":"Tải","sec":2},{"name":"Cài","sec":2}])"}},
                          {{"event", {{"type", "tool_use"}, {"part", {{"tool", "bash"}, {"state", {{"title", "cài"}}}}}}}},
                          {{"sh", installScript()}},
                          {{"text", "TELLVANE_STEP=1"}},
                          {{"text", "Đã cài xong.\nTELLVANE_BINARY_PATH=" + installed()}},
                          {{"event", {{"type", "step_finish"}, {"part", {{"reason", "stop"}}}}}}}}}
                       .dump());
  const std::string record = tmp_.join("executor.jsonl");
  // NO_COLOR is given to the daemon so that the test can see it missing from the executor's
  // environment.
  start({"FAKEAGENT_SETUP=" + setup, "FAKEAGENT_RECORD=" + record, "NO_COLOR=1"});

  // Before any native failure there is no assisted run.
  auto [c0, gate] = post("/agents/hermes/install/assisted");
  EXPECT_EQ(c0, 409);
  EXPECT_EQ(gate["error"], "chỉ dùng OpenCode hỗ trợ sau khi lượt cài native vừa thất bại");

  // The caller prefers Codex as helper, which is not installed, so the preference cannot be met.
  ASSERT_EQ(post("/agents/hermes/install?fallback=codex").first, 202);
  json failed = settled();
  EXPECT_EQ(failed["state"], "failed");
  // The message joins the finding, that no binary turned up, with the script's own output, here
  // "nothing installed".
  EXPECT_EQ(failed["error"],
            "cài hermes bằng Hermes installer không xong: không tìm thấy binary \"hermes\" sau khi trình cài kết thúc; "
            "trình cài báo: nothing installed");
  // codex is not here, so the offer falls back to the first executor found.
  EXPECT_EQ(failed["assisted_available"], true);
  EXPECT_EQ(failed["fallback_executor"], "opencode");
  EXPECT_EQ(failed["fallback_executor_name"], "OpenCode");

  // An unknown executor is a bad request, 400; a known one without a program is a conflict, 409.
  // Neither uses up the permission that the failed install gave, as the next request is accepted.
  auto [c1, bad] = post("/agents/hermes/install/assisted?executor=nope");
  EXPECT_EQ(c1, 400);
  EXPECT_EQ(bad["error"], "executor không hợp lệ: nope");
  auto [c2, missing] = post("/agents/hermes/install/assisted?executor=codex");
  EXPECT_EQ(c2, 409);
  EXPECT_EQ(missing["error"], "không dùng được codex hỗ trợ: máy chưa có codex");

  auto [c3, ack] = post("/agents/hermes/install/assisted");
  ASSERT_EQ(c3, 202) << ack.dump();
  EXPECT_EQ(ack["mode"], "assisted");
  EXPECT_EQ(ack["executor"], "opencode");
  EXPECT_EQ(ack["runner"], "opencode");
  EXPECT_TRUE(ack["prompt"].get<std::string>().starts_with("Bạn là kỹ sư cài đặt CLI. Hãy cài Hermes Agent"));
  json done = settled();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["mode"], "assisted");
  EXPECT_EQ(done["path"], installed());
  EXPECT_EQ(done["percent"], 100);
  // The offer belongs to a failed native job and is gone once the repair has succeeded.
  EXPECT_FALSE(done.contains("assisted_available"));
  EXPECT_TRUE(eventually([&] { return daemon_->log().find("agent setup xong") != std::string::npos; }));

  // The executor ran headless in the work folder, with its profile's environment.
  const std::string recorded = readFile(record);
  // The record holds one JSON object per line, and the first describes the executor's first run.
  json rec = json::parse(recorded.substr(0, recorded.find('\n')));
  const std::string work = home_ + "/agent-setup";
  std::vector<std::string> argv = rec["argv"];
  // Seven is the program, five fixed arguments and the prompt. The count is asserted before the
  // iterators step past the first and last entries.
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"run", "--format", "json", "--dir", work}));
  // The whole prompt travels as one argument, the same text that the request was answered with.
  EXPECT_EQ(argv.back(), ack["prompt"]);
  EXPECT_EQ(rec["cwd"], work);
  EXPECT_FALSE(rec["env"].contains("NO_COLOR")) << rec.dump();
  EXPECT_EQ(stored("agent.path.hermes"), installed());
}

// Every probe of the installed program leaves a grandchild holding its
// output until the test releases it: the lookup's probe and then the
// pre-check's verification are cut, the job waits for the leftover process,
// refuses new runs meanwhile, and measures again once it has ended.
TEST_F(SetupJobsE2E, LeftoverProbeProcessIsWaitedFor) {
  const std::string release = tmp_.join("release");
  std::filesystem::create_directories(user_ + "/.local/bin");
  // Without the release file the program starts a loop in a session of its own and then sleeps.
  // Cutting the program leaves the loop alive, still holding the inherited output. Once the file
  // exists, a probe prints the version and ends at once.
  writeScript(installed(), "if [ ! -f " + release + " ]; then (setsid sh -c 'while [ ! -f " + release +
                               " ]; do sleep 0.1; done' &); sleep 120; fi\necho 'hermes 1.0'\n");
  // The hanging check is cut after 5 s (30 s in the product).
  start({"TELLVANE_TEST_AGENT_PROBE_MS=5000"});
  // This request waits for probes that are each cut only after 5 seconds, hence the longer limit.
  auto [code, body] = post("/agents/hermes/install", 90s);
  EXPECT_EQ(code, 409);
  EXPECT_EQ(body["error"], "tiến trình kiểm tra Hermes Agent chưa kết thúc; chưa thể cài lại");
  // The install was refused, yet the status shows a running job: it is the wait for the leftover
  // process.
  json waiting = status();
  EXPECT_EQ(waiting["state"], "running");
  EXPECT_EQ(waiting["step"], "Đang chờ tiến trình cài đặt cũ kết thúc để xác minh");
  // The answer differs from the first one because the leftover process is now known, so no new
  // probe has to hang before the refusal.
  auto [c2, refused] = post("/agents/hermes/install");
  EXPECT_EQ(c2, 409);
  EXPECT_EQ(refused["error"], "Hermes Agent còn một tiến trình cài đặt cũ chưa kết thúc; chưa thể chạy lượt mới");
  EXPECT_EQ(status()["step"], "Đang chờ tiến trình cài đặt cũ kết thúc để xác minh");

  // One file does both: the leftover loops see it within about 0.1 seconds and end, and the next
  // probe of the program succeeds.
  writeFile(release, "");
  json done = settled();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["path"], installed());
  EXPECT_TRUE(eventually(
      [&] { return daemon_->log().find("đã đo lại sau khi tiến trình cũ kết thúc") != std::string::npos; }));
  // The path was found by the new measurement, not by an installer; none was set up in this test.
  EXPECT_EQ(stored("agent.path.hermes"), installed());
}

TEST_F(SetupJobsE2E, NativeUninstallKeepsTheConversations) {
  std::filesystem::create_directories(user_ + "/.local/bin");
  // The program is put in place by hand, with no installer served, because a native uninstall does
  // not need the script.
  std::filesystem::copy_file(fake_hermes_, installed());
  // One file stands for the user's data and one for the installed program tree. The uninstall must
  // remove the tree and leave its neighbour alone.
  writeFile(user_ + "/.hermes/state.db", "conversations");
  writeFile(user_ + "/.hermes/hermes-agent/venv/bin/python", "");
  start();
  auto [code, ack] = post("/agents/hermes/uninstall");
  ASSERT_EQ(code, 202) << ack.dump();
  EXPECT_EQ(ack["label"], "Gỡ");
  EXPECT_EQ(ack["operation"], "uninstall");
  json done = settled();
  // No path key is expected: after an uninstall there is no program to point at.
  EXPECT_EQ(done.dump(), json({{"state", "done"},
                               {"percent", 100},
                               {"label", "Gỡ"},
                               {"mode", "native"},
                               {"runner", "Hermes installer"},
                               {"operation", "uninstall"}})
                             .dump());
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(std::filesystem::exists(user_ + "/.hermes/hermes-agent"));
  EXPECT_EQ(readFile(user_ + "/.hermes/state.db"), "conversations");

  // With the program gone, a second uninstall is refused before any job begins.
  auto [c2, gone] = post("/agents/hermes/uninstall");
  EXPECT_EQ(c2, 409);
  EXPECT_EQ(gone["error"], "Hermes Agent chưa cài, không có gì để gỡ");
  EXPECT_EQ(stored("agent.path.hermes"), "");
}

// A native uninstall that leaves a copy in a folder the installer manages
// offers the assisted run; when the copy is gone by then, the assisted
// request clears the stored path and answers that nothing is left to remove.
TEST_F(SetupJobsE2E, AssistedUninstallOfAVanishedProgram) {
  installFakeAgent(bin(), "opencode", "opencode");
  const std::string npm = user_ + "/npm";
  std::filesystem::create_directories(user_ + "/.local/bin");
  std::filesystem::create_directories(npm + "/bin");
  std::filesystem::copy_file(fake_hermes_, installed());
  // Two copies exist: one where the stored path points, and one in the npm prefix handed to the
  // daemon below. The second keeps the native uninstall from counting as done.
  std::filesystem::copy_file(fake_hermes_, npm + "/bin/hermes");
  settings_["agent.path.hermes"] = installed();
  start({"NPM_CONFIG_PREFIX=" + npm});
  ASSERT_EQ(post("/agents/hermes/uninstall").first, 202);
  json failed = settled();
  EXPECT_EQ(failed["state"], "failed");
  // The error names the copy that is left, so the user can see which folder still holds it.
  EXPECT_EQ(failed["error"], "gỡ hermes bằng Hermes installer không xong: binary \"hermes\" vẫn còn trong thư mục do "
                             "trình cài quản lý tại \"" + npm + "/bin/hermes\"");
  EXPECT_EQ(failed["assisted_available"], true);
  EXPECT_EQ(failed["fallback_executor"], "opencode");
  // The native route refuses the assisted path of the other operation.
  auto [c1, gate] = post("/agents/hermes/install/assisted");
  EXPECT_EQ(c1, 409);
  EXPECT_EQ(gate["error"], "chỉ dùng OpenCode hỗ trợ sau khi lượt cài native vừa thất bại");

  // Removed behind the daemon's back, so its last status still says failed when the assisted
  // request arrives.
  std::filesystem::remove(npm + "/bin/hermes");
  auto [c2, gone] = post("/agents/hermes/uninstall/assisted");
  EXPECT_EQ(c2, 409);
  EXPECT_EQ(gone["error"], "Hermes Agent không còn trên máy; không cần OpenCode hỗ trợ gỡ");
  // The request was refused, yet it settled the job: finding nothing left turns the failed status
  // into done.
  json done = status();
  EXPECT_EQ(done["state"], "done");
  EXPECT_FALSE(done.contains("path"));
  EXPECT_EQ(stored("agent.path.hermes"), "");
}

TEST_F(SetupJobsE2E, Refusals) {
  start();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The cases also fix which check comes first. A bad executor gives 400 even though no native
  // uninstall has failed, and Claude Code's missing logout command is reported although its
  // program is not installed by this test either.
  for (const auto& c : std::vector<Case>{
           {"GET", "/agents/hermes/setup/status", 200, R"({"state":"idle"})"},
           {"GET", "/agents/nope/setup/status", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/nope/install", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/nope/install/assisted", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/nope/uninstall", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/nope/uninstall/assisted", 404, R"({"error":"agent không tồn tại: nope"})"},
           {"POST", "/agents/opencode/uninstall", 409, R"({"error":"OpenCode là agent hệ thống; không gỡ được"})"},
           {"POST", "/agents/yarrowgate/uninstall/assisted", 409,
            R"({"error":"yarrowgate là agent hệ thống; không gỡ được"})"},
           {"POST", "/agents/hermes/uninstall", 409, R"({"error":"Hermes Agent chưa cài, không có gì để gỡ"})"},
           {"POST", "/agents/hermes/uninstall/assisted?executor=x", 400, R"({"error":"executor không hợp lệ: x"})"},
           {"POST", "/agents/hermes/uninstall/assisted", 409,
            R"({"error":"chỉ dùng OpenCode hỗ trợ sau khi lượt gỡ native vừa thất bại"})"},
           {"POST", "/agents/claude-code/logout", 409,
            R"({"error":"Claude Code không có lệnh đăng xuất ở dòng lệnh, nên TellVane không có gì để chạy hộ. )"
            R"(Đăng xuất trong chính TUI của nó."})"},
           {"POST", "/agents/codex/logout", 409,
            R"({"error":"không tìm thấy \"codex\" trên máy này, nên không chạy được lệnh đăng xuất. )"
            R"(Nếu bạn có nó ở chỗ khác, chạy tay: codex logout"})"},
           {"POST", "/agents/nope/logout", 404, R"({"error":"agent không tồn tại: nope"})"},
       }) {
    auto r = daemon_->call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(json::parse(r.body).dump(), c.body) << c.path;
  }
}

TEST_F(SetupJobsE2E, CodexLogout) {
  installFakeAgent(bin(), "codex", "codex");
  installFakeAgent(bin(), "claude", "claude-code");
  // Codex has to be enabled before a session can be started with it.
  settings_["agent.enabled.codex"] = "1";
  start();
  // Fetches the list afresh on each call, so polling it sees the session change.
  auto row = [&](const std::string& sid) {
    json list = json::parse(daemon_->call("GET", "/sessions").body);
    for (const auto& r : list)
      if (r["id"] == sid) return r;
    return json();
  };
  auto spawn = [&] {
    auto r = daemon_->call("POST", "/sessions", R"({"project":"demo","agent":"codex"})");
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string sid = json::parse(r.body)["id"];
    // Waits until the session is idle, so that a later prompt or logout meets one that has
    // finished starting.
    EXPECT_TRUE(eventually([&] { return row(sid).value("status", "") == "idle"; }));
    return sid;
  };
  // One session ended on a failed login, one lives on.
  const std::string failed = spawn();
  (void)daemon_->call("POST", "/sessions/" + failed + "/prompt", json{{"text", "::fail-login"}}.dump());
  ASSERT_TRUE(eventually([&] { return row(failed).value("credential_failure", false); })) << row(failed).dump();
  // Started after the failure, so exactly one of the two sessions is alive when the logout counts
  // them.
  const std::string live = spawn();

  auto [code, out] = post("/agents/codex/logout");
  ASSERT_EQ(code, 200) << out.dump();
  // Two sessions were started but live_sessions is 1, because the one with the failed login no
  // longer counts.
  EXPECT_EQ(out.dump(), R"({"agent":"codex","name":"Codex","output":"Successfully logged out","live_sessions":1})");
  // The failed-login verdict is forgotten; the live session is left running.
  EXPECT_FALSE(row(failed).contains("credential_failure")) << row(failed).dump();
  EXPECT_EQ(row(live)["status"], "idle");
  EXPECT_TRUE(eventually([&] { return daemon_->log().find("đã đăng xuất agent") != std::string::npos; }));
}

// A logout that never ends (with a child of its own) is cut after 20 s, its
// whole tree with it; a second logout meanwhile is refused as busy.
TEST_F(SetupJobsE2E, HangingLogoutIsCut) {
  const std::string pids = tmp_.join("logout.pids");
  std::filesystem::create_directories(bin());
  // The version question is answered at once, so the hang is confined to the other calls. The
  // script writes its own pid and then its child's, and wait keeps it alive with the child. The
  // blank lines and carriage returns around its message must not show up in the error text.
  writeScript(bin() + "/codex", "if [ \"$1\" = --version ]; then echo 'codex 1.0'; exit 0; fi\necho $$ >> " + pids + "\nsleep 300 &\necho $! >> " + pids +
                                    "\nprintf '\\n  \\r\\nđang đăng xuất\\r\\n'\nwait\n");
  // Codex is not enabled here; logging out does not depend on that setting.
  start();
  // The request blocks until the cut, so it runs in a thread with a limit well above 20 seconds.
  // If an assertion fails early, the future's destructor still waits for it, so the daemon is not
  // torn down under the call.
  auto first = std::async(std::launch::async, [&] { return post("/agents/codex/logout", 60s); });
  // Two pids and a final newline give three pieces. Waiting for them makes sure that the first
  // logout is really running before the second is sent.
  ASSERT_TRUE(eventually([&] { return split(readFile(pids), "\n").size() >= 3; }));
  auto [c2, busy] = post("/agents/codex/logout");
  EXPECT_EQ(c2, 409);
  EXPECT_EQ(busy["error"], "đang đăng xuất Codex rồi; đợi lượt đó xong đã.");
  auto [code, body] = first.get();
  EXPECT_EQ(code, 502);
  EXPECT_EQ(body["error"],
            "không đăng xuất được Codex: lệnh đăng xuất không xong trong 20s; thông tin đăng nhập có thể đã bị xoá hoặc "
            "chưa — chạy tay `codex logout` để biết chắc — Codex nói: đang đăng xuất");
  // Kept in a named string, so the text outlives the loop over its pieces.
  const std::string listed = readFile(pids);
  for (auto p : split(listed, "\n")) {
    if (p.empty()) continue;
    const pid_t pid = std::stoi(std::string(p));
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process still exists
    // until its parent or init has reaped it, so the check is repeated for up to 5 seconds.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 5s)) << pid;
  }
}

}  // namespace
}  // namespace tv::test
