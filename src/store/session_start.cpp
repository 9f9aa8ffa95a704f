#include "store/session_start.h"

#include <fmt/format.h>

#include "store/store.h"

namespace tv::store {

Error Store::SetSessionProcessStart(std::string_view id, int64_t pid, const Time& started) {
  auto c = lock();
  static const std::string sql =
      fmt::format("UPDATE sessions SET {} = ? WHERE id = ? AND pid = ?", kSessionProcessStartColumn);
  auto r = c.exec(sql, ts(started), id, pid);
  if (!r) return wrap(r.error(), "set session process start {}", id);
  if (r->changes == 0) return wrap(ErrNotFound, "session {} with pid {}", id, pid);
  return {};
}

Result<std::map<std::string, Time, std::less<>>> Store::SessionProcessStarts() {
  auto c = lock();
  static const std::string sql = fmt::format("SELECT id, {0} FROM sessions WHERE {0} IS NOT NULL",
                                             kSessionProcessStartColumn);
  auto st = c.query(sql);
  if (!st) return fail(wrap(st.error(), "select session process starts"));
  std::map<std::string, Time, std::less<>> out;
  auto err = st->each([&](const Row& row) -> Error {
    std::string id, text;
    if (auto e = row.scan(id, text); !e.ok()) return e;
    auto t = parseTime(text);
    if (!t) return wrap(t.error(), "parse {} of session {}", kSessionProcessStartColumn, id);
    out.emplace(std::move(id), *t);
    return {};
  });
  if (!err.ok()) return fail(err);
  return out;
}

}  // namespace tv::store
