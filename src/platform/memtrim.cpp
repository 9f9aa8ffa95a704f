#include "platform/memtrim.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace tv::platform {

void giveMemoryBack() {
  static std::atomic<bool> wanted{false};
  static std::mutex trimming;
  wanted.store(true);
  // Whoever holds the lock sees `wanted` again once its pass is done, so a
  // call that finds the lock taken is never lost.
  while (wanted.load()) {
    std::unique_lock<std::mutex> lock(trimming, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (!wanted.exchange(false)) return;
    ::malloc_trim(0);
  }
}

}  // namespace tv::platform

namespace tv::platform {

bool GiveBackPast::ended(std::size_t held) {
  std::size_t sum = held_.fetch_add(held) + held;
  if (sum < threshold_) return false;
  // Only the end that takes the sum back to zero trims; the others' bytes
  // are in what it gives back.
  while (sum >= threshold_) {
    if (held_.compare_exchange_weak(sum, 0)) {
      trim_();
      return true;
    }
  }
  return false;
}

}  // namespace tv::platform
