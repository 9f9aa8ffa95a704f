// Repairs of rows written by older versions, run at every open. Each touches
// only rows that still need it.
#include <vector>

#include "store/mem_fold.h"
#include "store/store.h"

namespace tv::store {

Error Store::backfillMemRecordProject() {
  auto c = lock();
  auto r = c.exec(
      "UPDATE mem_record SET project = COALESCE((SELECT s.project FROM sessions s WHERE s.id = mem_record.sid), '') "
      "WHERE project = '' AND sid <> ''");
  if (!r) return wrap(r.error(), "backfill mem_record.project");
  return {};
}

Error Store::backfillMemSearchText() {
  struct Pending {
    int64_t id = 0;
    std::string topic, prompt, answer, tags;
  };
  auto c = lock();
  std::vector<Pending> rows;
  {
    auto st = c.query("SELECT id, topic, prompt, answer, tags FROM mem_record WHERE search_text = ''");
    if (!st) return wrap(st.error(), "đọc bản ghi cần lấp search_text");
    // The cursor is read whole and closed before the first write.
    auto pending = st->all<Pending>(
        [](const Row& row) -> Result<Pending> {
          Pending p;
          if (auto err = row.scan(p.id, p.topic, p.prompt, p.answer, p.tags); !err.ok()) {
            return fail(wrap(err, "scan bản ghi cần lấp"));
          }
          return p;
        },
        "đọc bản ghi cần lấp");
    if (!pending) return pending.error();
    rows = std::move(*pending);
  }
  if (rows.empty()) return {};
  auto tx = c.beginWrite();
  if (!tx) return wrap(tx.error(), "lấp search_text");
  for (const auto& p : rows) {
    auto r = tx->exec("UPDATE mem_record SET search_text = ? WHERE id = ?",
                      memSearchText(p.topic, p.prompt, p.answer, p.tags), p.id);
    if (!r) return wrap(r.error(), "lấp search_text cho #{}", p.id);
  }
  return tx->commit();
}

Error Store::clearLegacyWindowsInterruptExitCodes() {
  auto c = lock();
  // 3221225786 is 0xC000013A, STATUS_CONTROL_C_EXIT: a process ended by Ctrl+C.
  auto r = c.exec("UPDATE sessions SET exit_code = NULL WHERE exit_code = ?", int64_t{3221225786});
  if (!r) return wrap(r.error(), "clear legacy Windows interrupt exit codes");
  return {};
}

}  // namespace tv::store
