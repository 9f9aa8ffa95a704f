// Handing freed heap memory back to the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace tv::platform {

// Returns the free pages of every heap arena to the system (malloc_trim),
// so that memory a burst of work held does not stay resident once it is
// freed. Calls that come while one is under way are folded into one more
// pass by the caller already trimming, so a burst of ends trims a few times,
// not once for each.
void giveMemoryBack();

// A pass costs a walk over every arena, so work that ends often and holds
// little (one viewer's attach) gives back only once the pieces of work that
// ended since the last pass held `threshold` bytes together: their sizes are
// summed, and the end that brings the sum to the threshold runs `trim` and
// starts the sum again. Safe from any thread.
class GiveBackPast {
 public:
  explicit GiveBackPast(std::size_t threshold, std::function<void()> trim = giveMemoryBack)
      : threshold_(threshold), trim_(std::move(trim)) {}
  // One piece of work ended having held `held` bytes; true when this call
  // ran the trim.
  bool ended(std::size_t held);

 private:
  const std::size_t threshold_;
  const std::function<void()> trim_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace tv::platform
