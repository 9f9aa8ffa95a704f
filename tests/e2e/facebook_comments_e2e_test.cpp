// The Facebook comments tool on the real daemon through the browser skills'
// hook, the browser being a scripted extension link that answers the tab
// list, the background-tab actions and the comment pages as the extension
// does: the queries of a two-level tree with a paged reply list and the pause
// between two pages of one list, the stored rows and the run record, a share
// link read in a background tab, the argument and tab refusals, and a page
// the source blocks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/facebook.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/ws_extension.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fbcomments_e2e {

// pair() sends this as the Origin header of the WebSocket handshake, so the scripted peer presents
// itself as the extension rather than as an ordinary local client.
const std::string kShipped = "chrome-extension://lggldclahnpkboadflljgjmghfhljpkm";
// kFeedback encodes this same number, so the two constants have to be changed together; run() and
// comments() also look rows up by it.
const std::string kPost = "123456789";
// "feedback:123456789" in standard base64.
const std::string kFeedback = "ZmVlZGJhY2s6MTIzNDU2Nzg5";

using ScriptedLink = test::WsExtensionLink;
using Answer = ScriptedLink::Answer;

json tab(int id, const std::string& title, const std::string& url) {
  return {{"id", id}, {"title", title}, {"url", url}};
}

// Builds one comment as the extension reports it. An empty parent becomes JSON null, which marks a
// root comment. The fid and tok values are derived from the id, so replyVariables() can predict
// what the daemon must send back to expand that comment: for c1 these are fid-c1 and tok-c1. Only
// c1 gives its reactions as the text "1,2K"; the others give the number 4.
json comment(const std::string& id, int depth, const std::string& parent, int replies) {
  return {{"id", id},
          {"depth", depth},
          {"parent", parent.empty() ? json(nullptr) : json(parent)},
          {"author", "Người " + id},
          {"author_id", "u" + id},
          {"author_url", "https://www.facebook.com/u" + id},
          {"avatar", "https://cdn.example/" + id + ".jpg"},
          {"text", "Bình luận " + id},
          {"time", 1709236800},
          {"react", id == "c1" ? json("1,2K") : json(4)},
          {"replies", replies},
          {"fid", "fid-" + id},
          {"tok", "tok-" + id}};
}

// Wraps comments in one page reply. An empty next means the last page: has_next_page is false and
// end_cursor is null. A non-empty next is the cursor the following request has to carry. The total
// stays null unless the caller passes one, which only the root page does.
json page(std::vector<json> comments, const std::string& next, json total = nullptr) {
  json p = {{"source", "keb-fb-comments"}, {"status", 200}, {"blocked", false}, {"reason", ""},
            {"comments", std::move(comments)}, {"total", std::move(total)}};
  // Both branches of the conditional are wrapped in json because nullptr and a std::string have no
  // common type.
  p["page_info"] = {{"has_next_page", !next.empty()}, {"end_cursor", next.empty() ? json(nullptr) : json(next)}};
  return p;
}

// Post 123456789: root comments c1 (two pages of replies, the first with c4,
// which has a reply c6 of its own) and c2; c6 reports replies but is never
// expanded.
Answer tree(const std::string& action, const json& args) {
  // Only tab 7 counts as a candidate, since the mobile host of tab 8 is not accepted. A call
  // without tab_id can therefore settle on tab 7 without asking.
  if (action == "list_tabs")
    return {{{"tabs", json::array({tab(7, "Facebook", "https://www.facebook.com/"),
                                   tab(8, "Di động", "https://m.facebook.com/")})}}, ""};
  if (action != "facebook_comments_page") return {json(), "unsupported browser action: " + action};
  const std::string name = args.value("name", "");
  const json& v = args["variables"];
  // The total of 5 covers the whole tree, not just this list: c1 and c2 here, then c4, c5 and c6
  // from the reply queries.
  if (name == "CommentListComponentsRootQuery")
    return {page({comment("c1", 0, "", 3), comment("c2", 0, "", 0)}, "", 5), ""};
  if (name == "Depth1CommentsListPaginationQuery") {
    // A null cursor asks for the first page, which returns c4 and the cursor p1. Any other cursor
    // gets c5 and ends the list.
    if (v["repliesAfterCursor"].is_null()) return {page({comment("c4", 1, "c1", 1)}, "p1"), ""};
    return {page({comment("c5", 1, "c1", 0)}, ""), ""};
  }
  // c6 claims two replies although it sits at the deepest level queried here. If the daemon tried
  // to expand it, the exact page count in the tests would no longer hold.
  if (name == "Depth2CommentsListPaginationQuery") return {page({comment("c6", 2, "c4", 2)}, ""), ""};
  return {json(), "unexpected query " + name};
}

// Adds the variables that root and reply queries share. The object is taken by value, so the
// caller's copy is left alone.
json common(json v) {
  v["feedLocation"] = "POST_PERMALINK_DIALOG";
  v["scale"] = 2;
  v["useDefaultActor"] = false;
  return v;
}
// Expected variables of one reply query. The prefix forms the key names, so "replies" gives
// repliesAfterCursor and "subReplies" gives subRepliesAfterCursor. The cursor is null for a first
// page and the previous end_cursor after that.
json replyVariables(const std::string& prefix, const std::string& of, json cursor) {
  return common({{"clientKey", nullptr},
                 {"focusCommentID", nullptr},
                 {"id", "fid-" + of},
                 {"expansionToken", "tok-" + of},
                 {prefix + "AfterCount", nullptr},
                 {prefix + "AfterCursor", std::move(cursor)},
                 {prefix + "BeforeCount", nullptr},
                 {prefix + "BeforeCursor", nullptr}});
}

}  // namespace fbcomments_e2e

class FacebookCommentsE2E : public test::DaemonHome {
 protected:
  // Starts the daemon, then a session, because the tool hook is addressed by session id and
  // authorised with that session's capability. ASSERT_NO_FATAL_FAILURE is needed since a fatal
  // assertion inside a helper only leaves the helper, not its caller.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
    sid_ = s.value("id", "");
    ASSERT_FALSE(sid_.empty()) << s;
    // The capability may appear some time after the session is created, so it is polled. tool()
    // would otherwise send an empty bearer token.
    ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid_).empty(); }));
  }
  // The daemon first: its end closes the link the scripted side reads.
  void TearDown() override {
    DaemonHome::TearDown();
    link_.reset();
  }

  // Enrols, connects as the extension and hands the socket to a ScriptedLink that replies through
  // the given answerer. It uses fatal assertions, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void pair(fbcomments_e2e::ScriptedLink::Answerer answer) {
    ASSERT_EQ(call("POST", "/browser-bridge/enroll").status, 200);
    test::WsDialOptions opt;
    opt.headers.push_back({"Origin", fbcomments_e2e::kShipped});
    auto peer = test::connectWs(port_, "/browser-bridge/connect?enroll=1", opt);
    ASSERT_NE(peer, nullptr);
    // The daemon speaks first. This message is consumed here so that the scripted link starts with
    // the requests that follow it.
    auto first = peer->read();
    ASSERT_TRUE(first) << first.describe();
    link_ = std::make_unique<fbcomments_e2e::ScriptedLink>(std::move(peer), std::move(answer));
    // The handshake can finish before the daemon reports the link as connected. A tool call made
    // in that gap could be refused as not ready.
    ASSERT_TRUE(
        test::eventually([&] { return json::parse(call("GET", "/browser-bridge").body)["connected"] == true; }));
  }
  void install() { ASSERT_EQ(call("PUT", "/facebook-comments/package", R"({"installed":true})").status, 200); }

  // One call of the tool through the skills' hook.
  test::RawReply tool(const json& args) const {
    test::CallOptions o;
    o.body = json{{"tool", "facebook_comments"}, {"args", args}}.dump();
    o.headers = {"Authorization: Bearer " + hookCapability(sid_)};
    return test::httpCall(port_, "POST", "/hooks/browser/tool/" + sid_, o);
  }
  // Parsing runs without exceptions, so a body that is not JSON, or not an object, yields an empty
  // string and the comparison fails with a readable message.
  static std::string error(const test::RawReply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  }

  // The post's run and comments as the daemon stored them.
  store::FacebookCommentRun run() const {
    // Opens the daemon's database file directly while the daemon is still running, so the checks
    // see what was stored and not just what was answered. ASSERT macros cannot be used in a
    // function that returns a value, hence EXPECT followed by an explicit return.
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    if (!st) return {};
    auto r = store::FacebookComments(**st).FacebookCommentRunOf(fbcomments_e2e::kPost);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : store::FacebookCommentRun{};
  }
  std::vector<store::FacebookComment> comments() const {
    auto st = store::Store::Open(home_ + "/tellvane.db");
    EXPECT_TRUE(st);
    if (!st) return {};
    auto r = store::FacebookComments(**st).FacebookCommentsOf(fbcomments_e2e::kPost);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::FacebookComment>{};
  }

  std::string sid_;
  // Null until pair() runs, so a test that needs an unpaired daemon makes its call first.
  std::unique_ptr<fbcomments_e2e::ScriptedLink> link_;
};

TEST_F(FacebookCommentsE2E, ATwoLevelTreeIsCollectedAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(pair(fbcomments_e2e::tree));
  ASSERT_NO_FATAL_FAILURE(install());
  // The padding and capitals check that the arguments are normalised. Target and post_id name the
  // same post once trimmed, so giving both is not a contradiction.
  auto r = tool({{"action", " COLLECT "}, {"target", " 123456789 "}, {"post_id", "123456789"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  json answer = json::parse(r.body);
  EXPECT_EQ(answer["PostID"], fbcomments_e2e::kPost);
  EXPECT_EQ(answer["FeedbackID"], fbcomments_e2e::kFeedback);
  EXPECT_EQ(answer["State"], "completed");
  EXPECT_EQ(answer["RootCursor"], "");
  EXPECT_EQ(answer["FailureCount"], 0);
  EXPECT_EQ(answer["ExpectedTotal"], 5);
  EXPECT_EQ(answer["CollectedCount"], 5);
  EXPECT_TRUE(answer["UpdatedAt"].get<std::string>().ends_with("Z")) << answer;

  // The only tab of the two web hosts, then the tree depth first.
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"list_tabs", "facebook_comments_page", "facebook_comments_page",
                                                        "facebook_comments_page", "facebook_comments_page"}));
  auto pages = link_->callsOf("facebook_comments_page");
  ASSERT_EQ(pages.size(), 4u);
  // The order shows the depth-first walk: c4's sub-replies are read before the second page of c1's
  // replies, although that page belongs to a shallower list.
  const json want[] = {
      {{"tab_id", 7},
       {"name", "CommentListComponentsRootQuery"},
       {"depth", 0},
       {"variables", fbcomments_e2e::common({{"focusCommentID", nullptr},
                                             {"id", fbcomments_e2e::kFeedback},
                                             {"commentsIntentToken", "REVERSE_CHRONOLOGICAL_UNFILTERED_INTENT_V1"},
                                             {"feedbackSource", 2}})}},
      {{"tab_id", 7},
       {"name", "Depth1CommentsListPaginationQuery"},
       {"depth", 1},
       {"variables", fbcomments_e2e::replyVariables("replies", "c1", nullptr)}},
      {{"tab_id", 7},
       {"name", "Depth2CommentsListPaginationQuery"},
       {"depth", 2},
       {"variables", fbcomments_e2e::replyVariables("subReplies", "c4", nullptr)}},
      {{"tab_id", 7},
       {"name", "Depth1CommentsListPaginationQuery"},
       {"depth", 1},
       {"variables", fbcomments_e2e::replyVariables("replies", "c1", "p1")}},
  };
  // Whole argument objects are compared, so an extra or missing variable fails as well as a wrong
  // value.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(pages[i].args, want[i]) << i;
  // The second page of c1's replies waited the pause after the page before
  // it (and its sub-replies); a reply list's first page does not wait.
  EXPECT_GE(pages[3].at - pages[2].at, 4s);
  // These two steps move into a different list, root to c1's replies and then to c4's, so each has
  // to come in under the pause.
  EXPECT_LT(pages[1].at - pages[0].at, 4s);
  EXPECT_LT(pages[2].at - pages[1].at, 4s);

  auto rows = comments();
  std::vector<std::string> got;
  for (const auto& c : rows)
    got.push_back(c.comment_id + "<" + c.parent_id + ":" + std::to_string(c.depth) + ":" + std::to_string(c.reactions));
  // Each string reads id<parent:depth:reactions. A null parent is stored as an empty string, and
  // c1's "1,2K" is stored as 0 reactions. The rows do not follow reading order: c6 was fetched
  // before c5 but comes last.
  EXPECT_EQ(got, (std::vector<std::string>{"c1<:0:0", "c2<:0:4", "c4<c1:1:4", "c5<c1:1:4", "c6<c4:2:4"}));
  EXPECT_EQ(rows[0].author, "Người c1");
  EXPECT_EQ(rows[0].avatar, "https://cdn.example/c1.jpg");
  EXPECT_EQ(rows[0].created_at, 1709236800);
  EXPECT_EQ(rows[0].replies, 3);
}

TEST_F(FacebookCommentsE2E, ArgumentAndTabRefusals) {
  const std::string prefix = "LỖI khi chạy facebook_comments: ";
  // The package without a link: the tool is not ready.
  ASSERT_NO_FATAL_FAILURE(install());
  auto off = tool({{"action", "collect"}, {"post_id", "123456789"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(error(off), prefix + "Browser Bridge hoặc gói Facebook Comments chưa sẵn sàng");

  // Tab list served by the answerer, replaced for each case. The mutex guards it because the test
  // body writes it while the link may be answering.
  std::vector<json> listed;
  std::mutex mu;
  ASSERT_NO_FATAL_FAILURE(pair([&](const std::string& action, const json& args) -> fbcomments_e2e::Answer {
    std::lock_guard lk(mu);
    if (action == "list_tabs") return {{{"tabs", listed}}, ""};
    return fbcomments_e2e::tree(action, args);
  }));
  // One refusal: the arguments, the tabs open at that moment and the message without the common
  // prefix. The argument cases leave the tab list empty, yet expect their own message and not the
  // one about a missing tab.
  struct Case {
    const char* what;
    json args;
    std::vector<json> tabs;
    std::string error;
  } cases[] = {
      {"another action", {{"action", "post"}, {"post_id", "1"}}, {}, "facebook_comments chỉ có action collect"},
      {"two different ids", {{"action", "collect"}, {"target", "123456789"}, {"post_id", "987654321"}}, {},
       "facebook_comments target và post_id không được mâu thuẫn"},
      {"no post", {{"action", "collect"}, {"target", "  "}}, {}, "facebook_comments cần target hoặc post_id"},
      {"a word", {{"action", "collect"}, {"target", "bài hôm qua"}}, {},
       "Facebook comment collector does not recognize this post link or ID"},
      {"a target of another type", {{"action", "collect"}, {"target", 5}}, {},
       "tham số facebook_comments không đọc được: json: cannot unmarshal number into field target of type string"},
      {"a bad feedback id", {{"action", "collect"}, {"target", "ZmVlZGJhY2s6YWJj"}}, {},
       "invalid Facebook feedback ID"},
      {"no Facebook tab", {{"action", "collect"}, {"post_id", "123456789"}},
       {fbcomments_e2e::tab(8, "Di động", "https://m.facebook.com/")},
       "không thấy tab Facebook đang mở; hãy yêu cầu người dùng mở Facebook rồi thử lại"},
      {"two Facebook tabs", {{"action", "collect"}, {"post_id", "123456789"}},
       {fbcomments_e2e::tab(7, "Bảng tin", "https://www.facebook.com/"),
        fbcomments_e2e::tab(9, "Nhóm", "https://facebook.com/groups/1/")},
       "có nhiều tab Facebook đang mở (7: Bảng tin; 9: Nhóm); hãy hỏi người dùng chọn tab rồi gọi lại với tab_id"},
      {"a tab that is not Facebook's", {{"action", "collect"}, {"post_id", "123456789"}, {"tab_id", 8}},
       {fbcomments_e2e::tab(7, "Bảng tin", "https://www.facebook.com/"),
        fbcomments_e2e::tab(8, "Di động", "https://m.facebook.com/")},
       "tab_id 8 không phải tab Facebook đang mở"},
  };
  for (const Case& c : cases) {
    {
      // The lock is released before tool() is called. The answerer takes the same mutex, so
      // holding it across the call would leave the daemon waiting for a tab list that cannot be
      // sent.
      std::lock_guard lk(mu);
      listed = c.tabs;
    }
    auto r = tool(c.args);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(error(r), prefix + c.error) << c.what;
  }
  // No refusal read a comment page.
  EXPECT_TRUE(link_->callsOf("facebook_comments_page").empty());
}

TEST_F(FacebookCommentsE2E, AShareLinkIsReadInABackgroundTabThenClosed) {
  const std::string share = "https://www.facebook.com/share/p/1AbCdEf/";
  // The opened tab gets id 44, and its location resolves to a group permalink whose post id is the
  // one tree() serves. The page requests after that need no script of their own.
  ASSERT_NO_FATAL_FAILURE(pair([&](const std::string& action, const json& args) -> fbcomments_e2e::Answer {
    if (action == "tab_new") return {{{"tab", {{"id", 44}, {"url", args.value("url", "")}}}}, ""};
    if (action == "js")
      return {{{"tab_id", 44}, {"value", "https://www.facebook.com/groups/77/permalink/123456789/?sfnsn=mo"}}, ""};
    if (action == "tab_close") return {{{"closed", true}, {"tab_id", 44}}, ""};
    return fbcomments_e2e::tree(action, args);
  }));
  ASSERT_NO_FATAL_FAILURE(install());

  // With the tab_id of another tab the link's tab is opened, then closed.
  auto mixed = tool({{"action", "collect"}, {"target", share}, {"tab_id", 7}});
  // The conflict is reported only after the link's tab has been opened and read, so the refusal
  // path must close that tab too.
  EXPECT_EQ(mixed.status, 400);
  EXPECT_EQ(error(mixed), "LỖI khi chạy facebook_comments: tab_id không được dùng cùng link Facebook cần resolve");
  EXPECT_EQ(link_->actions(), (std::vector<std::string>{"tab_new", "js", "tab_close"}));
  // Empties the call log so that the next call's positions start again at tab_new.
  link_->clear();

  // The link also works through post_id, and tab_id 44 is accepted because it equals the id of the
  // tab opened for the link.
  auto r = tool({{"action", "collect"}, {"post_id", share}, {"tab_id", 44}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["State"], "completed");
  auto calls = link_->calls();
  // Fatal, because the lines below index the first two calls and take the last one.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].action, "tab_new");
  EXPECT_EQ(calls[0].args, (json{{"url", share}, {"active", false}}));
  EXPECT_EQ(calls[1].action, "js");
  EXPECT_EQ(calls[1].args, (json{{"tab_id", 44}, {"source", "location.href"}}));
  // The close has to be the last call, since the comment pages are read through this same tab.
  EXPECT_EQ(calls.back().action, "tab_close");
  EXPECT_EQ(calls.back().args, (json{{"tab_id", 44}}));
  for (const auto& p : link_->callsOf("facebook_comments_page")) EXPECT_EQ(p.args["tab_id"], 44);
  EXPECT_EQ(link_->callsOf("facebook_comments_page").size(), 4u);
  // The run is found under the numeric post id, which the daemon could only have taken from the
  // resolved address.
  EXPECT_EQ(run().state, "completed");
}

TEST_F(FacebookCommentsE2E, ABlockedPageLeavesTheRunNeedingAttention) {
  ASSERT_NO_FATAL_FAILURE(pair([](const std::string& action, const json& args) -> fbcomments_e2e::Answer {
    // Only depth 1 is blocked, so the root page succeeds first and the run stops at the first
    // reply list, with two comments already collected.
    if (action == "facebook_comments_page" && args.value("depth", 0) == 1)
      return {{{"status", 200}, {"blocked", true}, {"reason", "Facebook requires attention: captcha"}}, ""};
    return fbcomments_e2e::tree(action, args);
  }));
  ASSERT_NO_FATAL_FAILURE(install());
  auto r = tool({{"action", "collect"}, {"post_id", fbcomments_e2e::kPost}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error(r), "LỖI khi chạy facebook_comments: Facebook source: Facebook requires attention: captcha");
  auto got = run();
  // The call fails with 400, yet the run is still recorded, with its own state and one failure
  // counted.
  EXPECT_EQ(got.state, "needs_attention");
  EXPECT_EQ(got.failure_count, 1);
  // The root page did report a total of 5, but the record of a run stopped here still holds 0.
  EXPECT_EQ(got.expected_total, 0);
  EXPECT_EQ(got.collected_count, 2);  // the root page stays stored
  EXPECT_EQ(comments().size(), 2u);
}

}  // namespace
}  // namespace tv
