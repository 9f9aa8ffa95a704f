/*
 * Runs one agent under supervision. run() reads the request and the grants from the gate in a
 * fixed order, starts the agent as a process tree and then relies on four threads: one waits for
 * the agent's exit, one watches the gate, one relays output and one writes the prompt. They report
 * through HelperEvents, and run() sleeps on its condition variable to decide how the run ends.
 * Every ending after the launch goes through stopWorkload(), even when the agent left by itself,
 * and the destructor joins the threads.
 */
#include "scheduler/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/rooted.h"
#include "platform/tree.h"
#include "scheduler/protocol.h"

namespace tv::scheduler {

namespace {

using namespace std::chrono_literals;

// What the helper's tasks hand over, each once.
struct HelperEvents {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Result<platform::ExitStatus>> agent_exit;
  std::optional<Error> prompt_result;
  // Set once the result has been looked at; without it the wait in run() would keep waking on the
  // same result.
  bool prompt_taken = false;
  std::optional<Error> relay_error;
  bool relay_done = false;
  bool gate_closed = false;

  template <class Pred>
  bool waitFor(Clock::duration d, Pred pred) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, d, pred);
  }
  template <class F>
  void set(F f) {
    {
      std::lock_guard<std::mutex> g(mu);
      f();
    }
    cv.notify_all();
  }
};

void helperMessage(int err, std::string_view text, const Error& cause = Error()) {
  std::string line(text);
  if (!cause.ok()) line += " " + cause.message();
  line += "\n";
  (void)writeAllPolled(err, line, nullptr);
}

// Joins a thread; every task of the helper ends on its own or on its stop flag.
void helperJoin(std::thread& t) {
  if (t.joinable()) t.join();
}

class HelperRun {
 public:
  HelperRun(int in, int out, int err) : out_(out), err_(err), gate_(in, &gate_stop_) {}
  // The flags are raised and the tree is killed before the joins, because the waiter returns only
  // when the agent is gone. The usual path has already stopped the workload by now, so kill() gets
  // called again on a tree that has ended.
  ~HelperRun() {
    prompt_stop_ = true;
    relay_stop_ = true;
    gate_stop_ = true;
    if (tree_) stopWorkload();
    helperJoin(prompt_writer_);
    helperJoin(relay_);
    helperJoin(gate_watch_);
    helperJoin(waiter_);
  }

  int run();

 private:
  void stopWorkload();
  void settlePromptWriter();
  void finishRelay();
  void abort();
  bool agentExitedWithin(Clock::duration d) {
    return events_.waitFor(d, [&] { return events_.agent_exit.has_value(); });
  }

  int out_;
  int err_;
  std::atomic<bool> gate_stop_{false};
  std::atomic<bool> prompt_stop_{false};
  std::atomic<bool> relay_stop_{false};
  ScheduleLineReader gate_;
  std::unique_ptr<platform::ProcessTree> tree_;
  platform::DirFd prompt_w_, output_r_;
  HelperEvents events_;
  std::thread waiter_, prompt_writer_, relay_, gate_watch_;
};

// Whatever the workload left that was re-parented to this subreaper (a
// child in a session of its own, outside the workload's tree once the agent
// has exited): every other child of this process, with its own tree, killed
// and reaped.
void helperKillRemnants(pid_t workload) {
  const pid_t self = ::getpid();
  // Killing one child can hand its own children to this process, so the list is taken afresh each
  // round. The workload is left out because waiter_ waits for it.
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> left;
    for (const platform::ProcEntry& e : platform::listProcesses())
      if (e.ppid == self && e.pid != workload) left.push_back(e.pid);
    if (left.empty()) return;
    for (pid_t pid : left) {
      (void)platform::killProcessTree(pid);
      // waitpid gives 0 while the child still runs; its pid or an error ends the loop. 100 turns
      // of 20 ms allow one child about 2 s.
      for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    }
  }
}

// Retries every 250 ms without limit, so the helper does not exit while its workload may still
// run. The remnants come second, since ending the tree can orphan more processes to this one.
void HelperRun::stopWorkload() {
  for (;;) {
    Error e = tree_->kill();
    if (e.ok()) break;
    helperMessage(err_, "schedule helper: workload cleanup pending:", e);
    std::this_thread::sleep_for(250ms);
  }
  helperKillRemnants(tree_->pid());
}

// Leaves a prompt result in place, marked as taken. The writer gets 1 s to finish by itself, then
// the stop flag and 1 s more; after that an error stands in for its result.
void HelperRun::settlePromptWriter() {
  {
    std::lock_guard<std::mutex> g(events_.mu);
    if (events_.prompt_taken) return;
  }
  bool got = events_.waitFor(1s, [&] { return events_.prompt_result.has_value(); });
  if (!got) {
    prompt_stop_ = true;
    got = events_.waitFor(1s, [&] { return events_.prompt_result.has_value(); });
  }
  std::lock_guard<std::mutex> g(events_.mu);
  events_.prompt_taken = true;
  if (!got) events_.prompt_result = Error("prompt delivery did not stop after pipe close");
}

// Called once the workload is stopped, so the relay normally reaches end of file within the first
// second; the flag is for a pipe that something still holds open.
void HelperRun::finishRelay() {
  if (!events_.waitFor(1s, [&] { return events_.relay_done; })) {
    relay_stop_ = true;
    (void)events_.waitFor(1s, [&] { return events_.relay_done; });
  }
}

void HelperRun::abort() {
  prompt_stop_ = true;
  settlePromptWriter();
  stopWorkload();
  (void)agentExitedWithin(2s);
  finishRelay();
}

int HelperRun::run() {
  auto line = gate_.readLine(kScheduleRequestLimit);
  if (!line) {
    helperMessage(err_, "schedule helper: invalid request:", line.error());
    return 2;
  }
  auto req = decodeScheduleHelperRequest(*line);
  if (!req) {
    if (req.error().is(errScheduleTrailingValue)) {
      helperMessage(err_, "schedule helper: request must contain exactly one JSON value");
    } else {
      helperMessage(err_, "schedule helper: invalid request:", req.error());
    }
    return 2;
  }
  if (trimSpace(req->binary).empty() || trimSpace(req->dir).empty()) {
    helperMessage(err_, "schedule helper: binary and cwd are required");
    return 2;
  }
  if (!scheduleParentMatches(req->parent_pid, req->parent_started_at)) {
    helperMessage(err_, "schedule helper: daemon identity no longer matches");
    return 1;
  }
  auto grant = gate_.readByte();
  if (!grant || *grant != kLaunchGrant) {
    helperMessage(err_, "schedule helper: launch grant was not received");
    return 1;
  }
  int prompt_pipe[2], output_pipe[2];
  if (::pipe2(prompt_pipe, O_CLOEXEC) != 0) {
    helperMessage(err_, "schedule helper: create prompt gate:", errnoError());
    return 1;
  }
  platform::DirFd prompt_r(prompt_pipe[0]);
  prompt_w_ = platform::DirFd(prompt_pipe[1]);
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) {
    helperMessage(err_, "schedule helper: create output pipe:", errnoError());
    return 1;
  }
  output_r_ = platform::DirFd(output_pipe[0]);
  platform::DirFd output_w(output_pipe[1]);
  ::fcntl(prompt_w_.get(), F_SETFL, ::fcntl(prompt_w_.get(), F_GETFL) | O_NONBLOCK);

  platform::SpawnSpec spec;
  spec.argv.push_back(req->binary);
  spec.argv.insert(spec.argv.end(), req->args.begin(), req->args.end());
  spec.dir = req->dir;
  // This executable enters helper mode on that variable, so an agent that inherited it could not
  // start the program normally.
  spec.env = withoutScheduleHelperEnv(req->env);
  spec.stdinFd = prompt_r.get();
  spec.stdoutFd = output_w.get();
  spec.stderrFd = output_w.get();
  // Asked again because the daemon may have died while the grant was awaited, and getppid() would
  // then give another process.
  if (!scheduleParentMatches(req->parent_pid, req->parent_started_at)) {
    helperMessage(err_, "schedule helper: daemon disappeared before agent launch");
    return 1;
  }
  auto tree = platform::ProcessTree::start(spec);
  if (!tree) {
    helperMessage(err_, "schedule helper: start agent:", tree.error());
    return 1;
  }
  tree_ = std::move(*tree);
  // The agent has its own copies now. Keeping output_w open here would deny the relay its end of
  // file, and keeping prompt_r would hide from the prompt writer that its reader is gone.
  prompt_r = platform::DirFd();
  output_w = platform::DirFd();
  waiter_ = std::thread([this] {
    auto st = tree_->waitExit();
    events_.set([&] { events_.agent_exit = std::move(st); });
  });

  // The daemon reads this frame before it takes anything as output, so the relay must not start
  // until it is written.
  ScheduleWorkloadReady ready{static_cast<int64_t>(tree_->pid()), tree_->started()};
  if (Error e = writeAllPolled(out_, encodeWorkloadFrame(ready), nullptr); !e.ok()) {
    stopWorkload();
    return 1;
  }
  auto go = gate_.readByte();
  if (!go || *go != kPromptGrant || !scheduleParentMatches(req->parent_pid, req->parent_started_at)) {
    stopWorkload();
    return 1;
  }

  // Takes gate_ over after the last read in run(), so two threads do not read it at once. Whatever
  // ends this read, a byte, end of file or an error, counts as the gate closing unless gate_stop_
  // is set.
  gate_watch_ = std::thread([this] {
    (void)gate_.readByte();
    if (!gate_stop_) events_.set([&] { events_.gate_closed = true; });
  });
  relay_ = std::thread([this] {
    ScheduleLineReader from(output_r_.get(), &relay_stop_);
    std::string chunk(32u << 10, '\0');
    Error failure;
    for (;;) {
      auto n = from.read(chunk.data(), chunk.size());
      if (!n) {
        if (!relay_stop_) failure = n.error();
        break;
      }
      if (*n == 0) break;
      if (Error e = writeAllPolled(out_, std::string_view(chunk.data(), *n), &relay_stop_); !e.ok()) {
        failure = e;
        break;
      }
    }
    events_.set([&] {
      if (!failure.ok()) events_.relay_error = failure;
      events_.relay_done = true;
    });
  });
  // Closing the pipe tells the agent that the prompt is complete. A write error is reported ahead
  // of a close error.
  prompt_writer_ = std::thread([this, prompt = std::move(req->prompt)] {
    Error e = writeAllPolled(prompt_w_.get(), prompt, &prompt_stop_);
    Error closed = prompt_w_.close();
    events_.set([&] { events_.prompt_result = e.ok() ? closed : e; });
  });

  for (;;) {
    enum { kNone, kPrompt, kAbort, kExit } what = kNone;
    Error prompt_err;
    {
      std::unique_lock<std::mutex> lk(events_.mu);
      events_.cv.wait(lk, [&] {
        return (events_.prompt_result && !events_.prompt_taken) || events_.relay_error || events_.gate_closed ||
               events_.agent_exit;
      });
      // The prompt is looked at first, so a failed delivery gives 1 even if the agent has exited
      // too. With a delivered prompt and an exited agent, the first turn takes the prompt and
      // continues, and the second finds the exit. The exit in turn goes before a relay error or a
      // closed gate, so a finished agent keeps its status.
      if (events_.prompt_result && !events_.prompt_taken) {
        events_.prompt_taken = true;
        prompt_err = *events_.prompt_result;
        what = kPrompt;
      } else if (events_.agent_exit) {
        what = kExit;
      } else {
        what = kAbort;
      }
    }
    if (what == kPrompt) {
      if (prompt_err.ok()) continue;
      stopWorkload();
      (void)agentExitedWithin(2s);
      finishRelay();
      helperMessage(err_, "schedule helper: deliver prompt:", prompt_err);
      return 1;
    }
    if (what == kAbort) {
      abort();
      return 1;
    }
    break;
  }

  // Children of an exited agent may still hold the pipes. Killing them first lets the prompt
  // writer and the relay end without using up their waits.
  stopWorkload();
  settlePromptWriter();
  finishRelay();
  Error prompt_err;
  Result<platform::ExitStatus> status = fail(Error("no exit status"));
  {
    std::lock_guard<std::mutex> g(events_.mu);
    prompt_err = events_.prompt_result.value_or(Error());
    status = *events_.agent_exit;
  }
  if (!prompt_err.ok()) {
    helperMessage(err_, "schedule helper: deliver prompt:", prompt_err);
    return 1;
  }
  if (!status) {
    helperMessage(err_, "schedule helper: wait agent:", status.error());
    return 1;
  }
  return static_cast<int>(status->code);
}

}  // namespace

bool scheduleParentMatches(int64_t pid, const Time& recorded) {
  if (pid <= 0 || pid != static_cast<int64_t>(::getppid())) return false;
  auto start = platform::processStartTime(static_cast<pid_t>(pid));
  if (!start) return true;
  // A request that carries no start time is refused whenever the parent's start can be read.
  if (recorded == Time()) return false;
  return platform::sameProcessStart(*start, recorded);
}

int runScheduleHelper(int in, int out, int err) {
  HelperRun run(in, out, err);
  return run.run();
}

ScheduleHelperOutcome RunScheduleHelperIfRequested() {
  const char* v = std::getenv(std::string(kScheduleHelperEnv).c_str());
  if (!v || std::strcmp(v, "1") != 0) return {};
  // An unread prompt is an error to report, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  // What the agent leaves behind comes back to this process and dies with
  // the workload's stop.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  return {runScheduleHelper(0, 1, 2), true};
}

}  // namespace tv::scheduler
