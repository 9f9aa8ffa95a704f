/*
 * Stores and reads two queues in the memory database, topic proposals and memory conflicts, and
 * describes both records for the ipc codec. Public methods clean or check their input, take the
 * store's connection with st_.lock(), and hand it or a transaction on it to helpers that do not
 * lock themselves. Rows come back through two scan functions whose order is tied to the column
 * lists. A proposal's state lives only in deleted_at, where empty text means pending and a time
 * means rejected. A conflict instead carries a status that the resolve statement moves from
 * pending to resolved a single time.
 */
#include "store/mem_proposals.h"
#include "store/mem_records.h"

#include <fmt/format.h>

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::MemTopicProposal>() {
  using R = store::MemTopicProposal;
  // Built on the first call and shared by reference afterwards. Each entry ties a key to a member,
  // so a member added to the struct stays out of the record until it gets a line here.
  static const RecordDesc d("MemTopicProposal", {
                                                    field<&R::id>("id"),
                                                    field<&R::project>("project", kOmitEmpty),
                                                    field<&R::name>("name"),
                                                    field<&R::desc>("desc", kOmitEmpty),
                                                    field<&R::note>("note", kOmitEmpty),
                                                    field<&R::why>("why"),
                                                    field<&R::sid>("sid", kOmitEmpty),
                                                    field<&R::created_at>("created_at"),
                                                });
  return d;
}

template <>
const RecordDesc& describe<store::MemConflict>() {
  using R = store::MemConflict;
  // The status key carries no kOmitEmpty, unlike resolution and resolved_at, which have nothing to
  // show until the conflict is resolved.
  static const RecordDesc d("MemConflict", {
                                               field<&R::id>("id"),
                                               field<&R::project>("project", kOmitEmpty),
                                               field<&R::topic>("topic"),
                                               field<&R::old_record_id>("old_record_id", kOmitEmpty),
                                               field<&R::new_record_id>("new_record_id", kOmitEmpty),
                                               field<&R::old_text>("old_text"),
                                               field<&R::new_text>("new_text"),
                                               field<&R::reason>("reason", kOmitEmpty),
                                               field<&R::status>("status"),
                                               field<&R::resolution>("resolution", kOmitEmpty),
                                               field<&R::created_at>("created_at"),
                                               field<&R::resolved_at>("resolved_at", kOmitEmpty),
                                           });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// The order must match the row.scan call in scanProposal, which reads by position. Swapping two
// text columns here would still compile and silently fill the wrong members.
constexpr std::string_view kProposalColumns = "id, project, name, descr, note, why, sid, created_at";
// Read by position in scanConflict, so both must change together.
constexpr std::string_view kConflictColumns =
    "id, project, topic, old_record_id, new_record_id, old_text, new_text, reason, status, resolution, created_at, "
    "resolved_at";

// Trims before cutting, so outer blanks do not use up the limit and a text of blanks alone comes
// out empty, which the required-field checks rely on.
std::string trimmedCut(std::string_view s, size_t max) { return limitRunes(trimSpace(s), max); }

Result<MemTopicProposal> scanProposal(const Row& row) {
  MemTopicProposal p;
  std::string created;
  if (auto err = row.scan(p.id, p.project, p.name, p.desc, p.note, p.why, p.sid, created); !err.ok()) return fail(err);
  // An unreadable time gives the zero time instead of failing the row, so the proposal can still
  // be listed and acted on.
  p.created_at = parseTimeOrZero(created);
  return p;
}

Result<MemConflict> scanConflict(const Row& row) {
  MemConflict m;
  std::string created, resolved;
  if (auto err = row.scan(m.id, m.project, m.topic, m.old_record_id, m.new_record_id, m.old_text, m.new_text,
                          m.reason, m.status, m.resolution, created, resolved); !err.ok()) {
    return fail(err);
  }
  m.created_at = parseTimeOrZero(created);
  // Empty text means not resolved yet. Text that does not parse also leaves resolved_at unset, so
  // status, not this field, tells whether a conflict is closed.
  if (!resolved.empty()) {
    if (auto at = parseTime(resolved)) m.resolved_at = *at;
  }
  return m;
}

// Takes the Sql handle from the caller and does not lock, so it can run inside the transaction of
// AddMemTopicProposal as well as on the plain connection.
Result<int64_t> countPendingLocked(Sql& db, std::string_view project) {
  auto st = db.queryRow("SELECT COUNT(*) FROM mem_topic_proposal WHERE project = ? AND deleted_at = ''",
                        trimSpace(project));
  int64_t n = 0;
  Error err = st ? st->scan(n) : st.error();
  if (!err.ok()) return fail(wrap(err, "count topic proposals"));
  return n;
}

// Both orders go by id, so the rejected list starts with the proposal created last, not the one
// rejected last.
Result<std::vector<MemTopicProposal>> listProposals(Sql& db, std::string_view project, bool rejected) {
  static const std::string pending = fmt::format(
      "SELECT {} FROM mem_topic_proposal WHERE project = ? AND deleted_at = '' ORDER BY id ASC", kProposalColumns);
  static const std::string gone = fmt::format(
      "SELECT {} FROM mem_topic_proposal WHERE project = ? AND deleted_at <> '' ORDER BY id DESC", kProposalColumns);
  auto st = db.query(rejected ? gone : pending, trimSpace(project));
  if (!st) return fail(wrap(st.error(), "read topic proposals"));
  return st->all<MemTopicProposal>([](const Row& row) -> Result<MemTopicProposal> {
    auto p = scanProposal(row);
    if (!p) return fail(wrap(p.error(), "scan topic proposal"));
    return p;
  });
}

}  // namespace

// ---- topic proposals

Result<int64_t> MemProposals::AddMemTopicProposal(store::MemTopicProposal proposal) {
  // The cut happens before the insert, so uniqueness is judged on the shortened name: two long
  // names that shorten to the same text count as duplicates.
  proposal.name = trimmedCut(proposal.name, kProposalNameMax);
  if (proposal.name.empty()) return fail(Error::withCause(fmt::format("{}: đề xuất thiếu tên nhánh", ErrInvalidMemRecord), ErrInvalidMemRecord));
  proposal.why = trimmedCut(proposal.why, kProposalWhyMax);
  if (proposal.why.empty()) return fail(Error::withCause(fmt::format("{}: đề xuất thiếu lý do", ErrInvalidMemRecord), ErrInvalidMemRecord));
  proposal.project = std::string(trimSpace(proposal.project));
  proposal.desc = trimmedCut(proposal.desc, kProposalTextMax);
  proposal.note = trimmedCut(proposal.note, kProposalTextMax);
  proposal.sid = std::string(trimSpace(proposal.sid));

  // Taken only after the input checks, so a proposal without a name or reason is refused without
  // waiting for the connection.
  auto c = st_.lock();
  // The count and the insert share a transaction so that two proposals
  // arriving together cannot both pass the cap.
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "add topic proposal"));
  auto n = countPendingLocked(*tx, proposal.project);
  if (!n) return fail(n.error());
  // With 19 pending the insert goes ahead and makes 20; with 20 it is refused. Rejected rows are
  // not counted. This test comes before the insert, so a duplicate name sent to a full queue gets
  // this error and not 0.
  if (*n >= kMaxPendingProposals) {
    return fail(Error::withCause(fmt::format("{}: hàng chờ đã có {} đề xuất, duyệt bớt rồi hãy đề xuất tiếp",
                      ErrInvalidMemRecord, *n), ErrInvalidMemRecord));
  }
  auto r = tx->exec(
      "INSERT INTO mem_topic_proposal(project, name, descr, note, why, sid, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
      proposal.project, proposal.name, proposal.desc, proposal.note, proposal.why, proposal.sid, ts(Time::now()));
  if (!r) {
    // A duplicate is a normal outcome, reported as id 0. Rejecting only stamps deleted_at, so a
    // rejected row keeps its name taken and the same topic does not return to the queue until that
    // row is deleted.
    if (isUniqueViolation(r.error())) return 0;
    return fail(wrap(r.error(), "add topic proposal"));
  }
  if (auto err = tx->commit(); !err.ok()) return fail(err);
  return r->last_insert_id;
}

Result<std::vector<store::MemTopicProposal>> MemProposals::MemTopicProposals(std::string_view project) {
  auto c = st_.lock();
  return listProposals(c, project, false);
}

Result<std::vector<store::MemTopicProposal>> MemProposals::RejectedMemTopicProposals(std::string_view project) {
  auto c = st_.lock();
  return listProposals(c, project, true);
}

Result<store::MemTopicProposal> MemProposals::MemTopicProposal(int64_t id) {
  auto c = st_.lock();
  // The deleted_at condition makes a rejected proposal read as missing, just like an unknown id.
  static const std::string sql =
      fmt::format("SELECT {} FROM mem_topic_proposal WHERE id = ? AND deleted_at = ''", kProposalColumns);
  auto st = c.queryRow(sql, id);
  if (!st) return fail(wrap(st.error(), "read topic proposal {}", id));
  auto p = scanProposal(st->row());
  if (!p) return fail(wrap(p.error(), "read topic proposal {}", id));
  return p;
}

Error MemProposals::RejectMemTopicProposal(int64_t id) {
  auto c = st_.lock();
  // The deleted_at condition keeps the first rejection time when the call is repeated.
  auto r = c.exec("UPDATE mem_topic_proposal SET deleted_at = ? WHERE id = ? AND deleted_at = ''", ts(Time::now()), id);
  if (!r) return wrap(r.error(), "reject topic proposal {}", id);
  return {};
}

Error MemProposals::RestoreMemTopicProposal(int64_t id) {
  auto c = st_.lock();
  // The id and created_at are untouched, so the proposal returns to its old place in the pending
  // list.
  auto r = c.exec("UPDATE mem_topic_proposal SET deleted_at = '' WHERE id = ?", id);
  if (!r) return wrap(r.error(), "restore topic proposal {}", id);
  return {};
}

Error MemProposals::DeleteMemTopicProposal(int64_t id) {
  auto c = st_.lock();
  // Removes the row whether pending or rejected. Unlike a rejection this cannot be undone, and it
  // frees the name for a new proposal in that project.
  auto r = c.exec("DELETE FROM mem_topic_proposal WHERE id = ?", id);
  if (!r) return wrap(r.error(), "delete topic proposal {}", id);
  return {};
}

Result<int64_t> MemProposals::countPendingProposals(std::string_view project) {
  auto c = st_.lock();
  return countPendingLocked(c, project);
}

// ---- conflicts

Result<int64_t> MemProposals::CreateMemConflict(std::string_view project, std::string_view topic, int64_t old_record_id,
                                         int64_t new_record_id, std::string_view old_text, std::string_view new_text,
                                         std::string_view reason) {
  auto c = st_.lock();
  // Project and topic are trimmed, which lets the trimmed project filter of MemConflicts match
  // them, while both texts and the reason are stored exactly as given. The status is not set here
  // and comes from the table's default.
  auto r = c.exec(
      "INSERT INTO mem_conflict(project, topic, old_record_id, new_record_id, old_text, new_text, reason, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      trimSpace(project), trimSpace(topic), old_record_id, new_record_id, old_text, new_text, reason,
      tsShort(Time::now()));
  if (!r) return fail(wrap(r.error(), "create memory conflict"));
  return r->last_insert_id;
}

Result<std::vector<store::MemConflict>> MemProposals::MemConflicts(std::string_view project, std::string_view status) {
  // An unknown status is not refused; it simply matches no row. For example, a blank project with
  // "pending" lists the pending conflicts of all projects.
  auto proj = trimSpace(project);
  auto stat = trimSpace(status);
  // A blank filter matches every row; both stay bound values.
  static const std::string sql = fmt::format(
      "SELECT {} FROM mem_conflict WHERE (?1 = '' OR project = ?1) AND (?2 = '' OR status = ?2) ORDER BY id DESC",
      kConflictColumns);
  auto c = st_.lock();
  auto st = c.query(sql, proj, stat);
  if (!st) return fail(wrap(st.error(), "list memory conflicts"));
  return st->all<store::MemConflict>(
      [](const Row& row) -> Result<store::MemConflict> {
        auto m = scanConflict(row);
        if (!m) return fail(wrap(m.error(), "scan memory conflict"));
        return m;
      },
      "read memory conflicts");
}

Error MemProposals::ResolveMemConflict(int64_t id, std::string_view resolution) {
  auto word = trimSpace(resolution);
  // The comparison is exact after trimming: " merge " passes, "Merge" does not. The check runs
  // before the lock, so a bad word never reaches the table.
  if (word != "keep_old" && word != "keep_new" && word != "keep_both" && word != "merge") {
    return errorf("invalid memory conflict resolution {}", quote(word));
  }
  auto c = st_.lock();
  // Testing for pending inside the update makes check and change one step, so a second call cannot
  // overwrite the first decision. Only the decision is recorded; the two memory records it
  // concerns are not touched here.
  auto r = c.exec(
      "UPDATE mem_conflict SET status = 'resolved', resolution = ?, resolved_at = ? WHERE id = ? AND status = 'pending'",
      word, tsShort(Time::now()), id);
  if (!r) return wrap(r.error(), "resolve memory conflict");
  // No changed row means the id is unknown or the conflict was already resolved; the caller cannot
  // tell which from this error.
  if (r->changes == 0) return ErrNoRows;
  return {};
}

}  // namespace tv::store
