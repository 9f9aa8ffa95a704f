/*
 * Creates, lists, edits, deletes and counts the rows of project_note. Create and update run their
 * input through one shared check before a transaction opens, then write the row and read it back
 * in the same write transaction, so the caller gets what the table holds. Update, delete and the
 * read-back match on id and project together, so an id that belongs to another project is reported
 * as not found.
 */
#include "store/project_notes.h"

#include "base/text.h"
#include "store/store.h"

namespace tv::ipc {
template <>
const RecordDesc& describe<store::ProjectNote>() {
  using R = store::ProjectNote;
  static const RecordDesc d("ProjectNote", {
                                               field<&R::id>("id"),
                                               field<&R::project>("project"),
                                               field<&R::body>("body"),
                                               field<&R::created_at>("created_at"),
                                               field<&R::updated_at>("updated_at"),
                                           });
  return d;
}
}  // namespace tv::ipc

namespace tv::store {

namespace {

struct NoteInput {
  std::string project;
  std::string body;
};

// Length is measured after trimming and in code points: 12000 letters with spaces around them
// pass, 12001 fail. The project is checked first, so a call with both values blank reports the
// project.
Result<NoteInput> normalizeProjectNote(std::string_view project, std::string_view body) {
  NoteInput in{std::string(trimSpace(project)), std::string(trimSpace(body))};
  if (in.project.empty()) return fail(Error("project note requires a project"));
  if (in.body.empty()) return fail(Error("project note requires text"));
  if (runeCount(in.body) > kMaxProjectNoteRunes)
    return fail(errorf("project note is longer than {} characters", kMaxProjectNoteRunes));
  return in;
}

Time nowIfZero(const Time& at) { return at.isZero() ? Time::now() : at; }

// Reads columns by position, in the order of kNoteColumns; a change to one needs the same change
// in the other. Both times are stored as text, and one that does not parse fails the whole row.
Result<ProjectNote> scanNote(const Row& row) {
  ProjectNote n;
  std::string created, updated;
  if (Error e = row.scan(n.id, n.project, n.body, created, updated); !e.ok()) return fail(e);
  auto c = parseTime(created);
  if (!c) return fail(wrap(c.error(), "parse project note created_at"));
  auto u = parseTime(updated);
  if (!u) return fail(wrap(u.error(), "parse project note updated_at"));
  n.created_at = c->utc();
  n.updated_at = u->utc();
  return n;
}

constexpr std::string_view kNoteColumns = "id, project, body, created_at, updated_at";

// Turns the SQL layer's ErrNoRows into ErrNotFound, so that callers test for a missing note in one
// way; other read errors keep their own cause.
Result<ProjectNote> projectNote(Sql& db, const std::string& project, int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM project_note WHERE id = ? AND project = ?", kNoteColumns);
  auto st = db.queryRow(sql, id, project);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "project note {}", id));
    return fail(wrap(st.error(), "read project note {}", id));
  }
  return scanNote(st->row());
}

}  // namespace

Result<ProjectNote> CreateProjectNote(Store& s, std::string_view project, std::string_view body, Time at) {
  auto in = normalizeProjectNote(project, body);
  if (!in) return fail(in.error());
  // One text serves both columns, so a new note has equal created_at and updated_at.
  std::string when = ts(nowIfZero(at));
  // Placeholder that the step overwrites; it is returned only after writeTx has reported success.
  Result<ProjectNote> out = fail(Error());
  Error err = s.writeTx([&](Tx& tx) -> Error {
    auto r = tx.exec("INSERT INTO project_note(project, body, created_at, updated_at) VALUES(?, ?, ?, ?)",
                     in->project, in->body, when, when);
    if (!r) return wrap(r.error(), "create project note");
    // Update and delete treat ids below 1 as missing, so a note with such an id could not be
    // reached again.
    if (r->last_insert_id <= 0) return Error("read created project note id: no row id");
    out = projectNote(tx, in->project, r->last_insert_id);
    return out ? Error() : out.error();
  });
  if (!err.ok()) return fail(err);
  return out;
}

Result<std::vector<ProjectNote>> ProjectNotes(Store& s, std::string_view project, int64_t limit) {
  std::string name(trimSpace(project));
  if (name.empty()) return fail(Error("list project notes requires a project"));
  // 0, -5 and 500 all become 100, while 20 stays. SQLite reads a negative LIMIT as no limit, so
  // the value must be bounded before it is bound.
  if (limit < 1 || limit > kMaxProjectNotesListed) limit = kMaxProjectNotesListed;
  std::vector<ProjectNote> notes;
  Error err = s.readTx([&](Tx& tx) -> Error {
    static const std::string sql = fmt::format(
        "SELECT {} FROM project_note WHERE project = ? ORDER BY updated_at DESC, id DESC LIMIT ?", kNoteColumns);
    auto st = tx.query(sql, name, limit);
    if (!st) return wrap(st.error(), "list project notes");
    auto rows = st->all<ProjectNote>(
        [](const Row& row) -> Result<ProjectNote> {
          auto n = scanNote(row);
          if (!n) return fail(wrap(n.error(), "scan project note"));
          return n;
        },
        "iterate project notes");
    if (!rows) return rows.error();
    notes = std::move(*rows);
    return Error();
  });
  if (!err.ok()) return fail(err);
  return notes;
}

Result<ProjectNote> UpdateProjectNote(Store& s, std::string_view project, int64_t id, std::string_view body,
                                      Time at) {
  auto in = normalizeProjectNote(project, body);
  if (!in) return fail(in.error());
  // Comes after the input check: id 0 with a blank body reports the body, not a missing note.
  if (id < 1) return fail(ErrNotFound);
  std::string when = ts(nowIfZero(at));
  Result<ProjectNote> out = fail(Error());
  Error err = s.writeTx([&](Tx& tx) -> Error {
    auto r = tx.exec("UPDATE project_note SET body = ?, updated_at = ? WHERE id = ? AND project = ?", in->body, when,
                     id, in->project);
    if (!r) return wrap(r.error(), "update project note {}", id);
    // SQLite counts matched rows, not altered values, so saving the same text again is not
    // mistaken for a missing note.
    if (r->changes == 0) return wrap(ErrNotFound, "project note {}", id);
    out = projectNote(tx, in->project, id);
    return out ? Error() : out.error();
  });
  if (!err.ok()) return fail(err);
  return out;
}

Error DeleteProjectNote(Store& s, std::string_view project, int64_t id) {
  std::string name(trimSpace(project));
  // Unlike create, update and list, a blank project gets no message of its own here; it counts as
  // a missing note.
  if (name.empty() || id < 1) return ErrNotFound;
  return s.writeTx([&](Tx& tx) -> Error {
    auto r = tx.exec("DELETE FROM project_note WHERE id = ? AND project = ?", id, name);
    if (!r) return wrap(r.error(), "delete project note {}", id);
    if (r->changes == 0) return wrap(ErrNotFound, "project note {}", id);
    return Error();
  });
}

// A blank name is not refused; the query then runs with the empty string. The error text shows the
// name as passed, before trimming.
Result<int64_t> CountProjectNotes(Store& s, std::string_view project) {
  std::string name(trimSpace(project));
  int64_t n = 0;
  Error err = s.readTx([&](Tx& tx) -> Error {
    auto st = tx.queryRow("SELECT COUNT(*) FROM project_note WHERE project = ?", name);
    return st ? st->scan(n) : st.error();
  });
  if (!err.ok()) return fail(wrap(err, "count project notes in project {}", project));
  return n;
}

}  // namespace tv::store
