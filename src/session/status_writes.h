// Session status writes that the disk refused (full, or failing), kept per
// session and written again until one goes through: a session whose turn
// ended while the disk was full must not stay "running" in the store once
// space returns. Meanwhile the session's notice says why its status is behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tv::store {
class Store;
}

namespace tv::session {

// The notice of a session whose status waits for the disk; {} is the status.
inline constexpr std::string_view kStatusDiskFullNote =
    "ổ đĩa đầy: chưa lưu được trạng thái \"{}\"; sẽ lưu lại khi có chỗ trống";
inline constexpr std::string_view kStatusDiskFailNote =
    "không ghi được ổ đĩa: chưa lưu được trạng thái \"{}\"; sẽ thử lưu lại";

// True for a store failure of the disk itself (SQLite's "full" or an I/O
// error), which another try may get past once the disk has room.
bool diskRefused(const Error& err);

class StatusWrites {
 public:
  // Each write of the store goes through `write`: tests give one that fails.
  using WriteFn = std::function<Error(const std::string& sid, std::string_view status, std::optional<int64_t> code)>;
  // The session's status as it is now (a live session's activity), or
  // nullopt when only the kept one is known.
  using CurrentFn = std::function<std::optional<std::string>(const std::string& sid)>;
  StatusWrites(store::Store* st, std::shared_ptr<Logger> log, WriteFn write = {});

  // Where retry() reads each session's status; set once, before the first
  // write.
  void setCurrent(CurrentFn current) { current_ = std::move(current); }

  // Writes the status (and the exit code when given) of session `sid`. A
  // write that goes through drops what was kept for the session. One the
  // disk refused is kept for retry() in place of what was kept (an exit code
  // kept earlier stays when this one has none), logged at WARN once per
  // session until it goes through, and its error returned.
  // `taken`, when given, runs under this object's lock once the status is
  // the session's (written, or kept for the retry), so that what the
  // current-status source reads at a retry is never older than what was
  // kept.
  Error write(const std::string& sid, std::string_view status, std::optional<int64_t> exit_code,
              const std::function<void()>& taken = {});
  // Writes the status of every session with a kept one again, in session
  // order: the session's status as it is at the retry (the current one, when
  // it differs from what was kept), with the kept exit code; answers how
  // many are still kept. A write that now fails in another way is dropped (logged).
  size_t retry();
  // The notice of a session with a kept status (kStatusDiskFullNote or
  // kStatusDiskFailNote); "" for none.
  std::string noticeFor(std::string_view sid) const;
  size_t kept() const;

  // Runs retry() every `every` while something is kept, until `ctx` ends.
  void retryLoop(const Ctx& ctx, std::chrono::milliseconds every);

 private:
  struct Kept {
    std::string status;
    std::optional<int64_t> exit_code;
    bool full = false;  // the disk said full (else: an I/O error)
  };
  Error writeLocked(const std::string& sid, std::string_view status, std::optional<int64_t> exit_code);

  const std::shared_ptr<Logger> log_;
  WriteFn write_;
  CurrentFn current_;
  // Guards kept_ and orders the writes themselves, so that a retry never
  // lands after (and over) a newer status of the same session. Taken before
  // the store's connection, never while holding it.
  mutable std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace tv::session
