#include "session/status_writes.h"

#include <fmt/format.h>

#include "store/sessions.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace tv::session {

namespace {

// SQLite's primary result codes for a full disk and for an I/O error.
constexpr int kSqliteIOErr = 10;
constexpr int kSqliteFull = 13;

int primaryCode(const Error& err) { return store::sqliteExtendedCode(err) & 0xff; }

}  // namespace

bool diskRefused(const Error& err) {
  int code = primaryCode(err);
  return code == kSqliteFull || code == kSqliteIOErr;
}

StatusWrites::StatusWrites(store::Store* st, std::shared_ptr<Logger> log, WriteFn write)
    : log_(log ? std::move(log) : Logger::discard()), write_(std::move(write)) {
  if (!write_) {
    write_ = [st](const std::string& sid, std::string_view status, std::optional<int64_t> code) {
      if (!st) return Error("set status: no store");
      return store::Sessions(*st).SetSessionStatus(sid, status, code);
    };
  }
}

Error StatusWrites::write(const std::string& sid, std::string_view status, std::optional<int64_t> exit_code,
                          const std::function<void()>& taken) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kept_.find(sid);
  // An exit code that waits is not lost by a later write without one.
  if (!exit_code && it != kept_.end()) exit_code = it->second.exit_code;
  Error e = writeLocked(sid, status, exit_code);
  if (taken && (e.ok() || diskRefused(e))) taken();
  return e;
}

Error StatusWrites::writeLocked(const std::string& sid, std::string_view status, std::optional<int64_t> exit_code) {
  Error e = write_(sid, status, exit_code);
  auto it = kept_.find(sid);
  if (e.ok() || !diskRefused(e)) {
    if (it != kept_.end()) {
      if (e.ok()) log_->info("kept session status saved", {kv("sid", sid), kv("status", status)});
      kept_.erase(it);
    }
    return e;
  }
  bool full = primaryCode(e) == kSqliteFull;
  if (it == kept_.end()) {
    log_->warn("session status kept until the disk takes it", {kv("sid", sid), kv("status", status), kv("err", e)});
    it = kept_.emplace(sid, Kept{}).first;
  }
  it->second = Kept{std::string(status), exit_code, full};
  return e;
}

size_t StatusWrites::retry() {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, Kept, std::less<>> todo = kept_;
  for (const auto& [sid, k] : todo) {
    // A status kept when the disk refused it may be one that never took
    // hold (a turn that could not start): what the session is now is what
    // the store must get.
    std::optional<std::string> now = current_ ? current_(sid) : std::nullopt;
    Error e = writeLocked(sid, now && !now->empty() ? *now : k.status, k.exit_code);
    if (!e.ok() && !diskRefused(e)) log_->warn("kept session status dropped", {kv("sid", sid), kv("err", e)});
  }
  return kept_.size();
}

std::string StatusWrites::noticeFor(std::string_view sid) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = kept_.find(sid);
  if (it == kept_.end()) return "";
  return fmt::format(fmt::runtime(it->second.full ? kStatusDiskFullNote : kStatusDiskFailNote), it->second.status);
}

size_t StatusWrites::kept() const {
  std::lock_guard<std::mutex> g(mu_);
  return kept_.size();
}

void StatusWrites::retryLoop(const Ctx& ctx, std::chrono::milliseconds every) {
  while (sleepFor(ctx, every).ok()) {
    if (kept() > 0) retry();
  }
}

}  // namespace tv::session
