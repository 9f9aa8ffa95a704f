// Memory records with their folded search text, and the per-branch read marks.
#include "store/mem_records.h"

#include <set>
#include <variant>

#include "base/text.h"
#include "ipc/codec.h"
#include "store/mem_topics.h"
#include "store/mem_fold.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::MemRecord>() {
  using R = store::MemRecord;
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and later calls return the same object. This order is independent of kRecordColumns,
  // where group_id stands before the source fields, so a new field has to be added in both places.
  static const RecordDesc d("MemRecord", {
                                             field<&R::id>("id"),
                                             field<&R::topic>("topic"),
                                             field<&R::title>("title", kOmitEmpty),
                                             field<&R::prompt>("prompt"),
                                             field<&R::answer>("answer"),
                                             field<&R::tags>("tags", kOmitEmpty),
                                             field<&R::sid>("sid", kOmitEmpty),
                                             field<&R::project>("project", kOmitEmpty),
                                             field<&R::batch>("batch", kOmitEmpty),
                                             field<&R::source_kind>("source_kind", kOmitEmpty),
                                             field<&R::source_account_id>("source_account_id", kOmitEmpty),
                                             field<&R::source_thread_id>("source_thread_id", kOmitEmpty),
                                             field<&R::source_first_event_id>("source_first_event_id", kOmitEmpty),
                                             field<&R::source_last_event_id>("source_last_event_id", kOmitEmpty),
                                             field<&R::group_id>("group_id", kOmitEmpty),
                                             field<&R::created_at>("created_at"),
                                             field<&R::deleted_at>("deleted_at", kOmitEmpty),
                                         });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// Detailed failures below put this text in front of their own and carry the sentinel as the cause,
// so callers can test for the kind of error without reading the message.
const Error ErrInvalidMemRecord = Error::sentinel("bản ghi bộ nhớ không hợp lệ");
const Error ErrTopicNotInTree = Error::sentinel("nhánh không có trong cây chủ đề");

namespace {

// memTopicsKey in mem_snapshots.cpp builds the same two key forms for writing. The spellings must
// stay equal, or a saved tree would not be found when records are checked against it.
constexpr std::string_view kSharedTreeKey = "mem.topics";
constexpr std::string_view kProjectTreePrefix = "mem.topics:";

// Trims before cutting, so surrounding blanks do not use up the limit of n code points.
std::string limited(std::string_view s, size_t n) { return limitRunes(trimSpace(s), n); }

// ---- conditions with a variable number of bound values

using SqlArg = std::variant<std::string, int64_t>;

// A condition and its values travel together, so that the SQL text and the binding order cannot
// drift apart between building and preparing.
struct Where {
  std::string text;  // begins with " WHERE "
  // One value per "?" in order of appearance. Code that appends SQL with another "?" must append
  // its value here too, as List does for LIMIT.
  std::vector<SqlArg> args;
};

// Used where the number of "?" is known only at run time. It binds the values but executes
// nothing; the statement first runs when the caller steps it.
Result<Stmt> prepareWith(Sql& db, const std::string& sql, const std::vector<SqlArg>& args) {
  auto st = db.db().prepare(sql);
  if (!st) return st;
  // SQL parameters are numbered from 1, not 0.
  int idx = 1;
  for (const auto& a : args) {
    Error err = std::holds_alternative<std::string>(a) ? st->bindText(idx, std::get<std::string>(a))
                                                       : st->bindInt64(idx, std::get<int64_t>(a));
    if (!err.ok()) return fail(err);
    ++idx;
  }
  return st;
}

// A term matches only itself, as a substring, under LIKE ... ESCAPE '\'.
std::string memEscapeLike(std::string_view term) {
  // Escaping keeps "%" and "_" from acting as wildcards: the term 50%_a becomes 50\%\_a. The
  // backslash is escaped as well, since it is the escape character itself.
  std::string out;
  out.reserve(term.size() + 2);
  for (char ch : term) {
    if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// Each condition that holds a "?" pushes its value in the same step, which keeps w.args in the
// order of the marks. Keep the two together when adding a condition. Listing and both kinds of
// counts share this builder, so a change here alters them all.
Where memWhere(const MemQuery& q) {
  std::vector<std::string> conds;
  Where w;
  // This condition is present in every query, so the joined text is never a bare " WHERE ", and
  // callers may append further " AND ..." parts.
  conds.emplace_back(q.deleted ? "deleted_at <> ''" : "deleted_at = ''");
  if (!q.all_projects) {
    conds.emplace_back("project = ?");
    w.args.emplace_back(trimmed(q.project));
  }
  if (auto topic = trimmed(q.topic); !topic.empty()) {
    conds.emplace_back("topic = ?");
    w.args.emplace_back(std::move(topic));
  }
  if (q.topics) {
    if (q.topics->empty()) {
      // A list that is present but empty must match nothing, whereas an absent list sets no
      // condition. A constant false condition expresses that without any bound value.
      conds.emplace_back("1 = 0");
    } else {
      // Two topics give "topic IN (?, ?)" with two values. The names are bound exactly as given,
      // without the trimming that the single topic gets above.
      std::string in = "topic IN (";
      for (size_t i = 0; i < q.topics->size(); ++i) {
        in += i == 0 ? "?" : ", ?";
        w.args.emplace_back((*q.topics)[i]);
      }
      conds.push_back(in + ")");
    }
  }
  for (const auto& term : memSearchTerms(q.find)) {
    conds.emplace_back("search_text LIKE ? ESCAPE '\\'");
    // Each term gets its own LIKE condition, joined by AND, so the terms may occur in any order.
    // The outer "%" signs are added after escaping so that they remain wildcards: a_b is bound as
    // %a\_b%.
    std::string like = "%";
    like += memEscapeLike(term);
    like += '%';
    w.args.emplace_back(std::move(like));
  }
  if (q.before > 0) {
    conds.emplace_back("id < ?");
    w.args.emplace_back(q.before);
  }
  w.text = " WHERE " + joinStrings(conds, " AND ");
  return w;
}

// ---- rows

constexpr std::string_view kRecordColumns =
    "id, topic, title, prompt, answer, tags, sid, project, batch, group_id, source_kind, source_account_id, "
    "source_thread_id, source_first_event_id, source_last_event_id, created_at, deleted_at";

// The targets must follow the order of kRecordColumns, because values are matched by position.
// Both times are stored as text and read into local strings first, then converted.
Error scanRecord(const Row& r, store::MemRecord& m) {
  std::string created, deleted;
  if (auto err = r.scan(m.id, m.topic, m.title, m.prompt, m.answer, m.tags, m.sid, m.project, m.batch, m.group_id,
                        m.source_kind, m.source_account_id, m.source_thread_id, m.source_first_event_id,
                        m.source_last_event_id, created, deleted); !err.ok()) {
    return err;
  }
  m.created_at = parseTimeOrZero(created);
  // The reset matters when the caller passes a record that was filled before: a live row has blank
  // text here and would otherwise keep the old deletion time.
  m.deleted_at.reset();
  if (!trimSpace(deleted).empty()) {
    if (auto t = parseTime(deleted)) m.deleted_at = *t;
  }
  return {};
}

// Matching records per topic, with the query's Topic, Before and Limit
// cleared and `extra` added to the conditions. A failing statement is wrapped
// with `query_phrase`, a row with `row_phrase`; the cursor's final failure is
// returned unchanged with what was counted so far.
Error countByTopic(Sql& db, MemQuery q, std::string_view extra, std::string_view query_phrase,
                   std::string_view row_phrase, std::map<std::string, int64_t>& out) {
  out.clear();
  // The query was taken by value, so clearing these fields leaves the caller's copy untouched. The
  // project, find, deleted and topics filters still apply.
  q.topic.clear();
  q.before = 0;
  q.limit = 0;
  // Its text always holds at least the deleted_at condition, so `extra` can be added directly
  // behind it. It must start with " AND " and, having no values of its own here, must contain no
  // "?".
  const Where w = memWhere(q);
  auto st = prepareWith(db, fmt::format("SELECT topic, COUNT(*) FROM mem_record{}{} GROUP BY topic", w.text, extra),
                        w.args);
  if (!st) return wrap(st.error(), "{}", query_phrase);
  for (;;) {
    auto more = st->next();
    if (!more) return more.error();
    if (!*more) return {};
    std::string topic;
    int64_t n = 0;
    if (auto err = st->scan(topic, n); !err.ok()) return wrap(err, "{}", row_phrase);
    out[topic] = n;
  }
}

// ---- adding

struct PreparedRecord {
  // Trimmed and cut texts, ready to bind. Its topic stays empty because the branch names are kept
  // apart below, and its times and group are left at their defaults because the insert step sets
  // those columns itself.
  store::MemRecord rec;
  // Distinct, non-empty names from splitTopics; each becomes one row.
  std::vector<std::string> branches;
};

// Works on the input alone, without the database, so AddProjectMemRecord can reject a bad record
// before taking the connection.
Result<PreparedRecord> prepareMemRecord(const store::MemRecord& in) {
  auto branches = splitTopics(in.topic);
  if (!branches) return fail(branches.error());
  PreparedRecord p;
  p.branches = std::move(*branches);
  auto& r = p.rec;
  r.prompt = limited(in.prompt, kMemTextMaxRunes);
  r.answer = limited(in.answer, kMemTextMaxRunes);
  // Tested after trimming, so a text of blanks counts as empty. One filled side is enough: a
  // prompt without an answer is accepted.
  if (r.prompt.empty() && r.answer.empty()) {
    return fail(Error::withCause(fmt::format("{}: rỗng cả hai phía", ErrInvalidMemRecord), ErrInvalidMemRecord));
  }
  r.title = limited(in.title, kMemTitleMaxRunes);
  r.tags = limited(in.tags, kMemTagsMaxRunes);
  r.sid = trimmed(in.sid);
  r.project = trimmed(in.project);
  r.batch = trimmed(in.batch);
  r.source_kind = limited(in.source_kind, kMemSourceKindMaxRunes);
  r.source_account_id = limited(in.source_account_id, kMemSourceIDMaxRunes);
  r.source_thread_id = limited(in.source_thread_id, kMemSourceIDMaxRunes);
  r.source_first_event_id = in.source_first_event_id;
  r.source_last_event_id = in.source_last_event_id;
  return p;
}

// Returns the ids of the rows inserted by this call, in branch order. The list is empty when every
// branch was a duplicate, and that is not an error. Committing is left to the caller.
Result<std::vector<int64_t>> addMemRecordTx(Tx& tx, const PreparedRecord& p) {
  const auto& r = p.rec;
  const std::string created = ts(Time::now());  // one time for every row of the add
  std::vector<int64_t> ids;
  for (const auto& branch : p.branches) {
    // The search text is built per row because it includes the branch name. group_id starts at 0,
    // since the group takes its number from the first inserted row, which is not known yet.
    auto ins = tx.exec(
        "INSERT INTO mem_record(topic, title, prompt, answer, tags, sid, project, batch, group_id, search_text, "
        "source_kind, source_account_id, source_thread_id, source_first_event_id, source_last_event_id, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
        branch, r.title, r.prompt, r.answer, r.tags, r.sid, r.project, r.batch,
        memSearchText(branch, r.prompt, r.answer, r.tags), r.source_kind, r.source_account_id, r.source_thread_id,
        r.source_first_event_id, r.source_last_event_id, created);
    if (!ins) {
      // The batch index decides duplicates: that branch is already stored.
      if (isUniqueViolation(ins.error())) continue;
      return fail(wrap(ins.error(), "add mem record"));
    }
    if (ins->last_insert_id <= 0) return fail(Error("add mem record id: no row id"));
    ids.push_back(ins->last_insert_id);
  }
  // Rows of one add are linked so that deleting or restoring one moves them all. The ids 7, 8 and
  // 9 all get group_id 7, while a single new row keeps 0, meaning no group. Skipped duplicates are
  // not in `ids`, so their rows are left as they are.
  if (ids.size() > 1) {
    for (int64_t id : ids) {
      auto g = tx.exec("UPDATE mem_record SET group_id = ? WHERE id = ?", ids.front(), id);
      if (!g) return fail(wrap(g.error(), "nối cụm bản ghi"));
    }
  }
  return ids;
}

// Serves both directions: a time in `at` moves records to the trash and an empty string brings
// them back. With ids 7 to 9 in group 7, passing 8 makes the subquery yield 7 and updates all
// three. The test for 0 keeps an ungrouped record from dragging every other ungrouped one along.
// For an unknown id the subquery is NULL, which matches no row.
Error setMemRecordDeleted(Sql& db, int64_t id, const std::string& at) {
  auto r = db.exec(
      "UPDATE mem_record SET deleted_at = ?1 WHERE id = ?2 "
      "OR (group_id <> 0 AND group_id = (SELECT g.group_id FROM mem_record g WHERE g.id = ?2))",
      at, id);
  if (!r) return wrap(r.error(), "set deleted_at for mem record {}", id);
  return {};
}

}  // namespace

// ---- branch list and tree

Result<std::vector<std::string>> splitTopics(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto piece : split(text, "\n")) {
    std::string name = limited(piece, kMemTopicMaxRunes);
    // Repeats are detected after trimming and cutting, so "a", " a " and a blank line leave just
    // "a". Names that differ only beyond the length limit may also fold into one. The first
    // occurrence sets the order.
    if (name.empty() || seen.contains(name)) continue;
    seen.insert(name);
    out.push_back(std::move(name));
  }
  if (out.empty()) return fail(Error::withCause(fmt::format("{}: thiếu nhánh", ErrInvalidMemRecord), ErrInvalidMemRecord));
  // Counts what is left after dropping blanks and repeats: six lines with one repeat give five
  // branches and pass. Too many branches are refused rather than cut off, so no branch is lost
  // silently.
  if (out.size() > kMemMaxBranches) {
    return fail(Error::withCause(fmt::format("{}: {} nhánh cho một bản ghi, trần {} — đừng rải cho đủ",
                      ErrInvalidMemRecord, out.size(), kMemMaxBranches), ErrInvalidMemRecord));
  }
  return out;
}

Result<std::vector<store::MemTopic>> projectMemTopicsTx(Tx& tx, std::string_view project) {
  const std::string name = trimmed(project);
  // The project " web " reads "mem.topics:web", and a blank project reads the shared key directly.
  const std::string key = name.empty() ? std::string(kSharedTreeKey) : std::string(kProjectTreePrefix) + name;
  auto value = SettingTx(tx, key, "");
  if (!value) return fail(wrap(value.error(), "read project memory tree"));
  // The key comparison avoids reading the shared tree a second time when it was the one just found
  // blank.
  if (trimSpace(*value).empty() && key != kSharedTreeKey) {
    value = SettingTx(tx, kSharedTreeKey, "");
    if (!value) return fail(wrap(value.error(), "read legacy memory tree"));
  }
  if (trimSpace(*value).empty()) return std::vector<store::MemTopic>{};
  auto topics = ipc::decodeList<store::MemTopic>(*value);
  if (!topics) return std::vector<store::MemTopic>{};  // an unreadable tree allows only the quick-note branch
  return std::move(*topics);
}

// ---- records

Result<std::vector<int64_t>> MemRecords::AddProjectMemRecord(const store::MemRecord& in) {
  // Validation comes before the lock, so a bad record never occupies the connection.
  auto p = prepareMemRecord(in);
  if (!p) return fail(p.error());
  const std::string& project = p->rec.project;
  if (project.empty()) return fail(wrap(ErrNotFound, "project rỗng"));

  auto c = st_.lock();
  auto tx = c.beginWrite();  // rolled back on every early return
  if (!tx) return fail(wrap(tx.error(), "add project mem record"));
  {
    // The project check, the tree and the inserts share one write transaction, so the project and
    // tree that were checked are still the ones in force when the rows are written.
    auto st = tx->queryRow("SELECT 1 FROM projects WHERE name = ?", project);
    if (!st) {
      if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "project {}", project));
      return fail(wrap(st.error(), "check memory project {}", project));
    }
  }
  auto topics = projectMemTopicsTx(*tx, project);
  if (!topics) return fail(topics.error());
  std::set<std::string, std::less<>> allowed;
  // Tree names are trimmed because the record's branches were trimmed too; otherwise a stray blank
  // in the tree would make a valid branch look unknown.
  for (const auto& t : store::WithQuickNoteBranch(*topics)) allowed.insert(trimmed(t.name));
  // All branches are checked before the first insert, and a single unknown one refuses the whole
  // record.
  for (const auto& branch : p->branches) {
    if (!allowed.contains(branch)) {
      return fail(Error::withCause(fmt::format("{}: nhánh {} không có trong cây", ErrTopicNotInTree, quote(branch)), ErrTopicNotInTree));
    }
  }
  auto ids = addMemRecordTx(*tx, *p);
  if (!ids) return fail(ids.error());
  if (auto err = tx->commit(); !err.ok()) return fail(wrap(err, "add project mem record"));
  return ids;
}

Result<std::vector<store::MemRecord>> MemRecords::List(const MemQuery& q) {
  const int64_t limit = q.limit <= 0 ? kMemDefaultLimit : q.limit;
  Where w = memWhere(q);
  // Appended last because LIMIT holds the last "?" of the statement, behind those of the
  // conditions.
  w.args.emplace_back(limit);
  auto c = st_.lock();
  auto st = prepareWith(c, fmt::format("SELECT {} FROM mem_record{} ORDER BY id DESC LIMIT ?", kRecordColumns, w.text),
                        w.args);
  if (!st) return fail(wrap(st.error(), "read mem records"));
  return st->all<store::MemRecord>(
      [](const Row& row) -> Result<store::MemRecord> {
        store::MemRecord m;
        if (auto err = scanRecord(row, m); !err.ok()) return fail(wrap(err, "scan mem record"));
        return m;
      },
      "read mem records");
}

// The lock is taken here because countByTopic expects a connection that is already held;
// MemUnreadCounts calls it the same way.
Error MemRecords::MemRecordCounts(const MemQuery& query, std::map<std::string, int64_t>& out) {
  auto c = st_.lock();
  return countByTopic(c, query, "", "count mem records", "scan mem count", out);
}

// A single UPDATE covers the whole group, so no explicit transaction is needed. Deleting a record
// that is already in the trash replaces its deletion time.
Error MemRecords::DeleteMemRecord(int64_t id) {
  auto c = st_.lock();
  return setMemRecordDeleted(c, id, ts(Time::now()));
}

// The empty string is the stored form of "live", the value memWhere and the read marks compare
// with.
Error MemRecords::RestoreMemRecord(int64_t id) {
  auto c = st_.lock();
  return setMemRecordDeleted(c, id, "");
}

Result<store::MemRecord> MemRecords::MemRecordByID(int64_t id) {
  auto c = st_.lock();
  auto st = c.queryRow(fmt::format("SELECT {} FROM mem_record WHERE id = ?", kRecordColumns), id);
  if (!st) {
    // Only a missing row becomes ErrNotFound; other failures keep their cause, so callers can tell
    // an unknown id from a database error.
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "read mem record {}", id));
  }
  store::MemRecord m;
  if (auto err = scanRecord(st->row(), m); !err.ok()) return fail(wrap(err, "read mem record {}", id));
  return m;
}

Result<int64_t> MemRecords::MemBatchCount(std::string_view batch_in) {
  const std::string batch = trimmed(batch_in);
  // Records added without a batch are stored with an empty one, so without this return a blank
  // argument would count all of those as if they were one batch.
  if (batch.empty()) return 0;
  auto c = st_.lock();
  auto st = c.queryRow("SELECT COUNT(*) FROM mem_record WHERE batch = ?", batch);
  if (!st) return fail(wrap(st.error(), "count mem batch"));
  int64_t n = 0;
  if (auto err = st->scan(n); !err.ok()) return fail(wrap(err, "count mem batch"));
  return n;
}

Error deleteMemRecordProjectTx(Tx& tx, std::string_view project) {
  auto r = tx.exec("DELETE FROM mem_record WHERE project = ?", project);
  if (!r) return wrap(r.error(), "delete mem records for project {}", project);
  return {};
}

// ---- read marks

Error MemRecords::MarkMemSeen(int64_t from_id, const MemQuery& q) {
  if (q.deleted) return {};
  const std::string topic = trimmed(q.topic);
  if (topic.empty()) return {};  // records always have a branch: nothing to mark
  Where w;
  // Values are pushed in the order of the "?" marks in the finished statement: the time stands in
  // the SELECT list, ahead of the conditions.
  w.args.emplace_back(ts(Time::now()));
  w.args.emplace_back(topic);
  std::string cond = " WHERE topic = ? AND deleted_at = ''";
  if (!q.all_projects) {
    cond += " AND project = ?";
    w.args.emplace_back(trimmed(q.project));
  }
  // This bound decides whether there is anything to mark, not how far the mark goes. If the newest
  // live record is 55, from_id 30 sets the mark to 55, while from_id 60 matches nothing and leaves
  // it alone. The query's find, before and topics play no part here.
  if (from_id > 0) {
    cond += " AND id >= ?";
    w.args.emplace_back(from_id);
  }
  // One statement: the larger mark wins whatever the order of two markings.
  auto c = st_.lock();
  // GROUP BY gives one row per project, and none when nothing matches; a bare MAX would return a
  // row of NULLs. On conflict the scalar MAX keeps the higher mark: 55 stays when a later call
  // brings 50, though `at` is still renewed.
  auto st = prepareWith(c,
                        "INSERT INTO mem_seen(project, topic, seen_id, at) "
                        "SELECT project, topic, MAX(id), ? FROM mem_record" +
                            cond +
                            " GROUP BY project "
                            "ON CONFLICT(project, topic) DO UPDATE SET seen_id = MAX(mem_seen.seen_id, "
                            "excluded.seen_id), at = excluded.at",
                        w.args);
  if (!st) return wrap(st.error(), "mark mem seen {}", topic);
  // Preparing does not execute the statement; this step performs the insert.
  if (auto more = st->next(); !more) return wrap(more.error(), "mark mem seen {}", topic);
  return {};
}

Error MemRecords::MemUnreadCounts(const MemQuery& query, std::map<std::string, int64_t>& out) {
  auto c = st_.lock();
  // A branch without a mark has the mark 0: all of its records are unread.
  return countByTopic(c, query,
                      " AND id > COALESCE((SELECT s.seen_id FROM mem_seen s WHERE s.project = mem_record.project "
                      "AND s.topic = mem_record.topic), 0)",
                      "count unread mem records", "scan unread count", out);
}

Result<store::MemReach> MemRecords::MemReach() {
  store::MemReach reach;
  auto c = st_.lock();
  {
    // MAX over an empty table is NULL, so COALESCE turns it into 0 before it is read into an
    // integer.
    auto st = c.queryRow("SELECT COALESCE(MAX(count), 0), COUNT(*) FROM mem_counter");
    if (!st) return fail(wrap(st.error(), "đo đỉnh bộ đếm bộ nhớ"));
    if (auto err = st->scan(reach.peak, reach.sessions); !err.ok()) return fail(wrap(err, "đo đỉnh bộ đếm bộ nhớ"));
  }
  auto st = c.queryRow("SELECT COUNT(DISTINCT batch) FROM mem_record WHERE batch <> ''");
  if (!st) return fail(wrap(st.error(), "đếm đợt ghi đã từng chạy"));
  if (auto err = st->scan(reach.batches); !err.ok()) return fail(wrap(err, "đếm đợt ghi đã từng chạy"));
  return reach;
}

Error renameMemSeenProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name) {
  // Clearing the destination first would drop the project's own marks.
  if (old_name == new_name) return {};
  // Marks are unique per project and topic, so rows left under the new name could collide with the
  // ones moved there by the UPDATE. The delete must therefore come first.
  auto del = tx.exec("DELETE FROM mem_seen WHERE project = ?", new_name);
  if (!del) return wrap(del.error(), "clear mem seen at new project name");
  auto up = tx.exec("UPDATE mem_seen SET project = ? WHERE project = ?", new_name, old_name);
  if (!up) return wrap(up.error(), "rename mem seen project");
  return {};
}

Error deleteMemSeenProjectTx(Tx& tx, std::string_view name) {
  auto r = tx.exec("DELETE FROM mem_seen WHERE project = ?", name);
  if (!r) return wrap(r.error(), "delete mem seen for project");
  return {};
}

}  // namespace tv::store
