/*
 * Unpacks embedded files to disk and runs children whose output is consumed line by line.
 * runChildLines makes the pipe, starts the child, lets readChildLines empty the pipe and only then
 * collects the exit status; waiting first could hang, since a child blocked on a full pipe does
 * not exit.
 */
#include "factory/output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/embed.h"
#include "base/files.h"

namespace tv::factory {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLineStart = 64u << 10;
constexpr std::size_t kLineMax = 1u << 20;
constexpr std::size_t kKeptLog = 8192;

// The child has ended (it stays waitable).
bool childEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the status for the later waitPid. A child still running gives 0 with si_pid
  // untouched, which is why info starts zeroed. ECHILD means there is nothing left to wait for and
  // counts as ended.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

Error writeEmbeddedTree(std::string_view tree_root, const std::string& target) {
  std::vector<const embed::EmbeddedFile*> files;
  for (std::size_t i = 0; i < embed::kFileCount; ++i)
    if (std::string_view(embed::kFiles[i].name).starts_with(tree_root)) files.push_back(&embed::kFiles[i]);
  // A fixed order makes the first error reported the same from run to run.
  std::sort(files.begin(), files.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->name) < std::string_view(b->name); });
  const fs::path root = target;
  if (Error e = ensureDir(root.string(), 0755); !e.ok()) return e;
  for (const embed::EmbeddedFile* f : files) {
    const fs::path path = root / std::string_view(f->name).substr(tree_root.size());
    if (Error e = ensureDir(path.parent_path().string(), 0755); !e.ok()) return e;
    if (Error e = writeFileAtomic(path.string(), embed::Tree::bytes(*f), 0644); !e.ok()) return e;
  }
  return Error();
}

ChildLines readChildLines(int fd, const std::function<bool(std::string_view)>& line_fn, pid_t pid, int drain_ms) {
  ChildLines out;
  std::string line;
  line.reserve(kLineStart);
  bool reading = true;
  char buf[16384];
  auto take = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // line_fn stands first so that it sees every line, also once the kept head is full. The size
    // is tested before adding, so the last line kept may run past the limit.
    if (line_fn(l) && out.kept.size() < kKeptLog) {
      out.kept += l;
      out.kept += '\n';
    }
  };
  auto overflow = [&] {
    reading = false;
    out.cut = Error("dòng quá dài (hơn 1 MiB)");
  };
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (pid > 0) {
      // Set once, when the child is first seen to have ended; later output does not extend it.
      if (!deadline && childEnded(pid)) deadline = Clock::now() + std::chrono::milliseconds(drain_ms);
      // With a silent pipe this is how often the child's end is looked for. Near the deadline the
      // wait shrinks: a drain of 600 ms without output waits about 250, 250 and 100.
      int wait_ms = 250;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) break;
        wait_ms = static_cast<int>(std::min<int64_t>(left, wait_ms));
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After an overlong line the pipe is still emptied, or the child would block on its next
    // write.
    if (!reading) continue;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; reading && (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      // Catches a line completed by this chunk; one that is still open is measured after the
      // append below.
      if (line.size() > kLineMax) {
        overflow();
        break;
      }
      take(line);
      line.clear();
    }
    if (!reading) continue;
    line.append(chunk);
    if (line.size() > kLineMax) overflow();
  }
  // Output may end without a newline, so the last piece is offered as a line too.
  if (reading && !line.empty()) take(line);
  return out;
}

ChildRun runChildLines(const Ctx& ctx, platform::SpawnSpec spec, const std::function<bool(std::string_view)>& line,
                       int drain_ms) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.pipe = errnoError(errno);
    return run;
  }
  // Both streams get the same write end. The parent closes its own copy right after the start,
  // because the reader sees the end only when every copy is closed.
  spec.stdoutFd = pipe_fds[1];
  spec.stderrFd = pipe_fds[1];
  spec.dieWithParent = true;
  auto pid = platform::spawnProcess(spec);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    run.start = pid.error();
    return run;
  }
  // On cancellation the killed processes let go of the pipe, which is what brings the reading
  // below to its end.
  const uint64_t watch = ctx->onCancel([p = *pid] { (void)platform::killProcessTree(p); });
  // The pid is passed only with a positive drain_ms. With 0 the reading lasts until the pipe
  // closes, even if a grandchild holds it open after the child has ended.
  run.out = readChildLines(pipe_fds[0], line, drain_ms > 0 ? *pid : 0, drain_ms);
  ::close(pipe_fds[0]);
  auto status = platform::waitPid(*pid);
  ctx->removeCallback(watch);
  if (!status) {
    run.exit = status.error();
  } else if (status->code != 0 || status->signal != 0) {
    run.exit = platform::exitError(*status);
  }
  return run;
}

}  // namespace tv::factory
