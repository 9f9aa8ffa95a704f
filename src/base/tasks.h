// Background threads with one owner. Every task runs on its own thread under
// the owner's context; stop() cancels that context and joins every thread, so
// nothing a task captured outlives the owner. No task is ever detached: the
// threads of finished tasks are joined as new ones start.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv {

class Tasks {
 public:
  // The tasks' context is a child of `parent`: its end stops them too.
  explicit Tasks(const Ctx& parent);
  // Stops and joins whatever still runs.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `fn` on a thread of its own with the tasks' context. After stop()
  // nothing starts: the error names the task.
  Error run(std::string name, std::function<void(const Ctx&)> fn);

  // Cancels the context, then joins every thread. Safe to call more than once
  // and from any thread but a task's own.
  void stop();

  const Ctx& ctx() const { return ctx_; }

 private:
  Ctx ctx_;
  CancelFn cancel_;
  std::mutex mu_;  // guards running_, finished_, stopped_
  std::map<std::thread::id, std::thread> running_;
  // Threads whose task has returned; each moves itself here as it ends.
  std::vector<std::thread> finished_;
  bool stopped_ = false;
};

}  // namespace tv
