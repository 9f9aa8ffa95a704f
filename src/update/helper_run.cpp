/*
 * Runs a staged executable twice: first to ask its version, then as the helper that replaces the
 * target. checkStagedVersion belongs before applyStagedUpdate, because nothing in the latter looks
 * at the version. The helper's output goes through one pipe to a copier thread, which feeds a
 * bounded tail in memory and an append-only log. A failed run returns its error with that tail
 * attached, so the caller sees the helper's own words.
 */
#include "update/helper_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/timefmt.h"
#include "platform/captured.h"
#include "update/version.h"

namespace tv::update {

namespace {
constexpr size_t kTailLimit = 65536;
constexpr size_t kVersionAnswerLimit = 4096;
constexpr std::string_view kVersionLead = "tellvane version ";
}

std::string ApplyLogPath(const std::string& home) { return home + "/update-apply.log"; }

platform::SpawnSpec swapHelperCommand(const std::string& staged, const std::string& target, const std::string& home,
                                      int64_t daemon_pid, const std::string& handoff) {
  platform::SpawnSpec spec;
  spec.argv = {staged, "update-apply", "--target", target, "--staged", staged, "--home", home,
               "--wait-pid", std::to_string(daemon_pid)};
  // An empty handoff adds neither argument, so the helper never gets a "--handoff" without a
  // value.
  if (!handoff.empty()) {
    spec.argv.push_back("--handoff");
    spec.argv.push_back(handoff);
  }
  spec.dir = home;
  spec.env = platform::currentEnviron();
  return spec;
}

void HelperLog::write(std::string_view data) const {
  tail->Write(data);
  if (log_fd < 0) return;
  // write may take fewer bytes than asked, so the loop resumes at off. A failing log is given up
  // silently; the tail already has the data, so error messages don't depend on the log.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(log_fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

HelperLog connectWaitedSwapHelperLog(const std::string& home, Logger& log) {
  HelperLog out;
  out.tail = std::make_shared<BoundedTailWriter>(kTailLimit);
  out.path = ApplyLogPath(home);
  out.log_fd = ::open(out.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out.log_fd < 0) {
    log.warn("không mở được log update-apply", {kv("path", out.path), kv("err", pathError("open", out.path))});
    out.close = [] {};
    return out;
  }
  // The flag is shared because std::function copies its closure: every copy of close then sees the
  // same flag, and the descriptor is closed once. The logger is held by reference and must outlive
  // those copies.
  auto once = std::make_shared<std::once_flag>();
  out.close = [once, fd = out.log_fd, path = out.path, &log] {
    std::call_once(*once, [&] {
      if (::close(fd) != 0) log.warn("không đóng được log update-apply", {kv("path", path), kv("err", pathError("close", path))});
    });
  };
  return out;
}

Error applyStagedUpdate(const HelperRun& run, const std::string& target, const std::string& staged) {
  if (run.install) return run.install(target, staged);
  Logger& log = *run.log;
  platform::SpawnSpec spec = swapHelperCommand(staged, target, run.home, ::getpid(), "");
  spec.argv.push_back("--no-restart");

  HelperLog out = connectWaitedSwapHelperLog(run.home, log);
  struct Closer {
    std::function<void()> fn;
    ~Closer() { fn(); }
  } closer{out.close};

  auto failed = [&](const Error& e) {
    std::string tail = out.tail->String();
    if (tail.empty()) return wrap(e, "tiến trình thay tệp không restart");
    return Error::withCause(fmt::format("tiến trình thay tệp không restart: {}\nchi tiết update-apply:\n{}", e.message(), tail), e);
  };

  int fds[2];
  // O_CLOEXEC keeps a process started elsewhere at the same time from inheriting the write end,
  // which would hold the pipe open and delay the copier's end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failed(errnoError());
  spec.stdoutFd = fds[1];
  spec.stderrFd = fds[1];
  Error prepared = run.prepare ? run.prepare(spec) : (platform::detachProcess(spec), Error());
  if (!prepared.ok()) {
    ::close(fds[0]);
    ::close(fds[1]);
    return wrap(prepared, "chuẩn bị tiến trình thay tệp không restart");
  }
  // The parent's write end is closed right after the spawn, whether or not it worked. While it
  // stayed open, read would never report the end and join would hang.
  auto pid = platform::spawnProcess(spec);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return failed(pid.error());
  }
  // Both streams share the pipe; its end comes when the helper (and anything
  // it left running) has closed them.
  std::thread copier([&out, fd = fds[0]] {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.write(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
  });
  // The copier is already draining the pipe here, so a talkative helper can't block on a full one
  // while we wait. The join comes before any use of the tail, and before the log closes on return.
  auto status = platform::waitPid(*pid);
  copier.join();
  if (!status) return failed(status.error());
  if (status->code != 0) return failed(platform::exitError(*status));
  return Error();
}

Result<std::string> stagedVersion(const Ctx& ctx, const HelperRun& run, const std::string& staged) {
  auto [limited, cancel] = withTimeout(ctx, run.version_limit);
  platform::CaptureResult got =
      platform::runMergedCheck(limited, {staged, "--version"}, platform::currentEnviron(), run.home, kVersionAnswerLimit);
  // Past the limit the run's error is the limit's own.
  const bool late = limited->done();
  cancel();
  const std::string answer = trimmed(toValidUTF8Runs(got.out.data));
  if (!got.error.ok()) {
    // The caller's own cancellation is reported first, since it can end the limited context too
    // and would otherwise read as a timeout.
    if (ctx->done()) return fail(ctx->err());
    Error why = late ? errorf("không trả lời trong {}", goDuration(run.version_limit)) : got.error;
    if (answer.empty()) return fail(wrap(why, "bản tải về chạy với --version"));
    return fail(Error::withCause(fmt::format("bản tải về chạy với --version: {}\n{}", why.message(), answer), why));
  }
  // Earlier lines may be other output. For "note\ntellvane version 0.2.0" the newline is at 4,
  // five characters go, and "0.2.0" is returned. An empty answer fails the prefix test below.
  std::string_view last = answer;
  if (size_t nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  last = trimSpace(last);
  if (!last.starts_with(kVersionLead) || !parse(last.substr(kVersionLead.size())))
    return fail(errorf("bản tải về chạy với --version không nói phiên bản của nó: {}", quote(std::string(last))));
  return std::string(last.substr(kVersionLead.size()));
}

Error checkStagedVersion(const Ctx& ctx, const HelperRun& run, const std::string& staged, const std::string& want) {
  auto got = stagedVersion(ctx, run, staged);
  if (!got) return got.error();
  auto order = Compare(*got, want);
  if (!order) return order.error();
  // Any difference is refused, a newer version as well as an older one.
  if (*order != 0)
    return errorf("bản tải về tự nhận là {}, manifest nói {} — không cài một bản khác với bản manifest công bố", *got,
                  want);
  return Error();
}

}  // namespace tv::update
