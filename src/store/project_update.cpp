#include "store/project_update.h"

#include <array>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/mem_records.h"
#include "store/mem_snapshots.h"
#include "store/projects.h"
#include "store/store.h"

namespace tv::store {

namespace {

using Move = ProjectNameColumn::Move;

// The first nine are the main tables; conflicts, operations and the Zalo
// memory stream follow so that a renamed project keeps its queue, its
// history and its owed memory writes, and a later project taking the old
// name inherits none of them.
constexpr std::array<ProjectNameColumn, 13> kNameColumns = {{
    {"sessions", "project", Move::kRewrite, "sessions"},
    {"runs", "project", Move::kRewrite, "runs"},
    {"scheduler_job", "target_project", Move::kSchedule, "schedules"},
    {"mem_record", "project", Move::kRewrite, "memory"},
    {"mem_version", "project", Move::kReplace, "mem version"},
    {"mem_snap", "project", Move::kReplace, "mem snap"},
    {"mem_seen", "project", Move::kReplace, "mem seen"},
    {"mem_topic_proposal", "project", Move::kRewrite, "memory proposals"},
    {"project_note", "project", Move::kRewrite, "notes"},
    {"mem_conflict", "project", Move::kRewrite, "memory conflicts"},
    {"operation_item", "project", Move::kRewrite, "operations"},
    {"zalo_memory_event", "project", Move::kRewrite, "zalo memory events"},
    {"zalo_memory_job", "project", Move::kRewrite, "zalo memory jobs"},
}};

Result<int64_t> countOne(Tx& tx, std::string_view sql, std::string_view name) {
  auto st = tx.queryRow(sql, name);
  int64_t n = 0;
  Error err = st ? st->scan(n) : st.error();
  if (!err.ok()) return fail(err);
  return n;
}

Error moveName(Tx& tx, const ProjectNameColumn& col, std::string_view old_name, std::string_view new_name) {
  if (col.move == Move::kReplace) {
    if (col.table == "mem_version") return renameMemVersionProjectTx(tx, old_name, new_name);
    if (col.table == "mem_snap") return renameMemSnapProjectTx(tx, old_name, new_name);
    return renameMemSeenProjectTx(tx, old_name, new_name);
  }
  // Table and column are constants of the list above.
  std::string sql = fmt::format("UPDATE {0} SET {1} = ?{2} WHERE {1} = ?", col.table, col.column,
                                col.move == Move::kSchedule ? ", revision = revision + 1" : "");
  auto r = tx.exec(sql, new_name, old_name);
  if (!r) return wrap(r.error(), "update {} of project {}", col.label, old_name);
  return {};
}

}  // namespace

std::span<const ProjectNameColumn> projectNameColumns() { return kNameColumns; }

Error Projects::RemoveProject(std::string_view name) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin delete project {}", name);

  auto sessions = countOne(*tx, "SELECT COUNT(*) FROM sessions WHERE project = ?", name);
  if (!sessions) {
    return wrap(sessions.error(), "count sessions before deleting project {}", name);
  }
  if (*sessions > 0) {
    return Error::withCause(fmt::format("{}: project {} has {} sessions", ErrProjectHasSessions, name, *sessions), ErrProjectHasSessions);
  }
  // Live records plus live proposals, as CountProjectMemory counts them.
  auto memory = countOne(*tx,
                         "SELECT (SELECT COUNT(*) FROM mem_record WHERE project = ?1 AND deleted_at = '') + "
                         "(SELECT COUNT(*) FROM mem_topic_proposal WHERE project = ?1 AND deleted_at = '')",
                         name);
  if (!memory) return wrap(memory.error(), "count memory before deleting project {}", name);
  if (*memory > 0) {
    return Error::withCause(fmt::format("{}: project {} has {} memory rows", ErrProjectHasMemory, name, *memory), ErrProjectHasMemory);
  }

  auto del = tx->exec("DELETE FROM projects WHERE name = ?", name);
  if (!del) return wrap(del.error(), "delete project {}", name);
  if (del->changes == 0) return wrap(ErrNotFound, "project {}", name);

  if (auto err = deleteMemVersionProjectTx(*tx, name); !err.ok()) return err;
  if (auto err = deleteMemSnapProjectTx(*tx, name); !err.ok()) return err;
  if (auto err = deleteMemSeenProjectTx(*tx, name); !err.ok()) return err;
  // Only trashed records are left by the count above.
  if (auto err = deleteMemRecordProjectTx(*tx, name); !err.ok()) return err;
  // Conflicts go with the rest of the memory, else a later project of this
  // name would find them in its queue.
  if (auto r = tx->exec("DELETE FROM mem_conflict WHERE project = ?", name); !r) {
    return wrap(r.error(), "delete memory conflicts of project {}", name);
  }
  // A blank name's key is the shared tree, which belongs to no project.
  if (!trimSpace(name).empty()) {
    if (auto r = tx->exec("DELETE FROM settings WHERE key = ?", memTopicsKey(name)); !r) {
      return wrap(r.error(), "delete topic tree of project {}", name);
    }
  }
  if (auto r = tx->exec("DELETE FROM project_note WHERE project = ?", name); !r) {
    return wrap(r.error(), "delete notes of project {}", name);
  }
  return tx->commit();
}

Error Projects::UpdateProject(std::string_view old_name, const store::Project& project) {
  // A blank name's topic-tree key is the shared tree's: the rename would
  // delete that tree and put the project's in its place.
  if (trimSpace(project.name).empty()) return errorf("update project {}: project name is blank", old_name);
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin update project {}", old_name);

  auto dirs = encodePublishedDirs(project.brain.published_dirs);
  if (!dirs) return wrap(dirs.error(), "update project {}", old_name);
  const auto& t = project.tuning;
  const auto& b = project.brain;
  auto up = tx->exec(
      "UPDATE projects SET name = ?, path = ?, prompt_prefix = ?, prompt_prefix_on = ?, prompt_suffix = ?, "
      "prompt_suffix_on = ?, remind_every = ?, smart_remind = ?, brain_root = ?, brain_mode = ?, published_dirs = ?, "
      "legacy_read_raw = ? WHERE name = ?",
      project.name, project.path, t.prompt_prefix, t.prompt_prefix_on, t.prompt_suffix, t.prompt_suffix_on,
      t.remind_every, t.smart_remind, b.brain_root, b.brain_mode, *dirs, b.legacy_read_raw, old_name);
  if (!up) return wrap(up.error(), "update project {}", old_name);
  if (up->changes == 0) return wrap(ErrNotFound, "project {}", old_name);

  const std::string& new_name = project.name;
  if (new_name == old_name) return tx->commit();

  // Memory left under the new name would silently join the project. Trashed
  // proposals count too: they keep their names taken.
  auto orphans = countOne(*tx,
                          "SELECT (SELECT COUNT(*) FROM mem_record WHERE project = ?1 AND deleted_at = '') + "
                          "(SELECT COUNT(*) FROM mem_topic_proposal WHERE project = ?1)",
                          new_name);
  if (!orphans) {
    return wrap(orphans.error(), "check destination memory for project {}", new_name);
  }
  if (*orphans > 0) {
    return Error::withCause(fmt::format("{}: destination project name {} has {} orphan memory rows",
                 ErrProjectHasMemory, new_name, *orphans), ErrProjectHasMemory);
  }

  for (const auto& col : kNameColumns) {
    if (auto err = moveName(*tx, col, old_name, new_name); !err.ok()) return err;
  }

  // Names that differ only in surrounding white space share one tree key;
  // clearing "the new key" would then delete the project's own tree.
  auto old_key = memTopicsKey(old_name);
  auto new_key = memTopicsKey(new_name);
  if (old_key != new_key) {
    if (auto r = tx->exec("DELETE FROM settings WHERE key = ?", new_key); !r) {
      return wrap(r.error(), "clear stale topic tree for project {}", new_name);
    }
    if (auto r = tx->exec("UPDATE settings SET key = ? WHERE key = ?", new_key, old_key); !r) {
      return wrap(r.error(), "rename topic tree of project {}", old_name);
    }
  }
  return tx->commit();
}

}  // namespace tv::store
