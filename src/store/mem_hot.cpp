/*
 * Stores the hot notes of a project life and records which memory records they became. A note is
 * added unsaved, listed, and then either accepted with its record ids or deleted. The record_ids
 * column doubles as the state: the text of an empty JSON array means unsaved, anything else means
 * saved, and the caps, the trim and the accept all test it. Adding, listing and deleting first
 * make sure that the table exists.
 */
#include "store/mem_hot.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "store/mem_records.h"
#include "store/schema.h"
#include "store/store.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::HotMemoryNote>() {
  using R = store::HotMemoryNote;
  static const RecordDesc d("HotMemoryNote", {
                                                 field<&R::id>("id"),
                                                 field<&R::project_id>("project_id"),
                                                 field<&R::project_created_at>("project_created_at"),
                                                 field<&R::session_created_at>("session_created_at", kOmitEmpty),
                                                 field<&R::topic_id>("topic_id"),
                                                 field<&R::topic>("topic"),
                                                 field<&R::sid>("sid", kOmitEmpty),
                                                 field<&R::scope>("scope"),
                                                 field<&R::author>("author"),
                                                 field<&R::body>("body"),
                                                 field<&R::created_at>("created_at"),
                                                 field<&R::record_ids>("record_ids"),
                                             });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

namespace {

// HotMemory scans the columns by position, so this order must match the argument list of its
// row.scan call.
constexpr std::string_view kHotColumns =
    "id, project_id, project_created_at, session_created_at, topic_id, topic, sid, scope, author, body, created_at, "
    "record_ids";
// Compared as exact text in SQL, so an empty list must be spelled this way in the table, without
// spaces.
constexpr std::string_view kUnsaved = "[]";

// The table and index statements, taken from the schema so that both places
// create the same table: the table's statement of the create script and the
// index statement naming mem_hot_project.
std::string hotMemoryScript() {
  std::string out;
  std::string_view script = kCreateScript;
  // A missing table statement leaves both positions at npos and the table out of the script, which
  // ensureHotMemory then reports.
  auto begin = script.find("CREATE TABLE IF NOT EXISTS mem_hot (");
  auto end = begin == std::string_view::npos ? begin : script.find(");", begin);
  // The 2 takes in the closing ");": with begin 100 and end 400 the piece is 302 characters long.
  if (end != std::string_view::npos) out = std::string(script.substr(begin, end + 2 - begin)) + "\n";
  // The spaces around the name keep an index whose name merely contains it from matching.
  for (auto stmt : indexStatements()) {
    if (stmt.find(" mem_hot_project ") != std::string_view::npos) out += std::string(stmt) + ";\n";
  }
  return out;
}

Result<std::vector<int64_t>> decodeRecordIDs(const std::string& text) {
  // With exceptions switched off, damaged text gives a discarded value instead of a throw.
  // "[12,15]" gives 12 and 15, while "[1.5]" or an object is an error.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return fail(errorf("decode record_ids {}: not a JSON array", text));
  std::vector<int64_t> ids;
  ids.reserve(doc.size());
  for (const auto& v : doc) {
    if (!v.is_number_integer()) return fail(errorf("decode record_ids {}: not an integer", text));
    ids.push_back(v.get<int64_t>());
  }
  return ids;
}

}  // namespace

Error ensureHotMemory(Sql& db) {
  // The script is assembled once per process, but it is checked and run on each call.
  static const std::string script = hotMemoryScript();
  // Both statements must be found; an empty script means the schema changed under us.
  if (script.find("mem_hot_project") == std::string::npos || script.find("CREATE TABLE") == std::string::npos) {
    return Error("hot memory schema missing from the create script");
  }
  return db.db().execScript(script);
}

Result<HotMemoryNote> MemHot::AddHotMemory(HotMemoryNote note) {
  auto c = st_.lock();
  if (auto err = ensureHotMemory(c); !err.ok()) return fail(err);
  // The count, the insert and the trim share one write transaction, so two additions cannot both
  // take the last free place.
  auto tx = c.beginWrite();
  if (!tx) return fail(tx.error());
  auto st = tx->queryRow("SELECT COUNT(*) FROM mem_hot WHERE project_id = ? AND project_created_at = ? AND record_ids = ?",
                         note.project_id, note.project_created_at, kUnsaved);
  int64_t unsaved = 0;
  if (Error err = st ? st->scan(unsaved) : st.error(); !err.ok()) return fail(err);
  // Lets go of the finished count statement before the transaction goes on to write and commit.
  st = Stmt();
  // With 99 unsaved notes the addition goes through and makes 100; with 100 it is refused and
  // nothing is written.
  if (unsaved >= kHotMemoryMaxUnsaved) {
    return fail(Error("dự án đã có 100 ghi nhớ nóng; lưu vào bản ghi trước khi thêm"));
  }
  note.created_at = tsShort(Time::now());
  // The insert does not name record_ids, so the row gets the column's default. Clearing the
  // caller's list keeps the returned note from looking saved.
  note.record_ids.clear();
  auto ins = tx->exec(
      "INSERT INTO mem_hot(project_id, project_created_at, session_created_at, topic_id, topic, sid, scope, author, "
      "body, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      note.project_id, note.project_created_at, note.session_created_at, note.topic_id, note.topic, note.sid,
      note.scope, note.author, note.body, note.created_at);
  if (!ins) return fail(ins.error());
  note.id = ins->last_insert_id;
  // Only saved notes are counted and deleted; unsaved ones are left out on both sides of the NOT
  // IN. Accepting notes does not trim, so more than 100 saved ones can exist until the next
  // addition: with 130 saved, that addition deletes the 30 with the lowest ids.
  auto trim = tx->exec(
      "DELETE FROM mem_hot WHERE project_id = ?1 AND project_created_at = ?2 AND record_ids <> ?3 AND id NOT IN ("
      "SELECT id FROM mem_hot WHERE project_id = ?1 AND project_created_at = ?2 AND record_ids <> ?3 "
      "ORDER BY id DESC LIMIT ?4)",
      note.project_id, note.project_created_at, kUnsaved, kHotMemoryKeepSaved);
  if (!trim) return fail(trim.error());
  if (auto err = tx->commit(); !err.ok()) return fail(err);
  return note;
}

Result<std::vector<HotMemoryNote>> MemHot::HotMemory(std::string_view project_id, std::string_view project_created_at) {
  auto c = st_.lock();
  if (auto err = ensureHotMemory(c); !err.ok()) return fail(err);
  static const std::string sql = fmt::format(
      "SELECT {} FROM mem_hot WHERE project_id = ? AND project_created_at = ? ORDER BY id DESC LIMIT ?", kHotColumns);
  return c.queryAll<HotMemoryNote>(
      sql,
      [](const Row& row) -> Result<HotMemoryNote> {
        HotMemoryNote n;
        std::string ids;
        if (auto e = row.scan(n.id, n.project_id, n.project_created_at, n.session_created_at, n.topic_id, n.topic,
                              n.sid, n.scope, n.author, n.body, n.created_at, ids); !e.ok()) {
          return fail(e);
        }
        // Damaged record_ids text is an error rather than an empty list, which would make a saved
        // note look unsaved.
        auto list = decodeRecordIDs(ids);
        if (!list) return fail(list.error());
        n.record_ids = std::move(*list);
        return n;
      },
      project_id, project_created_at, kHotMemoryListLimit);
}

Error MemHot::AcceptHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at,
                             const std::vector<int64_t>& record_ids) {
  // An empty list would be written as "[]", the unsaved mark, and the note would count as accepted
  // without changing state.
  if (record_ids.empty()) return Error("chưa có bản ghi được lưu");
  std::string ids = nlohmann::json(record_ids).dump();
  auto c = st_.lock();
  // The test for the unsaved mark sits in the UPDATE itself, so of two accepts of one note only
  // the first changes a row. A deleted note, or one of another project life, changes none either
  // and gets the same answer.
  auto r = c.exec(
      "UPDATE mem_hot SET record_ids = ? WHERE id = ? AND project_id = ? AND project_created_at = ? AND record_ids = ?",
      ids, id, project_id, project_created_at, kUnsaved);
  if (!r) return r.error();
  if (r->changes != 1) return Error("ghi nhớ đã thay đổi; đọc lại danh sách");
  return {};
}

Result<std::vector<int64_t>> MemHot::HotMemoryRecordIDs(const store::MemRecord& record) {
  auto c = st_.lock();
  // Finds the rows by content, since the caller's record need not carry an id. Equal records may
  // exist more than once, hence a list; the lowest ids come first and rows with a deletion time
  // are skipped.
  return c.queryAll<int64_t>(
      "SELECT id FROM mem_record WHERE project = ? AND batch = ? AND topic = ? AND prompt = ? AND answer = ? "
      "AND sid = ? AND deleted_at = '' ORDER BY id ASC LIMIT ?",
      scanColumn<int64_t>, record.project, record.batch, record.topic, record.prompt, record.answer, record.sid,
      kHotMemoryRecordMatches);
}

Error MemHot::DeleteHotMemory(int64_t id, std::string_view project_id, std::string_view project_created_at) {
  auto c = st_.lock();
  if (auto err = ensureHotMemory(c); !err.ok()) return err;
  // The project id and creation time must match too, so a note id from another life of the project
  // deletes nothing.
  auto r = c.exec("DELETE FROM mem_hot WHERE id = ? AND project_id = ? AND project_created_at = ?", id, project_id,
                  project_created_at);
  if (!r) return r.error();
  if (r->changes != 1) return ErrNotFound;
  return {};
}

}  // namespace tv::store
