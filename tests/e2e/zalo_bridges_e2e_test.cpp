// The Zalo account slots and their bridges on the real daemon, with the
// zca-js stand-in (tests/fakezca/) in the bridge folder of a temporary HOME:
// what a start needs, the QR and saved-session logins, the live state, stop,
// concurrent starts, the cleaned environment, the slots over HTTP, two slots
// on one Zalo account, reaping at start and after a killed daemon, and the
// group, member and join-request routes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/childpid.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_zca.h"
#include "support/json_lines.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::tv::test::eventually;

const std::string kSlotA = "za-aaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSlotB = "za-bbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kSlotC = "za-cccccccccccccccccccccccc";
const json kScenario = {{"ownId", "100"},
                        {"profiles", {{"100", {{"zaloName", "Bot"}, {"avatar", "me.png"}}}}},
                        {"context", {{"imei", "i"}, {"cookie", json::array({{{"key", "k"}}})}, {"userAgent", "ua"}}}};
const std::string kNotConnected = "chưa đăng nhập Zalo — bật Đọc tin và quét mã QR trước";

json registry(const std::vector<std::tuple<std::string, std::string, bool>>& slots) {
  json list = json::array();
  for (const auto& [id, label, on] : slots)
    list.push_back({{"id", id}, {"label", label}, {"desired_on", on}, {"created_at", "2026-01-01T00:00:00Z"},
                    {"updated_at", "2026-01-01T00:00:00Z"}});
  return {{"version", 1}, {"accounts", list}};
}

class ZaloBridgesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(user_);
    fs::create_directories(cache_);
    fs::create_directories(tmp_.join("nobin"));
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
    for (pid_t pid : strays_) {
      ::kill(pid, SIGKILL);
      (void)platform::waitPid(pid);
    }
  }

  std::string bridgeDir() const { return user_ + "/.config/tellvane/zalo-zca"; }
  std::string accountDir(const std::string& slot) const {
    return slot == "default" ? bridgeDir() : bridgeDir() + "/accounts/" + slot;
  }

  void start(const std::vector<std::string>& env = {}, bool with_node = true) {
    test::DaemonOptions opt;
    opt.home = home_;
    opt.env = {"HOME=" + user_, "XDG_CACHE_HOME=" + cache_};
    if (!with_node) opt.env.push_back("PATH=" + tmp_.join("nobin"));
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    daemon_ = std::make_unique<test::Daemon>(opt);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
  }

  // A slot's folder with the stand-in's scenario, and a saved session unless
  // `qr` (then the bridge logs in by QR code).
  void prepare(const std::string& slot, const json& scenario = kScenario, bool qr = false) {
    test::installFakeZca(bridgeDir());
    fs::create_directories(accountDir(slot));
    setScenario(slot, scenario);
    if (!qr)
      test::writeFile(accountDir(slot) + "/credentials.json", R"({"imei":"i","cookie":[{"key":"k"}],"userAgent":"ua"})");
  }
  // Replaced whole: the stand-in reads it afresh at every call.
  void setScenario(const std::string& slot, const json& scenario) {
    std::string path = accountDir(slot) + "/fakezca-scenario.json";
    test::writeFile(path + ".tmp", scenario.dump());
    fs::rename(path + ".tmp", path);
  }
  void control(const std::string& slot, const json& step) {
    std::string dir = accountDir(slot) + "/fakezca-control";
    fs::create_directories(dir);
    std::string name = fmt::format("{:06}.json", ++controls_);
    test::writeFile(dir + "/." + name, step.dump());
    fs::rename(dir + "/." + name, dir + "/" + name);
  }
  std::vector<json> calls(const std::string& slot, const std::string& name) const {
    std::vector<json> out;
    for (json& c : test::jsonLines(accountDir(slot) + "/fakezca-calls.jsonl"))
      if (c["call"] == name) out.push_back(std::move(c));
    return out;
  }
  void seed(const std::function<void(store::Settings&)>& fill) {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    store::Settings s(**st);
    fill(s);
    ASSERT_OK((*st)->Close());
  }

  test::RawReply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return daemon_->call(method, path, body);
  }
  nlohmann::ordered_json info(const std::string& slot = "default") const {
    auto r = call("GET", slot == "default" ? "/zalo/zca" : "/zalo/zca/accounts/" + slot);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::ordered_json::parse(r.body) : nlohmann::ordered_json::object();
  }
  bool connected(const std::string& slot = "default") const { return info(slot).value("connected", false); }
  // The bridge's pid as its pid file names it; 0 when there is none.
  pid_t recordedPid(const std::string& slot = "default") const {
    std::string name = slot == "default" ? "zalo-zca.pid" : "zalo-zca-" + slot + ".pid";
    std::ifstream in(home_ + "/" + name);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  static std::string errorOf(const test::RawReply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }

  test::TempDir tmp_;
  std::string home_ = tmp_.join("home"), user_ = tmp_.join("user"), cache_ = tmp_.join("cache");
  std::unique_ptr<test::Daemon> daemon_;
  std::vector<pid_t> strays_;
  int controls_ = 0;
};

TEST_F(ZaloBridgesE2E, AStartNeedsZcaJsAndNodeAndTheInfoIsTheDefaultSlots) {
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  auto r = call("POST", "/zalo/zca/start");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(errorOf(r), "chưa cài zca-js trong " + bridgeDir() + " — dùng hộp thoại Cài zca-js để agent cài");
  prepare("default");
  r = call("POST", "/zalo/zca/start");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(errorOf(r), "không thấy Node.js trên PATH hoặc thư mục portable — cài lại zca-js nếu Node đã bị xoá");

  // A refused start keeps the switch on; the info is the default slot's, keys in order.
  auto a = call("GET", "/zalo/zca"), b = call("GET", "/zalo/zca/accounts/default");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  auto doc = nlohmann::ordered_json::parse(a.body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slot", "label", "home", "dir", "account_dir", "installed", "supported",
                                            "desired_on", "api_url", "token_file", "running", "connected", "account",
                                            "qr_expired", "qr_scanned", "received"}));
  EXPECT_EQ(doc["slot"], "default");
  EXPECT_EQ(doc["label"], "Tài khoản Zalo");
  EXPECT_EQ(doc["home"], user_);
  EXPECT_EQ(doc["dir"], bridgeDir());
  EXPECT_EQ(doc["account_dir"], bridgeDir());
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["desired_on"], true);
  EXPECT_EQ(doc["api_url"], "http://127.0.0.1:" + std::to_string(daemon_->port()));
  EXPECT_EQ(doc["token_file"], home_ + "/token");
  EXPECT_EQ(call("GET", "/zalo/zca/accounts/za-123").status, 404);

  // The portable Node under the cache folder serves when PATH has none: the
  // switch left on starts the slot with the next daemon, without a click.
  auto node = platform::lookPath("node", platform::currentEnviron());
  ASSERT_TRUE(node);
  fs::create_directories(cache_ + "/nodejs/bin");
  fs::create_symlink(*node, cache_ + "/nodejs/bin/node");
  daemon_->stop();
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  EXPECT_TRUE(eventually([&] { return connected(); })) << daemon_->log();
  EXPECT_EQ(call("POST", "/zalo/zca/start").status, 204);
  EXPECT_EQ(json::parse(call("GET", "/zalo/zca").body)["desired_on"], true);
}

TEST_F(ZaloBridgesE2E, QrLoginLiveStateStopAndASavedSession) {
  prepare("default", kScenario, true);
  ASSERT_NO_FATAL_FAILURE(start({"OPENAI_API_KEY=sk-very-secret", "TELLVANE_ZALO_KB_DIRS=/nowhere", "LC_TIME=C.UTF-8",
                                 "https_proxy=http://127.0.0.1:9"}));
  ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
  control("default", {{"qr", {{"type", 0}, {"data", {{"image", "AAAA"}}}}}});
  ASSERT_TRUE(eventually([&] { return info().value("qr", "") == "data:image/png;base64,AAAA"; })) << daemon_->log();
  EXPECT_TRUE(info()["running"].get<bool>());

  // Nothing about groups while the QR code waits.
  for (std::string path : {"/zalo/zca/groups", "/zalo/zca/accounts/default/groups",
                                  "/zalo/zca/groups/g/members", "/zalo/zca/groups/g/pending-members"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(errorOf(r), kNotConnected) << path;
  }
  auto review = call("POST", "/zalo/zca/groups/g/pending-members/review", R"({"members":["7"],"approve":true})");
  EXPECT_EQ(review.status, 409);

  control("default", {{"qr_done", true}});
  ASSERT_TRUE(eventually([&] { return connected(); })) << daemon_->log();
  auto st = info();
  EXPECT_EQ(st["account"], "Bot");
  EXPECT_EQ(st["account_id"], "100");
  EXPECT_EQ(st["avatar"], "me.png");
  EXPECT_FALSE(st.contains("qr"));
  auto health = json::parse(call("GET", "/operations/health").body);
  std::string zalo_card;
  for (const json& c : health["components"])
    if (c["code"] == "zalo") zalo_card = c["summary"];
  EXPECT_EQ(zalo_card, "1/1 tài khoản đã kết nối");

  // The bridge got the cleaned environment only.
  auto load = calls("default", "load");
  ASSERT_EQ(load.size(), 1u);
  const json& env = load[0]["env"];
  EXPECT_EQ(env["HOME"], user_);
  EXPECT_EQ(env["LC_TIME"], "C.UTF-8");
  EXPECT_EQ(env["https_proxy"], "http://127.0.0.1:9");
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
  for (auto it = env.begin(); it != env.end(); ++it) EXPECT_FALSE(it.key().starts_with("TELLVANE_")) << it.key();
  EXPECT_THAT(load[0].dump(), ::testing::Not(HasSubstr("sk-very-secret")));

  for (int i = 0; i < 2; ++i)
    control("default", {{"emit", "message"},
                        {"args", json::array({{{"type", 0}, {"threadId", "5"},
                                               {"data", {{"msgId", "m" + std::to_string(i)}, {"uidFrom", "5"},
                                                         {"content", "chào"}}}}})}});
  EXPECT_TRUE(eventually([&] { return info().value("received", 0) == 2; }));

  // Stop leaves no process and no pid file; the switch is off.
  pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(platform::pidAlive(pid));
  EXPECT_EQ(call("POST", "/zalo/zca/stop").status, 204);
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(pid) && !info()["running"].get<bool>(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(home_ + "/zalo-zca.pid"); }));
  EXPECT_FALSE(info()["desired_on"].get<bool>());

  // Two starts at once launch one bridge, which logs in with the saved session.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/zalo/zca/start").status; });
  auto second = std::async(std::launch::async, [&] { return call("POST", "/zalo/zca/start").status; });
  EXPECT_EQ(first.get(), 204);
  EXPECT_EQ(second.get(), 204);
  ASSERT_TRUE(eventually([&] { return connected(); })) << daemon_->log();
  EXPECT_EQ(calls("default", "load").size(), 2u);
  EXPECT_EQ(calls("default", "login").size(), 1u);
  EXPECT_EQ(info()["received"], 0);
  EXPECT_EQ(call("POST", "/zalo/zca/start").status, 204);
  EXPECT_EQ(calls("default", "load").size(), 2u) << "a running slot launches nothing";

  // A daemon that stops takes its bridge along and leaves the switch on: the
  // next daemon starts the slot again.
  pid = recordedPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(daemon_->stop(), 0);
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(pid); }));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(eventually([&] { return connected(); })) << daemon_->log();
  EXPECT_EQ(calls("default", "load").size(), 3u);
}

// Started while Zalo cannot be reached, the bridge keeps the saved session
// (no QR code asked for) and the operator reads why in the runtime log.
TEST_F(ZaloBridgesE2E, AnOfflineStartKeepsTheSavedSessionAndSaysSo) {
  json offline = kScenario;
  offline["calls"] = {{"login", {{"throw", {{"network", true}}}}}};
  prepare("default", offline);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
  const std::string said = "zca default: không kết nối được Zalo để đăng nhập bằng phiên đã lưu (giữ phiên, lần khởi "
                           "động sau thử lại): fetch failed";
  ASSERT_TRUE(eventually([&] {
    auto r = call("GET", "/zalo/runtime");
    if (r.status != 200) return false;
    json doc = json::parse(r.body, nullptr, false);
    if (!doc.is_object() || !doc["log"].is_array()) return false;
    for (const json& line : doc["log"])
      if (line.value("kind", "") == "bad" && line.value("text", "") == said) return true;
    return false;
  })) << call("GET", "/zalo/runtime").body << daemon_->log();
  EXPECT_TRUE(fs::exists(accountDir("default") + "/credentials.json"));
  EXPECT_TRUE(calls("default", "loginQR").empty());
}

TEST_F(ZaloBridgesE2E, SlotsOverHttp) {
  seed([&](store::Settings& s) {
    ASSERT_OK(s.SetSetting("zalo.zca.accounts.v1", registry({{"default", "Mặc định", false}, {kSlotA, "A", false}}).dump()));
    json rules = json::array({{{"id", "r1"}, {"account_slot", kSlotA}, {"session", "1111"}},
                              {{"id", "r2"}, {"session", "2222"}}});
    ASSERT_OK(s.SetSetting("zalo.zca.rules", rules.dump()));
    ASSERT_OK(s.SetSetting("zalo.zca.account." + kSlotA + ".delay_min", "3"));
    ASSERT_OK(s.SetSetting("zalo.zca.delay_min", "4"));
  });
  fs::create_directories(accountDir(kSlotA));
  test::writeFile(accountDir(kSlotA) + "/credentials.json", "{}");
  fs::create_directories(accountDir(kSlotB));
  ASSERT_NO_FATAL_FAILURE(start());

  auto list = json::parse(call("GET", "/zalo/zca/accounts").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Mặc định");
  EXPECT_EQ(list[1]["id"], kSlotA);
  EXPECT_EQ(list[1]["running"], false);

  auto created = call("POST", "/zalo/zca/accounts", R"({"label":"   "})");
  ASSERT_EQ(created.status, 201) << created.body;
  json made = json::parse(created.body);
  EXPECT_EQ(made["label"], "Tài khoản Zalo");
  EXPECT_EQ(made["desired_on"], false);
  EXPECT_THAT(made["id"].get<std::string>(), ::testing::MatchesRegex("za-[0-9a-f]{24}"));
  std::string id = made["id"];

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/zalo/zca/accounts", json{{"label", std::string(81, 'x')}}.dump(), 400,
       "tên tài khoản Zalo dài quá 80 ký tự"},
      {"PUT", "/zalo/zca/accounts/" + id, R"({"label":" "})", 400, "tên tài khoản Zalo không được để trống"},
      {"PUT", "/zalo/zca/accounts/" + kSlotB, R"({"label":"B"})", 404, "không tìm thấy tài khoản Zalo"},
      {"DELETE", "/zalo/zca/accounts/default", "", 409, "tài khoản Zalo mặc định không thể xoá"},
      {"DELETE", "/zalo/zca/accounts/za-abc", "", 404, "không tìm thấy tài khoản Zalo"},
      {"POST", "/zalo/zca/accounts/za-abc/start", "", 404, "không tìm thấy tài khoản Zalo"},
      {"POST", "/zalo/zca/accounts/" + kSlotB + "/stop", "", 404, "không tìm thấy tài khoản Zalo"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.method << " " << c.path;
  }
  auto renamed = call("PUT", "/zalo/zca/accounts/" + id, R"({"label":"  Bán hàng "})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(json::parse(renamed.body)["label"], "Bán hàng");
  EXPECT_EQ(json::parse(call("GET", "/zalo/zca/accounts").body)[2]["label"], "Bán hàng");

  EXPECT_EQ(call("DELETE", "/zalo/zca/accounts/" + kSlotA).status, 204);
  list = json::parse(call("GET", "/zalo/zca/accounts").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], id);
  EXPECT_FALSE(fs::exists(accountDir(kSlotA)));
  EXPECT_TRUE(fs::exists(accountDir(kSlotB)));
  daemon_->stop();
  daemon_.reset();
  auto st = store::Store::Open(home_ + "/tellvane.db");
  ASSERT_TRUE(st);
  store::Settings s(**st);
  auto rules = json::parse(*s.Setting("zalo.zca.rules", ""));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["id"], "r2");
  EXPECT_EQ(*s.Setting("zalo.zca.account." + kSlotA + ".delay_min", "gone"), "gone");
  EXPECT_EQ(*s.Setting("zalo.zca.delay_min", ""), "4");
  ASSERT_OK((*st)->Close());
}

TEST_F(ZaloBridgesE2E, ASecondSlotOnTheSameZaloAccountEndsOff) {
  seed([&](store::Settings& s) {
    ASSERT_OK(s.SetSetting("zalo.zca.accounts.v1",
                           registry({{"default", "Mặc định", false}, {kSlotA, "A", false}, {kSlotB, "B", false}}).dump()));
  });
  prepare(kSlotA);
  prepare(kSlotB);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(call("POST", "/zalo/zca/accounts/" + kSlotA + "/start").status, 204);
  ASSERT_TRUE(eventually([&] { return connected(kSlotA); })) << daemon_->log();
  ASSERT_EQ(call("POST", "/zalo/zca/accounts/" + kSlotB + "/start").status, 204);
  ASSERT_TRUE(eventually([&] {
    auto b = info(kSlotB);
    return !b["running"].get<bool>() && !b["desired_on"].get<bool>() && b.contains("err");
  })) << daemon_->log();
  EXPECT_EQ(info(kSlotB)["err"], "tài khoản Zalo này đang chạy ở " + kSlotA);
  EXPECT_TRUE(connected(kSlotA));
  auto list = json::parse(call("GET", "/zalo/zca/accounts").body);
  EXPECT_EQ(list[1]["last_account_id"], "100");
  EXPECT_EQ(list[1]["last_account_name"], "Bot");
  EXPECT_FALSE(list[2].contains("last_account_id"));

  // Once the first slot's bridge is gone, the second may claim the account.
  ASSERT_EQ(call("POST", "/zalo/zca/accounts/" + kSlotA + "/stop").status, 204);
  ASSERT_TRUE(eventually([&] { return !info(kSlotA)["running"].get<bool>(); }));
  ASSERT_EQ(call("POST", "/zalo/zca/accounts/" + kSlotB + "/start").status, 204);
  EXPECT_TRUE(eventually([&] { return connected(kSlotB); })) << daemon_->log();
}

TEST_F(ZaloBridgesE2E, ReapingAtStartRestoreInOrderAndNoBridgeOutlivesItsDaemon) {
  auto sleeper = [&] {
    platform::SpawnSpec spec;
    spec.argv = {"sleep", "300"};
    spec.env = platform::currentEnviron();
    auto pid = platform::spawnProcess(spec);
    EXPECT_TRUE(pid);
    strays_.push_back(pid ? *pid : -1);
    return pid ? *pid : -1;
  };
  pid_t orphan = sleeper(), stranger = sleeper(), left_on_c = sleeper();
  Logger quiet({}, LogLevel::Error);
  platform::rememberChildPid(home_, "zalo-zca.pid", orphan, quiet);
  platform::rememberChildPid(home_, "zalo-zca-" + kSlotC + ".pid", left_on_c, quiet);
  ASSERT_TRUE(fs::exists(home_ + "/zalo-zca.pid"));
  std::string reused = home_ + "/zalo-zca-" + kSlotA + ".pid";
  test::writeFile(reused, std::to_string(stranger) + " 2001-02-03T04:05:06.1234567+07:00\n");
  seed([&](store::Settings& s) {
    ASSERT_OK(s.SetSetting("zalo.zca.accounts.v1",
                           registry({{"default", "Mặc định", false}, {kSlotA, "A", true}, {kSlotB, "B", true},
                                     {kSlotC, "C", false}}).dump()));
  });
  prepare(kSlotA);
  prepare(kSlotB);
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(orphan); }));
  EXPECT_FALSE(fs::exists(home_ + "/zalo-zca.pid"));
  ASSERT_TRUE(eventually([&] { return connected(kSlotB); })) << daemon_->log();
  std::string log = daemon_->log();
  EXPECT_THAT(log, HasSubstr("dọn cầu nối zca mồ côi của daemon trước"));
  EXPECT_THAT(log, HasSubstr("zca: không dọn được cầu nối cũ trước khi khôi phục"));
  EXPECT_THAT(log, HasSubstr(fmt::format("pid {} giờ khởi tạo lúc", stranger)));
  EXPECT_THAT(log, HasSubstr("pid đã bị cấp lại, KHÔNG kill"));
  EXPECT_TRUE(platform::pidAlive(stranger));
  EXPECT_TRUE(fs::exists(reused));
  EXPECT_FALSE(info(kSlotA)["running"].get<bool>());
  EXPECT_TRUE(calls(kSlotA, "load").empty());

  // A switched-off slot is not restored; its stop kills what its pid file names.
  EXPECT_TRUE(platform::pidAlive(left_on_c));
  EXPECT_EQ(call("POST", "/zalo/zca/accounts/" + kSlotC + "/stop").status, 204);
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(left_on_c); }));
  EXPECT_FALSE(fs::exists(home_ + "/zalo-zca-" + kSlotC + ".pid"));
  auto refused = call("POST", "/zalo/zca/accounts/" + kSlotA + "/stop");
  EXPECT_EQ(refused.status, 500) << "a reused pid is reported, never killed";
  EXPECT_THAT(errorOf(refused), HasSubstr("không dừng được cầu nối: pid "));
  EXPECT_TRUE(platform::pidAlive(stranger));

  pid_t bridge = recordedPid(kSlotB);
  ASSERT_GT(bridge, 0);
  ASSERT_TRUE(platform::pidAlive(bridge));
  daemon_->kill();
  EXPECT_TRUE(eventually([&] { return !platform::pidAlive(bridge); }));
  daemon_.reset();
}

TEST_F(ZaloBridgesE2E, GroupsMembersAndJoinRequests) {
  json scenario = kScenario;
  scenario["groups"] = {
      {"g1", {{"name", "Nhóm Một"}, {"totalMember", 3}, {"avt", "s1"}}},
      {"m",
       {{"name", "M"},
        {"memberIds", json::array()},
        {"memVerList", {"1_0", "2_5", "3_1"}},
        {"currentMems", json::array({{{"id", "1"}, {"dName", " Một "}, {"zaloName", "mot"}, {"avatar_25", "a1"}},
                                     {{"id", "2"}, {"dName", ""}}})}}}};
  scenario["members"] = {{"2", {{"displayName", ""}, {"zaloName", "hai"}, {"avatar", "a2"}}}};
  scenario["pending"] = {{"g1", json::array({{{"uid", " 9 "}, {"dpn", "Chín"}, {"avatar", "a9"}},
                                             {{"uid", "9"}, {"dpn", "lần hai"}},
                                             {{"uid", ""}, {"dpn", "không id"}}})},
                         {"empty", json::array()}};
  prepare("default", scenario);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(call("POST", "/zalo/zca/start").status, 204);
  ASSERT_TRUE(eventually([&] { return connected(); })) << daemon_->log();

  auto groups = call("GET", "/zalo/zca/groups");
  ASSERT_EQ(groups.status, 200) << groups.body;
  json g = json::parse(groups.body)["groups"];
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], (json{{"id", "g1"}, {"name", "Nhóm Một"}, {"total", 3}, {"avatar", "s1"}}));
  EXPECT_EQ(call("GET", "/zalo/zca/accounts/default/groups").body, groups.body);
  EXPECT_EQ(call("GET", "/zalo/zca/accounts/" + kSlotA + "/groups").status, 404);

  auto members = call("GET", "/zalo/zca/groups/m/members");
  ASSERT_EQ(members.status, 200) << members.body;
  EXPECT_EQ(json::parse(members.body)["members"],
            json::parse(R"([{"uid":"1","name":"Một","avatar":"a1"},{"uid":"2","name":"hai","avatar":"a2"}])"));
  auto missing = call("GET", "/zalo/zca/groups/nope/members");
  EXPECT_EQ(missing.status, 502);
  EXPECT_THAT(errorOf(missing), ::testing::StartsWith("cầu nối trả lời nhưng danh sách thành viên không dùng được: "
                                                      "Zalo không trả về thành viên: "));

  auto pending = call("GET", "/zalo/zca/groups/g1/pending-members");
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(json::parse(pending.body),
            json::parse(R"({"group_id":"g1","members":[{"uid":"9","name":"Chín","avatar":"a9"}]})"));
  EXPECT_EQ(json::parse(call("GET", "/zalo/zca/accounts/default/groups/empty/pending-members").body),
            json::parse(R"({"group_id":"empty","members":[]})"));

  const std::string review = "/zalo/zca/groups/g1/pending-members/review";
  struct Refusal {
    std::string body, error;
  };
  for (const Refusal& c : std::vector<Refusal>{{R"({"members":[],"approve":true})", "cần ít nhất một member"},
                                               {R"({"members":["7"," "],"approve":true})", "member không được rỗng"},
                                               {R"({"members":["7"]})", "cần quyết định approve"}}) {
    auto r = call("POST", review, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_TRUE(calls("default", "reviewPendingMemberRequest").empty());
  auto ok = call("POST", "/zalo/zca/accounts/default/groups/g1/pending-members/review",
                 R"({"members":["7"," 7 ","8"],"approve":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body), json::parse(R"({"group_id":"g1","approve":true,"results":{"7":0,"8":0}})"));
  auto sent = calls("default", "reviewPendingMemberRequest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["args"][0]["members"], json({"7", "8"}));

  // The bridge leaves out one person's status; Zalo fails the group list.
  scenario["calls"] = {{"reviewPendingMemberRequest", {{"result", {{"7", 0}}}}},
                       {"getAllGroups", {{"throw", {{"message", "hết phiên"}}}}}};
  setScenario("default", scenario);
  auto short_results = call("POST", review, R"({"members":["7","8"],"approve":false})");
  EXPECT_EQ(short_results.status, 502);
  EXPECT_EQ(errorOf(short_results), "cầu nối trả lời duyệt người chờ không dùng được: thiếu trạng thái của 8");
  auto failed = call("GET", "/zalo/zca/groups");
  EXPECT_EQ(failed.status, 502);
  EXPECT_THAT(errorOf(failed), ::testing::StartsWith("Zalo không trả về danh sách nhóm: "));
}

}  // namespace
}  // namespace tv
