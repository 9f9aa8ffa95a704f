// Subscription logins, account changes and the gateway agent's command hook
// on the real daemon with the fake proxy program in its login mode
// (tests/fakecpa/cli-proxy-api): a Codex login pasted to the end, a Kimi
// login cancelled, failed exits, orphans of a killed daemon, the shared log
// without links or codes, pause, resume and removal of an account, and the
// hook's commands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/childpid.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

class LlmLoginE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    fs::create_directories(tokens());
    test::writeFile(tmp_.join("config.yaml"), "auth-dir: \"" + tokens() + "\"\nport: 8317\n");
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.bin",
                                               std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api"));
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.config", tmp_.join("config.yaml")));
    ASSERT_OK((*st)->Close());
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
    for (pid_t pid : fakePids()) ::kill(pid, SIGKILL);
    for (pid_t pid : strays_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    DaemonHome::TearDown();
  }

  std::string tokens() const { return tmp_.join("tokens"); }
  std::string modeFile() const { return tmp_.join("login-mode"); }
  std::string pidFile() const { return tmp_.join("login.pid"); }
  std::string loginLog() const { return home_ + "/logs/cpa-dangnhap.log"; }
  void start() {
    ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKECPA_LOGIN_MODE=" + modeFile(), "FAKECPA_LOGIN_PID=" + pidFile(),
                                         "FAKECPA_APPROVE=" + tmp_.join("approve")}));
  }
  void mode(const std::string& m) const { test::writeFile(modeFile(), m + "\n"); }

  // Live, non-zombie processes of the fake program started for this test.
  std::vector<pid_t> fakePids() const { return test::livePidsWith({"fakecpa/cli-proxy-api", tmp_.path()}); }
  static bool alive(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  }
  static json body(const test::RawReply& r) { return json::parse(r.body, nullptr, false); }
  static std::string error(const test::RawReply& r) { return body(r).value("error", ""); }

  json open(const std::string& code, int want = 200) {
    auto r = call("POST", "/llm/login", json{{"ma", code}}.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return body(r);
  }
  json status(const std::string& job) const { return body(call("GET", "/llm/login/" + job)); }
  json waitState(const std::string& job, const std::string& state) {
    json last;
    EXPECT_TRUE(eventually([&] {
      last = status(job);
      return last.value("state", "") == state;
    }, 15s)) << last.dump() << daemonOutput();
    return last;
  }
  test::RawReply paste(const std::string& job, const std::string& url) const {
    return call("POST", "/llm/login/" + job + "/paste", json{{"url", url}}.dump());
  }

  std::vector<pid_t> strays_;
};

TEST_F(LlmLoginE2E, CodexLoginPastedToTheEndAddsTheAccountAndRestartsTheProxyOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  json opened = open("  codex ");
  const std::string id = opened.value("job", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("D[0-9a-f]{32}"))) << id;
  EXPECT_EQ(opened.value("ma", ""), "codex");
  EXPECT_EQ(opened.value("kieu", ""), "dan_callback");

  waitState(id, "cho_dan");
  auto waiting = nlohmann::ordered_json::parse(call("GET", "/llm/login/" + id).body);
  EXPECT_EQ(waiting.value("url", ""), "https://auth.example.test/oauth/authorize?client_id=fake&state=STATE-SECRET-codex");
  EXPECT_FALSE(waiting.contains("user_code"));
  std::vector<std::string> keys;
  for (auto it = waiting.begin(); it != waiting.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "ma", "ten", "kieu", "state", "url", "at"}));

  auto again = call("POST", "/llm/login", R"({"ma":"codex"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "nhà này đang có một phiên đăng nhập mở (" + id +
                              ") — xong hoặc huỷ nó rồi hãy mở phiên mới");
  EXPECT_EQ(error(call("POST", "/llm/login", R"({"ma":"Codex"})")), "không có nhà gói sub Codex");
  EXPECT_EQ(call("POST", "/llm/login", "").status, 400);

  struct Bad {
    std::string url, text;
  };
  const Bad bad[] = {
      {"", "chưa dán link callback nào"},
      {"http://localhost:1455/cb?code=a\nb", "link callback không được có xuống dòng"},
      {"ftp://localhost/cb?code=x", "link callback phải bắt đầu bằng http:// hoặc https://"},
      {"http://example.com:1455/cb?code=x",
       "link callback phải trỏ về localhost — địa chỉ example.com không phải cửa mà cli-proxy-api đang nghe"},
      {"http://LOCALHOST:1455/cb?code=x",
       "link callback phải trỏ về localhost — địa chỉ LOCALHOST không phải cửa mà cli-proxy-api đang nghe"},
      {"http://[::1]:1455/cb?state=s",
       "link callback thiếu tham số code — chép lại nguyên văn địa chỉ trên thanh địa chỉ sau khi đăng nhập xong"},
  };
  for (const Bad& b : bad) {
    auto r = paste(id, b.url);
    EXPECT_EQ(r.status, 400) << b.url;
    EXPECT_EQ(error(r), b.text) << b.url;
  }
  EXPECT_EQ(paste("Dnope", "http://localhost/?code=1").status, 404);

  auto ok = paste(id, "  http://localhost:1455/auth/callback?code=PASTED-CODE-77&state=s  ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok), json({{"ok", true}}));
  json done = waitState(id, "done");
  EXPECT_FALSE(done.contains("url"));
  EXPECT_FALSE(done.contains("error"));

  json providers = body(call("GET", "/llm/providers"));
  ASSERT_TRUE(providers["sub"].contains("codex")) << providers.dump();
  EXPECT_EQ(providers["sub"]["codex"][0].value("tep", ""), "codex-user@example.test.json");
  // The proxy starts for the new account, once.
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ + "/llm-cpa-serve.pid"); })) << daemonOutput();
  std::this_thread::sleep_for(500ms);
  std::string out = daemonOutput();
  size_t ready = 0;
  for (size_t at = out.find("cli-proxy-api phục vụ đã sẵn sàng"); at != std::string::npos;
       at = out.find("cli-proxy-api phục vụ đã sẵn sàng", at + 1))
    ++ready;
  EXPECT_EQ(ready, 1u) << out;
  EXPECT_FALSE(fs::exists(home_ + "/llm-dangnhap-codex.pid"));

  // A finished login lets a new one open.
  mode("notoken");
  json next = open("codex");
  EXPECT_NE(next.value("job", ""), id);

  // Neither the login links nor the pasted code reached the shared log.
  std::string log = test::readFile(loginLog());
  EXPECT_NE(log.find(id + " | <link đăng nhập — không ghi>"), std::string::npos) << log;
  EXPECT_NE(log.find("received <link đăng nhập — không ghi>"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("PASTED-CODE"), std::string::npos) << log;
  EXPECT_EQ(fs::status(loginLog()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LlmLoginE2E, KimiLoginShowsTheUserCodeRefusesPastesAndACancelKillsItWithinTheGrace) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string id = open("kimi").value("job", "");
  json waiting = waitState(id, "cho_duyet");
  EXPECT_EQ(waiting.value("user_code", ""), "WXYZ-1234");
  EXPECT_EQ(waiting.value("kieu", ""), "tu_cho");
  auto r = paste(id, "http://localhost:1455/cb?code=x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "nhà này không cần dán gì — duyệt trên trang của họ rồi phiên tự xong");
  ASSERT_TRUE(eventually([&] { return !test::readFile(pidFile()).empty(); }));
  const pid_t pid = static_cast<pid_t>(std::stol(test::readFile(pidFile())));
  EXPECT_TRUE(fs::exists(home_ + "/llm-dangnhap-kimi.pid"));

  auto t0 = std::chrono::steady_clock::now();
  auto cancel = call("POST", "/llm/login/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(body(cancel), json({{"ok", true}}));
  EXPECT_EQ(body(call("POST", "/llm/login/Dunknown/cancel")), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return call("GET", "/llm/login/" + id).status == 404; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7500ms);
  EXPECT_EQ(error(call("GET", "/llm/login/" + id)),
            "không có phiên đăng nhập nào mang mã ấy — phiên hết hạn sau 10 phút, mở lại phiên mới");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(home_ + "/llm-dangnhap-kimi.pid"); }, 5s));
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("vì=\"người dùng huỷ\"") != std::string::npos; }, 5s))
      << daemonOutput();
}

TEST_F(LlmLoginE2E, ExitsWithoutANewTokenFailWithTheirReasonAndRestartNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  mode("notoken");
  json clean = waitState(open("claude").value("job", ""), "failed");
  EXPECT_EQ(clean.value("error", ""),
            "cli-proxy-api thoát bình thường nhưng kho token không có gì mới — tài khoản chưa được lưu. "
            "cli-proxy-api nói: nothing to save for claude, bye");

  mode("fail");
  json failed = waitState(open("antigravity").value("job", ""), "failed");
  EXPECT_EQ(failed.value("error", ""), "cli-proxy-api thoát với lỗi: exit status 3");

  mode("chatty");
  json chatty = waitState(open("xai").value("job", ""), "failed");
  EXPECT_EQ(chatty.value("error", ""),
            "cli-proxy-api thoát bình thường nhưng kho token không có gì mới — tài khoản chưa được lưu. "
            "cli-proxy-api nói: chatty last words");
  std::string log = test::readFile(loginLog());
  EXPECT_NE(log.find("chatty line 3 see <link đăng nhập — không ghi> now"), std::string::npos) << log;
  EXPECT_NE(log.find("debug: callback at <link đăng nhập — không ghi>"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;

  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(home_ + "/llm-cpa-serve.pid"));
  EXPECT_EQ(daemonOutput().find("cli-proxy-api phục vụ đã sẵn sàng"), std::string::npos);
}

TEST_F(LlmLoginE2E, TheNextDaemonKillsAMatchingOrphanAndSparesAReusedPid) {
  ASSERT_NO_FATAL_FAILURE(start());
  mode("hang");
  const std::string id = open("codex").value("job", "");
  waitState(id, "cho_dan");
  ASSERT_TRUE(daemon_->kill());
  // The login died with its daemon; two strays stand in for what a crash
  // can leave: one recorded as it is, one whose pid was taken by another.
  auto stray = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    strays_.push_back(pid);
    return pid;
  };
  pid_t matching = stray(), reused = stray();
  ASSERT_TRUE(eventually([&] { return alive(matching) && alive(reused); }));
  Logger quiet(std::vector<std::FILE*>{});
  platform::rememberChildPid(home_, "llm-dangnhap-codex.pid", matching, quiet);
  test::writeFile(home_ + "/llm-dangnhap-kimi.pid", std::to_string(reused) + " 2001-01-01T00:00:00Z\n");

  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(eventually([&] { return !alive(matching); }, 5s));
  EXPECT_TRUE(alive(reused));
  EXPECT_FALSE(fs::exists(home_ + "/llm-dangnhap-codex.pid"));
  EXPECT_TRUE(fs::exists(home_ + "/llm-dangnhap-kimi.pid"));
}

TEST_F(LlmLoginE2E, PauseResumeAndRemovalOfAnAccount) {
  test::writeFile(tokens() + "/codex-a@example.test.json",
                  R"({"type":"codex","email":"a@example.test","access_token":"t","extra":{"n":1}})");
  test::writeFile(tokens() + "/notanaccount.json", R"({"email":"x"})");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ + "/llm-cpa-serve.pid"); })) << daemonOutput();
  auto model = call("PUT", "/llm/account-model",
                    json{{"ma", "codex"}, {"tep", "codex-a@example.test.json"}, {"model", "gpt-5.5"}}.dump());
  ASSERT_EQ(model.status, 200) << model.body;

  auto missing = call("POST", "/llm/sub/pause", R"({"tep":"notanaccount.json","tat":true})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error(missing), "không có tài khoản gói sub nào mang tệp notanaccount.json");
  EXPECT_EQ(error(call("POST", "/llm/sub/pause", "[")).rfind("thân JSON không đọc được: ", 0), 0u);

  auto paused = call("POST", "/llm/sub/pause", R"({"tep":" codex-a@example.test.json ","tat":true})");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(body(paused), json({{"ok", true}, {"vi", "đã tắt tài khoản."}}));
  json file = json::parse(test::readFile(tokens() + "/codex-a@example.test.json"));
  EXPECT_EQ(file, json({{"type", "codex"}, {"email", "a@example.test"}, {"access_token", "t"},
                        {"extra", {{"n", 1}}}, {"disabled", true}}));
  // No enabled account is left: the restarted proxy stays stopped.
  EXPECT_TRUE(eventually([&] { return !fs::exists(home_ + "/llm-cpa-serve.pid"); })) << daemonOutput();

  auto resumed = call("POST", "/llm/sub/pause", R"({"tep":"codex-a@example.test.json"})");
  EXPECT_EQ(body(resumed), json({{"ok", true}, {"vi", "đã bật lại tài khoản."}}));
  EXPECT_EQ(json::parse(test::readFile(tokens() + "/codex-a@example.test.json")).value("disabled", true), false);
  EXPECT_TRUE(eventually([&] { return fs::exists(home_ + "/llm-cpa-serve.pid"); })) << daemonOutput();

  auto removed = call("DELETE", "/llm/sub", R"({"tep":"codex-a@example.test.json"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body(removed),
            json({{"ok", true},
                  {"vi", "đã xoá tệp token. Muốn rút hẳn quyền thì thu hồi trên trang của chính nhà cung cấp."}}));
  EXPECT_FALSE(fs::exists(tokens() + "/codex-a@example.test.json"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(home_ + "/llm-cpa-serve.pid"); })) << daemonOutput();
  EXPECT_EQ(error(call("DELETE", "/llm/sub", R"({"tep":"codex-a@example.test.json"})")),
            "không có tài khoản gói sub nào mang tệp codex-a@example.test.json");

  // The same account logged in again starts without its old model.
  test::writeFile(tokens() + "/codex-a@example.test.json", R"({"type":"codex","email":"a@example.test"})");
  json providers = body(call("GET", "/llm/providers"));
  ASSERT_TRUE(providers["sub"].contains("codex")) << providers.dump();
  EXPECT_EQ(providers["sub"]["codex"][0].value("model", "x"), "") << providers.dump();
}

class LlmCommandHookE2E : public LlmLoginE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LlmLoginE2E::SetUp());
    ASSERT_NO_FATAL_FAILURE(start());
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sid_ = s.value("id", "");
    ASSERT_TRUE(eventually([&] { return session(sid_).value("status", "") == "idle"; })) << daemonOutput();
    cap_ = hookCapability(sid_);
    ASSERT_FALSE(cap_.empty());
  }
  test::RawReply command(const json& body, const std::string& auth = "") const {
    test::CallOptions o;
    o.body = body.is_string() ? body.get<std::string>() : body.dump();
    o.limit = 30s;
    o.headers = {"Authorization: " + (auth.empty() ? "Bearer " + cap_ : auth)};
    return test::httpCall(port_, "POST", "/hooks/llm/command/" + sid_, o);
  }
  std::string setting(const std::string& key) const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    auto v = store::Settings(**st).Setting(key, "");
    std::string out = v ? *v : "";
    (void)(*st)->Close();
    return out;
  }
  std::string sid_, cap_;
};

TEST_F(LlmCommandHookE2E, CommandsChangeAndShowTheGateway) {
  EXPECT_EQ(command(json{{"lenh", "nep"}}, "Bearer wrong").status, 401);
  struct Case {
    json body;
    int status;
    json reply;  // null: only the status, or the error text when a string
  };
  const Case cases[] = {
      {{{"lenh", "  NEP "}, {"nep", "QUALITY"}}, 200, {{"nep", "quality"}, {"che_do", "chat_luong"}}},
      {{{"lenh", "nep"}, {"nep", "khong-co"}}, 400, "không có nếp khong-co — gõ /profile để xem danh sách"},
      {{{"lenh", "nep"}}, 200, {{"nep", "quality"}, {"che_do", "chat_luong"}}},
      {{{"lenh", "che-do"}}, 200, {{"che_do", "chat_luong"}}},
      {{{"lenh", "che-do"}, {"che_do", " Tiet_Kiem "}}, 200, {{"che_do", "tiet_kiem"}}},
      {{{"lenh", "che-do"}, {"che_do", "nhanh"}}, 400, "chế độ phải là tiet_kiem, can_bang hoặc chat_luong"},
      {{{"lenh", "che_do"}}, 400, "lệnh lạ"},
      {{{"lenh", "dangnhap-huy"}, {"job", "Dkhongco"}}, 200, {{"ok", true}}},
      {{{"lenh", "dangnhap-hoi"}, {"job", "Dkhongco"}}, 404, "phiên đăng nhập không còn — nó hết hạn sau 10 phút"},
      {{{"lenh", "dangnhap-dan"}, {"job", "Dkhongco"}, {"url", "x"}}, 404, "không có phiên đăng nhập nào mang mã ấy"},
      {{{"lenh", "dangnhap"}, {"nha", "Kimi"}}, 400, "không có nhà gói sub Kimi"},
      {{{"lenh", "quen"}}, 200, {{"ok", true}}},
      {"{\"lenh\":", 400, nullptr},
  };
  for (const Case& c : cases) {
    auto r = command(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (c.reply.is_string()) {
      EXPECT_EQ(error(r), c.reply.get<std::string>()) << c.body.dump();
    } else if (!c.reply.is_null()) {
      EXPECT_EQ(body(r), c.reply) << c.body.dump();
    }
  }
  EXPECT_EQ(setting("llm.profile"), "cost") << "che-do tiet_kiem moves the profile";
  EXPECT_EQ(setting("llm.che_do"), "tiet_kiem");
}

TEST_F(LlmCommandHookE2E, StatusListsKeysByFingerprintAndLoginsRunThroughTheHook) {
  const std::string key = "sk-secret-value-123456";
  ASSERT_EQ(call("PUT", "/llm/key", json{{"ma", "openai"}, {"khoa", key}}.dump()).status, 200);
  test::writeFile(tokens() + "/kimi-k@example.test.json", R"({"type":"kimi","email":"k@example.test"})");
  auto r = command(json{{"lenh", "nha"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(key), std::string::npos);
  auto st = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"khoa", "tong", "sub", "nha_sub", "cach_xoay", "che_do", "nep"}));
  ASSERT_EQ(st["khoa"].size(), 1u) << st.dump();
  EXPECT_EQ(st["khoa"][0].value("trang", ""), "chưa kiểm");
  EXPECT_EQ(st["khoa"][0]["bam"].get<std::string>().size(), 16u);
  EXPECT_EQ(st["sub"]["kimi"][0].value("tep", ""), "kimi-k@example.test.json");
  EXPECT_EQ(st["nha_sub"][1].value("ma", ""), "codex");
  EXPECT_EQ(st["nha_sub"][1].value("cong_callback", 0), 1455);
  json sub = body(command(json{{"lenh", "SUB"}}));
  EXPECT_EQ(sub["sub"], st["sub"]);

  json opened = body(command(json{{"lenh", "dangnhap"}, {"nha", "codex"}}));
  const std::string id = opened.value("job", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  ASSERT_TRUE(eventually([&] {
    return body(command(json{{"lenh", "dangnhap-hoi"}, {"job", id}})).value("state", "") == "cho_dan";
  }, 15s));
  auto bad = command(json{{"lenh", "dangnhap-dan"}, {"job", id}, {"url", "http://example.com/?code=1"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(command(json{{"lenh", "dangnhap"}, {"nha", "codex"}}).status, 409);
  auto ok = command(json{{"lenh", "dangnhap-dan"}, {"job", id}, {"url", "http://127.0.0.1:1455/cb?code=c0de"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(eventually([&] {
    return body(command(json{{"lenh", "dangnhap-hoi"}, {"job", id}})).value("state", "") == "done";
  }, 15s));
}

}  // namespace
}  // namespace tv
