/*
 * Collects the posts of a Facebook group page by page through a browser bridge, keeps posts and
 * progress in the store, and exports them as CSV or JSON. Start launches one background task per
 * job; run() reads the feed until the limit or its end, then runSearch() may go back month by
 * month through keyword searches. Both loops reload the job on each pass, so Pause and Cancel work
 * by changing the stored state alone. Progress lives in a checkpoint saved after the posts, which
 * lets a later Start resume. complete() writes the export before the job is marked completed.
 */
#include "browser/facebook_collector.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "ipc/codec.h"
#include "store/store.h"
#include "store/timecol.h"

namespace tv::browser {

namespace {

// UTC+7 in seconds; the month a search starts from is reckoned in this offset, not in UTC.
constexpr int32_t kICTOffset = 7 * 3600;

// Entries must be lower case, because they are looked for in text that has been through
// toLowerUnicode.
constexpr std::string_view kAttentionPhrases[] = {"rate limit", "temporarily blocked", "slow down", "checkpoint",
                                                  "tạm thời bị chặn"};

// Accepts exactly YYYY-MM. The end-pointer checks refuse half-read numbers such as "2024-1x", and
// year >= 0 refuses the minus sign that from_chars would take. The outputs may have been written
// even when the result is false.
bool readMonth(std::string_view m, int& year, int& month) {
  if (m.size() != 7 || m[4] != '-') return false;
  auto y = std::from_chars(m.data(), m.data() + 4, year);
  auto mo = std::from_chars(m.data() + 5, m.data() + 7, month);
  return y.ec == std::errc() && y.ptr == m.data() + 4 && mo.ec == std::errc() && mo.ptr == m.data() + 7 &&
         year >= 0 && month >= 1 && month <= 12;
}

std::string monthText(int year, int month) { return fmt::format("{:04d}-{:02d}", year, month); }

// A missing or null key counts as fine and leaves `out` at its default; only a value of another
// type is refused.
bool optString(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optBool(const nlohmann::json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A cell a spreadsheet would run as a formula: one that begins with =, +, -,
// @, a tab or a carriage return.
bool formulaLike(std::string_view f) {
  return !f.empty() && std::string_view("=+-@\t\r").find(f[0]) != std::string_view::npos;
}

// RFC 4180, also quoting a field that begins with white space or is a bare
// `\.`. A formula-like field gets a leading ' so that a spreadsheet shows it
// as text (inside the quotes when it needs them).
void appendCSVField(std::string& out, std::string_view raw) {
  // Declared outside the branch because `f` becomes a view into it and is read until the end of
  // the function.
  std::string guarded;
  std::string_view f = raw;
  if (formulaLike(raw)) {
    guarded = "'";
    guarded += raw;
    f = guarded;
  }
  bool quote = false;
  if (!f.empty()) {
    size_t len = 0;
    // Tests the guarded text: a raw "-5,2" has become '-5,2 and is then quoted for its comma.
    // decodeRune needs a byte to exist, hence the check for an empty field, which is written bare.
    quote = f.find_first_of(",\"\r\n") != std::string_view::npos || f == "\\." || isSpaceRune(decodeRune(f, 0, len));
  }
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The query is cut before the slash, so "g/?ref=1" becomes "g/" and then "g". Without a "?", find
// gives npos and substr keeps the whole text. Just one trailing slash is dropped, and letter case
// still counts.
std::string groupKey(std::string_view u) {
  std::string_view s = trimSpace(u);
  s = s.substr(0, s.find('?'));
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A page is taken whole or not at all: one post of the wrong shape refuses the entire snapshot, so
// the callers never store part of a malformed page. Absent or null "posts" gives an empty list.
// Post fields must be strings, so a bare number in displayed_at is refused as well.
std::optional<FacebookFeedSnapshot> parseFacebookFeedSnapshot(std::string_view data) {
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  FacebookFeedSnapshot s;
  if (!optString(j, "group_url", s.group_url) || !optBool(j, "blocked", s.blocked) ||
      !optString(j, "reason", s.reason) || !optString(j, "next", s.next) || !optBool(j, "has_next", s.has_next)) {
    return std::nullopt;
  }
  auto posts = j.find("posts");
  if (posts != j.end() && !posts->is_null()) {
    if (!posts->is_array()) return std::nullopt;
    for (const auto& p : *posts) {
      if (!p.is_object()) return std::nullopt;
      store::FacebookCollectorPost post;
      if (!optString(p, "dedupe_key", post.dedupe_key) || !optString(p, "author", post.author) ||
          !optString(p, "displayed_at", post.displayed_at) || !optString(p, "text", post.text) ||
          !optString(p, "permalink", post.permalink)) {
        return std::nullopt;
      }
      s.posts.push_back(std::move(post));
    }
  }
  return s;
}

std::string facebookCollectorArgs(int64_t tab_id, std::string_view cursor) {
  nlohmann::ordered_json a;
  a["tab_id"] = tab_id;
  std::string c = trimmed(cursor);
  // A blank cursor is left out of the arguments instead of being sent as an empty string, so the
  // first page is asked for without one.
  if (!c.empty()) a["cursor"] = c;
  return encodeJSON(a);
}

std::string facebookCollectorSearchArgs(int64_t tab_id, std::string_view keyword, std::string_view month,
                                        std::string_view cursor) {
  // An unreadable month yields two empty strings, which are then sent as they are.
  auto [from, to] = facebookCollectorMonthRange(month);
  nlohmann::ordered_json a;
  a["tab_id"] = tab_id;
  a["text"] = std::string(keyword);
  a["from"] = from;
  a["to"] = to;
  std::string c = trimmed(cursor);
  if (!c.empty()) a["cursor"] = c;
  return encodeJSON(a);
}

// A recorded month wins. Otherwise the oldest post decides, reading displayed_at as Unix seconds,
// and `now` serves when no post has a usable time. 1706724000 is 2024-01-31 18:00 UTC, which is
// 01:00 on 1 February in UTC+7, so the result is "2024-02".
std::string facebookCollectorSearchMonth(std::string_view checkpoint_month,
                                         const std::vector<store::FacebookCollectorPost>& posts, Time now) {
  if (!trimSpace(checkpoint_month).empty()) return trimmed(checkpoint_month);
  std::optional<int64_t> oldest;
  for (const auto& p : posts) {
    std::string_view t = trimSpace(p.displayed_at);
    int64_t sec = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), sec);
    // The whole text must be a positive number; display text such as "2 hrs" stops the parser
    // early and the post is passed over.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || sec <= 0) continue;
    if (!oldest || sec < *oldest) oldest = sec;
  }
  Time at = oldest ? Time::fromUnix(*oldest) : now;
  auto c = at.in(kICTOffset).civil();
  return monthText(c.year, c.month);
}

std::string facebookCollectorPreviousMonth(std::string_view month) {
  int y = 0, m = 0;
  // The empty result for an unreadable month is what runSearch takes as the end of the search.
  if (!readMonth(month, y, m)) return "";
  if (m == 1) return monthText(y - 1, 12);
  return monthText(y, m - 1);
}

std::pair<std::string, std::string> facebookCollectorMonthRange(std::string_view month) {
  int y = 0, m = 0;
  if (!readMonth(month, y, m)) return {};
  int ny = m == 12 ? y + 1 : y;
  int nm = m == 12 ? 1 : m + 1;
  // The distance between the firsts of two neighbouring months is the length of the earlier one,
  // leap years included: 2024-02-01 to 2024-03-01 is 29.
  int last = static_cast<int>(Time::daysFromCivil(ny, nm, 1) - Time::daysFromCivil(y, m, 1));
  return {fmt::format("{:04d}-{:02d}-01", y, m), fmt::format("{:04d}-{:02d}-{:02d}", y, m, last)};
}

// Finds a phrase anywhere in the reason, whatever its case. A match makes the loops stop at once
// and skip their retries.
bool facebookCollectorRequiresAttention(std::string_view reason) {
  std::string low = toLowerUnicode(reason);
  return std::any_of(std::begin(kAttentionPhrases), std::end(kAttentionPhrases),
                     [&](std::string_view p) { return low.find(p) != std::string::npos; });
}

bool sameFacebookGroup(std::string_view a, std::string_view b) { return groupKey(a) == groupKey(b); }

std::string facebookCollectorCSV(const std::vector<store::FacebookCollectorPost>& posts) {
  std::string out = "job_id,dedupe_key,author,displayed_at,text,permalink,collected_at\n";
  for (const auto& p : posts) {
    const std::string at = formatRFC3339Nano(p.collected_at.utc());
    const std::string_view fields[] = {p.job_id, p.dedupe_key, p.author, p.displayed_at, p.text, p.permalink, at};
    bool first = true;
    for (auto f : fields) {
      // Commas go between fields, so the order of this array must match the header line above.
      if (!first) out += ',';
      first = false;
      appendCSVField(out, f);
    }
    out += '\n';
  }
  return out;
}

std::string facebookCollectorJSON(const store::FacebookCollectorJob& job,
                                  const std::vector<store::FacebookCollectorPost>& posts) {
  nlohmann::ordered_json o;
  o["job_id"] = job.id;
  o["group_url"] = job.group_url;
  o["posts"] = ipc::toJSON(posts);
  return encodeJSON(o) + "\n";
}

FacebookCollectorRunner::FacebookCollectorRunner(store::Store* st, BridgeInvoke bridge, std::string home,
                                                 Tasks& tasks, std::chrono::nanoseconds delay, Now now)
    : st_(st), bridge_(std::move(bridge)), home_(std::move(home)), tasks_(tasks), delay_(delay), now_(std::move(now)) {}

std::string FacebookCollectorRunner::exportPath(const store::FacebookCollectorJob& job) const {
  return home_ + "/facebook-collector/" + job.id + "/posts." + job.format;
}

Error FacebookCollectorRunner::Start(std::string_view raw) {
  // An empty bridge would make the first page call fail, so it is refused before the stored state
  // is touched.
  if (st_ == nullptr || !bridge_) return Error("facebook collector is unavailable");
  store::FacebookCollector fb(*st_);
  auto job = fb.FacebookCollectorJobByID(raw);
  if (!job) return job.error();
  // The stored state must say running before the task begins, because run() returns at once on any
  // other state.
  auto running = fb.UpdateFacebookCollectorJobState(job->id, store::kFacebookCollectorRunning, "");
  if (!running) return running.error();
  std::string id = job->id;
  {
    // Test and insert share one lock, so two simultaneous Starts cannot both launch a worker for
    // the same job.
    std::lock_guard lk(mu_);
    if (active_.count(id)) return Error("facebook collector job is already running");
    active_.insert(id);
  }
  // The task keeps its own copy of the id but a bare `this`, so the runner must outlive its tasks.
  // The id is erased after run() returns, whichever way the job ended.
  auto err = tasks_.run("facebook collector " + id, [this, id](const Ctx& ctx) {
    run(ctx, id);
    std::lock_guard lk(mu_);
    active_.erase(id);
  });
  // If the task was not started, nothing else would erase the id, and later Starts would be told
  // that the job is already running.
  if (!err.ok()) {
    std::lock_guard lk(mu_);
    active_.erase(id);
  }
  return err;
}

// Changes only the stored state. A bridge call in progress is not interrupted; the worker notices
// when it next reloads the job, so posts of the page in flight may still be stored.
Result<store::FacebookCollectorJob> FacebookCollectorRunner::Pause(std::string_view id) {
  if (st_ == nullptr) return fail(Error("facebook collector is unavailable"));
  return store::FacebookCollector(*st_).UpdateFacebookCollectorJobState(id, store::kFacebookCollectorPaused,
                                                                        "Paused by operator");
}

Result<store::FacebookCollectorJob> FacebookCollectorRunner::Cancel(std::string_view id) {
  if (st_ == nullptr) return fail(Error("facebook collector is unavailable"));
  return store::FacebookCollector(*st_).UpdateFacebookCollectorJobState(id, store::kFacebookCollectorCancelled,
                                                                        "Cancelled by operator");
}

// Answers for the worker, not for the stored state: a job just paused stays active until its loop
// has returned.
bool FacebookCollectorRunner::Active(std::string_view id) {
  std::lock_guard lk(mu_);
  return active_.count(trimmed(id)) > 0;
}

Error FacebookCollectorRunner::PauseLeftRunning() {
  if (st_ == nullptr) return {};
  return store::FacebookCollector(*st_).PauseRunningFacebookCollectorJobs(store::kFacebookCollectorRestartReason);
}

BridgeReply FacebookCollectorRunner::call(const Ctx& ctx, std::string_view action, const std::string& args) {
  // Gives the call a deadline of its own under the task's context, so one stuck page cannot hold
  // the job for ever. cancel() ends that context once the reply is in.
  auto [cctx, cancel] = withTimeout(ctx, kFacebookCollectorCallLimit);
  BridgeReply r = bridge_(cctx, action, args);
  cancel();
  return r;
}

// False means the loop must stop. With no delay set it does not sleep but still looks at the
// context, so cancellation is noticed either way.
bool FacebookCollectorRunner::wait(const Ctx& ctx) {
  if (delay_ < std::chrono::nanoseconds(1)) return !ctx->done();
  return sleepFor(ctx, delay_).ok();
}

void FacebookCollectorRunner::stop(const std::string& id, std::string_view state, std::string_view reason) {
  // A change the state machine refuses (the operator paused or cancelled
  // meanwhile) leaves the job as it is.
  (void)store::FacebookCollector(*st_).UpdateFacebookCollectorJobState(id, state, reason);
}

Error FacebookCollectorRunner::storePosts(const store::FacebookCollectorJob& job, const FacebookFeedSnapshot& snap) {
  // Caps the page at what the job still lacks: limit 100 with 95 collected takes the first 5 of 8
  // posts. The count comes from the caller's copy of the job, which therefore has to be fresh.
  int64_t remaining = job.limit - job.collected_count;
  std::vector<store::FacebookCollectorPost> take;
  for (const auto& p : snap.posts) {
    if (static_cast<int64_t>(take.size()) >= remaining) break;
    auto post = p;
    // The job id and collection time are set here and replace anything the snapshot's copy held.
    post.job_id = job.id;
    post.collected_at = now_().utc();
    take.push_back(std::move(post));
  }
  auto n = store::FacebookCollector(*st_).InsertFacebookCollectorPosts(job.id, take);
  return n ? Error() : n.error();
}

// One pass reads one feed page. Job and checkpoint are loaded anew each time, so an operator's
// change is seen and a restarted job goes on from the saved cursor.
void FacebookCollectorRunner::run(const Ctx& ctx, const std::string& id) {
  store::FacebookCollector fb(*st_);
  for (;;) {
    auto job = fb.FacebookCollectorJobByID(id);
    if (!job || job->state != store::kFacebookCollectorRunning) return;
    auto cp = fb.FacebookCollectorCheckpointOf(id);
    if (!cp) return stop(id, store::kFacebookCollectorFailed, "Could not read collector checkpoint: " + cp.error().message());
    // Reached on the pass after the last feed page, and also when a job is resumed whose feed had
    // already ended.
    if (cp->feed_done) {
      auto opts = fb.FacebookCollectorSearchOptionsOf(id);
      if (!opts) {
        return stop(id, store::kFacebookCollectorFailed,
                    "Could not read historical search settings: " + opts.error().message());
      }
      if (opts->enabled) return runSearch(ctx, id, *cp, *opts);
      return complete(id, "feed_exhausted_before_limit");
    }
    auto reply = call(ctx, kFacebookGroupPageAction, facebookCollectorArgs(job->tab_id, cp->feed_cursor));
    if (!reply.error.ok()) {
      return stop(id, store::kFacebookCollectorPaused, "Browser Bridge unavailable: " + reply.error.message());
    }
    auto snap = parseFacebookFeedSnapshot(reply.result.data);
    if (!snap) return stop(id, store::kFacebookCollectorFailed, "Browser Bridge returned invalid feed data");
    if (snap->blocked) {
      std::string reason = trimmed(snap->reason);
      if (facebookCollectorRequiresAttention(reason)) return stop(id, store::kFacebookCollectorNeedsAttention, reason);
      // Other blocks are retried with the cursor unchanged, so the same page is asked for again.
      // The failure count is saved with the checkpoint and thus survives a restart; a page that
      // succeeds sets it back to zero.
      int64_t failures = cp->failures + 1;
      if (failures >= kFacebookCollectorMaxFailures) {
        return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook source failed repeatedly: " + reason);
      }
      cp->failures = failures;
      if (auto err = fb.SaveFacebookCollectorCheckpoint(*cp); !err.ok()) {
        return stop(id, store::kFacebookCollectorFailed, "Could not save collector retry state: " + err.message());
      }
      if (!wait(ctx)) return stop(id, store::kFacebookCollectorPaused, "Collector stopped");
      continue;
    }
    // Checked before anything is stored, so that a tab moved to another group does not mix foreign
    // posts into this job.
    if (!sameFacebookGroup(snap->group_url, job->group_url)) {
      return stop(id, store::kFacebookCollectorPaused, "Selected tab is no longer the original Facebook group");
    }
    // Covers a job started again when it already has all its posts.
    if (job->limit - job->collected_count < 1) return complete(id, "");
    if (auto err = storePosts(*job, *snap); !err.ok()) {
      return stop(id, store::kFacebookCollectorFailed, "Could not save collected posts: " + err.message());
    }
    // The copy in hand still has the count from before the insert, so the job is read again before
    // it is compared with the limit.
    job = fb.FacebookCollectorJobByID(id);
    if (!job) return;
    if (job->collected_count >= job->limit) return complete(id, "");
    std::string next = trimmed(snap->next);
    // Both cursor checks come before the checkpoint is changed, so a job stopped here keeps its
    // last good cursor.
    if (snap->has_next && next.empty()) {
      return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook feed omitted the next cursor");
    }
    // A page that hands back the cursor it was asked with would be read for ever.
    if (snap->has_next && next == trimmed(cp->feed_cursor)) {
      return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook feed repeated its cursor");
    }
    // Saved only after the posts: a stop between the two writes means the page is read again, not
    // skipped.
    cp->feed_cursor = next;
    cp->feed_done = !snap->has_next;
    cp->failures = 0;
    if (auto err = fb.SaveFacebookCollectorCheckpoint(*cp); !err.ok()) {
      return stop(id, store::kFacebookCollectorFailed, "Could not save collector checkpoint: " + err.message());
    }
    // The last page needs no pause; the next pass goes straight to the feed_done branch.
    if (!snap->has_next) continue;
    // Looks at the state once more before sleeping, so a paused or cancelled job ends without
    // waiting out the delay.
    job = fb.FacebookCollectorJobByID(id);
    if (!job || job->state != store::kFacebookCollectorRunning) return;
    if (!wait(ctx)) return stop(id, store::kFacebookCollectorPaused, "Collector stopped");
  }
}

// Walks from newer months to older ones, through every keyword within a month and every page
// within a keyword. With keywords a and b it reads 2024-03 for a, then for b, then 2024-02 for a
// again. `cp` is a private copy, carried from pass to pass and saved after each step.
void FacebookCollectorRunner::runSearch(const Ctx& ctx, const std::string& id, store::FacebookCollectorCheckpoint cp,
                                        const store::FacebookCollectorSearchOptions& opts) {
  store::FacebookCollector fb(*st_);
  for (;;) {
    auto job = fb.FacebookCollectorJobByID(id);
    if (!job || job->state != store::kFacebookCollectorRunning) return;
    if (job->collected_count >= job->limit) return complete(id, "");
    std::string month = cp.search_month;
    // Blank until the first search page has been stored; until then the month is worked out from
    // the posts collected so far.
    if (trimSpace(month).empty()) {
      auto posts = fb.FacebookCollectorPosts(id);
      if (!posts) {
        return stop(id, store::kFacebookCollectorFailed,
                    "Could not determine historical search month: " + posts.error().message());
      }
      month = facebookCollectorSearchMonth("", *posts, now_());
    } else {
      month = trimmed(month);
    }
    // Comparing as text is right because zero-padded YYYY-MM sorts by date: "2023-12" is less than
    // "2024-01". An empty oldest_month sets no lower bound.
    if (month < opts.oldest_month) return complete(id, "historical_search_exhausted_before_limit");
    // Every keyword of this month is done, so step back a month and begin with the first keyword.
    // An empty keyword list also lands here, moving through the months without any bridge call.
    if (cp.search_keyword >= static_cast<int64_t>(opts.keywords.size())) {
      cp.search_month = facebookCollectorPreviousMonth(month);
      cp.search_keyword = 0;
      cp.search_cursor.clear();
      if (auto err = fb.SaveFacebookCollectorCheckpoint(cp); !err.ok()) {
        return stop(id, store::kFacebookCollectorFailed, "Could not save historical search checkpoint: " + err.message());
      }
      // A blank month must end the search here; on the next pass it would be worked out from the
      // posts again and the search would start over.
      if (cp.search_month.empty()) return complete(id, "historical_search_exhausted_before_limit");
      continue;
    }
    const std::string& keyword = opts.keywords[static_cast<size_t>(cp.search_keyword)];
    auto reply = call(ctx, kFacebookGroupSearchPageAction,
                      facebookCollectorSearchArgs(job->tab_id, keyword, month, cp.search_cursor));
    if (!reply.error.ok()) {
      return stop(id, store::kFacebookCollectorPaused, "Browser Bridge unavailable: " + reply.error.message());
    }
    auto snap = parseFacebookFeedSnapshot(reply.result.data);
    if (!snap) return stop(id, store::kFacebookCollectorFailed, "Browser Bridge returned invalid historical search data");
    if (snap->blocked) {
      std::string reason = trimmed(snap->reason);
      if (facebookCollectorRequiresAttention(reason)) return stop(id, store::kFacebookCollectorNeedsAttention, reason);
      int64_t failures = cp.failures + 1;
      if (failures >= kFacebookCollectorMaxFailures) {
        return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook source failed repeatedly: " + reason);
      }
      cp.failures = failures;
      // A failed save and an interrupted wait both pause the job, whereas the feed loop marks a
      // failed save as failed.
      if (!fb.SaveFacebookCollectorCheckpoint(cp).ok() || !wait(ctx)) {
        return stop(id, store::kFacebookCollectorPaused, "Collector stopped");
      }
      continue;
    }
    if (!sameFacebookGroup(snap->group_url, job->group_url)) {
      return stop(id, store::kFacebookCollectorPaused, "Selected tab is no longer the original Facebook group");
    }
    if (auto err = storePosts(*job, *snap); !err.ok()) {
      return stop(id, store::kFacebookCollectorFailed, "Could not save collected posts: " + err.message());
    }
    cp.failures = 0;
    // Fixes the starting month once it has been used. Left blank, it would be derived again from
    // posts that now include older ones, and the search could jump back past keywords not yet
    // read.
    cp.search_month = month;
    if (snap->has_next) {
      std::string next = trimmed(snap->next);
      // Returning before the save leaves the stored checkpoint at the page just read.
      if (next.empty()) return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook search omitted the next cursor");
      if (next == trimmed(cp.search_cursor)) {
        return stop(id, store::kFacebookCollectorNeedsAttention, "Facebook search repeated its cursor");
      }
      cp.search_cursor = next;
    } else {
      // The cursor belonged to the finished keyword and must not reach the next one. When the
      // index arrives at the list's size, the next pass steps to the month before.
      cp.search_keyword++;
      cp.search_cursor.clear();
    }
    if (auto err = fb.SaveFacebookCollectorCheckpoint(cp); !err.ok()) {
      return stop(id, store::kFacebookCollectorFailed, "Could not save historical search checkpoint: " + err.message());
    }
    if (!wait(ctx)) return stop(id, store::kFacebookCollectorPaused, "Collector stopped");
  }
}

// The order matters: file, then its path in the store, then the completed state, so a job is not
// marked completed without an export path. An empty reason means that the limit was reached; the
// other reasons say what ran out first.
void FacebookCollectorRunner::complete(const std::string& id, std::string_view reason) {
  auto path = writeExport(id);
  if (!path) return stop(id, store::kFacebookCollectorFailed, "Could not write export: " + path.error().message());
  auto set = store::FacebookCollector(*st_).SetFacebookCollectorOutputPath(id, *path);
  if (!set) return stop(id, store::kFacebookCollectorFailed, "Could not save export path: " + set.error().message());
  stop(id, store::kFacebookCollectorCompleted, reason);
}

Result<std::string> FacebookCollectorRunner::writeExport(const std::string& id) {
  store::FacebookCollector fb(*st_);
  auto job = fb.FacebookCollectorJobByID(id);
  if (!job) return fail(job.error());
  auto posts = fb.FacebookCollectorPosts(id);
  if (!posts) return fail(posts.error());
  std::string path = exportPath(*job);
  // Repeats the folder part of exportPath, so the two must change together; otherwise the folder
  // made here would not be the one written to.
  std::string dir = home_ + "/facebook-collector/" + job->id;
  if (auto err = ensureDir(dir, 0700); !err.ok()) return fail(err);
  // Any format other than "json" is written as CSV, while the file's extension is job.format as it
  // stands. Folder and file are open to their owner only.
  std::string body = job->format == "json" ? facebookCollectorJSON(*job, *posts) : facebookCollectorCSV(*posts);
  if (auto err = writeFileAtomic(path, body, 0600); !err.ok()) return fail(err);
  return path;
}

}  // namespace tv::browser
