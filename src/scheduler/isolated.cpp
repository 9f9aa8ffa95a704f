/*
 * Runs one agent through a supervising helper process and returns its output and error. The driver
 * sends the request down a gate pipe, has the supervisor's and then the workload's identity
 * recorded, grants the prompt and waits for the exit. A frame reader and a waiter run as separate
 * tasks and meet the driver in IsolatedShared, which they co-own so that they can outlive it.
 * Cancelling closes the gate and then uses growing force; a run whose end cannot be confirmed is
 * abandoned to the waiter. The stop and cleanup functions at the end also serve that path.
 */
#include "scheduler/isolated.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/tasks.h"
#include "base/text.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/rooted.h"
#include "scheduler/output.h"
#include "scheduler/protocol.h"

namespace tv::scheduler {

// abandon() joins this into its error, next to the cause, so a run whose processes may still be
// alive can be told from one that merely failed.
const Error errScheduleCleanupStillPending = Error::sentinel("schedule cleanup is still pending");
const Error errAgentNoConfinedFlags = Error::sentinel("agent chưa có cờ hàng rào cho lượt Chạy ẩn");

namespace {

using namespace std::chrono_literals;

// The tasks of runs in flight (frame readers, waiters), which may outlive
// the run's driver when it had to abandon its supervisor.
Tasks& isolatedRunTasks() {
  static Tasks* tasks = new Tasks(background());  // never destroyed: a waiter may outlive main
  return *tasks;
}

Logger& isolatedDefaultLogger() {
  static Logger* log = new Logger({stderr});
  return *log;
}

// What one run's driver and its two tasks share.
struct IsolatedShared {
  std::shared_ptr<platform::ProcessTree> supervisor;
  platform::DirFd output_r;
  ScheduleOutput output;
  std::atomic<bool> drain_stop{false};

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Result<ScheduleWorkloadReady>> ready;
  std::optional<Result<platform::ExitStatus>> exit;
  // Holds the frame reader between the workload frame and the agent's output; collect() sets it
  // too, so an early ending does not leave the reader waiting.
  bool go_ahead = false;
  bool drained = false;
  // Passes the duty of releasing the supervisor's tree from the driver's destructor to the waiter,
  // or to abandon() if the exit is already known.
  bool abandoned = false;

  void notify() { cv.notify_all(); }
};

// Reads the frame first and the agent's output after it, from the same pipe. When no valid frame
// comes, the text read in its place is kept as output, because the helper's own messages arrive on
// this pipe as well. That case skips the go-ahead and drains at once.
void isolatedFrameReader(const std::shared_ptr<IsolatedShared>& sh) {
  ScheduleLineReader reader(sh->output_r.get(), &sh->drain_stop);
  std::string line;
  auto ready = readScheduleWorkloadReady(reader, line);
  bool ok = ready.has_value();
  if (!ok) sh->output.Append(line);
  {
    std::lock_guard<std::mutex> g(sh->mu);
    sh->ready = std::move(ready);
  }
  sh->notify();
  if (ok) {
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->go_ahead; });
  }
  sh->output.Drain(reader);
  {
    std::lock_guard<std::mutex> g(sh->mu);
    sh->drained = true;
  }
  sh->notify();
}

void isolatedWaiter(const std::shared_ptr<IsolatedShared>& sh) {
  auto st = sh->supervisor->waitExit();
  bool release = false;
  {
    // Storing the exit and reading the flag in one locked step means that either this task or
    // abandon() releases the tree, not both.
    std::lock_guard<std::mutex> g(sh->mu);
    sh->exit = std::move(st);
    release = sh->abandoned;
  }
  sh->notify();
  // An abandoned supervisor's tree is let go only once it has exited.
  if (release) (void)sh->supervisor->release();
}

Error isolatedExitError(const platform::ExitStatus& st) { return platform::exitError(st); }

class IsolatedDriver {
 public:
  IsolatedDriver(const Ctx& ctx, Logger& log, const IsolatedScheduleCommand& cmd)
      : ctx_(ctx), log_(log), cmd_(cmd), sh_(std::make_shared<IsolatedShared>()) {}
  ~IsolatedDriver() {
    // The callback captures this driver, so it has to be gone before the members it touches.
    if (cancel_cb_) ctx_->removeCallback(cancel_cb_);
    // Unless abandoned, what is still in the supervisor's tree ends here.
    bool abandoned;
    {
      std::lock_guard<std::mutex> g(sh_->mu);
      abandoned = sh_->abandoned;
    }
    if (sh_->supervisor && !abandoned) (void)sh_->supervisor->release();
  }

  IsolatedScheduleOutcome run(const RecordScheduleIdentity& record_process,
                              const RecordScheduleIdentity& record_workload);

 private:
  IsolatedScheduleOutcome cancel(const Error& cause);
  IsolatedScheduleOutcome abandon(const Error& cause, const std::string& detail);
  std::string collect();
  bool exitedWithin(Clock::duration d) {
    std::unique_lock<std::mutex> lk(sh_->mu);
    return sh_->cv.wait_for(lk, d, [&] { return sh_->exit.has_value(); });
  }
  void goAhead() {
    {
      std::lock_guard<std::mutex> g(sh_->mu);
      sh_->go_ahead = true;
    }
    sh_->notify();
  }

  Ctx ctx_;
  Logger& log_;
  // A reference, so the caller's command must outlive the driver.
  const IsolatedScheduleCommand& cmd_;
  std::shared_ptr<IsolatedShared> sh_;
  platform::DirFd gate_w_;
  // The stop flag for writes to the gate: a cancelled context ends a write that is waiting on a
  // full pipe.
  std::atomic<bool> ctx_done_{false};
  uint64_t cancel_cb_ = 0;
  std::optional<ScheduleWorkloadReady> workload_;
};

// Common last step of every ending once the supervisor has started. It closes the gate, frees the
// reader and gives it 1 s to reach end of file. A process that still holds the pipe cannot delay
// the result further: the drain is told to stop and the text gathered so far is returned.
std::string IsolatedDriver::collect() {
  (void)gate_w_.close();
  goAhead();
  std::unique_lock<std::mutex> lk(sh_->mu);
  if (!sh_->cv.wait_for(lk, 1s, [&] { return sh_->drained; })) {
    sh_->drain_stop = true;
    log_.warn("scheduler: output drain did not stop", {kv("job", cmd_.job_id)});
  }
  lk.unlock();
  return sh_->output.String();
}

IsolatedScheduleOutcome IsolatedDriver::abandon(const Error& cause, const std::string& detail) {
  bool exited;
  {
    std::lock_guard<std::mutex> g(sh_->mu);
    sh_->abandoned = true;
    exited = sh_->exit.has_value();
  }
  // The waiter releases the tree once the supervisor exits; when it already
  // has, nothing is left waiting to do it.
  if (exited) (void)sh_->supervisor->release();
  std::string out = collect();
  std::string text = fmt::format("{}: {}; {}", errScheduleCleanupStillPending.message(), cause.message(), detail);
  return {std::move(out), Error::withCause(std::move(text), Error::join({errScheduleCleanupStillPending, cause}))};
}

// Closing the gate asks the helper to end its workload itself, and within 3 s that is normally
// enough. After that the workload is ended by its recorded identity, and the supervisor only when
// that has worked, so a failed cleanup leaves the supervisor in place to go on trying. Without a
// workload identity there is nothing to aim at, and the run is abandoned. A clean stop still
// returns the cause, whatever the exit code was.
IsolatedScheduleOutcome IsolatedDriver::cancel(const Error& cause) {
  (void)gate_w_.close();
  if (exitedWithin(3s)) return {collect(), cause};
  if (!workload_) return abandon(cause, "supervisor chưa xác nhận cleanup trong 3s");
  if (Error e = cleanupRecoveredScheduleWorkload(workload_->pid, workload_->started_at); !e.ok())
    return abandon(cause, "workload cleanup chưa được xác nhận: " + e.message());
  if (Error e = stopScheduleProcess(*sh_->supervisor, "schedule:" + cmd_.job_id, log_); !e.ok())
    return abandon(cause, "không dừng được supervisor: " + e.message());
  return {collect(), cause};
}

IsolatedScheduleOutcome IsolatedDriver::run(const RecordScheduleIdentity& record_process,
                                            const RecordScheduleIdentity& record_workload) {
  if (ctx_->done()) return {"", ctx_->err()};
  ScheduleHelperRequest req;
  req.binary = cmd_.binary;
  req.args = cmd_.args;
  req.dir = cmd_.dir;
  req.env = withoutScheduleHelperEnv(cmd_.env);
  req.prompt = cmd_.prompt;
  req.parent_pid = static_cast<int64_t>(::getpid());
  // If the start cannot be read it stays empty, and the helper refuses such a request when it can
  // read the start itself.
  if (auto own = platform::processStartTime(::getpid())) req.parent_started_at = *own;
  std::string payload = ipc::encode(req);
  payload += '\n';
  // The launch grant travels with the request, so holding back this payload is what holds back the
  // agent.
  payload += static_cast<char>(kLaunchGrant);

  std::string program = cmd_.helper_program;
  if (program.empty()) {
    char buf[4096];
    // Only checks that the link can be read; the target in buf is not used, and the link itself is
    // started.
    if (::readlink("/proc/self/exe", buf, sizeof buf) < 0)
      return {"", wrap(errnoError(), "không tìm được TellVane đang chạy")};
    program = "/proc/self/exe";
  }

  // Close-on-exec matters for the gate's write end: a copy inherited by another child of the
  // daemon would keep the gate open after the driver closes it, and the helper would miss the
  // cancel.
  int gate[2], output[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return {"", wrap(platform::openFailure(errno), "không tạo được cổng khởi chạy agent")};
  platform::DirFd gate_r(gate[0]);
  gate_w_ = platform::DirFd(gate[1]);
  if (::pipe2(output, O_CLOEXEC) != 0)
    return {"", wrap(platform::openFailure(errno), "không tạo được ống kết quả agent")};
  sh_->output_r = platform::DirFd(output[0]);
  platform::DirFd output_w(output[1]);
  ::fcntl(gate_w_.get(), F_SETFL, ::fcntl(gate_w_.get(), F_GETFL) | O_NONBLOCK);

  platform::SpawnSpec spec;
  spec.argv = {program};
  spec.dir = cmd_.dir;
  spec.env = withoutScheduleHelperEnv(cmd_.env);
  spec.env.push_back(std::string(kScheduleHelperEnv) + "=1");
  spec.stdinFd = gate_r.get();
  spec.stdoutFd = output_w.get();
  spec.stderrFd = output_w.get();
  if (ctx_->done()) return {"", ctx_->err()};
  auto tree = platform::ProcessTree::start(spec);
  if (!tree) return {"", wrap(tree.error(), "không khởi động được tiến trình bảo hộ agent")};
  sh_->supervisor = std::shared_ptr<platform::ProcessTree>(std::move(*tree));
  // The supervisor has its own copies. With output_w still open here the reader would not see end
  // of file.
  gate_r = platform::DirFd();
  output_w = platform::DirFd();

  cancel_cb_ = ctx_->onCancel([this] {
    ctx_done_ = true;
    sh_->notify();
  });
  // The tasks capture this copy and not the driver, which may be destroyed while they still run.
  auto sh = sh_;
  if (Error e = isolatedRunTasks().run("schedule frame reader", [sh](const Ctx&) { isolatedFrameReader(sh); });
      !e.ok()) {
    return cancel(e);
  }
  if (Error e = isolatedRunTasks().run("schedule waiter", [sh](const Ctx&) { isolatedWaiter(sh); }); !e.ok()) {
    sh_->drain_stop = true;
    return cancel(e);
  }
  if (ctx_->done()) return cancel(ctx_->err());

  const platform::ProcessTree& sup = *sh_->supervisor;
  // Recorded before the payload is written, so no agent can start under a supervisor whose
  // identity was not saved. A failed record cancels the run.
  if (record_process) {
    if (Error e = record_process(static_cast<int64_t>(sup.pid()), sup.started()); !e.ok())
      return cancel(wrap(e, "không lưu được danh tính supervisor"));
  }
  if (ctx_->done()) return cancel(ctx_->err());
  if (Error e = writeAllPolled(gate_w_.get(), payload, &ctx_done_); !e.ok()) {
    if (ctx_->done()) return cancel(ctx_->err());
    return cancel(wrap(e, "không gửi được yêu cầu khởi chạy agent"));
  }

  // The first of: the context, the supervisor's exit, the frame.
  {
    std::unique_lock<std::mutex> lk(sh_->mu);
    Error waited = waitUntil(ctx_, lk, sh_->cv, [&] { return sh_->ready.has_value() || sh_->exit.has_value(); });
    if (!waited.ok()) {
      lk.unlock();
      return cancel(waited);
    }
    // Exit code 0 is an error here as well, since no workload was announced. When the frame and
    // the exit are both in, the frame is dealt with first.
    if (!sh_->ready && sh_->exit) {
      Result<platform::ExitStatus> st = *sh_->exit;
      lk.unlock();
      std::string out = collect();
      if (st && st->code == 0) return {std::move(out), Error("helper kết thúc trước khi công bố workload")};
      Error cause = st ? isolatedExitError(*st) : st.error();
      return {std::move(out), wrap(cause, "helper kết thúc trước khi công bố workload")};
    }
    if (!*sh_->ready) {
      Error e = sh_->ready->error();
      lk.unlock();
      return cancel(wrap(e, "helper không công bố được workload"));
    }
    workload_ = **sh_->ready;
  }
  // The agent already runs but waits for its prompt. Recording it before the grant means that it
  // gets no work until its identity is saved.
  if (record_workload) {
    if (Error e = record_workload(workload_->pid, workload_->started_at); !e.ok())
      return cancel(wrap(e, "không lưu được danh tính workload"));
  }
  if (ctx_->done()) return cancel(ctx_->err());
  const std::string grant(1, static_cast<char>(kPromptGrant));
  if (Error e = writeAllPolled(gate_w_.get(), grant, &ctx_done_); !e.ok()) {
    if (ctx_->done()) return cancel(ctx_->err());
    return cancel(wrap(e, "không xác nhận được journal workload"));
  }
  goAhead();

  Result<platform::ExitStatus> st = fail(Error("no exit"));
  {
    std::unique_lock<std::mutex> lk(sh_->mu);
    Error waited = waitUntil(ctx_, lk, sh_->cv, [&] { return sh_->exit.has_value(); });
    // An exit that is already recorded wins over a cancel arriving at the same moment, so a
    // finished run keeps its real result.
    if (!waited.ok() && !sh_->exit) {
      lk.unlock();
      return cancel(waited);
    }
    st = *sh_->exit;
  }
  std::string out = collect();
  if (st && st->code == 0) return {std::move(out), Error()};
  return {std::move(out), wrap(st ? isolatedExitError(*st) : st.error(), "agent kết thúc lỗi")};
}

}  // namespace

Result<std::vector<std::string>> isolatedScheduleArgv(std::string_view sid, const agent::Profile& profile,
                                                      const store::Session& session) {
  Result<std::vector<std::string>> args = fail(Error());
  if (session.safe) {
    args = profile.HeadlessConfinedArgv(sid);
    // A safe session is refused when the profile has no confined arguments; it does not fall back
    // to the ordinary ones. Other errors go on to the general message below.
    if (!args && args.error().is(agent::ErrNoConfinedArgs)) {
      std::string text = fmt::format(
          "{}: cuộc chat đích đang ở Chế độ an toàn, nhưng agent {} chưa có bộ cờ hàng rào cho lượt Chạy ẩn. "
          "Lượt này bị TỪ CHỐI thay vì chạy không hàng rào trong thư mục dự án. Hãy đổi Kiểu chạy sang \"Tiêm "
          "prompt\" (đường đó có thi hành Chế độ an toàn), hoặc tắt Chế độ an toàn của cuộc chat rồi bật lại lịch. "
          "Lịch đã tạm dừng để không lặp lỗi này mỗi lượt.",
          errAgentNoConfinedFlags.message(), quote(profile.Name));
      return fail(Error::withCause(std::move(text), errAgentNoConfinedFlags));
    }
  } else {
    args = agent::substituteArgs(profile, profile.HeadlessArgs, sid);
  }
  if (!args) return fail(wrap(args.error(), "không dựng được lệnh agent"));
  // Applies to the confined and the ordinary arguments alike; the user's own settings are not
  // among the sources named.
  if (profile.Name == "claude-code") {
    args->push_back("--setting-sources");
    args->push_back("project,local");
  }
  return args;
}

IsolatedScheduleOutcome runIsolatedScheduleCommand(const Ctx& ctx, const RecordScheduleIdentity& record_process,
                                                   const RecordScheduleIdentity& record_workload, Logger& log,
                                                   const IsolatedScheduleCommand& cmd) {
  IsolatedDriver driver(ctx, log, cmd);
  return driver.run(record_process, record_workload);
}

// Success means that the process has exited, even if a kill reported an error on the way. The tree
// kill is followed by a wait of up to 3 s, then SIGKILL goes to the root process alone with 2 s
// more, which makes the 5 s in the error text. A kill error is logged if the process went anyway
// and becomes the cause if it did not.
Error stopScheduleProcess(platform::ProcessTree& proc, std::string_view label, Logger& log) {
  if (proc.exitedStatus()) return Error();
  Error failure = proc.kill();
  if (!failure.ok()) {
    log.warn("scheduler: owned process kill failed; trying platform tree kill", {kv("label", label), kv("err", failure)});
    failure = platform::killPidTree(proc.pid(), label, log);
  }
  auto exitedWithin = [&](Clock::duration d) {
    const auto until = Clock::now() + d;
    for (;;) {
      if (proc.exitedStatus()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  if (exitedWithin(3s)) {
    if (!failure.ok())
      log.warn("scheduler: process exited after an ownership kill error", {kv("label", label), kv("err", failure)});
    return Error();
  }
  ::kill(proc.pid(), SIGKILL);
  if (exitedWithin(2s)) {
    if (!failure.ok())
      log.warn("scheduler: process exited after fallback kill", {kv("label", label), kv("err", failure)});
    return Error();
  }
  if (!failure.ok())
    return Error::withCause(fmt::format("kill failed: {}; process did not exit within 5s", failure.message()), failure);
  return Error("process did not exit within 5s");
}

// Ends a workload known only by its recorded pid and start time. The start must match before the
// tree is killed, because the pid may belong to another process by now. No error means that
// nothing is left to do, which includes a pid out of range and one taken by a stranger.
Error cleanupRecoveredScheduleWorkload(int64_t pid, const Time& recorded) {
  if (pid <= 0 || pid > 4294967295LL) return Error();
  const pid_t p = static_cast<pid_t>(pid);
  if (platform::processMatchesStart(p, recorded)) return platform::killPidTree(p, "schedule-recovery", isolatedDefaultLogger());
  // Alive with another start: a stranger that took the pid.
  if (platform::pidAlive(p)) return Error();
  // Without a recorded start, a session under this pid cannot be tied to the workload, so it is
  // left alone.
  if (recorded == Time()) return Error();
  // The root is gone; its session may still hold what it started.
  auto left = platform::killSessionRemnants(p, recorded);
  if (!left) return left.error();
  return Error();
}

}  // namespace tv::scheduler
