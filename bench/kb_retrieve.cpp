// Passage retrieval, warm: 2,000 pages of 4 KiB (BENCH_PAGES, BENCH_PAGE_BYTES)
// searched through the content cache, against the floor of one walk with a
// stat per file plus one folding pass over the same bytes (medians of
// BENCH_RUNS, 15). Goal: at most twice the floor; the cache keeps the folds,
// so a warm retrieval folds nothing and this "floor" does work it skips. Then the cache's resident
// size after 2,000 distinct 500 KiB versions of one page (BENCH_VERSIONS):
// goal: never above its bound. Beside them the plainest tool's search of the
// same pages, `grep -rciF` with the question's words (goal: retrieval at most 3
// times grep). Exits 1 when a goal is missed.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "kb/retrieve.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One page: Vietnamese paragraphs of about 300 bytes, `bytes` in all.
std::string pageText(int n, size_t bytes) {
  static const char* kWords[] = {"giá", "vé", "phòng", "khách", "đặt", "lịch", "tháng", "tuần", "mới", "cũ",
                                 "Đà", "Lạt", "Huế", "xe", "tàu", "biển", "núi", "chợ", "quán", "trưa"};
  std::string out = "---\nname: p" + std::to_string(n) + "\nstatus: active\n---\n\n";
  unsigned seed = static_cast<unsigned>(n) * 2654435761u;
  while (out.size() < bytes) {
    std::string para;
    while (para.size() < 300) {
      seed = seed * 1103515245u + 12345u;
      para += kWords[(seed >> 16) % 20];
      para += ' ';
    }
    out += para + "\n\n";
  }
  out.resize(bytes);
  return out;
}

// The floor: the same walk (names sorted), a stat per file, and one fold of
// every byte read from the page cache.
size_t floorPass(const std::string& root, std::vector<std::string>& bodies) {
  size_t folded = 0;
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    ::stat((root + "/" + names[i]).c_str(), &st);
    folded += tv::foldText(bodies[i]).size();
  }
  return folded;
}

long rssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  const int pages = envInt("BENCH_PAGES", 2000);
  const size_t page_bytes = static_cast<size_t>(envInt("BENCH_PAGE_BYTES", 4096));
  const int runs = envInt("BENCH_RUNS", 15);
  const int versions = envInt("BENCH_VERSIONS", 2000);
  const fs::path dir = fs::temp_directory_path() / ("tellvane-bench-kb-" + std::to_string(::getpid()));
  const std::string root = (dir / "wiki").string();
  fs::create_directories(root);
  std::vector<std::string> bodies;
  for (int i = 0; i < pages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%05d.md", i);
    bodies.push_back(pageText(i, page_bytes));
    std::ofstream(root + "/" + name, std::ios::binary) << bodies.back();
  }
  const std::string question = "Giá vé tàu đi Đà Lạt tháng mới bao nhiêu?";
  // The first retrieval reads every page into the cache and indexes it.
  const auto cold0 = Clock::now();
  size_t found = tv::kb::retrieveScoped(question, {root}, {}).size();
  const double cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - cold0).count();
  std::vector<double> warm, floor;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    found = tv::kb::retrieveScoped(question, {root}, {}).size();
    auto t1 = Clock::now();
    sink += floorPass(root, bodies);
    auto t2 = Clock::now();
    warm.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double ratio = median(warm) / median(floor);
  std::printf("warm retrieval over %d pages of %zu bytes: %.1f ms, floor %.1f ms, ratio %.2f (%zu passages)%s\n",
              pages, page_bytes, median(warm), median(floor), ratio, found, sink ? "" : " ");
  std::printf("the first, cold retrieval (pages read, digested and indexed): %.1f ms\n", cold_ms);
  bool ok = ratio <= 2.0 && found > 0;
  // The plainest tool doing the same search: grep counting, without regard to
  // case, the lines of every page that hold any word of the question.
  std::string grep = "grep -rciF";
  for (std::string_view w : tv::split(question, " ")) {
    std::string word(w);
    while (!word.empty() && (word.back() == '?' || word.back() == '.')) word.pop_back();
    if (!word.empty()) grep += " -e '" + word + "'";
  }
  grep += " -- '" + root + "' >/dev/null";
  std::vector<double> grep_ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    if (int rc = std::system(grep.c_str()); rc != 0) std::printf("grep ended with %d\n", rc);
    grep_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double grep_ratio = median(warm) / median(grep_ms);
  std::printf("against grep -rciF over the same pages: %.1f ms, ratio %.2f (goal <= 3): %s\n", median(grep_ms),
              grep_ratio, grep_ratio <= 3.0 ? "met" : "MISSED");
  ok = ok && grep_ratio <= 3.0;

  // Distinct versions of one page, each with a new stamp.
  const std::string one = (dir / "one.md").string();
  tv::kb::MemoryFileCache& cache = tv::kb::memoryFileCache();
  size_t peak = 0;
  std::string body(500 * 1024, 'x');
  for (int v = 0; v < versions; ++v) {
    std::snprintf(body.data(), 32, "version %08d\n\n", v);
    std::ofstream(one, std::ios::binary | std::ios::trunc) << body;
    struct stat st {};
    ::stat(one.c_str(), &st);
    st.st_mtim.tv_nsec = v;  // a new stamp even within one clock tick
    if (!tv::kb::cachedMemoryFile(one, st)) {
      std::printf("read failed at version %d\n", v);
      ok = false;
      break;
    }
    peak = std::max(peak, cache.residentBytes());
  }
  std::printf("cache after %d versions of 500 KiB: resident %zu bytes (peak %zu, bound %zu), process max RSS %ld KiB\n",
              versions, cache.residentBytes(), peak, tv::kb::kMemoryFileCacheMaxBytes, rssKiB());
  ok = ok && peak <= tv::kb::kMemoryFileCacheMaxBytes;
  fs::remove_all(dir);
  std::printf("%s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
