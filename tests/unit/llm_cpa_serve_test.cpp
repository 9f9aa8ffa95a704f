// The subscription proxy's servers in the test process, run as the fake
// proxy program over a real store and home: readiness and its 10 s trust,
// refusals of the probe, the port setting, restart, prewarm, the usable
// count, and candidates resolved to the shared or an isolated server.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/cpa_serve.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/json_lines.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class CpaServeTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs::create_directories(dir_.join("home"));
    fs::create_directories(dir_.join("tokens"));
    test::writeFile(dir_.join("config.yaml"), "auth-dir: " + dir_.join("tokens") + "\n");
    put(kSettingCpaBin, std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api");
    put(kSettingCpaConfig, dir_.join("config.yaml"));
    ::setenv("FAKECPA_LOG", dir_.join("cpa.jsonl").c_str(), 1);
  }
  void TearDown() override {
    proxy_.reset();
    ::unsetenv("FAKECPA_LOG");
  }
  void put(std::string_view key, std::string_view value) { ASSERT_OK(store::Settings(*store_).SetSetting(key, value)); }
  std::string home() const { return dir_.join("home"); }
  void token(const std::string& name, const json& body) const {
    test::writeFile(dir_.join("tokens") + "/" + name, body.dump());
  }
  CpaProxy& proxy() {
    if (!proxy_) {
      CpaProxyDeps d{store_.get(), home(), log_.logger, {}, [this] { return clock_; }, {}};
      d.timings.ready_wait = ready_wait_;
      d.timings.ready_tick = 100ms;
      proxy_ = std::make_unique<CpaProxy>(std::move(d));
    }
    return *proxy_;
  }
  size_t listings() const {
    size_t n = 0;
    for (const json& r : test::jsonLines(dir_.join("cpa.jsonl"))) n += r["method"] == "GET";
    return n;
  }
  SubAccount account(const std::string& file) const { return *findSubAccount(dir_.join("tokens"), file); }
  bool running(CpaServe& rec) {
    std::lock_guard<std::mutex> g(rec.mu);
    return rec.proc != nullptr;
  }

  test::CapturedLog log_;
  Time clock_ = Time::now();
  // Long enough for the fake proxy's interpreter to come up on a loaded
  // machine; a test that waits for a server never ready sets a shorter one.
  std::chrono::milliseconds ready_wait_ = 30s;
  std::unique_ptr<CpaProxy> proxy_;
};

TEST_F(CpaServeTest, AFreshDecisionIsTrustedForTenSecondsThenProbedOnce) {
  token("codex-a.json", {{"type", "codex"}});
  auto first = proxy().ensureCPAServe(background());
  ASSERT_OK(first);
  EXPECT_TRUE(first->base.starts_with("http://127.0.0.1:"));
  const size_t after_start = listings();
  ASSERT_OK(proxy().ensureCPAServe(background()));
  EXPECT_TRUE(proxy().cpaReady(background()).ready);
  EXPECT_EQ(listings(), after_start);

  clock_ = clock_.add(10s);
  auto again = proxy().ensureCPAServe(background());
  ASSERT_OK(again);
  EXPECT_EQ(again->key, first->key) << "a server that answers is kept";
  EXPECT_EQ(listings(), after_start + 1);

  // A wrong key is refused as the daemon's own fault.
  auto refused = probeCPA(background(), first->base, "sk-wrong", 4s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cli-proxy-api từ chối khoá nội bộ của daemon (401) — cấu hình phục vụ sai, không phải lỗi tài khoản");
}

TEST_F(CpaServeTest, AServerWithNoModelsNeverBecomesReadyAndIsStopped) {
  ready_wait_ = 4s;
  token("codex-a.json", {{"type", "codex"}, {"fakecpa_models", json::array()}});
  auto r = proxy().ensureCPAServe(background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cli-proxy-api không sẵn sàng sau 4s (lần cuối: cli-proxy-api chưa nạp được tài khoản nào (danh sách "
            "model rỗng)) — xem logs/cpa-phucvu.log");
  EXPECT_FALSE(running(proxy().shared()));
  EXPECT_FALSE(fs::exists(home() + "/llm-cpa-serve.pid"));
  auto ready = proxy().cpaReady(background());
  EXPECT_FALSE(ready.ready);
  EXPECT_EQ(ready.reason, r.error().message());
}

TEST_F(CpaServeTest, ABadPortSettingFailsTheStartNamingTheSetting) {
  token("codex-a.json", {{"type", "codex"}});
  for (const char* v : {"0", "70000", "abc"}) {
    put(kSettingCpaServePort, v);
    auto r = proxy().ensureCPAServe(background());
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().message(), std::string("cổng khai trong llm.cpa.serve_port không hợp lệ: \"") + v + "\"");
  }
  int port = test::freeTestPort();
  put(kSettingCpaServePort, " " + std::to_string(port) + " ");
  auto r = proxy().ensureCPAServe(background());
  ASSERT_OK(r);
  EXPECT_EQ(r->base, "http://127.0.0.1:" + std::to_string(port));
}

// Both kinds of server take the configuration as PUT /llm/cpa finds it: the
// file beside a link to the program, and never one that others can change.
TEST_F(CpaServeTest, StartsTakeTheConfigurationBesideALinkAndNoneThatOthersCanChange) {
  fs::create_directories(dir_.join("bin"));
  const std::string link = dir_.join("bin/cli-proxy-api");
  ASSERT_EQ(::symlink((std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api").c_str(), link.c_str()), 0);
  const std::string config = dir_.join("bin/config.yaml");
  test::writeFile(config, "auth-dir: " + dir_.join("tokens") + "\n");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  put(kSettingCpaBin, link);
  put(kSettingCpaConfig, "");
  token("codex-a.json", {{"type", "codex"}});
  ASSERT_OK(proxy().ensureCPAServe(background()));
  ASSERT_OK(proxy().ensureAccountCPAServe(background(), account("codex-a.json")));
  proxy().stopAccountCPAServes();
  proxy().stopCPAServe();
  const size_t seen = listings();
  EXPECT_GE(seen, 2u);

  ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
  const std::string refusal = config +
                              " để người dùng khác ghi vào được: họ sửa được tệp cấu hình của cli-proxy-api rồi "
                              "cli-proxy-api làm theo nó dưới quyền của bạn (kể cả nơi giữ token đăng nhập) — chạy "
                              "chmod go-w " + config;
  auto shared = proxy().ensureCPAServe(background());
  EXPECT_EQ(shared ? "started" : shared.error().message(), refusal);
  auto isolated = proxy().ensureAccountCPAServe(background(), account("codex-a.json"));
  EXPECT_EQ(isolated ? "started" : isolated.error().message(), refusal);
  EXPECT_FALSE(running(proxy().shared()));
  EXPECT_EQ(listings(), seen);
}

TEST_F(CpaServeTest, FailedIsolatedStartsLeaveNoFileAndSpareTheSharedPidFile) {
  ready_wait_ = 4s;
  token("codex-a.json", {{"type", "codex"}});
  token("codex-empty.json", {{"type", "codex"}, {"fakecpa_models", json::array()}});
  ASSERT_OK(proxy().ensureCPAServe(background()));

  SubAccount missing{"codex", "codex-missing.json", "x", false, ""};
  auto r = proxy().ensureAccountCPAServe(background(), missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("không thấy tệp token của tài khoản: ")) << r.error().message();
  SubAccount bad{"codex", "../codex-a.json", "x", false, ""};
  r = proxy().ensureAccountCPAServe(background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tệp token của tài khoản không hợp lệ");

  // A server that never lists a model is stopped with its folder, configuration and pid file.
  r = proxy().ensureAccountCPAServe(background(), account("codex-empty.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().find("danh sách model rỗng") != std::string::npos) << r.error().message();
  for (const auto& e : fs::directory_iterator(home())) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("cpa-account-") || name.starts_with("llm-cpa-account-")) << name;
  }

  // Stopping those stopped records leaves the running shared server's file alone.
  proxy().stopAccountCPAServes();
  EXPECT_TRUE(fs::exists(home() + "/llm-cpa-serve.pid"));
  EXPECT_TRUE(running(proxy().shared()));
}

TEST_F(CpaServeTest, CandidatesResolveToTheSharedOrTheirOwnServer) {
  token("codex-a.json", {{"type", "codex"}, {"prefix", " /team/ "}});
  token("codex-b.json", {{"type", "codex"}});
  token("claude-c.json", {{"type", "claude"}, {"disabled", true}});
  std::vector<std::string> chain = proxy().subChain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], newSubAccountID("codex", "codex-a.json"));
  EXPECT_EQ(chain[1], newSubAccountID("codex", "codex-b.json"));

  EXPECT_EQ(proxy().countUsableSubs(background()), 0) << "the shared server is not running";
  EXPECT_FALSE(running(proxy().shared())) << "counting starts nothing";

  auto a = proxy().realSubProvider(background(), chain[0]);
  ASSERT_OK(a);
  auto b = proxy().realSubProvider(background(), chain[1]);
  ASSERT_OK(b);
  EXPECT_EQ(a->provider.base_url, proxy().shared().baseURL());
  EXPECT_EQ(a->provider.cheap_model, "team/gpt-5.6-luna");
  EXPECT_EQ(a->provider.strong_model, "team/gpt-5.6-terra");
  EXPECT_EQ(a->provider.kind, "openai");
  EXPECT_EQ(a->provider.max_output_field, "max_tokens");
  EXPECT_NE(b->provider.base_url, a->provider.base_url);
  EXPECT_EQ(b->provider.cheap_model, "gpt-5.6-luna");
  EXPECT_EQ(b->provider.strong_model, "gpt-5.6-terra");
  EXPECT_NE(b->key, a->key);
  EXPECT_EQ(proxy().countUsableSubs(background()), 2);

  // The provider's override serves as both models, behind the prefix.
  put("llm.model.codex", "gpt-5.5");
  a = proxy().realSubProvider(background(), chain[0]);
  ASSERT_OK(a);
  EXPECT_EQ(a->provider.cheap_model, "team/gpt-5.5");
  EXPECT_EQ(a->provider.strong_model, "team/gpt-5.5");

  struct Refusal {
    std::string id, want;
  };
  const Refusal refusals[] = {
      {newSubAccountID("claude", "claude-c.json"), "cli-proxy-api không thể định tuyến riêng tài khoản của claude"},
      {newSubAccountID("codex", "codex-gone.json"), "tài khoản gói sub đã không còn trong kho"},
      {"sub:nosuch", "không có nhà gói sub \"nosuch\""},
  };
  for (const Refusal& r : refusals) {
    auto got = proxy().realSubProvider(background(), r.id);
    ASSERT_FALSE(got) << r.id;
    EXPECT_EQ(got.error().message(), r.want);
  }
}

TEST_F(CpaServeTest, PrewarmStartsEachIsolatedServerOnceAndARestartWithoutAccountsStopsAll) {
  for (int i = 0; i < 5; ++i) token("codex-" + std::to_string(i) + ".json", {{"type", "codex"}});
  ASSERT_OK(proxy().ensureCPAServe(background()));
  proxy().prewarmLLMSubAccountCatalogues(background());
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    auto rec = proxy().accountRecord(account("codex-" + std::to_string(i) + ".json"));
    ASSERT_NE(rec, nullptr) << i;
    std::lock_guard<std::mutex> g(rec->mu);
    ASSERT_TRUE(rec->proc && rec->ready) << i;
    EXPECT_FALSE(rec->catalogue.empty());
    pids.push_back(rec->proc->pid());
  }
  proxy().prewarmLLMSubAccountCatalogues(background());
  for (int i = 0; i < 5; ++i) {
    auto rec = proxy().accountRecord(account("codex-" + std::to_string(i) + ".json"));
    std::lock_guard<std::mutex> g(rec->mu);
    EXPECT_EQ(rec->proc->pid(), pids[i]) << "a ready server is not started again";
  }

  for (int i = 0; i < 5; ++i)
    token("codex-" + std::to_string(i) + ".json", {{"type", "codex"}, {"disabled", true}});
  proxy().restartCPAServe(background());
  EXPECT_FALSE(running(proxy().shared()));
  EXPECT_EQ(proxy().accountRecord(account("codex-0.json")), nullptr);
  for (pid_t pid : pids) EXPECT_TRUE(test::eventually([&] { return !platform::pidAlive(pid); }));
  for (const auto& e : fs::directory_iterator(home()))
    EXPECT_FALSE(e.path().filename().string().starts_with("cpa-account-")) << e.path();
  EXPECT_NE(log_.text().find("llm: không còn tài khoản gói sub — đã tắt cli-proxy-api phục vụ"), std::string::npos);
}

}  // namespace
}  // namespace tv::llm

namespace tv::llm {
namespace {

TEST_F(CpaServeTest, VisionListsLeadWithTheCandidatesModelBehindItsPrefix) {
  token("codex-a.json", {{"type", "codex"}, {"prefix", " /team/ "}});
  token("codex-b.json", {{"type", "codex"}});
  const std::string a = newSubAccountID("codex", "codex-a.json");
  const std::string b = newSubAccountID("codex", "codex-b.json");

  struct Case {
    std::string id, task, tier, first, lead;
  };
  const Case cases[] = {
      {a, "", "can_bang", "team/gpt-5.6-luna", "team/"},
      {a, "traloi", "can_bang", "team/gpt-5.6-terra", "team/"},
      {a, "", "chat_luong", "team/gpt-5.6-terra", "team/"},
      {b, "", "tiet_kiem", "gpt-5.6-luna", "gpt-"},
      {"sub:codex", "tomtat", "can_bang", "gpt-5.6-terra", "gpt-"},
  };
  for (const Case& c : cases) {
    auto got = proxy().visionModelsForSubID(background(), c.id, c.task, c.tier);
    ASSERT_OK(got);
    ASSERT_FALSE(got->empty()) << c.id;
    EXPECT_EQ(got->front(), c.first) << c.id << " " << c.tier;
    for (const std::string& m : *got) EXPECT_TRUE(m.starts_with(c.lead)) << m;
  }
  struct Refusal {
    std::string id, want;
  };
  const Refusal refusals[] = {
      {"codex", "mã tài khoản gói sub không đọc được"},
      {"sub:nosuch", "không có nhà gói sub \"nosuch\""},
      {newSubAccountID("codex", "codex-gone.json"), "tài khoản gói sub đã không còn trong kho"},
  };
  for (const Refusal& r : refusals) {
    auto got = proxy().visionModelsForSubID(background(), r.id, "", "can_bang");
    ASSERT_FALSE(got) << r.id;
    EXPECT_EQ(got.error().message(), r.want);
  }
}

}  // namespace
}  // namespace tv::llm
