// The Gemini question tool: the answer taken from a captured stream, the
// split grants under a test clock, and the tool's calls over a real hub
// whose link is a stand-in extension answering each action as the test
// scripts it (tab lists, page expressions, real input).
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/gemini_tool.h"
#include "browser/hub.h"
#include "support/assert_ok.h"
#include "support/scripted_extension.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

using nlohmann::json;

namespace gemini_test {

// One "wrb.fr" frame line whose payload carries `text` at the answer's place.
std::string frameLine(const std::string& text) {
  // The text sits at payload[4][0][1][0]: index 4 holds the candidates, and each candidate is an
  // id followed by a list whose first item is the text.
  json payload = json::array({nullptr, nullptr, nullptr, nullptr, json::array({json::array({"rc_1", json::array({text})})})});
  // The payload goes in as a string, so it is JSON inside JSON and has to be parsed a second time.
  // dump() without an indent writes no line breaks, which keeps the frame on one line.
  return json::array({json::array({"wrb.fr", nullptr, payload.dump()})}).dump();
}

// The page expression's step, named by what it holds.
std::string pageStep(const std::string& source) {
  // The first match decides, so a script holding two of these fragments takes the earlier name.
  // Visibility needs the whole source to match, the others just a fragment. When a page script in
  // the tool is reworded, its fragment here must follow.
  if (source == "document.visibilityState") return "visibility";
  if (source.find("__tlvnGeminiNet) return") != std::string::npos) return "capture";
  if (source.find("model-response\").length") != std::string::npos) return "baseline";
  if (source.find("insertText") != std::string::npos) return "send";
  if (source.find("I prefer") != std::string::npos) return "poll";
  if (source.find("Download full size image") != std::string::npos) return "download";
  if (source.find("selectAll") != std::string::npos) return "clear";
  return "other";
}

// An action's name; a page expression's is "js:" and its step.
std::string stepOf(const std::string& action, const json& args) {
  return action == "js" ? "js:" + pageStep(args.value("source", "")) : action;
}

// Gives a success a text of its own, so a test expecting an error shows the unexpected result when
// it fails.
std::string errorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

}  // namespace gemini_test

TEST(GeminiStream, TheAnswerIsTheLastCandidateOfTheStreamsFrames) {
  using gemini_test::frameLine;
  // Two ways for a payload to hold no answer: here index 4 exists but lists no candidates, and in
  // the next one the array ends before index 4.
  const std::string no_text_payload = json::array({nullptr, nullptr, nullptr, nullptr, json::array()}).dump();
  const std::string short_payload = json::array({1, 2, 3}).dump();
  // The stream is read line by line, and what is no array of frames is passed over: the ")]}'"
  // prefix, bare numbers like 12, objects, strings and broken JSON. A frame counts only with the
  // tag "wrb.fr" and a payload that leads to a string. The last such text wins, so a later frame
  // without one does not erase "một".
  struct Case {
    const char* what;
    std::string raw, want;
  } cases[] = {
      {"the last of two candidates, trimmed", ")]}'\n\n12\n" + frameLine("đầu") + "\n34\n" + frameLine("  **cuối**\n ") + "\n",
       "**cuối**"},
      {"a later frame without text keeps the earlier one",
       frameLine("một") + "\n" + json::array({json::array({"wrb.fr", nullptr, no_text_payload})}).dump(), "một"},
      {"frames without text at the expected place",
       json::array({json::array({"wrb.fr", nullptr, no_text_payload}), json::array({"wrb.fr", nullptr, short_payload}),
                    json::array({"wrb.fr", nullptr, ""}), json::array({"di", 1, frameLine("x")}),
                    json::array({"wrb.fr", nullptr})})
           .dump(),
       ""},
      {"a text that is no string",
       json::array({json::array(
                        {"wrb.fr", nullptr,
                         json::array({0, 0, 0, 0, json::array({json::array({"rc", json::array({7})})})}).dump()})})
           .dump(),
       ""},
      {"lines that are no arrays", "{\"wrb.fr\":1}\n\"" + frameLine("x") + "\"\n[broken\n", ""},
      {"several frames on one line", json::array({json::array({"wrb.fr", nullptr, json::parse(frameLine("a"))[0][2]}),
                                                  json::array({"wrb.fr", nullptr, json::parse(frameLine("b"))[0][2]})})
                                         .dump(),
       "b"},
      {"an empty stream", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(geminiMarkdownFromStream(c.raw), c.want) << c.what;
}

TEST(GeminiGrants, GrantsLiveTwoHoursAndTheSweepAndLookupRemoveExpiredOnes) {
  // The clock lambda below captures now by reference, so assigning to it moves the time for the
  // grants already made.
  Time now = Time::fromUnix(1'800'000'000);
  GeminiAutomation gemini(8123, secureRandom, [&] { return now; });
  auto a = gemini.prepare();
  ASSERT_OK(a);
  auto b = gemini.prepare();
  ASSERT_OK(b);
  EXPECT_NE(a->token, b->token);
  for (const auto& p : {*a, *b}) {
    // 32 lowercase hex digits stand for 16 random bytes. The token forms the last part of the url,
    // which is how an opened tab can later be matched to its grant.
    EXPECT_EQ(p.token.size(), 32u);
    EXPECT_EQ(p.token.find_first_not_of("0123456789abcdef"), std::string::npos) << p.token;
    EXPECT_EQ(p.url, "http://127.0.0.1:8123/browser-automation/gemini/wait/" + p.token);
    EXPECT_EQ(p.instruction, kGeminiSplitInstruction);
    ASSERT_TRUE(gemini.lookup(p.token));
  }
  gemini.setTab(a->token, 41);
  // The tab is stored with the grant, so a fresh lookup sees it.
  EXPECT_EQ(gemini.lookup(a->token)->tab_id, 41);
  EXPECT_FALSE(gemini.lookup("0123"));

  // Exactly two hours on the grant is still valid; a second more is not, and
  // the lookup removes it (a later clock going back finds nothing).
  now = now.add(std::chrono::seconds(7200));
  EXPECT_TRUE(gemini.lookup(a->token));
  const Time late = now.add(std::chrono::seconds(1));
  now = late;
  EXPECT_FALSE(gemini.lookup(a->token));
  // Back at the start the grant would be valid again if it were still stored. That it isn't found
  // proves the late lookup deleted it and did not merely refuse it.
  now = Time::fromUnix(1'800'000'000);
  EXPECT_FALSE(gemini.lookup(a->token));
  // A later prepare sweeps the other expired grant too.
  EXPECT_TRUE(gemini.lookup(b->token));
  now = late;
  // The new grant itself is not needed; the call is made for the sweep that comes with it.
  ASSERT_OK(gemini.prepare());
  now = Time::fromUnix(1'800'000'000);
  EXPECT_FALSE(gemini.lookup(b->token));

  // When the random source fails, prepare gives back that error unchanged, and no grant with a
  // weak or empty token comes out.
  GeminiAutomation broken(8123, [](unsigned char*, size_t) { return Error("getrandom: no entropy"); });
  auto failed = broken.prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "getrandom: no entropy");
}

// The page is scripted by plain members that a test changes between calls. Unlike a real page it
// keeps no state of its own: it doesn't check that a question was typed before it hands out an
// answer.
struct GeminiQuestion : ::testing::Test {
  test::TempDir home;
  BridgeHub hub{home.path()};
  test::ScriptedExtension ext{hub};
  GeminiAutomation gemini{8123};
  json tabs = json::array();
  std::string visibility = "visible";
  int polls_pending = 0;  // polls that answer not done before the answer
  // raw is empty, so by default the answer has to come from the page's text. A test fills raw to
  // offer a captured stream as well.
  json answer = {{"done", true}, {"text", "Trả lời từ trang\n"}, {"raw", ""}};
  // The first value paces the polling and the second limits the wait. A full minute keeps a slow
  // machine from running into the timeout where none is expected.
  GeminiPacing fast{std::chrono::milliseconds(10), std::chrono::milliseconds(60000)};

  void SetUp() override {
    ext.answer = [this](const std::string& action, const json& a) -> BridgeResult {
      if (action == "list_tabs") return {json{{"tabs", tabs}}.dump(), ""};
      if (action == "tab_new") return {R"({"tab":{"id":90}})", ""};
      if (action == "tab_activate" || action == "open_url" || action == "real_move" || action == "real_type" ||
          action == "real_click")
        return {"{}", ""};
      if (action != "js") return {"", "unknown action"};
      const std::string step = gemini_test::pageStep(a.value("source", ""));
      // Stays null for a script that pageStep calls "other".
      json value;
      if (step == "visibility") value = visibility;
      if (step == "capture") value = "installed";
      // The page claims two answers from before the question. The tool asks for this count before
      // sending, so that an old answer can be told from the new one.
      if (step == "baseline") value = 2;
      if (step == "send" || step == "clear" || step == "download") value = true;
      // The counter drops with each poll: starting at 2, the first two polls answer not done and
      // the third gives the answer. Later polls find it below zero and give the answer too.
      if (step == "poll") value = polls_pending-- > 0 ? json{{"done", false}} : answer;
      return {json{{"tab_id", a.value("tab_id", 0)}, {"value", value}}.dump(), ""};
    };
  }
  // The arguments of the action at that place, counted from the last clear(). A missing action
  // throws and fails the test.
  json calls(std::size_t i) { return ext.calls().at(i).second; }
  Result<std::string> call(const json& args) {
    return toolGeminiQuestion(background(), background(), hub, &gemini, args.dump(), fast);
  }
};

TEST_F(GeminiQuestion, ArgumentsAreCheckedBeforeAnyBrowserStep) {
  // The arguments are raw text, since some cases are no objects. A JSON null counts as no
  // arguments and so fails on the action. " ASK " gets as far as the question check, which shows
  // that actions are trimmed and case is folded, and that the question is checked before the mode.
  struct Case {
    std::string args, error;
  } cases[] = {
      {"[1]", "tham số gemini_question không đọc được: json: cannot unmarshal array into arguments"},
      {R"({"action":"ask","question":7})",
       "tham số gemini_question không đọc được: json: cannot unmarshal number into field question of type string"},
      {R"({"action":"ask","question":"q","download_image":"yes"})",
       "tham số gemini_question không đọc được: json: cannot unmarshal string into field download_image of type bool"},
      {"null", "gemini_question chỉ có action prepare_split hoặc ask"},
      {R"({"action":"hoi"})", "gemini_question chỉ có action prepare_split hoặc ask"},
      {R"({"action":" ASK ","question":"   "})", "gemini_question cần question"},
      {R"({"action":"ask","question":"q"})", "trước khi hỏi Gemini phải hỏi người dùng chọn mode takeover hoặc split"},
      {R"({"action":"ask","question":"q","mode":"both"})",
       "trước khi hỏi Gemini phải hỏi người dùng chọn mode takeover hoặc split"},
  };
  for (const Case& c : cases) EXPECT_EQ(gemini_test::errorOf(toolGeminiQuestion(background(), background(), hub, &gemini, c.args, fast)), c.error) << c.args;
  EXPECT_TRUE(ext.actions(gemini_test::stepOf).empty());
  // Without a GeminiAutomation there is nowhere to keep a grant, so preparing a split is refused
  // with an error.
  EXPECT_EQ(gemini_test::errorOf(toolGeminiQuestion(background(), background(), hub, nullptr,
                                                    R"({"action":"prepare_split"})", fast)),
            "Gemini automation is unavailable");

  auto prepared = call({{"action", " Prepare_Split "}, {"question", "ignored"}});
  ASSERT_OK(prepared);
  // An ordinary json object sorts its keys and would report instruction, token, url. The ordered
  // kind keeps them as the tool wrote them.
  const auto p = nlohmann::ordered_json::parse(*prepared);
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "url", "instruction"}));
  EXPECT_EQ(p["url"], "http://127.0.0.1:8123/browser-automation/gemini/wait/" + p["token"].get<std::string>());
  // Preparing a split only creates the grant. The link is left for the user to open, so the
  // browser is not touched.
  EXPECT_TRUE(ext.actions(gemini_test::stepOf).empty());
}

TEST_F(GeminiQuestion, ASplitQuestionFindsTheOpenedLinkBindsItsTabAndReusesIt) {
  auto prepared = gemini.prepare();
  ASSERT_OK(prepared);
  // Mode and token carry blanks that must be trimmed away. Those around the question must survive,
  // as is checked further down.
  const json ask = {{"action", "ask"}, {"mode", " SPLIT "}, {"split_token", "  " + prepared->token + "\n"}, {"question", "  câu hỏi "}};
  tabs = json::array({{{"id", 5}, {"url", "https://example.com/"}, {"active", true}}});
  // The grant is valid but no tab shows its link. This error differs from the one for an unknown
  // token below, because the user has to do something else: open the link, not ask for a new one.
  EXPECT_EQ(gemini_test::errorOf(call(ask)),
            "không thấy tab mở từ split_token; người dùng phải mở đúng link prepare_split trong split-screen");
  EXPECT_EQ(gemini_test::errorOf(call({{"action", "ask"}, {"mode", "split"}, {"split_token", "abc"}, {"question", "q"}})),
            "split_token không hợp lệ hoặc đã hết hạn; gọi prepare_split rồi yêu cầu người dùng mở link split trước");

  // The user opened the link: the first tab carrying the token is taken.
  tabs.push_back({{"id", 11}, {"url", prepared->url}, {"active", false}});
  tabs.push_back({{"id", 12}, {"url", prepared->url}, {"active", false}});
  // Starts the record afresh, so that calls(1) and calls(5) count from the next question.
  ext.clear();
  auto first = call(ask);
  ASSERT_OK(first);
  EXPECT_EQ(*first, R"({"image_download_requested":false,"source":"DOM","tab_id":11,"text":"Trả lời từ trang\n"})");
  // The waiting page is replaced by Gemini in the same tab, which keeps it in the user's split
  // view. Visibility is checked before anything is installed or sent, and no tab_activate appears.
  EXPECT_EQ(ext.actions(gemini_test::stepOf), (std::vector<std::string>{"list_tabs", "open_url", "js:visibility", "js:capture",
                                                     "js:baseline", "js:send", "js:poll"}));
  EXPECT_EQ(calls(1), (json{{"tab_id", 11}, {"url", "https://gemini.google.com/app"}}));
  // The question goes into the page as it was given, as a JSON string.
  EXPECT_NE(calls(5)["source"].get<std::string>().find(R"(insertText", false, "  câu hỏi ");)"),
            std::string::npos);
  // The tab found through the link is now stored with the grant. After open_url a real tab no
  // longer carries the token in its url, so a later question depends on this id.
  EXPECT_EQ(gemini.lookup(prepared->token)->tab_id, 11);

  // The second question goes straight to the bound tab, without navigating,
  // and takes the captured stream's answer; nothing brings another tab back.
  answer["raw"] = gemini_test::frameLine("Trả lời từ luồng");
  polls_pending = 2;
  ext.clear();
  auto second = call(ask);
  ASSERT_OK(second);
  EXPECT_EQ(*second, R"({"image_download_requested":false,"source":"luồng-mạng","tab_id":11,"text":"Trả lời từ luồng"})");
  // Two pending polls make three in all. The missing open_url matters: navigating again would
  // throw away the conversation of the first question.
  EXPECT_EQ(ext.actions(gemini_test::stepOf), (std::vector<std::string>{"list_tabs", "js:visibility", "js:capture", "js:baseline",
                                                     "js:send", "js:poll", "js:poll", "js:poll"}));

  // In the background the split tab is refused, and the grant stays.
  visibility = "hidden";
  EXPECT_EQ(gemini_test::errorOf(call(ask)), "tab Gemini split đang ẩn; giữ khung split hiện trên màn hình rồi thử lại");
  // The user can bring the split back into view and ask again with the same token.
  EXPECT_TRUE(gemini.lookup(prepared->token));
}

TEST_F(GeminiQuestion, TakeoverTypesWithRealInputAndGivesTheFrontBack) {
  // A Gemini tab in the background: it is brought forward, the question is
  // typed and sent with real input, and the earlier tab comes back.
  tabs = json::array({{{"id", 3}, {"url", "https://gemini.google.com.evil/app"}, {"active", false}},
                      {{"id", 4}, {"url", "https://gemini.google.com/app/abc"}, {"active", false}},
                      {{"id", 6}, {"url", "https://example.com/"}, {"active", true}}});
  auto r = call({{"action", "ask"}, {"mode", "takeover"}, {"question", "hỏi"}, {"download_image", true}});
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"image_download_requested":true,"source":"DOM","tab_id":4,"text":"Trả lời từ trang\n"})");
  // The composer is cleared before typing, so a leftover draft doesn't become part of the
  // question. The download is requested after the answer is complete and while the Gemini tab is
  // still in front; the switch back comes last.
  EXPECT_EQ(ext.actions(gemini_test::stepOf),
            (std::vector<std::string>{"list_tabs", "tab_activate", "js:capture", "js:baseline", "js:clear", "real_move",
                                      "real_type", "real_click", "js:poll", "js:download", "tab_activate"}));
  EXPECT_EQ(calls(1), (json{{"tab_id", 4}}));
  // The text goes to the composer of tab 4 at the typing pace given here. The indexes 6, 7 and 10
  // follow the list of steps above.
  EXPECT_EQ(calls(6), (json{{"tab_id", 4}, {"selector", "div.ql-editor[role=textbox]"}, {"text", "hỏi"},
                                       {"human", true}, {"cps", 9}}));
  EXPECT_EQ(calls(7), (json{{"tab_id", 4}, {"selector", "[aria-label=\"Send message\"]"}}));
  // Tab 6 was the active one when the tabs were listed, so it is the one brought back.
  EXPECT_EQ(calls(10), (json{{"tab_id", 6}}));

  // The Gemini tab was the one in front already: nothing is switched back.
  tabs = json::array({{{"id", 6}, {"url", "https://example.com/"}, {"active", false}},
                      {{"id", 4}, {"url", "https://gemini.google.com/app"}, {"active", true}}});
  ext.clear();
  ASSERT_OK(call({{"action", "ask"}, {"mode", "takeover"}, {"question", "hỏi"}}));
  auto front = ext.actions(gemini_test::stepOf);
  // The single activation is the one at the start, which happens even though the tab is in front
  // already.
  EXPECT_EQ(std::count(front.begin(), front.end(), "tab_activate"), 1);
  EXPECT_EQ(front.back(), "js:poll");

  // No Gemini tab: a new one opens in front; a failed answer brings nothing
  // back.
  tabs = json::array({{{"id", 6}, {"url", "https://example.com/"}, {"active", true}}});
  answer = json{{"done", true}};
  // The handler in use is copied into the new one, which answers polls with an error and passes
  // the rest on. Calling ext.answer by name inside would make it call itself without end.
  ext.answer = [inner = ext.answer](const std::string& action, const json& a) -> BridgeResult {
    if (action == "js" && gemini_test::pageStep(a.value("source", "")) == "poll") return {"", "js result exceeds 256 KiB"};
    return inner(action, a);
  };
  ext.clear();
  EXPECT_EQ(gemini_test::errorOf(call({{"action", "ask"}, {"mode", "takeover"}, {"question", "hỏi"}})),
            "js result exceeds 256 KiB");
  auto seen = ext.actions(gemini_test::stepOf);
  EXPECT_EQ(seen[1], "tab_new");
  // The new tab opens active, since takeover works with real input in the front tab.
  EXPECT_EQ(calls(1), (json{{"url", "https://gemini.google.com/app"}, {"active", true}}));
  // The failed poll is the last action, so the user is left on the Gemini tab and can see what
  // happened there.
  EXPECT_EQ(seen.back(), "js:poll");
}

TEST_F(GeminiQuestion, AnUnfinishedAnswerTimesOutAndALostLinkEndsTheCall) {
  tabs = json::array({{{"id", 4}, {"url", "https://gemini.google.com/app"}, {"active", true}}});
  // More pending polls than the wait can use up, so the answer is never reported as done.
  polls_pending = 1 << 30;
  // With 20 ms between polls and 200 ms in all, about ten polls fit before the call gives up. The
  // 240 seconds in the message are fixed wording and do not follow this pacing.
  GeminiPacing short_wait{std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  EXPECT_EQ(gemini_test::errorOf(toolGeminiQuestion(background(), background(), hub, &gemini,
                                                    R"({"action":"ask","mode":"takeover","question":"q"})", short_wait)),
            "chờ 240 giây không thấy nút Good response của Gemini");
  // With the link gone, the first browser step fails at once. The hub's own error reaches the
  // caller, and the call does not wait for its time limit.
  hub.Disconnect();
  EXPECT_EQ(gemini_test::errorOf(call({{"action", "ask"}, {"mode", "takeover"}, {"question", "q"}})),
            "browser bridge is disconnected");
}

}  // namespace
}  // namespace tv::browser
