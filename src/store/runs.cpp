/*
 * Stores fan-out runs and their members in two tables and turns rows back into records, with times
 * kept as text. Each Runs method that touches the database holds the store's connection until it
 * returns, so the helpers take that open connection and do not lock. Reads select with the shared
 * column lists and decode through scanRun or scanRunMember, which depend on the order of those
 * lists. A member may get its session id after it is inserted, and it is settled by
 * SetRunMemberOutcome or, if still pending, by MarkInterrupted.
 */
#include "store/runs.h"

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::RunMember>() {
  using R = store::RunMember;
  // Built on the first call and shared by later ones; C++ runs the initialiser of a local static
  // once even when threads race. The finished_at key is absent while the member has no finish
  // time.
  static const RecordDesc d("RunMember", {
                                             field<&R::run_id>("run_id"),
                                             field<&R::idx>("idx"),
                                             field<&R::sid>("sid"),
                                             field<&R::worktree>("worktree"),
                                             field<&R::branch>("branch"),
                                             field<&R::outcome>("outcome"),
                                             field<&R::finished_at>("finished_at", kOmitEmpty),
                                         });
  return d;
}

template <>
const RecordDesc& describe<store::Run>() {
  using R = store::Run;
  // A run from Runs::List has no members loaded, so its members key is left out; that says nothing
  // about whether the run has any.
  static const RecordDesc d("Run", {
                                       field<&R::id>("id"),
                                       field<&R::project>("project"),
                                       field<&R::prompt>("prompt"),
                                       field<&R::n>("n"),
                                       field<&R::created_at>("created_at"),
                                       field<&R::base_commit>("base_commit"),
                                       list<&R::members>("members", kOmitEmpty),
                                   });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// Pending is not accepted, so SetRunMemberOutcome cannot put a member back to pending. The match
// is exact: "Completed" is refused.
bool isSettledOutcome(std::string_view outcome) {
  return outcome == kMemberCompleted || outcome == kMemberFailed || outcome == kMemberTimeout ||
         outcome == kMemberInterrupted;
}

// Takes the connection its caller already holds, which lets Runs::Run and Runs::RunMembers share
// it under their own lock. A run without members gives an empty list, as does an unknown run id.
Result<std::vector<store::RunMember>> readRunMembers(Sql& db, std::string_view run_id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM run_members WHERE run_id = ? ORDER BY idx ASC", kRunMemberColumns);
  auto st = db.query(sql, run_id);
  if (!st) return fail(wrap(st.error(), "select run members {}", run_id));
  return st->all<store::RunMember>([](const Row& row) -> Result<store::RunMember> {
    auto m = scanRunMember(row);
    if (!m) return fail(wrap(m.error(), "scan run member"));
    return m;
  });
}

// One update keyed by (run id, member number); no such member is
// "run member %s/%d: not found".
template <class... A>
Error updateMemberRow(Sql& db, std::string_view run_id, int64_t idx, std::string_view what, std::string_view sql,
                      const A&... args) {
  // run_id and idx are passed twice by the callers: by name for the error texts, and again inside
  // args in the order of the statement's placeholders.
  auto r = db.exec(sql, args...);
  if (!r) return wrap(r.error(), "{} {}/{}", what, run_id, idx);
  // SQLite counts a matched row as changed even when it already held the new value, so writing the
  // same sid twice succeeds and zero means that the member does not exist.
  if (r->changes == 0) return wrap(ErrNotFound, "run member {}/{}", run_id, idx);
  return {};
}

}  // namespace

Result<store::Run> scanRun(const Row& row) {
  store::Run run;
  std::string created;
  // Scanned by position: base_commit comes before created_at in kRunColumns, although the struct
  // declares them the other way round.
  if (auto err = row.scan(run.id, run.project, run.prompt, run.n, run.base_commit, created); !err.ok()) return fail(err);
  auto at = parseTime(created);
  if (!at) return fail(wrap(at.error(), "parse created_at"));
  run.created_at = *at;
  return run;
}

Result<store::RunMember> scanRunMember(const Row& row) {
  store::RunMember m;
  // NULL is the stored form of a member that has not finished, so the text is optional and an
  // absent one decodes to an empty finished_at.
  std::optional<std::string> finished;
  if (auto err = row.scan(m.run_id, m.idx, m.sid, m.worktree, m.branch, m.outcome, finished); !err.ok()) return fail(err);
  auto at = parseNullableTime(finished);
  if (!at) return fail(wrap(at.error(), "parse finished_at"));
  m.finished_at = *at;
  return m;
}

Error Runs::AddRun(store::Run run) {
  auto c = st_.lock();
  // Six placeholders for the six names in kRunColumns; a new column needs a placeholder here, an
  // argument below and a target in scanRun.
  static const std::string sql = fmt::format("INSERT INTO runs({}) VALUES(?, ?, ?, ?, ?, ?)", kRunColumns);
  auto r = c.exec(sql, run.id, run.project, run.prompt, run.n, run.base_commit, ts(run.created_at));
  if (!r) return wrap(r.error(), "insert run {}", run.id);
  return {};
}

Error Runs::AddRunMember(store::RunMember m) {
  auto c = st_.lock();
  std::optional<std::string> finished;
  if (m.finished_at) finished = ts(*m.finished_at);
  static const std::string sql = fmt::format("INSERT INTO run_members({}) VALUES(?, ?, ?, ?, ?, ?, ?)", kRunMemberColumns);
  auto r = c.exec(sql, m.run_id, m.idx, m.sid, m.worktree, m.branch, m.outcome, finished);
  if (!r) return wrap(r.error(), "insert run member {}/{}", m.run_id, m.idx);
  return {};
}

Error Runs::SetRunMemberSID(std::string_view run_id, int64_t idx, std::string_view sid) {
  auto c = st_.lock();
  return updateMemberRow(c, run_id, idx, "set run member sid",
                         "UPDATE run_members SET sid = ? WHERE run_id = ? AND idx = ?", sid, run_id, idx);
}

Error Runs::SetRunMemberOutcome(std::string_view run_id, int64_t idx, std::string_view outcome,
                                 const Time& finished_at) {
  // A settled member always carries one of the settled outcomes and its time.
  if (!isSettledOutcome(outcome)) {
    return errorf("set run member outcome {}/{}: unknown outcome {}", run_id, idx, quote(outcome));
  }
  // The outcome was checked before the connection is taken, so a refused word never reaches the
  // table. Outcome and finish time go into one UPDATE, so a reader cannot see one without the
  // other.
  auto c = st_.lock();
  return updateMemberRow(c, run_id, idx, "set run member outcome",
                         "UPDATE run_members SET outcome = ?, finished_at = ? WHERE run_id = ? AND idx = ?", outcome,
                         ts(finished_at), run_id, idx);
}

Result<store::Run> Runs::Run(std::string_view id) {
  auto c = st_.lock();
  // The inner block ends the life of the row statement before the member query starts on the same
  // connection.
  store::Run run;
  {
    static const std::string sql = fmt::format("SELECT {} FROM runs WHERE id = ?", kRunColumns);
    auto st = c.queryRow(sql, id);
    if (!st) {
      // Only a missing row becomes ErrNotFound; other database errors keep their own identity, so
      // callers can tell an unknown id from a failed read.
      if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "run {}", id));
      return fail(wrap(st.error(), "select run {}", id));
    }
    auto r = scanRun(st->row());
    if (!r) return fail(wrap(r.error(), "select run {}", id));
    run = std::move(*r);
  }
  // Still under the lock taken above, so no other Runs method on this store can delete the run
  // between the two reads.
  auto members = readRunMembers(c, id);
  if (!members) return fail(members.error());
  run.members = std::move(*members);
  return run;
}

Result<std::vector<store::Run>> Runs::List() {
  auto c = st_.lock();
  // Two runs with equal created_at are ordered by rowid, the higher first, which keeps the listing
  // stable.
  static const std::string sql =
      fmt::format("SELECT {} FROM runs ORDER BY fixed_ts(created_at) DESC, rowid DESC", kRunColumns);
  auto st = c.query(sql);
  if (!st) return fail(wrap(st.error(), "select runs"));
  return st->all<store::Run>([](const Row& row) -> Result<store::Run> {
    auto r = scanRun(row);
    if (!r) return fail(wrap(r.error(), "scan run"));
    return r;
  });
}

Result<std::vector<store::RunMember>> Runs::RunMembers(std::string_view run_id) {
  auto c = st_.lock();
  return readRunMembers(c, run_id);
}

Error Runs::DeleteRun(std::string_view id) {
  auto c = st_.lock();
  // An early return leaves the transaction uncommitted, so members are not removed without their
  // run. Neither change count is checked, which is why an absent id succeeds.
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin delete run {}", id);
  auto m = tx->exec("DELETE FROM run_members WHERE run_id = ?", id);
  if (!m) return wrap(m.error(), "delete run members {}", id);
  auto r = tx->exec("DELETE FROM runs WHERE id = ?", id);
  if (!r) return wrap(r.error(), "delete run {}", id);
  return tx->commit();
}

Result<int64_t> Runs::MarkInterrupted() {
  auto c = st_.lock();
  // The two literals must stay equal to kMemberInterrupted and kMemberPending. Every member
  // changed by one call gets the same finish time, and a repeated call finds nothing pending and
  // returns 0.
  auto r = c.exec("UPDATE run_members SET outcome = 'interrupted', finished_at = ? WHERE outcome = 'pending'",
                  ts(Time::now()));
  if (!r) return fail(wrap(r.error(), "mark interrupted"));
  return r->changes;
}

}  // namespace tv::store
