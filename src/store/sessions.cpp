/*
 * Stores sessions as rows of one table and gives them their record form for writing out. Each
 * Sessions method takes the store's lock first or after checking its arguments, then runs its
 * statements on that connection; the helpers below take an already locked connection so that
 * several steps can share one lock. Rows come in through scanSession, which depends on the column
 * order of kSessionColumns. Statuses fall into live and final ones: status reports and orphan
 * marking leave a final row alone, and only a revive brings it back.
 */
#include "store/sessions.h"

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::Session>() {
  using R = store::Session;
  // Built once, on first use. scanSession fills every field that is written even when empty;
  // others such as branch, rss and the notes are not read from the table here, so they stay out of
  // the record until some caller sets them.
  static const RecordDesc d("Session", {
                                           field<&R::id>("id"),
                                           field<&R::project>("project"),
                                           field<&R::name>("name", kOmitEmpty),
                                           field<&R::agent>("agent"),
                                           field<&R::cwd>("cwd"),
                                           field<&R::branch>("branch", kOmitEmpty),
                                           field<&R::git_root>("git_root", kOmitEmpty),
                                           field<&R::worktree>("worktree", kOmitEmpty),
                                           field<&R::claude_session_id>("claude_session_id"),
                                           field<&R::status>("status"),
                                           field<&R::pid>("pid"),
                                           field<&R::exit_code>("exit_code", kOmitEmpty),
                                           field<&R::log_path>("log_path"),
                                           field<&R::created_at>("created_at"),
                                           field<&R::updated_at>("updated_at"),
                                           field<&R::safe>("safe", kOmitEmpty),
                                           field<&R::rss>("rss", kOmitEmpty),
                                           field<&R::credential_failure>("credential_failure", kOmitEmpty),
                                           field<&R::credential_note>("credential_note", kOmitEmpty),
                                           field<&R::exit_note>("exit_note", kOmitEmpty),
                                           field<&R::status_note>("status_note", kOmitEmpty),
                                           field<&R::first_prompt>("first_prompt", kOmitEmpty),
                                           field<&R::first_prompt_note>("first_prompt_note", kOmitEmpty),
                                           field<&R::first_prompt_text>("first_prompt_text", kOmitEmpty),
                                           embed<&R::tuning>(),
                                           field<&R::rules_left_out>("rules_left_out", kOmitEmpty),
                                           field<&R::rules_left_out_note>("rules_left_out_note", kOmitEmpty),
                                       });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// Together with isFinalSessionStatus this defines the known statuses: no value is in both sets,
// and SetSessionStatus refuses one that is in neither.
bool isLiveSessionStatus(std::string_view status) {
  return status == kSessionStarting || status == kSessionRunning || status == kSessionIdle ||
         status == kSessionWaitingInput;
}

bool isFinalSessionStatus(std::string_view status) {
  return status == kSessionExited || status == kSessionFailed || status == kSessionOrphaned;
}

namespace {

// The statuses as SQL lists, for the statements that test and change the
// status in one step (so a late report never moves a row out of a final one).
constexpr std::string_view kLiveList = "('starting', 'running', 'idle', 'waiting-input')";
// These lists must name the same statuses as the two predicates above. A final status added only
// to isFinalSessionStatus would be accepted by SetSessionStatus but would not freeze the row.
constexpr std::string_view kFinalList = "('exited', 'failed', 'orphaned')";

// Turns the missing row into ErrNotFound, so callers can tell an unknown id from a failed query.
Result<store::Session> readSession(Sql& db, std::string_view id) {
  static const std::string sql = fmt::format("SELECT {} FROM sessions WHERE id = ?", kSessionColumns);
  auto st = db.queryRow(sql, id);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "session {}", id));
    return fail(wrap(st.error(), "select session {}", id));
  }
  auto s = scanSession(st->row());
  if (!s) return fail(wrap(s.error(), "select session {}", id));
  return s;
}

// One update keyed by id; no matching row is "session %s: not found".
template <class... A>
Error updateSessionRow(Sql& db, std::string_view id, std::string_view what, std::string_view sql, const A&... args) {
  // The id parameter only feeds the messages. The statement's own id has to be passed again in
  // args, at the place of its placeholder, which is last in the callers below.
  auto r = db.exec(sql, args...);
  if (!r) return wrap(r.error(), "{} {}", what, id);
  if (r->changes == 0) return wrap(ErrNotFound, "session {}", id);
  return {};
}

}  // namespace

// Reads by position: the 19 targets must follow kSessionColumns exactly, and AddSession binds its
// values in that same order. A column added there needs a change in both places. The two times
// arrive as text and are parsed afterwards; either one failing rejects the row.
Result<store::Session> scanSession(const Row& row) {
  store::Session s;
  std::string created, updated;
  auto& t = s.tuning;
  if (auto err = row.scan(s.id, s.project, s.agent, s.cwd, s.claude_session_id, s.status, s.pid, s.exit_code,
                          s.log_path, created, updated, s.name, s.safe, t.prompt_prefix, t.prompt_prefix_on,
                          t.prompt_suffix, t.prompt_suffix_on, t.remind_every, t.smart_remind); !err.ok()) {
    return fail(err);
  }
  auto c = parseTime(created);
  if (!c) return fail(wrap(c.error(), "parse created_at"));
  auto u = parseTime(updated);
  if (!u) return fail(wrap(u.error(), "parse updated_at"));
  s.created_at = *c;
  s.updated_at = *u;
  return s;
}

// Stores the session as given, including both times and the status, which is not checked here.
Error Sessions::AddSession(store::Session s) {
  auto c = st_.lock();
  const auto& t = s.tuning;
  static const std::string sql = fmt::format(
      "INSERT INTO sessions({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kSessionColumns);
  auto r = c.exec(sql, s.id, s.project, s.agent, s.cwd, s.claude_session_id, s.status, s.pid, s.exit_code, s.log_path,
                  ts(s.created_at), ts(s.updated_at), s.name, s.safe, t.prompt_prefix, t.prompt_prefix_on,
                  t.prompt_suffix, t.prompt_suffix_on, t.remind_every, t.smart_remind);
  if (!r) return wrap(r.error(), "insert session {}", s.id);
  return {};
}

Result<store::Session> Sessions::Session(std::string_view id) {
  auto c = st_.lock();
  return readSession(c, id);
}

namespace {

// Takes the connection instead of locking, because SessionListCache::list already holds the lock
// when it calls this. Sorting uses the fixed_ts value of created_at rather than the stored text,
// and a single unreadable row fails the whole list.
Result<std::vector<store::Session>> listSessions(Sql& c) {
  // rowid keeps rows made within the same instant in insertion order.
  static const std::string sql =
      fmt::format("SELECT {} FROM sessions ORDER BY fixed_ts(created_at) ASC, rowid ASC", kSessionColumns);
  auto st = c.query(sql);
  if (!st) return fail(wrap(st.error(), "select sessions"));
  return st->all<store::Session>([](const Row& row) -> Result<store::Session> {
    auto s = scanSession(row);
    if (!s) return fail(wrap(s.error(), "scan session"));
    return s;
  });
}

}  // namespace

Result<std::vector<store::Session>> Sessions::List() {
  auto c = st_.lock();
  return listSessions(c);
}

Result<KnownSessions> Sessions::Known() {
  auto c = st_.lock();
  auto st = c.query("SELECT id, updated_at FROM sessions");
  if (!st) return fail(wrap(st.error(), "select session ids"));
  KnownSessions out;
  if (Error e = st->each([&](const Row& r) {
        std::string updated = r.text(1);
        // Times are compared as text and not parsed, so this keeps the greatest string. With no
        // rows, last_update stays as it was constructed.
        if (updated > out.last_update) out.last_update = std::move(updated);
        out.ids.insert(r.text(0));
        return Error();
      });
      !e.ok()) {
    return fail(wrap(e, "select session ids"));
  }
  return out;
}

// Sessions with an empty conversation id are left out. Two sessions holding the same conversation
// both appear, as pairs of session id and conversation id.
Result<std::vector<std::pair<std::string, std::string>>> Sessions::AgentIDs() {
  auto c = st_.lock();
  auto ids = c.queryAll<std::pair<std::string, std::string>>(
      "SELECT id, claude_session_id FROM sessions WHERE claude_session_id <> ''",
      [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> out;
        if (auto err = r.scan(out.first, out.second); !err.ok()) return fail(err);
        return out;
      });
  if (!ids) return fail(wrap(ids.error(), "select conversation ids"));
  return ids;
}

// Finds the oldest session other than `except` that holds the conversation. An empty result means
// nobody else does and is not an error.
Result<std::string> Sessions::HolderOf(std::string_view conv, std::string_view except) {
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT id FROM sessions WHERE claude_session_id = ? AND id <> ? "
      "ORDER BY fixed_ts(created_at) ASC, rowid ASC LIMIT 1",
      conv, except);
  if (!st) {
    if (st.error().is(ErrNoRows)) return std::string();
    return fail(wrap(st.error(), "select holder of {}", conv));
  }
  std::string id;
  if (Error e = st->scan(id); !e.ok()) return fail(wrap(e, "select holder of {}", conv));
  return id;
}

Result<std::vector<std::string>> Sessions::NamesFrom(std::string_view project, std::string_view base) {
  auto c = st_.lock();
  // The trailing space makes the prefix end at a word. For base "fix" the prefix is "fix " with
  // length 4, so "fix" and "fix 2" are returned but "fixed" is not. Comparing with substr instead
  // of LIKE also keeps % and _ in a base from acting as wildcards.
  const std::string spaced = std::string(base) + " ";
  // substr and length count characters on both sides, so any name fits.
  auto names = c.queryAll<std::string>(
      "SELECT name FROM sessions WHERE project = ? AND name <> '' AND (name = ? OR substr(name, 1, length(?)) = ?)",
      scanColumn<std::string>, project, base, spaced, spaced);
  if (!names) return fail(wrap(names.error(), "select session names"));
  return names;
}

// Returns the shared list again while the change mark is the same, and otherwise reloads it. A
// reload replaces the pointer and not the vector, so a caller still holding an earlier list keeps
// an unchanged snapshot.
Result<std::shared_ptr<const std::vector<store::Session>>> SessionListCache::list(Store& st) {
  auto c = st.lock();
  // Read before the rows on purpose: if a write landed in between, the newer rows would be kept
  // under an older mark and merely reloaded next time. The other order could keep old rows under a
  // new mark.
  auto mark = c.changeMark();
  if (!mark) return fail(mark.error());
  {
    std::lock_guard<std::mutex> g(mu_);
    // The rows_ test covers the first call, when nothing is loaded yet, whatever value mark_
    // starts with.
    if (mark_ == *mark && rows_) return rows_;
  }
  auto rows = listSessions(c);
  if (!rows) return fail(rows.error());
  auto shared = std::make_shared<const std::vector<store::Session>>(std::move(*rows));
  // The store's lock is taken before mu_, here and above; taking them the other way round
  // elsewhere could deadlock. mu_ is not held during the query.
  std::lock_guard<std::mutex> g(mu_);
  mark_ = *mark;
  rows_ = shared;
  return shared;
}

// Reuses an existing row for a new run. It has no condition on the current status, which makes it
// the way out of a final one. Only the listed columns are taken from `s`; name, tuning and
// created_at keep their stored values, and the exit code of the earlier run is cleared.
Error Sessions::ReviveSession(store::Session s) {
  auto c = st_.lock();
  auto r = c.exec(
      "UPDATE sessions SET claude_session_id = ?, status = ?, pid = ?, log_path = ?, updated_at = ?, "
      "exit_code = NULL WHERE id = ?",
      s.claude_session_id, s.status, s.pid, s.log_path, ts(s.updated_at), s.id);
  if (!r) return wrap(r.error(), "revive session {}", s.id);
  if (r->changes == 0) return wrap(ErrNotFound, "revive session {}", s.id);
  return {};
}

// Applies a status report unless the row is already final. A report without an exit code keeps the
// stored one through COALESCE. For example, a row at 'running' given 'exited' with code 1 stores
// both; a late 'idle' then matches no row, and the call still succeeds.
Error Sessions::SetSessionStatus(std::string_view id, std::string_view status, std::optional<int64_t> exit_code) {
  if (!isLiveSessionStatus(status) && !isFinalSessionStatus(status)) {
    return errorf("update session {}: unknown status {}", id, quote(status));
  }
  auto c = st_.lock();
  static const std::string sql = fmt::format(
      "UPDATE sessions SET status = ?, exit_code = COALESCE(?, exit_code), updated_at = ? "
      "WHERE id = ? AND status NOT IN {}",
      kFinalList);
  auto r = c.exec(sql, status, exit_code, ts(Time::now()), id);
  if (!r) return wrap(r.error(), "update session {}", id);
  if (r->changes > 0) return {};
  // Nothing changed: either no such row, or one frozen in a final status.
  auto s = readSession(c, id);
  if (!s) return s.error();
  return {};
}

// SetSessionProcessStart matches on the pid stored here, so a new pid has to be written before its
// start time.
Error Sessions::SetSessionPid(std::string_view id, int64_t pid) {
  auto c = st_.lock();
  return updateSessionRow(c, id, "set session pid", "UPDATE sessions SET pid = ?, updated_at = ? WHERE id = ?", pid,
                          ts(Time::now()), id);
}

// Does not check whether another session holds the same conversation; HolderOf answers that. An
// empty id takes the session out of AgentIDs.
Error Sessions::SetSessionAgentID(std::string_view id, std::string_view agent_session_id) {
  auto c = st_.lock();
  return updateSessionRow(c, id, "set session agent id",
                          "UPDATE sessions SET claude_session_id = ?, updated_at = ? WHERE id = ?", agent_session_id,
                          ts(Time::now()), id);
}

// Accepts a name already in use; NamesFrom gives a caller the taken ones to choose around.
Error Sessions::SetSessionName(std::string_view id, std::string_view name) {
  auto c = st_.lock();
  return updateSessionRow(c, id, "set session name", "UPDATE sessions SET name = ?, updated_at = ? WHERE id = ?", name,
                          ts(Time::now()), id);
}

Error Sessions::SetSessionSafe(std::string_view id, bool safe) {
  auto c = st_.lock();
  return updateSessionRow(c, id, "set session safe", "UPDATE sessions SET safe = ?, updated_at = ? WHERE id = ?", safe,
                          ts(Time::now()), id);
}

// Replaces all six settings in one statement, so a caller changing one must pass the current
// values of the others.
Error Sessions::SetSessionPromptTuning(std::string_view id, std::string_view prefix, bool prefix_on,
                                    std::string_view suffix, bool suffix_on, int64_t remind_every,
                                    bool smart_remind) {
  auto c = st_.lock();
  return updateSessionRow(c, id, "set session prompt tuning",
                          "UPDATE sessions SET prompt_prefix = ?, prompt_prefix_on = ?, prompt_suffix = ?, "
                          "prompt_suffix_on = ?, remind_every = ?, smart_remind = ?, updated_at = ? WHERE id = ?",
                          prefix, prefix_on, suffix, suffix_on, remind_every, smart_remind, ts(Time::now()), id);
}

// Pauses the schedules aimed at the session, then deletes its row and its first prompt, all in one
// transaction, so that no schedule stays enabled for a session that is gone.
Error Sessions::DeleteSession(std::string_view id) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin delete session {}", id);
  // The paused schedules keep their target_sid, which keeps the id out of
  // new drawings.
  auto paused = tx->exec(
      "UPDATE scheduler_job SET enabled = 0, next_run_at = NULL, last_status = 'failed', last_error = ?, "
      "updated_at = ?, revision = revision + 1 WHERE target_sid = ?",
      "cuộc chat đích đã bị xóa", ts(Time::now()), id);
  // Only a failed statement counts here. A session without schedules changes zero rows and the
  // deletion goes on.
  if (!paused) return wrap(paused.error(), "pause schedules for session {}", id);
  auto r = tx->exec("DELETE FROM sessions WHERE id = ?", id);
  if (!r) return wrap(r.error(), "delete session {}", id);
  // An unknown id is noticed only now, after the schedules were updated; returning before commit()
  // means that update is not committed either.
  if (r->changes == 0) return wrap(ErrNotFound, "session {}", id);
  // Its first prompt goes with it: the id may be drawn again.
  auto first = tx->exec("DELETE FROM session_first_prompt WHERE sid = ?", id);
  if (!first) return wrap(first.error(), "delete first prompt of session {}", id);
  return tx->commit();
}

// Moves every live row to 'orphaned' in one statement and returns how many there were. Final rows
// keep their status and updated_at, and exit codes are left as stored.
Result<int64_t> Sessions::MarkOrphans() {
  auto c = st_.lock();
  static const std::string sql =
      fmt::format("UPDATE sessions SET status = 'orphaned', updated_at = ? WHERE status IN {}", kLiveList);
  auto r = c.exec(sql, ts(Time::now()));
  if (!r) return fail(wrap(r.error(), "mark orphans"));
  return r->changes;
}

// Like MarkOrphans but for one session, and it also clears the exit code. A session that is
// missing or already final changes nothing and still counts as success, unlike the setters above
// that report not found.
Error Sessions::SuspendSession(std::string_view id) {
  auto c = st_.lock();
  static const std::string sql = fmt::format(
      "UPDATE sessions SET status = 'orphaned', exit_code = NULL, updated_at = ? WHERE id = ? AND status IN {}",
      kLiveList);
  auto r = c.exec(sql, ts(Time::now()), id);
  if (!r) return wrap(r.error(), "suspend session {} for restart", id);
  return {};
}

}  // namespace tv::store
