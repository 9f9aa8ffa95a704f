/*
 * Runs a child process inside a pseudo terminal and moves bytes through the non-blocking master
 * side. Read and Write try the system call first and sleep in poll() only when it would block,
 * watching a wake pipe as well so that Close can interrupt them. Calls that use the master count
 * themselves in with enter() and out with leave(), and Close waits for both counts to reach zero
 * before it closes the descriptors. Close does not reap the child; that takes a call to Wait.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.h"

namespace tv::platform {

const Error ErrPtyEOF = Error::sentinel("pty output ended");
const Error ErrPtyClosed = Error::sentinel("pty closed");

namespace {

// Rounds up, so 0.3 ms left polls for 1 ms; rounded down to 0, the callers would spin until their
// deadline.
int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Keeps the first failure over several calls and skips descriptors never opened, so Close also
// works on a Pty whose Start failed halfway.
void closeFd(int& fd, Error& first) {
  if (fd < 0) return;
  if (::close(fd) < 0 && first.ok()) first = errnoError();
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<Pty>> Pty::Start(const std::vector<std::string>& argv, const std::string& dir,
                                        const std::vector<std::string>& env, int cols, int rows) {
  auto failStart = [&](const Error& cause) {
    return fail(wrap(cause, "pty start {} in {}", quote(joinStrings(argv, " ")), quote(dir)));
  };
  if (cols < 1 || cols > 32767 || rows < 1 || rows > 32767)
    return failStart(errorf("size {}x{}: dimensions must be 1..32767", cols, rows));

  // From here on a failed return destroys `p`, whose destructor closes whatever was opened; only
  // `slave` needs closing by hand.
  std::unique_ptr<Pty> p(new Pty());
  p->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master_ < 0) return failStart(wrap(openFailure(errno), "posix_openpt"));
  char name[128];
  if (::grantpt(p->master_) < 0 || ::unlockpt(p->master_) < 0 || ::ptsname_r(p->master_, name, sizeof name) != 0)
    return failStart(wrap(errnoError(), "unlock pty"));
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return failStart(wrap(openFailure(errno), "open pty slave"));

  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  Error setup;
  // Set before the child exists, so its first look at the terminal finds the right size.
  if (::ioctl(slave, TIOCSWINSZ, &ws) < 0) setup = wrap(errnoError(), "set size");
  int flags = ::fcntl(p->master_, F_GETFL);
  if (setup.ok() && (flags < 0 || ::fcntl(p->master_, F_SETFL, flags | O_NONBLOCK) < 0))
    setup = wrap(errnoError(), "non-blocking master");
  if (setup.ok() && ::pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) < 0) setup = wrap(openFailure(errno), "wake pipe");
  if (!setup.ok()) {
    ::close(slave);
    return failStart(setup);
  }

  SpawnSpec spec;
  spec.argv = argv;
  spec.env = env;
  spec.dir = dir;
  spec.stdinFd = spec.stdoutFd = spec.stderrFd = slave;
  spec.newSession = true;
  spec.controllingTerminal = true;
  auto pid = spawnProcess(spec);
  // Our copy of the slave must go, or the master never reports the end.
  ::close(slave);
  if (!pid) return failStart(pid.error());
  p->pid_ = *pid;
  return p;
}

Pty::~Pty() {
  (void)Close();
}

// Checked and counted under one lock, so Close cannot close the descriptors between the two. Only
// closed_ refuses: while Close is draining, a Read may still enter.
bool Pty::enter(int& counter) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  ++counter;
  return true;
}

void Pty::leave(int& counter) {
  {
    std::lock_guard<std::mutex> g(mu_);
    --counter;
  }
  // Close may be waiting for this count to reach zero.
  cv_.notify_all();
}

Result<size_t> Pty::Read(char* buf, size_t n) {
  if (!enter(readers_)) return fail(ErrPtyClosed);
  // The result that stands when the drain limit runs out.
  Result<size_t> out = fail(ErrPtyClosed);
  for (;;) {
    ssize_t r = ::read(master_, buf, n);
    if (r > 0) {
      out = static_cast<size_t>(r);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    // On Linux a master read gives EIO once no process holds the slave side. eof_ lets Close end
    // its drain early.
    if (r == 0 || errno == EIO) {
      std::lock_guard<std::mutex> g(mu_);
      eof_ = true;
      out = fail(ErrPtyEOF);
      break;
    }
    if (errno != EAGAIN) {
      out = fail(wrap(errnoError(), "pty read"));
      break;
    }
    bool closing;
    Clock::time_point until;
    {
      // Both are read under one lock, as Close sets them together; closing_ with an old
      // drain_until_ would end the drain at once.
      std::lock_guard<std::mutex> g(mu_);
      closing = closing_;
      until = drain_until_;
    }
    if (closing) {
      // Drain: only what arrives before the limit is still read.
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) break;
      // The wake pipe is left out here: its byte is never read, so it stays readable and would
      // make this poll() return at once each time.
      pollfd pf{master_, POLLIN, 0};
      ::poll(&pf, 1, pollMillis(left));
      continue;
    }
    pollfd pf[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(pf, 2, -1);
  }
  leave(readers_);
  return out;
}

Error Pty::writeAvailable(std::string_view data, size_t& off) {
  while (off < data.size()) {
    ssize_t r = ::write(master_, data.data() + off, data.size() - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EAGAIN) {
      // EAGAIN means the terminal is full for now, which is no error; `off` tells the caller how
      // far it got.
      return Error();
    } else {
      return r < 0 ? errnoError() : Error("pty write returned 0");
    }
  }
  return Error();
}

Result<size_t> Pty::TryWrite(std::string_view data) {
  if (!enter(writers_)) return fail(ErrPtyClosed);
  size_t off = 0;
  Error err = writeAvailable(data, off);
  leave(writers_);
  // A failure after some bytes went out is reported as the count. With no room at all the result
  // is 0 without an error.
  if (!err.ok() && off == 0) return fail(err);
  return off;
}

Error Pty::Write(std::string_view data, Clock::duration limit) {
  if (!enter(writers_)) return ErrPtyClosed;
  // One deadline for the whole call, not one per wait. With a limit of 500 ms and 4096 of 10000
  // bytes taken, the error reads "timed out after 500ms (4096 of 10000 bytes written)".
  const auto deadline = Clock::now() + limit;
  size_t off = 0;
  Error err;
  for (;;) {
    err = writeAvailable(data, off);
    if (!err.ok() || off == data.size()) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closing_) {
        err = ErrPtyClosed;
        break;
      }
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      err = errorf("timed out after {}ms ({} of {} bytes written)",
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(), off, data.size());
      break;
    }
    pollfd pf[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    ::poll(pf, 2, pollMillis(left));
  }
  leave(writers_);
  return err;
}

Error Pty::Resize(int cols, int rows) {
  if (cols < 1 || cols > 32767 || rows < 1 || rows > 32767)
    return errorf("resize {}x{}: dimensions must be 1..32767", cols, rows);
  // Counted as a writer so that the master stays open during the ioctl.
  if (!enter(writers_)) return ErrPtyClosed;
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  Error err;
  if (::ioctl(master_, TIOCSWINSZ, &ws) < 0) err = wrap(errnoError(), "resize {}x{}", cols, rows);
  leave(writers_);
  return err;
}

std::pair<int, int> Pty::Size() const {
  // Holds mu_ through the ioctl instead of using enter(); Close closes the master under the same
  // lock. {0, 0} stands for closed or failed.
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return {0, 0};
  struct winsize ws {};
  if (::ioctl(master_, TIOCGWINSZ, &ws) < 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

Error Pty::Close() {
  std::unique_lock<std::mutex> lk(mu_);
  // The first caller does the work; others wait for closed_, not closing_, so that close_err_ is
  // set when they read it.
  if (closing_) {
    cv_.wait(lk, [&] { return closed_; });
    return close_err_;
  }
  closing_ = true;
  drain_until_ = Clock::now() + drain_limit_;
  const auto until = drain_until_;
  // Released so that readers and writers can take the lock and see closing_.
  lk.unlock();
  char x = 'x';
  ssize_t w = ::write(wake_[1], &x, 1);
  (void)w;
  lk.lock();
  // Let the reader take what the terminal still holds (the agent's last
  // words), then make sure nobody is inside a read or write of the master.
  // A terminal whose start failed has nothing to drain.
  if (pid_ > 0) cv_.wait_until(lk, until, [&] { return eof_ && readers_ == 0; });
  // This wait has no limit of its own: a reader stops at drain_until_ and a writer on seeing
  // closing_.
  cv_.wait(lk, [&] { return readers_ == 0 && writers_ == 0; });
  Error first;
  closeFd(master_, first);
  closeFd(wake_[0], first);
  closeFd(wake_[1], first);
  close_err_ = first;
  closed_ = true;
  lk.unlock();
  cv_.notify_all();
  return first;
}

Result<uint32_t> Pty::Wait() {
  auto st = waitPid(pid_);
  if (!st) return fail(st.error());
  // For a child killed by a signal this is 128 + the signal number, such as 137 for SIGKILL (9).
  return st->code;
}

}  // namespace tv::platform
