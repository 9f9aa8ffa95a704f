// Opening a large store, warm: a database of about 500 MiB (BENCH_STORE_MB)
// whose bulk is in a table outside the core (project notes of 4 KiB), with
// 5,000 sessions (BENCH_SESSIONS), 200 projects and 500 settings. Times the
// whole Store::Open (medians of BENCH_RUNS, 5) against its two checks taken
// alone on a connection of their own: the quick check of every page, the
// full check of the core tables with their indexes and the count of every
// other table's indexes against their tables; and, once, the full integrity
// check of the whole file, which the open does not run. The open counts the
// indexes on a connection of its own while it runs the quick check. Goal:
// the open costs at most a tenth more than the quick check alone (every page
// read once). Exits 1 when the goal
// is missed. BENCH_DIR keeps the store between runs (it is made once).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store_bench.h"
#include "timing.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

using tv::bench::envInt;
using tv::bench::must;

// Runs every row of `pragma`; false on a failure or a problem it names.
bool runCheck(tv::store::Db& db, const std::string& pragma) {
  auto st = db.prepare(pragma);
  if (!st) return must(st.error(), pragma.c_str());
  bool sound = true;
  tv::Error e = st->each([&](const tv::store::Row& row) {
    if (row.text(0) != "ok") sound = false;
    return tv::Error();
  });
  return must(e, pragma.c_str()) && sound;
}

bool makeStore(const std::string& path, int megabytes, int sessions) {
  {
    auto s = tv::store::Store::Open(path);
    if (!s) return must(s.error(), "create store");
    if (!must((*s)->Close(), "close store")) return false;
  }
  auto db = tv::store::Db::open(tv::store::sqliteFileName(path), true);
  if (!db) return must(db.error(), "open store");
  const std::string t = "'2026-01-01T00:00:00Z'";
  const std::string script = fmt::format(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO projects(name, path, created_at) SELECT 'p' || i, '/work/p' || i, {0} FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
      "INSERT INTO sessions(id, project, agent, cwd, claude_session_id, status, pid, log_path, created_at, updated_at) "
      "SELECT printf('%08d', i), 'p' || (i % 200), 'claude-code', '/work/p' || (i % 200), lower(hex(randomblob(16))), "
      "'exited', 0, '/home/logs/' || i || '.log', {0}, {0} FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO settings(key, value, updated_at) SELECT 'k' || i, hex(randomblob(100)), {0} FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2}) "
      "INSERT INTO project_note(project, body, created_at, updated_at) "
      "SELECT 'p' || (i % 200), hex(randomblob(2048)), {0}, {0} FROM n;"
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
      t, sessions, megabytes * 256);
  if (!must(db->execScript(script), "fill store")) return false;
  return must(db->close(), "close store");
}

}  // namespace

int main() {
  const int megabytes = envInt("BENCH_STORE_MB", 500), sessions = envInt("BENCH_SESSIONS", 5000);
  const int runs = envInt("BENCH_RUNS", 5);
  const char* kept = std::getenv("BENCH_DIR");
  const std::string dir = kept && *kept ? std::string(kept)
                                        : (fs::temp_directory_path() / ("tv-bench-store-open-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const std::string path = dir + "/tellvane.db";
  if (!fs::exists(path) && !makeStore(path, megabytes, sessions)) return 2;
  std::printf("store: %.1f MiB, %d sessions\n", static_cast<double>(fs::file_size(path)) / (1 << 20), sessions);

  std::vector<double> open_ms, quick_ms, core_ms, index_ms;
  for (int i = 0; i < runs + 1; ++i) {  // the first run warms the page cache
    bool ok = true;
    double o = tv::bench::timeMs([&] {
      auto s = tv::store::Store::Open(path);
      ok = s && (*s)->Close().ok();
      if (!s) must(s.error(), "open");
    });
    auto db = tv::store::Db::open(tv::store::sqliteFileName(path), true);
    if (!ok || !db) return 2;
    double q = tv::bench::timeMs([&] { ok = runCheck(*db, "PRAGMA quick_check(8)"); });
    double c = tv::bench::timeMs([&] {
      for (const char* table : {"projects", "sessions", "settings"})
        ok = runCheck(*db, fmt::format("PRAGMA integrity_check(\"{}\")", table)) && ok;
    });
    double x = tv::bench::timeMs([&] {
      auto found = tv::store::indexCountProblems(*db);
      ok = (found && found->empty()) && ok;
      if (!found) must(found.error(), "index count");
    });
    (void)db->close();
    if (!ok) return 2;
    if (i == 0) continue;
    open_ms.push_back(o);
    quick_ms.push_back(q);
    core_ms.push_back(c);
    index_ms.push_back(x);
  }
  double full = 0;
  {
    auto db = tv::store::Db::open(tv::store::sqliteFileName(path), true);
    if (!db) return 2;
    full = tv::bench::timeMs([&] { (void)runCheck(*db, "PRAGMA integrity_check"); });
    (void)db->close();
  }
  const double open = tv::bench::medianMs(open_ms), quick = tv::bench::medianMs(quick_ms),
               core = tv::bench::medianMs(core_ms), index = tv::bench::medianMs(index_ms);
  std::printf("open %.1f ms; quick check %.1f ms; core tables' check %.2f ms (%.1f%% of the open); "
              "index count %.2f ms (%.1f%% of the open); full integrity check %.1f ms\n",
              open, quick, core, 100 * core / open, index, 100 * index / open, full);
  if (!kept || !*kept) fs::remove_all(dir);
  const bool met = open <= quick * 1.1;
  std::printf("goal (open <= the quick check alone + 10%%): %s\n", met ? "met" : "MISSED");
  return met ? 0 : 1;
}
