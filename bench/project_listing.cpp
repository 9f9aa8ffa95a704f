// How long listing one project folder of 2,000 entries in a Git repository
// takes (ignore marks included) against its floor: one getdents pass over
// the folder plus `git check-ignore --stdin -z` over the same names. Prints
// the medians of BENCH_ITERATIONS runs (30) and exits 1 when the listing
// takes more than 1.5 times the floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/captured.h"
#include "platform/process.h"
#include "platform/rooted.h"
#include "projectfiles/git.h"
#include "projectfiles/listing.h"

namespace {

// Sorts its own copy. With an even count the upper middle value is returned, so 30 runs give the
// 16th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace tv;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tv-bench-listing-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src");
  // The first pattern covers object files, the second only directories, because of its trailing
  // slash. The temporary stream closes at the end of the statement, so the rules are on disk
  // before Git reads them.
  std::ofstream(dir / ".gitignore") << "*.o\nbuild*/\n";
  // Every tenth entry is a build directory, 200 in all. Of the 1800 files, the 600 whose number
  // divides by 3 end in .o and the other 1200 in .c, so the patterns match 800 of the 2000
  // entries.
  for (int i = 0; i < 2000; ++i) {
    std::string name = std::to_string(i);
    if (i % 10 == 0) {
      fs::create_directories(dir / "src" / ("build" + name));
    } else {
      std::ofstream(dir / "src" / (name + (i % 3 == 0 ? ".o" : ".c"))) << name;
    }
  }
  // check-ignore works only inside a repository, so the folder must become one before either side
  // is timed.
  std::string init = "git -C '" + dir.string() + "' init -q >/dev/null 2>&1";
  if (std::system(init.c_str()) != 0) {
    std::fprintf(stderr, "git init failed\n");
    return 2;
  }
  auto root = platform::Root::open(dir.string());
  if (!root) return 2;

  const char* it = std::getenv("BENCH_ITERATIONS");
  // At least one run, even for 0 or text that is no number, so median() never gets an empty
  // vector.
  int iterations = it ? std::max(1, std::atoi(it)) : 30;
  std::vector<double> listing_ms, floor_ms;
  size_t entries = 0, ignored = 0;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto listed = projectfiles::listProjectFolder(background(), *root, dir.string(), "src");
    auto t1 = std::chrono::steady_clock::now();
    // A listing without ignore marks would have skipped the work being compared, so it ends the
    // benchmark.
    if (!listed || !listed->ignore_available) {
      std::fprintf(stderr, "listing failed\n");
      return 2;
    }
    entries = listed->entries.size();
    ignored = static_cast<size_t>(std::count_if(listed->entries.begin(), listed->entries.end(),
                                                [](const auto& e) { return e.ignored; }));
    listing_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    // The floor is timed right after the listing in the same round, so both see similar machine
    // load.
    auto f0 = std::chrono::steady_clock::now();
    auto folder = root->openRead("src");
    // The limit is one above the 2000 entries created.
    auto names = platform::readDirEntries(*folder, 2001);
    platform::CaptureSpec spec;
    spec.argv = {"git", "-C", dir.string(), "check-ignore", "--stdin", "-z"};
    spec.env = projectfiles::gitEnvironment(platform::currentEnviron(), false, false);
    // Git runs from the repository's top folder, so each name needs its src/ prefix. With -z the
    // names are separated by NUL bytes, not newlines.
    for (const auto& n : *names) {
      spec.input += "src/" + n.name;
      spec.input += '\0';
    }
    spec.out_limit = 4 << 20;
    spec.err_limit = 1024;
    (void)platform::runCaptured(background(), spec);
    auto f1 = std::chrono::steady_clock::now();
    floor_ms.push_back(std::chrono::duration<double, std::milli>(f1 - f0).count());
  }
  fs::remove_all(dir);
  double l = median(listing_ms), f = median(floor_ms);
  std::printf("listing of %zu entries (%zu ignored): median %.2f ms; floor (getdents + git check-ignore): %.2f ms; "
              "ratio %.2f (goal <= 1.5)\n",
              entries, ignored, l, f, l / f);
  // Equality passes: a floor of 20 ms allows a listing of up to 30 ms.
  return l <= 1.5 * f ? 0 : 1;
}
