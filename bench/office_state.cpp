// GET /office/state over 600 stored sessions, a coordinator book near its
// 4 MiB cap and a full office journal of 1024 fresh events, with a cursor
// that reads the newest page. The floor is the same store reads (sessions,
// projects, the Zalo rules, the book, one journal page and the epoch), one
// parse of the book and the encoding of the reply. Prints the medians of
// BENCH_ITERATIONS (30) runs; exits 1 when the route costs more than 1.5
// times the floor.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "coord/book.h"
#include "coord/office.h"
#include "http/handler.h"
#include "http/request.h"
#include "store/office.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the vector by value, so sorting leaves the caller's samples in run order. An even count
// yields the upper of the two middle values: 30 samples give index 15, the 16th smallest.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The callable is a template parameter, so a lambda runs without a std::function wrapper adding to
// the measured time.
template <class F>
double timeMs(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Exit code 2 marks a failed setup, apart from 1, which means the goal was missed.
void check(const tv::Error& e, const char* what) {
  if (!e.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(2);
  }
}

// Keeps the reply in memory.
class ReplyBuffer final : public tv::http::ResponseWriter {
 public:
  tv::http::Headers& header() override { return headers_; }
  // The first status wins; a later call changes nothing. Zero stands for "no status yet", which
  // headerSent() relies on.
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  // A body written before a status implies 200, as in ordinary HTTP writers. Pieces are appended,
  // so a reply written in several calls ends up whole in body.
  tv::Error write(std::string_view d) override {
    if (code == 0) code = 200;
    body += d;
    return tv::Error();
  }
  tv::Error flush() override { return tv::Error(); }
  bool headerSent() const override { return code != 0; }
  int status() const override { return code; }
  void setWriteTimeout(std::chrono::milliseconds) override {}
  // There is no connection behind the buffer, so an upgrade can only fail.
  tv::Result<std::unique_ptr<tv::http::WebSocket>> upgradeWebSocket(tv::http::Request&,
                                                                    const tv::http::WebSocketOptions&) override {
    return tv::fail(tv::Error("no"));
  }
  int code = 0;
  std::string body;

 private:
  tv::http::Headers headers_;
};

}  // namespace

int main() {
  using namespace tv;
  const char* it = std::getenv("BENCH_ITERATIONS");
  const int iterations = it && *it ? std::atoi(it) : 30;
  // The process id in the name keeps two benchmarks running at once from sharing a database.
  fs::path dir = fs::temp_directory_path() / fmt::format("tv-bench-office-{}", ::getpid());
  fs::create_directories(dir);
  auto st = store::Store::Open((dir / "tellvane.db").string());
  if (!st) return 2;
  store::Store& s = **st;
  // A fixed base time, with each session created one second after the one before: row 0 at the
  // base, row 599 at 599 seconds later.
  const Time created = Time::fromUnix(1760000000);
  store::Project project;
  project.id = "101";
  project.name = "demo";
  project.path = "/work";
  project.created_at = created;
  check(store::Projects(s).AddProject(project), "add project");
  std::vector<store::Session> rows;
  for (int i = 0; i < 600; ++i) {
    store::Session row;
    row.id = std::to_string(1000 + i);
    row.project = "demo";
    row.name = "Bàn " + row.id;
    row.agent = "claude-code";
    row.cwd = "/work/" + row.id;
    row.status = "exited";
    row.created_at = row.updated_at = created.add(std::chrono::seconds(i));
    check(store::Sessions(s).AddSession(row), "add session");
    rows.push_back(row);
  }
  // Book entries repeat the stored row's fields, its creation time included, so a reference and
  // its session agree on every field copied here.
  auto ref = [](const store::Session& r) {
    return coord::CoordinatorRef{r.id, r.name, r.agent, r.project, r.cwd, r.created_at};
  };
  coord::CoordinatorBook book;
  coord::CoordinatorConfig cfg;
  cfg.session = ref(rows[0]);
  cfg.revision = 1;
  cfg.enabled = cfg.assign = true;
  cfg.overdue_minutes = 30;
  // Row 0 is the coordinator; rows 1 to 30 are the sessions it manages.
  for (int i = 1; i <= 30; ++i) cfg.managed.push_back(ref(rows[i]));
  book.configs.push_back(cfg);
  coord::CoordinatorTask t;
  t.manager = cfg.session;
  t.title = std::string(240, 't');
  t.request = std::string(12000, 'r');
  t.result = std::string(12000, 's');
  t.evidence = std::string(12000, 'e');
  t.revision = 3;
  t.created = created;
  const Time now = Time::now().utc();
  // Grows the book by encoded size, not by a task count. The threshold is 4194304 - 80000 =
  // 4114304 bytes, and each task adds 36240 characters of text plus its other fields, so the last
  // one added overshoots by about half of the 80000 bytes held back. Encoding the whole book each
  // round is slow, but it happens before any timing.
  for (int i = 0; ipc::encode(book).size() < (4u << 20) - 80000; ++i) {
    t.id = fmt::format("C-{:024x}", i);
    t.key = fmt::format("k{}", i);
    // Targets go round the 30 managed sessions: task 0 and task 30 both point at row 1.
    t.target = cfg.managed[static_cast<size_t>(i) % cfg.managed.size()];
    // Tasks 0, 3, 6 and so on are done, the others waiting, so the reply is built from both
    // states.
    t.state = i % 3 == 0 ? "done" : "waiting";
    // A higher number means an older update, one second per task.
    t.updated = now.add(-std::chrono::seconds(i));
    book.tasks.push_back(t);
  }
  const std::string doc = ipc::encode(book);
  check(store::Settings(s).SetSetting(coord::kCoordinatorsKey, doc), "seed book");
  // Session 1005 is row 5 of the seeded sessions, so the rule names a session that exists.
  check(store::Settings(s).SetSetting("zalo.zca.rules", R"([{"session":"1005","all_dm":true}])"), "seed rules");
  // Fills the journal up to its cap. Events outnumber sessions, so the recipients wrap round:
  // event 600 goes to row 0 again. The padded number keeps the keys distinct.
  for (size_t i = 0; i < store::kOfficeEventCap; ++i) {
    store::OfficeEvent e;
    e.key = fmt::format("zalo:{:032x}", i);
    e.kind = "zalo_received";
    e.speech = "An: " + std::string(100, 'x');
    e.to = store::OfficeActor{rows[i % 600].id, rows[i % 600].created_at, "claude-code", "demo", rows[i % 600].cwd};
    e.at = now;
    check(store::Office(s).AddOfficeEvent(e), "seed event");
  }
  // The epoch comes from the store just seeded and goes into the query together with the cursor,
  // so the request carries the journal's own epoch.
  auto epoch = store::Office(s).OfficeEventEpoch();
  if (!epoch) return 2;
  const std::string query = fmt::format("after={}&epoch={}", store::kOfficeEventCap - 100, *epoch);
  std::printf("book: %zu tasks, %zu bytes; 600 sessions; 1024 events\n", book.tasks.size(), doc.size());

  auto coords = std::make_shared<coord::Coordinators>(s);
  coord::OfficeFeature office(coord::OfficeDeps{coords, nullptr, Logger::discard(), agent::BuiltIn()});
  auto log = Logger::discard();
  // Sends one request through the HTTP exchange layer in process, with no socket involved. Each
  // call has its own request and buffer, so nothing carries over between runs. Any status but 200
  // ends the program, which keeps a quick error reply out of the route's samples.
  auto serve = [&]() {
    ReplyBuffer w;
    http::Request r;
    r.method = "GET";
    r.raw_path = "/office/state";
    r.raw_query = query;
    r.target = r.raw_path + "?" + query;
    r.ctx = background();
    http::serveExchange(w, r, [&](http::Exchange& ex) { return office.handleOfficeState(ex); }, "GET /office/state",
                        *log);
    if (w.code != 200) {
      std::fprintf(stderr, "office state: %d %s\n", w.code, w.body.c_str());
      std::exit(2);
    }
    return w.body;
  };
  // One untimed request comes first. Its parsed reply is what the floor encodes again, so both
  // sides produce the same content.
  const nlohmann::ordered_json reply = nlohmann::ordered_json::parse(serve());
  std::printf("reply: %zu sessions, %zu tasks, %zu events\n", reply["sessions"].size(), reply["tasks"].size(),
              reply["events"].size());

  std::vector<double> floor, route;
  // Floor and route take turns within one loop, so a slow spell of the machine falls on both
  // rather than on one side.
  for (int i = 0; i < iterations; ++i) {
    floor.push_back(timeMs([&] {
      auto a = store::Sessions(s).List();
      auto p = store::Projects(s).List();
      auto z = store::Settings(s).Setting("zalo.zca.rules", "");
      auto b = coords->readCoordinators();
      // Starts from the same cursor as the request, cap - 100, and reads at most 64 events.
      auto page = store::Office(s).ListOfficeEvents(store::kOfficeEventCap - 100, 64);
      auto e = store::Office(s).OfficeEventEpoch();
      std::string out = reply.dump();
      // Checking each result also uses it, and a failed read stops the program instead of counting
      // as a fast floor.
      if (!a || !p || !z || !b || !page || !e || out.empty()) std::exit(2);
    }));
    route.push_back(timeMs([&] { (void)serve(); }));
  }
  const double f = medianMs(floor), r = medianMs(route);
  std::printf("floor %.2f ms, GET /office/state %.2f ms (%.2fx)\n", f, r, r / f);
  fs::remove_all(dir);
  // Exactly 1.5 times still passes: with a floor of 10 ms, 15 ms returns 0 and 15.1 ms returns 1.
  return r > 1.5 * f ? 1 : 0;
}
