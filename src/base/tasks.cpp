/*
 * Each thread moves its own handle from running_ to finished_ as its last step, and the next run()
 * or stop() takes it from there to join it. stop() cancels before joining, so tasks that watch the
 * context can return.
 */
#include "base/tasks.h"

namespace tv {

Tasks::Tasks(const Ctx& parent) {
  auto [ctx, cancel] = withCancel(parent ? parent : background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Tasks::~Tasks() { stop(); }

Error Tasks::run(std::string name, std::function<void(const Ctx&)> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return errorf("start task {}: tasks stopped", name);
    done.swap(finished_);
    // On record before it can finish: its last step takes mu_.
    std::thread t([this, fn = std::move(fn)] {
      fn(ctx_);
      std::lock_guard<std::mutex> g(mu_);
      // stop() may have taken the thread already to join it.
      if (auto it = running_.find(std::this_thread::get_id()); it != running_.end()) {
        finished_.push_back(std::move(it->second));
        running_.erase(it);
      }
    });
    running_.emplace(t.get_id(), std::move(t));
  }
  for (auto& t : done) t.join();
  return Error();
}

void Tasks::stop() {
  cancel_();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    for (auto& [id, t] : running_) threads.push_back(std::move(t));
    running_.clear();
    for (auto& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
  }
  // Joined only after mu_ is released: a task that is still ending needs the mutex, so joining
  // under it would deadlock.
  for (auto& t : threads) t.join();
}

}  // namespace tv
