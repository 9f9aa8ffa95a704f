// Hand-off result versions against their floors, from the page cache on the
// file system of the temporary folder (TMPDIR):
// - making a version of eight 2 MiB project files (the store walked, each file
//   read, checked, hashed and copied with an fsync) against reading, hashing,
//   writing and fsyncing the same bytes into a fresh folder;
// - a ranged download (64 KiB from the middle) of an 8 MiB copy through the
//   daemon's frame on loopback (ledger read, the copy read whole and checked
//   against its SHA-256, the range served) against reading and hashing it.
// Usage: tellvane_bench_handoff_versions [version|version-floor|range|range-floor]
// One mode runs only that side (for farm-bench --vs, the set-up of a pair
// being the same); no mode runs both pairs in turn, prints the medians of
// BENCH_ITERATIONS (20) rounds and exits 1 when either costs more than 1.5
// times its floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "timing.h"
#include <nlohmann/json.hpp>

#include "agentsetup/release.h"
#include "coord/handoff_versions.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "support/api_server.h"
#include "support/records.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One version is 8 files of 2 MiB, so 16 MiB are read, hashed and written per round, on both
// sides.
constexpr size_t kFiles = 8;
constexpr size_t kFileBytes = 2u << 20;
constexpr size_t kCopyBytes = 8u << 20;
constexpr double kGoal = 1.5;

using tv::bench::medianMs;
using tv::bench::timeMs;

// Exits with 2, so a broken set-up or a failed step can be told from a missed goal, which exits
// with 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

// The same seed gives the same bytes in every run, so separate runs of single modes work on equal
// data. Whole 8-byte words are filled; a remainder of n modulo 8 would stay zero, but both sizes
// used here are multiples of 8.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(s.data() + i, &x, 8);
  }
  return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) die("cannot write " + path);
}

// Reads up to expect bytes, going on after short reads. End of file and a read error both end the
// loop, and the result is then shorter than expect; a longer file is cut there.
std::string readWhole(const std::string& path, size_t expect) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  std::string out(expect, '\0');
  size_t done = 0;
  for (;;) {
    const ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
    // Stops at a full buffer, which saves a last read call of zero bytes.
    if (done == out.size()) break;
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// The floor of a version: each file read, hashed, written to a new file of
// its own (0600, exclusive) in a fresh folder and fsynced.
void versionFloor(const std::vector<std::string>& sources, const std::string& folder) {
  // mkdir fails on a folder that exists, so each call needs a new name; makeFloor gets it from its
  // round counter.
  if (::mkdir(folder.c_str(), 0700) != 0) die("mkdir " + folder);
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string bytes = readWhole(sources[i], kFileBytes);
    const std::string digest = tv::agentsetup::sha256Hex(bytes);
    if (digest.size() != 64) die("sha256");
    const std::string out = folder + "/" + std::to_string(i);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create " + out);
    // A short write counts as a failure. The fsync is done per file, so a round pays for eight of
    // them within the measured time.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      die("write " + out);
    ::close(fd);
  }
}

// The server works inside home, so whoever ends a rig resets the server first and removes the
// folder after.
struct Rig {
  std::string home;
  std::string project;
  std::unique_ptr<tv::test::ApiServer> server;
};

Rig makeRig() {
  Rig rig;
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps two benches running at once apart, but both pairs of one process get the
  // same path, which is why main clears the first rig before it makes the second. An unset or
  // empty TMPDIR means /tmp.
  rig.home = fmt::format("{}/tv-bench-handoff-{}", tmp && *tmp ? tmp : "/tmp", ::getpid());
  rig.project = rig.home + "/project";
  fs::create_directories(rig.project);
  // rangeDownload has to send this same token of 64 letters.
  rig.server = std::make_unique<tv::test::ApiServer>(rig.home, std::string(64, 'a'));
  if (!rig.server->startError().empty()) die(rig.server->startError());
  tv::store::Store& st = rig.server->store();
  if (auto e = tv::store::Projects(st).AddProject({"001", "demo", rig.project, tv::Time::now().utc(), {}, {}}); !e.ok())
    die(e.message());
  // The two ends of the hand-off that makeRangeRig creates: 1001 is its source and 1002 its
  // target.
  for (const char* id : {"1001", "1002"}) {
    tv::store::Session s = tv::test::sessionRow(id, "demo", "exited", tv::Time::fromUnix(1760000000));
    s.agent = "claude-code";
    s.cwd = rig.project;
    if (auto e = tv::store::Sessions(st).AddSession(s); !e.ok()) die(e.message());
  }
  return rig;
}

// Any status but the wanted one ends the bench, so callers can use the reply's fields without
// checking it again.
json call(const Rig& rig, const std::string& method, const std::string& path, const json& body, int want) {
  auto r = rig.server->call(method, path, body.dump());
  if (r.status != want) die(fmt::format("{} {}: {} {}", method, path, r.status, r.body));
  return json::parse(r.body);
}

// One stored file reached in two ways: url asks the daemon for it, copy is its path on disk for
// the floor.
struct RangeRig {
  Rig rig;
  std::string url;
  std::string copy;
};

// Takes a hand-off through the daemon's own calls: created, set to working, then resolved with
// copy.bin as its file, which gives the version whose copy is downloaded. Each action sends the
// revision from the reply before it, so t is replaced at every step and the order can't change.
RangeRig makeRangeRig() {
  RangeRig rr{makeRig(), "", ""};
  writeFile(rr.rig.project + "/copy.bin", randomBytes(kCopyBytes, 8));
  json t = call(rr.rig, "POST", "/handoffs",
                {{"title", "Bảng giá"}, {"request", "Gửi bảng giá"}, {"source", "1001"}, {"target", "1002"}}, 201);
  const std::string id = t["id"];
  t = call(rr.rig, "POST", "/handoffs/" + id + "/action", {{"revision", t["revision"]}, {"action", "working"}}, 200);
  t = call(rr.rig, "POST", "/handoffs/" + id + "/action",
           {{"revision", t["revision"]}, {"action", "resolved"}, {"result", "Xong"}, {"files", {"copy.bin"}}}, 200);
  const json& v = t["versions"][0];
  rr.url = "/handoffs/" + id + "/versions/" + v["id"].get<std::string>() + "/files/" + v["files"][0]["id"].get<std::string>();
  // The floor reads the stored copy under the version's and the file's ids, not the project's
  // copy.bin, so both sides read the same file.
  rr.copy = rr.rig.home + "/handoff-artifacts/" + v["id"].get<std::string>() + "/" + v["files"][0]["id"].get<std::string>();
  return rr;
}

void rangeDownload(const RangeRig& rr) {
  // Both ends of an HTTP range are inclusive: from is 4194304 and to is 4259839, which makes 65536
  // bytes. A status of 200 would mean the range was not applied, hence the check for 206.
  const size_t from = kCopyBytes / 2, to = from + (64u << 10) - 1;
  auto r = tv::test::httpCall(rr.rig.server->port(), "GET", rr.url,
                              tv::test::CallOptions()
                                  .withToken(std::string(64, 'a'))
                                  .withHeaders({fmt::format("Range: bytes={}-{}", from, to)}));
  if (r.status != 206 || r.body.size() != to - from + 1) die(fmt::format("range: {} {}", r.status, r.body.size()));
}

void rangeFloor(const RangeRig& rr) {
  const std::string bytes = readWhole(rr.copy, kCopyBytes);
  if (bytes.size() != kCopyBytes || tv::agentsetup::sha256Hex(bytes).size() != 64) die("floor read");
}

struct VersionRig {
  Rig rig;
  std::vector<std::string> paths;    // project-relative
  std::vector<std::string> sources;  // absolute
  int round = 0;
};

VersionRig makeVersionRig() {
  VersionRig vr{makeRig(), {}, {}, 0};
  for (size_t i = 0; i < kFiles; ++i) {
    vr.paths.push_back(fmt::format("out/part-{}.bin", i));
    vr.sources.push_back(vr.rig.project + "/" + vr.paths.back());
  }
  fs::create_directories(vr.rig.project + "/out");
  // The index as seed gives each file contents of its own.
  for (size_t i = 0; i < kFiles; ++i) writeFile(vr.sources[i], randomBytes(kFileBytes, static_cast<unsigned>(i)));
  return vr;
}

// Only the snapshot is timed. Building the artifacts object, checking the file count and removing
// the version stay outside, and the removal keeps versions from piling up over the rounds.
double makeVersion(VersionRig& vr) {
  tv::coord::HandoffArtifacts store(vr.rig.server->store(), vr.rig.home);
  tv::coord::HandoffTask task;
  task.project = "demo";
  // The result is assigned inside the timed lambda, so it starts out as an error.
  tv::Result<tv::coord::HandoffVersion> v = tv::fail(tv::Error("not made"));
  const double ms = timeMs([&] { v = store.snapshotHandoffResult("Xong", vr.paths, "operator", task); });
  if (!v || v->files.size() != kFiles) die("version: " + (v ? std::string("files") : v.error().message()));
  store.cleanupHandoffVersion(*v);
  return ms;
}

// The folder lies under the rig's home, on the same file system as the versions, and its removal
// is not timed.
double makeFloor(VersionRig& vr) {
  const std::string folder = vr.rig.home + "/floor-" + std::to_string(vr.round++);
  const double ms = timeMs([&] { versionFloor(vr.sources, folder); });
  fs::remove_all(folder);
  return ms;
}

int iterations() {
  const char* it = std::getenv("BENCH_ITERATIONS");
  // Text that is no number reads as 0 and is raised to 1, as is a negative value, so each median
  // has at least one sample.
  return it ? std::max(1, std::atoi(it)) : 20;
}

// Prints and judges one pair: 30 ms against a floor of 20 ms is a ratio of 1.5 and still meets the
// goal.
bool report(const char* what, std::vector<double> a, std::vector<double> floor) {
  const double ma = medianMs(std::move(a)), mf = medianMs(std::move(floor));
  const double ratio = ma / mf;
  std::printf("%s: %.2f ms against a floor of %.2f ms, ratio %.2f (goal <= %.1f): %s\n", what, ma, mf, ratio, kGoal,
              ratio <= kGoal ? "met" : "MISSED");
  return ratio <= kGoal;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!mode.empty() && mode != "version" && mode != "version-floor" && mode != "range" && mode != "range-floor")
    die("unknown mode " + mode);
  const int n = iterations();
  std::vector<double> a, b;
  bool ok = true;
  // The prefix matches both version and version-floor, so a side run alone gets the same set-up
  // and the same unmeasured first round as the pair.
  if (mode.empty() || mode.starts_with("version")) {
    VersionRig vr = makeVersionRig();
    makeVersion(vr);  // warm the page cache and the store once
    makeFloor(vr);
    for (int i = 0; i < n; ++i) {
      // With no mode both lines run, and the two sides alternate within each round, so a change in
      // the machine's load falls on both.
      if (mode != "version-floor") a.push_back(makeVersion(vr));
      if (mode != "version") b.push_back(makeFloor(vr));
    }
    // report stands before ok in the condition, so it runs and prints whatever ok holds.
    if (mode.empty()) ok = report("version of 8 x 2 MiB", a, b) && ok;
    else std::printf("%s: median %.2f ms\n", mode.c_str(), medianMs(a.empty() ? b : a));
    vr.rig.server.reset();
    fs::remove_all(vr.rig.home);
  }
  // With no mode the vectors still hold the version samples, which would otherwise mix into the
  // range medians.
  a.clear();
  b.clear();
  if (mode.empty() || mode.starts_with("range")) {
    RangeRig rr = makeRangeRig();
    rangeDownload(rr);
    rangeFloor(rr);
    for (int i = 0; i < n; ++i) {
      if (mode != "range-floor") a.push_back(timeMs([&] { rangeDownload(rr); }));
      if (mode != "range") b.push_back(timeMs([&] { rangeFloor(rr); }));
    }
    if (mode.empty()) ok = report("ranged download of an 8 MiB copy", a, b) && ok;
    else std::printf("%s: median %.2f ms\n", mode.c_str(), medianMs(a.empty() ? b : a));
    rr.rig.server.reset();
    fs::remove_all(rr.rig.home);
  }
  // ok changes only when report runs, so a single mode that completes exits with 0 whatever its
  // median.
  return ok ? 0 : 1;
}
