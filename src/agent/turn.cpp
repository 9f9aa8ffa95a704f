#include "agent/turn.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "agent/screen.h"
#include "base/text.h"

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
    buf.assign(lastBytesAtRune(chunk, limit));
    return;
  }
  buf.append(chunk);
  if (buf.size() > limit) buf.erase(0, buf.size() - lastBytesAtRune(buf, limit).size());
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

// The agent prints its last words before its Stop hook goes out, but the
// hook reaches the daemon over its own connection and can overtake them on
// their way through the terminal and the session's reader. After a stop the
// turn takes what still arrives until a short silence, never for long: an
// agent that goes on printing after its hook is cut at kStopDrainMax.
constexpr auto kStopSettle = std::chrono::milliseconds(150);
constexpr auto kStopDrainMax = std::chrono::milliseconds(1000);

void drainAfterStop(const Ctx& ctx, ChunkQueue& q, const std::function<void(const Chunk&)>& onChunk,
                    std::string& tail) {
  const auto hardEnd = Clock::now() + kStopDrainMax;
  auto quietEnd = Clock::now() + kStopSettle;
  for (;;) {
    const auto left = std::min(quietEnd, hardEnd) - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto chunk = q.popFor(ctx, left);
    if (chunk) {
      if (onChunk) onChunk(*chunk);
      appendTail(tail, **chunk, kTurnTail);
      quietEnd = Clock::now() + kStopSettle;
      continue;
    }
    if (ctx->done() || (q.closed() && q.size() == 0)) return;
  }
}

}  // namespace

StateMarks::StateMarks(std::string app) : app_(std::move(app)) {}

namespace {

constexpr std::string_view kMarkIntro = "\x1b]7501;";
// A mark longer than this is no mark of an agent's state.
constexpr size_t kMarkMax = 256;

// "state=STATE:app=APP" → STATE, when APP is `app`.
std::optional<std::string> markState(std::string_view body, std::string_view app) {
  constexpr std::string_view kState = "state=", kApp = ":app=";
  if (!body.starts_with(kState)) return std::nullopt;
  const size_t at = body.rfind(kApp);
  if (at == std::string_view::npos || at < kState.size() || body.substr(at + kApp.size()) != app) return std::nullopt;
  return std::string(body.substr(kState.size(), at - kState.size()));
}

}  // namespace

std::optional<std::string> StateMarks::feed(std::string_view chunk) {
  // Joined to the start of a mark the last chunk cut; else read in place.
  std::string joined;
  std::string_view buf = chunk;
  if (!pending_.empty()) {
    joined = std::exchange(pending_, std::string());
    joined.append(chunk);
    buf = joined;
  }
  std::optional<std::string> last;
  size_t from = 0;
  for (;;) {
    const size_t start = buf.find(kMarkIntro, from);
    if (start == std::string_view::npos) break;
    const size_t body = start + kMarkIntro.size();
    const size_t end = buf.find_first_of("\x07\x1b", body);
    if (end == std::string_view::npos || (buf[end] == '\x1b' && end + 1 >= buf.size())) {
      if (buf.size() - start <= kMarkMax) pending_ = std::string(buf.substr(start));
      return last;
    }
    if (buf[end] == '\x07' || buf[end + 1] == '\\') {
      if (auto st = markState(buf.substr(body, end - body), app_)) last = std::move(st);
    }
    from = end + 1;
  }
  // The chunk may end inside the introducer itself.
  for (size_t keep = std::min(kMarkIntro.size() - 1, buf.size()); keep > 0; --keep) {
    if (buf.substr(buf.size() - keep) == kMarkIntro.substr(0, keep)) {
      pending_ = std::string(buf.substr(buf.size() - keep));
      break;
    }
  }
  return last;
}

bool endsTurn(std::string_view state) {
  return state == "done" || state == "error" || state.starts_with("blocked");
}

namespace {

std::string markReason(std::string_view state) {
  return std::string(state.starts_with("blocked") ? kReasonWaitingInput : kReasonIdle);
}

}  // namespace

std::string AwaitDone(const Ctx& ctx, ChunkQueue& q, StopSignal* stop,
                      const std::function<void(const Chunk&)>& onChunk, const Profile& p) {
  return AwaitTurn(ctx, q, stop, onChunk, p).reason;
}

TurnEnd AwaitTurn(const Ctx& ctx, ChunkQueue& q, StopSignal* stop, const std::function<void(const Chunk&)>& onChunk,
                  const Profile& p) {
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
  std::optional<StateMarks> marks;
  if (!p.StateMarkApp.empty()) marks.emplace(p.StateMarkApp);
  std::string state;
  // What the agent draws after its closing mark (the failure, "Worked for")
  // joins the turn as what a stop hook's turn takes after the hook.
  auto markChunk = [&](const Chunk& c) {
    if (onChunk) onChunk(c);
    if (marks)
      if (auto st = marks->feed(*c)) state = std::move(*st);
  };
  for (;;) {
    // Each wait ends at the nearer of the idle and turn deadlines.
    auto until = idleAt;
    if (turnAt && *turnAt < until) until = *turnAt;
    auto left = until - Clock::now();
    auto chunk = q.popFor(inner, left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (chunk) {
      markChunk(*chunk);
      appendTail(tail, **chunk, kTail);
      idleAt = Clock::now() + p.IdleThreshold;  // silence counts from the last chunk
      if (endsTurn(state)) {
        drainAfterStop(inner, q, markChunk, tail);
        if (ctx->done()) {
          reason = kReasonCanceled;
          break;
        }
        // Still closed by its mark; else it has begun again meanwhile.
        if (endsTurn(state) && !stopped) {
          reason = markReason(state);
          break;
        }
        idleAt = Clock::now() + p.IdleThreshold;
      }
      continue;
    }
    if (stopped) {
      drainAfterStop(ctx, q, onChunk, tail);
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
      // Its own mark says it still works: a pause in its drawing is no end.
      if (state == "working") {
        idleAt = now + p.IdleThreshold;
        continue;
      }
      reason = state.empty() ? quietReason(tail, p) : markReason(state);
      break;
    }
  }
  if (stop) stop->removeListener(listener);
  cancelInner();
  return {std::move(reason), std::move(state)};
}

std::string AwaitQuiet(const Ctx& ctx, WatchedOutput& out, const Profile& p) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> turnAt;
  if (p.MaxTurn.count() > 0) turnAt = start + p.MaxTurn;
  auto idleAt = start + p.IdleThreshold;
  for (;;) {
    auto until = idleAt;
    if (turnAt && *turnAt < until) until = *turnAt;
    auto left = until - Clock::now();
    const bool ended = out.waitEndedFor(ctx, left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (auto at = out.lastOutput()) idleAt = std::max(idleAt, *at + p.IdleThreshold);
    if (ctx->done()) return std::string(kReasonCanceled);
    if (ended) return std::string(kReasonExited);
    const auto now = Clock::now();
    if (turnAt && now >= *turnAt) return std::string(kReasonTimeout);
    if (now >= idleAt) {
      std::string tail = out.tail();
      if (tail.size() > kTurnTail) tail.erase(0, tail.size() - kTurnTail);
      return quietReason(tail, p);
    }
  }
}

namespace {

// What one look of the start-up watch reads of the new output, and how much
// of the last look it keeps in front of it: a screen's words cut between two
// looks are still read together.
constexpr size_t kStartupScan = 32768;
constexpr size_t kStartupCarry = 1024;

}  // namespace

StartupEnd AwaitStartupScreen(const Ctx& ctx, WatchedOutput& out, const Profile& p, Clock::time_point giveUpAt,
                              Clock::duration look) {
  if (!p.ReadyScreenPattern) return {AwaitQuiet(ctx, out, p), true};
  const auto start = Clock::now();
  auto quietAt = [&] {
    auto at = start + p.IdleThreshold;
    if (auto last = out.lastOutput()) at = std::max(at, *last + p.IdleThreshold);
    return at;
  };
  uint64_t seen = 0;
  std::string carry;
  bool drawn = false;
  // The newest output when a quiet screen was judged and did not settle: the
  // same quiet is judged again only once the bound has passed.
  std::optional<std::optional<Clock::time_point>> judged;
  // The first look is at once: the output the call begins with may be the
  // screen already.
  for (bool first = true;; first = false) {
    auto until = first ? Clock::now() : Clock::now() + look;
    if (!judged || *judged != out.lastOutput()) until = std::min(until, quietAt());
    const auto left = until - Clock::now();
    const bool ended = out.waitEndedFor(ctx, left > Clock::duration::zero() ? left : Clock::duration::zero());
    if (ctx->done()) return {std::string(kReasonCanceled), true};
    if (ended) return {std::string(kReasonExited), true};
    if (!drawn) {
      std::string fresh = out.since(seen, kStartupScan);
      if (!fresh.empty()) {
        std::string window = carry + fresh;
        drawn = matches(p.ReadyScreenPattern, NormalizeForMatch(window));
        carry = std::string(lastBytesAtRune(window, kStartupCarry));
      }
    }
    auto tail = [&] {
      std::string t = out.tail();
      if (t.size() > kTurnTail) t.erase(0, t.size() - kTurnTail);
      return t;
    };
    if (drawn) {
      std::string reason = quietReason(tail(), p);
      if (reason == kReasonIdle) return {reason, true};
    }
    const auto now = Clock::now();
    const auto last = out.lastOutput();
    if (now < quietAt()) continue;
    if (judged && *judged == last && now < giveUpAt) continue;
    std::string screen = tail();
    std::string reason = quietReason(screen, p);
    // A quiet dialog that waits for a person (a question, a start-up dialog)
    // or a failed sign-in is the start-up's end too: no prompt screen follows
    // until someone answers.
    if (drawn || reason == kReasonWaitingInput || StartupDialogOn(screen, p) || CredentialFailure(screen, p).failed)
      return {reason, true};
    if (now >= giveUpAt) return {reason, false};
    judged = last;
  }
}

namespace {

// A DropOldest queue seen as watched output: the chunks it kept are read
// into the tail at each look.
class QueueOutput final : public WatchedOutput {
 public:
  QueueOutput(Chunk first, ChunkQueue& q, const std::function<void(const Chunk&)>& onChunk)
      : q_(q), on_chunk_(onChunk) {
    take(first);
  }
  bool waitEndedFor(const Ctx& ctx, Clock::duration d) override {
    bool closed = q_.waitClosedFor(ctx, d);
    bool got = false;
    while (auto c = q_.tryPop()) {
      take(*c);
      got = true;
    }
    if (got) last_ = q_.lastPush();
    return closed;
  }
  std::optional<Clock::time_point> lastOutput() override { return last_; }
  std::string tail() override { return tail_; }
  std::string since(uint64_t& seen, size_t max) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(total_ - std::min(seen, total_), std::min(max, tail_.size())));
    seen = total_;
    return tail_.substr(tail_.size() - n);
  }

 private:
  void take(const Chunk& c) {
    if (on_chunk_) on_chunk_(c);
    appendTail(tail_, *c, kTurnTail);
    total_ += c->size();
  }

  ChunkQueue& q_;
  const std::function<void(const Chunk&)>& on_chunk_;
  std::string tail_;
  uint64_t total_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace

std::string AwaitQuiet(const Ctx& ctx, Chunk first, ChunkQueue& q, const std::function<void(const Chunk&)>& onChunk,
                       const Profile& p) {
  QueueOutput out(std::move(first), q, onChunk);
  return AwaitQuiet(ctx, out, p);
}

}  // namespace tv::agent
