/*
 * Install and Uninstall turn an entry into a prompt, pass it to Run and then judge what is on
 * disk. Run spawns the executor with its output on a pipe and leaves the reading to a detached
 * thread, which scans the stream, stores the result and reaps the child, in that order. Run waits
 * on the shared ChildWatch for that end or for the deadline, whichever comes first. After a cut it
 * kills the tree and reports any doubt about its end as a ProcessError, which the two callers read
 * back through PendingSetupProcess before they call a result final.
 */
#include "agentsetup/assisted.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agentsetup/markers.h"
#include "agentsetup/native.h"
#include "agentsetup/prompts.h"
#include "agentsetup/watch.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tv::agentsetup {

namespace {

using namespace std::chrono_literals;

constexpr auto kAssistedDefaultLimit = std::chrono::minutes(15);
constexpr auto kAssistedSettleWait = 3s;
constexpr size_t kFailureTailRunes = 600;

// Progress lines pass only while the gate is open; closing it waits for a
// line being handed over, so none reaches the caller after a cut.
struct AssistedGate {
  std::mutex mu;  // guards open and serialises the hand-overs
  bool open = true;
  ProgressFn progress;

  // The callback runs with mu held, so it must not call into the gate again, and a slow one holds
  // up both the reading thread and a cut.
  void pass(const std::string& line) {
    std::lock_guard lk(mu);
    if (open && progress) progress(line);
  }
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
};

// Shared by Run and its reading thread, which may outlive Run when a cut
// process tree is slow to let go of the output.
struct AssistedRunState {
  ChildWatch watch;
  ScanResult scan;  // written under watch.mu before the child is reaped
};

// Reads the stream to its end, then reaps the executor: a descendant
// holding the output keeps the wait going.
void assistedRead(std::shared_ptr<AssistedRunState> st, std::shared_ptr<AssistedGate> gate, ScanFn scan, pid_t pid,
                  int fd) {
  // The callback keeps its own reference to the gate, since lines can still arrive after Run has
  // returned.
  ScanResult got = scan(fdReader(fd), [gate](const std::string& line) { gate->pass(line); });
  ::close(fd);
  {
    std::lock_guard lk(st->watch.mu);
    st->scan = std::move(got);
  }
  st->watch.reap(pid);
}

// The last `n` code points of `s`.
std::string assistedLastRunes(std::string_view s, size_t n) {
  // Records the byte offset at which each code point starts, so the cut never lands inside a
  // character. For "aéb" and n = 2 the offsets are 0, 1 and 3; entry 3 - 2 = 1 gives offset 1 and
  // the result "éb".
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    (void)decodeRune(s, i, len);
    starts.push_back(i);
    i += len;
  }
  if (starts.size() <= n) return std::string(s);
  return std::string(s.substr(starts[starts.size() - n]));
}

// The words of `s` (split at Unicode white space) joined by single blanks.
std::string assistedWords(std::string_view s) {
  std::string out, word;
  // A blank is added only between two words, so white space at either end disappears: " a \n b "
  // becomes "a b", and a text of white space alone becomes empty.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t cp = decodeRune(s, i, len);
    if (isSpaceRune(cp)) flush();
    else word.append(s.substr(i, len));
    i += len;
  }
  flush();
  return out;
}

}  // namespace

std::vector<std::string> ExecutorArgv(const std::string& prompt, const std::string& dir) {
  return {"run", "--format", "json", "--dir", dir, prompt};
}

// The folder is not among the arguments; this executor gets it only as the working folder that
// ExecutorCommandFor sets.
std::vector<std::string> ClaudeArgv(const std::string& prompt, const std::string&) {
  return {"-p", prompt, "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions"};
}

std::vector<std::string> CodexArgv(const std::string& prompt, const std::string& dir) {
  return {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-C", dir, prompt};
}

CommandFn ExecutorCommandFor(std::string program, ArgvFn argv, std::string dir, std::vector<std::string> env) {
  if (!argv) argv = ExecutorArgv;
  // The closure owns its program, folder and environment and builds a new spec on each call, so a
  // second attempt can use it again.
  return [program = std::move(program), argv = std::move(argv), dir = std::move(dir),
          env = std::move(env)](const Ctx&, const std::string& prompt) -> Result<platform::SpawnSpec> {
    platform::SpawnSpec spec;
    spec.argv = {program};
    for (std::string& a : argv(prompt, dir)) spec.argv.push_back(std::move(a));
    prepareNativeCommand(spec);
    spec.dir = dir;
    spec.env = env;
    return spec;
  };
}

SetupRun Setup::Run(const Ctx& parent, const std::string& prompt) const {
  if (!Command) return {"", Error("Setup.Command chưa được đặt")};
  const std::chrono::nanoseconds limit = Timeout > std::chrono::nanoseconds::zero() ? Timeout : kAssistedDefaultLimit;
  auto [ctx, cancel] = withTimeout(parent ? parent : background(), limit);
  struct Release {
    CancelFn& c;
    ~Release() { c(); }
  } release{cancel};

  auto spec = Command(ctx, prompt);
  if (!spec) return {"", wrap(spec.error(), "chạy executor")};
  int fds[2];
  // Close-on-exec keeps the write end out of other children, and the parent drops its own copy
  // right after the spawn: while a writer remains open, the reader never sees the end of the
  // stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", wrap(errnoError(), "mở stdout của executor")};
  spec->stdinFd = -1;
  spec->stdoutFd = fds[1];
  spec->stderrFd = -1;
  spec->newSession = false;  // its own process group, which the tree kill takes down
  auto pid = platform::spawnProcess(*spec);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return {"", wrap(pid.error(), "chạy executor")};
  }

  auto gate = std::make_shared<AssistedGate>();
  // A copy, because the reading thread may outlive this Setup.
  gate->progress = Progress;
  auto st = std::make_shared<AssistedRunState>();
  // Detached: it owns the shared state and ends once the output closes,
  // which a confirmed kill makes sure of; an unconfirmed one is reported.
  std::thread(assistedRead, st, gate, Scan ? Scan : ScanFn(ScanEvents), *pid, fds[0]).detach();

  const auto cutError = [&] { return wrap(ctx->err(), "lượt chạy quá {} và đã bị cắt", goDuration(limit)); };
  ChildWatch& w = st->watch;
  std::unique_lock lk(w.mu);
  if (waitUntil(ctx, lk, w.cv, [&] { return w.finished; }).ok()) {
    ScanResult scan = st->scan;
    Error wait_err = w.wait_err;
    lk.unlock();
    // A passed deadline outranks a stream error, which outranks the exit status. The text is
    // returned in each case, as Install may still find a path in it.
    if (ctx->done()) return {scan.text, cutError()};
    if (!scan.err.ok()) return {scan.text, wrap(scan.err, "đọc stream của executor")};
    return {scan.text, wait_err};
  }
  // The lock has to be free from here on: the reading thread needs it to store its scan while the
  // tree is being killed.
  lk.unlock();

  // Closed before the kill, so that output from the dying tree is not shown as progress.
  gate->close();
  const bool confirmed = w.killUnlessReaped(*pid, Kill);
  Error err = cutError();
  if (!confirmed) err = Error::withCause(err.message() + "; không xác nhận được cả cây tiến trình đã dừng", err);
  lk.lock();
  // Killing the tree should close the pipe and let the reader finish. If it has not done so in
  // time, its scan is not written yet and must not be read.
  const bool arrived = w.cv.wait_for(lk, kAssistedSettleWait, [&] { return w.finished; });
  std::string text = arrived ? st->scan.text : std::string();
  lk.unlock();
  if (arrived) {
    if (confirmed) return {text, err};
    return {text, processError(err, ProcessError{unsettledProcess(), true})};
  }
  // The kill was confirmed but the reader is late, so the error carries the watch's own ended
  // event; an unconfirmed kill gets the shared unsettled one.
  if (confirmed) return {"", processError(err, ProcessError{w.ended, false})};
  return {"", processError(err, ProcessError{unsettledProcess(), true})};
}

SetupInstall Setup::Install(const Ctx& ctx, const Entry& e) const {
  std::string collected;
  for (int attempt = 1;; ++attempt) {
    SetupRun run = Run(ctx, InstallPromptFor(e, WithPlan));
    if (!run.text.empty()) {
      if (!collected.empty()) collected.push_back('\n');
      collected += run.text;
    }
    SetupInstall out{"", false, collected, Error()};
    // Set when the executor's processes may still be running.
    const std::shared_ptr<Event> pending = PendingSetupProcess(run.err);

    Error marker_err;
    if (Look && !e.Binary.empty()) {
      if (auto [path, found] = Installed(Look, e.Binary); found) {
        out.path = path;
        // With a process pending the path is kept but the code runs on to the error below, so
        // established and err can both be set.
        out.established = true;
        if (!pending) return out;
      }
    }
    // Only when the lookup found nothing does the path named by the executor count, and then only
    // after VerifyBinary accepts it.
    if (!out.established) {
      auto marked = ParseBinaryPath(run.text);
      if (!marked) {
        marker_err = marked.error();
      } else if (Error refused = VerifyBinary(*marked, e); !refused.ok()) {
        marker_err = wrap(refused, "agent báo về {} nhưng không dùng được", quote(*marked));
      } else {
        out.path = *marked;
        out.established = true;
        if (!pending) return out;
      }
    }
    // Has to come before the retry, or a second executor could start beside the first.
    if (pending) {
      out.err = installFailure(e.ID, run.err, collected);
      return out;
    }
    if (attempt == 1 && run.err.is(ErrExecutorAbnormal)) {
      if (Progress) Progress("Agent kết thúc bất thường; đang thử lại (1/1)");
      continue;
    }
    // No program was established on this path, so marker_err is set and explains a run that itself
    // ended without error.
    out.err = installFailure(e.ID, run.err.ok() ? marker_err : run.err, collected);
    return out;
  }
}

Error Setup::Uninstall(const Ctx& ctx, const Entry& e, const std::string& path) const {
  auto prompt = UninstallPrompt(e, path);
  if (!prompt) return prompt.error();
  Error run_err = Run(ctx, *prompt).err;
  const std::shared_ptr<Event> pending = PendingSetupProcess(run_err);
  if (Look) {
    if (auto [found_at, found] = Installed(Look, e.Binary); found) {
      if (pending)
        return Error::withCause(fmt::format("{}; binary {} vẫn chạy được tại {}", run_err.message(), quote(e.Binary),
                                            quote(found_at)),
                                run_err);
      return errorf("gỡ {} chưa xong: lệnh {} vẫn chạy được tại {}", e.ID, quote(e.Binary), quote(found_at));
    }
    // With the program gone, a run error no longer matters, unless a process is pending: then it
    // is returned below.
    if (!pending) return Error();
  }
  return run_err;
}

Error installFailure(const std::string& id, const Error& cause, std::string_view output) {
  // Each message keeps the error beneath it as its cause, so the run's own error stays in the
  // chain.
  Error base = Error::withCause(fmt::format("cài {} không xong: {}", id, cause.message()), cause);
  const std::string words = assistedWords(StripMarkers(output));
  if (words.empty()) return base;
  return Error::withCause(base.message() + "; agent nói: " + assistedLastRunes(words, kFailureTailRunes), base);
}

}  // namespace tv::agentsetup
