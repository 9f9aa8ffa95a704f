// The Zalo Inbox's two lists over stores of 1,000, 10,000 and 100,000
// messages (BENCH_SIZES; 20 messages a thread, half of the threads direct
// chats, a bot reply in every fifth thread's history), each through the
// workbench's handler on the same store file beside its plain SQL floor:
//   GET /zalo/inbox/conversations?limit=50 against one GROUP BY of the
//   account's newest time per thread;
//   GET /zalo/inbox?limit=20 against the 20 highest ids.
// Medians of BENCH_RUNS (15). Goals: the conversations at the largest size at
// most 5 times their floor and growing no faster than the data (the last 10x
// of data at most 10x the time); the recent rows at the largest size at most
// 3 times their cost at a tenth of it. Exits 1 when a goal is missed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/fake_exchange.h"
#include "timing.h"
#include "zalo/workbench.h"

namespace fs = std::filesystem;
using tv::bench::medianMs;
using tv::bench::timeMs;

namespace {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::vector<int> envSizes() {
  const char* v = std::getenv("BENCH_SIZES");
  std::vector<int> out;
  std::string s = v && *v ? v : "1000,10000,100000";
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(std::atoi(s.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

void check(const tv::Error& e, const char* what) {
  if (!e.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, e.what().c_str());
    std::exit(2);
  }
}

// A store of `messages` rows of account 100 under one slot whose rules
// forward every direct chat and the first 50 groups.
std::unique_ptr<tv::store::Store> seed(const std::string& path, int messages) {
  auto st = tv::store::Store::Open(path);
  if (!st) check(st.error(), "open store");
  tv::store::Store& s = **st;
  nlohmann::json registry = {{"version", 1},
                             {"accounts",
                              {{{"id", "default"}, {"label", "A"}, {"last_account_id", "100"},
                                {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}}}}};
  check(tv::store::Settings(s).SetSetting("zalo.zca.accounts.v1", registry.dump()), "registry");
  nlohmann::json groups = nlohmann::json::array();
  for (int g = 0; g < 50; ++g) groups.push_back(fmt::format("t{}", g * 2));
  nlohmann::json rules = nlohmann::json::array(
      {{{"id", "r1"}, {"account_slot", "default"}, {"groups", groups}, {"all_dm", true}, {"session", "1001"}}});
  check(tv::store::Settings(s).SetSetting("zalo.zca.rules", rules.dump()), "rules");
  const int threads = std::max(1, messages / 20);
  check(s.writeTx([&](tv::store::Tx& tx) -> tv::Error {
          for (int i = 0; i < messages; ++i) {
            const int t = i % threads;
            // Seconds apart, every third with a fraction (the short form),
            // with the fixed-form key as the store writes them.
            const int sec = i;
            std::string at = fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}{}Z", 1 + sec / 86400, sec / 3600 % 24,
                                         sec / 60 % 60, sec % 60, i % 3 == 0 ? ".25" : "");
            auto r = tx.exec(
                "INSERT INTO zalo_inbox_message(account_id, thread_id, msg_id, from_uid, is_group, d_name, text, "
                "state, created_at, updated_at, created_key) VALUES('100', ?, ?, ?, ?, 'Khách', ?, 'done', ?, ?, ?)",
                fmt::format("t{}", t), fmt::format("m{}", i), fmt::format("u{}", t), t % 2 == 0 ? 1 : 0,
                fmt::format("tin nhắn số {} của khách, hỏi giá và lịch giao hàng", i), at, at,
                tv::store::fixedFormOf(at).value());
            if (!r) return r.error();
          }
          for (int t = 0; t < threads; t += 5) {
            auto r = tx.exec(
                "INSERT INTO zalo_history(account_id, thread_id, role, text, created_at) "
                "VALUES('100', ?, 'bot', 'Dạ em gửi anh chị báo giá', ?)",
                fmt::format("t{}", t), fmt::format("2026-03-20T00:00:{:02}Z", t % 60));
            if (!r) return r.error();
          }
          return tv::Error();
        }),
        "seed");
  return std::move(*st);
}

double floorMs(tv::store::Store& s, const std::string& sql) {
  return timeMs([&] {
    auto c = s.lock();
    auto st = c.query(sql);
    if (!st) check(st.error(), "floor");
    int64_t n = 0;
    check(st->each([&](const tv::store::Row&) {
      ++n;
      return tv::Error();
    }),
          "floor rows");
    if (n == 0) check(tv::Error("the floor read no row"), "floor");
  });
}

struct Figures {
  int size = 0;
  double conv = 0, conv_floor = 0, recent = 0, recent_floor = 0;
};

}  // namespace

int main() {
  const int runs = envInt("BENCH_RUNS", 15);
  const std::vector<int> sizes = envSizes();
  const fs::path dir = fs::temp_directory_path() / fmt::format("tv-bench-zalo-{}", ::getpid());
  fs::create_directories(dir);
  std::vector<Figures> out;
  for (int size : sizes) {
    auto st = seed((dir / fmt::format("s{}.db", size)).string(), size);
    tv::zalo::ZaloWorkbench wb({st.get(), tv::Logger::discard(), {}, {}});
    auto call = [&](bool conversations) {
      tv::test::FakeExchange ex;
      ex.query["limit"] = conversations ? "50" : "20";
      check(conversations ? wb.handleZaloInboxConversations(ex) : wb.handleZaloInboxList(ex), "handler");
      if (ex.status != 200 || ex.reply.empty()) check(tv::Error("handler answered " + ex.reply.dump()), "handler");
    };
    std::vector<double> conv, conv_floor, recent, recent_floor;
    for (int i = 0; i < runs; ++i) {
      conv.push_back(timeMs([&] { call(true); }));
      conv_floor.push_back(floorMs(*st,
                                   "SELECT thread_id, MAX(created_at) FROM zalo_inbox_message WHERE account_id = "
                                   "'100' GROUP BY thread_id"));
      recent.push_back(timeMs([&] { call(false); }));
      recent_floor.push_back(floorMs(*st, fmt::format("SELECT {} FROM zalo_inbox_message ORDER BY id DESC LIMIT 20",
                                                      tv::store::kInboxColumns)));
    }
    out.push_back({size, medianMs(conv), medianMs(conv_floor), medianMs(recent), medianMs(recent_floor)});
    (void)st->Close();
  }
  fs::remove_all(dir);

  std::printf("| messages | threads | conversations ms | GROUP BY floor ms | ratio | recent ms | floor ms |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Figures& f : out)
    std::printf("| %d | %d | %.2f | %.2f | %.2f | %.3f | %.3f |\n", f.size, std::max(1, f.size / 20), f.conv,
                f.conv_floor, f.conv / f.conv_floor, f.recent, f.recent_floor);
  bool ok = true;
  if (out.size() >= 1) {
    const Figures& last = out.back();
    const bool met = last.conv <= 5 * last.conv_floor;
    std::printf("conversations at %d: %.2f x the GROUP BY (goal <= 5): %s\n", last.size, last.conv / last.conv_floor,
                met ? "met" : "MISSED");
    ok = ok && met;
  }
  if (out.size() >= 2) {
    const Figures& a = out[out.size() - 2];
    const Figures& b = out.back();
    const double data = static_cast<double>(b.size) / a.size;
    const bool conv_met = b.conv / a.conv <= data;
    const bool recent_met = b.recent <= 3 * a.recent;
    std::printf("conversations growth %d -> %d: %.2f x for %.0f x the data (goal <= %.0f): %s\n", a.size, b.size,
                b.conv / a.conv, data, data, conv_met ? "met" : "MISSED");
    std::printf("recent rows growth %d -> %d: %.2f x (goal <= 3): %s\n", a.size, b.size, b.recent / a.recent,
                recent_met ? "met" : "MISSED");
    ok = ok && conv_met && recent_met;
  }
  return ok ? 0 : 1;
}
