// The browser skills over a real store: the installed list and its order,
// the launch catalogue, prompt matching and decoration, the skill of a tool
// name, and the skill tools' rows as the gateway's runner offers and runs
// them while the link is up or down.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/facebook_messenger.h"
#include "browser/hub.h"
#include "browser/skills.h"
#include "daemon/browser_tools.h"
#include "llm_tools_fixture.h"
#include "store/settings.h"
#include "support/assert_ok.h"
#include "support/scripted_extension.h"
#include "support/store_fixture.h"

namespace tv::browser {
namespace {

namespace skills_test {

// Ends in a blank because the first skill follows directly on the same line.
const std::string kCatalogueHead =
    "KỸ NĂNG TELLVANE ĐÃ CÀI: khi yêu cầu khớp, dùng công cụ TellVane tương ứng; KHÔNG dùng TRU, KEB, tru.exe hay "
    "global skill. ";

// The generic calling instruction of a skill on port 8770.
std::string generic(const std::string& name, const std::string& tool) {
  // The port is written into the text and has to match the 8770 that the fixture's decorate()
  // passes.
  return "BROWSER BRIDGE TELLVANE: Gói " + name +
         " đã được cài. Gọi POST http://127.0.0.1:8770/hooks/browser/tool/$TELLVANE_SESSION_ID kèm header "
         "'Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN', Content-Type application/json và thân {\"tool\":\"" +
         tool + "\",\"args\":{...}}. KHÔNG dùng TRU, KEB, tru.exe, hollowpane hay global skill khác.";
}

// The shape of a decorated prompt: the instruction, an empty line, the marker of the user's
// request, then the text. Where a role applies it belongs to `text`, after the marker.
std::string decorated(const std::string& instruction, const std::string& text) {
  return instruction + "\n\n[YÊU CẦU NGƯỜI DÙNG]\n" + text;
}

// Short names for the settings that switch the skills on. The later fixture for the tool rows
// walks the same map to switch everything on or off, so a new skill needs an entry here to be
// covered there.
const std::map<std::string, std::string> kKeys = {
    {"group", "facebook.collector.installed"}, {"comments", "facebook.comments.installed"},
    {"messenger", "facebook.messenger.installed"}, {"post", "facebook.post.installed"},
    {"gemini", "gemini.question.installed"},     {"meta", "meta.prompt.installed"},
    {"vnexpress", "vnexpress.comments.installed"}, {"lumora", "video.lumora.installed"},
};

}  // namespace skills_test

// Fixture over a real settings store. Skills are installed by writing their switches, and the
// helpers then read them back through the code under test.
class BrowserSkills : public test::StoreFixture {
 protected:
  // A value other than "true" can be written to try the loose spellings. An unknown short name
  // throws from at(), so a typing error cannot silently install nothing.
  void install(const std::vector<std::string>& which, const std::string& value = "true") {
    for (const std::string& w : which) ASSERT_OK(store::Settings(*store_).SetSetting(skills_test::kKeys.at(w), value));
  }
  // Keeps the order in which the skills are returned, because that order is itself under test.
  std::vector<std::string> installedNames() {
    std::vector<std::string> out;
    for (const BrowserSkill& s : installedBrowserSkills(store_.get())) out.push_back(s.name);
    return out;
  }
  // Fixes the port and the marker that says a prompt already has its role, leaving a test to vary
  // only the prompt and the role. The role is handed over as a function that returns it.
  std::string decorate(std::string_view prompt, const std::string& role = "") {
    return decorateAgentPrompt(store_.get(), 8770, prompt, "[VAI TRÒ ĐIỀU PHỐI TELLVANE]", [role] { return role; });
  }
};

// Begins with an empty store, a null store and near misses of the switch value, which all give an
// empty list, and then installs all eight skills.
TEST_F(BrowserSkills, TheInstalledListIsSortedByTheBytesOfTheNames) {
  EXPECT_TRUE(installedNames().empty());
  EXPECT_EQ(browserSkillLaunchCatalogue(store_.get()), "");
  EXPECT_TRUE(installedBrowserSkills(nullptr).empty());
  // A value other than exactly "true" installs nothing.
  install({"gemini"}, "1");
  // Neither letter case nor an outer blank is forgiven: "TRUE" and "true " both leave the skill
  // uninstalled.
  install({"lumora"}, "TRUE");
  install({"group"}, "true ");
  EXPECT_TRUE(installedNames().empty());

  // Writes the same keys again, so the loose values from above are replaced.
  install({"group", "comments", "messenger", "post", "gemini", "meta", "vnexpress", "lumora"});
  // Bytes, not alphabet, decide the order. "Facebook Messenger" precedes "Facebook bình luận"
  // because a capital M (0x4D) is below a small b (0x62), and "Đăng" comes last because Đ starts
  // with the byte 0xC4, above all ASCII letters.
  EXPECT_EQ(installedNames(), (std::vector<std::string>{"Facebook Group", "Facebook Messenger", "Facebook bình luận",
                                                        "Gemini", "META.ai", "Video hiệu ứng Lumora", "VnExpress",
                                                        "Đăng bài Facebook"}));
}

TEST_F(BrowserSkills, TheLaunchCatalogueNamesEachInstalledSkillOnce) {
  // Installed in the opposite order to the one expected below, so the catalogue must take its
  // order from the names. Entries are joined by "; " with nothing after the last.
  install({"vnexpress", "gemini"});
  EXPECT_EQ(browserSkillLaunchCatalogue(store_.get()),
            skills_test::kCatalogueHead +
                "Gemini (gemini_question): hỏi Gemini bằng trình duyệt đã đăng nhập; VnExpress (vnexpress_article): "
                "đọc bài và bình luận công khai VnExpress");
  // The catalogue follows the store at each call: once the switch is off the skill is gone from
  // the next text, and so is the separator.
  ASSERT_OK(store::Settings(*store_).SetSetting("gemini.question.installed", "false"));
  EXPECT_EQ(browserSkillLaunchCatalogue(store_.get()),
            skills_test::kCatalogueHead + "VnExpress (vnexpress_article): đọc bài và bình luận công khai VnExpress");
}

// Covers the word helpers and then the group request built on words. With no words to look for,
// "all" is true and "any" is false.
TEST_F(BrowserSkills, WordsAreFoundInTheTrimmedLowerCasedPrompt) {
  EXPECT_TRUE(hasAllWords("anything", {}));
  EXPECT_FALSE(hasAnyWords("anything", {}));
  // Lower-casing has to reach beyond ASCII here, or the capital Đ and À would not match the small
  // letters of the word list.
  EXPECT_TRUE(hasAllWords("  ĐĂNG BÀI lên FACEBOOK ", {"đăng bài", "facebook"}));
  EXPECT_FALSE(hasAllWords("đăng bài", {"đăng bài", "facebook"}));
  EXPECT_TRUE(hasAnyWords("Hỏi GEMINI", {"meta ai", "gemini"}));
  // The blank after "cào" counts, and the prompt is trimmed before matching.
  EXPECT_FALSE(facebookGroupPostsRequest("facebook cào"));
  // Trimming takes away the two blanks at the end, so "cào " with its blank is no longer found. In
  // the next line a word follows, the blank stays inside the prompt, and the request matches.
  EXPECT_FALSE(facebookGroupPostsRequest("facebook cào  "));
  EXPECT_TRUE(facebookGroupPostsRequest("facebook cào giúp tôi"));
  EXPECT_TRUE(facebookGroupPostsRequest("FACEBOOK NHÓM"));
  // The word "group" does not suffice without "facebook".
  EXPECT_FALSE(facebookGroupPostsRequest("group posts"));
}

// Each case installs its own skills and compares the whole decorated prompt, so a prompt that must
// stay as it is gets checked to the letter.
TEST_F(BrowserSkills, PromptsAreDecoratedWithTheFirstMatchingSkill) {
  const std::string group_url = "http://127.0.0.1:8770/hooks/browser/facebook-group-posts/$TELLVANE_SESSION_ID";
  // `role` is the text that the role function returns, and "" stands for no role. The role is put
  // before the prompt ahead of matching, which is why "làm video" finds Lumora through the word in
  // its role. It is left out when the prompt already holds the coordinator's marker. A prompt
  // counts as decorated only with both markers; one alone is decorated as usual.
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    std::string prompt, role, want;
  } cases[] = {
      {"no skill installed", {}, "đọc bình luận facebook", "", "đọc bình luận facebook"},
      {"capitals and Vietnamese words", {"comments"}, "Đọc BÌNH LUẬN bài FACEBOOK này", "",
       skills_test::decorated(skills_test::generic("Facebook bình luận", "facebook_comments"),
                              "Đọc BÌNH LUẬN bài FACEBOOK này")},
      {"the capital Đ", {"post"}, "ĐĂNG BÀI này lên Facebook", "",
       skills_test::decorated(skills_test::generic("Đăng bài Facebook", "facebook_post"), "ĐĂNG BÀI này lên Facebook")},
      {"cào at the end", {"group"}, "facebook cào", "", "facebook cào"},
      {"a skill that is not installed", {"gemini"}, "đọc bình luận facebook", "", "đọc bình luận facebook"},
      {"both markers already", {"gemini"}, "BROWSER BRIDGE TELLVANE x\n\n[YÊU CẦU NGƯỜI DÙNG]\nhỏi gemini", "",
       "BROWSER BRIDGE TELLVANE x\n\n[YÊU CẦU NGƯỜI DÙNG]\nhỏi gemini"},
      {"one marker only", {"gemini"}, "[YÊU CẦU NGƯỜI DÙNG] hỏi gemini", "",
       skills_test::decorated(skills_test::generic("Gemini", "gemini_question"), "[YÊU CẦU NGƯỜI DÙNG] hỏi gemini")},
      {"the group's own instruction first", {"group", "comments"}, "comment trong facebook group", "",
       skills_test::decorated(facebookGroupPostsPrompt("http://127.0.0.1:8770"), "comment trong facebook group")},
      {"the role's words match too", {"lumora"}, "làm video", "ROLE lumora\n",
       skills_test::decorated(skills_test::generic("Video hiệu ứng Lumora", "lumora"), "ROLE lumora\nlàm video")},
      {"no role twice", {}, "[VAI TRÒ ĐIỀU PHỐI TELLVANE] việc", "ROLE\n", "[VAI TRÒ ĐIỀU PHỐI TELLVANE] việc"},
      {"a role without a match", {}, "việc", "ROLE\n", "ROLE\nviệc"},
  };
  for (const Case& c : cases) {
    // Switches left from the case before would change which skill matches first.
    exec("DELETE FROM settings");
    install(c.installed);
    EXPECT_EQ(decorate(c.prompt, c.role), c.want) << c.what;
  }
  // The group instruction names the collector's own hook and its body.
  const std::string group = facebookGroupPostsPrompt(" http://127.0.0.1:8770/ ");
  // The address was given with outer blanks and a closing slash. Both must go, or the hook's path
  // would begin with a double slash.
  EXPECT_NE(group.find("POST " + group_url + " kèm header 'Authorization: Bearer $TELLVANE_STOP_HOOK_TOKEN'"),
            std::string::npos)
      << group;
  EXPECT_NE(group.find(R"({"action":"collect","limit":10,"format":"csv"})"), std::string::npos);
  // Nothing is left of this address after the same trimming, and without an address there is no
  // instruction.
  EXPECT_EQ(facebookGroupPostsPrompt("  / "), "");
}

// The group skill's match says that the older fallback is blocked, while the comments skill's
// match does not. Both skills are installed, so the flag depends on the match and not on what is
// installed.
TEST_F(BrowserSkills, TheMatchCarriesTheGroupGuard) {
  install({"group", "comments"});
  auto group = browserSkillMatch(store_.get(), "cào bài viết facebook");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name, "Facebook Group");
  EXPECT_TRUE(group->blocks_legacy_fallback);
  auto comments = browserSkillMatch(store_.get(), "bình luận facebook");
  ASSERT_TRUE(comments);
  EXPECT_FALSE(comments->blocks_legacy_fallback);
  // A prompt that fits no installed skill gives an empty result, not a default skill.
  EXPECT_FALSE(browserSkillMatch(store_.get(), "hello"));
}

// Finds the skill behind a tool name, and only while that skill is installed: the same name gives
// nothing before the switch is written.
TEST_F(BrowserSkills, AToolNameFindsItsInstalledSkillExactly) {
  EXPECT_FALSE(browserSkillForTool(store_.get(), "vnexpress_top"));
  install({"vnexpress"});
  auto top = browserSkillForTool(store_.get(), "vnexpress_top");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "VnExpress");
  // One skill can own several tools. Asking for vnexpress_top returns the VnExpress record, whose
  // own tool name is still vnexpress_article.
  EXPECT_EQ(top->tool_name, "vnexpress_article");
  EXPECT_FALSE(browserSkillForTool(store_.get(), "VNEXPRESS_TOP"));
  // The bridge's tool is offered to agents but belongs to no skill, so it is not found here.
  EXPECT_FALSE(browserSkillForTool(store_.get(), "browser_bridge"));
  // The collector's lenient "1" is not an installed skill.
  install({"group"}, "1");
  EXPECT_FALSE(browserSkillForTool(store_.get(), "facebook_group_posts"));
}

// ---- The skill tools' rows in the gateway's runner.

struct BrowserSkillRows : ::testing::Test, llm::tools_kit::LlmToolsKit {
  // The hub and the link are separate, and the constructor does not join them. A test attaches and
  // detaches the link itself to choose whether the browser counts as connected.
  std::shared_ptr<BridgeHub> hub = std::make_shared<BridgeHub>(home_.path());
  BridgeConnectionPtr link = std::make_shared<BridgeConnection>();
  BrowserSkillRows() {
    // The callbacks reach no browser; these tests only need a link that can be attached.
    link->send = [](const BridgeCommand&) { return Error(); };
    link->close = [] {};
    // The bridge's row goes in first and the skill rows follow in the order the daemon builds
    // them, which the list of offered names depends on.
    std::vector<llm::PackageTool> rows = {daemon::browserBridgePackageTool(hub)};
    // A Gemini automation is supplied, but no collector, post or Messenger tool is. Those three
    // rows can therefore pass their checks without having anything to run.
    for (llm::PackageTool& t : daemon::browserSkillPackageTools(store_.get(), hub, home_.path(), background(),
                                                                         std::make_shared<GeminiAutomation>(8770)))
      rows.push_back(std::move(t));
    usePackages(std::move(rows));
  }
  void install(const std::string& key) { ASSERT_OK(store::Settings(*store_).SetSetting(key, "true")); }
};

// Looks at the rows twice, with the link up and then down, with every package switched on. What is
// offered and what may be called are separate questions: a row that is not offered still answers a
// call by name.
TEST_F(BrowserSkillRows, RowsWithoutTheirToolAreNeverOfferedAndAnswerTheirChecks) {
  for (const auto& [_, key] : skills_test::kKeys) install(key);
  hub->attachConnection(link);
  // Starts from the gateway's own table and adds the package tools after it. The three rows
  // without a tool behind them are absent although their switches are on.
  auto names = llm::tools_kit::kToolsTableNames;
  for (const char* n : {"browser_bridge", "facebook_comments", "vnexpress_article", "vnexpress_top", "gemini_question",
                        "lumora", "meta_ai"})
    names.push_back(n);
  std::vector<std::string> offered;
  for (const llm::Tool& t : tools_->toolsForSession("0001")) offered.push_back(t.name);
  // Compares the lists as a whole, so an extra name or a changed order fails as well.
  EXPECT_EQ(offered, names);

  // Up and installed: the check passes, and a tool not built answers as an
  // unknown name that lists the agent's own rows alone.
  auto up = run("0001", "facebook_post");
  EXPECT_TRUE(up.is_error);
  // Only the first sentence is compared here; the list of known tools at the end of the answer is
  // checked on its own below.
  EXPECT_EQ(up.content.substr(0, up.content.find('.')), "LỖI: không có tool tên facebook_post") << up.content;
  EXPECT_TRUE(up.content.ends_with(": run_workspace_check, write_workspace_file, list_workspace_files, "
                                   "read_workspace_file, inspect_attachment, list_projects, list_sessions, llm_status, "
                                   "fetch_public_url, zalo_reply, memory_complete."))
      << up.content;

  // The switches stay on, so each refusal in the table comes from the missing link and not from a
  // package that is not installed.
  hub->detachConnection(link);
  struct Case {
    std::string tool, args, want;  // want: "" for the unknown-name answer
  } cases[] = {
      {"facebook_group_posts", "{}",
       "LỖI khi chạy facebook_group_posts: Browser Bridge hoặc gói Facebook Group chưa sẵn sàng"},
      {"facebook_comments", "{}",
       "LỖI khi chạy facebook_comments: Browser Bridge hoặc gói Facebook Comments chưa sẵn sàng"},
      {"facebook_post", "{}", "LỖI khi chạy facebook_post: Browser Bridge hoặc gói Facebook Post chưa sẵn sàng"},
      {"gemini_question", "{}", "LỖI khi chạy gemini_question: Browser Bridge hoặc gói Gemini chưa sẵn sàng"},
      {"meta_ai", "{}", "LỖI khi chạy meta_ai: Browser Bridge hoặc gói META.ai chưa sẵn sàng"},
      {"facebook_messenger", R"({"action":"send"})",
       "LỖI khi chạy facebook_messenger: Browser Bridge hoặc gói Facebook Messenger chưa sẵn sàng"},
      {"facebook_messenger", "not json",
       "LỖI khi chạy facebook_messenger: Browser Bridge hoặc gói Facebook Messenger chưa sẵn sàng"},
      // Without the bridge: Lumora needs its switch only (and runs), the
      // VnExpress tools are not checked again, Messenger's stop and status
      // need the switch alone.
      {"lumora", "{}", "LỖI khi chạy lumora: session không còn chạy hoặc chưa có Project"},
      {"vnexpress_top", "{}", "LỖI khi chạy vnexpress_top: browser bridge is disconnected"},
      {"facebook_messenger", R"({"action":"stop_auto"})", ""},
      {"facebook_messenger", R"({"action":"auto_status","x":1})", ""},
  };
  // Every case is an error, but for different reasons: a failed readiness check, a check that
  // passes with no tool behind it, or a tool that starts and then fails by itself.
  for (const Case& c : cases) {
    auto r = run("0001", c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    // An unknown-name answer shows that the readiness check let the call through. This is how the
    // table proves that stop_auto and auto_status do not need the browser.
    if (c.want.empty())
      EXPECT_TRUE(r.content.starts_with("LỖI: không có tool tên " + c.tool + ".")) << c.tool << " " << c.args << ": " << r.content;
    else
      EXPECT_EQ(r.content, c.want) << c.tool << " " << c.args;
  }

  // Switched off, Lumora and Messenger's status call are not ready either.
  for (const auto& [_, key] : skills_test::kKeys) ASSERT_OK(store::Settings(*store_).SetSetting(key, "false"));
  // Lumora has its own wording for this, since the bridge plays no part in whether it is ready.
  EXPECT_EQ(run("0001", "lumora").content, "LỖI khi chạy lumora: gói Lumora chưa được cài");
  EXPECT_EQ(run("0001", "facebook_messenger", R"({"action":"auto_status"})").content,
            "LỖI khi chạy facebook_messenger: Browser Bridge hoặc gói Facebook Messenger chưa sẵn sàng");
}

// The Messenger row over a real Messenger tool: the stand-in extension shows
// one Messenger tab, enough for an auto-reply to start; its cycles then find
// no chat list and wait an hour.
struct MessengerRow : ::testing::Test, llm::tools_kit::LlmToolsKit {
  // The hub comes first because the extension and the Messenger tool are both built on it. Members
  // are destroyed in reverse, so the Messenger tool goes before the hub and the extension it works
  // with.
  std::shared_ptr<BridgeHub> hub = std::make_shared<BridgeHub>(home_.path());
  test::ScriptedExtension ext{*hub};
  FacebookMessenger messenger{MessengerDeps{
      hub, background(),
      [](const Ctx&, std::string_view, std::string_view, std::string_view) -> Result<std::string> {
        // Any question to a model fails at once, so no reply text can come from this fixture.
        return fail(Error("no ask"));
      },
      {}}};
  MessengerRow() {
    // Apart from the tab list every action fails, page scripts included, which keeps a started run
    // from getting any further.
    ext.answer = [](const std::string& action, const nlohmann::json&) -> BridgeResult {
      if (action == "list_tabs") return {R"({"tabs":[{"id":7,"url":"https://www.facebook.com/messages/"}]})", ""};
      return {"", "no page here"};
    };
    // The Messenger tool is passed by its address, so the fixture stays its owner.
    usePackages(daemon::browserSkillPackageTools(store_.get(), hub, home_.path(), background(), nullptr, nullptr,
                                                 &messenger));
  }
  // Stops a run that a test left behind, for example after a failed assertion, while all members
  // are still there.
  ~MessengerRow() override { messenger.stop(); }
  // Writes "false" rather than removing the setting, so the switch can be turned back on within
  // one test.
  void setInstalled(bool on) {
    ASSERT_OK(store::Settings(*store_).SetSetting("facebook.messenger.installed", on ? "true" : "false"));
  }
  // Asks for one session's list, because the answer may differ from session to session while the
  // browser is away.
  bool offered(std::string_view sid) {
    for (const llm::Tool& t : tools_->toolsForSession(sid))
      if (t.name == "facebook_messenger") return true;
    return false;
  }
};

// Follows one run from start to stop. The tool is offered when its switch is on and either the
// browser is connected or this very session has a run going, so that the session can still ask for
// the status or stop it.
TEST_F(MessengerRow, WhileTheBrowserIsAwayOnlyTheSessionWithARunIsOfferedTheTool) {
  setInstalled(true);
  EXPECT_TRUE(offered("s1"));
  // The interval of 3600 seconds keeps the run waiting for the whole test, so it is still going
  // when the status is read.
  auto started = run("s1", "facebook_messenger",
                     R"({"action":"auto","confirm_auto":true,"minutes":480,"interval_seconds":3600,)"
                     R"("threads":[{"target":"/messages/t/1/"}]})");
  ASSERT_FALSE(started.is_error) << started.content;

  // From here on only the run can keep the tool on offer. Session s2 has none and loses it,
  // although the package is installed for both.
  ext.detach();
  EXPECT_TRUE(offered("s1"));
  EXPECT_FALSE(offered("s2"));
  auto status = run("s1", "facebook_messenger", R"({"action":"auto_status"})");
  ASSERT_FALSE(status.is_error) << status.content;
  EXPECT_EQ(nlohmann::json::parse(status.content)["running"], true);
  // The switch outranks the run: an uninstalled package is hidden even from the session whose run
  // is still going.
  setInstalled(false);
  EXPECT_FALSE(offered("s1"));
  // Switched on again, because the stop call needs the switch as well.
  setInstalled(true);

  // Stopping works with the browser still away. After it the session has neither a browser nor a
  // run, so the tool disappears from its list too.
  EXPECT_EQ(run("s1", "facebook_messenger", R"({"action":"stop_auto"})").content, R"({"stopped":true})");
  EXPECT_FALSE(offered("s1"));
}

}  // namespace
}  // namespace tv::browser
