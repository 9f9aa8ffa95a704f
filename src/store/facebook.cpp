/*
 * Keeps the collector's jobs, posts, resume checkpoints and search options in SQL tables and
 * describes their records for the ipc codec. Creating a job writes its job, checkpoint and options
 * rows together, and the later saves are plain UPDATEs that rely on those rows being there. Input
 * is trimmed and checked before it is written, and each store method then holds the store lock
 * until it returns. State changes and post batches also run in a write transaction, because they
 * depend on what is already stored. Times are stored as text through ts() and come back through
 * parseTime(), so an unreadable time makes the read fail.
 */
#include "store/facebook.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

// The wire names follow the struct members, not the table: limit and format here are the columns
// post_limit and output_format in kJobColumns. Renaming one side does not rename the other.
template <>
const RecordDesc& describe<store::FacebookCollectorJob>() {
  using J = store::FacebookCollectorJob;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const RecordDesc d(
      "FacebookCollectorJob",
      {field<&J::id>("id"), field<&J::tab_id>("tab_id"), field<&J::group_url>("group_url"),
       field<&J::limit>("limit"), field<&J::format>("format"), field<&J::state>("state"),
       field<&J::reason>("reason", kOmitEmpty), field<&J::output_path>("output_path", kOmitEmpty),
       field<&J::collected_count>("collected_count"), field<&J::empty_batches>("empty_batches"),
       field<&J::created_at>("created_at"), field<&J::updated_at>("updated_at"),
       field<&J::completed_at>("completed_at", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<store::FacebookCollectorPost>() {
  using P = store::FacebookCollectorPost;
  static const RecordDesc d("FacebookCollectorPost",
                            {field<&P::job_id>("job_id"), field<&P::dedupe_key>("dedupe_key"),
                             field<&P::author>("author", kOmitEmpty),
                             field<&P::displayed_at>("displayed_at", kOmitEmpty), field<&P::text>("text"),
                             field<&P::permalink>("permalink", kOmitEmpty), field<&P::collected_at>("collected_at")});
  return d;
}

template <>
const RecordDesc& describe<store::FacebookCollectorCheckpoint>() {
  using C = store::FacebookCollectorCheckpoint;
  static const RecordDesc d(
      "FacebookCollectorCheckpoint",
      {field<&C::job_id>("job_id"), field<&C::feed_cursor>("feed_cursor", kOmitEmpty),
       field<&C::feed_done>("feed_done"), field<&C::search_month>("search_month", kOmitEmpty),
       field<&C::search_keyword>("search_keyword", kOmitEmpty),
       field<&C::search_cursor>("search_cursor", kOmitEmpty), field<&C::failures>("failures"),
       field<&C::updated_at>("updated_at")});
  return d;
}

template <>
const RecordDesc& describe<store::FacebookCollectorSearchOptions>() {
  using O = store::FacebookCollectorSearchOptions;
  static const RecordDesc d("FacebookCollectorSearchOptions",
                            {field<&O::job_id>("job_id"), field<&O::enabled>("enabled"),
                             field<&O::oldest_month>("oldest_month", kOmitEmpty),
                             field<&O::keywords>("keywords", kOmitEmpty)});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// UpdateFacebookCollectorJobState wraps this with the two state names, so a caller can tell a
// refused move from a database error by testing for the sentinel.
const Error ErrFacebookCollectorTransition =
    Error::sentinel("facebook collector state transition is not allowed");

namespace {

// The order must match the argument list of row.scan in scanJob, which reads by position. A column
// added or moved here needs the same change there.
constexpr std::string_view kJobColumns =
    "id, tab_id, group_url, post_limit, output_format, state, reason, output_path, collected_count, empty_batches, "
    "created_at, updated_at, completed_at";
// Read by position in scanCheckpoint, so both lists must change together.
constexpr std::string_view kCheckpointColumns =
    "job_id, feed_cursor, feed_done, search_month, search_keyword, search_cursor, failures, updated_at";

// The list behind isFacebookCollectorState. A new state has to be added here as well as to the
// transition rules, or UpdateFacebookCollectorJobState refuses it as invalid before looking at the
// job.
constexpr std::string_view kStates[] = {kFacebookCollectorQueued,    kFacebookCollectorRunning,
                                        kFacebookCollectorPaused,    kFacebookCollectorNeedsAttention,
                                        kFacebookCollectorCompleted, kFacebookCollectorFailed,
                                        kFacebookCollectorCancelled};

// Used in two places that must agree: a final state has no way out in the transition rules, and
// entering one stamps completed_at.
bool isFinal(std::string_view s) {
  return s == kFacebookCollectorCompleted || s == kFacebookCollectorFailed || s == kFacebookCollectorCancelled;
}

// Times are scanned into strings first and parsed afterwards, so each failure can name the column
// that held the bad value.
Result<FacebookCollectorJob> scanJob(const Row& row) {
  FacebookCollectorJob j;
  std::string created, updated;
  std::optional<std::string> completed;
  if (auto err = row.scan(j.id, j.tab_id, j.group_url, j.limit, j.format, j.state, j.reason, j.output_path,
                          j.collected_count, j.empty_batches, created, updated, completed);
      !err.ok()) {
    return fail(err);
  }
  auto c = parseTime(created);
  if (!c) return fail(wrap(c.error(), "parse facebook collector created_at"));
  j.created_at = *c;
  auto u = parseTime(updated);
  if (!u) return fail(wrap(u.error(), "parse facebook collector updated_at"));
  j.updated_at = *u;
  // A job that has not ended holds '' here, as written at creation. Both '' and NULL leave
  // completed_at unset instead of failing in parseTime.
  if (completed && !completed->empty()) {
    auto d = parseTime(*completed);
    if (!d) return fail(wrap(d.error(), "parse facebook collector completed_at"));
    j.completed_at = *d;
  }
  return j;
}

Result<FacebookCollectorCheckpoint> scanCheckpoint(const Row& row) {
  FacebookCollectorCheckpoint cp;
  int64_t done = 0;
  std::string updated;
  if (auto err = row.scan(cp.job_id, cp.feed_cursor, done, cp.search_month, cp.search_keyword, cp.search_cursor,
                          cp.failures, updated);
      !err.ok()) {
    return fail(err);
  }
  // The flag is read as an integer, and any value other than 0 counts as true.
  cp.feed_done = done != 0;
  auto u = parseTime(updated);
  if (!u) return fail(wrap(u.error(), "parse facebook collector checkpoint updated_at"));
  cp.updated_at = *u;
  return cp;
}

// One job by id on a connection or transaction; `shown` is the id as the caller gave it.
Result<FacebookCollectorJob> readJob(Sql& sql, std::string_view id, std::string_view shown) {
  // Only the constant column list is formatted into the statement; the id is bound as a parameter.
  // Taking Sql& lets the same read run on the locked connection or inside an open transaction.
  auto st = sql.queryRow(fmt::format("SELECT {} FROM facebook_collector_job WHERE id = ?", kJobColumns), id);
  if (!st) {
    // A missing row becomes ErrNotFound, so callers can tell an unknown job from a failed query.
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "facebook collector job {}", shown));
    return fail(wrap(st.error(), "read facebook collector job {}", shown));
  }
  return scanJob(st->row());
}

// Reads and parses the whole row, so a job whose stored times cannot be parsed gives an error here
// too, not just a job that is absent.
Error jobExists(Sql& sql, std::string_view id, std::string_view shown) {
  auto j = readJob(sql, id, shown);
  return j ? Error() : j.error();
}

// Accepts "2024-07". Refuses "2024-7" by its length, "2024-13" by its month and "2003-12" by its
// year.
bool validMonth(std::string_view m) {
  if (m.size() != 7 || m[4] != '-') return false;
  // Every position but the dash must be a digit before std::stoi runs, since stoi throws on text
  // without a number and would accept a sign or leading blank.
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    if (m[i] < '0' || m[i] > '9') return false;
  }
  int year = std::stoi(std::string(m.substr(0, 4)));
  int month = std::stoi(std::string(m.substr(5, 2)));
  return year >= 2004 && year <= 2100 && month >= 1 && month <= 12;
}

}  // namespace

// The list has 14 entries, below the limit of 30, so normalizing can fill it in after the count
// check. "mọi người" is one keyword with a blank inside.
const std::vector<std::string>& facebookCollectorDefaultKeywords() {
  static const std::vector<std::string> k = {"em",  "mình", "có", "không", "người", "là",       "cho",
                                             "được", "anh",  "chị", "ai",    "làm",   "mọi người", "chào"};
  return k;
}

bool IsFacebookCollectorGroupURL(std::string_view raw) {
  std::string_view u = trimSpace(raw);
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || !equalFoldASCII(u.substr(0, colon), "https")) return false;
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash. With none of them it is the
  // whole rest and the path is empty, which fails the last test.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority != kFacebookHost && authority != kFacebookWebHost) return false;
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  // Bytes that a URL path never carries unescaped make it unparsable.
  for (unsigned char c : path) {
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 letters, pass. As
    // signed chars they would be negative and fall under the 0x20 test.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Each percent sign needs two hex digits after it. In "/groups/%4" the sign is at index 8 and
    // the size is 10, so 8 + 2 >= 10 refuses it before reading past the end. The casts are needed
    // because std::isxdigit is undefined for negative values.
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return false;
    }
  }
  std::string p(path);
  // Ending the path in one slash lets a single prefix test serve all forms: "/groups" and
  // "/groups/" both become "/groups/" and pass, while "/groupsabc" becomes "/groupsabc/" and
  // fails.
  if (p.ends_with('/')) p.pop_back();
  p += '/';
  return p.starts_with("/groups/");
}

bool isFacebookCollectorState(std::string_view state) {
  return std::find(std::begin(kStates), std::end(kStates), state) != std::end(kStates);
}

// The tests run in order, and the later ones rely on the first having removed final states and
// moves to the same state. No rule leads back to queued, so that state is only a starting point.
bool facebookCollectorTransitionAllowed(std::string_view from, std::string_view to) {
  if (from == to || isFinal(from)) return false;
  if (to == kFacebookCollectorRunning) {
    return from == kFacebookCollectorQueued || from == kFacebookCollectorPaused ||
           from == kFacebookCollectorNeedsAttention;
  }
  // These outcomes are reachable only from running. A queued job therefore cannot go straight to
  // failed or completed; it has to run first, or be cancelled.
  if (to == kFacebookCollectorPaused || to == kFacebookCollectorNeedsAttention || to == kFacebookCollectorCompleted ||
      to == kFacebookCollectorFailed) {
    return from == kFacebookCollectorRunning;
  }
  // Final states are gone by now, so this admits queued, running, paused and needs_attention. The
  // check still matters for an unknown stored state, which is refused.
  if (to == kFacebookCollectorCancelled) return isFacebookCollectorState(from);
  return false;
}

Result<FacebookCollectorSearchOptions> normalizeFacebookCollectorSearchOptions(FacebookCollectorSearchOptions opts) {
  opts.job_id = trimmed(opts.job_id);
  if (opts.job_id.empty()) return fail(Error("facebook collector search options require a job id"));
  opts.oldest_month = trimmed(opts.oldest_month);
  // The month is checked only for an enabled search, so disabled options may leave it empty.
  if (opts.enabled && !validMonth(opts.oldest_month)) {
    return fail(Error("facebook collector oldest month must be YYYY-MM"));
  }
  std::vector<std::string> kept;
  for (const auto& k : opts.keywords) {
    std::string w = trimmed(k);
    if (w.empty()) continue;
    // The limit counts runes after trimming, not bytes, so accented letters that take several
    // bytes in UTF-8 do not use it up faster.
    if (runeCount(w) > kFacebookCollectorKeywordRunes) {
      return fail(Error("facebook collector search keyword is too long"));
    }
    // Repeats are dropped by exact comparison and the first one keeps its place: " ai ", "ai" and
    // "" give just "ai". The order matters because a checkpoint stores its keyword as an index
    // into this list.
    if (std::find(kept.begin(), kept.end(), w) != kept.end()) continue;
    kept.push_back(std::move(w));
  }
  // Counted after blanks and repeats are gone, so 31 entries with one repeat are still accepted.
  if (kept.size() > kFacebookCollectorMaxKeywords) {
    return fail(Error("facebook collector search accepts at most 30 keywords"));
  }
  if (opts.enabled && kept.empty()) kept = facebookCollectorDefaultKeywords();
  opts.keywords = std::move(kept);
  return opts;
}

Result<FacebookCollectorJob> normalizeFacebookCollectorJob(FacebookCollectorJob job, Time now) {
  job.id = trimmed(job.id);
  job.group_url = trimmed(job.group_url);
  // The length is measured in bytes and after trimming, unlike the keyword limit.
  if (job.id.empty() || job.id.size() > kFacebookCollectorIDBytes) {
    return fail(Error("facebook collector requires a job id"));
  }
  if (job.tab_id < 1) return fail(Error("facebook collector requires a browser tab"));
  if (!IsFacebookCollectorGroupURL(job.group_url)) {
    return fail(Error("facebook collector requires an https Facebook group URL"));
  }
  if (job.limit < 1 || job.limit > kFacebookCollectorMaxLimit) {
    return fail(Error("facebook collector limit must be between 1 and 1000"));
  }
  if (job.format != "csv" && job.format != "json") {
    return fail(Error("facebook collector format must be csv or json"));
  }
  // An empty state means queued, and any other starting state is refused. Later states are reached
  // through the update methods.
  if (job.state.empty()) job.state = std::string(kFacebookCollectorQueued);
  if (job.state != kFacebookCollectorQueued) return fail(Error("facebook collector jobs must start queued"));
  if (now.isZero()) now = Time::now();
  job.created_at = now.utc();
  job.updated_at = now.utc();
  return job;
}

// The checks run before the lock is taken, so a refused job never reaches the database.
Result<FacebookCollectorJob> FacebookCollector::CreateFacebookCollectorJob(FacebookCollectorJob in) {
  auto job = normalizeFacebookCollectorJob(std::move(in), Time::now());
  if (!job) return job;
  auto c = st_.lock();
  // Both counters start at 0 whatever the caller put in the struct. The empty completed_at is what
  // scanJob reads as not ended.
  auto r = c.exec(
      "INSERT INTO facebook_collector_job(id, tab_id, group_url, post_limit, output_format, state, reason, "
      "output_path, collected_count, empty_batches, created_at, updated_at, completed_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?, '')",
      job->id, job->tab_id, job->group_url, job->limit, job->format, job->state, job->reason, job->output_path,
      ts(job->created_at), ts(job->updated_at));
  if (!r) return fail(wrap(r.error(), "create facebook collector job {}", job->id));
  // Only the id and time are given, so the cursor columns take the table's defaults. Without this
  // row, SaveFacebookCollectorCheckpoint would find nothing to update and return ErrNotFound.
  r = c.exec("INSERT INTO facebook_collector_checkpoint(job_id, updated_at) VALUES(?, ?)", job->id,
             ts(job->created_at));
  if (!r) return fail(wrap(r.error(), "create facebook collector checkpoint {}", job->id));
  r = c.exec("INSERT INTO facebook_collector_search_options(job_id) VALUES(?)", job->id);
  if (!r) return fail(wrap(r.error(), "create facebook collector search options {}", job->id));
  // Returns the row as stored, so the caller sees the times after their trip through text.
  return readJob(c, job->id, job->id);
}

Result<FacebookCollectorJob> FacebookCollector::FacebookCollectorJobByID(std::string_view id) {
  auto c = st_.lock();
  return readJob(c, trimSpace(id), id);
}

Result<std::vector<FacebookCollectorJob>> FacebookCollector::FacebookCollectorJobs() {
  auto c = st_.lock();
  // The id breaks ties between jobs with equal times and keeps the order stable from call to call.
  auto st = c.query(fmt::format("SELECT {} FROM facebook_collector_job ORDER BY updated_at DESC, id DESC", kJobColumns));
  if (!st) return fail(wrap(st.error(), "list facebook collector jobs"));
  return st->all<FacebookCollectorJob>(
      [](const Row& row) -> Result<FacebookCollectorJob> {
        auto j = scanJob(row);
        if (!j) return fail(wrap(j.error(), "scan facebook collector job"));
        return j;
      },
      "list facebook collector jobs");
}

Result<FacebookCollectorJob> FacebookCollector::UpdateFacebookCollectorJobState(std::string_view id,
                                                                                std::string_view state,
                                                                                std::string_view reason) {
  if (!isFacebookCollectorState(state)) return fail(Error("invalid facebook collector state"));
  std::string key = trimmed(id);
  // The lock is declared before the transaction, so on an early return the transaction is
  // destroyed, and rolled back, while the lock is still held.
  auto c = st_.lock();
  // The check and the write share one transaction, so a pause by the operator
  // and a change by the runner cannot both pass on the same old state.
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "update facebook collector job {}", id));
  auto cur = readJob(*tx, key, id);
  if (!cur) return cur;
  if (!facebookCollectorTransitionAllowed(cur->state, state)) {
    return fail(wrap(ErrFacebookCollectorTransition, "facebook collector {} -> {}", cur->state, state));
  }
  // One clock reading serves both columns, so a job that ends has equal updated_at and
  // completed_at.
  std::string now = ts(Time::now());
  // The CASE stamps completed_at only on entering a final state and otherwise keeps the old value.
  // The reason is replaced on every move, so an empty one clears the previous text.
  auto r = tx->exec(
      "UPDATE facebook_collector_job SET state = ?, reason = ?, updated_at = ?, "
      "completed_at = CASE WHEN ? THEN ? ELSE completed_at END WHERE id = ?",
      state, trimmed(reason), now, isFinal(state), now, key);
  if (!r) return fail(wrap(r.error(), "update facebook collector job {}", id));
  if (r->changes == 0) return fail(wrap(ErrNotFound, "facebook collector job {}", id));
  // Read inside the transaction, so the result is the row this change produced. If the commit
  // fails, the caller gets the error and not this row.
  auto out = readJob(*tx, key, id);
  if (!out) return out;
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "update facebook collector job {}", id));
  return out;
}

// Does not look at the state, so the path can be set on a job that has already ended. It also
// renews updated_at, which moves the job up in FacebookCollectorJobs.
Result<FacebookCollectorJob> FacebookCollector::SetFacebookCollectorOutputPath(std::string_view id,
                                                                               std::string_view path) {
  std::string p = trimmed(path);
  if (p.empty()) return fail(Error("facebook collector output path is required"));
  std::string key = trimmed(id);
  auto c = st_.lock();
  auto r = c.exec("UPDATE facebook_collector_job SET output_path = ?, updated_at = ? WHERE id = ?", p,
                  ts(Time::now()), key);
  if (!r) return fail(wrap(r.error(), "set facebook collector output path"));
  if (r->changes == 0) return fail(wrap(ErrNotFound, "facebook collector job {}", id));
  return readJob(c, key, id);
}

// One UPDATE skips the per-job transition check, but running to paused is a move the rules allow.
// Finding no running job is a success.
Error FacebookCollector::PauseRunningFacebookCollectorJobs(std::string_view reason) {
  auto c = st_.lock();
  auto r = c.exec("UPDATE facebook_collector_job SET state = ?, reason = ?, updated_at = ? WHERE state = ?",
                  kFacebookCollectorPaused, trimmed(reason), ts(Time::now()), kFacebookCollectorRunning);
  if (!r) return wrap(r.error(), "pause running facebook collector jobs");
  return {};
}

Result<FacebookCollectorCheckpoint> FacebookCollector::FacebookCollectorCheckpointOf(std::string_view id) {
  auto c = st_.lock();
  auto st = c.queryRow(fmt::format("SELECT {} FROM facebook_collector_checkpoint WHERE job_id = ?", kCheckpointColumns),
                       trimSpace(id));
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "facebook collector checkpoint {}", id));
    return fail(wrap(st.error(), "read facebook collector checkpoint {}", id));
  }
  return scanCheckpoint(st->row());
}

// Overwrites the whole checkpoint, so the caller must pass every field and not just the changed
// ones. The updated_at passed in is ignored in favour of the clock.
Error FacebookCollector::SaveFacebookCollectorCheckpoint(FacebookCollectorCheckpoint cp) {
  cp.job_id = trimmed(cp.job_id);
  if (cp.job_id.empty()) return Error("facebook collector checkpoint requires a job id");
  if (cp.search_keyword < 0 || cp.failures < 0) return Error("facebook collector checkpoint counters cannot be negative");
  auto c = st_.lock();
  // Checked first so that an unknown id is reported as a missing job; the zero-change test below
  // then covers a missing checkpoint row.
  if (auto err = jobExists(c, cp.job_id, cp.job_id); !err.ok()) return err;
  auto r = c.exec(
      "UPDATE facebook_collector_checkpoint SET feed_cursor = ?, feed_done = ?, search_month = ?, search_keyword = ?, "
      "search_cursor = ?, failures = ?, updated_at = ? WHERE job_id = ?",
      trimmed(cp.feed_cursor), cp.feed_done, trimmed(cp.search_month), cp.search_keyword, trimmed(cp.search_cursor),
      cp.failures, ts(Time::now()), cp.job_id);
  if (!r) return wrap(r.error(), "save facebook collector checkpoint {}", cp.job_id);
  if (r->changes == 0) return wrap(ErrNotFound, "facebook collector checkpoint {}", cp.job_id);
  return {};
}

Result<FacebookCollectorSearchOptions> FacebookCollector::FacebookCollectorSearchOptionsOf(std::string_view id) {
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT job_id, enabled, oldest_month, keywords_json FROM facebook_collector_search_options WHERE job_id = ?",
      trimSpace(id));
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "facebook collector search options {}", id));
    return fail(wrap(st.error(), "read facebook collector search options {}", id));
  }
  FacebookCollectorSearchOptions o;
  int64_t enabled = 0;
  std::string kw;
  if (auto err = st->scan(o.job_id, enabled, o.oldest_month, kw); !err.ok()) {
    return fail(wrap(err, "read facebook collector search options {}", id));
  }
  o.enabled = enabled != 0;
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // test turns into an ordinary error.
  auto j = nlohmann::json::parse(kw, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    return fail(errorf("decode facebook collector search options {}: keywords are not a JSON array", id));
  }
  for (const auto& e : j) {
    // get<std::string>() throws on other JSON types, so the type is tested first.
    if (!e.is_string()) return fail(errorf("decode facebook collector search options {}: keyword is not a string", id));
    o.keywords.push_back(e.get<std::string>());
  }
  return o;
}

Error FacebookCollector::SaveFacebookCollectorSearchOptions(FacebookCollectorSearchOptions in) {
  auto o = normalizeFacebookCollectorSearchOptions(std::move(in));
  if (!o) return o.error();
  // Produces the array of strings that FacebookCollectorSearchOptionsOf insists on when reading;
  // an empty list is stored as [].
  std::string kw = nlohmann::json(o->keywords).dump();
  auto c = st_.lock();
  if (auto err = jobExists(c, o->job_id, o->job_id); !err.ok()) return err;
  auto r = c.exec(
      "UPDATE facebook_collector_search_options SET enabled = ?, oldest_month = ?, keywords_json = ? WHERE job_id = ?",
      o->enabled, o->oldest_month, kw, o->job_id);
  if (!r) return wrap(r.error(), "save facebook collector search options {}", o->job_id);
  if (r->changes == 0) return wrap(ErrNotFound, "facebook collector search options {}", o->job_id);
  return {};
}

// Adds the batch and its count together or not at all. The job_id inside each post is ignored, and
// all rows go under the id passed in.
Result<int64_t> FacebookCollector::InsertFacebookCollectorPosts(std::string_view job_id,
                                                                const std::vector<FacebookCollectorPost>& posts) {
  std::string key = trimmed(job_id);
  auto c = st_.lock();
  if (auto err = jobExists(c, key, job_id); !err.ok()) return fail(err);
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin facebook collector post insert"));
  int64_t added = 0;
  for (const auto& p : posts) {
    std::string dk = trimmed(p.dedupe_key);
    // Returning here drops the posts inserted earlier in the same batch, because the transaction
    // was not committed.
    if (dk.empty()) return fail(Error("facebook collector post requires a dedupe key"));
    Time at = p.collected_at.isZero() ? Time::now() : p.collected_at;
    // A post already stored is skipped and reports 0 changes. For three posts with the second
    // already there, added goes 1, 1, 2.
    auto r = tx->exec(
        "INSERT OR IGNORE INTO facebook_collector_post(job_id, dedupe_key, author, displayed_at, text, permalink, "
        "collected_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
        key, dk, p.author, p.displayed_at, p.text, p.permalink, ts(at));
    if (!r) return fail(wrap(r.error(), "insert facebook collector post"));
    added += r->changes;
  }
  // A batch with nothing new leaves updated_at alone, so rereading old pages does not reorder the
  // job list. The count grows by the number really inserted: 10 stored and 2 new gives 12.
  if (added > 0) {
    auto r = tx->exec(
        "UPDATE facebook_collector_job SET collected_count = collected_count + ?, updated_at = ? WHERE id = ?", added,
        ts(Time::now()), key);
    if (!r) return fail(wrap(r.error(), "count facebook collector posts"));
  }
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit facebook collector posts"));
  return added;
}

Result<std::vector<FacebookCollectorPost>> FacebookCollector::FacebookCollectorPosts(std::string_view job_id) {
  auto c = st_.lock();
  // The key orders posts that share a collection time. The job itself is not looked up, so an
  // unknown id is not reported as ErrNotFound here.
  auto st = c.query(
      "SELECT job_id, dedupe_key, author, displayed_at, text, permalink, collected_at FROM facebook_collector_post "
      "WHERE job_id = ? ORDER BY collected_at, dedupe_key",
      trimSpace(job_id));
  if (!st) return fail(wrap(st.error(), "list facebook collector posts"));
  return st->all<FacebookCollectorPost>(
      [](const Row& row) -> Result<FacebookCollectorPost> {
        FacebookCollectorPost p;
        std::string at;
        if (auto err = row.scan(p.job_id, p.dedupe_key, p.author, p.displayed_at, p.text, p.permalink, at);
            !err.ok()) {
          return fail(wrap(err, "scan facebook collector post"));
        }
        auto t = parseTime(at);
        if (!t) return fail(wrap(t.error(), "parse facebook collector post collected_at"));
        p.collected_at = *t;
        return p;
      },
      "list facebook collector posts");
}

}  // namespace tv::store
