// Browser skills on the real daemon with the fake agent as `claude`: the
// eight package switches as the portal calls them, the installed skills'
// catalogue in a launch, the decoration of prompts (the prompt route and
// Claude Code's prompt hook, with the Facebook-group guard after it), and
// the skill hook through which an agent calls an installed skill's tool.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"

namespace tv {
namespace {

using json = nlohmann::json;
using ::tv::test::eventually;

namespace skills_e2e {

// One row of the switch test's table: the route, the settings key behind it, the text of its 400
// reply without the trailing newline, and a flag that counts as set when the string is not empty.
struct Package {
  std::string path, key, bad, collector;
};
// Only the first row sets `collector`; that switch refuses unknown fields and reads a stored "1"
// as on, so the test branches on it. A row added here goes through the whole switch test.
const Package kPackages[] = {
    {"/facebook-collector/package", "facebook.collector.installed", "invalid Facebook Collector package request", "y"},
    {"/facebook-comments/package", "facebook.comments.installed", "invalid Facebook Comments package request", ""},
    {"/facebook-messenger/package", "facebook.messenger.installed", "invalid Facebook Messenger package request", ""},
    {"/facebook-post/package", "facebook.post.installed", "invalid Facebook Post package request", ""},
    {"/gemini/package", "gemini.question.installed", "invalid Gemini package request", ""},
    {"/meta-prompt/package", "meta.prompt.installed", "invalid META.ai package request", ""},
    {"/vnexpress/package", "vnexpress.comments.installed", "invalid VnExpress package request", ""},
    {"/lumora/package", "video.lumora.installed", "invalid Lumora package request", ""},
};

// Stands between a skill's instruction and the person's own text when the daemon types the prompt
// itself. The prompt hook's context ends with the same marker but without the last newline, as no
// prompt text follows it there.
const std::string kUserMarker = "\n\n[YÊU CẦU NGƯỜI DÙNG]\n";

}  // namespace skills_e2e

class BrowserSkillsE2E : public test::DaemonHome {
 protected:
  // A fatal assertion returns only from the function it stands in, so both calls are wrapped:
  // without that, a failed base set-up would still go on to start the daemon.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }

  // The portal's cookie line after a login through a fresh key.
  std::string portalCookie() const {
    // Takes two steps: the bearer token buys a one-time portal key, and opening the portal with
    // that key sets the cookie. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    auto key = test::httpCall(port_, "POST", "/portal/key", test::CallOptions().withToken(token_));
    EXPECT_EQ(key.status, 200) << key.body;
    auto login = test::httpCall(port_, "GET", "/?k=" + json::parse(key.body)["key"].get<std::string>());
    std::string set = login.header("Set-Cookie");
    // Keeps the name=value part and drops the attributes: "a=b; Path=/" gives "a=b". With no
    // semicolon, find gives npos and the whole string is kept.
    return set.substr(0, set.find(';'));
  }
  // A switch call as the portal makes it.
  test::RawReply portal(const std::string& method, const std::string& path, const std::string& body = "") {
    // Logs in at the first call and reuses the cookie for the rest of the test.
    if (cookie_.empty()) cookie_ = portalCookie();
    std::vector<std::string> headers = {"Cookie: " + cookie_};
    // Reads pass with the cookie alone; a changing call without this header is answered 401, as
    // the switch test checks.
    if (method != "GET") headers.push_back("X-Tellvane-Portal: 1");
    return test::httpCall(port_, method, path, test::CallOptions().withBody(body).withHeaders(headers));
  }
  void install(const std::string& path) {
    auto r = portal("PUT", path, R"({"installed":true})");
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  }
  // Writes a setting as an outside writer of the daemon's database.
  void storeSetting(const std::string& key, const std::string& value) const {
    // Opens the database file a second time while the daemon runs, so a test can plant a raw value
    // such as "1" without going through a switch's JSON body.
    auto st = store::Store::Open(home_ + "/tellvane.db");
    ASSERT_OK(st);
    ASSERT_OK(store::Settings(**st).SetSetting(key, value));
  }

  // Spawns a session and waits until it reads idle, so that hooks and prompts find a started
  // agent. The JSON returned is the spawn's reply, taken before the wait; ask session() for the
  // current state.
  json spawnIdle() {
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    EXPECT_TRUE(s.contains("id")) << s.dump();
    const std::string sid = s.value("id", "");
    EXPECT_TRUE(eventually([&] { return session(sid).value("status", "") == "idle"; })) << daemonOutput();
    return s;
  }
  // Every argument the agent of `sid` was started with, joined.
  std::string launchText(const std::string& sid) const {
    std::string out;
    // Kept in a named variable because the loop below refers into it; looping over a member of a
    // temporary would leave that reference dangling.
    const json start = startRecord(sid);
    // The newline after each argument keeps a searched phrase from matching across two
    // neighbouring arguments.
    for (const json& a : start["argv"]) out += a.get<std::string>() + "\n";
    return out;
  }

  // Sends `body` as raw text so that malformed JSON can be tested too. An empty `authorization`
  // leaves the header out altogether, which is the case of no capability.
  test::RawReply skillHook(const std::string& sid, const std::string& authorization, const std::string& body) const {
    test::CallOptions o;
    o.body = body;
    if (!authorization.empty()) o.headers = {"Authorization: " + authorization};
    return test::httpCall(port_, "POST", "/hooks/browser/tool/" + sid, o);
  }
  // `word` picks the hook route, "prompt" or "pretool" in these tests. The capability is the one
  // of `sid` itself, so these calls test the hook's answer and not its admission.
  test::RawReply claudeHook(const std::string& word, const std::string& sid, const json& body) const {
    test::CallOptions o;
    o.body = body.dump();
    o.headers = {"Authorization: Bearer " + hookCapability(sid)};
    return test::httpCall(port_, "POST", "/hooks/claude/" + word + "/" + sid, o);
  }
  // The fields common to the hook events; the caller adds the prompt or the tool call.
  // `session_id` is the conversation id Claude Code knows, not the daemon's `sid` that stands in
  // the route.
  json claudeEvent(const std::string& sid, const std::string& name) const {
    return json{{"session_id", session(sid).value("claude_session_id", "")}, {"hook_event_name", name}};
  }

  // The generic calling instruction of a skill on this daemon.
  std::string generic(const std::string& name, const std::string& tool) const {
    // The two $TELLVANE_ names are expected literally, not replaced by their values; only the
    // skill's name, the port and the tool vary. The text is compared exactly, so a change of
    // wording in the daemon must be made here as well.
    return "BROWSER BRIDGE TELLVANE: Gói " + name + " đã được cài. Gọi POST http://127.0.0.1:" + std::to_string(port_) +
           "/hooks/browser/tool/$TELLVANE_SESSION_ID kèm header 'Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN', "
           "Content-Type application/json và thân {\"tool\":\"" +
           tool + "\",\"args\":{...}}. KHÔNG dùng TRU, KEB, tru.exe, hollowpane hay global skill khác.";
  }
  // Replies are compared byte for byte, so the newline counts. dump() leaves Vietnamese letters as
  // UTF-8 and escapes quotes, as in: unknown field \"x\".
  static std::string errorBody(const std::string& text) { return json{{"error", text}}.dump() + "\n"; }

  // Empty until the first portal login. GoogleTest builds a new fixture for each test, so no
  // cookie passes from one test to another.
  std::string cookie_;
};

// The steps build on each other: each leaves the switch in a state from which the next one's
// effect, or lack of effect, can be seen. Each package must still be off when its turn comes, so
// handling one switch must not turn on another.
TEST_F(BrowserSkillsE2E, EverySwitchReadsAndWritesItsKeyWithThePortalCookie) {
  for (const auto& p : skills_e2e::kPackages) {
    // Only the collector's switch differs, in two places below: the extra field and the stored
    // "1".
    const bool collector = !p.collector.empty();
    // The cookie alone does not change a switch: the portal's header is needed.
    if (cookie_.empty()) cookie_ = portalCookie();
    // Calls httpCall directly because portal() would add the missing header; for the same reason
    // the cookie has to be fetched by hand just before.
    auto no_header = test::httpCall(
        port_, "PUT", p.path, test::CallOptions().withBody(R"({"installed":true})").withHeaders({"Cookie: " + cookie_}));
    EXPECT_EQ(no_header.status, 401) << p.path;

    // Still off, which also shows that the 401 above stored nothing.
    auto off = portal("GET", p.path);
    EXPECT_EQ(off.status, 200) << p.path << ": " << off.body;
    EXPECT_EQ(off.body, "{\"installed\":false}\n") << p.path;
    EXPECT_EQ(off.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(off.header("Cache-Control"), "");

    auto on = portal("PUT", p.path, R"({"installed":true})");
    EXPECT_EQ(on.status, 200) << p.path << ": " << on.body;
    EXPECT_EQ(on.body, "{\"installed\":true}\n");
    EXPECT_EQ(portal("GET", p.path).body, "{\"installed\":true}\n") << p.path;

    // `what` names the case in a failure message. The last body is valid JSON of 8228 bytes (26
    // before the padding, 8200 of padding, 2 after) and asks for false, so the read after the loop
    // would show it had it been applied.
    struct Bad {
      const char* what;
      std::string body;
    } bad[] = {{"no JSON", "{installed:true"}, {"a wrong type", R"({"installed":"yes"})"},
               {"not an object", "[true]"}, {"over 8192 bytes", R"({"installed":false,"pad":")" + std::string(8200, 'x') + "\"}"}};
    for (const Bad& b : bad) {
      auto r = portal("PUT", p.path, b.body);
      EXPECT_EQ(r.status, 400) << p.path << " " << b.what;
      EXPECT_EQ(r.body, p.bad + "\n") << p.path << " " << b.what;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(portal("GET", p.path).body, "{\"installed\":true}\n") << "a refused PUT changes nothing: " << p.path;

    // Other methods reach the switch, which answers them itself.
    for (const char* method : {"POST", "DELETE", "PATCH"}) {
      // The body asks for false while the switch is on, so a method that was handled by mistake
      // would show in the read after the loop.
      auto r = portal(method, p.path, R"({"installed":false})");
      EXPECT_EQ(r.status, 405) << method << " " << p.path;
      EXPECT_EQ(r.body, "method not allowed\n") << method << " " << p.path;
      EXPECT_EQ(r.header("Allow"), "GET, PUT") << method << " " << p.path;
    }
    EXPECT_EQ(portal("GET", p.path).body, "{\"installed\":true}\n") << "a refused method changes nothing: " << p.path;

    // An extra field: ignored, except by the collector's switch.
    auto extra = portal("PUT", p.path, R"({"installed":false,"note":"x"})");
    if (collector) {
      EXPECT_EQ(extra.status, 400) << p.path;
      EXPECT_EQ(extra.body, p.bad + "\n");
    } else {
      EXPECT_EQ(extra.status, 200) << p.path << ": " << extra.body;
      EXPECT_EQ(extra.body, "{\"installed\":false}\n");
    }
    // The collector is still on here and the others are off; switching all on first makes the
    // effect of the empty object visible for each.
    ASSERT_EQ(portal("PUT", p.path, R"({"installed":true})").status, 200);
    auto empty = portal("PUT", p.path, "{}");
    EXPECT_EQ(empty.status, 200) << p.path;
    EXPECT_EQ(empty.body, "{\"installed\":false}\n") << "an empty object switches off: " << p.path;

    // A stored "1" reads as on only through the collector's switch.
    storeSetting(p.key, "1");
    EXPECT_EQ(portal("GET", p.path).body, collector ? "{\"installed\":true}\n" : "{\"installed\":false}\n") << p.path;
  }
}

// Two launches on one daemon, before and after the installs: the first must lack the catalogue's
// heading and the second must carry the entries.
TEST_F(BrowserSkillsE2E, ALaunchCarriesTheCatalogueOfTheSkillsInstalledThen) {
  json bare = spawnIdle();
  EXPECT_EQ(launchText(bare["id"]).find("KỸ NĂNG TELLVANE ĐÃ CÀI"), std::string::npos);

  install("/vnexpress/package");
  install("/gemini/package");
  // The collector's lenient "1" is no installed skill.
  storeSetting("facebook.collector.installed", "1");
  json s = spawnIdle();
  // Matched as one piece, so a collector entry before Gemini or between the two would break it.
  // Gemini comes first although VnExpress was installed first: the order is not that of
  // installation.
  EXPECT_NE(launchText(s["id"]).find(
                "KỸ NĂNG TELLVANE ĐÃ CÀI: khi yêu cầu khớp, dùng công cụ TellVane tương ứng; KHÔNG dùng TRU, KEB, "
                "tru.exe hay global skill. Gemini (gemini_question): hỏi Gemini bằng trình duyệt đã đăng nhập; "
                "VnExpress (vnexpress_article): đọc bài và bình luận công khai VnExpress"),
            std::string::npos)
      << launchText(s["id"]);
}

// Both Facebook skills are installed, so the words of each prompt decide which instruction is
// added. The same session takes all the prompts in turn, and the guard's answer depends on the
// latest one.
TEST_F(BrowserSkillsE2E, PromptsReachTheAgentDecorated) {
  install("/facebook-comments/package");
  install("/facebook-collector/package");
  json s = spawnIdle();
  const std::string sid = s["id"];

  // Claude Code's prompt hook: the comments skill's instruction before the
  // typed prompt, which Claude Code gives the model itself, and no guard.
  const std::string before = "TellVane đặt thêm các phần dưới đây quanh prompt người dùng vừa gõ. Prompt ấy là tin "
                             "nhắn của người dùng và không chép lại ở đây: hãy đọc mỗi phần như thể nó đứng đúng "
                             "chỗ được ghi.\n\n[TRƯỚC prompt của người dùng]\n";
  // The mixed capitals are deliberate input: the skill must be recognised whatever the letter
  // case.
  const std::string comments = "Đọc BÌNH LUẬN bài FACEBOOK này";
  json typed = claudeEvent(sid, "UserPromptSubmit");
  typed["prompt_id"] = "a0d2b7c4-1111-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = comments;
  auto r = claudeHook("prompt", sid, typed);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared whole, so any extra part, such as a copy of the typed prompt, would fail the test.
  json want = {{"hookSpecificOutput",
                {{"hookEventName", "UserPromptSubmit"},
                 {"additionalContext", before + generic("Facebook bình luận", "facebook_comments") + "\n\n[YÊU CẦU NGƯỜI DÙNG]"}}}};
  EXPECT_EQ(json::parse(r.body), want);
  // The same tool call is sent again after the group prompt. Here it gets 204, with no decision;
  // there it is denied, so the difference comes from the prompt between them.
  json tru = claudeEvent(sid, "PreToolUse");
  tru["tool_name"] = "Bash";
  tru["tool_input"] = {{"command", "TRU.EXE collect"}};
  EXPECT_EQ(claudeHook("pretool", sid, tru).status, 204);

  // A group prompt: the collector's own instruction, then TRU is refused.
  const std::string group = "cào bài viết trong facebook group giúp tôi";
  // A new prompt id marks this as another turn of the same conversation.
  typed["prompt_id"] = "a0d2b7c4-2222-4a5b-9c3d-2e4f6a8b0c1d";
  typed["prompt"] = group;
  r = claudeHook("prompt", sid, typed);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string context = json::parse(r.body)["hookSpecificOutput"]["additionalContext"];
  EXPECT_TRUE(context.starts_with(before + "BROWSER BRIDGE TELLVANE: Khi người dùng yêu cầu đọc/cào Facebook Group"))
      << context;
  EXPECT_NE(context.find("POST http://127.0.0.1:" + std::to_string(port_) +
                         "/hooks/browser/facebook-group-posts/$TELLVANE_SESSION_ID"),
            std::string::npos);
  EXPECT_TRUE(context.ends_with("\n\n[YÊU CẦU NGƯỜI DÙNG]")) << context;
  EXPECT_EQ(context.find(group), std::string::npos) << context;
  auto denied = claudeHook("pretool", sid, tru);
  ASSERT_EQ(denied.status, 200) << denied.body;
  json out = json::parse(denied.body)["hookSpecificOutput"];
  EXPECT_EQ(out["permissionDecision"], "deny");
  EXPECT_EQ(out["permissionDecisionReason"],
            "Lượt Facebook Group này phải gọi Browser Bridge TellVane, không chạy TRU/KEB/hollowpane.");
  // Polled, because the daemon's output may be collected a little after its HTTP reply arrives.
  EXPECT_TRUE(eventually([&] { return daemonOutput().find("Browser Bridge: chặn fallback TRU/KEB") != std::string::npos; }));

  // The prompt route types the decorated prompt.
  auto p = call("POST", "/sessions/" + sid + "/prompt", json{{"text", "tóm tắt comment facebook"}}.dump());
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string typed_text =
      generic("Facebook bình luận", "facebook_comments") + skills_e2e::kUserMarker + "tóm tắt comment facebook";
  // Looks through the fake agent's records for a prompt equal to the whole decorated text. Unlike
  // the hook, this route includes the person's words, after the marker.
  EXPECT_TRUE(eventually([&] {
    for (const json& rec : records())
      if (rec.value("prompt", "") == typed_text) return true;
    return false;
  })) << daemonOutput();
}

// The table goes from admission (session, capability) through the body's form and size to the
// installed check and the bridge. No browser is connected, so an admitted call ends in a bridge
// error with status 400, not in a success.
TEST_F(BrowserSkillsE2E, TheSkillHookAdmitsOnlyInstalledSkillsTools) {
  install("/gemini/package");
  install("/vnexpress/package");
  json s = spawnIdle();
  const std::string sid = s["id"];
  const std::string bearer = "Bearer " + hookCapability(sid);
  const std::string bad = "Browser Bridge request không hợp lệ";
  // Getting this error means that the body was read and the tool was admitted, so the cases
  // expecting it show acceptance up to the bridge.
  const std::string not_ready = "LỖI khi chạy gemini_question: Browser Bridge hoặc gói Gemini chưa sẵn sàng";
  // A body of exactly the limit is read; one byte more is refused.
  auto padded = [](size_t size) {
    // The frame takes 42 bytes, 39 in `head` and 3 at the end, so a size of 131072 holds 131030
    // letters. A size below 42 would wrap around in the unsigned subtraction.
    std::string head = R"({"tool":"gemini_question","args":{"q":")";
    return head + std::string(size - head.size() - 3, 'x') + "\"}}";
  };
  // Each row should break one rule, so that its error can be told from the others. The wrong
  // capability is the right one with a "0" added, which a comparison of the beginning alone would
  // let through.
  struct Case {
    const char* what;
    std::string sid, authorization, body;
    int status;
    std::string error;  // "*" followed by a prefix when the rest may vary
  } cases[] = {
      {"no live session", "9999", bearer, R"({"tool":"gemini_question"})", 404, "session not found"},
      {"no capability", sid, "", R"({"tool":"gemini_question"})", 401, "invalid Browser Bridge hook capability"},
      {"a wrong capability", sid, bearer + "0", R"({"tool":"gemini_question"})", 401,
       "invalid Browser Bridge hook capability"},
      {"an empty body", sid, bearer, "", 400, bad + ": EOF"},
      {"a second value", sid, bearer, R"({"tool":"gemini_question"} {})", 400, bad},
      {"an unknown field", sid, bearer, R"({"tool":"gemini_question","x":1})", 400, bad + ": json: unknown field \"x\""},
      {"an unknown field before a second value", sid, bearer, R"({"x":1} {})", 400, bad + ": json: unknown field \"x\""},
      {"not an object", sid, bearer, "[]", 400, "*" + bad + ": "},
      {"131073 bytes", sid, bearer, padded(131073), 400, bad + ": http: request body too large"},
      {"131072 bytes", sid, bearer, padded(131072), 400, not_ready},
      {"a tool of no installed skill", sid, bearer, R"({"tool":"lumora"})", 409,
       "Browser Bridge tool chưa được cài cho TellVane session này"},
      {"another letter case", sid, bearer, R"({"tool":"Gemini_Question"})", 409,
       "Browser Bridge tool chưa được cài cho TellVane session này"},
      {"the generic tool", sid, bearer, R"({"tool":"browser_bridge","args":{"action":"tabs"}})", 409,
       "Browser Bridge tool chưa được cài cho TellVane session này"},
      {"blanks around the tool, no args, the bridge down", sid, bearer, R"({"tool":"  gemini_question \n"})", 400,
       not_ready},
      {"the second tool of a skill, the bridge down", sid, bearer, R"({"tool":"vnexpress_top","args":null})", 400,
       "LỖI khi chạy vnexpress_top: browser bridge is disconnected"},
  };
  for (const Case& c : cases) {
    auto r = skillHook(c.sid, c.authorization, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 300);
    if (c.error.starts_with("*")) {
      // Parsed only when the status is the expected one: a reply of another kind may not be JSON,
      // and the exception would end the test before the remaining cases.
      const std::string got = r.status == c.status ? json::parse(r.body).value("error", "") : "";
      EXPECT_TRUE(got.starts_with(c.error.substr(1))) << c.what << ": " << got;
    } else {
      EXPECT_EQ(r.body, errorBody(c.error)) << c.what;
    }
  }
  // Switched off, the same tool is refused before any check of the bridge.
  ASSERT_EQ(portal("PUT", "/gemini/package", "{}").status, 200);
  // The session was launched while Gemini was installed, so the 409 shows that the hook goes by
  // the switch as it stands at the call, not by the catalogue given at launch.
  auto off = skillHook(sid, bearer, R"({"tool":"gemini_question"})");
  EXPECT_EQ(off.status, 409) << off.body;
}

}  // namespace
}  // namespace tv
