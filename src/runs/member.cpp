#include "runs/member.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ownfile.h"
#include "platform/process.h"
#include "store/store.h"

namespace tv::runs {

namespace {

constexpr auto kKillGrace = std::chrono::seconds(2);

// Closes a descriptor on every way out.
struct MemberFd {
  int fd = -1;
  MemberFd() = default;
  explicit MemberFd(int f) : fd(f) {}
  MemberFd(const MemberFd&) = delete;
  MemberFd& operator=(const MemberFd&) = delete;
  ~MemberFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes the whole prompt into the member's standard input and closes it.
// A member that exits without reading makes the write fail with EPIPE, never
// a SIGPIPE for the daemon.
void feedPrompt(int fd, const std::string& prompt) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t off = 0;
  while (off < prompt.size()) {
    ssize_t n = ::write(fd, prompt.data() + off, prompt.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  struct timespec zero {};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
}

// The state of one running member, shared by its task, its waiter and its
// kill function.
struct RunningMember {
  pid_t pid = 0;
  std::string sid;
  std::shared_ptr<Logger> log;

  // Guards exited and result. A kill holds it while it signals, and the
  // waiter sets exited under it before reaping, so a kill never reaches a
  // pid that was already reaped and may belong to another process.
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  std::optional<Result<platform::ExitStatus>> result;  // room for one wait result
  Event done;

  void waitForExit() {
    Error waited = platform::waitExited(pid);
    {
      std::lock_guard lk(mu);
      exited = true;
    }
    done.set();
    Result<platform::ExitStatus> st = platform::waitPid(pid);
    if (st && !waited.ok()) st = fail(waited);
    {
      std::lock_guard lk(mu);
      result = std::move(st);
    }
    cv.notify_all();
  }

  void kill() {
    {
      std::lock_guard lk(mu);
      if (exited) return;
      (void)platform::killPidTree(pid, sid, *log);
    }
    if (!done.waitFor(kKillGrace)) log->warn("headless member did not exit after kill", {kv("sid", sid), kv("pid", pid)});
  }
};

class MemberRun {
 public:
  MemberRun(const MemberDeps& deps, const store::RunMember& member, const store::Session& session)
      : deps_(deps), m_(member), s_(session), log_(*deps.log) {}

  void run(const Ctx& run_ctx, const std::string& prompt);

 private:
  void finishMember(std::string_view outcome, std::string_view status, std::optional<int64_t> code);
  void handleExit(const Result<platform::ExitStatus>& st);
  void failMember() { finishMember(store::kMemberFailed, store::kSessionFailed, std::nullopt); }

  const MemberDeps& deps_;
  const store::RunMember& m_;
  const store::Session& s_;
  Logger& log_;
};

void MemberRun::finishMember(std::string_view outcome, std::string_view status, std::optional<int64_t> code) {
  // Not-found means the run was cleaned up meanwhile: nothing to tell.
  Error e = store::Runs(*deps_.store).SetRunMemberOutcome(m_.run_id, m_.idx, outcome, Time::now());
  if (!e.ok() && !e.is(store::ErrNotFound))
    log_.warn("record headless outcome", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", e)});
  e = store::Sessions(*deps_.store).SetSessionStatus(s_.id, status, code);
  if (!e.ok() && !e.is(store::ErrNotFound)) log_.warn("set headless session status", {kv("sid", s_.id), kv("err", e)});
}

void MemberRun::handleExit(const Result<platform::ExitStatus>& st) {
  if (!st) {
    log_.warn("headless member: wait", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", st.error())});
    failMember();
    return;
  }
  const int64_t code = static_cast<int64_t>(st->code);
  if (code == 0) {
    finishMember(store::kMemberCompleted, store::kSessionExited, 0);
    return;
  }
  log_.info("headless member exited non-zero", {kv("run", m_.run_id), kv("idx", m_.idx), kv("exit", code)});
  finishMember(store::kMemberFailed, store::kSessionExited, code);
}

void MemberRun::run(const Ctx& run_ctx, const std::string& prompt) {
  const agent::Profile& profile = *deps_.profile;
  auto exe = deps_.registry->resolveRuntimeAgentBinary(run_ctx, profile.Name, profile.Binary);
  if (!exe) {
    log_.warn("headless member: binary not found",
              {kv("run", m_.run_id), kv("idx", m_.idx), kv("bin", profile.Binary), kv("err", exe.error())});
    return failMember();
  }
  auto args = profile.HeadlessWriteArgv(s_.claude_session_id);
  if (!args) {
    log_.warn("headless member: build args", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", args.error())});
    return failMember();
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(s_.log_path).parent_path(), ec);
  // The transcript holds the conversation: private, like the interactive ones.
  auto opened = openNoFollow(s_.log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!opened) {
    log_.warn("headless member: open transcript", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", opened.error())});
    return failMember();
  }
  MemberFd transcript(*opened);
  struct stat tst {};
  if (::fstat(transcript.fd, &tst) == 0 && (tst.st_mode & 077) != 0) ::fchmod(transcript.fd, 0600);

  Ctx turn_ctx = run_ctx;
  CancelFn release = [] {};
  if (profile.MaxTurn.count() > 0) std::tie(turn_ctx, release) = withTimeout(run_ctx, profile.MaxTurn);
  struct Release {
    CancelFn& fn;
    ~Release() { fn(); }
  } release_on_exit{release};
  if (run_ctx->done()) return;

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    log_.warn("headless member: start", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", errnoError())});
    return failMember();
  }
  MemberFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  platform::SpawnSpec spec;
  spec.argv.push_back(*exe);
  spec.argv.insert(spec.argv.end(), args->begin(), args->end());
  spec.env = profile.Env(platform::currentEnviron());
  spec.dir = m_.worktree;
  spec.stdinFd = in_r.fd;
  spec.stdoutFd = transcript.fd;
  spec.stderrFd = transcript.fd;
  spec.newSession = true;  // its own session and process group, no terminal
  auto pid = platform::spawnProcess(spec);
  in_r.reset();
  transcript.reset();
  if (!pid) {
    log_.warn("headless member: start", {kv("run", m_.run_id), kv("idx", m_.idx), kv("err", pid.error())});
    return failMember();
  }
  // A prompt larger than the pipe must not hold up the member's own wait.
  std::thread feeder(feedPrompt, std::exchange(in_w.fd, -1), prompt);

  if (Error e = store::Sessions(*deps_.store).SetSessionPid(s_.id, *pid); !e.ok() && !e.is(store::ErrNotFound))
    log_.warn("record headless member pid", {kv("sid", s_.id), kv("pid", *pid), kv("err", e)});

  auto running = std::make_shared<RunningMember>();
  running->pid = *pid;
  running->sid = s_.id;
  running->log = deps_.log;
  deps_.registry->trackHeadless(s_.id, [running] { running->kill(); });
  std::thread waiter([running] { running->waitForExit(); });
  // A clean-up that stopped the members before this one was filed.
  if (deps_.closing && deps_.closing(m_.run_id)) running->kill();

  std::optional<Result<platform::ExitStatus>> st;
  bool killed = false;
  {
    std::unique_lock lk(running->mu);
    (void)waitUntil(turn_ctx, lk, running->cv, [&] { return running->result.has_value(); });
    // A process that has already ended when the limit comes is handled as an
    // exit, not as a timeout.
    if (!running->exited) {
      (void)platform::killPidTree(*pid, s_.id, log_);
      killed = true;
    }
    running->cv.wait(lk, [&] { return running->result.has_value(); });
    if (!killed) st = std::move(*running->result);
  }
  waiter.join();
  feeder.join();
  deps_.registry->untrackHeadless(s_.id);
  if (st) return handleExit(*st);
  // Killed: at the time limit a timeout; at shutdown nothing is written.
  if (!run_ctx->done()) finishMember(store::kMemberTimeout, store::kSessionExited, std::nullopt);
}

}  // namespace

void runHeadlessMember(const Ctx& run_ctx, const MemberDeps& deps, const std::string& prompt,
                       const store::RunMember& member, const store::Session& session) {
  MemberRun(deps, member, session).run(run_ctx, prompt);
}

void startHeadlessRuns(Tasks& tasks, const MemberDeps& deps, const store::Run& run) {
  for (const store::RunMember& m : run.members) {
    if (!deps.registry->tryTrackRunDriver()) {
      deps.log->warn("headless member: shutdown already in progress, not starting", {kv("run", run.id), kv("idx", m.idx)});
      continue;
    }
    auto body = [deps, m, prompt = run.prompt](const Ctx& ctx) {
      struct Untrack {
        session::Registry& r;
        ~Untrack() { r.untrackRunDriver(); }
      } untrack{*deps.registry};
      auto row = store::Sessions(*deps.store).Session(m.sid);
      if (!row) {
        deps.log->warn("headless member: session record missing", {kv("run", m.run_id), kv("idx", m.idx), kv("sid", m.sid)});
        if (ctx->done()) return;
        Error e = store::Runs(*deps.store).SetRunMemberOutcome(m.run_id, m.idx, store::kMemberFailed, Time::now());
        if (!e.ok() && !e.is(store::ErrNotFound))
          deps.log->warn("record headless outcome", {kv("run", m.run_id), kv("idx", m.idx), kv("err", e)});
        return;
      }
      runHeadlessMember(ctx, deps, prompt, m, *row);
    };
    if (Error e = tasks.run("headless member " + m.sid, std::move(body)); !e.ok()) {
      deps.registry->untrackRunDriver();
      deps.log->warn("headless member: shutdown already in progress, not starting", {kv("run", run.id), kv("idx", m.idx)});
    }
  }
}

}  // namespace tv::runs
