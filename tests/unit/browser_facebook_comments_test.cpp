// The Facebook comment collector over a scripted bridge and a real store:
// the post targets, the reaction counts, the four comment queries, the two
// tables' operations and the walk of a post's comment tree with its bounds
// and failures; and the comments tool's link resolution in a background tab.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/facebook_comments.h"
#include "browser/facebook_comments_tool.h"
#include "store/facebook.h"
#include "store/settings.h"
#include "base/text.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::browser {
namespace {

namespace fbcomments {

using json = nlohmann::json;

// The id must be one character followed by digits, because the number after it is added to the
// base time: "c1" gets 1709236801. Later numbers therefore mean later comments, which fixes the
// order of the stored rows.
json comment(const std::string& id, int depth, int replies = 0, bool expandable = true,
             const std::string& parent = "") {
  json c = {{"id", id},       {"depth", depth},      {"author", "An " + id}, {"author_id", "u" + id},
            {"author_url", "https://www.facebook.com/u" + id}, {"avatar", "https://cdn/" + id + ".jpg"},
            {"text", "chữ " + id}, {"time", 1709236800 + std::stoi(id.substr(1))}, {"react", 3},
            {"replies", replies}};
  // A root comment carries a null parent, not an empty string.
  c["parent"] = parent.empty() ? json(nullptr) : json(parent);
  // A comment's replies are asked for with both of these values. With both null, the collector
  // cannot open the list, whatever the reply count says.
  c["fid"] = expandable ? json("fid-" + id) : json(nullptr);
  c["tok"] = expandable ? json("tok-" + id) : json(nullptr);
  return c;
}

// An empty `next` gives both has_next_page false and a null cursor, so the two never disagree
// here. A total of 0 is sent as null, which leaves the run's expected total as it was.
json page(std::vector<json> comments, const std::string& next = "", int total = 0) {
  json p = {{"tab_id", 7}, {"source", "keb-fb-comments"}, {"status", 200}, {"blocked", false}, {"reason", ""},
            {"comments", comments}};
  p["page_info"] = {{"has_next_page", !next.empty()}, {"end_cursor", next.empty() ? json(nullptr) : json(next)}};
  p["total"] = total > 0 ? json(total) : json(nullptr);
  return p;
}

// The extension's side: each page request answered by `answer`, recorded.
struct Bridge {
  std::mutex mu;
  std::vector<json> requests;
  // Runs while `mu` is held, so it must not call trail(), which takes the same lock. Objects it
  // captures by reference have to live until Collect returns.
  std::function<json(const json& req)> answer;

  BridgeInvoke invoke() {
    return [this](const Ctx&, std::string_view action, std::string_view args) {
      BridgeReply r;
      json req = json::parse(args);
      std::lock_guard lk(mu);
      EXPECT_EQ(action, "facebook_comments_page");
      // Recorded before the answer is made, so a request that then fails is counted as well.
      requests.push_back(req);
      json a = answer(req);
      // Apart from bridge errors, an answer is dumped as JSON even when it is a string. json("not
      // json") therefore arrives as a quoted JSON string, which is valid JSON but not a page.
      if (a.is_object() && a.contains("bridge_error"))
        r.error = Error(a["bridge_error"].get<std::string>());
      else
        r.result.data = a.dump();
      return r;
    };
  }
  // "name depth cursor" of every request.
  std::vector<std::string> trail() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const json& r : requests) {
      const json& v = r["variables"];
      // The dash stands for a request without a cursor. A full entry also holds the requested id
      // between depth and cursor, such as "Depth1CommentsListPaginationQuery 1 fid-c1 p1".
      std::string cursor = "-";
      // Each query names its cursor differently, and the root query has none. A cursor that is
      // present but null is passed over, so it also reads as a dash.
      for (const char* k : {"commentsAfterCursor", "repliesAfterCursor", "subRepliesAfterCursor"})
        if (v.contains(k) && v[k].is_string()) cursor = v[k].get<std::string>();
      std::string id = v.value("id", "");
      out.push_back(r["name"].get<std::string>() + " " + std::to_string(r["depth"].get<int>()) + " " + id + " " +
                    cursor);
    }
    return out;
  }
};

// Long enough to be taken as a post ID, and the value under which the collection tests look up
// their run and comments.
const std::string kPost = "123456789";

// The three counters come in the order failures, expected, collected, so a test that sets only the
// expected total has to pass the failures first.
store::FacebookCommentRun runRow(std::string post, std::string feedback, std::string state, std::string cursor = "",
                                 int64_t failures = 0, int64_t expected = 0, int64_t collected = 0) {
  store::FacebookCommentRun r;
  r.post_id = std::move(post);
  r.feedback_id = std::move(feedback);
  r.state = std::move(state);
  r.root_cursor = std::move(cursor);
  r.failure_count = failures;
  r.expected_total = expected;
  r.collected_count = collected;
  return r;
}

// Leaves the text and the collection time at their defaults. The table tests use that to see what
// the store fills in and what it keeps.
store::FacebookComment row(std::string post, std::string id, std::string parent, int64_t depth,
                           std::string author = "", int64_t created = 0) {
  store::FacebookComment c;
  c.post_id = std::move(post);
  c.comment_id = std::move(id);
  c.parent_id = std::move(parent);
  c.depth = depth;
  c.author = std::move(author);
  c.created_at = created;
  return c;
}

}  // namespace fbcomments

using json = nlohmann::json;

TEST(FacebookCommentTargets, KindsAndValues) {
  const std::string fb = facebookFeedbackID("123456789");
  EXPECT_EQ(fb, "ZmVlZGJhY2s6MTIzNDU2Nzg5");
  // The number's length matters: a posts link with 12345 stays a "url" to be resolved later, while
  // one with 1234567 gives the post ID at once. Reel, watch and videos links stay whole as
  // "video", even though they contain a long number.
  struct Case {
    std::string text, kind, value, error;
  } cases[] = {
      {" 123456789 ", "post", "123456789", ""},
      {fb, "feedback", fb, ""},
      {"https://www.facebook.com/groups/4242/posts/12345/", "url", "https://www.facebook.com/groups/4242/posts/12345/",
       ""},
      {"https://www.facebook.com/groups/4242/posts/1234567/", "post", "1234567", ""},
      {"https://www.facebook.com/permalink.php?story_fbid=9876543210&id=4", "post", "9876543210", ""},
      {"https://www.facebook.com/groups/1/permalink/7654321/", "post", "7654321", ""},
      {"https://www.facebook.com/photo/?fbid=5556667&set=a", "post", "5556667", ""},
      {"https://www.facebook.com/reel/1122334455", "video", "https://www.facebook.com/reel/1122334455", ""},
      {"https://www.facebook.com/watch/?v=99887766", "video", "https://www.facebook.com/watch/?v=99887766", ""},
      {"https://www.facebook.com/an/videos/cat-video/4455667/", "video", "https://www.facebook.com/an/videos/cat-video/4455667/", ""},
      {"https://www.facebook.com/share/p/AbCdEf/", "url", "https://www.facebook.com/share/p/AbCdEf/", ""},
      {"xin chào", "", "", "Facebook comment collector does not recognize this post link or ID"},
      {"", "", "", "Facebook comment collector does not recognize this post link or ID"},
  };
  for (const Case& c : cases) {
    auto got = parseFacebookCommentTarget(c.text);
    // A refused target has no kind or value, so the loop checks only the message and moves on.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->value, c.value) << c.text;
  }
}

TEST(FacebookCommentTargets, FeedbackIDsDecode) {
  // The post ID is what follows "feedback:", up to an underscore if there is one:
  // "123456789_987654" gives 123456789. That part must be digits and not empty, so "12345x" is
  // refused.
  struct Case {
    std::string decoded_text, post, error;
  } cases[] = {
      {"feedback:123456789", "123456789", ""},
      {"feedback:123456789_987654", "123456789", ""},
      {"feedback:12345x_987", "", "invalid Facebook feedback ID"},
      {"feedback:", "", "invalid Facebook feedback ID"},
  };
  for (const Case& c : cases) {
    // The blanks around the encoded text check that the ID is trimmed before it is decoded.
    auto got = facebookPostIDFromFeedback("  " + encodeBase64(c.decoded_text) + " ");
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.post);
    } else {
      ASSERT_FALSE(got) << c.decoded_text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Text that is not valid base64 is an error too, not an empty post ID.
  EXPECT_FALSE(facebookPostIDFromFeedback("ZmVlZGJhY2s6***"));
  // A link resolved in the browser: its address must show a post id.
  auto post = resolvedFacebookCommentPostID("url", "https://fb/share/x",
                                            "https://www.facebook.com/groups/1/posts/1234567/?x=1");
  ASSERT_OK(post);
  EXPECT_EQ(*post, "1234567");
  auto video = resolvedFacebookCommentPostID("video", "https://www.facebook.com/reel/1234567",
                                             "https://www.facebook.com/reel/1234567");
  // The address is still a reel link, so its number is not accepted as a post ID even though it
  // has seven digits.
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message(),
            "Facebook did not resolve this link to a post ID; open the post itself and try again");
  // An address that is no post link at all gives the parser's own message, not the advice to open
  // the post.
  auto blank = resolvedFacebookCommentPostID("url", "https://fb/share/x", "about:blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Facebook comment collector does not recognize this post link or ID");
}

// Numbers lose their fraction, so 7.9 gives 7. Text is trimmed and must be a number as a whole:
// "1,2K" and "3K" give 0, not 1 or 3. Null, booleans, lists and empty text also give 0, while a
// negative number is kept.
TEST(FacebookCommentNumbers, ReactionCounts) {
  struct Case {
    json v;
    int64_t want;
  } cases[] = {{json(12), 12}, {json(7.9), 7}, {json(" 42 "), 42}, {json("1,2K"), 0}, {json("3K"), 0},
               {json(nullptr), 0}, {json(true), 0}, {json::array(), 0}, {json(""), 0}, {json("-4"), -4}};
  for (const Case& c : cases) EXPECT_EQ(facebookCommentNumber(c.v), c.want) << c.v.dump();
}

// The comparison is on the dumped text, so key order counts as well as content. feedLocation comes
// after id, which an alphabetically sorted object would not give; the functions must keep the
// order in which the keys are added.
TEST(FacebookCommentQueries, TheFourVariableSets) {
  EXPECT_EQ(facebookCommentRootVariables("FB").dump(),
            R"({"commentsIntentToken":"REVERSE_CHRONOLOGICAL_UNFILTERED_INTENT_V1","feedbackSource":2,)"
            R"("focusCommentID":null,"id":"FB","feedLocation":"POST_PERMALINK_DIALOG","scale":2,"useDefaultActor":false})");
  // Later pages of root comments use a different set from the first page: they add the four paging
  // keys and leave out feedbackSource.
  EXPECT_EQ(facebookCommentPaginationVariables("FB", "c9").dump(),
            R"({"commentsAfterCount":-1,"commentsAfterCursor":"c9","commentsBeforeCount":null,"commentsBeforeCursor":null,)"
            R"("commentsIntentToken":"REVERSE_CHRONOLOGICAL_UNFILTERED_INTENT_V1","focusCommentID":null,"id":"FB",)"
            R"("feedLocation":"POST_PERMALINK_DIALOG","scale":2,"useDefaultActor":false})");
  // An empty cursor becomes null and not "", which marks the first page of a reply list.
  EXPECT_EQ(facebookCommentReplyVariables(1, "F1", "T1", "").dump(),
            R"({"clientKey":null,"expansionToken":"T1","focusCommentID":null,"id":"F1","repliesAfterCount":null,)"
            R"("repliesAfterCursor":null,"repliesBeforeCount":null,"repliesBeforeCursor":null,)"
            R"("feedLocation":"POST_PERMALINK_DIALOG","scale":2,"useDefaultActor":false})");
  // Depth 2 has the same layout as depth 1, but its paging keys start with subReplies. The depth
  // argument picks the names.
  EXPECT_EQ(facebookCommentReplyVariables(2, "F2", "T2", "n1").dump(),
            R"({"clientKey":null,"expansionToken":"T2","focusCommentID":null,"id":"F2","subRepliesAfterCount":null,)"
            R"("subRepliesAfterCursor":"n1","subRepliesBeforeCount":null,"subRepliesBeforeCursor":null,)"
            R"("feedLocation":"POST_PERMALINK_DIALOG","scale":2,"useDefaultActor":false})");
}

class FacebookCommentTables : public test::StoreFixture {
 protected:
  store::FacebookComments fc() { return store::FacebookComments(*store_); }
};

TEST_F(FacebookCommentTables, RunsAreCheckedAndOverwritten) {
  // Blank IDs count as missing, and the check comes before the write: after all three refusals the
  // table is still empty.
  EXPECT_EQ(fc().SaveFacebookCommentRun(fbcomments::runRow(" ", "F", "running")).message(),
            "facebook comment run requires post and feedback IDs");
  EXPECT_EQ(fc().SaveFacebookCommentRun(fbcomments::runRow("1", "  ", "running")).message(),
            "facebook comment run requires post and feedback IDs");
  store::FacebookCommentRun neg = fbcomments::runRow("1", "F", "running", "", 0, -1);
  EXPECT_EQ(fc().SaveFacebookCommentRun(neg).message(), "facebook comment run counters cannot be negative");
  EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_comment_run"), 0);

  auto missing = fc().FacebookCommentRunOf("1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(store::ErrNotFound));
  EXPECT_EQ(missing.error().message(), "facebook comment run 1: not found");

  store::FacebookCommentRun r = fbcomments::runRow("1", "F", "running", "c1", 0, 5, 0);
  ASSERT_OK(fc().SaveFacebookCommentRun(r));
  // The run struct used here does not set this column, so the test fills it with SQL. The next
  // save must update the row in place, since deleting and inserting it again would lose the value.
  exec("UPDATE facebook_comment_run SET completed_at = 'kept' WHERE post_id = '1'");
  // Every field differs from the first save. The empty cursor has to replace "c1", because a
  // cursor left behind would send a later collection to the wrong page.
  r = fbcomments::runRow("1", "G", "completed", "", 1, 9, 4);
  ASSERT_OK(fc().SaveFacebookCommentRun(r));
  auto got = fc().FacebookCommentRunOf(" 1 ");
  ASSERT_OK(got);
  EXPECT_EQ(got->feedback_id, "G");
  EXPECT_EQ(got->state, "completed");
  EXPECT_EQ(got->root_cursor, "");
  EXPECT_EQ(got->failure_count, 1);
  EXPECT_EQ(got->expected_total, 9);
  EXPECT_EQ(got->collected_count, 4);
  EXPECT_FALSE(got->updated_at.isZero());
  EXPECT_EQ(text("SELECT completed_at FROM facebook_comment_run"), "kept");
}

TEST_F(FacebookCommentTables, CommentsAreInsertedOnceInOneTransaction) {
  // The comment names another post, yet it is stored under "P": the post given to the insert call
  // wins over the one in the row.
  store::FacebookComment a = fbcomments::row("other", "c2", "", 0, "An", 20);
  a.collected_at = Time::fromUnix(100);
  store::FacebookComment b = fbcomments::row("", "c1", "c2", 1, "Bình", 10);
  store::FacebookComment c = fbcomments::row("", "c3", "", 0, "Chi", 5);
  auto n = fc().InsertFacebookComments("P", {a, b, c});
  ASSERT_OK(n);
  // The result counts new rows, not rows passed in, which is why the next insert of two comments
  // returns 1.
  EXPECT_EQ(*n, 3);
  // An existing row stays as it was; only the new one counts.
  store::FacebookComment changed = a;
  changed.text = "khác";
  changed.collected_at = Time::fromUnix(900);
  store::FacebookComment d = fbcomments::row("", "c4", "c1", 2, "Dũng");
  n = fc().InsertFacebookComments("P", {changed, d});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  // A comment without an id rolls the whole list back.
  store::FacebookComment e = fbcomments::row("", "c5", "", 0);
  store::FacebookComment blank = fbcomments::row("", "  ", "", 0);
  // c5 is valid and comes first, so without the rollback it would appear in the listing below.
  auto bad = fc().InsertFacebookComments("P", {e, blank});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "facebook comment requires comment id");

  auto all = fc().FacebookCommentsOf(" P ");
  ASSERT_OK(all);
  std::vector<std::string> order;
  for (const auto& x : *all) order.push_back(x.comment_id + "@" + x.post_id);
  // Rows are sorted by depth first and then by creation time. Among the roots, c3 at 5 comes
  // before c2 at 20; c1 follows both although its time is 10, because it is a reply.
  EXPECT_EQ(order, (std::vector<std::string>{"c3@P", "c2@P", "c1@P", "c4@P"}));
  // The repeated c2 brought a new text and a later collection time, and neither reached the stored
  // row.
  EXPECT_EQ((*all)[1].text, "");
  EXPECT_EQ((*all)[1].collected_at.unix(), 100);
  // c3 was passed without a collection time, so the store supplied one.
  EXPECT_FALSE((*all)[0].collected_at.isZero());
  EXPECT_EQ((*all)[2].parent_id, "c2");
}

class FacebookCommentsCollect : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    // The clock function reads clock_ when it is called, so a test can move time between two
    // collections. The zero duration keeps the pauses between pages from slowing the tests.
    collector_ = std::make_unique<FacebookCommentsCollector>(store_.get(), bridge_.invoke(),
                                                             std::chrono::nanoseconds(0), [this] { return clock_; });
  }
  store::FacebookCommentRun run() {
    auto r = store::FacebookComments(*store_).FacebookCommentRunOf(fbcomments::kPost);
    EXPECT_TRUE(r) << r.error().message();
    // After a failed read the helper returns an empty run, so the checks that follow fail normally
    // and do not read a missing value.
    return r ? *r : store::FacebookCommentRun{};
  }
  std::vector<store::FacebookComment> stored() {
    auto r = store::FacebookComments(*store_).FacebookCommentsOf(fbcomments::kPost);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::FacebookComment>{};
  }
  fbcomments::Bridge bridge_;
  Time clock_ = Time::fromUnix(1700000000);
  std::unique_ptr<FacebookCommentsCollector> collector_;
};

TEST_F(FacebookCommentsCollect, RefusalsWriteNothing) {
  // Without a store the collector refuses before it looks at the tab or the post.
  FacebookCommentsCollector bare(nullptr, bridge_.invoke());
  EXPECT_EQ(bare.Collect(background(), 7, "1").message(), "facebook comments collector is unavailable");
  EXPECT_EQ(collector_->Collect(background(), 0, "1").message(),
            "facebook comments collector needs a Facebook tab and post ID");
  EXPECT_EQ(collector_->Collect(background(), 7, "  ").message(),
            "facebook comments collector needs a Facebook tab and post ID");
  // The refusals come before the first write and the first request, so a bad call leaves neither a
  // run nor a bridge call behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_comment_run"), 0);
  EXPECT_TRUE(bridge_.requests.empty());
}

TEST_F(FacebookCommentsCollect, OnePageWithoutReplies) {
  using fbcomments::comment;
  bridge_.answer = [](const json&) {
    json p = fbcomments::page({comment("c1", 0), comment("c2", 0)}, "", 2);
    // Replaces the plain number 3 from comment(), so the same page covers a count that cannot be
    // read, stored as 0, and a padded one, stored as 15.
    p["comments"][0]["react"] = "1,2K";
    p["comments"][1]["react"] = " 15 ";
    return p;
  };
  // The blanks check that the post ID is trimmed before use: the run is then found under kPost,
  // and the request's feedback ID is the one built from it.
  ASSERT_OK(collector_->Collect(background(), 7, " 123456789 "));
  ASSERT_EQ(bridge_.requests.size(), 1u);
  EXPECT_EQ(bridge_.requests[0]["tab_id"], 7);
  // No run is stored yet, so the collection starts with the root query and not with the paging
  // one.
  EXPECT_EQ(bridge_.requests[0]["name"], "CommentListComponentsRootQuery");
  EXPECT_EQ(bridge_.requests[0]["variables"]["id"], facebookFeedbackID(fbcomments::kPost));
  auto r = run();
  EXPECT_EQ(r.state, "completed");
  EXPECT_EQ(r.collected_count, 2);
  EXPECT_EQ(r.expected_total, 2);
  // A completed run keeps no cursor, so the next collection of this post begins at the first page
  // again.
  EXPECT_EQ(r.root_cursor, "");
  EXPECT_EQ(r.failure_count, 0);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].reactions, 0);
  EXPECT_EQ(rows[1].reactions, 15);
  EXPECT_EQ(rows[0].author, "An c1");
  EXPECT_EQ(rows[0].created_at, 1709236801);
  EXPECT_EQ(rows[0].collected_at.unix(), 1700000000);
}

TEST_F(FacebookCommentsCollect, TheTreeIsWalkedDepthFirstToTwoLevels) {
  using fbcomments::comment;
  bridge_.answer = [](const json& req) -> json {
    const json& v = req["variables"];
    const std::string name = req["name"];
    if (name == "CommentListComponentsRootQuery")
      // c1 has replies; c2 reports replies but cannot be expanded; a depth-1
      // preview the page carries does not qualify as a root.
      return fbcomments::page({comment("c1", 0, 2), comment("c2", 0, 4, false), comment("c8", 1, 3, true, "c1")},
                              "r1", 6);
    if (name == "CommentsListComponentsPaginationQuery") return fbcomments::page({comment("c3", 0)});
    if (name == "Depth1CommentsListPaginationQuery") {
      // A null cursor means the first page of c1's replies, which announces "p1"; the request with
      // a cursor gets the second and last page.
      if (v["repliesAfterCursor"].is_null()) return fbcomments::page({comment("c4", 1, 1, true, "c1")}, "p1");
      return fbcomments::page({comment("c5", 1, 0, true, "c1")});
    }
    // This is the depth-2 query. c6 reports 5 replies of its own, but no request follows for them
    // because the walk stops at this level.
    return fbcomments::page({comment("c6", 2, 5, true, "c4")});
  };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  const std::string fb = facebookFeedbackID(fbcomments::kPost);
  // A comment's replies are finished before the next page of its own list. c4's replies come
  // before page "p1", and c1's whole tree comes before root page "r1". No request appears for c2,
  // c8 or c6.
  EXPECT_EQ(bridge_.trail(), (std::vector<std::string>{
                                 "CommentListComponentsRootQuery 0 " + fb + " -",
                                 "Depth1CommentsListPaginationQuery 1 fid-c1 -",
                                 "Depth2CommentsListPaginationQuery 2 fid-c4 -",
                                 "Depth1CommentsListPaginationQuery 1 fid-c1 p1",
                                 "CommentsListComponentsPaginationQuery 0 " + fb + " r1",
                             }));
  EXPECT_EQ(bridge_.requests[1]["variables"]["expansionToken"], "tok-c1");
  auto r = run();
  EXPECT_EQ(r.state, "completed");
  // All seven comments are stored, including c8, which was only a preview, and those that were not
  // opened. The expected total is what the first page reported and does not have to match.
  EXPECT_EQ(r.collected_count, 7);
  EXPECT_EQ(r.expected_total, 6);
}

TEST_F(FacebookCommentsCollect, PagingBoundsAndPagesWithoutPaging) {
  using fbcomments::comment;
  int n = 0;
  // Every root page has a successor: 201 are read and the run completes.
  bridge_.answer = [&n](const json&) { return fbcomments::page({comment("c" + std::to_string(++n), 0)}, "x" + std::to_string(n)); };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  // The first page and 200 further ones make 201. Reaching the bound among root comments is not an
  // error: the run completes and its cursor is cleared, although the last page named a successor.
  EXPECT_EQ(bridge_.requests.size(), 201u);
  EXPECT_EQ(run().state, "completed");
  EXPECT_EQ(run().collected_count, 201);
  EXPECT_EQ(run().root_cursor, "");

  // A reply list that never ends fails the run.
  bridge_.requests.clear();
  // Moves the reply ids past those stored in the first part, so each reply counts as a new row.
  n = 1000;
  bridge_.answer = [&n](const json& req) -> json {
    if (req["depth"] == 0) return fbcomments::page({comment("c1", 0, 9)});
    return fbcomments::page({comment("c" + std::to_string(++n), 1, 0, false, "c1")}, "y" + std::to_string(n));
  };
  Error e = collector_->Collect(background(), 7, fbcomments::kPost);
  EXPECT_EQ(e.message(), "Facebook comment pagination exceeded 200 pages");
  // One root page and 201 reply pages. Unlike the root list, a reply list that still has a
  // successor at the bound ends the run with an error.
  EXPECT_EQ(bridge_.requests.size(), 202u);
  EXPECT_EQ(run().state, "needs_attention");
  EXPECT_EQ(run().failure_count, 1);
  // The first part stored 201 rows. c1 is already among them, so the second part adds just its 201
  // replies, and these stay stored although the run failed.
  EXPECT_EQ(run().collected_count, 201 + 201);

  // A page without page_info ends its list.
  bridge_.requests.clear();
  bridge_.answer = [](const json&) {
    json p = fbcomments::page({comment("c1", 0)}, "more");
    // The page was built with the cursor "more", but without page_info there is nothing to follow,
    // so the list ends after one request.
    p.erase("page_info");
    return p;
  };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  EXPECT_EQ(bridge_.requests.size(), 1u);
  EXPECT_EQ(run().state, "completed");
}

TEST_F(FacebookCommentsCollect, FailuresLeaveTheRunNeedingAttention) {
  using fbcomments::comment;
  // The first three answers fail on the root page, the last one on a reply page. A block's own
  // reason appears in the message when there is one; otherwise the message gives the HTTP status.
  struct Case {
    std::string name;
    std::function<json(const json&)> answer;
    std::string error;
  } cases[] = {
      {"status 0", [](const json&) { return json{{"status", 0}, {"comments", json::array()}}; },
       "Facebook source: HTTP 0"},
      {"blocked with reason",
       [](const json&) { return json{{"status", 200}, {"blocked", true}, {"reason", "Rate limited"}}; },
       "Facebook source: Rate limited"},
      {"bridge", [](const json&) { return json{{"bridge_error", "Browser Bridge is not connected"}}; },
       "Browser Bridge is not connected"},
      {"reply page blocked",
       [](const json& req) -> json {
         // This root page offers the cursor "r1" and a total of 9, yet the loop expects neither in
         // the run. They are saved only once the page's reply lists are done, so a failure in
         // between makes the next collection read the same page again.
         if (req["depth"] == 0) return fbcomments::page({comment("c1", 0, 1)}, "r1", 9);
         return json{{"status", 429}};
       },
       "Facebook source: HTTP 429"},
  };
  for (const Case& c : cases) {
    bridge_.answer = c.answer;
    EXPECT_EQ(collector_->Collect(background(), 7, fbcomments::kPost).message(), c.error) << c.name;
    auto r = run();
    EXPECT_EQ(r.state, "needs_attention") << c.name;
    // The same post fails four times in a row, and the count is 1 after each of them: it does not
    // add up from one collection to the next.
    EXPECT_EQ(r.failure_count, 1) << c.name;
    EXPECT_EQ(r.expected_total, 0) << c.name;
    EXPECT_EQ(r.root_cursor, "") << c.name;
  }
  // The root page of the last case was stored before its reply list failed.
  EXPECT_EQ(run().collected_count, 1);
  // Only the start of the message is checked, because the rest comes from the JSON decoder.
  bridge_.answer = [](const json&) { return json("not json"); };
  EXPECT_TRUE(collector_->Collect(background(), 7, fbcomments::kPost).message().starts_with(
      "decode Facebook comments page: "));
}

TEST_F(FacebookCommentsCollect, ASecondCollectionKeepsTheFirstRows) {
  using fbcomments::comment;
  bridge_.answer = [](const json&) { return fbcomments::page({comment("c1", 0), comment("c2", 0)}); };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  // Moves the collector's clock, so rows from the second collection can be told apart from the
  // first.
  clock_ = Time::fromUnix(1800000000);
  bridge_.answer = [](const json&) { return fbcomments::page({comment("c1", 0), comment("c3", 0)}); };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  auto rows = stored();
  ASSERT_EQ(rows.size(), 3u);
  // c1 appears in both collections and keeps its first collection time. The third row is c3, which
  // is new and gets the later one.
  EXPECT_EQ(rows[0].collected_at.unix(), 1700000000);
  EXPECT_EQ(rows[2].collected_at.unix(), 1800000000);
  // The count covers all stored comments of the post, not just the two on the latest page.
  EXPECT_EQ(run().collected_count, 3);
}

TEST_F(FacebookCommentsCollect, AResumedRunStartsAtItsCursorWithItsFeedbackID) {
  using fbcomments::comment;
  // A run saved as "running" with a cursor stands for a collection that was interrupted partway.
  ASSERT_OK(store::FacebookComments(*store_).SaveFacebookCommentRun(
      fbcomments::runRow(fbcomments::kPost, "STORED", "running", "r7", 0, 40, 0)));
  bridge_.answer = [](const json&) { return fbcomments::page({comment("c1", 0)}); };
  ASSERT_OK(collector_->Collect(background(), 7, fbcomments::kPost));
  // The stored feedback ID is used, not one computed again from the post, and the root query is
  // skipped. The page reports no total, so the expected 40 stays.
  EXPECT_EQ(bridge_.trail(), (std::vector<std::string>{"CommentsListComponentsPaginationQuery 0 STORED r7"}));
  EXPECT_EQ(run().expected_total, 40);
  EXPECT_EQ(run().feedback_id, "STORED");
}

TEST_F(FacebookCommentsCollect, ACancelledPauseEndsTheRun) {
  using fbcomments::comment;
  auto [ctx, cancel] = withCancel(background());
  bridge_.answer = [&cancel](const json&) {
    // The page names a successor, so a pause has to follow before the next request.
    cancel();  // ends during the page, so the pause after it is cut short
    return fbcomments::page({comment("c1", 0)}, "r1", 5);
  };
  Error e = collector_->Collect(ctx, 7, fbcomments::kPost);
  EXPECT_TRUE(e.is(ErrCanceled)) << e.message();
  // The failure is saved although the caller's context has already ended. The page that arrived
  // before the pause is kept as well, and the second page is never requested.
  auto r = run();
  EXPECT_EQ(r.state, "needs_attention");
  EXPECT_EQ(r.failure_count, 1);
  EXPECT_EQ(r.collected_count, 1);
  EXPECT_EQ(bridge_.requests.size(), 1u);
}

// The tool over a scripted extension: a link's background tab, whose
// address here never shows a post id, is closed on each way out.
class FacebookCommentsToolResolve : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    collector_ = std::make_unique<FacebookCommentsCollector>(store_.get(), invoke(), std::chrono::nanoseconds(0));
    // The two short durations keep the wait for an unresolved link brief. The constant true stands
    // for a live link to the browser; AvailableOnlyWithThePackageAndALiveLink swaps it for false.
    FacebookCommentsToolDeps deps{store_.get(), invoke(), [] { return true; }, collector_.get(), background(),
                                  std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
    tool_ = std::make_unique<FacebookCommentsTool>(std::move(deps));
  }
  BridgeInvoke invoke() {
    return [this](const Ctx&, std::string_view action, std::string_view args) {
      std::lock_guard lk(mu_);
      calls_.emplace_back(std::string(action), json::parse(args));
      BridgeReply r;
      // The new tab's id, 31, is what the later tab_close call must name.
      if (action == "tab_new") r.result.data = R"({"tab":{"id":31}})";
      // The script's result is the tab's current address, so a test decides through location_ what
      // the tool sees while it waits.
      if (action == "js") r.result.data = json{{"value", location_}}.dump();
      if (action == "tab_close") r.result.data = R"({"closed":true})";
      // Each entry tries one condition: a mobile host, the bare host, an id of 0, the www host and
      // plain http. Only the second and the fourth should remain.
      if (action == "list_tabs")
        r.result.data = json{{"tabs",
                              {{{"id", 5}, {"title", "Mobile"}, {"url", "https://m.facebook.com/"}},
                               {{"id", 6}, {"title", "Bare"}, {"url", "https://facebook.com/groups/1/"}},
                               {{"id", 0}, {"title", "Zero"}, {"url", "https://www.facebook.com/"}},
                               {{"id", 8}, {"title", " Home "}, {"url", "https://www.facebook.com/"}},
                               {{"id", 9}, {"title", "Http"}, {"url", "http://www.facebook.com/"}}}}}
                            .dump();
      return r;
    };
  }
  // Repeated calls in a row are folded into one entry. The number of address checks depends on
  // timing, so the list shows one "js" however many were made.
  std::vector<std::string> actions() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [a, args] : calls_)
      if (out.empty() || out.back() != a) out.push_back(a);
    return out;
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> calls_;
  std::string location_ = "https://www.facebook.com/share/p/AbC/";
  std::unique_ptr<FacebookCommentsCollector> collector_;
  std::unique_ptr<FacebookCommentsTool> tool_;
};

TEST_F(FacebookCommentsToolResolve, AnUnresolvedLinkTimesOutAndClosesItsTab) {
  // One link of kind "url" and one of kind "video", since both have to be opened in a tab to find
  // their post.
  for (const char* link : {"https://www.facebook.com/share/p/AbC/", "https://www.facebook.com/reel/12345678"}) {
    calls_.clear();
    location_ = link;
    auto r = tool_->run(background(), json{{"action", "collect"}, {"target", link}}.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Facebook chưa resolve link thành post ID sau 20 giây; mở đúng bài rồi thử lại");
    EXPECT_EQ(actions(), (std::vector<std::string>{"tab_new", "js", "tab_close"})) << link;
    // The tab is opened inactive, so the user's current tab stays in front.
    EXPECT_EQ(calls_.front().second, (json{{"url", link}, {"active", false}}));
    EXPECT_EQ(calls_.back().second, (json{{"tab_id", 31}}));
  }
}

TEST_F(FacebookCommentsToolResolve, AnEndedCallClosesItsTab) {
  auto [ctx, cancel] = withCancel(background());
  // The context has ended before the tool starts, and the tab must still be closed. Only the last
  // action is checked, so the calls before it may vary.
  cancel();
  auto r = tool_->run(ctx, R"({"action":"collect","target":"https://www.facebook.com/share/p/AbC/"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  EXPECT_EQ(actions().back(), "tab_close");
}

TEST_F(FacebookCommentsToolResolve, TheTabsOfTheTwoWebHosts) {
  auto tabs = tool_->tabs(background());
  ASSERT_OK(tabs);
  ASSERT_EQ(tabs->size(), 2u);
  // Tab 6 is on the bare host and tab 8 on the www host. Titles are passed on untrimmed, which is
  // why the message below has extra blanks around "Home".
  EXPECT_EQ((*tabs)[0].id, 6);
  EXPECT_EQ((*tabs)[1].id, 8);
  EXPECT_EQ((*tabs)[1].title, " Home ");
  // With two tabs and no tab_id the tool does not choose one; its error lists both so that the
  // caller can ask the user.
  auto r = tool_->run(background(), R"({"action":"collect","post_id":"123456789"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "có nhiều tab Facebook đang mở (6: Bare; 8:  Home ); hãy hỏi người dùng chọn tab rồi gọi lại với tab_id");
  // Tab 5 is open, but it is on the mobile host and so not among the accepted tabs. A tab_id is
  // checked against that filtered list.
  r = tool_->run(background(), R"({"action":"collect","post_id":"123456789","tab_id":5})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tab_id 5 không phải tab Facebook đang mở");
}

TEST_F(FacebookCommentsToolResolve, AvailableOnlyWithThePackageAndALiveLink) {
  // The setting has not been stored yet, and a missing value counts as not installed.
  EXPECT_FALSE(tool_->available());
  ASSERT_OK(store::Settings(*store_).SetSetting("facebook.comments.installed", "true"));
  EXPECT_TRUE(tool_->available());
  // The setting stays on for this tool and the next, so each is unavailable for a single reason:
  // here the link is down, and below there is no collector.
  FacebookCommentsTool down({store_.get(), invoke(), [] { return false; }, collector_.get(), background()});
  EXPECT_FALSE(down.available());
  FacebookCommentsTool bare({store_.get(), invoke(), [] { return true; }, nullptr, background()});
  EXPECT_FALSE(bare.available());
}

}  // namespace
}  // namespace tv::browser
