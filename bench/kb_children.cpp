// One folder listing of the knowledge tree, warm: a folder of 500 pages
// (BENCH_PAGES) of 12 KiB listed with kbReadChildren and encoded as the
// reply's JSON, against the floor of 500 open, 8256-byte read and close
// calls plus the same JSON encoding (medians of BENCH_RUNS, 31). Goal: at
// most 1.5 times the floor. Exits 1 when the goal is missed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kb/tree.h"
#include "kb/wire.h"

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

}  // namespace

int main() {
  const int pages = envInt("BENCH_PAGES", 500), runs = envInt("BENCH_RUNS", 31);
  const std::string root = fs::temp_directory_path() / ("tv-bench-kb-children-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::vector<std::string> names;
  for (int i = 0; i < pages; ++i) {
    std::string name = "p" + std::to_string(i) + ".md";
    std::string text = "---\nname: Trang " + std::to_string(i) + "\ntags: [giá, vé]\n---\n\n";
    text.resize(12 * 1024, 'x');
    std::ofstream(root + "/" + name, std::ios::binary) << text;
    names.push_back(name);
  }
  tv::kb::KBSpace space{"wiki", root, true, true, true};
  std::vector<double> listed, floor;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto kids = tv::kb::kbReadChildren(space, "wiki", root);
    sink += tv::kb::kbNodesJSON(kids->nodes).dump().size();
    listed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    t0 = Clock::now();
    std::string buf(tv::kb::kKBHeadBytes, '\0');
    for (const std::string& n : names) {
      int fd = ::open((root + "/" + n).c_str(), O_RDONLY | O_CLOEXEC);
      sink += static_cast<size_t>(::read(fd, buf.data(), buf.size()));
      ::close(fd);
    }
    sink += tv::kb::kbNodesJSON(kids->nodes).dump().size();
    floor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  fs::remove_all(root);
  const double l = median(listed), f = median(floor);
  std::printf("kb children: %d pages, listing %.0f us, floor %.0f us, ratio %.2f (goal <= 1.5) [%zu]\n", pages, l, f,
              l / f, sink % 10);
  return l <= 1.5 * f ? 0 : 1;
}
