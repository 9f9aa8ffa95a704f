/*
 * Inserts, looks up and lists the rows of the projects table, counts what still hangs on a
 * project, and describes a project's records for the codec. Insert, lookup and list share the
 * column list kProjectColumns, and published directories travel as JSON text in one column. The
 * methods that touch the database hold the store's lock from the query until its rows are decoded.
 * The directory encoder and the two sentinels also serve project update and removal.
 */
#include "store/projects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "store/shortid.h"
#include "store/store.h"

namespace tv::ipc {

// Field lists: keys in declaration order, which is the order they are written.

template <>
const RecordDesc& describe<store::PromptTuning>() {
  using R = store::PromptTuning;
  static const RecordDesc d("PromptTuning", {
                                                field<&R::prompt_prefix>("prompt_prefix"),
                                                field<&R::prompt_prefix_on>("prompt_prefix_on"),
                                                field<&R::prompt_suffix>("prompt_suffix"),
                                                field<&R::prompt_suffix_on>("prompt_suffix_on"),
                                                field<&R::remind_every>("remind_every"),
                                                field<&R::smart_remind>("smart_remind"),
                                            });
  return d;
}

template <>
const RecordDesc& describe<store::BrainConfig>() {
  using R = store::BrainConfig;
  static const RecordDesc d("BrainConfig", {
                                               field<&R::brain_root>("brain_root"),
                                               field<&R::brain_mode>("brain_mode"),
                                               field<&R::published_dirs>("published_dirs"),
                                               field<&R::legacy_read_raw>("legacy_read_raw"),
                                           });
  return d;
}

template <>
const RecordDesc& describe<store::Project>() {
  using R = store::Project;
  static const RecordDesc d("Project", {
                                           field<&R::id>("id"),
                                           field<&R::name>("name"),
                                           field<&R::path>("path"),
                                           field<&R::created_at>("created_at"),
                                           embed<&R::brain>(),
                                           embed<&R::tuning>(),
                                       });
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

// RemoveProject attaches these as the cause of a message that carries the row count.
// ErrProjectHasMemory is also what a rename returns when the destination name still has memory
// rows.
const Error ErrProjectHasSessions = Error::sentinel("project still has sessions");
const Error ErrProjectHasMemory = Error::sentinel("project still has memory");

namespace {

// Empty text and JSON null both count as no directories. Anything else must be an array of
// strings: ["a","b"] gives two entries, while ["a",1] is refused as a whole rather than read in
// part.
Result<ipc::StringList> decodePublishedDirs(const std::string& text) {
  if (text.empty()) return ipc::StringList{};
  // The false turns exceptions off, so malformed text comes back as a discarded value, tested on
  // the next line.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail(Error("invalid JSON"));
  if (doc.is_null()) return ipc::StringList{};
  if (!doc.is_array()) return fail(Error("not a JSON array"));
  std::vector<std::string> out;
  out.reserve(doc.size());
  for (const auto& v : doc) {
    if (!v.is_string()) return fail(Error("an element is not a string"));
    out.push_back(v.get<std::string>());
  }
  return ipc::StringList(std::move(out));
}

}  // namespace

// An absent list and an empty one are both stored as [], so the difference between them does not
// survive a round trip.
Result<std::string> encodePublishedDirs(const ipc::StringList& dirs) {
  if (!dirs || dirs->empty()) return std::string("[]");
  // dump() throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    return nlohmann::json(*dirs).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
}

// Reads by position, so the scan arguments must stay in the order of kProjectColumns. The name is
// scanned before the directories and the time are decoded, which lets both of those errors say
// which project is affected.
Result<store::Project> scanProject(const Row& row) {
  store::Project p;
  std::string created, dirs;
  auto& t = p.tuning;
  auto& b = p.brain;
  if (auto err = row.scan(p.id, p.name, p.path, created, t.prompt_prefix, t.prompt_prefix_on, t.prompt_suffix,
                          t.prompt_suffix_on, t.remind_every, t.smart_remind, b.brain_root, b.brain_mode, dirs,
                          b.legacy_read_raw); !err.ok()) {
    return fail(err);
  }
  auto list = decodePublishedDirs(dirs);
  if (!list) return fail(wrap(list.error(), "decode project {} published dirs", p.name));
  b.published_dirs = std::move(*list);
  auto at = parseTime(created);
  if (!at) return fail(wrap(at.error(), "parse project {} created_at", p.name));
  p.created_at = *at;
  return p;
}

// Directories are encoded before the lock is taken, so a list that cannot be encoded fails without
// touching the connection. The project is a by-value copy: an id generated here does not reach the
// caller, who has to read the project back to learn it.
Error Projects::AddProject(store::Project project) {
  auto dirs = encodePublishedDirs(project.brain.published_dirs);
  if (!dirs) return wrap(dirs.error(), "insert project {}", project.name);
  auto c = st_.lock();
  if (project.id.empty()) {
    // The lock is already held, hence the Locked variant. Keeping it until the insert leaves no
    // gap between choosing the id and using it.
    auto id = newProjectIDLocked(c);
    if (!id) return id.error();
    project.id = std::move(*id);
  }
  const auto& t = project.tuning;
  const auto& b = project.brain;
  // Fourteen placeholders for fourteen bound values: four for identity, path and time, six for
  // tuning, four for the brain settings. A new column needs a change here, in the bindings below,
  // in scanProject and in UpdateProject's statement.
  static const std::string sql = fmt::format(
      "INSERT INTO projects({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kProjectColumns);
  // created_at is written as given; a zero time is not replaced by the current one, as it is for
  // notes.
  auto r = c.exec(sql, project.id, project.name, project.path, ts(project.created_at), t.prompt_prefix,
                  t.prompt_prefix_on, t.prompt_suffix, t.prompt_suffix_on, t.remind_every, t.smart_remind,
                  b.brain_root, b.brain_mode, *dirs, b.legacy_read_raw);
  if (!r) return wrap(r.error(), "insert project {}", project.name);
  return {};
}

// The name is bound exactly as passed, without the trimming that the note functions do.
Result<store::Project> Projects::Project(std::string_view name) {
  auto c = st_.lock();
  static const std::string sql = fmt::format("SELECT {} FROM projects WHERE name = ?", kProjectColumns);
  auto st = c.queryRow(sql, name);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(wrap(ErrNotFound, "project {}", name));
    return fail(wrap(st.error(), "select project {}", name));
  }
  auto p = scanProject(st->row());
  if (!p) return fail(wrap(p.error(), "select project {}", name));
  return p;
}

Result<std::vector<store::Project>> Projects::List() {
  auto c = st_.lock();
  // BINARY collation: byte order, upper case before lower case.
  static const std::string sql = fmt::format("SELECT {} FROM projects ORDER BY name ASC", kProjectColumns);
  // The statement is declared after the lock and so is destroyed before it, which keeps the
  // connection held while rows are read.
  auto st = c.query(sql);
  if (!st) return fail(wrap(st.error(), "select projects"));
  return st->all<store::Project>([](const Row& row) -> Result<store::Project> {
    auto p = scanProject(row);
    if (!p) return fail(wrap(p.error(), "scan project"));
    return p;
  });
}

// The number can be out of date once the lock is released, so RemoveProject counts again inside
// its own transaction instead of relying on this one.
Result<int64_t> Projects::CountSessionsInProject(std::string_view name) {
  auto c = st_.lock();
  auto st = c.queryRow("SELECT COUNT(*) FROM sessions WHERE project = ?", name);
  int64_t n = 0;
  Error err = st ? st->scan(n) : st.error();
  if (!err.ok()) return fail(wrap(err, "count sessions in project {}", name));
  return n;
}

// An empty deleted_at marks a live row. With three records, one of them trashed, and two live
// proposals the result is 4. Zero therefore does not mean that no rows are left: trashed ones may
// remain. RemoveProject uses the same sum and the two must stay alike, while the rename check also
// counts trashed proposals.
Result<int64_t> Projects::CountProjectMemory(std::string_view name) {
  auto c = st_.lock();
  auto st = c.queryRow(
      "SELECT (SELECT COUNT(*) FROM mem_record WHERE project = ?1 AND deleted_at = '') + "
      "(SELECT COUNT(*) FROM mem_topic_proposal WHERE project = ?1 AND deleted_at = '')",
      name);
  int64_t n = 0;
  Error err = st ? st->scan(n) : st.error();
  if (!err.ok()) return fail(wrap(err, "count memory in project {}", name));
  return n;
}

}  // namespace tv::store
