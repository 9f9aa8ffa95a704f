// The subscription proxy on the real daemon with the fake proxy program
// (tests/fakecpa/cli-proxy-api): the shared server started for the enabled
// accounts, one isolated server per account without a prefix, asks answered
// through them, and no proxy process or file left behind by a shutdown, a
// restart without accounts or a daemon killed outright.
#include <signal.h>
#include <sys/stat.h>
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

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/json_lines.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::tv::test::eventually;

const std::string kBaseConfig =
    "# the user's own proxy configuration\n"
    "host: 0.0.0.0\n"
    "port: 8317\n"
    "auth-dir: \"{TOKENS}\"\n"
    "api-keys:\n"
    "  - user-key-one\n"
    "\n"
    "  - user-key-two\n"
    "debug: false\n"
    "remote-management:\n"
    "  port: 9999\n";

class LlmCpaE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    fs::create_directories(tokens());
    std::string base = kBaseConfig;
    base.replace(base.find("{TOKENS}"), 8, tokens());
    test::writeFile(baseConfig(), base);
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.bin", std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api"));
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.config", baseConfig()));
    ASSERT_OK((*st)->Close());
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
    for (pid_t pid : serverPids()) ::kill(pid, SIGKILL);
    DaemonHome::TearDown();
  }

  std::string tokens() const { return tmp_.join("tokens"); }
  std::string baseConfig() const { return tmp_.join("config.yaml"); }
  std::string cpaLog() const { return tmp_.join("fakecpa.jsonl"); }
  void start() { ASSERT_NO_FATAL_FAILURE(startDaemon({"FAKECPA_LOG=" + cpaLog()})); }
  void token(const std::string& name, const json& body) const { test::writeFile(tokens() + "/" + name, body.dump()); }

  // Every request the fake servers saw.
  std::vector<json> cpaRequests() const {
    return test::jsonLines(cpaLog());
  }
  size_t modelListings() const {
    size_t n = 0;
    for (const json& r : cpaRequests()) n += r["method"] == "GET" && r["path"] == "/v1/models";
    return n;
  }
  // Entries of the home whose names begin with `prefix`.
  std::vector<std::string> homeEntries(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> isolatedFolders() const {
    std::vector<std::string> out;
    for (const std::string& n : homeEntries("cpa-account-"))
      if (fs::is_directory(home_ + "/" + n)) out.push_back(n);
    return out;
  }
  static pid_t pidIn(const std::string& path) {
    std::istringstream in(test::readFile(path));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
  // The live processes running the fake proxy for this home's configurations.
  std::vector<pid_t> serverPids() const {
    return test::livePidsWith({"fakecpa/cli-proxy-api -config " + home_ + "/"});
  }
  // Waits until the shared server and `isolated` isolated servers run.
  void waitServers(size_t isolated) {
    ASSERT_TRUE(eventually([&] {
      return fs::exists(home_ + "/llm-cpa-serve.pid") && homeEntries("llm-cpa-account-").size() == isolated &&
             serverPids().size() == isolated + 1;
    })) << daemonOutput();
  }
  void expectNothingLeft() {
    EXPECT_TRUE(eventually([&] { return serverPids().empty(); }, 10s));
    EXPECT_FALSE(fs::exists(home_ + "/llm-cpa-serve.pid"));
    EXPECT_EQ(homeEntries("llm-cpa-account-"), std::vector<std::string>{});
    EXPECT_EQ(homeEntries("cpa-account-"), std::vector<std::string>{});
  }

  std::string spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    std::string sid = s.value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return sid;
  }
  test::RawReply ask(const std::string& sid, const json& body) const {
    test::CallOptions o;
    o.body = body.dump();
    o.limit = 60s;
    o.headers = {"Authorization: Bearer " + hookCapability(sid)};
    return test::httpCall(port_, "POST", "/hooks/llm/ask/" + sid, o);
  }
  // The chat requests the fake servers answered since `from`.
  std::vector<json> chats(size_t from = 0) const {
    std::vector<json> out;
    auto all = cpaRequests();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i]["method"] == "POST") out.push_back(all[i]);
    return out;
  }
};

TEST_F(LlmCpaE2E, SharedServerStartsWithItsOwnKeyAndLoopbackHostAndTheAccountCounts) {
  token("codex-a.json", {{"type", "codex"}, {"email", "a@example.com"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(1));

  const std::string cfg_path = home_ + "/cpa-serve.yaml";
  EXPECT_EQ(fs::status(cfg_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string cfg = test::readFile(cfg_path);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(cfg, m, std::regex("\napi-keys:\n  - sk-tellvane-[0-9a-f]{64}\ndebug: false\n")))
      << cfg;
  EXPECT_EQ(cfg.find("user-key"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\nhost: \"127.0.0.1\"\n"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("0.0.0.0"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("# the user's own proxy configuration\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\nauth-dir: \"" + tokens() + "\"\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\nremote-management:\n  port: 9999\n"), std::string::npos) << cfg;
  EXPECT_EQ(cfg.find("port: 8317"), std::string::npos) << cfg;

  // The pid file: pid, a space, the start with nanoseconds; the pid is the server.
  const std::string pid_text = test::readFile(home_ + "/llm-cpa-serve.pid");
  EXPECT_TRUE(std::regex_match(pid_text, std::regex("[0-9]+ [0-9-]+T[0-9:.]+(Z|[+-][0-9:]+)\n"))) << pid_text;
  EXPECT_EQ(fs::status(home_ + "/llm-cpa-serve.pid").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto pids = serverPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), pidIn(home_ + "/llm-cpa-serve.pid")), pids.end());

  // The isolated server's token folder holds a hard link to the token file.
  auto folders = isolatedFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("cpa-account-[0-9]+")));
  EXPECT_EQ(fs::status(home_ + "/" + folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  struct stat a{}, b{};
  ASSERT_EQ(::stat((home_ + "/" + folders[0] + "/codex-a.json").c_str(), &a), 0);
  ASSERT_EQ(::stat((tokens() + "/codex-a.json").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  json providers = json::parse(call("GET", "/llm/providers").body, nullptr, false);
  EXPECT_EQ(providers.value("tong", -1), 1) << providers.dump();

  daemon_->stop();
  daemon_.reset();
  expectNothingLeft();
  EXPECT_TRUE(fs::exists(cfg_path)) << "the shared configuration stays for the next start";
}

TEST_F(LlmCpaE2E, AsksGoThroughTheSharedServerWithAPrefixAndTheIsolatedOneWithout) {
  token("codex-a.json", {{"type", "codex"}, {"email", "a@example.com"}, {"prefix", " /team/ "}});
  token("codex-b.json", {{"type", "codex"}, {"email", "b@example.com"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(1));
  const std::string sid = spawnIdle();

  // Sticky: the first account in token-file order, through the shared server.
  size_t seen = cpaRequests().size();
  auto r = ask(sid, {{"hoi", "chào"}});
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  json reply = json::parse(r.body);
  EXPECT_EQ(reply.value("chu", ""), "fakecpa: team/gpt-5.6-luna qua codex-a.json");
  EXPECT_EQ(reply.value("nha", ""), "codex");
  auto sent = chats(seen);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["auth_dir"], tokens());
  EXPECT_EQ(sent[0]["model"], "team/gpt-5.6-luna");

  // With the prefixed account paused, its sibling answers through its own
  // server, whose token folder holds its file alone.
  token("codex-a.json", {{"type", "codex"}, {"prefix", "team"}, {"disabled", true}});
  seen = cpaRequests().size();
  r = ask(sid, {{"hoi", "lần nữa"}, {"viec", "traloi"}});
  ASSERT_EQ(r.status, 200) << r.body << daemonOutput();
  EXPECT_EQ(json::parse(r.body).value("chu", ""), "fakecpa: gpt-5.6-terra qua codex-b.json");
  sent = chats(seen);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["auth_dir"].get<std::string>().starts_with(home_ + "/cpa-account-")) << sent[0].dump();

  // A cheap task takes the cheap model.
  r = ask(sid, {{"hoi", "ngắn thôi"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).value("chu", ""), "fakecpa: gpt-5.6-luna qua codex-b.json");
}

TEST_F(LlmCpaE2E, ACatalogueWithoutTheOwnerNamesTheOwnersFoundAndASecondResolveMakesNoProbe) {
  token("codex-a.json", {{"type", "codex"}, {"fakecpa_owner", "somebody"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(1));
  const std::string sid = spawnIdle();

  auto r = ask(sid, {{"hoi", "chào"}});
  ASSERT_EQ(r.status, 502) << r.body;
  const std::string want =
      "không nhà nào trả lời: cli-proxy-api không phơi model nào mang owned_by=\"openai\" của Codex (gói ChatGPT) "
      "(danh mục có: somebody×4) — nếu danh sách kia có tên khác cho nhà này thì đó là lỗi ánh xạ của TellVane, "
      "không phải lỗi tài khoản; còn nếu trống thì đăng nhập lại tài khoản này";
  EXPECT_EQ(json::parse(r.body).value("error", ""), want);

  const size_t listings = modelListings();
  r = ask(sid, {{"hoi", "lần nữa"}});
  ASSERT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(modelListings(), listings) << "a decision under 10 s old is trusted";
  EXPECT_TRUE(chats().empty());
}

TEST_F(LlmCpaE2E, ThePathsSetThroughTheRouteStartTheServerTheAccountsWaitedFor) {
  {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_TRUE(st);
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.bin", ""));
    ASSERT_OK(store::Settings(**st).SetSetting("llm.cpa.config", ""));
    ASSERT_OK((*st)->Close());
  }
  token("codex-a.json", {{"type", "codex"}, {"email", "a@example.com"}});
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string fake = std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api";
  json providers = json::parse(call("GET", "/llm/providers").body, nullptr, false);
  EXPECT_EQ(providers.value("tong", -1), 0) << providers.dump();
  EXPECT_EQ(providers["cpa"].value("loi", ""),
            "không tìm thấy cli-proxy-api trên máy này — cài nó rồi khai đường dẫn ở cấu hình LLM, hoặc đặt nó vào PATH");

  // A refusal stores nothing and starts nothing.
  auto refused = call("PUT", "/llm/cpa", json{{"bin", fake}, {"config", tmp_.join("none.yaml")}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("error", ""), "không thấy tệp cấu hình của cli-proxy-api tại " + tmp_.join("none.yaml"));
  EXPECT_EQ(json::parse(call("GET", "/llm/providers").body)["cpa"].value("bin", "?"), "");
  EXPECT_TRUE(serverPids().empty());

  auto set = call("PUT", "/llm/cpa", json{{"bin", fake}, {"config", baseConfig()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body), (json{{"bin", fake}, {"config", baseConfig()}, {"chuong_trinh", fake}, {"cau_hinh", baseConfig()}}));
  ASSERT_NO_FATAL_FAILURE(waitServers(1));
  EXPECT_TRUE(eventually([&] {
    return json::parse(call("GET", "/llm/providers").body, nullptr, false).value("tong", -1) == 1;
  })) << daemonOutput();
}

// A program linked into a folder of its own with config.yaml beside the
// link: the route takes that file and the servers start from it.
TEST_F(LlmCpaE2E, AProgramReachedThroughALinkTakesTheConfigurationBesideTheLink) {
  token("codex-a.json", {{"type", "codex"}, {"email", "a@example.com"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(1));
  // The link's folder ends in "fakecpa" so that its servers are this
  // fixture's to find.
  const std::string folder = tmp_.join("links/fakecpa");
  fs::create_directories(folder);
  const std::string link = folder + "/cli-proxy-api";
  ASSERT_EQ(::symlink((std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api").c_str(), link.c_str()), 0);
  const std::string beside = folder + "/config.yaml";
  ASSERT_EQ(::rename(baseConfig().c_str(), beside.c_str()), 0);
  const size_t seen = cpaRequests().size();

  auto set = call("PUT", "/llm/cpa", json{{"bin", link}, {"config", ""}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json::parse(set.body), (json{{"bin", link}, {"config", ""}, {"chuong_trinh", link}, {"cau_hinh", beside}}));
  // Started again from the link, reading the token folder that file names.
  ASSERT_TRUE(eventually([&] {
    auto all = cpaRequests();
    return std::any_of(all.begin() + static_cast<long>(seen), all.end(),
                       [&](const json& r) { return r.value("auth_dir", "") == tokens(); });
  })) << daemonOutput();
  EXPECT_TRUE(eventually([&] {
    return test::livePidsWith({link + " -config " + home_ + "/cpa-serve.yaml"}).size() == 1;
  })) << daemonOutput();
}

// A configuration that every user can write, stored by a daemon that did not
// judge it, after an earlier start: the start refuses it, and the route
// refuses it in the same words until it is closed.
TEST_F(LlmCpaE2E, AConfigurationOthersCanWriteStartsNoServerAndIsRefusedByTheRoute) {
  token("codex-a.json", {{"type", "codex"}, {"email", "a@example.com"}});
  test::writeFile(home_ + "/cpa-serve.yaml", "auth-dir: \"" + tokens() + "\"\n");
  ASSERT_EQ(::chmod(baseConfig().c_str(), 0666), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string refusal = baseConfig() +
                              " để người dùng khác ghi vào được: họ sửa được tệp cấu hình của cli-proxy-api rồi "
                              "cli-proxy-api làm theo nó dưới quyền của bạn (kể cả nơi giữ token đăng nhập) — chạy "
                              "chmod go-w " + baseConfig();
  ASSERT_TRUE(eventually([&] {
    return daemonOutput().find("llm: không bật được cli-proxy-api phục vụ lúc khởi động") != std::string::npos;
  })) << daemonOutput();
  EXPECT_NE(daemonOutput().find("chmod go-w " + baseConfig()), std::string::npos) << daemonOutput();
  EXPECT_EQ(json::parse(call("GET", "/llm/providers").body)["cpa"].value("loi", ""), refusal);
  EXPECT_TRUE(serverPids().empty());
  EXPECT_TRUE(cpaRequests().empty());

  const std::string fake = std::string(TV_SOURCE_DIR) + "/tests/fakecpa/cli-proxy-api";
  auto refused = call("PUT", "/llm/cpa", json{{"bin", fake}, {"config", baseConfig()}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("error", ""), refusal);

  ASSERT_EQ(::chmod(baseConfig().c_str(), 0600), 0);
  auto set = call("PUT", "/llm/cpa", json{{"bin", fake}, {"config", baseConfig()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
}

TEST_F(LlmCpaE2E, ARestartWithEveryAccountPausedLeavesNoServerAndNoIsolatedFile) {
  token("codex-a.json", {{"type", "codex"}});
  token("claude-b.json", {{"type", "claude"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(2));
  ASSERT_EQ(isolatedFolders().size(), 2u);

  daemon_->stop();
  daemon_.reset();
  expectNothingLeft();

  token("codex-a.json", {{"type", "codex"}, {"disabled", true}});
  token("claude-b.json", {{"type", "claude"}, {"disabled", true}});
  ASSERT_NO_FATAL_FAILURE(start());
  json providers = json::parse(call("GET", "/llm/providers").body, nullptr, false);
  EXPECT_EQ(providers.value("tong", -1), 0);
  const std::string sid = spawnIdle();
  auto r = ask(sid, {{"hoi", "chào"}});
  EXPECT_EQ(r.status, 503) << r.body;
  expectNothingLeft();
}

TEST_F(LlmCpaE2E, AfterSigkillTheNextStartReapsTheServersAndTheirFiles) {
  token("codex-a.json", {{"type", "codex"}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(1));
  std::vector<pid_t> before = serverPids();
  ASSERT_EQ(isolatedFolders().size(), 1u);

  ASSERT_TRUE(daemon_->kill());
  daemon_.reset();
  token("codex-a.json", {{"type", "codex"}, {"disabled", true}});
  ASSERT_NO_FATAL_FAILURE(start());
  for (pid_t pid : before) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << pid;
  expectNothingLeft();
}

// Every pause, resume or removal restarts the proxy in the background while
// earlier restarts still warm the isolated catalogues: a warm whose record a
// later restart dropped must neither crash the daemon nor leave a server
// that nothing stops.
TEST_F(LlmCpaE2E, PausesResumesAndRemovalsDuringTheWarmLeaveTheDaemonAndSessionsAlive) {
  const json a = {{"type", "codex"}, {"email", "a@example.com"}};
  const json b = {{"type", "claude"}, {"email", "b@example.com"}};
  token("codex-a.json", a);
  token("claude-b.json", b);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(waitServers(2));
  const std::vector<std::string> sids = {spawnIdle(), spawnIdle()};

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(call("POST", "/llm/sub/pause", R"({"tep":"codex-a.json","tat":true})").status, 200) << daemonOutput();
    ASSERT_EQ(call("POST", "/llm/sub/pause", R"({"tep":"codex-a.json","tat":false})").status, 200);
    ASSERT_EQ(call("DELETE", "/llm/sub", R"({"tep":"claude-b.json"})").status, 200);
    token("claude-b.json", b);
  }
  // The last change settles into both accounts served again.
  ASSERT_EQ(call("POST", "/llm/sub/pause", R"({"tep":"codex-a.json","tat":false})").status, 200);
  ASSERT_NO_FATAL_FAILURE(waitServers(2));
  ASSERT_EQ(call("GET", "/status").status, 200) << daemonOutput();
  for (const std::string& sid : sids) EXPECT_EQ(session(sid).value("status", ""), "idle") << sid;
  auto r = ask(sids[0], {{"hoi", "còn sống?"}});
  EXPECT_EQ(r.status, 200) << r.body << daemonOutput();

  EXPECT_EQ(daemon_->stop(), 0) << daemonOutput();
  daemon_.reset();
  expectNothingLeft();
}

TEST_F(LlmCpaE2E, APidFileWhosePidWasReusedKillsNothingAndKeepsTheIsolatedFiles) {
  pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  test::writeFile(home_ + "/llm-cpa-account-00000000deadbeef.pid",
                  std::to_string(stranger) + " 2001-02-03T04:05:06.1234567+07:00\n");
  test::writeFile(home_ + "/llm-cpa-serve.pid", std::to_string(stranger) + " 2001-02-03T04:05:06Z\n");
  test::writeFile(home_ + "/cpa-account-00000000deadbeef.yaml", "port: 1\n");
  fs::create_directories(home_ + "/cpa-account-4242");

  // The daemon reaps leftovers before it answers, so the stranger has met
  // that reap once start() returns. It is this test's child: a kill would
  // leave a zombie that kill(pid, 0) still finds, but waitpid reports it.
  ASSERT_NO_FATAL_FAILURE(start());
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0) << "a stranger that took the pid lives; status " << status;
  EXPECT_TRUE(fs::exists(home_ + "/llm-cpa-account-00000000deadbeef.pid"));
  EXPECT_TRUE(fs::exists(home_ + "/llm-cpa-serve.pid"));
  EXPECT_TRUE(fs::exists(home_ + "/cpa-account-00000000deadbeef.yaml"));
  EXPECT_TRUE(fs::is_directory(home_ + "/cpa-account-4242"));
  ::kill(stranger, SIGKILL);
  int st = 0;
  ::waitpid(stranger, &st, 0);
}

}  // namespace
}  // namespace tv
