// One attempt of the Codex conversation finder over a sessions folder of
// 20,000 old rollouts (BENCH_ROLLOUTS) in Codex's YYYY/MM/DD day folders and
// two new ones, against `find <root> -newermt <cutoff> -name 'rollout-*.jsonl'`
// over the same tree. Prints both medians; exits 1 when the finder is slower.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "session/discovery.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv::Time;

namespace {

// Writes a one-line rollout whose session_meta carries the id, the folder, the start time and,
// inside the base instructions, the tag that names the owning session. The date in the file name
// is the same for every rollout, so within one day folder only the id keeps names apart.
void writeRollout(const fs::path& dir, const std::string& id, const std::string& cwd, const std::string& tag,
                  const Time& start, time_t mtime) {
  fs::create_directories(dir);
  const fs::path p = dir / ("rollout-2026-01-01T00-00-00-" + id + ".jsonl");
  std::ofstream(p) << R"({"type":"session_meta","payload":{"session_id":")" << id << R"(","cwd":")" << cwd
                   << R"(","originator":"codex-tui","timestamp":")" << tv::formatRFC3339Nano(start.utc())
                   << R"(","base_instructions":{"text":"x )" << tag << "\"}}}\n";
  // Stamped last: the temporary stream has been closed by the end of its statement, and a later
  // write would move the modification time to the present and make an old rollout look new.
  struct utimbuf t {mtime, mtime};
  ::utime(p.c_str(), &t);
}

// Takes a copy to sort, so the caller's samples keep their order. With 9 runs it returns v[4], the
// fifth smallest; an even count gives the upper of the two middle values.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int total = std::getenv("BENCH_ROLLOUTS") ? std::atoi(std::getenv("BENCH_ROLLOUTS")) : 20000;
  const int runs = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 9;
  const fs::path root = fs::temp_directory_path() / fmt::format("tv-codex-bench-{}", ::getpid());
  const Time now = Time::now();
  // Old conversations: 100 per day over the days of 2025 and on.
  for (int i = 0; i < total; ++i) {
    // Integer division groups the files by hundreds: with 20,000 of them, day runs from 0 to 199,
    // which is 2025-01-01 to 2025-07-19.
    const int day = i / 100;
    const Time start = Time::fromUnix(1735689600 + int64_t{day} * 86400);  // 2025-01-01 + day
    auto c = start.utc().civil();
    writeRollout(root / fmt::format("{:04}/{:02}/{:02}", c.year, c.month, c.day),
                 fmt::format("{:08x}-aaaa-4bbb-8ccc-dddddddddddd", i), "/w", "[TellVane session 1000]", start,
                 static_cast<time_t>(start.unix()));
  }
  auto today = now.utc().civil();
  const fs::path todayDir = root / fmt::format("{:04}/{:02}/{:02}", today.year, today.month, today.day);
  // The two new rollouts share folder, cwd and time and differ in id and tag alone, so the finder
  // has to tell them apart by the owner's number.
  writeRollout(todayDir, "ffffffff-aaaa-4bbb-8ccc-000000000001", "/w", "[TellVane session 1234]", now,
               static_cast<time_t>(now.unix()));
  writeRollout(todayDir, "ffffffff-aaaa-4bbb-8ccc-000000000002", "/w", "[TellVane session 4321]", now,
               static_cast<time_t>(now.unix()));

  // The new files' stamps are whole seconds and can lie up to a second before now; two seconds of
  // slack keep them later than since. The cutoff for find is three seconds earlier still, five
  // before now.
  const Time since = now.add(-2s);
  const Time cutoff = since.add(-3s);
  const std::string findCmd = fmt::format("find '{}' -newermt @{} -name 'rollout-*.jsonl' > /dev/null",
                                          root.string(), cutoff.unix());
  std::vector<double> finder, find;
  bool found = true;
  for (int r = 0; r < runs; ++r) {
    // t1 ends the finder's time and starts find's. The latter includes starting a shell and the
    // find process, while the finder runs inside this process.
    auto t0 = std::chrono::steady_clock::now();
    auto id = tv::session::findCodexSessionForOwner(root.string(), "/w", since, {}, "1234");
    auto t1 = std::chrono::steady_clock::now();
    // One wrong or absent id in any round makes found false for good, and the exit code is then 1
    // however fast the finder was.
    found = found && id && *id == "ffffffff-aaaa-4bbb-8ccc-000000000001";
    if (std::system(findCmd.c_str()) != 0) return 2;
    auto t2 = std::chrono::steady_clock::now();
    finder.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    find.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(root);
  const double a = medianMs(finder), b = medianMs(find);
  std::printf("codex finder, one attempt over %d old rollouts and 2 new: %.2f ms (median of %d)\n", total, a, runs);
  std::printf("find -newermt over the same tree: %.2f ms\n", b);
  std::printf("goal: finder no slower than find, and it finds the session's own rollout: %s\n",
              a <= b && found ? "met" : "**missed**");
  return a <= b && found ? 0 : 1;
}
