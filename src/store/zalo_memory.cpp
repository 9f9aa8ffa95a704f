/*
 * Stores conversation events in SQLite and groups the waiting events of a stream into jobs that a
 * consumer completes, fails or abandons. An event waits with an empty job_id; claimZaloMemoryJobTx
 * stamps a run of such events with a new job's id, and loadZaloMemoryJob later finds them by that
 * id. Claims happen in two places: when a new event arrives on a stream without a pending job, and
 * when a job is completed. Each public method holds the store's connection from its first
 * statement to its last, and a claim commits together with the insert or completion that led to
 * it.
 */
#include "store/zalo_memory.h"

#include <openssl/sha.h>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::ZaloMemoryLine>() {
  using R = store::ZaloMemoryLine;
  // Built once, on the first call, and shared from then on. These lines are what lines_json holds,
  // so the names here must keep matching rows already written. An empty `who` is left out of the
  // encoding.
  static const RecordDesc d("ZaloMemoryLine",
                            {field<&R::role>("role"), field<&R::who>("who", kOmitEmpty), field<&R::text>("text")});
  return d;
}

template <>
const RecordDesc& describe<store::ZaloMemoryEvent>() {
  using R = store::ZaloMemoryEvent;
  // The database columns are read by position in loadZaloMemoryJob, not through this descriptor;
  // of an event, just its lines are stored in encoded form.
  static const RecordDesc d("ZaloMemoryEvent",
                            {field<&R::id>("id"), field<&R::source_key>("source_key"), field<&R::project>("project"),
                             field<&R::account_id>("account_id"), field<&R::thread_id>("thread_id"),
                             field<&R::rule_id>("rule_id"), field<&R::sid>("sid"), list<&R::lines>("lines"),
                             field<&R::job_id>("job_id"), field<&R::created_at>("created_at")});
  return d;
}

template <>
const RecordDesc& describe<store::ZaloMemoryJob>() {
  using R = store::ZaloMemoryJob;
  static const RecordDesc d(
      "ZaloMemoryJob",
      {field<&R::id>("id"), field<&R::project>("project"), field<&R::account_id>("account_id"),
       field<&R::thread_id>("thread_id"), field<&R::sid>("sid"), field<&R::first_event_id>("first_event_id"),
       field<&R::last_event_id>("last_event_id"), field<&R::event_count>("event_count"), field<&R::status>("status"),
       field<&R::attempts>("attempts"), field<&R::last_error>("last_error"), list<&R::events>("events"),
       field<&R::created_at>("created_at"), field<&R::updated_at>("updated_at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// The key that pending jobs and claims are looked up by. The account may be empty, since cleaning
// does not require one, and an empty account is then a stream of its own.
struct Stream {
  std::string project, account_id, thread_id;
};

// Trims the keys and reduces the lines to what may be stored, changing `ev` in place. A missing
// key fails before the lines are looked at; a blank account, rule or sid is accepted.
Error cleanZaloMemoryEvent(ZaloMemoryEvent& ev) {
  ev.source_key = trimmed(ev.source_key);
  ev.project = trimmed(ev.project);
  ev.account_id = trimmed(ev.account_id);
  ev.thread_id = trimmed(ev.thread_id);
  ev.rule_id = trimmed(ev.rule_id);
  ev.sid = trimmed(ev.sid);
  if (ev.source_key.empty() || ev.project.empty() || ev.thread_id.empty()) {
    return Error("Zalo memory event requires source key, project and thread");
  }
  std::vector<ZaloMemoryLine> kept;
  // Counts input lines, skipped ones included, so the limit bounds the lines looked at and not the
  // lines kept. With 120 lines whose first 100 are blank, the last 20 are not reached and the
  // event fails as unusable.
  size_t seen = 0;
  for (const auto& line : ev.lines) {
    if (seen++ == 100) break;
    // Roles match without regard to case or outer space: " Bot " is kept as "bot", while "system"
    // drops the line without failing the event.
    std::string role = toLowerASCII(trimSpace(line.role));
    if (role != "user" && role != "bot") continue;
    std::string text = trimCut(line.text, 8000);
    if (text.empty()) continue;
    kept.push_back({std::move(role), trimCut(line.who, 200), std::move(text)});
  }
  if (kept.empty()) return Error("Zalo memory event has no usable lines");
  ev.lines = std::move(kept);
  if (ev.created_at.isZero()) ev.created_at = Time::now();
  return {};
}

// The stream's pending job id, or empty.
Result<std::string> pendingZaloMemoryJobIDTx(Tx& tx, const Stream& s) {
  // The claim rules keep a stream at one pending job or none, so reading a single row is enough.
  // No row is an ordinary answer here, hence the empty string and not an error.
  auto st = tx.queryRow(
      "SELECT id FROM zalo_memory_job WHERE project = ? AND account_id = ? AND thread_id = ? AND status = 'pending'",
      s.project, s.account_id, s.thread_id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::string();
    return fail(wrap(st.error(), "find pending Zalo memory job"));
  }
  return st->row().text(0);
}

// Claims a window of the stream's unassigned events as a new pending job;
// the job id, or empty when nothing was claimed.
Result<std::string> claimZaloMemoryJobTx(Tx& tx, const Stream& s, std::string_view sid, int64_t window) {
  // Lets through -1 and positive windows; 0, -2 and anything lower claim nothing.
  if (window == 0 || window < kZaloMemoryClaimAll) return std::string();
  std::vector<int64_t> ids;
  {
    // Takes the lowest unassigned ids first, so events are claimed in the order they were stored.
    // SQLite reads a LIMIT of -1 as no limit, which is how kZaloMemoryClaimAll fetches the whole
    // backlog.
    auto st = tx.query(
        "SELECT id FROM zalo_memory_event WHERE project = ? AND account_id = ? AND thread_id = ? AND job_id = '' "
        "ORDER BY id LIMIT ?",
        s.project, s.account_id, s.thread_id, window > 0 ? window : int64_t{-1});
    auto read = collectRows<int64_t>(std::move(st), "select Zalo memory window", "select Zalo memory window",
                                     [](const Row& row) -> Result<int64_t> {
                                       int64_t id = 0;
                                       if (auto e = row.scan(id); !e.ok()) return fail(wrap(e, "scan Zalo memory window"));
                                       return id;
                                     });
    if (!read) return fail(read.error());
    ids = std::move(*read);
  }
  // A positive window is claimed full or not at all: with a window of 5 and 3 events waiting, the
  // 3 stay unassigned for a later claim. With -1, one waiting event is enough.
  if (ids.empty() || (window > 0 && static_cast<int64_t>(ids.size()) < window)) return std::string();
  int64_t first = ids.front(), last = ids.back();
  std::string id = zaloMemoryJobID(s.project, s.account_id, s.thread_id, first, last);
  std::string now = tsShort(Time::now());
  auto r = tx.exec(
      "INSERT INTO zalo_memory_job(id, project, account_id, thread_id, sid, first_event_id, last_event_id, "
      "event_count, status, attempts, last_error, created_at, updated_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'pending', 0, '', ?, ?)",
      id, s.project, s.account_id, s.thread_id, sid, first, last, static_cast<int64_t>(ids.size()), now, now);
  if (!r) return fail(wrap(r.error(), "create Zalo memory job"));
  // Stamps by id range instead of id by id. That hits the same rows because the select took the
  // stream's lowest unassigned ids: for ids 4, 7 and 9 the range is 4 to 9, and ids 5 and 6 of
  // other streams are kept out by the stream columns.
  r = tx.exec(
      "UPDATE zalo_memory_event SET job_id = ? WHERE project = ? AND account_id = ? AND thread_id = ? AND "
      "job_id = '' AND id BETWEEN ? AND ?",
      id, s.project, s.account_id, s.thread_id, first, last);
  if (!r) return fail(wrap(r.error(), "claim Zalo memory events"));
  // event_count and the id range were written from the select, so the update must have hit exactly
  // as many rows. On a mismatch the error makes the caller return before its commit.
  if (r->changes != static_cast<int64_t>(ids.size())) {
    return fail(errorf("claim Zalo memory events: claimed {}, want {}", r->changes, ids.size()));
  }
  return id;
}

// Reads the job row, then its events by job_id. The caller must already hold the connection, so
// that no other write falls between the two reads.
Result<ZaloMemoryJob> loadZaloMemoryJob(Sql& db, std::string_view id) {
  auto st = db.queryRow(
      "SELECT id, project, account_id, thread_id, sid, first_event_id, last_event_id, event_count, status, attempts, "
      "last_error, created_at, updated_at FROM zalo_memory_job WHERE id = ?",
      id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "read Zalo memory job"));
  }
  ZaloMemoryJob job;
  std::string created, updated;
  if (auto err = st->scan(job.id, job.project, job.account_id, job.thread_id, job.sid, job.first_event_id,
                          job.last_event_id, job.event_count, job.status, job.attempts, job.last_error, created,
                          updated); !err.ok()) {
    return fail(wrap(err, "read Zalo memory job"));
  }
  job.created_at = parseTimeOrZero(created);
  job.updated_at = parseTimeOrZero(updated);
  st = Stmt();  // one statement at a time on the connection
  auto events = collectRows<ZaloMemoryEvent>(
      db.query("SELECT id, source_key, project, account_id, thread_id, rule_id, sid, lines_json, job_id, created_at "
               "FROM zalo_memory_event WHERE job_id = ? ORDER BY id",
               job.id),
      "read events of Zalo memory job", "iterate Zalo memory events", [](const Row& row) -> Result<ZaloMemoryEvent> {
        ZaloMemoryEvent ev;
        std::string lines, at;
        if (auto e = row.scan(ev.id, ev.source_key, ev.project, ev.account_id, ev.thread_id, ev.rule_id, ev.sid, lines,
                              ev.job_id, at); !e.ok()) {
          return fail(wrap(e, "scan Zalo memory event"));
        }
        // One event whose lines do not decode fails the whole job; the consumer is not handed a
        // job with a gap in it.
        auto decoded = ipc::decodeList<ZaloMemoryLine>(lines);
        if (!decoded) return fail(wrap(decoded.error(), "decode Zalo memory event {}", ev.id));
        ev.lines = std::move(*decoded);
        ev.created_at = parseTimeOrZero(at);
        return ev;
      });
  if (!events) return fail(events.error());
  job.events = std::move(*events);
  return job;
}

}  // namespace

// The same stream and range give the same id. The NUL after each part keeps neighbours apart:
// project "ab" with account "c" hashes differently from "a" with "bc".
std::string zaloMemoryJobID(std::string_view project, std::string_view account_id, std::string_view thread_id,
                            int64_t first_event_id, int64_t last_event_id) {
  std::string input;
  input.append(project).push_back('\0');
  input.append(account_id).push_back('\0');
  input.append(thread_id).push_back('\0');
  input.append(std::to_string(first_event_id)).push_back('\0');
  input.append(std::to_string(last_event_id));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return "zmem-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

// Cleans and encodes the event before taking the connection, then inserts and perhaps claims in
// one write transaction. The claimed job is read back after the commit, still under the same lock.
Result<ZaloMemoryEnqueued> ZaloMemory::EnqueueZaloMemoryEvent(ZaloMemoryEvent ev, int64_t window) {
  if (auto err = cleanZaloMemoryEvent(ev); !err.ok()) return fail(err);
  std::string lines;
  try {
    lines = ipc::encode(ev.lines);
  } catch (const std::exception& e) {
    return fail(errorf("encode Zalo memory event: {}", e.what()));
  }
  Stream s{ev.project, ev.account_id, ev.thread_id};
  auto c = st_.lock();
  ZaloMemoryEnqueued out;
  std::string claimed;
  {
    auto tx = c.beginWrite();
    if (!tx) return fail(wrap(tx.error(), "begin Zalo memory enqueue"));
    auto r = tx->exec(
        "INSERT OR IGNORE INTO zalo_memory_event(source_key, project, account_id, thread_id, rule_id, sid, lines_json, "
        "job_id, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, '', ?)",
        ev.source_key, ev.project, ev.account_id, ev.thread_id, ev.rule_id, ev.sid, lines, tsShort(ev.created_at));
    if (!r) return fail(wrap(r.error(), "insert Zalo memory event"));
    // The insert is ignored when the event is already stored, which shows as 0 changes. A repeated
    // delivery therefore succeeds with `inserted` false and cannot start a claim.
    out.inserted = r->changes > 0;
    auto pending = pendingZaloMemoryJobIDTx(*tx, s);
    if (!pending) return fail(pending.error());
    // With a window of 3, events 1 and 2 are just stored and event 3 claims all three. Events 4 to
    // 6 arriving while that job is pending are stored unassigned, and completing the job can claim
    // them.
    if (pending->empty() && out.inserted && window != 0) {
      auto job = claimZaloMemoryJobTx(*tx, s, ev.sid, window);
      if (!job) return fail(job.error());
      claimed = std::move(*job);
    }
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit Zalo memory enqueue"));
  }
  if (!claimed.empty()) {
    auto job = loadZaloMemoryJob(c, claimed);
    if (!job) return fail(job.error());
    out.job = std::move(*job);
  }
  return out;
}

// Closes one job and may open the stream's next in the same transaction, so a consumer can go from
// job to job without waiting for a new event. An empty result means there is no full window to go
// on with.
Result<std::optional<ZaloMemoryJob>> ZaloMemory::CompleteZaloMemoryJob(std::string_view job_id, int64_t window) {
  std::string id = trimmed(job_id);
  if (id.empty()) return fail(Error("Zalo memory job id is empty"));
  auto c = st_.lock();
  std::string claimed;
  {
    auto tx = c.beginWrite();
    if (!tx) return fail(wrap(tx.error(), "begin completing Zalo memory job"));
    Stream s;
    std::string sid, status;
    {
      auto st = tx->queryRow("SELECT project, account_id, thread_id, sid, status FROM zalo_memory_job WHERE id = ?", id);
      if (!st) {
        if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
        return fail(wrap(st.error(), "read Zalo memory job {}", id));
      }
      if (auto err = st->scan(s.project, s.account_id, s.thread_id, sid, status); !err.ok()) {
        return fail(wrap(err, "read Zalo memory job {}", id));
      }
    }
    // A repeated completion must not claim again, or one finished job could hand out two windows.
    // It returns no job, even if the first completion claimed one.
    if (status == "done") {
      if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit repeated Zalo memory completion"));
      return std::optional<struct ZaloMemoryJob>();
    }
    auto r = tx->exec("UPDATE zalo_memory_job SET status = 'done', last_error = '', updated_at = ? WHERE id = ?",
                      tsShort(Time::now()), id);
    if (!r) return fail(wrap(r.error(), "complete Zalo memory job {}", id));
    // The old job was set to "done" above, so the new claim does not make a second pending job for
    // the stream. Unlike an enqueue, -1 claims nothing here. The next job takes over the sid of
    // the completed one.
    if (window > 0) {
      auto job = claimZaloMemoryJobTx(*tx, s, sid, window);
      if (!job) return fail(job.error());
      claimed = std::move(*job);
    }
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit completed Zalo memory job"));
  }
  if (claimed.empty()) return std::optional<struct ZaloMemoryJob>();
  auto job = loadZaloMemoryJob(c, claimed);
  if (!job) return fail(job.error());
  return std::optional<struct ZaloMemoryJob>(std::move(*job));
}

// Leaves the job "pending", so PendingZaloMemoryJobs still lists it for another attempt and its
// stream gets no new claim meanwhile. The failure text is cut to 1000.
Error ZaloMemory::FailZaloMemoryJob(std::string_view job_id, std::string_view failure) {
  auto c = st_.lock();
  auto r = c.exec(
      "UPDATE zalo_memory_job SET attempts = attempts + 1, last_error = ?, updated_at = ? WHERE id = ? AND "
      "status = 'pending'",
      trimCut(failure, 1000), tsShort(Time::now()), trimmed(job_id));
  if (!r) return wrap(r.error(), "record failed Zalo memory job");
  if (r->changes == 0) return ErrNotFound;
  return {};
}

// Ends a pending job without completing it. Its events keep their job_id, so no later claim picks
// them up, but the stream is free again: the next new event may claim a window. An unknown or
// already finished job changes no row and is still a success.
Error ZaloMemory::AbandonZaloMemoryJob(std::string_view job_id, std::string_view reason) {
  std::string id = trimmed(job_id);
  if (id.empty()) return Error("Zalo memory job id is empty");
  auto c = st_.lock();
  auto r = c.exec(
      "UPDATE zalo_memory_job SET status = 'abandoned', last_error = ?, updated_at = ? WHERE id = ? AND "
      "status = 'pending'",
      reason, tsShort(Time::now()), id);
  if (!r) return r.error();
  return {};
}

Result<ZaloMemoryJob> ZaloMemory::ZaloMemoryJob(std::string_view job_id) {
  auto c = st_.lock();
  return loadZaloMemoryJob(c, trimmed(job_id));
}

// Collects the ids first and then loads each job, because the connection runs one statement at a
// time. The lock spans both steps, so a listed job cannot change before it is loaded; one job that
// fails to load fails the list.
Result<std::vector<ZaloMemoryJob>> ZaloMemory::PendingZaloMemoryJobs() {
  auto c = st_.lock();
  // Oldest claim first, on the instant (the stamps are short-form text).
  auto ids = collectRows<std::string>(
      c.query("SELECT id FROM zalo_memory_job WHERE status = 'pending' ORDER BY fixed_ts(created_at), id"),
      "list pending Zalo memory jobs", "close pending Zalo memory jobs", [](const Row& row) -> Result<std::string> {
        std::string id;
        if (auto e = row.scan(id); !e.ok()) return fail(wrap(e, "scan pending Zalo memory job"));
        return id;
      });
  if (!ids) return fail(ids.error());
  std::vector<struct ZaloMemoryJob> out;
  for (const auto& id : *ids) {
    auto job = loadZaloMemoryJob(c, id);
    if (!job) return fail(job.error());
    out.push_back(std::move(*job));
  }
  return out;
}

}  // namespace tv::store
