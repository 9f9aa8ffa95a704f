// The VnExpress tools over a real hub whose link is a stand-in extension
// answering each action as the test scripts it: the site check, the
// arguments' defaults and bounds, the pacing of the article's expansion and
// the closing of the background tab on every way out.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/hub.h"
#include "browser/vnexpress_tool.h"
#include "support/assert_ok.h"
#include "support/scripted_extension.h"
#include "support/temp_dir.h"

namespace tv::browser {
namespace {

using nlohmann::json;

namespace vnexpress_test {

// A success is wrapped so that it cannot be mistaken for the error text a test expects.
std::string errorOf(const Result<std::string>& r) { return r ? "<ok: " + *r + ">" : r.error().message(); }

}  // namespace vnexpress_test



struct VnExpressTools : ::testing::Test {
  test::TempDir home;
  BridgeHub hub{home.path()};
  test::ScriptedExtension ext{hub};
  std::string opened;
  int expansions = 0;  // clicks left to report
  void SetUp() override {
    ext.answer = [this](const std::string& action, const json& a) -> BridgeResult {
      if (action == "tab_new") {
        opened = a.value("url", "");
        // The default is true, so a request that leaves the flag out fails as well: the tab must
        // be opened explicitly in the background.
        EXPECT_EQ(a.value("active", true), false);
        return {R"({"tab":{"id":7}})", ""};
      }
      if (action == "tab_close") return {R"({"closed":true})", ""};
      if (action == "vnexpress_article") return {R"({"tab_id":7,"title":"T","comments":[]})", ""};
      // Each call reports the clicks left and then takes one away. Starting from 2 the answers are
      // 2, 1 and then 0 from there on; the counter does not go below zero.
      if (action == "vnexpress_expand_comments") return {json{{"clicked", expansions > 0 ? expansions-- : 0}}.dump(), ""};
      if (action == "vnexpress_top")
        return {R"({"tab_id":7,"articles":[{"comments":9,"url":"u1","title":"a"},{"comments":3,"url":"u2","title":"b"}]})",
                ""};
      // An action the script does not know gets an error, so a new step in the tools surfaces as a
      // failed call.
      return {"", "unknown action"};
    };
  }
};

TEST_F(VnExpressTools, AddressesOfOtherSitesAndBadArgumentsAreRefusedBeforeATabOpens) {
  struct Case {
    bool top;
    // A leading "*" marks the rest as a prefix, for decoding errors whose ending is not fixed
    // here.
    std::string args, error;
  } cases[] = {
      {false, R"({"url":"http://vnexpress.net/a.html"})", "vnexpress_article cần link https://vnexpress.net/"},
      {false, R"({"url":"https://example.com/vnexpress.net/"})", "vnexpress_article cần link https://vnexpress.net/"},
      {false, R"({})", "vnexpress_article cần link https://vnexpress.net/"},
      {false, R"({"url":1})", "*tham số vnexpress_article không đọc được: "},
      {false, R"({"url":"https://vnexpress.net/a","rounds":1.5})", "*tham số vnexpress_article không đọc được: "},
      {true, R"({"url":"https://vnexpress.net.evil/"})", "vnexpress_top cần trang https://vnexpress.net/"},
      {true, R"({"limit":51})", "limit phải từ 1 đến 50"},
      {true, R"({"limit":-1})", "limit phải từ 1 đến 50"},
      {true, "[]", "*tham số vnexpress_top không đọc được: "},
  };
  for (const auto& c : cases) {
    auto r = c.top ? toolVnExpressTop(background(), background(), hub, c.args)
                   : toolVnExpressArticle(background(), background(), hub, c.args);
    if (c.error.starts_with("*"))
      EXPECT_TRUE(vnexpress_test::errorOf(r).starts_with(c.error.substr(1))) << c.args << ": " << vnexpress_test::errorOf(r);
    else
      EXPECT_EQ(vnexpress_test::errorOf(r), c.error) << c.args;
  }
  // All nine refusals happened before the first command, so there is no tab left to close.
  EXPECT_TRUE(ext.actions().empty());
  // Scheme and host are matched without regard to case, and blanks or a line break around the
  // address are tolerated.
  for (std::string_view url : {"https://vnexpress.net/", "  HTTPS://VNEXPRESS.NET/Thoi-Su \n", "https://vnexpress.net/a"})
    EXPECT_TRUE(onVnExpressSite(url)) << url;
}

TEST_F(VnExpressTools, TheArticleIsReadAfterItsExpansionAndTheTabIsClosed) {
  expansions = 2;  // two rounds click, the third clicks nothing
  const std::string url = " HTTPS://vnexpress.net/bai-1.html ";
  auto r = toolVnExpressArticle(background(), background(), hub, json{{"url", url}}.dump());
  ASSERT_OK(r);
  EXPECT_EQ(*r, R"({"tab_id":7,"title":"T","comments":[]})");
  // The check tolerates the blanks, but the address is handed to the browser exactly as it was
  // given.
  EXPECT_EQ(opened, url);
  // The page is read once before the expansion and again after it. The expansions report 2, 1 and
  // 0 clicks, and the 0 ends the rounds.
  EXPECT_EQ(ext.actions(), (std::vector<std::string>{"tab_new", "vnexpress_article", "vnexpress_expand_comments",
                                                   "vnexpress_expand_comments", "vnexpress_expand_comments",
                                                   "vnexpress_article", "tab_close"}));
  // One round only, and a negative count expands nothing.
  for (auto [rounds, expands] : {std::pair{1, 1}, {-3, 0}}) {
    // Five clicks are available, more than either case may use, so only the rounds argument can
    // stop the expansion.
    expansions = 5;
    ext.clear();
    ASSERT_OK(toolVnExpressArticle(background(), background(), hub,
                                   json{{"url", "https://vnexpress.net/b"}, {"rounds", rounds}}.dump()));
    auto seen = ext.actions();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "vnexpress_expand_comments"), expands) << rounds;
    EXPECT_EQ(seen.back(), "tab_close");
  }
}

TEST_F(VnExpressTools, TheTopListIsCutToItsLimitAndAFailedReadStillClosesTheTab) {
  // The scripted page holds two articles, so a limit of 1 must drop the second. No address is
  // given, so the site's front page is opened.
  auto r = toolVnExpressTop(background(), background(), hub, R"({"limit":1})");
  ASSERT_OK(r);
  // The result is built anew, not passed on: tab_id is gone and the address of the page is added.
  EXPECT_EQ(*r, R"({"articles":[{"comments":9,"url":"u1","title":"a"}],"url":"https://vnexpress.net/"})");
  EXPECT_EQ(opened, "https://vnexpress.net/");
  EXPECT_EQ(ext.actions().back(), "tab_close");

  // The final read fails: its error passes through and the tab is closed.
  ext.clear();
  // The old script is copied before it is replaced, because the new one falls back to it for
  // everything but the failing read.
  auto inner = ext.answer;
  int reads = 0;
  ext.answer = [&](const std::string& action, const json& a) -> BridgeResult {
    // The first read succeeds and only the second, the one after the expansion, fails. The tab is
    // open by then, so this error path has to close it.
    if (action == "vnexpress_article" && ++reads == 2) return {"", "tab went away"};
    return inner(action, a);
  };
  EXPECT_EQ(vnexpress_test::errorOf(toolVnExpressArticle(background(), background(), hub, R"({"url":"https://vnexpress.net/c"})")),
            "tab went away");
  EXPECT_EQ(ext.actions().back(), "tab_close");
}

}  // namespace
}  // namespace tv::browser
