// One reconciliation pass over 50 pending traces (BENCH_TRACES) of settled
// operations whose Claude Code transcripts are 64 MiB each (BENCH_MIB) and
// have not grown, against the floor of one stat and one 64 KiB read of the
// tail per transcript. The transcripts are sparse files with real lines in
// their last 128 KiB, so the run needs little disk. Prints the medians of
// BENCH_ITERATIONS (30) runs; exits 1 when the pass costs more than twice
// the floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "daemon/ops_sources.h"
#include "ops/trace.h"
#include "session/claude_transcripts.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Unset and empty both give `fallback`; text that does not start with a number gives 0, as atoi
// does.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Sorts its own copy, so the caller's list keeps its order. Of an even count it returns the upper
// middle value: of 30 runs, index 15, the 16th smallest. The list must not be empty.
double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A sparse file of `size` bytes whose last 128 KiB are JSON lines.
void writeTranscript(const std::string& path, int64_t size) {
  std::string tail;
  // Whole lines only: the loop stops after the line that reaches 131,072 bytes, so the tail may
  // run over by part of a line.
  for (int i = 0; tail.size() < (128u << 10); ++i)
    tail += fmt::format(R"({{"type":"{}","message":{{"content":"turn {} of a long conversation"}}}})",
                        i % 2 ? "assistant" : "user", i) +
            "\n";
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Truncating to the size less the tail leaves one hole, and the write then extends the file to
  // exactly `size` bytes. `size` must be at least the tail's length, or the offset is negative and
  // the call fails.
  if (fd < 0 || ::ftruncate(fd, size - static_cast<int64_t>(tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), size - static_cast<int64_t>(tail.size())) !=
          static_cast<ssize_t>(tail.size())) {
    std::perror("write transcript");
    std::exit(2);
  }
  ::close(fd);
}

}  // namespace

int main() {
  const int traces = envInt("BENCH_TRACES", 50);
  // Widened before the shift, so 2,048 MiB and more do not overflow an int. 64 gives 67,108,864
  // bytes.
  const int64_t size = int64_t{envInt("BENCH_MIB", 64)} << 20;
  const int iterations = envInt("BENCH_ITERATIONS", 30);
  const fs::path root = fs::temp_directory_path() / fmt::format("tv-trace-bench-{}", ::getpid());
  fs::create_directories(root);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);

  auto st = tv::store::Store::Open((root / "tellvane.db").string());
  if (!st) {
    fmt::print(stderr, "open store: {}\n", st.error().message());
    return 2;
  }
  tv::store::Store& store = **st;
  tv::store::Operations ops(store);
  const std::string cwd = "/srv/bench";
  std::vector<std::string> paths;
  for (int i = 0; i < traces; ++i) {
    // The index in hex gives each trace its own conversation and file: 10 starts the name with
    // 0000000a.
    const std::string conv = fmt::format("{:08x}-1111-4222-8333-444455556666", i);
    const std::string path =
        (root / "claude/projects" / tv::session::claudeTranscriptDir(cwd) / (conv + ".jsonl")).string();
    writeTranscript(path, size);
    paths.push_back(path);
    tv::store::Operation op;
    op.id = tv::store::OperationID("zalo_batch", fmt::format("b{}", i));
    op.source_kind = "zalo_batch";
    op.source_id = fmt::format("b{}", i);
    if (!ops.EnsureOperation(op)) return 2;
    tv::store::OperationTrace t;
    t.operation_id = op.id;
    t.adapter = "claude-code";
    t.conversation_id = conv;
    t.cwd = cwd;
    t.start_offset = size;  // the transcript has written nothing since
    if (!ops.BeginOperationTrace(t).ok()) return 2;
    if (!ops.SettleOperation(op.id, "completed", "sent", "", tv::Time::now()).ok()) return 2;
  }

  tv::ops::OperationTraces reconciler(store, tv::Logger::discard(), tv::daemon::opsTraceReaders());
  std::vector<char> buf(64u << 10);
  std::vector<double> floor_ms, pass_ms;
  // Floor and pass are timed back to back in each round, so a slow spell of the machine weighs on
  // both.
  for (int it = 0; it < iterations; ++it) {
    auto t0 = Clock::now();
    for (const std::string& p : paths) {
      struct stat sb {};
      if (::stat(p.c_str(), &sb) != 0) return 2;
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      // The last 64 KiB lie inside the 128 KiB of real lines, so the read meets written data and
      // not the hole.
      if (fd < 0 || ::pread(fd, buf.data(), buf.size(), sb.st_size - static_cast<off_t>(buf.size())) < 0) return 2;
      ::close(fd);
    }
    auto t1 = Clock::now();
    reconciler.reconcilePass();
    auto t2 = Clock::now();
    floor_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    pass_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::vector<double> query_ms;
  // Timed apart from the passes and for the printed line only; it does not enter the verdict.
  for (int it = 0; it < iterations; ++it) {
    auto t0 = Clock::now();
    if (!ops.PendingTerminalOperationTraces(traces)) return 2;
    query_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  auto left = ops.PendingTerminalOperationTraces(100);
  // A pass that finished some traces would leave less work for the next ones, and the median would
  // no longer be that of a full pass. The figures count only if the number pending is unchanged.
  const bool stillPending = left && static_cast<int>(left->size()) == traces;
  // Removed before the verdict, so a missed goal leaves no files behind either.
  fs::remove_all(root);

  const double floor = medianMs(floor_ms), pass = medianMs(pass_ms);
  fmt::print("traces {} of {} MiB: reconciliation pass {:.3f} ms, floor (stat + 64 KiB tail read each) {:.3f} ms, "
             "ratio {:.2f}; of the pass, the store's query of the pending traces alone {:.3f} ms\n",
             traces, size >> 20, pass, floor, pass / floor, medianMs(query_ms));
  if (!stillPending) {
    fmt::print("the traces did not stay pending\n");
    return 1;
  }
  // Exactly twice the floor still passes: with a floor of 1.5 ms, 3.0 ms meets the goal and 3.1 ms
  // misses it.
  if (pass > 2 * floor) {
    fmt::print("goal missed: at most 2x the floor\n");
    return 1;
  }
  return 0;
}
