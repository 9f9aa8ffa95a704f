// Memory write jobs, the per-session counter row and its switches, compaction
// marks and transcript slices.
#include "store/mem_jobs.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "store/store.h"

namespace tv::store {

// The single "*" entry stands for every branch. MemChatPerms hands this map out when the stored
// permissions cannot be read.
MemBranchPerms memPermsDenyAll() { return {{"*", "cam-het"}}; }

namespace {

// The shortest time form, which these tables use.
std::string memJobNow() { return tsShort(Time::now()); }


// The column list of every job read, and its one decoder.
constexpr std::string_view kMemJobColumns =
    "batch, sid, writer, writer_agent, why, state, steps_json, attempts, last_error, next_retry_at, started_at, "
    "updated_at";

// Scans by position, so the arguments must stay in the order of kMemJobColumns. The three times
// are stored as text and go through strings first; j is only partly filled when the scan fails.
Error scanJob(const Row& r, MemWriteJob& j) {
  std::string retry, started, updated;
  if (auto err = r.scan(j.batch, j.sid, j.writer, j.writer_agent, j.why, j.state, j.steps, j.attempts, j.last_error,
                        retry, started, updated); !err.ok()) {
    return err;
  }
  j.next_retry_at = parseTimeOrZero(retry);
  j.started_at = parseTimeOrZero(started);
  j.updated_at = parseTimeOrZero(updated);
  return {};
}

// Reads every row of `st` into a list; `query` wraps a statement failure and
// `row` a row that does not decode.
Result<std::vector<MemWriteJob>> readJobs(Stmt& st, std::string_view query, std::string_view row) {
  // The two phrases let a caller's message tell a query that failed from a row that could not be
  // read.
  return st.all<MemWriteJob>(
      [&](const Row& r) -> Result<MemWriteJob> {
        MemWriteJob j;
        if (auto err = scanJob(r, j); !err.ok()) return fail(wrap(err, "{}", row));
        return j;
      },
      query);
}

// The outcome of a conditional state change of one job: ErrNotFound when no
// row changed.
Error changedJob(const Result<ExecResult>& r, std::string_view phrase) {
  // The failure test must come first, because the change count exists only in a successful result.
  if (!r) return wrap(r.error(), "{}", phrase);
  if (r->changes == 0) return ErrNotFound;
  return {};
}

// Inserts a job row with the given state, steps and attempts values; `on_conflict`
// says what an existing batch gets. An empty batch id does nothing.
Error insertJob(Sql& db, const MemWriteJob& job, std::string_view state_steps_attempts, std::string_view on_conflict,
                std::string_view phrase) {
  // Ids are stored trimmed, and the other methods trim the batch they are given in the same way,
  // so " b1 " and "b1" mean one job.
  const std::string batch = trimmed(job.batch);
  if (batch.empty()) return {};
  const std::string now = memJobNow();
  // Both fragments are spliced in as SQL text, so callers may pass only literals; the job's own
  // values are bound. With "'owed', '', 0" the row starts with state owed, no steps and 0
  // attempts, followed by an empty error and retry time. The one time value fills both started_at
  // and updated_at.
  auto r = db.exec(fmt::format("INSERT INTO mem_write_job(batch, sid, writer, writer_agent, why, state, steps_json, "
                               "attempts, last_error, next_retry_at, started_at, updated_at) "
                               "VALUES(?, ?, ?, ?, ?, {}, '', '', ?, ?) ON CONFLICT(batch) {}",
                               state_steps_attempts, on_conflict),
                   batch, trimmed(job.sid), trimmed(job.writer), trimmed(job.writer_agent), trimmed(job.why), now, now);
  if (!r) return wrap(r.error(), "{}", phrase);
  return {};
}

}  // namespace

// ---- write jobs

Error MemJobs::CreateMemWriteJob(const MemWriteJob& job) {
  auto c = st_.lock();
  // Creating a batch that exists already succeeds and leaves its row alone, whatever its state or
  // attempts, so a repeated request cannot throw a running job back to owed.
  return insertJob(c, job, "'owed', '', 0", "DO NOTHING", "lập sổ đợt ghi");
}

// Puts a job straight into run, either as a new row with attempts 1 or over the existing one.
// Reopening clears the steps, error and retry time of the last run and adds one attempt, so the
// third opening shows 3. started_at is not in the update list and keeps the time of the first
// creation.
Error MemJobs::OpenMemWriteJob(const MemWriteJob& job) {
  auto c = st_.lock();
  // The previous state is not tested: a daemon writer reopens its own batch.
  return insertJob(c, job, "'run', '', 1",
                   "DO UPDATE SET sid = excluded.sid, writer = excluded.writer, writer_agent = excluded.writer_agent, "
                   "why = excluded.why, state = 'run', steps_json = '', attempts = mem_write_job.attempts + 1, "
                   "last_error = '', next_retry_at = '', updated_at = excluded.updated_at",
                   "mở sổ đợt ghi");
}

// Moves a waiting or failed job to run and counts the attempt. The state test is part of the
// UPDATE, so when two callers start one batch, one succeeds and the other gets ErrNotFound. A job
// in run or ok gives the same answer as an unknown batch.
Error MemJobs::StartMemWriteJob(std::string_view batch_in) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return ErrNotFound;
  auto c = st_.lock();
  return changedJob(c.exec("UPDATE mem_write_job SET state = 'run', attempts = attempts + 1, last_error = '', "
                           "next_retry_at = '', updated_at = ? WHERE batch = ? AND state IN ('owed', 'lost', 'fail')",
                           memJobNow(), batch),
                    "bắt đầu đợt ghi");
}

// Records a failure with its trimmed reason. A job already in fail is not matched, so a second
// report gets ErrNotFound and the first reason stays; a job in ok cannot be turned into a failure
// here. The attempts and the retry time are left as they are.
Error MemJobs::FailMemWriteJob(std::string_view batch_in, std::string_view reason) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return ErrNotFound;
  auto c = st_.lock();
  return changedJob(c.exec("UPDATE mem_write_job SET state = 'fail', last_error = ?, updated_at = ? "
                           "WHERE batch = ? AND state IN ('owed', 'run', 'lost')",
                           trimSpace(reason), memJobNow(), batch),
                    "đánh dấu đợt ghi hỏng");
}

// Puts a job back in the queue without counting an attempt, which StartMemWriteJob does later, and
// keeps the last error readable. A running or finished job is refused with ErrNotFound. The new
// updated_at also moves the job behind older ones in PendingSessionMemWriteJobs.
Error MemJobs::QueueMemWriteJob(std::string_view batch_in) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return ErrNotFound;
  auto c = st_.lock();
  return changedJob(c.exec("UPDATE mem_write_job SET state = 'owed', next_retry_at = '', updated_at = ? "
                           "WHERE batch = ? AND state IN ('owed', 'lost', 'fail')",
                           memJobNow(), batch),
                    "xếp lại đợt ghi");
}

// Writes the final state and steps without testing the previous state, and an unknown batch counts
// as success. The session's counter and source mark stay untouched, unlike in
// CompleteSessionMemWriteJob.
Error MemJobs::CloseMemWriteJob(std::string_view batch_in, std::string_view state, std::string_view steps) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return {};
  auto c = st_.lock();
  auto r = c.exec("UPDATE mem_write_job SET state = ?, steps_json = ?, updated_at = ? WHERE batch = ?", state, steps,
                  memJobNow(), batch);
  if (!r) return wrap(r.error(), "đóng sổ đợt ghi");
  return {};
}

// Confirms a session's running job and, in the same transaction, resets the session's counter and
// moves its source mark to the end of the batch's transcript slice. Returns true when this call
// closed the job and false when it was closed before. The slice must have been stored with
// SetMemChatBatch first, else the job stays in run and the answer is ErrNotFound.
Result<bool> MemJobs::CompleteSessionMemWriteJob(std::string_view batch_in, std::string_view sid_in) {
  const std::string batch = trimmed(batch_in);
  const std::string sid = trimmed(sid_in);
  if (batch.empty() || sid.empty()) return fail(ErrNotFound);
  auto c = st_.lock();
  auto tx = c.beginWrite();  // rolled back on every early return
  if (!tx) return fail(wrap(tx.error(), "mở transaction chốt đợt ghi"));

  // Declared outside the block so that the values outlive the statement, which is closed before
  // the transaction writes or commits.
  std::string job_sid, state;
  {
    auto st = tx->queryRow("SELECT sid, state FROM mem_write_job WHERE batch = ?", batch);
    if (!st) {
      if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
      return fail(wrap(st.error(), "đọc đợt ghi để chốt"));
    }
    if (auto err = st->scan(job_sid, state); !err.ok()) return fail(wrap(err, "đọc đợt ghi để chốt"));
  }
  // A batch of another session looks the same as a missing one, so a session cannot close a job
  // that is not its own.
  if (job_sid != sid) return fail(ErrNotFound);
  // A repeated confirmation must not reach the counter reset: if the first one set the count to 0
  // and 3 turns have been counted since, those 3 stay. The commit merely ends a transaction that
  // wrote nothing.
  if (state == kMemJobOK) {
    if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "chốt ACK lặp lại"));
    return false;
  }
  // Jobs in owed, lost or fail are not awaiting confirmation; the error names the state found.
  if (state != kMemJobRun) return fail(errorf("đợt ghi không ở trạng thái chờ xác nhận: {}", state));

  // The conversation and end offset of the slice become the new source mark below.
  std::string conv;
  int64_t last_off = 0;
  {
    auto st = tx->queryRow("SELECT conv, last_off FROM mem_chat_batch WHERE batch = ?", batch);
    if (!st) {
      if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
      return fail(wrap(st.error(), "đọc nguồn đợt ghi để chốt"));
    }
    if (auto err = st->scan(conv, last_off); !err.ok()) return fail(wrap(err, "đọc nguồn đợt ghi để chốt"));
  }
  const std::string now = memJobNow();
  auto done = tx->exec(
      "UPDATE mem_write_job SET state = 'ok', last_error = '', next_retry_at = '', updated_at = ? "
      "WHERE batch = ? AND state = 'run'",
      now, batch);
  if (!done) return fail(wrap(done.error(), "đóng đợt ghi"));
  if (done->changes == 0) return fail(ErrNotFound);
  // A slice ending at offset 5000 leaves count 0, mark_off 5000 and mark_seq 0. The chat switch
  // and the branch permissions live in the same row but are not in the update list, so they
  // survive.
  auto reset = tx->exec(
      "INSERT INTO mem_counter(sid, count, updated_at, mark_conv, mark_off, mark_seq) VALUES(?, 0, ?, ?, ?, 0) "
      "ON CONFLICT(sid) DO UPDATE SET count = 0, updated_at = excluded.updated_at, mark_conv = excluded.mark_conv, "
      "mark_off = excluded.mark_off, mark_seq = 0",
      sid, now, conv, last_off);
  if (!reset) return fail(wrap(reset.error(), "đặt lại counter khi chốt đợt ghi"));
  // The closed job and the reset counter become visible together; if the commit fails, the caller
  // must not take the job as confirmed.
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "commit chốt đợt ghi"));
  return true;
}

// Marks each job still in run as lost and hands the jobs to the caller. It cannot tell an
// abandoned job from one still being worked on, so it must run when no writer is active.
Error MemJobs::RecoverMemWriteJobs(std::vector<MemWriteJob>& lost) {
  // Cleared first, so a failed read does not leave the caller with entries from an earlier call.
  lost.clear();
  auto c = st_.lock();
  std::vector<MemWriteJob> found;
  {
    auto st = c.query(fmt::format("SELECT {} FROM mem_write_job WHERE state = 'run'", kMemJobColumns));
    if (!st) return wrap(st.error(), "quét đợt ghi còn mở");
    // Read whole and closed before the update: one connection.
    auto rows = readJobs(*st, "quét đợt ghi còn mở", "đọc đợt ghi còn mở");
    if (!rows) return rows.error();
    found = std::move(*rows);
  }
  if (found.empty()) return {};
  // The rows were read before the update, so the copies are given the state that it will write.
  // Their updated_at is zeroed, since the old time no longer holds.
  for (auto& j : found) {
    j.state = kMemJobLost;
    j.updated_at = Time();
  }
  // Handed over before the update, so the caller has the list even when the marking fails and an
  // error is returned.
  lost = std::move(found);
  // Matches the same rows as the read above, because the connection is held across both
  // statements.
  auto r = c.exec("UPDATE mem_write_job SET state = 'lost', updated_at = ? WHERE state = 'run'", memJobNow());
  if (!r) return wrap(r.error(), "đánh dấu đợt ghi đã mất");
  return {};
}

// Lists the session writer's waiting jobs, the longest untouched first, with the batch id to
// settle equal times. Failed jobs appear only after QueueMemWriteJob has set them to owed again.
// The retry time is not tested here but comes back in each job.
Result<std::vector<MemWriteJob>> MemJobs::PendingSessionMemWriteJobs() {
  auto c = st_.lock();
  // fixed_ts orders the short-form times on the instant.
  auto st = c.query(fmt::format(
      "SELECT {} FROM mem_write_job WHERE writer = 'session' AND state IN ('owed', 'lost') "
      "ORDER BY fixed_ts(updated_at) ASC, batch ASC",
      kMemJobColumns));
  if (!st) return fail(wrap(st.error(), "đọc hàng chờ ghi session"));
  return readJobs(*st, "đọc hàng chờ ghi session", "đọc job ghi session");
}

// Picks the one unfinished job that best describes the session's memory state. The state ranks
// before the time: an owed job updated at 09:00 wins over a failed one from 10:00, and among equal
// states the latest update wins. ErrNotFound means that no session job is open.
Result<MemWriteJob> MemJobs::CurrentSessionMemWriteJob(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return fail(ErrNotFound);
  auto c = st_.lock();
  auto st = c.queryRow(fmt::format("SELECT {} FROM mem_write_job WHERE sid = ? AND writer = 'session' AND state <> 'ok' "
                                   "ORDER BY CASE state WHEN 'run' THEN 0 WHEN 'owed' THEN 1 WHEN 'lost' THEN 2 "
                                   "WHEN 'fail' THEN 3 ELSE 4 END, fixed_ts(updated_at) DESC, batch ASC LIMIT 1",
                                   kMemJobColumns),
                       sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "đọc job bộ nhớ hiện tại"));
  }
  MemWriteJob j;
  if (auto err = scanJob(st->row(), j); !err.ok()) return fail(wrap(err, "đọc job bộ nhớ hiện tại"));
  return j;
}

Result<MemWriteJob> MemJobs::MemWriteJobRow(std::string_view batch_in) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return fail(ErrNotFound);
  auto c = st_.lock();
  auto st = c.queryRow(fmt::format("SELECT {} FROM mem_write_job WHERE batch = ?", kMemJobColumns), batch);
  if (!st) {
    // The missing row is translated to an unwrapped ErrNotFound, so callers can tell it from a
    // database failure, which carries a phrase.
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "đọc đợt ghi {}", batch));
  }
  MemWriteJob j;
  if (auto err = scanJob(st->row(), j); !err.ok()) return fail(wrap(err, "đọc đợt ghi {}", batch));
  return j;
}

// ---- counter row

Result<int64_t> MemJobs::MemCount(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  // A blank session and one without a row both count as 0; reading does not create the row.
  if (sid.empty()) return 0;
  auto c = st_.lock();
  auto st = c.queryRow("SELECT count FROM mem_counter WHERE sid = ?", sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) return 0;
    return fail(wrap(st.error(), "read mem counter {}", sid));
  }
  int64_t n = 0;
  if (auto err = st->scan(n); !err.ok()) return fail(wrap(err, "read mem counter {}", sid));
  return n;
}

// Adds one to the session's count and returns the new value: 1 for a session without a row, then
// 2, and so on. A blank sid is an error here, although MemCount and ResetMemCount accept it.
Result<int64_t> MemJobs::BumpMemCount(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return fail(Error("mem counter: sid rỗng"));
  auto c = st_.lock();
  // One statement both counts and reports, so two bumps never see one value.
  auto st = c.queryRow(
      "INSERT INTO mem_counter(sid, count, updated_at) VALUES(?, 1, ?) "
      "ON CONFLICT(sid) DO UPDATE SET count = mem_counter.count + 1, updated_at = excluded.updated_at "
      "RETURNING count",
      sid, ts(Time::now()));
  if (!st) return fail(wrap(st.error(), "bump mem counter {}", sid));
  int64_t n = 0;
  if (auto err = st->scan(n); !err.ok()) return fail(wrap(err, "bump mem counter {}", sid));
  // Finish the statement so that the write is complete before the lock goes.
  if (auto more = st->next(); !more) return fail(wrap(more.error(), "bump mem counter {}", sid));
  return n;
}

// Sets only the count to 0. The source mark stays where it is, so this does not record that the
// transcript was processed; CompleteSessionMemWriteJob does both.
Error MemJobs::ResetMemCount(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return {};
  auto c = st_.lock();
  auto r = c.exec(
      "INSERT INTO mem_counter(sid, count, updated_at) VALUES(?, 0, ?) "
      "ON CONFLICT(sid) DO UPDATE SET count = 0, updated_at = excluded.updated_at",
      sid, ts(Time::now()));
  if (!r) return wrap(r.error(), "reset mem counter {}", sid);
  return {};
}

// A session without a row, or a blank sid, gives a default mark rather than ErrNotFound, so
// callers need no special case for a new session.
Result<MemMark> MemJobs::MemSourceMark(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return MemMark{};
  auto c = st_.lock();
  auto st = c.queryRow("SELECT mark_conv, mark_off, mark_seq FROM mem_counter WHERE sid = ?", sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) return MemMark{};
    return fail(st.error());
  }
  MemMark m;
  if (auto err = st->scan(m.conv, m.off, m.seq); !err.ok()) return fail(err);
  return m;
}

// Moves the source mark without resetting the count. The 0 in VALUES applies only when the session
// has no row yet; an existing count is not in the update list.
Error MemJobs::SetMemSourceMark(std::string_view sid_in, const MemMark& mark) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return {};
  auto c = st_.lock();
  auto r = c.exec(
      "INSERT INTO mem_counter(sid, count, updated_at, mark_conv, mark_off, mark_seq) VALUES(?, 0, ?, ?, ?, ?) "
      "ON CONFLICT(sid) DO UPDATE SET mark_conv = excluded.mark_conv, mark_off = excluded.mark_off, "
      "mark_seq = excluded.mark_seq, updated_at = excluded.updated_at",
      sid, memJobNow(), mark.conv, mark.off, mark.seq);
  if (!r) return r.error();
  return {};
}

// ---- compaction marks

Error MemJobs::MarkMemCompact(const MemCompact& mark) {
  const std::string sid = trimmed(mark.sid);
  if (sid.empty()) return {};
  // A mark without a time is taken as made now.
  const Time at = mark.at.isZero() ? Time::now() : mark.at;
  auto c = st_.lock();
  // One mark per session: a later compaction replaces the conversation, time and offset of the
  // earlier one.
  auto r = c.exec(
      "INSERT INTO mem_compact(sid, conv, at, mark_off) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(sid) DO UPDATE SET conv = excluded.conv, at = excluded.at, mark_off = excluded.mark_off",
      sid, trimmed(mark.conv), tsShort(at), mark.off);
  if (!r) return wrap(r.error(), "ghi dấu nén ngữ cảnh");
  return {};
}

// Having no mark is an answer of its own here, ErrNotFound, whereas MemSourceMark returns a
// default value.
Result<MemCompact> MemJobs::MemCompactMark(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return fail(ErrNotFound);
  auto c = st_.lock();
  auto st = c.queryRow("SELECT sid, conv, at, mark_off FROM mem_compact WHERE sid = ?", sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "đọc dấu nén ngữ cảnh"));
  }
  MemCompact m;
  std::string at;
  if (auto err = st->scan(m.sid, m.conv, at, m.off); !err.ok()) return fail(wrap(err, "đọc dấu nén ngữ cảnh"));
  m.at = parseTimeOrZero(at);
  return m;
}

// Clearing a mark that is not there succeeds, so the call can be repeated.
Error MemJobs::ClearMemCompact(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return {};
  auto c = st_.lock();
  auto r = c.exec("DELETE FROM mem_compact WHERE sid = ?", sid);
  if (!r) return wrap(r.error(), "xoá dấu nén ngữ cảnh");
  return {};
}

// ---- transcript slices

Error MemJobs::SetMemChatBatch(std::string_view batch_in, std::string_view sid, std::string_view conv,
                             std::string_view cwd, int64_t first_off, int64_t last_off, std::string_view digest) {
  const std::string batch = trimmed(batch_in);
  // A blank batch id is ignored and reported as success, as in CreateMemWriteJob.
  if (batch.empty()) return {};
  // A slice may be rewritten while its digest is empty: a first call without a digest is replaced
  // by a second with one, and a third changes nothing yet still returns success. To learn which
  // slice holds, read it back with MemChatBatch. created_at keeps the time of the first call.
  auto c = st_.lock();
  // The upsert's WHERE freezes a slice once its digest is stored, also when
  // two deliveries of one batch race.
  auto r = c.exec(
      "INSERT INTO mem_chat_batch(batch, sid, conv, cwd, first_off, last_off, source_digest, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(batch) DO UPDATE SET sid = excluded.sid, conv = excluded.conv, cwd = excluded.cwd, "
      "first_off = excluded.first_off, last_off = excluded.last_off, source_digest = excluded.source_digest "
      "WHERE mem_chat_batch.source_digest = ''",
      batch, trimSpace(sid), trimSpace(conv), trimSpace(cwd), first_off, last_off, trimSpace(digest), memJobNow());
  if (!r) return wrap(r.error(), "ghi khúc nhật ký của đợt chắt");
  return {};
}

Result<store::MemChatBatch> MemJobs::MemChatBatch(std::string_view batch_in) {
  const std::string batch = trimmed(batch_in);
  if (batch.empty()) return fail(ErrNotFound);
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT batch, sid, conv, cwd, first_off, last_off, source_digest FROM mem_chat_batch WHERE batch = ?", batch);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "đọc khúc nhật ký của đợt chắt"));
  }
  // The qualification is needed because inside this class the plain name means the method, not the
  // record type.
  store::MemChatBatch b;
  if (auto err = st->scan(b.batch, b.sid, b.conv, b.cwd, b.first_off, b.last_off, b.source_digest); !err.ok()) {
    return fail(wrap(err, "đọc khúc nhật ký của đợt chắt"));
  }
  return b;
}

// ---- switches

Result<bool> MemJobs::MemChatOff(std::string_view sid_in) {
  const std::string sid = trimmed(sid_in);
  // Chat memory counts as on for a blank sid and for a session without a row; only a stored
  // non-zero value turns it off.
  if (sid.empty()) return false;
  auto c = st_.lock();
  auto st = c.queryRow("SELECT chat_off FROM mem_counter WHERE sid = ?", sid);
  if (!st) {
    if (st.error().is(ErrNoRows)) return false;
    return fail(st.error());
  }
  int64_t off = 0;
  if (auto err = st->scan(off); !err.ok()) return fail(err);
  return off != 0;
}

// Changes only the switch and the update time, so turning memory off and on again keeps the
// session's count, source mark and permissions.
Error MemJobs::SetMemChatOff(std::string_view sid_in, bool off) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return {};
  auto c = st_.lock();
  auto r = c.exec(
      "INSERT INTO mem_counter(sid, count, updated_at, chat_off) VALUES(?, 0, ?, ?) "
      "ON CONFLICT(sid) DO UPDATE SET chat_off = excluded.chat_off, updated_at = excluded.updated_at",
      sid, memJobNow(), off);
  if (!r) return r.error();
  return {};
}

namespace {

// The stored map, or no map for blank text and an empty object; nullopt in
// `ok` when the text is damaged.
std::optional<MemBranchPerms> parsePerms(std::string_view text, bool& ok) {
  // Tells the two empty results apart: true with no map means that nothing is stored, false means
  // that the text is damaged.
  ok = true;
  if (trimSpace(text).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ok = false;
    return std::nullopt;
  }
  MemBranchPerms perms;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string condemns the whole map. Skipping just that entry could
    // silently drop a restriction on its branch.
    if (!v.is_string()) {
      ok = false;
      return std::nullopt;
    }
    perms[k] = v.get<std::string>();
  }
  // An empty object is treated like blank text, so callers see a single form of "no map".
  if (perms.empty()) return std::nullopt;
  return perms;
}

}  // namespace

// Returns the session's stored branch permissions, or nullopt when it has none, which also covers
// a blank sid and a missing row. Text that cannot be parsed is not an error for the caller but
// gives the map that denies all branches.
Result<std::optional<MemBranchPerms>> MemJobs::MemChatPerms(std::string_view sid_in,
                                                          const std::shared_ptr<Logger>& log) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return std::optional<MemBranchPerms>();
  // Read inside the block below, so that the connection is released before the text is parsed and
  // a warning is logged.
  std::string text;
  {
    auto c = st_.lock();
    auto st = c.queryRow("SELECT branch_perm FROM mem_counter WHERE sid = ?", sid);
    if (!st) {
      if (st.error().is(ErrNoRows)) return std::optional<MemBranchPerms>();
      return fail(st.error());
    }
    if (auto err = st->scan(text); !err.ok()) return fail(err);
  }
  bool ok = true;
  auto perms = parsePerms(text, ok);
  if (!ok) {
    // An access right must not open up because its record is damaged.
    if (log) {
      // Logs the size of the damaged text, not its content.
      log->warn("memory branch permissions unreadable; denying every branch",
                {kv("sid", sid), kv("bytes", static_cast<int64_t>(text.size()))});
    }
    return std::optional<MemBranchPerms>(memPermsDenyAll());
  }
  return perms;
}

// Replaces the whole permission map of the session; entries are not merged with the stored ones.
// An empty map is stored as blank text, which MemChatPerms reads back as no map, so passing one
// removes the restrictions.
Error MemJobs::SetMemChatPerms(std::string_view sid_in, const MemBranchPerms& perms) {
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return {};
  std::string text;
  if (!perms.empty()) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : perms) j[k] = v;
    // dump throws on strings that are not valid UTF-8. The failure is returned before the
    // connection is taken, so the stored permissions stay as they were.
    try {
      text = j.dump();  // std::map: keys in sorted order
    } catch (const nlohmann::json::exception& e) {
      return errorf("ghi quyền nhánh bộ nhớ: {}", e.what());
    }
  }
  auto c = st_.lock();
  // A session without a counter row gets one with count 0; in an existing row the count, mark and
  // switch are kept.
  auto r = c.exec(
      "INSERT INTO mem_counter(sid, count, updated_at, branch_perm) VALUES(?, 0, ?, ?) "
      "ON CONFLICT(sid) DO UPDATE SET branch_perm = excluded.branch_perm, updated_at = excluded.updated_at",
      sid, memJobNow(), text);
  if (!r) return r.error();
  return {};
}

}  // namespace tv::store
