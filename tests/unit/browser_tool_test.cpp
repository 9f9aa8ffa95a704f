// The browser_bridge tool and the bridge helpers over a real hub whose link
// is a stand-in answering each command as the test scripts it, and the tool
// as the gateway offers and runs it for a session of a real project.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "browser/hub.h"
#include "browser/tool.h"
#include "daemon/browser_tools.h"
#include "llm_tools_fixture.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A link that records every command and answers it at once with what
// `answer` gives; with no answer the command waits.
struct ScriptedLink {
  // Held while a command is recorded and its answer worked out. last() and count() take it as
  // well, so neither reads the vector during a push.
  std::mutex mu;
  std::vector<BridgeCommand> sent;
  std::function<std::optional<BridgeResult>(const BridgeCommand&)> answer;
  BridgeConnectionPtr record = std::make_shared<BridgeConnection>();

  // The send function keeps this link and the hub by reference, so both must outlive the last
  // command sent through the record.
  explicit ScriptedLink(BridgeHub& hub) {
    record->send = [this, &hub](const BridgeCommand& c) {
      // The result is carried out of the locked block so that resolveResult runs without the
      // mutex. std::mutex is not recursive, so a hub that sent again from there on the same thread
      // would otherwise block on itself.
      std::optional<BridgeResult> r;
      {
        std::lock_guard<std::mutex> g(mu);
        sent.push_back(c);
        if (answer) r = answer(c);
      }
      if (r) hub.resolveResult(c.id, r->data, r->err);
      // This reports only that the command was handed over. A failure of the scripted extension
      // travels in r->err instead.
      return Error();
    };
    record->close = [] {};
  }
  // The same answer serves every later command until it is replaced. Both strings are copied into
  // the function, so temporaries may be passed.
  void reply(std::string data, std::string err = "") {
    answer = [data, err](const BridgeCommand&) { return BridgeResult{data, err}; };
  }
  BridgeCommand last() {
    std::lock_guard<std::mutex> g(mu);
    // With nothing sent this gives a blank command, so a test fails on its comparison instead of
    // calling back() on an empty vector.
    return sent.empty() ? BridgeCommand{} : sent.back();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return sent.size();
  }
};

// Members are built in the order they are declared: the hub needs the folder's path and the link
// needs the hub, so the three must keep this order.
struct BridgeToolTest : ::testing::Test {
  test::TempDir home;
  BridgeHub hub{home.path()};
  ScriptedLink link{hub};
  void SetUp() override { hub.attachConnection(link.record); }

  Result<std::string> tool(std::string_view args, const ProjectFile& files = {}) {
    return toolBrowserBridge(background(), hub, args, files);
  }
};

// A success is wrapped in "<ok: ...>", so an unexpected success cannot equal an expected error
// text and shows its content when the comparison fails.
std::string errorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

// "null" counts as arguments with no action, while "[1]" counts as undecodable. An action made of
// blanks is treated as missing.
TEST_F(BridgeToolTest, ArgumentsAreDecodedOrRefusedBeforeTheBrowserIsAsked) {
  // With an answer ready, a call that wrongly got through would succeed at once and be caught by
  // the assertion, not left waiting.
  link.reply(R"({"pong":true})");
  struct Case {
    std::string args, error;  // error: exact, or a prefix ending in ": "
  } cases[] = {
      {"not json", "tham số browser_bridge không đọc được: "},
      {"", "tham số browser_bridge không đọc được: "},
      {R"({"action":5})", "tham số browser_bridge không đọc được: "},
      {"[1]", "tham số browser_bridge không đọc được: "},
      {R"({"action":"   ","args":{}})", "browser_bridge thiếu action"},
      {R"({"args":{}})", "browser_bridge thiếu action"},
      {"null", "browser_bridge thiếu action"},
  };
  for (const Case& c : cases) {
    auto r = tool(c.args);
    ASSERT_FALSE(r) << c.args;
    // A trailing ": " in the expected text marks a prefix. What follows it is the detail of the
    // decoding error, which is not fixed here.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.args << ": " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error) << c.args;
  }
  EXPECT_EQ(link.count(), 0u);
}

// The arguments are forwarded as raw text. Key b stays ahead of a, whereas a round trip through
// nlohmann::json would sort them; the extra top-level key is dropped.
TEST_F(BridgeToolTest, TheActionGoesOutUntrimmedAndTheAnswerComesBackAsItArrived) {
  link.reply(R"({"tabs":[ {"id":4,"title":"<b>"} ]})");
  auto r = tool(R"({"action":"list_tabs","args":{"b":1,"a":[true]},"extra":"ignored"})");
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"tabs":[ {"id":4,"title":"<b>"} ]})");
  EXPECT_EQ(link.last().action, "list_tabs");
  EXPECT_EQ(link.last().args, R"({"b":1,"a":[true]})");

  link.reply("");
  // The blanks around ping survive and args need not be an object: 7 goes out as "7". Empty data
  // with an empty error is a success.
  auto spaced = tool(R"({"action":" ping ","args":7})");
  ASSERT_OK(spaced);
  EXPECT_EQ(*spaced, "");
  EXPECT_EQ(link.last().action, " ping ");
  EXPECT_EQ(link.last().args, "7");
}

TEST_F(BridgeToolTest, FailuresAreTheExtensionsTextTheBridgesOrTheContexts) {
  link.reply("", "tab 9 not found");
  EXPECT_EQ(errorOf(tool(R"({"action":"tab_state","args":{"tab_id":9}})")), "tab 9 not found");

  link.answer = nullptr;  // the extension never answers
  // The context's 200 ms run out well before the 15 seconds that browserBridgeTimeout gives
  // list_tabs, so the error has to come from the context.
  auto [ctx, stop] = withTimeout(background(), 200ms);
  auto late = toolBrowserBridge(ctx, hub, R"({"action":"list_tabs","args":{}})", {});
  ASSERT_FALSE(late);
  // The text is compared with the context's own error, which avoids fixing its wording; the next
  // check rules out that both are merely empty.
  EXPECT_EQ(late.error().message(), ctx->err().message());
  EXPECT_FALSE(late.error().message().empty());
  stop();

  hub.detachConnection(link.record);
  EXPECT_EQ(errorOf(tool(R"({"action":"ping","args":{}})")), "browser bridge is disconnected");
}

// Names are matched exactly. " screenshot" with its leading blank falls back to 15 seconds, and
// tab_record_status does not inherit the 300 seconds of the start and stop actions.
TEST(BridgeToolTimeouts, ByAction) {
  struct Case {
    const char* action;
    std::chrono::seconds limit;
  } cases[] = {{"screenshot", 60s},        {"chup_ca_trang", 60s}, {"tab_record_start", 300s},
               {"tab_record_stop", 300s},  {"list_tabs", 15s},     {"tab_record_status", 15s},
               {" screenshot", 15s},       {"js", 15s}};
  for (const Case& c : cases) EXPECT_EQ(browserBridgeTimeout(c.action), c.limit) << c.action;
}

TEST_F(BridgeToolTest, AStoppedRecordingTheHubHoldsGainsItsPath) {
  // The chunk has to come first: it gives the hub a recording under rec-1, the id that the
  // scripted stop answer then names.
  ASSERT_OK(hub.AppendRecordingChunk("rec-1", "video/webm", "abc"));
  link.reply(R"({"tab_id":3,"recording":false,"mime":"video/webm","id":"rec-1"})");
  auto r = tool(R"({"action":"tab_record_stop","args":{}})");
  ASSERT_OK(r);
  json j = json::parse(*r);
  // The empty default turns a missing path into a failed prefix check below; without it a lookup
  // of the absent key would throw or be undefined.
  std::string path = j.value("recording_path", "");
  EXPECT_TRUE(path.starts_with(home.join("browser-recordings") + "/")) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
  // An answer that gains a path is encoded anew, so its keys come out sorted, with id first. An
  // answer that gains nothing keeps its original text, as the next comparison shows.
  EXPECT_EQ(*r, encodeJSON(json{{"id", "rec-1"}, {"mime", "video/webm"}, {"recording", false},
                                {"recording_path", path}, {"tab_id", 3}}));
  // The recording is no longer open: the same answer again passes unchanged.
  const std::string again = R"({"tab_id":3,"recording":false,"mime":"video/webm","id":"rec-1"})";
  EXPECT_EQ(errorOf(tool(R"({"action":"tab_record_stop","args":{}})")), "<ok: " + again + ">");

  // No id, an empty id, an array and an empty text each give the tool nothing to look up, so the
  // answer must pass through byte for byte.
  for (std::string answer : {std::string(R"({"recording":false})"), std::string(R"({"id":"","recording":false})"),
                             std::string("[1]"), std::string("")}) {
    link.reply(answer);
    EXPECT_EQ(errorOf(tool(R"({"action":"tab_record_stop","args":{}})")), "<ok: " + answer + ">");
  }
}

TEST_F(BridgeToolTest, UploadedFilesAreProjectFilesSentAbsolute) {
  std::string root = home.join("proj");
  std::filesystem::create_directories(root + "/docs");
  std::ofstream(root + "/docs/a.png") << "png";
  // The resolver stands for the project: it receives the path as the call wrote it and yields the
  // absolute file under root or the reason for refusal.
  ProjectFile files = [&](std::string_view p) { return llm::workspaceFilePath(root, p); };
  link.reply(R"({"uploaded":1})");
  ASSERT_OK(tool(R"({"action":"upload","args":{"tab_id":1,"selector":"#f","files":["docs/a.png"]}})", files));
  // The whole object is compared, to show that replacing the file list leaves tab_id and selector
  // alone.
  EXPECT_EQ(json::parse(link.last().args), (json{{"tab_id", 1}, {"selector", "#f"}, {"files", {root + "/docs/a.png"}}}));
  link.reply(R"({"pasted":true})");
  // "./docs//a.png" must reach the extension as the same absolute path as "docs/a.png", without
  // the dot or the doubled slash.
  ASSERT_OK(tool(R"({"action":"paste","args":{"tab_id":1,"text":"x","files":["./docs//a.png"],"selector":"#f"}})", files));
  EXPECT_EQ(json::parse(link.last().args)["files"], json::array({root + "/docs/a.png"}));
  // Without files the arguments go out untouched.
  ASSERT_OK(tool(R"({"action":"paste","args":{"tab_id":1,"text":"x"}})", files));
  // This compares raw text and not parsed JSON, so even a harmless re-encoding of arguments
  // without files would fail.
  EXPECT_EQ(link.last().args, R"({"tab_id":1,"text":"x"})");

  // The link lies inside the project but points outside it. The path looks valid as text, so the
  // refusal must come from looking at the file itself.
  ASSERT_EQ(::symlink("/etc/passwd", (root + "/docs/link").c_str()), 0);
  std::filesystem::create_directories(root + "/.git");
  std::ofstream(root + "/.git/config") << "x";
  const std::string prefix(kBrowserUploadRefusal);
  // One bad entry refuses the whole call: the second case pairs a valid docs/a.png with a path
  // that climbs out, and nothing is sent. A bare string is not accepted as a list of one.
  struct Case {
    std::string files, reason;
  } cases[] = {
      {R"(["/etc/passwd"])", "đường dẫn phải tương đối trong Project"},
      {R"(["docs/a.png","../../etc/passwd"])", "đường dẫn vượt ngoài Project"},
      {R"([".git/config"])", "tệp này là vùng riêng tư hoặc tệp sinh tự động"},
      {R"(["docs/link"])", "không đọc qua symbolic link"},
      {R"(["docs"])", "đường dẫn không phải tệp thường"},
      {R"([7])", "files phải là danh sách đường dẫn tương đối trong Project"},
      {R"("docs/a.png")", "files phải là danh sách đường dẫn tương đối trong Project"},
  };
  size_t before = link.count();
  for (const Case& c : cases) {
    // Both actions that carry files go through the same refusals, so each case is run for upload
    // and for paste.
    for (const char* action : {"upload", "paste"}) {
      auto r = tool(std::string(R"({"action":")") + action + R"(","args":{"tab_id":1,"selector":"#f","files":)" +
                    c.files + "}}",
                    files);
      EXPECT_EQ(errorOf(r), prefix + c.reason) << action << " " << c.files;
    }
  }
  // Only the common prefix is checked for a file that does not exist; the reason after it is left
  // open.
  auto missing = tool(R"({"action":"upload","args":{"selector":"#f","files":["nope.png"]}})", files);
  EXPECT_TRUE(errorOf(missing).starts_with(prefix)) << errorOf(missing);
  // The count is unchanged after seven cases under two actions and the missing file, so none of
  // the refused calls reached the browser.
  EXPECT_EQ(link.count(), before);
}

TEST_F(BridgeToolTest, BridgeJSONAndGeminiJSDecodeTheAnswer) {
  link.reply("");
  // An empty answer is enough when the caller wants no value. With a destination it must decode as
  // JSON, and an empty text does not.
  EXPECT_OK(bridgeJSON(background(), hub, "keepalive", json::object()));
  json dest;
  EXPECT_FALSE(bridgeJSON(background(), hub, "keepalive", json::object(), &dest).ok());
  link.reply("", "boom");
  EXPECT_EQ(bridgeJSON(background(), hub, "keepalive", json::object(), &dest).message(), "boom");

  link.reply(R"({"tab_id":2,"value":{}})");
  // The old content shows that the value replaces the destination and is not merged into it:
  // {"before":1} must become {}.
  dest = json{{"before", 1}};
  ASSERT_OK(geminiJS(background(), hub, 2, "({})", &dest));
  EXPECT_EQ(dest, json::object());
  EXPECT_EQ(link.last().action, "js");
  EXPECT_EQ(json::parse(link.last().args), (json{{"tab_id", 2}, {"source", "({})"}}));

  link.reply(R"({"tab_id":2})");
  // A missing value is an error only when the caller asked for one; with a null destination the
  // same answer succeeds.
  EXPECT_EQ(geminiJS(background(), hub, 2, "x", &dest).message(), "Gemini JavaScript returned no value");
  EXPECT_OK(geminiJS(background(), hub, 2, "x", nullptr));
  link.reply(R"({"tab_id":2,"value":null})");
  // A value that is present but null counts as success and leaves the destination as it was,
  // unlike a value that is absent.
  dest = json{{"kept", true}};
  ASSERT_OK(geminiJS(background(), hub, 2, "null", &dest));
  EXPECT_EQ(dest, (json{{"kept", true}}));
  link.reply(R"({"tab_id":2,"value":[1,"a"]})");
  ASSERT_OK(geminiJS(background(), hub, 2, "[1,'a']", &dest));
  EXPECT_EQ(dest, json::array({1, "a"}));
}

// ---- The tool as the gateway runs it.

struct GatewayBridgeTool : ::testing::Test, llm::tools_kit::LlmToolsKit {
  // The kit is a base class and is built before these members, so home_ is already usable in this
  // initializer.
  std::shared_ptr<BridgeHub> hub = std::make_shared<BridgeHub>(home_.join("bridge"));
  ScriptedLink link{*hub};
  GatewayBridgeTool() {
    std::filesystem::create_directories(home_.join("bridge"));
    usePackages({daemon::browserBridgePackageTool(hub)});
  }
  // Keeps the order in which the tools are offered, since the tests compare the list as a whole
  // and not as a set.
  std::vector<std::string> offered(const std::string& sid) {
    std::vector<std::string> out;
    for (const llm::Tool& t : tools_->toolsForSession(sid)) out.push_back(t.name);
    return out;
  }
};

TEST_F(GatewayBridgeTool, OfferedAfterTheAgentsOwnOnlyWhileTheLinkIsUp) {
  EXPECT_EQ(offered("0001"), llm::tools_kit::kToolsTableNames);
  hub->attachConnection(link.record);
  auto names = llm::tools_kit::kToolsTableNames;
  names.push_back("browser_bridge");
  EXPECT_EQ(offered("0001"), names);
  // back() is the bridge because package tools come after the agent's own, as the comparison above
  // has just established.
  const llm::Tool t = tools_->toolsForSession("0001").back();
  EXPECT_TRUE(t.desc.starts_with("Điều khiển Chromium đã ghép với TellVane. Gửi {action,args}."));
  EXPECT_EQ(json::parse(t.schema)["required"], json::array({"action", "args"}));
  hub->detachConnection(link.record);
  // The tool is not registered again between the three lists, so its presence follows the link at
  // the moment the list is asked for.
  EXPECT_EQ(offered("0001"), llm::tools_kit::kToolsTableNames);
}

TEST_F(GatewayBridgeTool, RunsWithoutASecondCheckAndItsTextIsNeverCut) {
  // Not connected: the call still reaches the hub, which answers for itself.
  auto down = run("0001", "browser_bridge", R"({"action":"ping","args":{}})");
  EXPECT_TRUE(down.is_error);
  EXPECT_EQ(down.content, "LỖI khi chạy browser_bridge: browser bridge is disconnected");

  hub->attachConnection(link.record);
  // The answer is 9,011 bytes: nine before the run of x, 9,000 of them and two after. It must come
  // back whole.
  const std::string big = R"({"text":")" + std::string(9000, 'x') + R"("})";
  link.reply(big);
  auto r = run("0001", "browser_bridge", R"({"action":"read_text","args":{"tab_id":1}})");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, big);
  EXPECT_EQ(r.id, "call-7");

  // The name is the real one plus a letter, so a match by prefix would wrongly run the bridge.
  auto unknown = run("0001", "browser_bridges", "{}");
  EXPECT_TRUE(unknown.is_error);
  // The reply names the agent's own rows; the package tools are not in it.
  EXPECT_TRUE(unknown.content.ends_with(", memory_complete.")) << unknown.content;
  // The dot belongs to the search: a reply that quotes the unknown name holds "browser_bridges",
  // which would match a search without it.
  EXPECT_EQ(unknown.content.find("browser_bridge."), std::string::npos) << unknown.content;
}

TEST_F(GatewayBridgeTool, UploadsComeFromTheSessionsProjectOnly) {
  hub->attachConnection(link.record);
  link.reply(R"({"uploaded":1})");
  // The session id selects the project. 0002 is made live in one here, while 0009 below has none
  // and is refused before its path matters.
  std::string root = liveInProject("0002");
  std::ofstream(root + "/a.txt") << "a";
  auto ok = run("0002", "browser_bridge", R"({"action":"upload","args":{"tab_id":1,"selector":"#f","files":["a.txt"]}})");
  ASSERT_FALSE(ok.is_error) << ok.content;
  EXPECT_EQ(ok.content, R"({"uploaded":1})");
  EXPECT_EQ(json::parse(link.last().args)["files"], json::array({root + "/a.txt"}));

  size_t before = link.count();
  auto outside = run("0002", "browser_bridge", R"({"action":"upload","args":{"selector":"#f","files":["/etc/hostname"]}})");
  // Two layers show in the text: the gateway puts the name of the failed tool in front, and the
  // upload refusal with its reason follows.
  EXPECT_EQ(outside.content,
            "LỖI khi chạy browser_bridge: browser_bridge chỉ tải lên tệp trong Project: đường dẫn phải tương đối "
            "trong Project");
  auto no_project = run("0009", "browser_bridge", R"({"action":"paste","args":{"selector":"#f","files":["a.txt"]}})");
  EXPECT_EQ(no_project.content,
            "LỖI khi chạy browser_bridge: browser_bridge chỉ tải lên tệp trong Project: session không còn chạy hoặc "
            "chưa có Project");
  EXPECT_EQ(link.count(), before);
}

TEST_F(GatewayBridgeTool, APackageToolWithACheckIsAskedAgainBeforeItRuns) {
  bool ready = true;
  int runs = 0;
  llm::PackageTool checked;
  checked.tool = {"web_tool", "d", ""};
  // The check reads the flag by reference, so flipping ready later changes its answer without
  // registering the tool again.
  checked.available = [&] { return ready; };
  checked.not_ready = "web_tool chưa sẵn sàng";
  checked.run = [&](const Ctx&, const llm::GatewayTools&, std::string_view, std::string_view) -> Result<std::string> {
    ++runs;
    return std::string("ran");
  };
  usePackages({daemon::browserBridgePackageTool(hub), checked});
  auto names = llm::tools_kit::kToolsTableNames;
  names.push_back("web_tool");
  EXPECT_EQ(offered("0001"), names);  // the bridge is down, the other is up
  EXPECT_EQ(run("0001", "web_tool").content, "ran");
  ready = false;
  auto r = run("0001", "web_tool");
  EXPECT_TRUE(r.is_error);
  // A tool that is not ready answers with its own sentence alone, without the "LỖI khi chạy"
  // prefix that a failed run gets.
  EXPECT_EQ(r.content, "web_tool chưa sẵn sàng");
  // Only the first call counted: the second was stopped by the check before it reached run.
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tv::browser
