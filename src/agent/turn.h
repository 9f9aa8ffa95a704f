// The end of a turn: AwaitDone watches a session's output and tells why the
// turn ended (silence, a question on screen, the turn limit, the agent's
// exit, a hook's stop signal or cancellation).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/profile.h"
#include "base/context.h"
#include "base/queue.h"

namespace tv::agent {

// One chunk of raw terminal output, shared read-only by every subscriber.
using Chunk = std::shared_ptr<const std::string>;
using ChunkQueue = Queue<Chunk>;

inline constexpr std::string_view kReasonCanceled = "canceled";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonWaitingInput = "waiting-input";
inline constexpr std::string_view kReasonIdle = "idle";
inline constexpr std::string_view kReasonExited = "exited";
// Not AwaitDone's: a turn that went quiet after the agent marked that it
// could not answer (Profile::TurnNotAnswered).
inline constexpr std::string_view kReasonFailed = "failed";

// A signal with room for one value: signal() never blocks (a value already
// there is enough); close() ends it without a value. Thread-safe.
class StopSignal {
 public:
  StopSignal();
  // Puts the value unless closed; true when a value is (now) there.
  bool signal();
  // Ends the signal without a value; no effect after a value was put.
  void close();
  bool signaled() const;
  bool closed() const;
  // Runs fn once when a value arrives (at once when one is there already).
  // Returns an id for removeListener; fn must not block.
  uint64_t onSignal(std::function<void()> fn);
  // After it returns, the listener is not running and will not run.
  void removeListener(uint64_t id);
  // The same for the end of the signal either way: a value or close().
  uint64_t onEnd(std::function<void()> fn);
  void removeEndListener(uint64_t id);
  bool ended() const;

 private:
  mutable std::mutex mu_;  // guards closed_
  bool closed_ = false;
  Ctx fired_;  // cancelled when the value arrives; carries the listeners
  CancelFn fire_;
  Ctx ended_;  // cancelled by a value or by close(); carries the end listeners
  CancelFn end_;
};

// Reads an agent's state marks (Profile::StateMarkApp) out of its raw
// output; a mark cut between two chunks is read once its end has come.
class StateMarks {
 public:
  explicit StateMarks(std::string app);
  // The state of the last of this agent's marks that ends in `chunk`; none
  // when no mark ends there.
  std::optional<std::string> feed(std::string_view chunk);

 private:
  std::string app_;
  std::string pending_;  // the start of a mark still to end
};

// The states of a mark that end a turn, and what they mean: "done" (an
// answer), "error" (the turn failed), "blocked:…" (the agent asks).
bool endsTurn(std::string_view state);

// How a turn ended: the reason, and the agent's last state mark in it
// (empty when it sent none).
struct TurnEnd {
  std::string reason;
  std::string state;
};

// Waits for the end of a turn over `q` (see the reasons above). Only output
// that arrives during the call is judged. An agent that marks its state ends
// the turn by its marks: at a mark that ends a turn (after what it still
// draws at once), "blocked:…" as "waiting-input", the others as "idle"; a
// silence while it marks itself working is no end. Otherwise, or before its
// first mark, once the output has been silent for IdleThreshold the last
// 4096 bytes, normalised, are matched against the profile's prompt patterns
// (a mark "idle" or "done" before the silence: "idle" without them).
// `stop` and `onChunk` may be null.
TurnEnd AwaitTurn(const Ctx& ctx, ChunkQueue& q, StopSignal* stop, const std::function<void(const Chunk&)>& onChunk,
                  const Profile& p);
// AwaitTurn's reason.
std::string AwaitDone(const Ctx& ctx, ChunkQueue& q, StopSignal* stop,
                      const std::function<void(const Chunk&)>& onChunk, const Profile& p);
// Output looked at only now and then: what a watch that wakes at its
// deadlines alone needs of it, with no copy of each chunk made for it.
class WatchedOutput {
 public:
  virtual ~WatchedOutput() = default;
  // Waits until the output ends, the context ends or `d` passes, whatever
  // arrives meanwhile; true once the output has ended.
  virtual bool waitEndedFor(const Ctx& ctx, Clock::duration d) = 0;
  // When the newest output arrived; none before any.
  virtual std::optional<Clock::time_point> lastOutput() = 0;
  // The newest output: at least its last 4096 bytes when there are as many.
  virtual std::string tail() = 0;
  // The output that came after its first `seen` bytes, at most its last `max`
  // bytes; `seen` becomes the number of bytes so far.
  virtual std::string since(uint64_t& seen, size_t max) = 0;
};

// The reason AwaitDone gives (without a stop signal) for output that has
// begun: the first output counts from the call, later output from its
// arrival. It wakes only at its deadlines, never for each chunk, and judges
// the tail it reads then.
std::string AwaitQuiet(const Ctx& ctx, WatchedOutput& out, const Profile& p);
// The same over a queue that keeps its newest chunks
// (ChunkQueue::Full::DropOldest), judging `first` (taken from `q` by the
// caller) as the first output; what came meanwhile is read in one go at each
// deadline. `onChunk` sees the chunks the queue kept, so it suits a reader of
// the tail only.
std::string AwaitQuiet(const Ctx& ctx, Chunk first, ChunkQueue& q, const std::function<void(const Chunk&)>& onChunk,
                       const Profile& p);

// How a start-up watch ended: the reason as AwaitQuiet gives it, and whether
// the start-up counts as settled (the agent took input, asked a question or
// showed a failed sign-in) or was given up at its bound.
struct StartupEnd {
  std::string reason;
  bool settled = true;
};

// The start-up watch over output that has begun (the first output counts
// from the call). A profile without a ReadyScreenPattern is judged as
// AwaitQuiet does. One with it is settled:
// - as soon as that screen shows, unless a question of the profile's is on
//   the screen beside it (then by quiet: "waiting-input" or "idle");
// - by quiet when the screen shows a question ("waiting-input") or a failed
//   sign-in ("idle"), for the session to be judged by them;
// - not at all otherwise: a screen that only went quiet (the terminal
//   queries an agent sends before it draws anything) is no start-up. Once
//   `giveUpAt` has passed, the first quiet ends the watch unsettled.
// It looks at the new output every `look` and wakes at its deadlines, never
// for each chunk; at each look it reads at most the newest 32 KiB.
StartupEnd AwaitStartupScreen(const Ctx& ctx, WatchedOutput& out, const Profile& p, Clock::time_point giveUpAt,
                              Clock::duration look);

// Keeps the last `limit` bytes of `buf` after appending `chunk`, from the
// start of a character (so a little less when the cut falls inside one).
void appendTail(std::string& buf, std::string_view chunk, size_t limit);

}  // namespace tv::agent
