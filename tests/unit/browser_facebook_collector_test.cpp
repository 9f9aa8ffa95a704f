// The group-post collector's runner over a scripted bridge and a real store.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "browser/facebook_collector.h"
#include "store/facebook.h"
#include "support/assert_ok.h"
#include "support/proc_helpers.h"
#include "support/store_fixture.h"

namespace tv::browser {
namespace {

namespace fbrun {

using json = nlohmann::json;

// Both the stored job and the scripted pages use this address, so the runner's same-group check
// passes. A page naming another group pauses the job, as the "another group" case shows.
constexpr const char* kGroup = "https://www.facebook.com/groups/123";

// The key is the group number and the post id, so post("1") gives "123:1". Tests that put rows in
// the store directly must build the same key, or their rows would not count as duplicates of
// scripted posts.
json post(const std::string& id, const std::string& text = "", const std::string& at = "") {
  return {{"dedupe_key", "123:" + id}, {"author", "Lan"}, {"displayed_at", at}, {"text", text},
          {"permalink", "https://www.facebook.com/groups/123/posts/" + id}};
}

// The added sorting query makes these pages rely on the group comparison ignoring the query
// string. Both `next` and `has_next` are json values, so a test can script null, text or a flag
// for them.
json page(std::vector<json> posts, json next, json has_next) {
  json p = {{"group_url", std::string(kGroup) + "/?sorting=new"}, {"status", 200}, {"blocked", false},
            {"next", next}, {"posts", posts}};
  // A discarded json value marks has_next as absent. That lets a test tell a page without the key
  // from one where it is false or null.
  if (!has_next.is_discarded()) p["has_next"] = has_next;
  return p;
}

json blocked(const std::string& reason) { return {{"group_url", kGroup}, {"blocked", true}, {"reason", reason}}; }

// Answers the calls from a script in order; the last entry repeats. An entry
// may hold the call until released.
struct Bridge {
  // Guards the script, the calls and the hold flag, because the runner calls the bridge from a
  // task while the test thread reads and changes them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> script;
  std::vector<std::pair<std::string, json>> calls;
  bool hold = false;

  // The returned function keeps a pointer to this object, so the Bridge must outlive the runner
  // that holds it.
  BridgeInvoke invoke() {
    return [this](const Ctx& ctx, std::string_view action, std::string_view args) {
      std::unique_lock lk(mu);
      // The call is recorded before the wait, so callCount() can reach 1 while the answer is still
      // held back. ResumeWhileTheOldTaskStillRuns depends on that order.
      calls.emplace_back(std::string(action), json::parse(args));
      cv.notify_all();
      (void)waitUntil(ctx, lk, cv, [&] { return !hold; });
      BridgeReply r;
      // A wait may also end because the context ended. The reply is then the context's error, and
      // the script entry stays unused for the next call.
      if (ctx->done()) {
        r.error = ctx->err();
        return r;
      }
      json next = script.empty() ? json(nullptr) : script.front();
      // The last entry stays in place, so one search page can answer all six searches of
      // SearchWalksMonthsAndKeywords.
      if (script.size() > 1) script.pop_front();
      // A string entry goes out as raw text, without JSON quotes: json("[1,2]") reaches the runner
      // as the array [1,2]. Other entries are dumped as JSON, apart from objects with
      // bridge_error, which become a failed call.
      if (next.is_string()) {
        r.result.data = next.get<std::string>();
      } else if (next.is_object() && next.contains("bridge_error")) {
        r.error = Error(next["bridge_error"].get<std::string>());
      } else {
        r.result.data = next.dump();
      }
      return r;
    };
  }
  size_t callCount() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
};

}  // namespace fbrun

using json = nlohmann::json;
using test::eventually;

class FacebookCollectorRun : public test::StoreFixture {
 protected:
  void SetUp() override {
    test::StoreFixture::SetUp();
    // The runner takes the raw store pointer, so the base SetUp, which provides the store, has to
    // run first.
    runner_ = std::make_unique<FacebookCollectorRunner>(store_.get(), bridge_.invoke(), dir_.path(), tasks_,
                                                        std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    // Frees a call that is still held, so stopping the tasks does not have to wait on the script.
    bridge_.release();
    tasks_.stop();
  }
  store::FacebookCollector fb() { return store::FacebookCollector(*store_); }

  // Stores a job without starting it. The counter gives ids such as facebook-1 and facebook-2,
  // which keeps the jobs of a table-driven test apart in one store. Tab 9 is the number the bridge
  // calls are later checked for.
  std::string make(int64_t limit, const std::string& format = "csv") {
    store::FacebookCollectorJob j;
    j.id = "facebook-" + std::to_string(++seq_);
    j.tab_id = 9;
    j.group_url = fbrun::kGroup;
    j.limit = limit;
    j.format = format;
    auto made = fb().CreateFacebookCollectorJob(j);
    EXPECT_OK(made);
    return j.id;
  }
  void enableSearch(const std::string& id, const std::string& oldest, std::vector<std::string> kw) {
    store::FacebookCollectorSearchOptions o;
    o.job_id = id;
    o.enabled = true;
    o.oldest_month = oldest;
    o.keywords = std::move(kw);
    ASSERT_OK(fb().SaveFacebookCollectorSearchOptions(o));
  }
  // Starts the job and waits until its task ended with the job out of "running".
  store::FacebookCollectorJob runToEnd(const std::string& id) {
    EXPECT_OK(runner_->Start(id));
    store::FacebookCollectorJob last;
    // A failed read counts as not finished yet and is tried again. `last` keeps the newest row
    // read, which is what the caller gets even when the wait runs out.
    EXPECT_TRUE(eventually([&] {
      auto j = fb().FacebookCollectorJobByID(id);
      if (!j) return false;
      last = *j;
      return j->state != "running";
    }));
    // The stored state can leave "running" before the task itself has ended. Waiting for both
    // means the caller may read the bridge's calls without the lock, and a following Start is not
    // refused as already running.
    EXPECT_TRUE(eventually([&] { return !runner_->Active(id); }));
    return last;
  }

  // Members are destroyed in reverse order, so the runner goes before the tasks and the bridge it
  // uses.
  fbrun::Bridge bridge_;
  Tasks tasks_{background()};
  std::unique_ptr<FacebookCollectorRunner> runner_;
  int seq_ = 0;
};

TEST(FacebookCollectorHelpers, MonthsRangesGroupsAndPhrases) {
  // The range ends on the month's real last day, so February gives 29 in the leap year 2024 and 28
  // in 2023.
  EXPECT_EQ(facebookCollectorMonthRange("2024-02"), (std::pair<std::string, std::string>{"2024-02-01", "2024-02-29"}));
  EXPECT_EQ(facebookCollectorMonthRange("2023-02").second, "2023-02-28");
  EXPECT_EQ(facebookCollectorMonthRange("2024-12").second, "2024-12-31");
  EXPECT_EQ(facebookCollectorMonthRange("2024-04").second, "2024-04-30");
  // January steps back into December of the year before, and text that is not a month gives an
  // empty string instead of an error.
  EXPECT_EQ(facebookCollectorPreviousMonth("2024-01"), "2023-12");
  EXPECT_EQ(facebookCollectorPreviousMonth("2024-03"), "2024-02");
  EXPECT_EQ(facebookCollectorPreviousMonth("junk"), "");

  // 2024-02-29T20:00:00Z is already March in UTC+07:00.
  std::vector<store::FacebookCollectorPost> posts(3);
  // The blanks are trimmed before the number is read. The other two posts, "0" and "soon", do not
  // count as dates.
  posts[0].displayed_at = " 1709236800 ";
  posts[1].displayed_at = "0";
  posts[2].displayed_at = "soon";
  // The clock passed here lies in January 2027, so the result 2024-03 can come only from the first
  // post. A month already given wins over the posts, and with no posts the clock decides, also in
  // UTC+07:00: 20:00 on 29 February becomes 03:00 on 1 March.
  EXPECT_EQ(facebookCollectorSearchMonth("", posts, Time::fromUnix(1800000000)), "2024-03");
  EXPECT_EQ(facebookCollectorSearchMonth("2023-07", posts, Time::fromUnix(1800000000)), "2023-07");
  EXPECT_EQ(facebookCollectorSearchMonth("", {}, Time::fromUnix(1709236800)), "2024-03");

  // Outer blanks, a trailing slash and a query string do not make a group different; the group
  // number does.
  EXPECT_TRUE(sameFacebookGroup(" https://www.facebook.com/groups/123/?ref=x ", "https://www.facebook.com/groups/123"));
  EXPECT_FALSE(sameFacebookGroup("https://www.facebook.com/groups/124", "https://www.facebook.com/groups/123"));

  // The phrases match in the middle of a longer reason and without regard to case, including
  // accented Vietnamese capitals.
  for (const char* r : {"RATE LIMIT hit", "You are Temporarily Blocked", "please slow down", "Checkpoint required",
                        "Bạn TẠM THỜI BỊ CHẶN"}) {
    EXPECT_TRUE(facebookCollectorRequiresAttention(r)) << r;
  }
  EXPECT_FALSE(facebookCollectorRequiresAttention("network error"));

  // The arguments are compared as text, so key order matters. A blank cursor is left out
  // altogether, and others are trimmed.
  EXPECT_EQ(facebookCollectorArgs(4, "  "), R"({"tab_id":4})");
  EXPECT_EQ(facebookCollectorArgs(4, " c "), R"({"tab_id":4,"cursor":"c"})");
  EXPECT_EQ(facebookCollectorSearchArgs(4, "em", "2024-02", ""),
            R"({"tab_id":4,"text":"em","from":"2024-02-01","to":"2024-02-29"})");
}

TEST(FacebookCollectorHelpers, ExportEncodings) {
  store::FacebookCollectorPost p;
  p.job_id = "j";
  p.dedupe_key = "k";
  // Each field here meets a different quoting rule: a leading blank, inner quotes with a comma and
  // line break, and the text \. are all quoted, while the empty date stays bare. Half a second is
  // written as .5 with no trailing zeros.
  p.author = " Lan";
  p.text = "a, \"b\"\nc";
  p.permalink = "\\.";
  p.collected_at = Time::fromUnix(1700000000, 500000000);
  EXPECT_EQ(facebookCollectorCSV({p}),
            "job_id,dedupe_key,author,displayed_at,text,permalink,collected_at\n"
            "j,k,\" Lan\",,\"a, \"\"b\"\"\nc\",\"\\.\",2023-11-14T22:13:20.5Z\n");
  store::FacebookCollectorJob job;
  job.id = "j";
  job.group_url = "https://www.facebook.com/groups/1";
  p.text = "<b> & \u2028\u2029";
  std::string out = facebookCollectorJSON(job, {p});
  EXPECT_NE(out.find(R"("text":"\u003cb\u003e \u0026 \u2028\u2029")"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("}\n"));
  EXPECT_EQ(facebookCollectorJSON(job, {}), R"({"job_id":"j","group_url":"https://www.facebook.com/groups/1","posts":[]})" "\n");
}

// A cell that a spreadsheet would run as a formula is shown as text in the
// CSV export; the JSON export keeps the post's exact text.
TEST(FacebookCollectorHelpers, CSVNeutralisesFormulaCells) {
  // The apostrophe is added first and quoting follows. So "\r=1" gets both, while "\t=1" gets only
  // the apostrophe because the tab no longer leads the cell. " =1" starts with a blank, so it is
  // merely quoted, and "a=1" is unchanged.
  const struct {
    std::string text, cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1 555", "'+1 555"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"a=1", "a=1"},
      {" =1", "\" =1\""},
      {"", ""},
  };
  store::FacebookCollectorJob job;
  job.id = "j";
  for (const auto& c : cases) {
    store::FacebookCollectorPost p;
    p.job_id = "j";
    p.dedupe_key = "k";
    p.text = c.text;
    p.collected_at = Time::fromUnix(1700000000, 0);
    EXPECT_EQ(facebookCollectorCSV({p}),
              "job_id,dedupe_key,author,displayed_at,text,permalink,collected_at\n"
              "j,k,,," + c.cell + ",,2023-11-14T22:13:20Z\n")
        << c.text;
    auto posts = nlohmann::json::parse(facebookCollectorJSON(job, {p}))["posts"];
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["text"], c.text);
  }
}

// The limit is 10 but the feed ends after two posts. The second page has a null cursor and no
// has_next key, which counts as the end of the feed and not as a missing cursor.
TEST_F(FacebookCollectorRun, FeedEndsBeforeLimitAndExports) {
  auto id = make(10);
  bridge_.script = {fbrun::page({fbrun::post("1", "hi, there")}, "c1", true),
                    fbrun::page({fbrun::post("2")}, nullptr, json::value_t::discarded)};
  auto j = runToEnd(id);
  EXPECT_EQ(j.state, "completed");
  EXPECT_EQ(j.reason, "feed_exhausted_before_limit");
  EXPECT_EQ(j.collected_count, 2);
  ASSERT_EQ(bridge_.calls.size(), 2u);
  EXPECT_EQ(bridge_.calls[0].first, "facebook_group_page");
  // The first request has no cursor key at all; the second carries the "c1" that the first page
  // returned.
  EXPECT_EQ(bridge_.calls[0].second, json({{"tab_id", 9}}));
  EXPECT_EQ(bridge_.calls[1].second, json({{"tab_id", 9}, {"cursor", "c1"}}));
  EXPECT_EQ(j.output_path, dir_.path() + "/facebook-collector/" + id + "/posts.csv");
  std::string csv = test::readFile(j.output_path);
  EXPECT_NE(csv.find("\"hi, there\""), std::string::npos) << csv;
}

TEST_F(FacebookCollectorRun, CursorFaultsAndBlockedPages) {
  struct Case {
    const char* name;
    std::vector<json> script;
    const char* state;
    std::string reason;
    // Counts retries too. Since the last script entry repeats, a runner that failed to stop would
    // show up here as extra calls.
    size_t calls;
  };
  // A blocked page without an attention phrase is asked for again. Six in a row followed by a good
  // page still complete the job in 7 calls, while the seventh blocked page ends it. The reason is
  // trimmed before it is stored.
  std::vector<json> six(6, fbrun::blocked(" network hiccup "));
  std::vector<json> sixThenGood = six;
  sixThenGood.push_back(fbrun::page({}, nullptr, false));
  std::vector<json> seven(7, fbrun::blocked(" network hiccup "));
  // The states differ by cause: cursor faults and blocks need attention, a changed tab or a lost
  // bridge pauses the job, and undecodable data fails it. "Rate Limit reached" stops after 1 call
  // because its phrase rules out a retry.
  const std::vector<Case> cases = {
      {"blank next cursor", {fbrun::page({fbrun::post("1")}, "  ", true)}, "needs_attention",
       "Facebook feed omitted the next cursor", 1},
      {"missing next cursor", {fbrun::page({}, nullptr, true)}, "needs_attention",
       "Facebook feed omitted the next cursor", 1},
      {"repeated cursor", {fbrun::page({}, "c1", true), fbrun::page({}, "c1", true)}, "needs_attention",
       "Facebook feed repeated its cursor", 2},
      {"attention phrase", {fbrun::blocked("  Rate Limit reached  ")}, "needs_attention", "Rate Limit reached", 1},
      {"six blocked pages then a good one", sixThenGood, "completed", "feed_exhausted_before_limit", 7},
      {"seven blocked pages", seven, "needs_attention", "Facebook source failed repeatedly: network hiccup", 7},
      {"another group", {json{{"group_url", "https://www.facebook.com/groups/999"}, {"posts", json::array()}}},
       "paused", "Selected tab is no longer the original Facebook group", 1},
      {"not a snapshot", {json("[1,2]")}, "failed", "Browser Bridge returned invalid feed data", 1},
      {"bridge down", {json{{"bridge_error", "browser bridge is disconnected"}}}, "paused",
       "Browser Bridge unavailable: browser bridge is disconnected", 1},
  };
  for (const auto& c : cases) {
    auto id = make(10);
    {
      std::lock_guard lk(bridge_.mu);
      bridge_.calls.clear();
      bridge_.script.assign(c.script.begin(), c.script.end());
    }
    auto j = runToEnd(id);
    EXPECT_EQ(j.state, c.state) << c.name;
    EXPECT_EQ(j.reason, c.reason) << c.name;
    EXPECT_EQ(bridge_.callCount(), c.calls) << c.name;
  }
}

TEST_F(FacebookCollectorRun, RepeatedCursorKeepsCheckpointForResume) {
  auto id = make(10);
  // The second page is asked for with "c1" and returns "c1" again. The job stops there, and its
  // checkpoint still holds that cursor.
  bridge_.script = {fbrun::page({fbrun::post("1")}, "c1", true), fbrun::page({fbrun::post("2")}, "c1", true)};
  auto j = runToEnd(id);
  ASSERT_EQ(j.state, "needs_attention");
  auto cp = fb().FacebookCollectorCheckpointOf(id);
  ASSERT_OK(cp);
  EXPECT_EQ(cp->feed_cursor, "c1");
  {
    std::lock_guard lk(bridge_.mu);
    bridge_.calls.clear();
    bridge_.script = {fbrun::page({}, nullptr, false)};
  }
  j = runToEnd(id);
  EXPECT_EQ(j.state, "completed");
  ASSERT_EQ(bridge_.calls.size(), 1u);
  // The second Start continues from the checkpoint, so its first request already carries "c1" and
  // does not reread the first page.
  EXPECT_EQ(bridge_.calls[0].second, json({{"tab_id", 9}, {"cursor", "c1"}}));
}

TEST_F(FacebookCollectorRun, RemainingCountCutsThePage) {
  // With 8 of 10 posts stored, 2 remain, so the first page of five is cut to posts 1 and 2. Both
  // are duplicates and the count stays 8. The second page then adds 9 and 10, which reaches the
  // limit.
  auto id = make(10);
  std::vector<store::FacebookCollectorPost> stored;
  for (int i = 1; i <= 8; ++i) {
    store::FacebookCollectorPost p;
    p.dedupe_key = "123:" + std::to_string(i);
    stored.push_back(p);
  }
  ASSERT_OK(fb().InsertFacebookCollectorPosts(id, stored));
  // The first two are stored already; the cut leaves the other three out.
  bridge_.script = {fbrun::page({fbrun::post("1"), fbrun::post("2"), fbrun::post("9"), fbrun::post("10"),
                                 fbrun::post("11")},
                                "c1", true),
                    fbrun::page({fbrun::post("9"), fbrun::post("10")}, nullptr, false)};
  auto j = runToEnd(id);
  EXPECT_EQ(j.state, "completed");
  // An empty reason means the limit was reached; a feed that ran out early leaves a reason.
  EXPECT_EQ(j.reason, "");
  EXPECT_EQ(j.collected_count, 10);
  EXPECT_EQ(bridge_.callCount(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_collector_post WHERE dedupe_key = '123:11'"), 0);
}

TEST_F(FacebookCollectorRun, SearchWalksMonthsAndKeywords) {
  // The limit of 100 is out of reach, so the walk ends by running out of months.
  auto id = make(100, "json");
  enableSearch(id, "2024-01", {"em", "chào"});
  // The feed's one post dates from 2024-03-10 (UTC+07:00).
  bridge_.script = {fbrun::page({fbrun::post("1", "<x>", "1710028800")}, nullptr, false),
                    fbrun::page({fbrun::post("s")}, nullptr, false)};
  auto j = runToEnd(id);
  EXPECT_EQ(j.state, "completed");
  EXPECT_EQ(j.reason, "historical_search_exhausted_before_limit");
  std::vector<std::string> seen;
  for (const auto& [action, args] : bridge_.calls) {
    if (action != "facebook_group_search_page") continue;
    seen.push_back(args["text"].get<std::string>() + " " + args["from"].get<std::string>() + ".." +
                   args["to"].get<std::string>());
  }
  // The search starts in the month of the stored post and goes back to the oldest month, which is
  // included. Keywords are the inner loop, so 3 months and 2 keywords give 6 requests.
  EXPECT_EQ(seen, (std::vector<std::string>{"em 2024-03-01..2024-03-31", "chào 2024-03-01..2024-03-31",
                                            "em 2024-02-01..2024-02-29", "chào 2024-02-01..2024-02-29",
                                            "em 2024-01-01..2024-01-31", "chào 2024-01-01..2024-01-31"}));
  std::string out = test::readFile(j.output_path);
  EXPECT_TRUE(j.output_path.ends_with("/posts.json"));
  EXPECT_NE(out.find("\\u003cx\\u003e"), std::string::npos) << out;
}

TEST_F(FacebookCollectorRun, SearchRepeatedCursorStops) {
  auto id = make(100);
  enableSearch(id, "2024-01", {"em"});
  // The first page ends the feed. The first search page then returns "s1" and the next one repeats
  // it, which stops the job with the month and cursor kept in the checkpoint.
  bridge_.script = {fbrun::page({fbrun::post("1", "", "1710028800")}, nullptr, false),
                    fbrun::page({}, "s1", true), fbrun::page({}, "s1", true)};
  auto j = runToEnd(id);
  EXPECT_EQ(j.state, "needs_attention");
  EXPECT_EQ(j.reason, "Facebook search repeated its cursor");
  auto cp = fb().FacebookCollectorCheckpointOf(id);
  ASSERT_OK(cp);
  EXPECT_EQ(cp->search_cursor, "s1");
  EXPECT_EQ(cp->search_month, "2024-03");
}

TEST_F(FacebookCollectorRun, ResumeWhileTheOldTaskStillRuns) {
  auto id = make(10);
  // Set before Start, so the first call is sure to block and the task stays alive during the next
  // steps.
  bridge_.hold = true;
  bridge_.script = {fbrun::page({}, nullptr, false)};
  ASSERT_OK(runner_->Start(id));
  ASSERT_TRUE(eventually([&] { return bridge_.callCount() == 1; }));
  auto again = runner_->Start(id);
  EXPECT_TRUE(again.is(store::ErrFacebookCollectorTransition)) << again.message();
  ASSERT_OK(runner_->Pause(id));
  // Before the pause, a second Start fails with the transition error. After it, the refusal is
  // that the job is already running, because the first task is still inside the held call.
  EXPECT_EQ(runner_->Start(id).message(), "facebook collector job is already running");
  bridge_.release();
  ASSERT_TRUE(eventually([&] {
    auto j = fb().FacebookCollectorJobByID(id);
    return j && j->state == "completed";
  }));
  // A completed job cannot be cancelled; the refusal is the same transition error.
  auto c = runner_->Cancel(id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(store::ErrFacebookCollectorTransition));
}

}  // namespace
}  // namespace tv::browser
