/*
 * Stores a text snapshot per project and topic, and keeps the history of snapshots, topic trees
 * and memory configuration as they are replaced. A save runs in one write transaction: the
 * previous value goes to mem_version, the new one is written, older versions are pruned, and the
 * commit comes last. Versions are grouped by project, kind and subject, and the same three values
 * must be given to read them back. The functions taking a Tx never commit, so a caller can combine
 * them with its own steps.
 */
#include "store/mem_snapshots.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/store.h"

namespace tv::store {

// The table name is formatted into the SQL because an identifier cannot be bound as a parameter,
// so callers must pass a fixed name, as those below do. `label` only serves the error texts.
Error moveProjectRowsTx(Tx& tx, std::string_view table, std::string_view label, std::string_view old_name,
                        std::string_view new_name) {
  // Clearing the destination first would drop the rows being moved.
  if (old_name == new_name) return {};
  // Rows under the new name are removed first because moved ones could collide with them, for
  // instance on mem_snap's unique pair of project and topic_id. Whatever was stored under that
  // name is lost.
  auto clear = tx.exec(fmt::format("DELETE FROM {} WHERE project = ?", table), new_name);
  if (!clear) return wrap(clear.error(), "clear {} at new project name", label);
  auto move = tx.exec(fmt::format("UPDATE {} SET project = ? WHERE project = ?", table), new_name, old_name);
  if (!move) return wrap(move.error(), "rename {} project", label);
  return {};
}

// Takes the table name under the same condition as moveProjectRowsTx. The project name is compared
// exactly as passed, without trimming.
Error deleteProjectRowsTx(Tx& tx, std::string_view table, std::string_view label, std::string_view name) {
  auto r = tx.exec(fmt::format("DELETE FROM {} WHERE project = ?", table), name);
  if (!r) return wrap(r.error(), "delete {} for project", label);
  return {};
}

// A blank project gives the shared key, and " web " gives "mem.topics:web". projectMemTopicsTx
// reads these same keys, so both must change together.
std::string memTopicsKey(std::string_view project) {
  auto p = trimSpace(project);
  if (p.empty()) return "mem.topics";
  return "mem.topics:" + std::string(p);
}

Error pushMemVersionTx(Tx& tx, std::string_view kind, std::string_view project, std::string_view subject,
                       std::string_view body) {
  // A blank previous value is not worth a version, so replacing an empty setting adds no entry to
  // the history.
  if (trimSpace(body).empty()) return {};
  auto r = tx.exec("INSERT INTO mem_version(project, kind, subject, body, at) VALUES(?, ?, ?, ?, ?)", project, kind,
                   subject, body, ts(Time::now()));
  if (!r) return wrap(r.error(), "push mem version {}", kind);
  return {};
}

// Keeps the kMemVersionKeep highest ids of one history and deletes the rest. If the limit were 3,
// ids 4, 7, 9 and 12 would lose 4. The outer and inner conditions must name the same project, kind
// and subject, or the rows of other histories would be deleted. Numbered parameters let each value
// be bound once and used twice.
Error pruneMemVersionTx(Tx& tx, std::string_view kind, std::string_view project, std::string_view subject) {
  auto r = tx.exec(
      "DELETE FROM mem_version WHERE project = ?1 AND kind = ?2 AND subject = ?3 AND id NOT IN ("
      "SELECT id FROM mem_version WHERE project = ?1 AND kind = ?2 AND subject = ?3 ORDER BY id DESC LIMIT ?4)",
      project, kind, subject, kMemVersionKeep);
  if (!r) return wrap(r.error(), "prune mem version {}", kind);
  return {};
}

// A history already stored under the new name is replaced, not merged.
Error renameMemVersionProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name) {
  return moveProjectRowsTx(tx, "mem_version", "mem version", old_name, new_name);
}

Error deleteMemVersionProjectTx(Tx& tx, std::string_view name) {
  return deleteProjectRowsTx(tx, "mem_version", "mem version", name);
}

Error renameMemSnapProjectTx(Tx& tx, std::string_view old_name, std::string_view new_name) {
  return moveProjectRowsTx(tx, "mem_snap", "mem snap", old_name, new_name);
}

Error deleteMemSnapProjectTx(Tx& tx, std::string_view name) { return deleteProjectRowsTx(tx, "mem_snap", "mem snap", name); }

// ---- snapshots

Result<bool> MemSnapshots::SaveMemSnap(std::string_view project, std::string_view topic_id, std::string_view topic_name,
                                std::string_view body) {
  auto id = trimSpace(topic_id);
  // The id is part of the row's key and also the subject of its versions, so a blank one is
  // refused before any lock is taken.
  if (id.empty()) return fail(Error("snap phải có id nhánh"));
  auto proj = trimSpace(project);
  auto name = trimSpace(topic_name);

  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return fail(wrap(tx.error(), "begin mem snap"));

  // Read inside the write transaction, so the body compared and archived below is the one that is
  // about to be replaced.
  auto cur = tx->queryRow("SELECT body FROM mem_snap WHERE project = ? AND topic_id = ?", proj, id);
  if (cur) {
    std::string current;
    if (auto err = cur->scan(current); !err.ok()) return fail(wrap(err, "read current mem snap"));
    cur = Stmt();  // release the cursor before writing
    // An unchanged body adds no version and keeps its time; only the label follows a renamed
    // topic. The result false tells the caller that the body was already stored. The comparison is
    // exact, so a difference in blanks alone counts as a change.
    if (current == body) {
      auto r = tx->exec("UPDATE mem_snap SET topic_name = ? WHERE project = ? AND topic_id = ?", name, proj, id);
      if (!r) return fail(wrap(r.error(), "update mem snap label"));
      if (auto err = tx->commit(); !err.ok()) return fail(err);
      return false;
    }
    // Must run before the upsert, which overwrites the only other copy of the old body.
    if (auto err = pushMemVersionTx(*tx, kMemVersionSnap, proj, id, current); !err.ok()) return fail(err);
  } else if (!cur.error().is(ErrNoRows)) {
    return fail(wrap(cur.error(), "read current mem snap"));
  }

  // Covers both cases that reach this point: a first snapshot is inserted, and an existing one is
  // updated through the conflict on project and topic_id.
  auto w = tx->exec(
      "INSERT INTO mem_snap(project, topic_id, topic_name, body, at) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(project, topic_id) DO UPDATE SET topic_name = excluded.topic_name, body = excluded.body, "
      "at = excluded.at",
      proj, id, name, body, ts(Time::now()));
  if (!w) return fail(wrap(w.error(), "write mem snap"));
  // Runs after the push so that the version just added counts towards the limit and the oldest one
  // gives way.
  if (auto err = pruneMemVersionTx(*tx, kMemVersionSnap, proj, id); !err.ok()) return fail(err);
  if (auto err = tx->commit(); !err.ok()) return fail(err);
  return true;
}

Result<std::map<std::string, MemSnap>> MemSnapshots::MemSnaps(std::string_view project) {
  auto c = st_.lock();
  auto st = c.query("SELECT topic_id, topic_name, body, at FROM mem_snap WHERE project = ?", trimSpace(project));
  if (!st) return fail(wrap(st.error(), "list mem snaps"));
  auto snaps = st->all<MemSnap>([&](const Row& row) -> Result<MemSnap> {
    MemSnap s;
    std::string at;
    if (auto e = row.scan(s.topic_id, s.topic_name, s.body, at); !e.ok()) return fail(wrap(e, "scan mem snap"));
    s.project = std::string(project);
    s.at = parseTimeOrZero(at);
    return s;
  });
  if (!snaps) return fail(snaps.error());
  // Keyed by topic id rather than by name, since the name is a label that SaveMemSnap may change
  // while the id stays.
  std::map<std::string, MemSnap> out;
  for (auto& s : *snaps) out[s.topic_id] = std::move(s);
  return out;
}

// ---- versioned settings

Error MemSnapshots::saveVersioned(std::string_view kind, std::string_view project, std::string_view subject,
                           std::string_view key, std::string_view value) {
  // Shared path for a value held in the settings table. Unlike SaveMemSnap it does not compare old
  // and new, so saving the same text again also adds a version.
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin {} version", kind);

  auto cur = tx->queryRow("SELECT value FROM settings WHERE key = ?", key);
  if (cur) {
    std::string current;
    if (auto err = cur->scan(current); !err.ok()) return wrap(err, "read current {}", key);
    // Releases the read cursor before the writes, as in SaveMemSnap.
    cur = Stmt();
    // Only an existing setting has something to archive. When the key is missing, the branch for
    // ErrNoRows falls through to the insert.
    if (auto err = pushMemVersionTx(*tx, kind, project, subject, current); !err.ok()) return err;
  } else if (!cur.error().is(ErrNoRows)) {
    return wrap(cur.error(), "read current {}", key);
  }

  auto w = tx->exec(
      "INSERT INTO settings(key, value, updated_at) VALUES(?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, ts(Time::now()));
  if (!w) return wrap(w.error(), "write {}", key);
  if (auto err = pruneMemVersionTx(*tx, kind, project, subject); !err.ok()) return err;
  return tx->commit();
}

// A project has a single tree, so the subject stays empty; project and kind alone identify its
// history.
Error MemSnapshots::SaveMemTopics(std::string_view project, std::string_view tree_json) {
  return saveVersioned(kMemVersionTree, project, "", memTopicsKey(project), tree_json);
}

// The caller supplies the old configuration as one text, because it may span several settings that
// this method does not know. `writes` must use the Tx it receives, so that its changes and the
// archived bundle are committed together or not at all.
Error MemSnapshots::SaveMemConfigBundle(std::string_view previous_bundle, const std::function<Error(Tx&)>& writes) {
  auto c = st_.lock();
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "begin mem config");
  if (auto err = pushMemVersionTx(*tx, kMemVersionConfig, "", "", previous_bundle); !err.ok()) return err;
  // An empty std::function is allowed and just archives the bundle; calling it unchecked would
  // throw.
  if (writes) {
    if (auto err = writes(*tx); !err.ok()) return err;
  }
  if (auto err = pruneMemVersionTx(*tx, kMemVersionConfig, "", ""); !err.ok()) return err;
  return tx->commit();
}

// Lists versions newest first with their sizes only; the text itself is fetched through
// MemVersionBody.
Result<std::vector<MemVersion>> MemSnapshots::MemVersions(std::string_view kind, std::string_view project,
                                                   std::string_view subject) {
  auto c = st_.lock();
  auto st = c.query(
      "SELECT id, project, kind, subject, at, body FROM mem_version "
      "WHERE project = ? AND kind = ? AND subject = ? ORDER BY id DESC",
      project, kind, subject);
  if (!st) return fail(wrap(st.error(), "list mem versions"));
  return st->all<MemVersion>([](const Row& row) -> Result<MemVersion> {
    MemVersion v;
    std::string at, body;
    if (auto e = row.scan(v.id, v.project, v.kind, v.subject, at, body); !e.ok()) {
      return fail(wrap(e, "scan mem version"));
    }
    v.at = parseTimeOrZero(at);
    // With exceptions turned off, text that is not JSON yields a discarded value instead of
    // throwing, which is normal for snapshots. Only a JSON array sets the item count: [1,2] gives
    // 2, while other bodies keep the field's default.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_discarded() && doc.is_array()) v.items = static_cast<int64_t>(doc.size());
    // Counts code points rather than bytes, so "cây" is 3 although it takes 4 bytes in UTF-8 with
    // a precomposed â.
    v.chars = static_cast<int64_t>(runeCount(body));
    return v;
  });
}

// The id alone would identify the row, but the other three must match as well, so an id from
// another project or kind gives ErrNotFound instead of a foreign text.
Result<std::string> MemSnapshots::MemVersionBody(int64_t id, std::string_view kind, std::string_view project,
                                          std::string_view subject) {
  auto c = st_.lock();
  auto st = c.queryRow("SELECT body FROM mem_version WHERE id = ? AND project = ? AND kind = ? AND subject = ?", id,
                       project, kind, subject);
  if (!st) {
    if (st.error().is(ErrNoRows)) return fail(ErrNotFound);
    return fail(wrap(st.error(), "read mem version {}", id));
  }
  std::string body;
  if (auto err = st->scan(body); !err.ok()) return fail(wrap(err, "read mem version {}", id));
  return body;
}

// Counts live records only. A topic whose records are all in the trash is missing from the map
// rather than listed with 0.
Result<std::map<std::string, int64_t>> MemSnapshots::MemTopicsInUse(std::string_view project) {
  auto c = st_.lock();
  auto st = c.query("SELECT topic, COUNT(*) FROM mem_record WHERE project = ? AND deleted_at = '' GROUP BY topic",
                    trimSpace(project));
  if (!st) return fail(wrap(st.error(), "list topics in use"));
  auto rows = st->all<std::pair<std::string, int64_t>>(
      [](const Row& row) -> Result<std::pair<std::string, int64_t>> {
        std::pair<std::string, int64_t> p;
        if (auto e = row.scan(p.first, p.second); !e.ok()) return fail(wrap(e, "scan topic in use"));
        return p;
      });
  if (!rows) return fail(rows.error());
  std::map<std::string, int64_t> out;
  for (auto& [topic, n] : *rows) out[topic] = n;
  return out;
}

}  // namespace tv::store
