// Which failures of an operation that is retried in a loop (the server's
// accept) to report: the first of each burst, and the success that ends a
// burst with how many failures it held. Used by one thread; no lock.
#pragma once

#include <cstdint>

namespace tv::http {

class FailureBurst {
 public:
  // True for the first failure since the last success.
  bool failed() { return failures_++ == 0; }
  // The number of failures the success ends (0 after a success).
  uint64_t succeeded() {
    uint64_t n = failures_;
    failures_ = 0;
    return n;
  }

 private:
  uint64_t failures_ = 0;
};

}  // namespace tv::http
