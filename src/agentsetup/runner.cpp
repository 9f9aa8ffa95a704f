// The native command runner: expansion, start, output as progress, the time
// limit with a tree kill, and a precise answer on whether the process ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include "agentsetup/native.h"
#include "agentsetup/output.h"
#include "agentsetup/release.h"
#include "agentsetup/watch.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tv::agentsetup {

namespace {

using namespace std::chrono_literals;

// Used when Timeout is zero or negative.
constexpr auto kDefaultTimeout = std::chrono::minutes(15);
// How long a call that ran out of time still waits for the killed process to be reaped before it
// returns with the end pending.
constexpr auto kKillGrace = 3s;

// Shared by the caller and the thread that reads the output and waits for
// the process; the thread may outlive the call when a killed tree is slow to end.
struct RunState {
  // Held through a shared_ptr by both sides, so the mutex and the output stay valid for whichever
  // of them finishes last.
  ChildWatch watch;
  std::shared_ptr<NativeOutput> out;
};

// Reads the output to its end, then reaps the process: descendants that
// keep the pipe open keep the wait going.
void watchProcess(std::shared_ptr<RunState> st, pid_t pid, int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      st->out->Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  // Reaping comes after the end of output, so once the watch says finished, everything the process
  // wrote has already been passed to out.
  st->watch.reap(pid);
}

// "A=b=c" gives "A"; an entry without "=" is taken whole as the name.
std::string envName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Accepts lower case only; the caller lowers the pin first, so an operator may enter it in either
// case.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// exited is true because no process was started: the caller has nothing left to wait for.
RunOutcome failedBeforeStart(Error e) {
  RunOutcome o;
  o.error = std::move(e);
  o.exited = true;
  return o;
}

}  // namespace

// Carried by all three pin refusals (missing, malformed, different), so a caller can tell them
// from download or start failures.
const Error ErrInstallerNotPinned = Error::sentinel("installer script not pinned");

std::string NativeSetup::goos() const { return OS.empty() ? std::string(kRunningOS) : OS; }

Result<std::string> NativeSetup::look(const std::string& name) const {
  if (Look) return Look(name);
  return platform::lookPath(name, platform::currentEnviron());
}

std::chrono::nanoseconds NativeSetup::timeout() const {
  return Timeout > std::chrono::nanoseconds::zero() ? Timeout : kDefaultTimeout;
}

void NativeSetup::step(const std::string& line) const {
  if (Progress && !trimSpace(line).empty()) Progress(line);
}

// Expands and resolves the command, starts it with both streams on one pipe, then waits for its
// end or for the context. Failures up to the spawn go through failedBeforeStart. After that the
// outcome says whether the process ended, is still ending, or can't be accounted for.
RunOutcome NativeSetup::runCommand(const Ctx& parent, std::chrono::nanoseconds limit, const std::string& program,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  auto cmd = expandNativeCommand({program, args, env});
  if (!cmd) return failedBeforeStart(wrap(cmd.error(), "mở rộng lệnh native"));
  if (cmd->program.empty()) return failedBeforeStart(Error("lệnh native thiếu executable"));
  std::string resolved = cmd->program;
  // Only a leading "/" skips the lookup; a relative path such as "./tool" goes through look() as
  // well.
  if (!resolved.starts_with("/")) {
    auto p = look(resolved);
    if (!p) return failedBeforeStart(wrap(p.error(), "không tìm thấy {}", cmd->program));
    resolved = *p;
  }
  // The new context also ends with its parent, so whichever deadline comes first applies.
  auto [ctx, cancel] = withTimeout(parent ? parent : background(), limit);
  // Cancels the context on every return path.
  struct Release {
    CancelFn& c;
    ~Release() { c(); }
  } release{cancel};
  if (ctx->done()) return failedBeforeStart(ctx->err());

  std::optional<platform::SpawnSpec> spec;
  if (Command) {
    spec = Command(resolved, cmd->args);
  } else {
    spec.emplace();
    spec->argv = {resolved};
    spec->argv.insert(spec->argv.end(), cmd->args.begin(), cmd->args.end());
  }
  if (!spec) return failedBeforeStart(Error("bộ dựng lệnh native trả về nil"));
  // Filled before the merge: otherwise a command with a few entries of its own would start with
  // only those and lose PATH and HOME.
  if (spec->env.empty()) spec->env = platform::currentEnviron();
  if (!cmd->env.empty()) {
    std::vector<std::string> merged;
    for (auto& e : spec->env) {
      bool replaced = false;
      // The command's entries replace inherited ones of the same name: PATH=/a, HOME=/h merged
      // with PATH=/b gives HOME=/h, PATH=/b. Dropping the old entry avoids two values for one
      // name.
      for (const auto& a : cmd->env) replaced = replaced || envName(a) == envName(e);
      if (!replaced) merged.push_back(std::move(e));
    }
    merged.insert(merged.end(), cmd->env.begin(), cmd->env.end());
    spec->env = std::move(merged);
  }

  int fds[2];
  // Close-on-exec keeps these ends out of other children started at the same time; one of them
  // holding the write end would delay the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failedBeforeStart(wrap(errnoError(), "chạy {}", cmd->program));
  spec->stdoutFd = fds[1];
  spec->stderrFd = fds[1];
  auto st = std::make_shared<RunState>();
  st->out = std::make_shared<NativeOutput>(Progress);
  // Our own write end is closed right after the spawn, whether or not it worked. Left open, it
  // would keep the reader from ever seeing the end of the pipe.
  auto pid = platform::spawnProcess(*spec);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return failedBeforeStart(wrap(pid.error(), "chạy {}", cmd->program));
  }
  // Detached: it owns the run's state and ends with the process, which a
  // confirmed kill makes sure of; an unconfirmed one is reported as such.
  std::thread(watchProcess, st, *pid, fds[0]).detach();

  ChildWatch& w = st->watch;
  std::unique_lock lk(w.mu);
  // OK means the process was reaped; otherwise the context ended first.
  if (waitUntil(ctx, lk, w.cv, [&] { return w.finished; }).ok()) {
    Error result = w.wait_err;
    lk.unlock();
    // The reader has finished by now, so this brings out the last of the output with nothing more
    // being written.
    st->out->flush();
    RunOutcome o;
    o.output = st->out->String();
    o.error = std::move(result);
    o.exited = true;
    return o;
  }

  // The limit ran out or the caller gave up.
  lk.unlock();
  // Done before the kill: the reading thread may go on after this call returns, while Progress
  // belongs to the caller.
  st->out->detachProgress();
  // The kill goes through the watch because a reaped pid can be reused by an unrelated process.
  const bool confirmed = w.killUnlessReaped(*pid, Kill);
  Error err = wrap(ctx->err(), "lệnh {} chạy quá {} và đã bị cắt", cmd->program, goDuration(limit));
  // The message grows but the original error stays as the cause, so callers can still recognise a
  // timeout or a cancellation.
  if (!confirmed) err = Error::withCause(err.message() + "; không xác nhận được cả cây tiến trình đã dừng", err);
  lk.lock();
  bool ended = w.cv.wait_for(lk, kKillGrace, [&] { return w.finished; });
  lk.unlock();
  st->out->flush();
  RunOutcome o;
  o.output = st->out->String();
  o.error = err;
  // An unconfirmed kill outranks a reaped process: the direct child may be gone while its
  // descendants still run, so exited stays unset. With a confirmed kill that is merely slow,
  // pending carries the watch's own end signal.
  if (!confirmed) {
    o.pending = unsettledProcess();
    o.settlement_unknown = true;
  } else if (ended) {
    o.exited = true;
  } else {
    o.pending = w.ended;
  }
  return o;
}

// Downloads the script, compares it with the operator's pin, writes it to a private temporary file
// and runs that file. The bytes that were hashed are the bytes written, with no second download in
// between.
RunOutcome NativeSetup::runInstallerScript(const Ctx& parent, const std::string& agentID,
                                           const NativeRecipe& r) const {
  const auto limit = timeout();
  // One limit covers both download and run: with 15 minutes, a download of 2 leaves the script 13.
  auto [ctx, cancel] = withTimeout(parent ? parent : background(), limit);
  struct Release {
    CancelFn& c;
    ~Release() { c(); }
  } release{cancel};

  std::string url = r.InstallScriptURL;
  std::string pin;
  // Without Setting the pin stays empty, so the script is refused below.
  if (Setting) {
    auto u = Setting(installerURLKey(agentID), r.InstallScriptURL);
    if (!u) return failedBeforeStart(wrap(u.error(), "dựng request installer"));
    url = std::string(trimSpace(*u));
    auto p = Setting(installerPinKey(agentID), "");
    if (!p) return failedBeforeStart(wrap(p.error(), "đọc giá trị ghim installer"));
    pin = toLowerASCII(trimSpace(*p));
  }
  // Checked after the setting is applied, so an overridden address has to be HTTPS too.
  if (!url.starts_with("https://"))
    return failedBeforeStart(errorf("dựng request installer: chỉ tải installer qua HTTPS, không phải {}", quote(url)));

  ipc::HttpRequest req;
  req.url = url;
  req.transport = ipc::Transport::kLong;
  ipc::HttpLimits lim;
  // The extra byte tells a script of exactly the maximum size, which passes, from a longer one cut
  // off at the cap, which is refused.
  lim.body_cap = kInstallerMaxBytes + 1;
  Result<ipc::HttpReply> reply = [&]() -> Result<ipc::HttpReply> {
    if (Client) return Client(ctx, req, lim);
    if (const char* ca = std::getenv("TELLVANE_CA_FILE"); ca && *ca) req.extra_ca_file = ca;
    return ipc::httpDo(ctx, req, nullptr, lim);
  }();
  if (!reply) return failedBeforeStart(wrap(reply.error(), "tải installer"));
  if (reply->status != 200) return failedBeforeStart(errorf("tải installer: HTTP {}", reply->status));
  const std::string& body = reply->body;
  if (body.size() > kInstallerMaxBytes) return failedBeforeStart(errorf("installer vượt quá {} byte", kInstallerMaxBytes));

  // A downloaded script runs only when it is the one an operator pinned.
  const std::string digest = sha256Hex(body);
  const std::string key = installerPinKey(agentID);
  // The missing pin is reported only after the download, so that the message can give the digest
  // and the setting to put it in.
  if (pin.empty())
    return failedBeforeStart(wrap(ErrInstallerNotPinned,
                                  "installer {} có SHA-256 {} nhưng chưa được ghim; kiểm tra script rồi đặt setting {} = {}",
                                  quote(url), digest, key, digest));
  if (!isHexDigest(pin))
    return failedBeforeStart(wrap(ErrInstallerNotPinned, "setting {} phải là 64 chữ số hex, không phải {}", key, quote(pin)));
  if (pin != digest)
    return failedBeforeStart(wrap(ErrInstallerNotPinned,
                                  "installer {} có SHA-256 {}, khác giá trị ghim {} của setting {}; không chạy", quote(url),
                                  digest, pin, key));

  const bool windows = goos() == "windows";
  std::string interpreter = windows ? "powershell" : "/bin/sh";
  std::vector<std::string> args;
  if (windows) args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"};
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tellvane-provider-XXXXXX" +
                        (windows ? ".ps1" : ".sh");
  // The last argument is the length of the suffix after the X's: 4 for ".ps1", 3 for ".sh". The
  // chosen name is written back into pattern.
  int fd = ::mkstemps(pattern.data(), windows ? 4 : 3);
  if (fd < 0) return failedBeforeStart(wrap(errnoError(), "tạo installer tạm"));
  // Lives until runCommand has returned, so the script is there while it runs and is deleted on
  // every path, failures included.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{pattern};
  if (::fchmod(fd, 0700) != 0) {
    Error e = errnoError();
    ::close(fd);
    return failedBeforeStart(wrap(e, "đặt quyền installer tạm"));
  }
  for (size_t off = 0; off < body.size();) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too; retrying it could loop forever.
    if (n <= 0) {
      Error e = errnoError();
      ::close(fd);
      return failedBeforeStart(wrap(e, "ghi installer tạm"));
    }
    off += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only on close, so the script isn't run until close has
  // succeeded.
  if (::close(fd) != 0) return failedBeforeStart(wrap(errnoError(), "đóng installer tạm"));
  // The script's path follows the interpreter's options and comes before the recipe's arguments,
  // which therefore reach the script and not the interpreter.
  args.push_back(pattern);
  args.insert(args.end(), r.InstallScriptArgs.begin(), r.InstallScriptArgs.end());
  return runCommand(ctx, limit, interpreter, args, r.InstallEnv);
}

void prepareNativeCommand(platform::SpawnSpec&) {}

}  // namespace tv::agentsetup
