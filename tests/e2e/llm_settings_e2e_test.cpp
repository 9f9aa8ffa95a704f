// The LLM settings and the tools view on the real daemon, with the fake
// provider as the self-declared OpenAI-compatible base and a subscription
// token folder of the test's own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon.h"
#include "support/fake_provider.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class LlmSettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.join("home");
    auth = tmp.join("cpa-auth");
    bin = tmp.join("bin");
    for (const std::string& d : {home, auth, bin}) fs::create_directories(d);
    test::writeFile(home + "/cpa-serve.yaml", "port: 1\nauth-dir: \"" + auth + "\"\n");
    test::writeFile(auth + "/claude-a.json", R"({"type":"claude","email":"a@example.com","disabled":true})");
    test::writeFile(auth + "/codex-b.json", R"({"type":"codex","email":"b@example.com"})");
    // An ffmpeg of the test's own, so that the tools view has a path to show.
    test::writeFile(bin + "/ffmpeg", "#!/bin/sh\nexit 0\n");
    ::chmod((bin + "/ffmpeg").c_str(), 0755);
  }

  void start() {
    test::DaemonOptions o;
    o.home = home;
    o.bin_dir = bin;
    daemon = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon->ready()) << daemon->startError() << daemon->output();
  }

  test::RawReply call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    return daemon->call(method, path, body.is_null() ? "" : body.dump());
  }
  json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  void refused(const std::string& method, const std::string& path, const json& body, int status,
               const std::string& error) const {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body.dump() << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), error) << body.dump();
  }
  // A settings row as the daemon stored it ("<none>" when absent).
  std::string setting(const std::string& key) const {
    auto st = store::Store::Open(home + "/tellvane.db");
    if (!st) return "<open failed>";
    auto v = store::Settings(**st).Setting(key, "<none>");
    (void)(*st)->Close();
    return v ? *v : "<read failed>";
  }
  json provider(const std::string& code) const {
    json all = ok("GET", "/llm/providers");
    for (const json& p : all["nha"])
      if (p["ma"] == code) return p;
    return nullptr;
  }
  json keyOf(const std::string& code, const std::string& bam) const {
    json p = provider(code);
    for (const json& k : p["khoa"])
      if (k["bam"] == bam) return k;
    return nullptr;
  }
  json tool(const std::string& code) const {
    json all = ok("GET", "/tools");
    for (const json& t : all["cong_cu"])
      if (t["ma"] == code) return t;
    return nullptr;
  }
  // Points the self-declared provider at `base` with model "fake-model".
  void custom(const std::string& base) const { ok("PUT", "/llm/custom", {{"goc", base}, {"model", "fake-model"}}); }
  std::string addKey(const std::string& code, const std::string& key) const {
    return ok("PUT", "/llm/key", {{"ma", code}, {"khoa", key}}).value("bam", "");
  }

  test::TempDir tmp;
  std::string home, auth, bin;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(LlmSettingsE2E, KeysAreStoredOnceListedByFingerprintAndRemoved) {
  start();
  json overview = ok("GET", "/llm/providers");
  EXPECT_EQ(overview["tong"], 0);
  EXPECT_EQ(overview["cach_xoay"], "sticky");
  EXPECT_EQ(overview["che_do"], "can_bang");
  EXPECT_EQ(overview["tuychon"], json({{"goc", ""}, {"model", ""}}));
  for (const json& p : overview["nha"]) {
    EXPECT_FALSE(p.contains("base_url")) << p.dump();
    EXPECT_EQ(p["co_khoa"], false);
  }

  std::string bam = addKey(" OpenAI ", "  sk-secret-value-1  ");
  ASSERT_EQ(bam.size(), 16u);
  EXPECT_EQ(addKey("openai", "sk-secret-value-1"), bam);  // the same key again: same fingerprint
  json p = provider("openai");
  EXPECT_EQ(p["co_khoa"], true);
  ASSERT_EQ(p["khoa"].size(), 1u);
  json k = p["khoa"][0];
  EXPECT_EQ(k["bam"], bam);
  EXPECT_EQ(k["trang"], "chưa kiểm");
  EXPECT_FALSE(k.contains("vi"));
  EXPECT_FALSE(k.contains("mo_lai"));
  EXPECT_EQ(k["model_ke_thua"], true);
  EXPECT_EQ(k["model_co_the_doi"], true);
  EXPECT_EQ(ok("GET", "/llm/providers")["tong"], 1);
  // The key's value reaches no reply and no log line.
  EXPECT_EQ(call("GET", "/llm/providers").body.find("sk-secret-value-1"), std::string::npos);
  EXPECT_EQ(daemon->log().find("sk-secret-value-1"), std::string::npos);
  EXPECT_NE(daemon->log().find("llm: thêm khoá"), std::string::npos);
  EXPECT_NE(daemon->log().find("tong_cua_nha=1"), std::string::npos) << daemon->log();

  refused("PUT", "/llm/key", {{"ma", "nosuch\nvendor"}, {"khoa", "x"}}, 400, "không có nhà cung cấp nosuch | vendor");
  refused("PUT", "/llm/key", {{"ma", "openai"}, {"khoa", "   "}}, 400, "khoá rỗng — muốn gỡ thì dùng cửa xoá");
  for (const char* bad : {"[1]", "{\"ma\":", "not json"}) {
    auto r = daemon->call("PUT", "/llm/key", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(json::parse(r.body).value("error", "").starts_with("thân JSON không đọc được: ")) << r.body;
  }

  // A key's own model override goes with the key.
  ok("PUT", "/llm/account-model", {{"ma", "openai"}, {"bam", bam}, {"model", "gpt-own"}});
  EXPECT_EQ(keyOf("openai", bam)["model"], "gpt-own");
  ok("DELETE", "/llm/key", {{"ma", "openai"}, {"bam", bam}});
  EXPECT_TRUE(provider("openai")["khoa"].empty());
  refused("DELETE", "/llm/key", {{"ma", "openai"}, {"bam", bam}}, 400, "không có khoá nào mang băm ấy");
  addKey("openai", "sk-secret-value-1");
  EXPECT_EQ(keyOf("openai", bam)["model"], "");  // the old override did not come back
}

// protect.key lost while key files remain: the next daemon names them in an
// ERROR, makes no new install key, and its routes say why they are unused
// and refuse to add; with the backed-up key back, every key is there.
TEST_F(LlmSettingsE2E, ALostInstallKeyIsReportedAndDestroysNoKeyFile) {
  start();
  const std::string bam = addKey("openai", "sk-kept-through-the-loss");
  daemon->stop();
  const std::string key_path = home + "/protect.key", keys = home + "/llm-openai.keys";
  const std::string backup = test::readFile(key_path), sealed = test::readFile(keys);
  ASSERT_EQ(::unlink(key_path.c_str()), 0);

  start();
  const std::string log = daemon->log();
  EXPECT_NE(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find(keys), std::string::npos) << log;
  json overview = ok("GET", "/llm/providers");
  EXPECT_EQ(overview["tong"], 0);
  EXPECT_NE(overview.value("loi_khoa", "").find(keys), std::string::npos) << overview.dump();
  auto put = call("PUT", "/llm/key", {{"ma", "anthropic"}, {"khoa", "sk-ant-new"}});
  EXPECT_EQ(put.status, 409) << put.body;
  EXPECT_NE(put.body.find("protect.key"), std::string::npos) << put.body;
  EXPECT_FALSE(fs::exists(key_path)) << "no new install key";
  EXPECT_EQ(test::readFile(keys), sealed);
  EXPECT_FALSE(fs::exists(home + "/llm-anthropic.keys"));
  daemon->stop();

  test::writeFile(key_path, backup);
  ::chmod(key_path.c_str(), 0600);
  start();
  EXPECT_FALSE(keyOf("openai", bam).is_null());
  EXPECT_FALSE(ok("GET", "/llm/providers").contains("loi_khoa"));
}

TEST_F(LlmSettingsE2E, ChecksAgainstTheSelfDeclaredBase) {
  test::FakeProvider fake;
  start();
  custom(fake.base() + "/");
  json tc = ok("GET", "/llm/providers")["tuychon"];
  EXPECT_EQ(tc["goc"], fake.base());
  json row = provider("tuychon");
  EXPECT_EQ(row["model_re"], "");  // the stored model shows under tuychon only
  EXPECT_EQ(row["model"], "fake-model");
  EXPECT_EQ(row["model_tu_dong"], false);

  struct Case {
    const char* key;
    const char* state;
    std::string text;
  };
  const Case cases[] = {
      {"text", "sẵn", "trả lời bằng fake-model-reported"},
      {"e401", "khoá bị từ chối", "authentication_error: invalid api key"},
      {"e429quota", "hết quota", "tài khoản hết tiền — insufficient_quota: You exceeded your current quota"},
      {"e400typed", "hỏng", "HTTP 400 — invalid_request_error: max_tokens is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string bam = addKey("tuychon", c.key);
    size_t before = fake.requests().size();
    json got = ok("POST", "/llm/check", {{"ma", "tuychon"}, {"bam", bam}});
    EXPECT_EQ(got["trang"], c.state);
    EXPECT_EQ(got["vi"], c.text);
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["path"], "/v1/chat/completions");
    EXPECT_EQ(sent.back()["body"], json({{"model", "fake-model"},
                                         {"messages", json::parse(R"([{"role":"user","content":"ping"}])")},
                                         {"max_tokens", 4}}));
    json listed = keyOf("tuychon", bam);
    EXPECT_EQ(listed["trang"], c.state);  // a refused key stays refused in the list
    EXPECT_EQ(listed["vi"], c.text);
  }
  // Adding a key again clears what its check left.
  std::string refused_bam = addKey("tuychon", "e401");
  EXPECT_EQ(keyOf("tuychon", refused_bam)["trang"], "chưa kiểm");

  refused("POST", "/llm/check", {{"ma", "tuychon"}, {"bam", "0000000000000000"}}, 400,
          "không có khoá nào mang băm ấy");
  refused("POST", "/llm/check", {{"ma", "nope"}, {"bam", refused_bam}}, 400, "không có nhà cung cấp nope");
  refused("POST", "/llm/check", {{"ma", "nope\nx"}, {"bam", refused_bam}}, 400, "không có nhà cung cấp nope | x");
  ok("PUT", "/llm/custom", {{"goc", ""}, {"model", ""}});
  EXPECT_EQ(setting("llm.tuychon.goc"), "");
  refused("POST", "/llm/check", {{"ma", "tuychon"}, {"bam", refused_bam}}, 400,
          "nhà tự khai chưa có địa chỉ — mở cấu hình LLM để khai");
}

// OpenAI-compatible providers give their address with "/v1"; the gateway
// appends "/v1/chat/completions" itself: the check calls the one path, for an
// address stored by an earlier save as for one saved now, which the route
// stores as it was written.
TEST_F(LlmSettingsE2E, AnAddressEndingInV1IsCheckedWithoutDoublingIt) {
  test::FakeProvider fake;
  {
    auto st = store::Store::Open(home + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_OK(store::Settings(**st).SetSetting("llm.tuychon.goc", fake.base() + "/v1"));
    ASSERT_OK(store::Settings(**st).SetSetting("llm.tuychon.model", "fake-model"));
    ASSERT_OK((*st)->Close());
  }
  start();
  const std::string bam = addKey("tuychon", "text");
  for (const std::string& saved : {std::string(), fake.base() + "/v1/"}) {
    SCOPED_TRACE(saved.empty() ? "stored before" : saved);
    if (!saved.empty()) {
      custom(saved);
      EXPECT_EQ(setting("llm.tuychon.goc"), fake.base() + "/v1");
    }
    const size_t before = fake.requests().size();
    json got = ok("POST", "/llm/check", {{"ma", "tuychon"}, {"bam", bam}});
    EXPECT_EQ(got["trang"], "sẵn") << got.dump();
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["path"], "/v1/chat/completions");
  }
}

TEST_F(LlmSettingsE2E, SelfSignedBaseChecksAsNetworkFailure) {
  std::string cert = tmp.join("cert.pem"), key = tmp.join("key.pem");
  auto made = test::runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                                cert});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  test::FakeProvider fake(test::FakeProvider::Options{cert, key, 30});
  start();
  custom(fake.base("https"));
  std::string bam = addKey("tuychon", "text");
  json got = ok("POST", "/llm/check", {{"ma", "tuychon"}, {"bam", bam}});
  EXPECT_EQ(got["trang"], "lỗi mạng") << got.dump();
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(keyOf("tuychon", bam)["trang"], "lỗi mạng");
}

TEST_F(LlmSettingsE2E, RotationModeAndCustomAddressRules) {
  start();
  ok("PUT", "/llm/rotation", {{"CACH", " ROTATE "}});  // keys without regard to case
  EXPECT_EQ(setting("llm.cach_xoay"), "rotate");
  EXPECT_EQ(ok("GET", "/llm/providers")["cach_xoay"], "rotate");
  refused("PUT", "/llm/rotation", {{"cach", "random"}}, 400, "cách xoay phải là \"sticky\" hoặc \"rotate\"");
  ok("PUT", "/llm/rotation", {{"cach", "sticky"}, {"unknown", 1}});
  EXPECT_EQ(setting("llm.cach_xoay"), "sticky");

  refused("PUT", "/llm/mode", {{"che_do", "nhanh"}}, 400, "chế độ phải là tiet_kiem, can_bang hoặc chat_luong");

  const char* scheme = "địa chỉ phải bắt đầu bằng http:// hoặc https://";
  const char* clear =
      "địa chỉ http:// chỉ dùng cho máy này (localhost, 127.0.0.1, ::1) — địa chỉ khác phải dùng https://";
  refused("PUT", "/llm/custom", {{"goc", "ftp://127.0.0.1"}}, 400, scheme);
  refused("PUT", "/llm/custom", {{"goc", "http://example.com/v1"}}, 400, clear);
  refused("PUT", "/llm/custom", {{"goc", "http://192.168.1.5:8080"}}, 400, clear);
  EXPECT_EQ(setting("llm.tuychon.goc"), "<none>");  // nothing stored by a refusal
  const std::pair<const char*, const char*> accepted[] = {
      {"https://llm.example.com/api///", "https://llm.example.com/api"},
      {" http://localhost:8080/ ", "http://localhost:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
  };
  for (auto [given, stored] : accepted) {
    ok("PUT", "/llm/custom", {{"goc", given}, {"model", " m "}});
    EXPECT_EQ(setting("llm.tuychon.goc"), stored);
    EXPECT_EQ(setting("llm.tuychon.model"), "m");
  }
  std::string big(70 * 1024, 'x');
  refused("PUT", "/llm/custom", {{"goc", big}}, 400, "thân JSON không đọc được: http: request body too large");
}

TEST_F(LlmSettingsE2E, ModeKeepsAProfileOfThatModeElseMovesIt) {
  {
    auto st = store::Store::Open(home + "/tellvane.db");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_OK(store::Settings(**st).SetSetting("llm.profile", "tools"));
    ASSERT_OK((*st)->Close());
  }
  start();
  ok("PUT", "/llm/mode", {{"che_do", " CAN_BANG "}});
  EXPECT_EQ(setting("llm.che_do"), "can_bang");
  EXPECT_EQ(setting("llm.profile"), "tools");
  ok("PUT", "/llm/mode", {{"che_do", "chat_luong"}});
  EXPECT_EQ(setting("llm.profile"), "quality");
  EXPECT_EQ(ok("GET", "/llm/providers")["che_do"], "chat_luong");
  ok("PUT", "/llm/mode", {{"che_do", "can_bang"}});
  EXPECT_EQ(setting("llm.che_do"), "can_bang");
  EXPECT_EQ(setting("llm.profile"), "balanced");
}

TEST_F(LlmSettingsE2E, ModelOverrideRoutes) {
  start();
  std::string bam = addKey("anthropic", "sk-ant-1");
  json v = ok("PUT", "/llm/model", {{"ma", " OpenAI "}, {"model", " gpt-pinned "}});
  EXPECT_EQ(v, json({{"model", "gpt-pinned"}, {"model_tu_dong", false},
                     {"models", {"gpt-5-mini", "gpt-5"}}, {"cho_nhap_model", true}}));
  EXPECT_EQ(setting("llm.model.openai"), "gpt-pinned");
  ok("PUT", "/llm/model", {{"ma", "tuychon"}, {"model", "local"}});
  EXPECT_EQ(setting("llm.tuychon.model"), "local");

  const std::string rule = "tên model tối đa 256 ký tự và không được chứa ký tự điều khiển";
  std::string m256;
  for (int i = 0; i < 256; ++i) m256 += "ệ";  // code points, not bytes
  json own = ok("PUT", "/llm/account-model", {{"ma", "anthropic"}, {"bam", bam}, {"model", m256}});
  EXPECT_EQ(own["model"], m256);
  EXPECT_EQ(own["model_ke_thua"], false);
  refused("PUT", "/llm/account-model", {{"ma", "anthropic"}, {"bam", bam}, {"model", m256 + "x"}}, 400, rule);
  refused("PUT", "/llm/account-model", {{"ma", "anthropic"}, {"bam", bam}, {"model", "a\tb"}}, 400, rule);
  refused("PUT", "/llm/model", {{"ma", "openai"}, {"model", "a\nb"}}, 400, rule);

  const std::string one = "lượt này phải nêu đúng một băm khoá API hoặc một tệp token";
  refused("PUT", "/llm/account-model", {{"ma", "anthropic"}, {"bam", bam}, {"tep", "codex-b.json"}}, 400, one);
  refused("PUT", "/llm/account-model", {{"ma", "anthropic"}, {"bam", "  "}, {"tep", ""}}, 400, one);
  refused("PUT", "/llm/account-model", {{"ma", "nosuch"}, {"bam", bam}}, 400, "không có nhà cung cấp nosuch");
  refused("PUT", "/llm/account-model", {{"ma", "openai"}, {"bam", bam}}, 400, "không có khoá nào mang băm ấy");
  refused("PUT", "/llm/model", {{"ma", "nosuch"}, {"model", "x"}}, 400, "không có nhà cung cấp \"nosuch\"");
  // Codex without a catalogue: its priority names only; Claude: none.
  ok("PUT", "/llm/model", {{"ma", "codex"}, {"model", "gpt-5.5"}});
  refused("PUT", "/llm/model", {{"ma", "claude"}, {"model", "claude-x"}}, 400,
          "model \"claude-x\" không có trong danh sách của Claude (gói Pro/Max)");
  // These three routes read strictly.
  auto r = call("PUT", "/llm/model", {{"ma", "openai"}, {"model", "x"}, {"extra", 1}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(daemon->call("POST", "/llm/account-models", "{").status, 400);
  EXPECT_EQ(daemon->call("PUT", "/llm/account-model", "not json").status, 400);
}

TEST_F(LlmSettingsE2E, SubscriptionAccountsWithoutAProxy) {
  // No cli-proxy-api on this machine: loading an account's models cannot start its server.
  const std::string kNoProgram =
      "không nạp được danh sách model của tài khoản này: không tìm thấy cli-proxy-api trên máy này — cài nó rồi khai "
      "đường dẫn ở cấu hình LLM, hoặc đặt nó vào PATH";
  start();
  json overview = ok("GET", "/llm/providers");
  ASSERT_EQ(overview["nha_sub"].size(), 5u);
  EXPECT_EQ(overview["nha_sub"][0]["ma"], "claude");
  EXPECT_EQ(overview["nha_sub"][0]["cong_callback"], 54545);
  EXPECT_FALSE(overview["nha_sub"][3].contains("cong_callback"));  // kimi approves on the page
  EXPECT_EQ(overview["tong"], 0);
  json claude = overview["sub"]["claude"];
  ASSERT_EQ(claude.size(), 1u) << overview["sub"].dump();
  EXPECT_EQ(claude[0]["tep"], "claude-a.json");
  EXPECT_EQ(claude[0]["tat"], true);
  EXPECT_EQ(claude[0]["model_ke_thua"], true);
  EXPECT_EQ(claude[0]["model_co_the_doi"], false);
  EXPECT_EQ(claude[0]["ly_do_model"], "tài khoản đang tắt; bật lại trước khi đặt model riêng");
  json codex = overview["sub"]["codex"];
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]["catalog_chua_nap"], true);
  EXPECT_FALSE(overview["sub"].contains("kimi"));

  json disabled = ok("POST", "/llm/account-models", {{"ma", "claude"}, {"tep", "claude-a.json"}});
  EXPECT_EQ(disabled["model_ke_thua"], true);
  EXPECT_EQ(disabled["model_co_the_doi"], false);
  EXPECT_EQ(disabled["ly_do_model"], "tài khoản đang tắt; bật lại trước khi đặt model riêng");
  refused("POST", "/llm/account-models", {{"ma", "codex"}, {"tep", "codex-b.json"}}, 502,
          kNoProgram);
  refused("POST", "/llm/account-models", {{"ma", "claude"}, {"tep", "codex-b.json"}}, 400,
          "tệp token không thuộc nhà cung cấp đã nêu");
  refused("POST", "/llm/account-models", {{"ma", "codex"}, {"tep", " "}}, 400, "cần nêu tệp token của tài khoản");
  refused("POST", "/llm/account-models", {{"ma", "codex"}, {"tep", "none.json"}}, 400,
          "không có tài khoản gói sub nào mang tệp none.json");
  refused("PUT", "/llm/account-model", {{"ma", "claude"}, {"tep", "claude-a.json"}, {"model", "m"}}, 400,
          "tài khoản này đang tắt; bật lại trước khi đặt model riêng");
  refused("PUT", "/llm/account-model", {{"ma", "codex"}, {"tep", "codex-b.json"}, {"model", "gpt-5.5"}}, 400,
          kNoProgram);
}

TEST_F(LlmSettingsE2E, ToolsViewWithAndWithoutAKey) {
  start();
  json tools = ok("GET", "/tools")["cong_cu"];
  ASSERT_EQ(tools.size(), 4u);
  const char* order[] = {"llm", "ffmpeg", "python", "git"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(tools[i]["ma"], order[i]);
  EXPECT_EQ(tools[0]["co"], false);
  EXPECT_EQ(tools[0]["co_cau_hinh"], true);
  EXPECT_FALSE(tools[0].contains("duong"));
  EXPECT_EQ(tools[1]["co"], true);
  EXPECT_EQ(tools[1]["duong"], bin + "/ffmpeg");
  EXPECT_EQ(tools[1]["co_cau_hinh"], false);
  EXPECT_EQ(tools[2]["co"], true);  // python3 stands for python
  EXPECT_EQ(fs::path(tools[2]["duong"].get<std::string>()).filename(), "python3");
  EXPECT_EQ(tools[3]["co"], true);
  EXPECT_EQ(fs::path(tools[3]["duong"].get<std::string>()).filename(), "git");

  addKey("google", "AIza-1");
  EXPECT_EQ(tool("llm")["co"], true);
}

}  // namespace
}  // namespace tv
