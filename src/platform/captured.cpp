/*
 * Runs one child process from spawn to exit while a single poll loop feeds its input, collects its
 * output and watches for its end and the context's. Pipes carry the three streams, and a fourth
 * pipe lets the context's callback wake the loop. Once the child is reaped the loop goes on only
 * until both output streams close or the grace runs out, and then the exit status or the context's
 * error becomes the result. ChildInput and writeNoSigpipe also serve callers that write to a
 * child's pipe themselves.
 */
#include "platform/captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace tv::platform {

void BoundedOutput::write(std::string_view chunk) {
  // With limit 10 and 8 bytes held, a chunk of 5 has room 2: two bytes are kept and truncated is
  // set. A chunk that fills the limit exactly does not set it. The comparison keeps the unsigned
  // subtraction from wrapping.
  std::size_t room = data.size() < limit ? limit - data.size() : 0;
  if (chunk.size() > room) {
    truncated = true;
    chunk = chunk.substr(0, room);
  }
  data.append(chunk);
}

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
  // write end would hold back end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Drains what `fd` holds into `out`; false at end of file or on an error.
bool drain(int fd, BoundedOutput& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.write(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty for now but still open, so the caller keeps polling it.
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

// SIGPIPE is blocked for this thread only, so a write to a pipe without a reader leaves the signal
// pending. It is then taken off with a zero timeout before the old mask returns, since unblocking
// would deliver it. errno is put back last for the caller.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

Error ChildInput::write(std::string_view data) {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return Error(closed_text_);
  // A write may take only part of the data, so the rest is sent under the same lock. An error
  // midway leaves the earlier part already written.
  while (!data.empty()) {
    ssize_t n = writeNoSigpipe(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

void ChildInput::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless and turns later writes into the closed_text_ error.
  fd_ = -1;
}


CaptureResult runCaptured(const Ctx& ctx, const CaptureSpec& spec) {
  CaptureResult res;
  res.out = BoundedOutput(spec.out_limit);
  res.err = BoundedOutput(spec.err_limit);
  if (Error e = ctx->err(); !e.ok()) {
    res.error = e;
    return res;
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w, wake_r, wake_w;
  if (!makePipe(in_r, in_w) || !makePipe(out_r, out_w) || !makePipe(err_r, err_w) || !makePipe(wake_r, wake_w)) {
    res.error = wrap(errnoError(), "pipe");
    return res;
  }
  SpawnSpec s;
  s.argv = spec.argv;
  s.env = spec.env;
  s.stdinFd = in_r.fd;
  s.stdoutFd = out_w.fd;
  // When merged, the child gets no copy of err_w, so err_r reaches end of file without data and
  // res.err stays empty.
  s.stderrFd = spec.merge_err ? out_w.fd : err_w.fd;
  s.dir = spec.dir;
  s.newSession = false;
  s.dieWithParent = true;
  auto pid = spawnProcess(s);
  // The child's ends must be closed here: while this process held out_w or err_w, the matching
  // read end would never reach end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!pid) {
    res.error = pid.error();
    return res;
  }
  // drain reads until EAGAIN and the input is written piecemeal, so a blocking descriptor could
  // stall the whole loop.
  for (int fd : {in_w.fd, out_r.fd, err_r.fd, wake_r.fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  // The context's end wakes the poll below through a pipe.
  std::mutex wake_mu;
  int wake_fd = wake_w.fd;
  uint64_t cb = ctx->onCancel([&wake_mu, &wake_fd] {
    std::lock_guard lk(wake_mu);
    if (wake_fd >= 0) (void)!::write(wake_fd, "x", 1);
  });

  std::size_t input_off = 0;
  // Without input the child sees end of file at once.
  if (spec.input.empty()) in_w.reset();
  bool exited = false, killed = false, out_open = true, err_open = true;
  std::optional<ExitStatus> status;
  Clock::time_point grace_end{};

  auto reap = [&] {
    auto st = waitPid(*pid);
    // Set even if waitPid fails, so the loop can end; the missing status is reported as an error
    // at the bottom.
    exited = true;
    if (st) status = *st;
    grace_end = Clock::now() + spec.stream_grace;
  };
  auto exitedNow = [&] {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by waitPid. With WNOHANG the call also returns 0 while
    // the child still runs, so the pid is compared too.
    return ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *pid;
  };

  while (!exited || out_open || err_open) {
    struct pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1, i_wake = -1;
    if (out_open) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_open) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (!exited && pidfd.fd >= 0) fds[i_pid = n++] = {pidfd.fd, POLLIN, 0};
    if (!killed) fds[i_wake = n++] = {wake_r.fd, POLLIN, 0};
    int timeout = -1;
    if (exited) {
      // With a grace of 750 ms, 200 ms after the reap the poll waits at most about 550 ms more. A
      // remainder under 1 ms counts as zero and ends the loop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (pidfd.fd < 0) {
      timeout = 10;  // no pidfd: look at the child now and then
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (i_out >= 0 && fds[i_out].revents) out_open = drain(out_r.fd, res.out);
    if (i_err >= 0 && fds[i_err].revents) err_open = drain(err_r.fd, res.err);
    if (i_in >= 0 && fds[i_in].revents) {
      // The child closed its input without reading everything; that is not an error, and the rest
      // is dropped.
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        ssize_t w = writeNoSigpipe(in_w.fd, spec.input.data() + input_off, spec.input.size() - input_off);
        if (w > 0) input_off += static_cast<std::size_t>(w);
        // Closing after the last byte gives the child its end of file. A short write stays in the
        // set and resumes at input_off.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_off >= spec.input.size()) in_w.reset();
      }
    }
    // A reaped pid may be reused by another process, so the kill happens only before the reap.
    if (i_wake >= 0 && fds[i_wake].revents && !exited) {
      if (spec.kill_tree)
        (void)killProcessTree(*pid);
      else
        ::kill(*pid, SIGKILL);
      // The wake byte is never read, so the pipe is left out of later polls, which would otherwise
      // return at once.
      killed = true;
    }
    if (!exited && ((i_pid >= 0 && fds[i_pid].revents) || (pidfd.fd < 0 && exitedNow()))) reap();
  }
  ctx->removeCallback(cb);
  {
    // A callback that gets the lock after this finds -1 and does not write to a descriptor about
    // to be closed.
    std::lock_guard lk(wake_mu);
    wake_fd = -1;
  }
  if (!exited) reap();

  // The context's end outranks the exit status, even for a child that exited with 0.
  if (killed || ctx->done()) {
    res.error = ctx->err().ok() ? errnoError(ETIMEDOUT) : ctx->err();
  } else if (!status) {
    res.error = errorf("wait for pid {}", *pid);
  } else if (status->code != 0) {
    res.error = exitError(*status);
  }
  return res;
}

CaptureResult runMergedCheck(const Ctx& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                             const std::string& dir, std::size_t limit) {
  CaptureSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.dir = dir;
  // err_limit stays 0, since merged errors count against this limit.
  spec.out_limit = limit;
  spec.merge_err = true;
  spec.kill_tree = true;
  return runCaptured(ctx, spec);
}

}  // namespace tv::platform
