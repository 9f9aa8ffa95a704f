#include "base/tasks.h"

namespace tv {

Tasks::Tasks(const Ctx& parent) {
  auto [ctx, cancel] = withCancel(parent ? parent : background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Tasks::~Tasks() { stop(); }

Error Tasks::run(std::string name, std::function<void(const Ctx&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return errorf("start task {}: tasks stopped", name);
  threads_.emplace_back([ctx = ctx_, fn = std::move(fn)] { fn(ctx); });
  return Error();
}

void Tasks::stop() {
  cancel_();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tv
