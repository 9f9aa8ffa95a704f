#include "session/discovery_board.h"

#include <algorithm>
#include <map>

#include "session/discovery.h"

namespace tv::session {

using namespace std::chrono_literals;

DiscoveryBoard::DiscoveryBoard(const Ctx& parent, std::function<uint64_t()> claims_version)
    : claims_version_(std::move(claims_version)), tasks_(parent) {}

DiscoveryBoard::~DiscoveryBoard() { tasks_.stop(); }

Error DiscoveryBoard::add(DiscoveryEntry e) {
  std::unique_lock<std::mutex> lk(mu_);
  const auto now = Clock::now();
  Waiting w;
  w.e = std::move(e);
  w.started = w.due = now;
  entries_.push_back(std::move(w));
  added_ = true;
  if (!running_) {
    running_ = true;
    lk.unlock();
    Error started = tasks_.run("conversation discovery", [this](const Ctx& ctx) { loop(ctx); });
    if (!started.ok()) {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
      entries_.clear();
      return started;
    }
    return Error();
  }
  cv_.notify_one();
  return Error();
}

void DiscoveryBoard::poke(std::string_view sid) {
  std::lock_guard<std::mutex> g(mu_);
  for (Waiting& w : entries_)
    if (w.e.sid == sid) {
      w.due = Clock::now();
      w.looked = false;
      added_ = true;
      cv_.notify_one();
    }
}

size_t DiscoveryBoard::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size() + in_round_;
}

DiscoveryBoard::Counts DiscoveryBoard::counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

Clock::time_point DiscoveryBoard::onGrid(Clock::time_point now, Clock::duration wait) const {
  // The nearest whole second of the board's clock: an entry looked at a
  // little after its round keeps that round, a new one joins the next.
  const auto at = now + wait - epoch_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at + 500ms);
  return std::max(epoch_ + secs, now + 500ms);
}

void DiscoveryBoard::loop(const Ctx& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (entries_.empty()) {
      if (!waitUntil(ctx, lk, cv_, [&] { return !entries_.empty(); }).ok()) return;
    } else {
      auto next = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Waiting& a, const Waiting& b) { return a.due < b.due; })
                      ->due;
      added_ = false;
      Error e = waitUntilFor(ctx, lk, cv_, next - Clock::now(), [&] { return added_; });
      if (ctx->done()) return;
      (void)e;
    }
    added_ = false;
    const auto now = Clock::now();
    // One pass that moves each entry once: erasing the due ones one by one
    // moved every entry behind them each time, quadratic in the waiting
    // sessions when a whole round falls due at once.
    std::vector<Waiting> due;
    auto kept = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
      } else {
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    entries_.erase(kept, entries_.end());
    if (due.empty()) continue;
    in_round_ = due.size();
    ++counts_.rounds;
    lk.unlock();

    // Read before the looks: a change made while they run shows next round.
    const uint64_t claims = claims_version_ ? claims_version_() : 0;
    std::map<std::string, std::string> stamps;
    std::vector<Waiting> again;
    uint64_t looks = 0, skipped = 0;
    for (Waiting& w : due) {
      if (ctx->done()) break;
      std::string stamp;
      if (!w.e.stamp_key.empty() && w.e.stamp) {
        auto [it, fresh] = stamps.try_emplace(w.e.stamp_key);
        if (fresh) it->second = w.e.stamp();
        stamp = it->second;
      }
      bool found = false;
      if (w.looked && !stamp.empty() && stamp == w.last_stamp && claims == w.last_claims) {
        ++skipped;
      } else {
        ++looks;
        found = w.e.look();
        w.looked = true;
        w.last_stamp = stamp;
        w.last_claims = claims;
      }
      if (found) continue;
      const auto after = Clock::now();
      if (w.e.ended && w.e.ended()) {
        if (w.after_end-- <= 0) continue;
        w.due = onGrid(after, 1s);
      } else {
        w.due = onGrid(after, discoveryWait(after - w.started));
      }
      again.push_back(std::move(w));
    }

    lk.lock();
    in_round_ = 0;
    counts_.looks += looks;
    counts_.skipped += skipped;
    if (ctx->done()) return;
    for (Waiting& w : again) entries_.push_back(std::move(w));
  }
}

}  // namespace tv::session
