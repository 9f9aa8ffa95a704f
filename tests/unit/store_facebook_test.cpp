/*
 * Checks the rules for Facebook collector jobs and the tables that hold them. The rules come
 * first, as plain functions that need no database: group URL, job fields, search options and the
 * table of state changes. The fixture tests then follow a job through the store: creating it also
 * makes its checkpoint and search options, state changes and inserted posts update its row, and
 * lookups read it all back. Raw SQL is used beside the API to see the stored form of a value and
 * to plant values for the reading code to meet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ipc/codec.h"
#include "store/facebook.h"
#include "store/store.h"
#include "support/assert_ok.h"
#include "support/store_fixture.h"

namespace tv::store {
namespace {

namespace fbstore {

// A job that passes validation as it stands. Tests change one field at a time, so a refusal can be
// traced to that field; the state is left at its default because a job may not be created as
// running.
FacebookCollectorJob job(const std::string& id) {
  FacebookCollectorJob j;
  j.id = id;
  j.tab_id = 7;
  j.group_url = "https://www.facebook.com/groups/123";
  j.limit = 50;
  j.format = "csv";
  return j;
}

// collected_at is left alone here; a test that depends on the order of posts has to set it.
FacebookCollectorPost post(const std::string& key, const std::string& text) {
  FacebookCollectorPost p;
  p.dedupe_key = key;
  p.text = text;
  p.author = "Lan";
  return p;
}

}  // namespace fbstore

// The cases mark where the check is lenient and where it is exact. Surrounding blanks, a query, a
// fragment and an upper-case scheme pass, while the host must match in lower case and without a
// port. The path must be /groups or go on with a slash after it, which is why /groupsx/1 fails.
TEST(FacebookCollectorRules, GroupURLCheck) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://www.facebook.com/groups/123", true},
      {"https://facebook.com/groups/123/", true},
      {"  https://www.facebook.com/groups/abc?ref=share#x  ", true},
      {"HTTPS://www.facebook.com/groups/123", true},
      {"https://www.facebook.com/groups", true},
      {"https://www.facebook.com/groups/", true},
      {"https://www.facebook.com/groupsx/1", false},
      {"https://www.facebook.com/", false},
      {"https://www.facebook.com:443/groups/1", false},
      {"https://m.facebook.com/groups/1", false},
      {"https://WWW.facebook.com/groups/1", false},
      {"http://www.facebook.com/groups/1", false},
      {"https://www.facebook.com.evil.test/groups/1", false},
      {"www.facebook.com/groups/1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFacebookCollectorGroupURL(c.url), c.ok) << c.url;
}

TEST(FacebookCollectorRules, JobValidation) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each works
    // only on the job it is handed.
    void (*edit)(FacebookCollectorJob&);
    const char* err;  // "" when valid
  };
  const Case cases[] = {
      {"valid", [](FacebookCollectorJob&) {}, ""},
      {"id 120 bytes", [](FacebookCollectorJob& j) { j.id = std::string(120, 'a'); }, ""},
      {"id 121 bytes", [](FacebookCollectorJob& j) { j.id = std::string(121, 'a'); },
       "facebook collector requires a job id"},
      {"blank id", [](FacebookCollectorJob& j) { j.id = "  "; }, "facebook collector requires a job id"},
      {"no tab", [](FacebookCollectorJob& j) { j.tab_id = 0; }, "facebook collector requires a browser tab"},
      {"not a group", [](FacebookCollectorJob& j) { j.group_url = "https://www.facebook.com/me"; },
       "facebook collector requires an https Facebook group URL"},
      {"limit 0", [](FacebookCollectorJob& j) { j.limit = 0; }, "facebook collector limit must be between 1 and 1000"},
      {"limit 1001", [](FacebookCollectorJob& j) { j.limit = 1001; },
       "facebook collector limit must be between 1 and 1000"},
      {"limit 1", [](FacebookCollectorJob& j) { j.limit = 1; }, ""},
      {"limit 1000", [](FacebookCollectorJob& j) { j.limit = 1000; }, ""},
      {"format CSV", [](FacebookCollectorJob& j) { j.format = "CSV"; },
       "facebook collector format must be csv or json"},
      {"format json", [](FacebookCollectorJob& j) { j.format = "json"; }, ""},
      {"running", [](FacebookCollectorJob& j) { j.state = "running"; }, "facebook collector jobs must start queued"},
  };
  for (const auto& c : cases) {
    auto j = fbstore::job("facebook-x");
    c.edit(j);
    // The time is passed in rather than read from the clock, which lets created_at be compared
    // exactly below.
    auto r = normalizeFacebookCollectorJob(j, Time::fromUnix(1700000000));
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->state, "queued") << c.name;
      EXPECT_EQ(r->created_at, Time::fromUnix(1700000000)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(FacebookCollectorRules, SearchOptions) {
  // The job id is padded with blanks in every call, so that any successful result can show it
  // trimmed.
  auto norm = [](bool enabled, std::string month, std::vector<std::string> kw) {
    FacebookCollectorSearchOptions o;
    o.job_id = " job ";
    o.enabled = enabled;
    o.oldest_month = std::move(month);
    o.keywords = std::move(kw);
    return normalizeFacebookCollectorSearchOptions(o);
  };
  // 2003-12 and 2101-01 lie one month outside the accepted range, whose ends 2004-01 and 2100-12
  // pass further down. The others fail on form: one month digit, month 13, and letters.
  for (const char* bad : {"2003-12", "2101-01", "2024-1", "2024-13", "abcd-ef"}) {
    auto r = norm(true, bad, {"x"});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "facebook collector oldest month must be YYYY-MM");
  }
  // With search disabled the month is trimmed but not checked, so the 2024-1 refused above is kept
  // here, and an empty keyword list is not filled with the defaults.
  auto disabled = norm(false, " 2024-1 ", {});
  ASSERT_OK(disabled);
  EXPECT_EQ(disabled->oldest_month, "2024-1");
  EXPECT_TRUE(disabled->keywords.empty());
  EXPECT_EQ(disabled->job_id, "job");

  // Trimming comes before the search for duplicates, and case counts: of the four entries the
  // second repeats the first, the blank is dropped, and two remain in their first order.
  auto dup = norm(true, "2004-01", {"chào", " chào ", "", "Chào"});
  ASSERT_OK(dup);
  EXPECT_EQ(dup->keywords, (std::vector<std::string>{"chào", "Chào"}));

  // A list of blanks is empty once trimmed, so it gets the default keywords just as a missing list
  // would.
  auto defaults = norm(true, "2100-12", {" ", ""});
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->keywords, facebookCollectorDefaultKeywords());
  EXPECT_EQ(defaults->keywords.size(), 14u);
  EXPECT_EQ(defaults->keywords.front(), "em");
  EXPECT_EQ(defaults->keywords.back(), "chào");

  std::vector<std::string> many;
  // k0 to k30 are 31 different keywords, one too many; without the last one the same list passes.
  // They must differ, since duplicates would be dropped.
  for (int i = 0; i < 31; ++i) many.push_back("k" + std::to_string(i));
  auto r = norm(true, "2024-05", many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "facebook collector search accepts at most 30 keywords");
  many.pop_back();
  EXPECT_TRUE(norm(true, "2024-05", many));

  // 120 letters of two bytes each pass; 121 do not.
  std::string word;
  // The limit counts letters, not bytes: this word takes far more than 120 bytes and passes, and a
  // single ASCII letter more is refused.
  for (int i = 0; i < 120; ++i) word += "ạ";
  EXPECT_TRUE(norm(true, "2024-05", {word}));
  r = norm(true, "2024-05", {word + "a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "facebook collector search keyword is too long");

  r = norm(true, "2024-05", {});
  ASSERT_OK(r);
  FacebookCollectorSearchOptions none;
  none.job_id = "  ";
  r = normalizeFacebookCollectorSearchOptions(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "facebook collector search options require a job id");
}

// Tries all 49 pairs of the seven states, so a change that is wrongly allowed fails as surely as
// one wrongly refused. No state may be entered from itself, queued cannot be entered at all, and
// completed, failed and cancelled are final because no list names them as a source.
TEST(FacebookCollectorRules, Transitions) {
  const std::vector<std::string> states = {"queued",    "running", "paused",   "needs_attention",
                                           "completed", "failed",  "cancelled"};
  // allowed[to] = the states it may be entered from.
  const std::map<std::string, std::vector<std::string>> allowed = {
      {"running", {"queued", "paused", "needs_attention"}},
      {"paused", {"running"}},
      {"needs_attention", {"running"}},
      {"completed", {"running"}},
      {"failed", {"running"}},
      {"cancelled", {"queued", "running", "paused", "needs_attention"}},
      {"queued", {}},
  };
  for (const auto& to : states) {
    for (const auto& from : states) {
      // at() throws for a missing key, so a state added to the list above needs its own entry in
      // the map, even an empty one.
      const auto& ok = allowed.at(to);
      bool want = std::find(ok.begin(), ok.end(), from) != ok.end();
      EXPECT_EQ(facebookCollectorTransitionAllowed(from, to), want) << from << " -> " << to;
    }
  }
}

class StoreFacebookCollector : public test::StoreFixture {
 protected:
  // Each call builds a new object over the fixture's one store, so what a test reads back does not
  // depend on the object that wrote it.
  FacebookCollector fb() { return FacebookCollector(*store_); }
};

TEST_F(StoreFacebookCollector, CreateMakesCheckpointAndDisabledOptions) {
  auto j = fbstore::job(" facebook-a ");
  j.reason = "given";
  auto made = fb().CreateFacebookCollectorJob(j);
  ASSERT_OK(made);
  EXPECT_EQ(made->id, "facebook-a");
  EXPECT_EQ(made->state, "queued");
  EXPECT_EQ(made->reason, "given");
  EXPECT_FALSE(made->completed_at.has_value());
  // A job that has not ended has an empty completed_at in its row, which the API gives back as no
  // value.
  EXPECT_EQ(text("SELECT completed_at FROM facebook_collector_job"), "");
  // Nine fraction digits and Z.
  EXPECT_EQ(text("SELECT length(created_at) FROM facebook_collector_job"), "30");

  auto cp = fb().FacebookCollectorCheckpointOf("facebook-a");
  ASSERT_OK(cp);
  // The checkpoint carries the job's own creation time, not a second reading of the clock.
  EXPECT_EQ(cp->updated_at, made->created_at);
  EXPECT_FALSE(cp->feed_done);
  // Lookups trim the id as creation does, so the leading blank still finds the job.
  auto o = fb().FacebookCollectorSearchOptionsOf(" facebook-a");
  ASSERT_OK(o);
  EXPECT_FALSE(o->enabled);
  EXPECT_TRUE(o->keywords.empty());
  EXPECT_EQ(text("SELECT keywords_json FROM facebook_collector_search_options"), "[]");

  // An id that is taken is an error, not an overwrite. Only the start of the message is compared,
  // the part that names the operation and the job.
  auto dup = fb().CreateFacebookCollectorJob(fbstore::job("facebook-a"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create facebook collector job facebook-a: ")) << dup.error().message();

  // The JSON form leaves out what is empty and drops zero fraction digits.
  exec("UPDATE facebook_collector_job SET created_at = '2025-01-02T03:04:05.500000000Z'");
  auto back = fb().FacebookCollectorJobByID("facebook-a");
  ASSERT_OK(back);
  std::string json = ipc::encode(*back);
  EXPECT_NE(json.find("\"created_at\":\"2025-01-02T03:04:05.5Z\""), std::string::npos) << json;
  EXPECT_EQ(json.find("completed_at"), std::string::npos) << json;
  EXPECT_EQ(json.find("output_path"), std::string::npos) << json;
}

TEST_F(StoreFacebookCollector, ReadsOfUnknownIDs) {
  auto j = fb().FacebookCollectorJobByID("nope");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().is(ErrNotFound));
  EXPECT_EQ(j.error().message(), "facebook collector job nope: not found");
  auto cp = fb().FacebookCollectorCheckpointOf("nope");
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().is(ErrNotFound));
  auto o = fb().FacebookCollectorSearchOptionsOf("nope");
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().is(ErrNotFound));

  // Both the id and the state are wrong here, and the state is reported: its name is checked
  // before the job is looked up. The next call, with a valid state, gets as far as the missing
  // job.
  auto bad = fb().UpdateFacebookCollectorJobState("nope", "bogus", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid facebook collector state");
  auto missing = fb().UpdateFacebookCollectorJobState("nope", "running", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  FacebookCollectorCheckpoint c;
  c.job_id = "nope";
  EXPECT_TRUE(fb().SaveFacebookCollectorCheckpoint(c).is(ErrNotFound));
  FacebookCollectorSearchOptions so;
  so.job_id = "nope";
  EXPECT_TRUE(fb().SaveFacebookCollectorSearchOptions(so).is(ErrNotFound));
  auto ins = fb().InsertFacebookCollectorPosts("nope", {fbstore::post("p", "t")});
  ASSERT_FALSE(ins);
  EXPECT_TRUE(ins.error().is(ErrNotFound));
  EXPECT_TRUE(fb().SetFacebookCollectorOutputPath("nope", "/x").error().is(ErrNotFound));
  // The blank path is refused before the lookup too, or this unknown id would give ErrNotFound as
  // in the call above.
  EXPECT_EQ(fb().SetFacebookCollectorOutputPath("nope", " ").error().message(),
            "facebook collector output path is required");
}

TEST_F(StoreFacebookCollector, StateChangesAndFinalStates) {
  ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job("j")));
  auto running = fb().UpdateFacebookCollectorJobState("j", "running", "  go  ");
  ASSERT_OK(running);
  EXPECT_EQ(running->reason, "go");
  // Asking for the state a job already has is refused, not ignored, so a caller cannot simply
  // repeat a change.
  auto again = fb().UpdateFacebookCollectorJobState("j", "running", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrFacebookCollectorTransition));

  // An empty reason replaces the old one: the "go" from the change to running does not survive the
  // pause.
  auto paused = fb().UpdateFacebookCollectorJobState("j", "paused", "");
  ASSERT_OK(paused);
  EXPECT_EQ(paused->reason, "");
  EXPECT_FALSE(paused->completed_at.has_value());
  auto cancelled = fb().UpdateFacebookCollectorJobState("j", "cancelled", "by user");
  ASSERT_OK(cancelled);
  ASSERT_TRUE(cancelled->completed_at.has_value());
  // Entering a final state stamps both fields with one time, so they can be compared for equality.
  EXPECT_EQ(*cancelled->completed_at, cancelled->updated_at);

  auto resume = fb().UpdateFacebookCollectorJobState("j", "running", "");
  ASSERT_FALSE(resume);
  EXPECT_TRUE(resume.error().is(ErrFacebookCollectorTransition));
  EXPECT_EQ(resume.error().message(),
            "facebook collector cancelled -> running: facebook collector state transition is not allowed");
}

// A pause by the operator and a completion by the runner at the same moment:
// only one of them may pass on the running state both saw.
TEST_F(StoreFacebookCollector, RacingChangesFromOneStatePassOnce) {
  // How the threads interleave differs from round to round, so the race is run on 20 fresh jobs.
  for (int i = 0; i < 20; ++i) {
    std::string id = "race-" + std::to_string(i);
    ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job(id)));
    ASSERT_OK(fb().UpdateFacebookCollectorJobState(id, "running", ""));
    std::atomic<int> passed{0};
    // Exactly one change can pass in either order, because paused -> completed and completed ->
    // paused are both forbidden. Two passes would mean that both checked the running state before
    // either wrote.
    auto change = [&](const char* to) {
      if (fb().UpdateFacebookCollectorJobState(id, to, "")) passed++;
    };
    std::thread a(change, "paused");
    std::thread b(change, "completed");
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 1) << id;
  }
}

// Leaves one job queued, two running, one paused with its own reason and one completed, so that a
// pause reaching beyond the running jobs would show in a state or a reason.
TEST_F(StoreFacebookCollector, PauseRunningTouchesOnlyRunning) {
  for (const char* id : {"q", "r1", "r2", "p", "done"}) ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job(id)));
  for (const char* id : {"r1", "r2", "p", "done"}) ASSERT_OK(fb().UpdateFacebookCollectorJobState(id, "running", ""));
  ASSERT_OK(fb().UpdateFacebookCollectorJobState("p", "paused", "keep"));
  ASSERT_OK(fb().UpdateFacebookCollectorJobState("done", "completed", "ok"));
  // The blank put before the reason must be gone in r1's row below.
  ASSERT_OK(fb().PauseRunningFacebookCollectorJobs(std::string(" ") + std::string(kFacebookCollectorRestartReason)));
  auto jobs = fb().FacebookCollectorJobs();
  ASSERT_OK(jobs);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& j : *jobs) got[j.id] = {j.state, j.reason};
  EXPECT_EQ(got["q"], (std::pair<std::string, std::string>{"queued", ""}));
  EXPECT_EQ(got["r1"], (std::pair<std::string, std::string>{"paused", std::string(kFacebookCollectorRestartReason)}));
  EXPECT_EQ(got["r2"].first, "paused");
  EXPECT_EQ(got["p"], (std::pair<std::string, std::string>{"paused", "keep"}));
  EXPECT_EQ(got["done"], (std::pair<std::string, std::string>{"completed", "ok"}));
  EXPECT_NE(text("SELECT completed_at FROM facebook_collector_job WHERE id = 'done'"), "");
  EXPECT_EQ(text("SELECT completed_at FROM facebook_collector_job WHERE id = 'r1'"), "");
}

TEST_F(StoreFacebookCollector, JobsListNewestFirstTiesByIDDescending) {
  for (const char* id : {"a", "b", "c"}) ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job(id)));
  // Gives all three the same time first, then moves only a ahead: a leads by time, and the tie
  // between b and c is settled by id, c before b.
  exec("UPDATE facebook_collector_job SET updated_at = '2025-01-01T00:00:00.000000000Z'");
  exec("UPDATE facebook_collector_job SET updated_at = '2025-02-01T00:00:00.000000000Z' WHERE id = 'a'");
  auto jobs = fb().FacebookCollectorJobs();
  ASSERT_OK(jobs);
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));

  exec("UPDATE facebook_collector_job SET created_at = 'yesterday' WHERE id = 'b'");
  // One row with an unreadable time fails the whole list; the row is not skipped and the good ones
  // are not returned.
  auto broken = fb().FacebookCollectorJobs();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("scan facebook collector job: parse facebook collector created_at"))
      << broken.error().message();
}

TEST_F(StoreFacebookCollector, PostsInsertedTwiceAreStoredOnce) {
  ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job("j")));
  auto p1 = fbstore::post(" k1 ", "first");
  p1.collected_at = Time::fromUnix(1700000002);
  auto p2 = fbstore::post("k2", "second");
  p2.collected_at = Time::fromUnix(1700000001);
  p2.job_id = "someone-else";  // the argument's job wins
  // p1 stands in the batch twice, so three posts give 2. The result counts the rows added, not the
  // posts passed in.
  auto n = fb().InsertFacebookCollectorPosts("j", {p1, p2, p1});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  // Kept to show that a batch which adds nothing leaves the job's updated_at as it was.
  std::string updated = text("SELECT updated_at FROM facebook_collector_job");
  auto job = fb().FacebookCollectorJobByID("j");
  ASSERT_OK(job);
  EXPECT_EQ(job->collected_count, 2);

  auto again = fb().InsertFacebookCollectorPosts("j", {p2, p1});
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(count("SELECT collected_count FROM facebook_collector_job"), 2);
  EXPECT_EQ(text("SELECT updated_at FROM facebook_collector_job"), updated);

  auto posts = fb().FacebookCollectorPosts("j");
  ASSERT_OK(posts);
  ASSERT_EQ(posts->size(), 2u);
  // Posts come back by collected_at, not in the order they were inserted: k2 was collected one
  // second before k1.
  EXPECT_EQ((*posts)[0].dedupe_key, "k2");
  EXPECT_EQ((*posts)[0].job_id, "j");
  EXPECT_EQ((*posts)[1].dedupe_key, "k1");
  EXPECT_EQ((*posts)[1].text, "first");

  // One blank key refuses the whole batch.
  auto bad = fb().InsertFacebookCollectorPosts("j", {fbstore::post("k3", "x"), fbstore::post("  ", "y")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "facebook collector post requires a dedupe key");
  // k3 was valid and came first in the batch, yet it is not stored either, and the job's count has
  // not moved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_collector_post"), 2);
  EXPECT_EQ(count("SELECT collected_count FROM facebook_collector_job"), 2);

  // Unlike the other lookups, listing the posts of an unknown job succeeds with an empty list.
  auto none = fb().FacebookCollectorPosts("other");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreFacebookCollector, CheckpointAndOptionsRoundTrip) {
  ASSERT_OK(fb().CreateFacebookCollectorJob(fbstore::job("j")));
  FacebookCollectorCheckpoint cp;
  cp.job_id = " j ";
  cp.feed_cursor = " c1 ";
  cp.feed_done = true;
  cp.search_month = "2024-05";
  cp.search_keyword = 3;
  cp.search_cursor = "s";
  cp.failures = 2;
  cp.updated_at = Time::fromUnix(1);  // ignored
  ASSERT_OK(fb().SaveFacebookCollectorCheckpoint(cp));
  auto back = fb().FacebookCollectorCheckpointOf("j");
  ASSERT_OK(back);
  EXPECT_EQ(back->feed_cursor, "c1");
  EXPECT_TRUE(back->feed_done);
  EXPECT_EQ(back->search_month, "2024-05");
  EXPECT_EQ(back->search_keyword, 3);
  EXPECT_EQ(back->failures, 2);
  // The caller set second 1; a value past second 1000 shows that the store put in its own time.
  EXPECT_GT(back->updated_at, Time::fromUnix(1000));

  cp.failures = -1;
  EXPECT_EQ(fb().SaveFacebookCollectorCheckpoint(cp).message(),
            "facebook collector checkpoint counters cannot be negative");
  cp.job_id = "";
  // failures is still -1 at this point, so the message also shows that the job id is checked
  // before the counters.
  EXPECT_EQ(fb().SaveFacebookCollectorCheckpoint(cp).message(), "facebook collector checkpoint requires a job id");

  // Any stored value other than 0 reads as true.
  exec("UPDATE facebook_collector_checkpoint SET feed_done = 5");
  auto five = fb().FacebookCollectorCheckpointOf("j");
  ASSERT_OK(five);
  EXPECT_TRUE(five->feed_done);

  FacebookCollectorSearchOptions o;
  o.job_id = "j";
  o.enabled = true;
  o.oldest_month = "2024-02";
  ASSERT_OK(fb().SaveFacebookCollectorSearchOptions(o));
  auto got = fb().FacebookCollectorSearchOptionsOf("j");
  ASSERT_OK(got);
  EXPECT_TRUE(got->enabled);
  // No keywords were given, and an enabled search reads back with the default list.
  EXPECT_EQ(got->keywords, facebookCollectorDefaultKeywords());

  o.enabled = false;
  o.oldest_month = " soon ";
  ASSERT_OK(fb().SaveFacebookCollectorSearchOptions(o));
  // The month " soon " is trimmed and stored without a check because the search is off, and the
  // default keywords saved earlier give way to an empty list.
  EXPECT_EQ(text("SELECT oldest_month || '|' || keywords_json FROM facebook_collector_search_options"), "soon|[]");

  exec("UPDATE facebook_collector_search_options SET keywords_json = '{bad'");
  // Damaged JSON is reported with the job's id and does not pass for an empty keyword list.
  auto broken = fb().FacebookCollectorSearchOptionsOf("j");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode facebook collector search options j: "));
}

}  // namespace
}  // namespace tv::store
