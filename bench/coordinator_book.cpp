// An assignment and a worker's report on a coordinator book near its 4 MiB
// cap (tasks with full-size requests, results and evidence), each as the
// hook door does it under coordinatorMu: read the book, check the
// references against the store, change it, save it (which reads the stored
// book again for the office events and writes book and events in one
// transaction). The floor is two parses and one serialisation of the same
// document plus one settings write. Prints the medians of BENCH_ITERATIONS
// (30) runs; exits 1 when either costs more than 1.5 times the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.h"

#include "coord/book.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

using tv::bench::medianMs;
using tv::bench::timeMs;

void check(const tv::Error& e, const char* what) {
  if (!e.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(2);
  }
}

}  // namespace

int main() {
  using namespace tv;
  const char* it = std::getenv("BENCH_ITERATIONS");
  const int iterations = it && *it ? std::atoi(it) : 30;
  fs::path dir = fs::temp_directory_path() / fmt::format("tv-bench-coord-{}", ::getpid());
  fs::create_directories(dir);
  auto st = store::Store::Open((dir / "tellvane.db").string());
  if (!st) return 2;
  store::Store& s = **st;
  const Time created = Time::fromUnix(1760000000);
  for (const char* id : {"1001", "1002"}) {
    store::Session row;
    row.id = id;
    row.project = "demo";
    row.agent = "claude-code";
    row.cwd = "/work";
    row.status = "idle";
    row.created_at = created;
    row.updated_at = created;
    check(store::Sessions(s).AddSession(row), "add session");
  }
  coord::Coordinators coords(s);
  coord::CoordinatorConfig cfg;
  cfg.session = {"1001", "coord", "claude-code", "demo", "/work", created};
  cfg.revision = 1;
  cfg.enabled = cfg.assign = true;
  cfg.overdue_minutes = 30;
  cfg.managed = {{"1002", "worker", "claude-code", "demo", "/work", created}};
  coord::CoordinatorBook book;
  book.configs.push_back(cfg);
  coord::CoordinatorTask t;
  t.key = "k";
  t.manager = cfg.session;
  t.target = cfg.managed[0];
  t.title = std::string(240, 't');
  t.request = std::string(12000, 'r');
  t.result = std::string(12000, 's');
  t.evidence = std::string(12000, 'e');
  t.state = "done";
  t.revision = 3;
  t.created = t.updated = created;
  for (int i = 0; ipc::encode(book).size() < (4u << 20) - 80000; ++i) {
    t.id = fmt::format("C-{:024x}", i);
    t.key = fmt::format("k{}", i);
    book.tasks.push_back(t);
  }
  book.tasks.back().state = "working";
  const std::string working_id = book.tasks.back().id;
  const std::string doc = ipc::encode(book);
  check(store::Settings(s).SetSetting(coord::kCoordinatorsKey, doc), "seed");
  std::printf("book: %zu tasks, %zu bytes\n", book.tasks.size(), doc.size());

  std::vector<double> floor, assign, report;
  for (int i = 0; i < iterations; ++i) {
    floor.push_back(timeMs([&] {
      auto a = ipc::decode<coord::CoordinatorBook>(doc);
      auto b = ipc::decode<coord::CoordinatorBook>(doc);
      if (!a || !b) std::exit(2);
      check(store::Settings(s).SetSetting("bench.floor", ipc::encode(*a)), "floor write");
    }));
    assign.push_back(timeMs([&] {
      std::lock_guard<std::mutex> lock(coords.mu());
      auto b = coords.readCoordinators();
      if (!b) std::exit(2);
      const coord::CoordinatorConfig* role = coords.coordinatorConfigFor(*b, "1001");
      if (!role || !coords.coordinatorValid(role->managed[0])) std::exit(2);
      for (const coord::CoordinatorTask& task : b->tasks)
        if (task.key == "new" && coords.coordinatorValid(task.manager)) std::exit(2);
      auto row = store::Sessions(s).Session("1002");
      if (!row) std::exit(2);
      coord::CoordinatorTask n = b->tasks.front();
      n.id = fmt::format("C-{:024x}", 1000000 + i);
      n.key = "new";
      n.target = coord::coordinatorRefOf(*row);
      n.state = "queued";
      n.result.clear();
      n.evidence.clear();
      b->tasks.push_back(n);
      check(coords.saveCoordinators(*b), "assign save");
    }));
    check(store::Settings(s).SetSetting(coord::kCoordinatorsKey, doc), "restore");
    report.push_back(timeMs([&] {
      std::lock_guard<std::mutex> lock(coords.mu());
      auto b = coords.readCoordinators();
      if (!b) std::exit(2);
      for (coord::CoordinatorTask& task : b->tasks)
        if (task.id == working_id) {
          if (!coords.coordinatorValid(task.target)) std::exit(2);
          task.state = "waiting";
          task.note = fmt::format("chờ {}", i);
          ++task.revision;
          task.updated = Time::now().utc();
        }
      check(coords.saveCoordinators(*b), "report save");
    }));
  }
  const double f = medianMs(floor), a = medianMs(assign), r = medianMs(report);
  std::printf("floor %.2f ms, assign %.2f ms (%.2f x), report %.2f ms (%.2f x)\n", f, a,
              a / f, r, r / f);
  (void)(*st)->Close();
  fs::remove_all(dir);
  return a > 1.5 * f || r > 1.5 * f ? 1 : 0;
}
