// The Facebook group-post collector on the real daemon, the browser being a
// scripted extension link that answers list_tabs and the feed action as the
// extension does: the operator's routes (tabs, creation, the job list and
// its actions, the export download), a restart that pauses a running job
// and a resume at its checkpoint, and the agent tool through its hook.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_home.h"
#include "support/http_client.h"
#include "support/proc_helpers.h"
#include "support/ws_extension.h"

namespace tv {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace fbcollector_e2e {

// Sent as the Origin header whenever connect dials the bridge.
const std::string kShipped = "chrome-extension://lggldclahnpkboadflljgjmghfhljpkm";
// The form the daemon is expected to report, with the closing slash and without the spaces that
// twoPageFeed puts around it.
const std::string kGroup = "https://www.facebook.com/groups/4242/";

using ScriptedLink = test::WsExtensionLink;
using Answer = ScriptedLink::Answer;
// The second member of an Answer is the error text, empty when the action succeeded.
Answer answered(json data) { return {std::move(data), ""}; }

// The arguments of the feed commands seen so far.
std::vector<json> feedCalls(ScriptedLink& link) {
  // The tests use the size of this list to see how far a job has come. With the answer for cursor
  // c1 held, a size of 2 means that page one was answered and page two is in flight.
  std::vector<json> out;
  for (auto& c : link.callsOf("facebook_group_page")) out.push_back(std::move(c.args));
  return out;
}

json tab(int id, const std::string& title, const std::string& url) {
  return {{"id", id}, {"title", title}, {"url", url}};
}

// The key and the link are both built from the id, so posts with different ids count as different
// posts.
json post(const std::string& id, const std::string& text) {
  return {{"dedupe_key", "facebook:4242:" + id},
          {"author", "An"},
          {"displayed_at", "1709236800"},
          {"text", text},
          {"permalink", "https://www.facebook.com/groups/4242/posts/" + id + "/"}};
}

// A feed page as the extension answers it.
json page(const std::vector<json>& posts, const std::string& next, bool has_next,
          const std::string& group = kGroup) {
  json p = {{"tab_id", 7}, {"source", "keb-fb-group-posts"}, {"status", 200}, {"group_url", group},
            {"blocked", false}, {"reason", ""}, {"has_next", has_next}, {"posts", posts}};
  // The last page has null as its next cursor, not an empty string. has_next is given separately,
  // so a test can claim more pages and still repeat a cursor.
  p["next"] = next.empty() ? json(nullptr) : json(next);
  return p;
}

// The feed of group 4242: two pages and three posts.
Answer twoPageFeed(const std::string& action, const json& args) {
  // Of the three tabs just 7 may be listed, and with its spaces trimmed. Tab 8 is a profile; the
  // last one has the group's address but a negative id.
  if (action == "list_tabs")
    return answered({{"tabs", json::array({tab(7, " Nhóm Bốn ", " " + kGroup + " "),
                                            tab(8, "Hồ sơ", "https://www.facebook.com/zuck"), tab(-1, "lạ", kGroup)})}});
  if (action != "facebook_group_page") return {json(), "unsupported browser action: " + action};
  // A request without a cursor, or with an empty one, is the first page; whatever other cursor
  // gets the last. The texts are picked for the exports: a comma with quotes and a line break for
  // CSV, markup characters for JSON.
  if (args.value("cursor", "").empty())
    return answered(page({post("1", "chào, \"nhóm\""), post("2", "dòng một\ndòng hai")}, "c1", true));
  return answered(page({post("3", "<b>&</b>")}, "", false));
}

}  // namespace fbcollector_e2e

// Fixture with a running daemon and, once pair was called, a scripted extension in link_. A test
// creates a job over HTTP, the daemon's task sends its feed requests down the link, and the
// answerer replies. hold(action, cursor) keeps back the reply for that cursor until release, which
// stops a job at a known point; the tests then act on it and poll its state through job and
// settle.
class FacebookCollectorE2E : public test::DaemonHome {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHome::SetUp());
    ASSERT_NO_FATAL_FAILURE(startDaemon());
  }
  // The daemon first: its end closes the link the scripted side reads.
  void TearDown() override {
    DaemonHome::TearDown();
    link_.reset();
  }

  // Enrols the scripted extension; returns its token for a later reconnect.
  std::string pair(fbcollector_e2e::ScriptedLink::Answerer answer) {
    // Enrolment is opened by the operator's POST, and the connection with enroll=1 follows it. The
    // daemon's first message carries the token, so it is read before the peer goes to
    // ScriptedLink, which does the reading from then on. Without a peer the result is empty and
    // link_ is unchanged.
    EXPECT_EQ(call("POST", "/browser-bridge/enroll").status, 200);
    auto peer = connect("?enroll=1");
    if (!peer) return "";
    auto first = peer->read();
    EXPECT_TRUE(first) << first.describe();
    std::string token = first ? json::parse(first.data).value("token", "") : "";
    link_ = std::make_unique<fbcollector_e2e::ScriptedLink>(std::move(peer), std::move(answer));
    return token;
  }
  // Comes back with the token from pair instead of a new enrolment. The first message is taken off
  // the connection here too, and the wait at the end makes sure that the daemon counts the link as
  // connected before a test resumes a job.
  void reconnect(const std::string& token, fbcollector_e2e::ScriptedLink::Answerer answer) {
    auto peer = connect("?token=" + token);
    ASSERT_NE(peer, nullptr);
    auto first = peer->read();
    ASSERT_TRUE(first) << first.describe();
    link_ = std::make_unique<fbcollector_e2e::ScriptedLink>(std::move(peer), std::move(answer));
    ASSERT_TRUE(test::eventually([&] { return json::parse(call("GET", "/browser-bridge").body)["connected"] == true; }));
  }
  // Returns null when the dial fails, after recording the failure, so both callers test the
  // pointer.
  std::unique_ptr<test::WsPeer> connect(const std::string& query) const {
    test::WsDialOptions opt;
    opt.headers.push_back({"Origin", fbcollector_e2e::kShipped});
    auto peer = test::connectWs(port_, "/browser-bridge/connect" + query, opt);
    EXPECT_NE(peer, nullptr);
    return peer;
  }

  json job(const std::string& id) const {
    auto r = call("GET", "/facebook-collector/jobs/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    // A body that is no object becomes an empty one, because value() throws on other types. The
    // pollers can then go on asking.
    return j.is_object() ? j : json::object();
  }
  // Waits until the job's state is `state`; the job.
  json settle(const std::string& id, const std::string& state) const {
    // Declared outside the lambda so that the last job polled survives: after a timeout the
    // message and the returned value show where the job got stuck.
    json j;
    EXPECT_TRUE(test::eventually([&] {
      j = job(id);
      return j.value("state", "") == state;
    })) << j.dump();
    return j;
  }
  // Gives an empty id when the creation fails.
  std::string create(const json& body) const {
    auto r = call("POST", "/facebook-collector/jobs", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", "") : "";
  }

  // A pointer, because a restart drops the link and reconnect puts a new one in its place, with an
  // empty record of calls and no hold.
  std::unique_ptr<fbcollector_e2e::ScriptedLink> link_;
};

TEST_F(FacebookCollectorE2E, TabsAndCreationRefusals) {
  // No link: the tabs cannot be listed.
  auto none = call("GET", "/facebook-collector/tabs");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "list Facebook group tabs: browser bridge is disconnected\n");
  EXPECT_EQ(none.header("Content-Type"), "text/plain; charset=utf-8");
  // The request names just a tab id, and the group's address has to come from the tab list, so
  // creation needs the link as well.
  EXPECT_EQ(call("POST", "/facebook-collector/jobs", R"({"tab_id":7,"limit":5})").status, 503);

  // The page needs the portal's cookie, the token is not enough.
  auto page = call("GET", "/app/facebook-collector");
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("No portal session. Run `tellvane portal`, then open Facebook Collector."), std::string::npos)
      << page.body;

  pair(fbcollector_e2e::twoPageFeed);
  auto tabs = call("GET", "/facebook-collector/tabs");
  ASSERT_EQ(tabs.status, 200) << tabs.body;
  EXPECT_EQ(tabs.header("Content-Type"), "application/json; charset=utf-8");
  // Tab 7 alone, title and address trimmed; the profile and the negative id are gone.
  EXPECT_EQ(json::parse(tabs.body),
            json::parse(R"({"tabs":[{"id":7,"title":"Nhóm Bốn","url":"https://www.facebook.com/groups/4242/"}]})"));

  // The replies are listed without their line end, which the loop adds. The oversized body is
  // valid JSON and names a good tab, so its size alone is at fault: 19 characters before the
  // filler, 8200 of filler and 2 after make 8221, above 8192.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "{tab_id:7", 400, "invalid Facebook Collector request"},
      {"over 8192 bytes", R"({"tab_id":7,"pad":")" + std::string(8200, 'x') + "\"}", 400,
       "invalid Facebook Collector request"},
      {"no tab", R"({"limit":5})", 400, "selected tab is not a Facebook group"},
      {"a profile tab", R"({"tab_id":8,"limit":5})", 400, "selected tab is not a Facebook group"},
      {"a limit of 0", R"({"tab_id":7,"limit":0,"format":"csv"})", 400,
       "create Facebook Collector job: facebook collector limit must be between 1 and 1000"},
      {"a format in capitals", R"({"tab_id":7,"limit":5,"format":"CSV"})", 400,
       "create Facebook Collector job: facebook collector format must be csv or json"},
      {"a search without a month", R"({"tab_id":7,"limit":5,"format":"csv","historical_search":{"enabled":true}})",
       400, "invalid historical search settings: facebook collector oldest month must be YYYY-MM"},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/facebook-collector/jobs", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.what;
  }
  auto listed = call("GET", "/facebook-collector/jobs");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"jobs\":[]}\n") << "a refused creation stores nothing";

  // A search with a month and no keywords takes the default list.
  link_->hold("facebook_group_page", "");
  // The reply to the first page is held back, so the job is still running with an empty cursor
  // while the checks below look at it. Otherwise the short feed could finish first.
  const std::string id = create({{"tab_id", 7}, {"limit", 5}, {"format", "json"},
                                 {"historical_search", {{"enabled", true}, {"oldest_month", "2024-01"}}}});
  ASSERT_EQ(id.rfind("facebook-", 0), 0u) << id;
  // The prefix facebook- has 9 characters; 43 more follow.
  EXPECT_EQ(id.size(), 9u + 43u);
  auto jobs = json::parse(call("GET", "/facebook-collector/jobs").body)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  EXPECT_EQ(jobs[0]["state"], "running");
  EXPECT_EQ(jobs[0]["group_url"], fbcollector_e2e::kGroup);
  EXPECT_EQ(jobs[0]["checkpoint"]["job_id"], id);
  EXPECT_EQ(jobs[0]["checkpoint"].value("feed_cursor", ""), "");
  EXPECT_EQ(jobs[0]["historical_search"]["enabled"], true);
  EXPECT_EQ(jobs[0]["historical_search"]["oldest_month"], "2024-01");
  EXPECT_FALSE(jobs[0]["historical_search"]["keywords"].empty());

  // Unknown jobs, and actions on them.
  EXPECT_EQ(call("GET", "/facebook-collector/jobs/facebook-nope").body, "404 page not found\n");
  EXPECT_EQ(call("GET", "/facebook-collector/jobs/facebook-nope/export").status, 404);
  auto pause = call("POST", "/facebook-collector/jobs/facebook-nope/pause");
  EXPECT_EQ(pause.status, 404);
  // rfind with position 0 asks whether the text starts with the prefix. What follows it is left
  // open.
  EXPECT_EQ(pause.body.rfind("update Facebook Collector job: ", 0), 0u) << pause.body;

  // Other methods on the job list and on a job's actions reach the
  // handlers, which answer them with their own 405.
  struct WrongMethod {
    // allow is the exact Allow header expected. PUT on export is answered along with the other
    // actions, so its header names POST, although GET is what downloads the file.
    std::string method, path, allow;
  };
  for (const WrongMethod& c : std::vector<WrongMethod>{
           {"DELETE", "/facebook-collector/jobs", "GET, POST"},
           {"PUT", "/facebook-collector/jobs", "GET, POST"},
           {"GET", "/facebook-collector/jobs/" + id + "/pause", "POST"},
           {"DELETE", "/facebook-collector/jobs/" + id + "/cancel", "POST"},
           {"PUT", "/facebook-collector/jobs/" + id + "/export", "POST"},
       }) {
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "method not allowed\n") << c.method << " " << c.path;
    EXPECT_EQ(r.header("Allow"), c.allow) << c.method << " " << c.path;
  }
  // The refused calls changed nothing: the DELETE on cancel did not cancel the job.
  EXPECT_EQ(json::parse(call("GET", "/facebook-collector/jobs/" + id).body)["state"], "running");
  ASSERT_EQ(call("POST", "/facebook-collector/jobs/" + id + "/cancel").status, 200);
  // Released after the cancel, so the page reaches a job that has ended and the task does not go
  // on to the next one.
  link_->release();
}

TEST_F(FacebookCollectorE2E, AJobRunsPausesResumesAndDownloads) {
  pair(fbcollector_e2e::twoPageFeed);
  // Page one passes and page two is held. The limit of 10 is above the feed's three posts, so the
  // job must end because the feed does.
  link_->hold("facebook_group_page", "c1");
  const std::string id = create({{"tab_id", 7}, {"limit", 10}, {"format", "csv"}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(test::eventually([&] { return fbcollector_e2e::feedCalls(*link_).size() == 2; }));

  // While it runs: no export yet, and a second start is refused.
  auto early = call("GET", "/facebook-collector/jobs/" + id + "/export");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "Facebook Collector export is not ready\n");
  auto again = call("POST", "/facebook-collector/jobs/" + id + "/resume");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body.rfind("update Facebook Collector job: ", 0), 0u) << again.body;
  // Beginning and end of the message are fixed, the part between them is not.
  EXPECT_TRUE(again.body.ends_with("facebook collector state transition is not allowed\n")) << again.body;

  auto paused = call("POST", "/facebook-collector/jobs/" + id + "/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(json::parse(paused.body)["state"], "paused");
  EXPECT_EQ(json::parse(paused.body)["reason"], "Paused by operator");
  // Pausing is no repeatable action: a job that is already paused refuses it like other forbidden
  // transitions.
  EXPECT_EQ(call("POST", "/facebook-collector/jobs/" + id + "/pause").status, 409);
  // The page in flight still lands; the task then sees the pause and ends.
  link_->release();
  // Two posts from page one and one from the held page. The pause does not throw away a page that
  // was already asked for, and storing that page must not set the state back to running.
  ASSERT_TRUE(test::eventually([&] { return job(id)["collected_count"] == 3; }));
  EXPECT_EQ(job(id)["state"], "paused");

  // A resume that finds the old task still ending is refused, and that task
  // carries the job on; either way it completes.
  ASSERT_TRUE(test::eventually([&] {
    auto r = call("POST", "/facebook-collector/jobs/" + id + "/resume");
    return r.status == 200 || job(id).value("state", "") != "paused";
  }));
  json done = settle(id, "completed");
  // Three posts of the ten allowed: running out of feed counts as completed, and the reason tells
  // it from reaching the limit.
  EXPECT_EQ(done["reason"], "feed_exhausted_before_limit");
  EXPECT_EQ(done["collected_count"], 3);
  const std::string path = done.value("output_path", "");
  // The file lies in the daemon's home under the job's id, which also lets the test delete it
  // further down.
  EXPECT_EQ(path, home_ + "/facebook-collector/" + id + "/posts.csv");

  auto whole = call("GET", "/facebook-collector/jobs/" + id + "/export");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"facebook-collector-" + id + ".csv\"");
  // The first line is cut at the line feed and compared whole, so a carriage return before it
  // would fail: rows end in a bare line feed.
  EXPECT_EQ(whole.body.substr(0, whole.body.find('\n')), "job_id,dedupe_key,author,displayed_at,text,permalink,collected_at");
  // CSV quoting at work: the text chào, "nhóm" is put in quotes because of its comma, and its own
  // quotes are doubled. The commas at both ends of the pattern show that it fills one field.
  EXPECT_NE(whole.body.find(",\"chào, \"\"nhóm\"\"\","), std::string::npos) << whole.body;
  // A line break inside a text stays as it is, within quotes, so counting lines does not count
  // posts.
  EXPECT_NE(whole.body.find("\"dòng một\ndòng hai\""), std::string::npos) << whole.body;
  EXPECT_FALSE(whole.header("Last-Modified").empty());

  test::CallOptions ranged;
  ranged.token = token_;
  // Both ends of a byte range are included: 0-5 is six bytes, which are the header's first word,
  // job_id.
  ranged.headers = {"Range: bytes=0-5"};
  auto part = test::httpCall(port_, "GET", "/facebook-collector/jobs/" + id + "/export", ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "job_id");
  test::CallOptions cond;
  cond.token = token_;
  // Sends back the very time the daemon gave, so the file counts as unchanged and no body is due.
  cond.headers = {"If-Modified-Since: " + whole.header("Last-Modified")};
  EXPECT_EQ(test::httpCall(port_, "GET", "/facebook-collector/jobs/" + id + "/export", cond).status, 304);

  auto cancel = call("POST", "/facebook-collector/jobs/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 409) << "a completed job stays completed: " << cancel.body;
  // Removed behind the daemon's back. The job remains completed, so the answer is 404 for a
  // missing file and not the 409 of an export that is not ready.
  std::filesystem::remove(path);
  auto gone = call("GET", "/facebook-collector/jobs/" + id + "/export");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "open Facebook Collector export\n");
}

TEST_F(FacebookCollectorE2E, CancelEndsARunningJob) {
  pair(fbcollector_e2e::twoPageFeed);
  // The empty cursor stands for the first page, so the job is stopped before it has a single post.
  link_->hold("facebook_group_page", "");
  const std::string id = create({{"tab_id", 7}, {"limit", 10}, {"format", "csv"}});
  // The job's task asks for its first page only after the creation's reply:
  // cancelled before that, it ends at its first check with no page at all.
  // Cancel while that page is in flight.
  ASSERT_TRUE(test::eventually([&] { return fbcollector_e2e::feedCalls(*link_).size() == 1; }));
  auto cancel = call("POST", "/facebook-collector/jobs/" + id + "/cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(json::parse(cancel.body)["reason"], "Cancelled by operator");
  link_->release();
  // Both posts of the page in flight are still stored after the cancel, as with a pause.
  ASSERT_TRUE(test::eventually([&] { return job(id)["collected_count"] == 2; }));
  EXPECT_EQ(job(id)["state"], "cancelled");
  EXPECT_EQ(fbcollector_e2e::feedCalls(*link_).size(), 1u) << "the task stops at its next check";
  // Unlike a paused job, a cancelled one cannot be resumed.
  EXPECT_EQ(call("POST", "/facebook-collector/jobs/" + id + "/resume").status, 409);
}

TEST_F(FacebookCollectorE2E, ARestartPausesARunningJobAndResumeGoesOnAtItsCursor) {
  const std::string token = pair(fbcollector_e2e::twoPageFeed);
  ASSERT_FALSE(token.empty());
  // Holding page two leaves two posts and cursor c1 in the job's checkpoint, which is the state
  // the restart has to bring back.
  link_->hold("facebook_group_page", "c1");
  const std::string id = create({{"tab_id", 7}, {"limit", 10}, {"format", "json"}});
  ASSERT_TRUE(test::eventually([&] { return fbcollector_e2e::feedCalls(*link_).size() == 2; }));
  // The daemon dies with the job running and its second page in flight.
  ASSERT_TRUE(daemon_->kill());
  // The old link goes together with its hold, unreleased, so page two does not arrive from it and
  // the count stays at 2.
  link_.reset();
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // Read once and without polling: the job has to be paused by the time startDaemon returns.
  json paused = job(id);
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(paused["reason"], "TellVane restarted; choose Resume to continue");
  EXPECT_EQ(paused["collected_count"], 2);

  // The token from the first enrolment must outlive the daemon's restart. The new link holds
  // nothing back, so the job can run to its end.
  ASSERT_NO_FATAL_FAILURE(reconnect(token, fbcollector_e2e::twoPageFeed));
  ASSERT_EQ(call("POST", "/facebook-collector/jobs/" + id + "/resume").status, 200);
  json done = settle(id, "completed");
  auto feed = fbcollector_e2e::feedCalls(*link_);
  ASSERT_FALSE(feed.empty());
  // The new link's record starts empty, so its first entry is the first request after the resume.
  // An empty cursor here would mean that page one is being read again.
  EXPECT_EQ(feed[0].value("cursor", ""), "c1") << "resume reads on from the checkpoint";
  EXPECT_EQ(feed[0]["tab_id"], 7);
  // Two posts kept from before the restart and one read after it, none counted twice.
  EXPECT_EQ(done["collected_count"], 3);
  auto file = call("GET", "/facebook-collector/jobs/" + id + "/export");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"facebook-collector-" + id + ".json\"");
  EXPECT_EQ(file.header("Content-Type").rfind("application/json", 0), 0u) << file.header("Content-Type");
  EXPECT_NE(file.body.find("\\u003cb\\u003e\\u0026\\u003c/b\\u003e"), std::string::npos) << file.body;
}

TEST_F(FacebookCollectorE2E, AFeedThatRepeatsItsCursorNeedsAttention) {
  // The first request gets post 1 and the cursor c1; the request for c1 gets post 2 and c1 once
  // more, still with has_next set. Following that would go round for ever.
  pair([](const std::string& action, const json& args) -> fbcollector_e2e::Answer {
    if (action != "facebook_group_page") return fbcollector_e2e::twoPageFeed(action, args);
    std::string cursor = args.value("cursor", "");
    return fbcollector_e2e::answered(fbcollector_e2e::page({fbcollector_e2e::post(cursor.empty() ? "1" : "2", "x")}, "c1", true));
  });
  const std::string id = create({{"tab_id", 7}, {"limit", 10}, {"format", "csv"}});
  json stopped = settle(id, "needs_attention");
  EXPECT_EQ(stopped["reason"], "Facebook feed repeated its cursor");
  // Two requests: the repeat is noticed on the second answer and c1 is not asked for again.
  EXPECT_EQ(fbcollector_e2e::feedCalls(*link_).size(), 2u);
  auto jobs = json::parse(call("GET", "/facebook-collector/jobs").body)["jobs"];
  EXPECT_EQ(jobs[0]["checkpoint"]["feed_cursor"], "c1") << "the checkpoint is kept for Resume";
}

TEST_F(FacebookCollectorE2E, TheToolThroughItsHook) {
  json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty()) << s;
  // The capability appears some time after the session was created, and the hook calls need it.
  ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid).empty(); }));
  // Reads the session's capability anew at each call unless the caller brings an Authorization
  // value of its own.
  auto hook = [&](const std::string& body, const std::string& auth = "") {
    test::CallOptions o;
    o.body = body;
    o.headers = {"Authorization: " + (auth.empty() ? "Bearer " + hookCapability(sid) : auth)};
    return test::httpCall(port_, "POST", "/hooks/browser/facebook-group-posts/" + sid, o);
  };
  auto error = [](const test::RawReply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", "") : "";
  };

  auto stranger = test::httpCall(port_, "POST", "/hooks/browser/facebook-group-posts/nope",
                                 test::CallOptions().withBody("{}").withHeaders({"Authorization: Bearer x"}));
  // An unknown session is answered with 404 even though the bearer is wrong too; the 401 below is
  // for a session that exists.
  EXPECT_EQ(stranger.status, 404);
  auto wrong = hook("{}", "Bearer wrong");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error(wrong), "invalid Facebook Group hook capability");
  // Neither a link nor the package yet.
  auto off = hook(R"({"action":"collect"})");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(error(off), "Browser Bridge hoặc gói Facebook Group chưa sẵn sàng");

  // Two group tabs now.
  pair([](const std::string& action, const json& args) -> fbcollector_e2e::Answer {
    if (action == "list_tabs")
      return fbcollector_e2e::answered({{"tabs", json::array({fbcollector_e2e::tab(7, "Nhóm Bốn", fbcollector_e2e::kGroup),
                                     fbcollector_e2e::tab(9, "Nhóm Chín", "https://facebook.com/groups/99"),
                                     fbcollector_e2e::tab(8, "Hồ sơ", "https://www.facebook.com/zuck")})}});
    return fbcollector_e2e::twoPageFeed(action, args);
  });
  // The link is up by now, so the missing package is enough for the refusal.
  EXPECT_EQ(hook(R"({"action":"collect"})").status, 409) << "the package is still off";
  ASSERT_EQ(call("PUT", "/facebook-collector/package", R"({"installed":true})").status, 200);

  // With the link and the package in place, these refusals come from the request itself. When two
  // groups are open and no tab_id is given, the tool does not pick one: it names the group tabs
  // with id and title, leaves out the profile, and asks for a choice.
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"over 8192 bytes", R"({"action":"collect","pad":")" + std::string(8200, 'x') + "\"}",
       "không đọc được yêu cầu Facebook Group"},
      {"another action", R"({"action":"post"})", "facebook_group_posts chỉ có action collect"},
      {"two group tabs", R"({"action":"collect"})",
       "có nhiều Facebook Group đang mở (7: Nhóm Bốn; 9: Nhóm Chín); hãy hỏi người dùng chọn group rồi gọi lại với "
       "tab_id"},
      {"a profile tab", R"({"action":"collect","tab_id":8})", "tab_id 8 không phải Facebook Group đang mở"},
      {"a format in capitals", R"({"action":"collect","tab_id":7,"format":"CSV"})",
       "tạo lượt thu thập Facebook Group: facebook collector format must be csv or json"},
      {"a search without a month", R"({"action":"collect","tab_id":7,"historical_search":{"enabled":true}})",
       "cấu hình tìm lịch sử Facebook Group không hợp lệ: facebook collector oldest month must be YYYY-MM"},
  };
  for (const Case& c : cases) {
    auto r = hook(c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(error(r), c.error) << c.what;
  }
  // The same tool through the skills' hook, run by the gateway's runner.
  test::CallOptions skill;
  skill.body = R"({"tool":"facebook_group_posts","args":{"action":"collect"}})";
  skill.headers = {"Authorization: Bearer " + hookCapability(sid)};
  auto generic = test::httpCall(port_, "POST", "/hooks/browser/tool/" + sid, skill);
  EXPECT_EQ(generic.status, 400) << generic.body;
  // Looks for the part that lists the groups, since this route goes through another runner and the
  // text around it is not fixed here.
  EXPECT_NE(error(generic).find("có nhiều Facebook Group đang mở (7: Nhóm Bốn; 9: Nhóm Chín)"), std::string::npos)
      << generic.body;

  auto empty = hook("");
  EXPECT_EQ(empty.status, 400);
  // An empty body is an unreadable argument, not a request without an action. Only the start is
  // compared, as the rest describes the parse error.
  EXPECT_EQ(error(empty).rfind("tham số facebook_group_posts không đọc được: ", 0), 0u) << empty.body;

  // Spaces and capitals in the action are forgiven, whereas the format CSV was refused above.
  auto made = hook(R"({"action":" Collect ","tab_id":7})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.header("Content-Type"), "application/json; charset=utf-8");
  // No line end after this reply, unlike the job list of the operator's routes.
  EXPECT_NE(made.body.back(), '\n');
  json result = json::parse(made.body);
  // The request gave neither limit nor format, so 10 and csv are the tool's defaults.
  EXPECT_EQ(result["limit"], 10);
  EXPECT_EQ(result["format"], "csv");
  EXPECT_EQ(result["group_url"], fbcollector_e2e::kGroup);
  EXPECT_EQ(result["state"], "running");
  // The tool's job is an ordinary one: the operator's route finds it under the same id, and with
  // no reply held back it reads both pages to the end.
  json done = settle(result["job_id"], "completed");
  EXPECT_EQ(done["collected_count"], 3);
}

TEST_F(FacebookCollectorE2E, NoGroupTabOpen) {
  json s = spawned(call("POST", "/sessions", R"({"project":"demo"})"));
  const std::string sid = s.value("id", "");
  ASSERT_FALSE(sid.empty()) << s;
  ASSERT_TRUE(test::eventually([&] { return !hookCapability(sid).empty(); }));
  pair([](const std::string& action, const json&) -> fbcollector_e2e::Answer {
    // No feed should be asked for when no group is open; such a request would get an error instead
    // of posts.
    if (action != "list_tabs") return {json(), "unexpected " + action};
    return fbcollector_e2e::answered(
        {{"tabs", json::array({fbcollector_e2e::tab(8, "Bảng tin", "https://www.facebook.com/"),
                               fbcollector_e2e::tab(3, "Nhóm qua http", "http://www.facebook.com/groups/4242/")})}});
  });
  auto tabs = call("GET", "/facebook-collector/tabs");
  EXPECT_EQ(tabs.status, 200);
  // The second tab has the group's address but over http, and it is not listed: a group tab needs
  // https.
  EXPECT_EQ(tabs.body, "{\"tabs\":[]}\n");
  EXPECT_EQ(call("POST", "/facebook-collector/jobs", R"({"tab_id":8,"limit":5,"format":"csv"})").body,
            "selected tab is not a Facebook group\n");

  // Without the package the hook would answer 409 before it looked at the tabs.
  ASSERT_EQ(call("PUT", "/facebook-collector/package", R"({"installed":true})").status, 200);
  test::CallOptions o;
  o.body = R"({"action":"collect"})";
  o.headers = {"Authorization: Bearer " + hookCapability(sid)};
  auto r = test::httpCall(port_, "POST", "/hooks/browser/facebook-group-posts/" + sid, o);
  EXPECT_EQ(r.status, 400);
  // The body is compared whole, with its line end. dump leaves non-ASCII letters as UTF-8, so the
  // daemon must not escape them either.
  EXPECT_EQ(r.body, json({{"error", "không thấy Facebook Group đang mở; hãy yêu cầu người dùng mở đúng group rồi thử lại"}})
                        .dump() + "\n");
}

}  // namespace
}  // namespace tv
