/*
 * Appends lines to a conversation's history and reads back the newest ones. AddZaloHistory prunes
 * the thread right after its insert, so the table stays bounded without a separate cleanup.
 * ZaloHistoryFor reads in the order by which the pruning keeps lines, and both trim the ids first,
 * so that what one writes the other finds.
 */
#include "store/zalo_history.h"

#include <algorithm>

#include "base/text.h"
#include "store/store.h"
#include "store/zalo_common.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<store::ZaloHistory>() {
  using R = store::ZaloHistory;
  // Fields marked kOmitEmpty are left out of the record when empty; a reader has to take a missing
  // one as empty.
  static const RecordDesc d("ZaloHistory",
                            {field<&R::account_id>("account_id", kOmitEmpty), field<&R::thread_id>("thread_id"),
                             field<&R::source_msg_id>("source_msg_id", kOmitEmpty), field<&R::role>("role"),
                             field<&R::who>("who", kOmitEmpty), field<&R::text>("text"),
                             field<&R::created_at>("created_at")});
  return d;
}

}  // namespace tv::ipc

namespace tv::store {

Error ZaloHistories::AddZaloHistory(const ZaloHistory& line) {
  std::string text = trimmed(line.text);
  // A blank text is accepted before the thread and role are looked at, so it succeeds even when
  // those are invalid.
  if (text.empty()) return {};
  std::string thread = trimmed(line.thread_id);
  if (thread.empty()) return Error("zalo history: thread_id rỗng");
  std::string role = trimmed(line.role);
  if (role != "user" && role != "bot") return errorf("zalo history: role {} không hợp lệ", quote(line.role));
  // Only the thread is required. An empty account is stored as it is and forms a key of its own
  // with the thread.
  std::string account = trimmed(line.account_id), source = trimmed(line.source_msg_id);
  text = limitRunes(text, 600);
  Time at = line.created_at.isZero() ? Time::now() : line.created_at;

  auto c = st_.lock();
  // A source message already recorded in this thread is ignored by the
  // unique partial index; lines without a source id are always added.
  auto r = c.exec(
      "INSERT OR IGNORE INTO zalo_history(account_id, thread_id, source_msg_id, role, who, text, created_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?)",
      account, thread, source, role, trimmed(line.who), text, ts(at));
  if (!r) return wrap(r.error(), "add zalo history for {}", thread);
  // Equal times are decided by the higher id. The 201st line pushes out the one with the oldest
  // created_at, which is the new line itself if it carries an older time than the rest.
  r = c.exec(
      "DELETE FROM zalo_history WHERE account_id = ?1 AND thread_id = ?2 AND id NOT IN (SELECT id FROM zalo_history "
      "WHERE account_id = ?1 AND thread_id = ?2 ORDER BY created_at DESC, id DESC LIMIT ?3)",
      account, thread, kZaloHistoryKeep);
  if (!r) return wrap(r.error(), "prune zalo history for {}", thread);
  return {};
}

Result<std::vector<ZaloHistory>> ZaloHistories::ZaloHistoryFor(std::string_view account_id, std::string_view thread_id,
                                                       int64_t lines) {
  std::string account = trimmed(account_id), thread = trimmed(thread_id);
  if (thread.empty() || lines <= 0) return std::vector<ZaloHistory>();
  auto c = st_.lock();
  std::string phrase = fmt::format("read zalo history for {}", thread);
  auto rows = collectRows<ZaloHistory>(
      c.query("SELECT account_id, thread_id, source_msg_id, role, who, text, created_at FROM zalo_history "
              "WHERE account_id = ? AND thread_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
              account, thread, lines),
      phrase, phrase, [](const Row& row) -> Result<ZaloHistory> {
        ZaloHistory h;
        std::string at;
        if (auto e = row.scan(h.account_id, h.thread_id, h.source_msg_id, h.role, h.who, h.text, at); !e.ok()) {
          return fail(wrap(e, "scan zalo history"));
        }
        // An unreadable time becomes the zero time, so one bad stamp does not cost the caller the
        // whole history.
        h.created_at = parseTimeOrZero(at);
        return h;
      });
  if (rows) std::reverse(rows->begin(), rows->end());
  return rows;
}

}  // namespace tv::store
