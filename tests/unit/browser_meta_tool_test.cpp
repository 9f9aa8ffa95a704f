// The META.ai tool: the settling of its two pairs of argument names and its
// limit, and its calls over a real hub whose link is a stand-in extension
// answering each action as the test scripts it (a tab list, the marking and
// reading page scripts, real input).
#include <deque>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/hub.h"
#include "browser/meta_tool.h"
#include "support/assert_ok.h"
#include "support/scripted_extension.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

using nlohmann::json;

namespace meta_test {

// The page script's step, named by the marker or answer it works on.
std::string pageStep(const std::string& source) {
  if (source.find("data-tellvane-meta-input\", \"1\"") != std::string::npos) return "input";
  if (source.find("data-tellvane-meta-send\", \"1\"") != std::string::npos) return "send";
  if (source.find("Meta AI response") != std::string::npos) return "read";
  return "other";
}

// Gives each recorded action a readable name, such as "js:read" for a page script that reads the
// answer, while other actions keep their own. The tests hand it to the extension's record to
// compare whole sequences.
std::string stepOf(const std::string& action, const json& args) {
  return action == "js" ? "js:" + pageStep(args.value("source", "")) : action;
}

// An unexpected success becomes "<ok: ...>", so a failed comparison shows the answer instead of
// asking a good result for its error.
std::string errorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

}  // namespace meta_test

// Covers the settling on its own, without a hub. Two names for one argument may both be given if
// they agree: 90 and 90 settle to 90, while 90 and 60 are refused. A null counts as not given. The
// limit runs from 10 to 240 with both ends allowed, and an explicit 0 is out of range, not a
// request for the default. A blank prompt is reported before a contradiction.
TEST(MetaPromptArgs, TheTwoNamesOfEachArgumentSettleIntoOneValue) {
  // An empty `error` means the arguments settle, and a leading "*" means only the start of the
  // message is compared. Without either name `chat_new` stays unset, which is kept apart from
  // false, and the limit is 120.
  struct Case {
    std::string args;
    std::string error;  // "" when settled
    std::optional<bool> chat_new = std::nullopt;
    int64_t limit = 120;
  } cases[] = {
      {R"({"prompt":"hi"})", ""},
      {R"({"prompt":"hi","chat_new":false})", "", false},
      {R"({"prompt":"hi","chat_moi":true})", "", true},
      {R"({"prompt":"hi","chat_new":true,"chat_moi":true})", "", true},
      {R"({"prompt":"hi","chat_new":true,"chat_moi":false})", "chat_new và chat_moi không được mâu thuẫn"},
      {R"({"prompt":"hi","chat_new":null,"chat_moi":false})", "", false},
      {R"({"prompt":"hi","han_giay":60})", "", std::nullopt, 60},
      {R"({"prompt":"hi","timeout_seconds":90,"han_giay":90})", "", std::nullopt, 90},
      {R"({"prompt":"hi","timeout_seconds":90,"han_giay":60})", "timeout_seconds và han_giay không được mâu thuẫn"},
      {R"({"prompt":"hi","timeout_seconds":10})", "", std::nullopt, 10},
      {R"({"prompt":"hi","timeout_seconds":240})", "", std::nullopt, 240},
      {R"({"prompt":"hi","timeout_seconds":5})", "timeout_seconds phải từ 10 đến 240"},
      {R"({"prompt":"hi","han_giay":300})", "timeout_seconds phải từ 10 đến 240"},
      {R"({"prompt":"hi","timeout_seconds":0})", "timeout_seconds phải từ 10 đến 240"},
      {R"({"prompt":"  \n"})", "meta_ai cần prompt"},
      {R"({"prompt":"  \n","chat_new":true,"chat_moi":false})", "meta_ai cần prompt"},
      {"null", "meta_ai cần prompt"},
      {R"({"prompt":"hi","han_giay":60.5})",
       "tham số meta_ai không đọc được: json: cannot unmarshal number into field han_giay of type int"},
      {R"({"prompt":"hi","chat_new":"true"})",
       "tham số meta_ai không đọc được: json: cannot unmarshal string into field chat_new of type bool"},
      {"{", "*tham số meta_ai không đọc được: "},
  };
  for (const Case& c : cases) {
    auto r = settleMetaPromptArgs(c.args);
    if (c.error.empty()) {
      // The assertion ends the test on a failure, because the lines below read through the result.
      ASSERT_OK(r) << c.args;
      EXPECT_EQ(r->chat_new, c.chat_new) << c.args;
      EXPECT_EQ(r->limit.count(), c.limit) << c.args;
    } else if (c.error.starts_with("*")) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(1))) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message(), c.error) << c.args;
    }
  }
  // Blanks count only when deciding whether there is a prompt; the prompt itself is handed on with
  // its surrounding blanks and line break.
  auto kept = settleMetaPromptArgs(R"({"prompt":"  vẫn thế \n"})");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->prompt, "  vẫn thế \n");
}

// Fixture of a hub with a scripted extension on its link. The members are built in this order
// because the hub needs the home folder and the extension needs the hub.
struct MetaPrompt : ::testing::Test {
  test::TempDir home;
  BridgeHub hub{home.path()};
  test::ScriptedExtension ext{hub};
  json tabs = json::array();
  bool input_found = true, send_found = true;
  std::deque<json> readings;  // the answer readings in turn; the last one repeats
  void SetUp() override {
    // The lambda reads the fixture's members at the time of each call, so a test can change the
    // tabs, flags or readings between two calls without installing a new answer.
    ext.answer = [this](const std::string& action, const json& a) -> BridgeResult {
      if (action == "list_tabs") return {json{{"tabs", tabs}}.dump(), ""};
      if (action == "tab_new") return {R"({"tab":{"id":31}})", ""};
      if (action == "tab_activate" || action == "real_type" || action == "real_click") return {"{}", ""};
      // The second field carries the error, so an action that the script does not know fails
      // instead of passing unnoticed.
      if (action != "js") return {"", "unknown action"};
      const std::string step = meta_test::pageStep(a.value("source", ""));
      json value;
      if (step == "input") value = input_found;
      if (step == "send") value = send_found;
      // A test that gets as far as reading must have filled `readings`, because front() needs an
      // element. The last one is never removed, so it can be read any number of times.
      if (step == "read") {
        value = readings.front();
        if (readings.size() > 1) readings.pop_front();
      }
      // The tab number is echoed from the request, with 0 when the request had none.
      return {json{{"tab_id", a.value("tab_id", 0)}, {"value", value}}.dump(), ""};
    };
  }
  // An index past the last recorded call throws and fails the test. The record runs on over all
  // calls of one test, so indexes do not start again.
  json calls(std::size_t i) { return ext.calls().at(i).second; }
  // Takes the arguments as an object but passes their text, so a tool call here goes through the
  // same settling of names as above.
  Result<std::string> call(const json& args) {
    return toolMetaPrompt(background(), hub, args.dump(), std::chrono::milliseconds(10));
  }
  static json reading(const std::string& text, json images = json::array()) {
    return json{{"text", text}, {"images", std::move(images)}};
  }
};

// Follows a whole run in a new tab, from the tab list to the finished answer, and checks the order
// and the arguments of the actions sent.
TEST_F(MetaPrompt, AGrowingAnswerIsTakenAfterThreeEqualReadingsInANewTab) {
  const json img = json::array({"https://cdn.example/a.jpg"});
  // The first "cũ" is read before sending and is the old answer; the second is that same answer
  // still on the page and must not be taken. Pictures count in the comparison, so the two plain
  // "Đang viết" do not add up with the later ones. The last three are equal once blanks are
  // trimmed, which ends the run: nine readings, eight of them after sending.
  readings = {reading("cũ"), reading("cũ"), reading(""), reading("Đang"), reading("Đang viết"), reading("Đang viết"),
              reading("Đang viết", img), reading("Đang viết", img), reading("  Đang viết\n", img)};
  auto r = call({{"prompt", " Xin chào "}});
  ASSERT_OK(r);
  // The members stand in alphabetical order because nlohmann::json sorts its keys, and the text
  // has lost the blanks of the last reading.
  EXPECT_EQ(*r, R"({"images":["https://cdn.example/a.jpg"],"source":"META.ai response","tab_id":31,"text":"Đang viết"})");
  auto seen = ext.actions(meta_test::stepOf);
  // The reading at position four comes before the typing. Without it the tool could not tell the
  // previous answer from the new one.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"list_tabs", "tab_new", "js:input", "js:read", "real_type", "js:send"}));
  EXPECT_EQ(seen[6], "real_click");
  EXPECT_EQ(seen.size(), 7u + 8u);  // every reading after sending, up to the third equal one
  EXPECT_EQ(calls(1), (json{{"url", "https://www.meta.ai/"}, {"active", true}}));
  // The prompt is typed with its outer blanks, into the element that the input script has marked.
  EXPECT_EQ(calls(4), (json{{"tab_id", 31}, {"selector", "[data-tellvane-meta-input='1']"}, {"text", " Xin chào "},
                                       {"human", true}, {"cps", 9}}));
  EXPECT_EQ(calls(6), (json{{"tab_id", 31}, {"selector", "[data-tellvane-meta-send='1']"}}));
}

// Walks through the choice of a tab and then through each control that can be missing, on one
// growing record of calls.
TEST_F(MetaPrompt, AnOpenTabIsReusedOnlyWhenAskedAndThePageMustOfferItsControls) {
  // This host only begins with the right text, so the tab must not count as META.ai even though it
  // is the active one.
  tabs = json::array({{{"id", 8}, {"url", "https://www.meta.ai.evil/"}, {"active", true}}});
  EXPECT_EQ(meta_test::errorOf(call({{"prompt", "p"}, {"chat_new", false}})),
            "không thấy tab META.ai; đặt chat_new=true để mở một tab mới");
  // With chat_new false and no fitting tab the tool stops after the list; it opens nothing by
  // itself.
  EXPECT_EQ(ext.actions(meta_test::stepOf), std::vector<std::string>{"list_tabs"});

  // The second tab has a path and is not active. It is still found, and is then brought to the
  // front.
  tabs.push_back({{"id", 9}, {"url", "https://www.meta.ai/prompt/1"}, {"active", false}});
  // "trước" serves as the reading before sending. The other one then repeats from the end of the
  // queue and supplies the three equal readings.
  readings = {reading("trước"), reading("không ảnh")};
  auto r = call({{"prompt", "p"}, {"chat_moi", false}});
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"images":[],"source":"META.ai response","tab_id":9,"text":"không ảnh"})");
  // Index 2 counts from the start of the test: the refused call's list, this call's list, then the
  // activation.
  EXPECT_EQ(ext.calls().at(2).first, "tab_activate");
  EXPECT_EQ(calls(2), (json{{"tab_id", 9}}));

  input_found = false;
  EXPECT_EQ(meta_test::errorOf(call({{"prompt", "p"}})),
            "không thấy ô nhập prompt trên www.meta.ai — kiểm tra tài khoản đăng nhập và giao diện English");
  // An answer without a value finds no input either.
  auto inner = ext.answer;
  // The wrapper changes the input step alone and passes the rest to `inner`, a copy of the old
  // answer. Calling ext.answer from inside it would call the wrapper again without end.
  ext.answer = [&](const std::string& action, const json& a) -> BridgeResult {
    if (action == "js" && meta_test::pageStep(a.value("source", "")) == "input") return {"{}", ""};
    return inner(action, a);
  };
  EXPECT_EQ(meta_test::errorOf(call({{"prompt", "p"}})),
            "không thấy ô nhập prompt trên www.meta.ai — kiểm tra tài khoản đăng nhập và giao diện English");
  ext.answer = inner;
  // The input must be found again, since the tool looks for it first and would otherwise never get
  // to the send button.
  input_found = true;
  send_found = false;
  EXPECT_EQ(meta_test::errorOf(call({{"prompt", "p"}})), "không thấy nút gửi META.ai");
  // The send button is still missing at this point, but the link's own error comes first and is
  // passed on unchanged.
  hub.Disconnect();
  EXPECT_EQ(meta_test::errorOf(call({{"prompt", "p"}})), "browser bridge is disconnected");
}

}  // namespace
}  // namespace tv::browser
