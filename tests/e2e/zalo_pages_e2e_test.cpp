// The Zalo pages and the runtime log served by the real `tellvane daemon` on
// a temporary home: the portal cookie each page asks for, their frame guards,
// the version filled into them, the short address of the Zalo page, and the
// runtime time line with its start-up lines and its clearing.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "support/daemon.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"

namespace tv::zalo_pages_e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Headers = std::vector<std::string>;

class ZaloPagesE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    test::DaemonOptions o;
    o.home = tmp_.join("home");
    fs::create_directories(o.home);
    o.output = tmp_.join("daemon-out.txt");
    o.env = std::move(env);
    daemon_ = std::make_unique<test::Daemon>(o);
    ASSERT_TRUE(daemon_->started()) << daemon_->startError();
    ASSERT_TRUE(daemon_->ready()) << daemon_->output();
    port_ = daemon_->port();
    token_ = daemon_->token();
  }

  test::RawReply call(const std::string& method, const std::string& path, const Headers& headers = {}) const {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, path, port_);
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    return test::rawRequest(port_, req + "\r\n");
  }

  Headers bearer() const { return {"Authorization: Bearer " + token_}; }

  // Logs in through a fresh portal key; the Cookie header line.
  std::string login() const {
    auto key = call("POST", "/portal/key", bearer());
    EXPECT_EQ(key.status, 200) << key.body;
    auto r = call("GET", "/?k=" + json::parse(key.body)["key"].get<std::string>());
    EXPECT_EQ(r.status, 302);
    std::string set = r.header("Set-Cookie");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  std::string version() const { return json::parse(call("GET", "/status").body).value("version", ""); }

  json runtime() const {
    auto r = call("GET", "/zalo/runtime", bearer());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  test::TempDir tmp_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(ZaloPagesE2E, PagesNeedThePortalCookieAndKeepTheirFrameGuards) {
  start();
  struct Refusal {
    std::string path, text;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"/app/inbox", "No portal session. Run `tellvane portal`, then open the Inbox app."},
           {"/app/inbox?embed=1", "No portal session. Run `tellvane portal`, then open the Inbox app."},
           {"/app/zalo", "No portal session. Run `tellvane portal`, then open the Zalo app."}}) {
    for (const Headers& h : std::vector<Headers>{{}, {"Cookie: tellvane_session=forged"}}) {
      auto r = call("GET", c.path, h);
      EXPECT_EQ(r.status, 401) << c.path;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.path;
      EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << ": " << r.body;
    }
  }

  const std::string cookie = login();
  const std::string v = version();
  ASSERT_FALSE(v.empty());
  struct Page {
    std::string path, guard, marker;
  };
  for (const Page& p : std::vector<Page>{{"/app/inbox", "DENY", "<title>Inbox Zalo · TellVane</title>"},
                                         {"/app/inbox?embed=1&session_id=s1", "SAMEORIGIN", "apps/inbox.js"},
                                         {"/app/zalo", "DENY", "<title>Zalo · TellVane</title>"},
                                         {"/app/zalo?embed=1", "DENY", "apps/zalo.js"}}) {
    auto r = call("GET", p.path, {cookie});
    ASSERT_EQ(r.status, 200) << p.path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << p.path;
    EXPECT_EQ(r.header("X-Frame-Options"), p.guard) << p.path;
    EXPECT_EQ(r.header("Content-Security-Policy"),
              p.guard == "DENY" ? "frame-ancestors 'none'" : "frame-ancestors 'self'")
        << p.path;
    EXPECT_NE(r.body.find(p.marker), std::string::npos) << p.path;
    EXPECT_EQ(r.body.find("__TELLVANE_RUNTIME_VERSION__"), std::string::npos) << p.path;
    EXPECT_NE(r.body.find("v=" + v), std::string::npos) << p.path;
  }

  // The short address sends anyone on, cookie or not.
  for (const Headers& h : std::vector<Headers>{{}, {cookie}}) {
    auto r = call("GET", "/zalo", h);
    EXPECT_EQ(r.status, 308);
    EXPECT_EQ(r.header("Location"), "/app/zalo");
  }
}

TEST_F(ZaloPagesE2E, AnOpenPortalServesTheZaloPagesWithoutACookie) {
  start({"TELLVANE_PORTAL_OPEN=1"});
  for (const std::string path : {"/app/zalo", "/app/inbox"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << path;
  }
}

TEST_F(ZaloPagesE2E, TheRuntimeLogStartsWithTheBannerAndClearsToOneLine) {
  start();
  EXPECT_EQ(call("GET", "/zalo/runtime").status, 401);
  json log = runtime()["log"];
  ASSERT_TRUE(log.is_array()) << log.dump();
  ASSERT_GE(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["kind"], "info");
  EXPECT_EQ(log[0]["text"], "tellvane " + version() + " · đường Zalo: zca (Trình duyệt ẩn)");
  EXPECT_FALSE(log[0].contains("thread_id"));
  EXPECT_TRUE(parseRFC3339(log[0]["at"].get<std::string>())) << log.dump();

  auto cleared = call("DELETE", "/zalo/runtime/log", bearer());
  EXPECT_EQ(cleared.status, 204);
  EXPECT_TRUE(cleared.body.empty());
  json after = runtime()["log"];
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["kind"], "info");
  EXPECT_EQ(after[0]["text"], "terminal đã được xoá");
  EXPECT_FALSE(after[0].contains("thread_id")) << after.dump();
  EXPECT_EQ(call("DELETE", "/zalo/runtime/log").status, 401);
}

// A fresh home's vault is made as the daemon starts, as the first knowledge
// request would make it: the time line names each folder the bot reads from
// right away, one line each, and nothing is logged as an error.
TEST_F(ZaloPagesE2E, AFreshHomesVaultIsMadeAtStartAndEachFolderNamed) {
  start();
  const std::string brain = tmp_.join("home") + "/brain";
  json log = runtime()["log"];
  ASSERT_EQ(log.size(), 3u) << log.dump();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(log[i]["kind"], "info") << log.dump();
    EXPECT_FALSE(log[i].contains("thread_id")) << log.dump();
  }
  EXPECT_EQ(log[1]["text"], "kho tri thức: " + brain + "/wiki") << log.dump();
  EXPECT_EQ(log[2]["text"], "kho tri thức: " + brain + "/raw") << log.dump();
  EXPECT_TRUE(fs::is_regular_file(brain + "/wiki/index.md"));
  EXPECT_EQ(daemon_->log().find("kb: không"), std::string::npos) << daemon_->log();
}

// A vault the daemon cannot read: its home vault's root is no folder (and so
// cannot be made), or the drive of the configured folders is not plugged in.
// The time line says so under the root with what to do, and the daemon log
// has the error with the root and where the vault came from.
TEST_F(ZaloPagesE2E, AnUnreadableVaultIsNamedByItsRootWithTheFix) {
  struct Case {
    std::string what;
    std::vector<std::string> env;
    std::string root, origin;
  };
  const std::string home = tmp_.join("home"), drive = tmp_.join("drive");
  const Case cases[] = {
      {"the home vault's root is a file", {}, home + "/brain", "home"},
      {"the drive is not plugged in", {"TELLVANE_ZALO_KB_DIRS=" + drive + "/shop;" + drive + "/guides"}, drive, "roots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home);
    fs::create_directories(home);
    if (c.origin == "home") test::writeFile(home + "/brain", "not a folder");
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    json log = runtime()["log"];
    ASSERT_EQ(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[1]["kind"], "bad");
    EXPECT_FALSE(log[1].contains("thread_id")) << log.dump();
    EXPECT_EQ(log[1]["text"], "KHÔNG kho tri thức nào đọc được dưới " + c.root +
                                  " — bot vẫn trả lời nhưng không có căn cứ nào. Cắm ổ, hoặc thêm trang đầu tiên.");
    const std::string record = "level=ERROR msg=\"kb: không kho tri thức nào đọc được\" root=" + c.root + " origin=" + c.origin;
    EXPECT_NE(daemon_->log().find(record), std::string::npos) << daemon_->log();
    // The home vault was to be made, and that failure is logged as well.
    const std::string made = "level=WARN msg=\"kb: không dựng được kho tri thức\" root=" + c.root;
    EXPECT_EQ(daemon_->log().find(made) != std::string::npos, c.origin == "home") << daemon_->log();
    daemon_.reset();
  }
}

}  // namespace
}  // namespace tv::zalo_pages_e2e
