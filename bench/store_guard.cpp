// The store's file guard per commit: small write transactions (one row of
// about 200 bytes each, the shape of most of the daemon's writes) on a
// database with the guard installed, as the store has it (its commit and WAL
// hooks, its settle after every operation, its own checkpoints), against the
// same on a database without it (SQLite's automatic checkpoint), both in WAL
// mode with synchronous=NORMAL. Batches of BENCH_COMMITS (2,000) commits
// alternate between the two, BENCH_RUNS (15) of each; the medians of the
// microseconds per commit are printed, and the median of each pair's
// difference. Goal: the guard adds at most 3% or 2 µs per commit, whichever
// is more (while nothing touches the file its work is one non-blocking read
// of its watch; the rest of a commit locks, writes the log and unlocks).
// Exits 1 when the goal is missed.
// BENCH_DIR holds the two databases (a temporary folder by default).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store_bench.h"
#include "timing.h"
#include "store/fileguard.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

using tv::bench::envInt;
using tv::bench::must;

struct Bench {
  tv::store::Db db;
  std::unique_ptr<tv::store::FileGuard> guard;  // after db: goes once the connection is closed
  int next = 0;

  ~Bench() {
    if (guard) guard->uninstall(db.handle());
    (void)db.close();
  }

  // `commits` transactions of one row; the microseconds per commit.
  double run(int commits) {
    const std::string value(200, 'v');
    const double ms = tv::bench::timeMs([&] {
      for (int i = 0; i < commits; ++i) {
        auto st = db.cached("INSERT INTO t(k, v) VALUES(?, ?)");
        if (!st || !must(st->bindInt64(1, next++), "bind") || !must(st->bindText(2, value), "bind")) std::exit(2);
        if (auto r = st->next(); !r) {
          must(r.error(), "insert");
          std::exit(2);
        }
        if (guard) guard->settle(db);
      }
    });
    return ms * 1000.0 / commits;
  }
};

std::unique_ptr<Bench> openBench(const std::string& path, bool guarded) {
  auto b = std::make_unique<Bench>();
  auto db = tv::store::Db::open(tv::store::sqliteFileName(path), true);
  if (!db) {
    must(db.error(), "open");
    std::exit(2);
  }
  b->db = std::move(*db);
  if (!must(b->db.execScript("PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                             "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)"),
            "prepare"))
    std::exit(2);
  if (guarded) {
    auto g = tv::store::FileGuard::open(path);
    if (!g) {
      must(g.error(), "guard");
      std::exit(2);
    }
    b->guard = std::move(*g);
    if (!must(b->guard->install(b->db), "install guard")) std::exit(2);
  }
  return b;
}

}  // namespace

int main() {
  const int commits = envInt("BENCH_COMMITS", 2000);
  const int runs = envInt("BENCH_RUNS", 15);
  std::string dir;
  if (const char* d = std::getenv("BENCH_DIR"); d && *d) {
    dir = d;
    fs::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/tellvane-bench-guard-XXXXXX";
    if (!::mkdtemp(tmpl)) return 2;
    dir = tmpl;
  }
  for (const char* name : {"guarded.db", "plain.db"})
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(dir) / (std::string(name) + suffix));
  auto guarded = openBench((fs::path(dir) / "guarded.db").string(), true);
  auto plain = openBench((fs::path(dir) / "plain.db").string(), false);
  // One warming batch each.
  (void)guarded->run(commits);
  (void)plain->run(commits);
  std::vector<double> with, without, extra;
  for (int i = 0; i < runs; ++i) {
    // Each goes first in every other pair.
    if (i % 2 == 0) {
      with.push_back(guarded->run(commits));
      without.push_back(plain->run(commits));
    } else {
      without.push_back(plain->run(commits));
      with.push_back(guarded->run(commits));
    }
    extra.push_back(with.back() - without.back());
  }
  // Pair by pair: the machine's speed drifts less within a pair.
  const double g = tv::bench::medianMs(with), p = tv::bench::medianMs(without), cost = tv::bench::medianMs(extra);
  const double allowed = std::max(p * 0.03, 2.0);
  std::printf("commits per batch %d, batches %d\n", commits, runs);
  std::printf("with the guard    %.2f us per commit (median)\n", g);
  std::printf("without the guard %.2f us per commit (median)\n", p);
  std::printf("the guard's cost  %.2f us per commit (median of the pairs' differences; goal: at most %.2f)\n", cost,
              allowed);
  guarded.reset();
  plain.reset();
  if (!std::getenv("BENCH_DIR")) fs::remove_all(dir);
  if (cost > allowed) {
    std::printf("goal missed\n");
    return 1;
  }
  std::printf("goal met\n");
  return 0;
}
