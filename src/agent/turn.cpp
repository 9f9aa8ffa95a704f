#include "agent/turn.h"

#include <atomic>
#include <optional>

#include "agent/screen.h"

namespace tv::agent {

StopSignal::StopSignal() {
  auto [ctx, cancel] = withCancel(background());
  fired_ = std::move(ctx);
  fire_ = std::move(cancel);
  auto [end, endCancel] = withCancel(background());
  ended_ = std::move(end);
  end_ = std::move(endCancel);
}

bool StopSignal::signal() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
  }
  fire_();
  end_();
  return true;
}

void StopSignal::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!fired_->done()) closed_ = true;
  }
  end_();
}

bool StopSignal::signaled() const { return fired_->done(); }

bool StopSignal::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

uint64_t StopSignal::onSignal(std::function<void()> fn) { return fired_->onCancel(std::move(fn)); }

void StopSignal::removeListener(uint64_t id) { fired_->removeCallback(id); }

uint64_t StopSignal::onEnd(std::function<void()> fn) { return ended_->onCancel(std::move(fn)); }

void StopSignal::removeEndListener(uint64_t id) { ended_->removeCallback(id); }

bool StopSignal::ended() const { return ended_->done(); }

void appendTail(std::string& buf, std::string_view chunk, size_t limit) {
  if (chunk.size() >= limit) {
    buf.assign(chunk.substr(chunk.size() - limit));
    return;
  }
  buf.append(chunk);
  if (buf.size() > limit) buf.erase(0, buf.size() - limit);
}

namespace {

constexpr size_t kTurnTail = 4096;

// Why a turn that fell silent ended: a question of the profile's on the
// screen, or plain idleness.
std::string quietReason(const std::string& tail, const Profile& p) {
  std::string text = NormalizeForMatch(tail);
  for (const auto& pat : p.PromptPatterns) {
    if (matches(pat, text)) return std::string(kReasonWaitingInput);
  }
  return std::string(kReasonIdle);
}

}  // namespace

std::string AwaitDone(const Ctx& ctx, ChunkQueue& q, StopSignal* stop,
                      const std::function<void(const Chunk&)>& onChunk, const Profile& p) {
  constexpr size_t kTail = kTurnTail;
  // The pop below wakes on `inner`, which ends with the caller's context or
  // with a stop value, so one blocking wait covers every event.
  auto [inner, cancelInner] = withCancel(ctx);
  std::atomic<bool> stopped{false};
  uint64_t listener = 0;
  if (stop) {
    listener = stop->onSignal([&stopped, cancel = cancelInner] {
      stopped = true;
      cancel();
    });
  }

  const auto start = Clock::now();
  auto idleAt = start + p.IdleThreshold;
  std::optional<Clock::time_point> turnAt;
  if (p.MaxTurn.count() > 0) turnAt = start + p.MaxTurn;
  std::string tail;
  std::string reason;
  for (;;) {
    // Each wait ends at the nearer of the idle and turn deadlines.
    auto until = idleAt;
    if (turnAt && *turnAt < until) until = *turnAt;
    auto left = until - Clock::now();
    auto chunk = q.popFor(inner, left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (chunk) {
      if (onChunk) onChunk(*chunk);
      appendTail(tail, **chunk, kTail);
      idleAt = Clock::now() + p.IdleThreshold;  // silence counts from the last chunk
      continue;
    }
    if (stopped) {
      reason = kReasonIdle;
      break;
    }
    if (ctx->done()) {
      reason = kReasonCanceled;
      break;
    }
    if (q.closed() && q.size() == 0) {
      reason = kReasonExited;
      break;
    }
    const auto now = Clock::now();
    if (turnAt && now >= *turnAt) {
      reason = kReasonTimeout;
      break;
    }
    if (now >= idleAt) {
      reason = quietReason(tail, p);
      break;
    }
  }
  if (stop) stop->removeListener(listener);
  cancelInner();
  return reason;
}

std::string AwaitQuiet(const Ctx& ctx, Chunk first, ChunkQueue& q, const std::function<void(const Chunk&)>& onChunk,
                       const Profile& p) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> turnAt;
  if (p.MaxTurn.count() > 0) turnAt = start + p.MaxTurn;
  std::string tail;
  auto take = [&](const Chunk& c) {
    if (onChunk) onChunk(c);
    appendTail(tail, *c, kTurnTail);
  };
  take(first);
  // The first chunk counts from now; later ones from their push.
  auto idleAt = start + p.IdleThreshold;
  for (;;) {
    auto until = idleAt;
    if (turnAt && *turnAt < until) until = *turnAt;
    auto left = until - Clock::now();
    const bool closed = q.waitClosedFor(ctx, left > Clock::duration::zero() ? left : Clock::duration::zero());
    bool got = false;
    while (auto c = q.tryPop()) {
      take(*c);
      got = true;
    }
    if (got) {
      if (auto at = q.lastPush()) idleAt = std::max(idleAt, *at + p.IdleThreshold);
    }
    if (ctx->done()) return std::string(kReasonCanceled);
    if (closed) return std::string(kReasonExited);
    const auto now = Clock::now();
    if (turnAt && now >= *turnAt) return std::string(kReasonTimeout);
    if (now >= idleAt) return quietReason(tail, p);
  }
}

}  // namespace tv::agent
