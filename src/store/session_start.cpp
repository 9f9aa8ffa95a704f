/*
 * Records and reads back the start time of each session's process, kept in one nullable column of
 * the sessions table. The write is tied to the pid, so the row must already carry that pid; the
 * read returns a map from session id to time, without the sessions that have none.
 */
#include "store/session_start.h"

#include <fmt/format.h>

#include "store/sessions.h"
#include "store/store.h"

namespace tv::store {

Error Sessions::SetSessionProcessStart(std::string_view id, int64_t pid, const Time& started) {
  auto c = st_.lock();
  static const std::string sql =
      fmt::format("UPDATE sessions SET {} = ? WHERE id = ? AND pid = ?", kSessionProcessStartColumn);
  auto r = c.exec(sql, ts(started), id, pid);
  if (!r) return wrap(r.error(), "set session process start {}", id);
  // Zero changes covers two cases alike: no such session, or a row that by now holds another pid,
  // whose process must not get this start time.
  if (r->changes == 0) return wrap(ErrNotFound, "session {} with pid {}", id, pid);
  return {};
}

Result<std::map<std::string, Time, std::less<>>> Sessions::SessionProcessStarts() {
  auto c = st_.lock();
  static const std::string sql = fmt::format("SELECT id, {0} FROM sessions WHERE {0} IS NOT NULL",
                                             kSessionProcessStartColumn);
  auto st = c.query(sql);
  if (!st) return fail(wrap(st.error(), "select session process starts"));
  auto rows = st->all<std::pair<std::string, Time>>([](const Row& row) -> Result<std::pair<std::string, Time>> {
    std::string id, text;
    if (auto e = row.scan(id, text); !e.ok()) return fail(e);
    auto t = parseTime(text);
    // One unreadable time fails the whole call, so a caller gets a complete map or an error, not a
    // partial map.
    if (!t) return fail(wrap(t.error(), "parse {} of session {}", kSessionProcessStartColumn, id));
    return std::pair{std::move(id), *t};
  });
  if (!rows) return fail(rows.error());
  std::map<std::string, Time, std::less<>> out;
  for (auto& [id, t] : *rows) out.emplace(std::move(id), t);
  return out;
}

}  // namespace tv::store
