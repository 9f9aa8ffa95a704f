// askAutomationLLM against a stand-in of the daemon's ask hook, and the
// gateway agent's recorded path over a real store.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/ask.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/captured_log.h"
#include "support/mini_server.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::llm {
namespace {

using json = nlohmann::json;

// Calls askAutomationLLM with a door built from a temporary key store and settings, while a small
// HTTP server plays the hook and returns one canned answer. The credentials and the session
// capability are settled before anything is sent, so tests of those failures also check that the
// server saw no request. The second fixture below is independent and checks how the agent's path
// is stored and logged.
class AutomationAskTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    keys_ = std::make_unique<KeyStore>(home_.path());
    settings_ = std::make_unique<GatewaySettings>(*store_, proxy_);
  }
  // A door onto `hook` whose only live session is 1234 with capability "cap-1234".
  AutomationDoor door(const test::MiniServer& hook) {
    AutomationDoor d;
    // The door borrows the fixture's key store and settings, so it must not outlive the test.
    d.keys = keys_.get();
    d.settings = settings_.get();
    d.capability = [](std::string_view sid) -> std::optional<std::string> {
      if (sid == "1234") return std::string("cap-1234");
      // A blank capability stands for a session that is listed but has no usable token; it must
      // fail just as an unknown session does.
      if (sid == "5555") return std::string("  ");
      return std::nullopt;
    };
    d.base_url = hook.base();
    return d;
  }
  static test::MiniServer::Handler answering(int status, std::string body) {
    // Status and body are captured by value because the handler runs after this function has
    // returned.
    return [status, body](int fd, const test::SeenRequest&) {
      test::MiniServer::writeAll(fd, test::MiniServer::reply(status, "X", body));
    };
  }
  Result<std::string> ask(const test::MiniServer& hook, std::string_view sid = "1234") {
    AutomationDoor d = door(hook);
    return askAutomationLLM(background(), &d, sid, "sys text", "the question");
  }

  test::TempDir home_;
  // Declared before settings_, which is constructed from it, so it is also destroyed after it.
  NoSubProxy proxy_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<GatewaySettings> settings_;
};

TEST_F(AutomationAskTest, WithoutCredentialsOrALiveSessionNoRequestIsMade) {
  test::MiniServer hook(answering(200, R"({"chu":"x"})"));
  // Session 1234 is live here, so the missing key is the only possible cause of the failure.
  auto none = ask(hook);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string(kNoCredentialsText));

  ASSERT_OK(keys_->add("openai", "sk-test"));
  // With a key stored, the failure moves on to the session: 4321 is unknown and 5555 has only
  // blanks, yet both give the same message.
  for (const char* sid : {"4321", "5555"}) {
    auto gone = ask(hook, sid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "phiên TellVane đã không còn hoạt động; không thể soạn trả lời nền") << sid;
  }
  EXPECT_TRUE(hook.requests().empty());

  auto unavailable = askAutomationLLM(background(), nullptr, "1234", "", "q");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "TellVane LLM is unavailable");
  AutomationDoor no_registry = door(hook);
  // Assigning nullptr empties the std::function; that must be noticed before it is called, and it
  // reads the same as having no door at all.
  no_registry.capability = nullptr;
  auto no_reg = askAutomationLLM(background(), &no_registry, "1234", "", "q");
  ASSERT_FALSE(no_reg);
  EXPECT_EQ(no_reg.error().message(), "TellVane LLM is unavailable");
  EXPECT_TRUE(hook.requests().empty());
}

TEST_F(AutomationAskTest, SendsOneBackgroundAskAndTrimsTheAnswer) {
  ASSERT_OK(keys_->add("openai", "sk-test"));
  // The \n sequences are JSON escapes, so the line breaks exist only after decoding and trimming
  // has to come after it.
  test::MiniServer hook(answering(200, R"({"chu":"  \n xin chào \n ","nha":"openai","model":"m"})"));
  auto got = ask(hook);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "xin chào");
  auto seen = hook.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/hooks/llm/ask/1234");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer cap-1234");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // Comparing parsed values ignores key order but still fails on an extra or missing field, so
  // this pins the whole request.
  EXPECT_EQ(json::parse(seen[0].body),
            json({{"he", "sys text"}, {"hoi", "the question"}, {"viec", "traloi"}, {"tran_ra", 600}, {"tu_dong", true}}));
}

TEST_F(AutomationAskTest, EachUnusableAnswerIsOneError) {
  ASSERT_OK(keys_->add("openai", "sk-test"));
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // An error text is trimmed and shown when there is one; an empty error or a body that is not
  // JSON falls back to the status, as both 502 rows show. A 200 with only blanks in "chu" is a
  // failure too.
  const Case cases[] = {
      {200, R"({"chu":" \n\t "})", "TellVane LLM không trả về nội dung trả lời"},
      {502, R"({"error":""})", "TellVane LLM không trả lời: HTTP 502"},
      {502, "not json", "TellVane LLM không trả lời: HTTP 502"},
      {503, R"({"error":" không có model đọc ảnh đang khả dụng "})",
       "TellVane LLM không trả lời: không có model đọc ảnh đang khả dụng"},
      {401, R"({"error":"invalid llm-ask hook capability"})",
       "TellVane LLM không trả lời: invalid llm-ask hook capability"},
  };
  for (const Case& c : cases) {
    test::MiniServer hook(answering(c.status, c.body));
    auto got = ask(hook);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want) << c.body;
  }
  // The same kind of broken body under status 200 is a decoding error, not an HTTP one, so it has
  // its own prefix.
  test::MiniServer broken(answering(200, "{\"chu\":"));
  auto undecodable = ask(broken);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("không đọc được câu soạn nền: "))
      << undecodable.error().message();

  // Nothing listening: the transport's failure, wrapped.
  int port = 0;
  {
    // The server lives only long enough to obtain a port; once it is closed, connecting there
    // should be refused.
    test::MiniServer gone(answering(200, "{}"));
    port = gone.port();
  }
  AutomationDoor d;
  d.keys = keys_.get();
  d.settings = settings_.get();
  // Accepts whatever session it is given, so only the connection can fail.
  d.capability = [](std::string_view) { return std::optional<std::string>("cap"); };
  d.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto refused = askAutomationLLM(background(), &d, "1234", "", "q");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("TellVane LLM không trả lời: ")) << refused.error().message();
}

class YarrowgatePathTest : public test::StoreFixture {
 protected:
  std::string stored() { return *store::Settings(*store_).Setting("agent.path.yarrowgate", "<none>"); }
  void record(const std::string& path) {
    recordYarrowgatePath(*store_, *log_.logger, [path]() -> Result<std::string> { return path; });
  }
  test::TempDir tmp_;
  test::CapturedLog log_;
};

TEST_F(YarrowgatePathTest, WrittenOnceThenOnlyWhenTheExecutableMoved) {
  std::string exe = tmp_.join("tellvane");
  test::writeFile(exe, "");
  record(exe);
  EXPECT_EQ(stored(), exe);
  EXPECT_NE(log_.text().find("yarrowgate: ghi đường dẫn agent"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find(exe), std::string::npos);

  // The log length serves as a marker: recording an unchanged path must add nothing to it.
  size_t before = log_.text().size();
  record(exe);
  EXPECT_EQ(log_.text().size(), before) << log_.text();

  // Moved, and started through a link: the real path is stored.
  std::string moved = tmp_.join("moved");
  std::filesystem::create_directories(moved);
  std::filesystem::rename(exe, moved + "/tellvane");
  std::filesystem::create_symlink(moved + "/tellvane", tmp_.join("link"));
  record(tmp_.join("link"));
  EXPECT_EQ(stored(), moved + "/tellvane");
  // Searches only the text added since the marker, because the first recording already logged the
  // same phrase.
  EXPECT_EQ(log_.text().substr(before).find("yarrowgate: ghi đường dẫn agent") != std::string::npos, true);

  // Not knowing its own path: a warning, the stored path kept.
  recordYarrowgatePath(*store_, *log_.logger, []() -> Result<std::string> { return fail(Error("no /proc")); });
  // A failed lookup must not erase a path that was good before.
  EXPECT_EQ(stored(), moved + "/tellvane");
  EXPECT_NE(log_.text().find("yarrowgate: không biết đường dẫn của chính mình, agent sẽ phải tra PATH"),
            std::string::npos);
}

}  // namespace
}  // namespace tv::llm
