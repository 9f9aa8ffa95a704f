// The release download of an update job: the whole file into memory through
// the channel's transport rules, bounded by the manifest's size (or 128 MiB),
// with its progress kept for the update status and logged in steps of 10 %;
// and the bounded tail of a helper's output kept for error messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tv::update {

// The cap of a release whose size the manifest does not state (or states
// beyond it).
inline constexpr int64_t kReleaseCap = 134217728;

// (bytes so far, expected total; 0 when unknown).
using DownloadProgress = std::function<void(int64_t done, int64_t total)>;

// GET `url` into memory. A status other than 200, a stated length that
// contradicts `expected` (when both are above 0) and a body above the cap
// fail; a shorter body is returned as it is (verification refuses it).
Result<std::string> download(const Ctx& ctx, std::chrono::milliseconds timeout, const std::string& url,
                             int64_t expected, const DownloadProgress& progress);

struct ProgressSnapshot {
  int64_t Downloaded = 0;
  int64_t Total = 0;  // 0 when unknown
  int Percent = 0;    // 0..100, -1 when Total is unknown
};

// The download progress of the current or last update job.
class UpdateProgress {
 public:
  // A new job expecting `total` bytes (0 or less: unknown).
  void reset(int64_t total);
  // Never goes back; a total learnt later fills an unknown one.
  void set(int64_t done, int64_t total);
  ProgressSnapshot snapshot() const;

 private:
  mutable std::shared_mutex mu_;  // guards snap_
  ProgressSnapshot snap_;
};

// The reporter a job hands to download: stores into `record` and logs
// "tự cập nhật: tải" once per 10 % step reached.
DownloadProgress jobProgress(UpdateProgress& record, Logger& log);

// Keeps the last `limit` bytes written to it; safe for concurrent writers.
class BoundedTailWriter {
 public:
  explicit BoundedTailWriter(size_t limit) : limit_(limit) {}
  size_t Write(std::string_view data);
  // The kept text (invalid UTF-8 replaced, white space trimmed), behind a
  // line saying that the start was dropped when it was.
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_, truncated_
  std::string buf_;
  size_t limit_;
  bool truncated_ = false;
};

inline constexpr std::string_view kTailDropped = "[... phần đầu output đã được lược bớt ...]";

}  // namespace tv::update
