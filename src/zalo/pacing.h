// Pacing of the bot's Zalo replies: a random pause, filled with "typing"
// pulses, before every later message of a batch; typing while the agent is
// still thinking on a fresh batch; and the periodic recall of an earlier bot
// message after every N-th message into a thread, from a ledger of the last
// messages sent into each thread whose Zalo identities come from the
// bridge's echo of the account's own messages. Nothing here ever fails or
// refuses a reply.
//
// Locks: the ledger's one lock, held alone and never across a bridge call;
// a batch's `mu` is only taken to read its sent count.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/timefmt.h"
#include "zalo/runner.h"
#include "zalo/turn_book.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

inline constexpr std::chrono::seconds kZcaTypingEvery{3};
inline constexpr int kZcaTypingPulsesMax = 20;
inline constexpr std::size_t kZcaLedgerRing = 8;
inline constexpr std::size_t kZcaLedgerThreads = 300;

// A pause drawn uniformly in whole nanoseconds from lo to hi seconds (both
// clamped to 0..120 and put in order); 0 when hi is 0, exactly lo when they
// are equal. One generator, shared and safe for concurrent use.
std::chrono::nanoseconds zcaPause(int64_t lo_sec, int64_t hi_sec);

// Waits up to `d` for `done` to be set or `ctx` to end; true when woken by
// either before `d` passed. The pause and the 3-second clocks go through it.
using ZcaPaceWait = std::function<bool(const Ctx& ctx, const Event& done, Clock::duration d)>;

// One message the bot sent into a thread.
struct ZcaSent {
  std::string text;
  std::string msg_id;  // both empty until the echo names the message
  std::string cli_msg_id;
  Time at;
};

// The last messages sent into each thread (slot NUL thread): 8 per thread,
// 300 threads, the least recently noted thread leaving first.
class ZcaLedger {
 public:
  // The thread's new sent count; 0 (nothing noted) for an invalid slot or a
  // blank thread. An empty slot is "default".
  int64_t noteFor(std::string_view slot, std::string_view thread_id, bool is_group, std::string_view text,
                  const Time& now);
  // Gives the newest unidentified entry with exactly this text the ids.
  bool identifyFor(std::string_view slot, std::string_view thread_id, std::string_view text,
                   std::string_view msg_id, std::string_view cli_msg_id);
  // Takes the second-newest entry out when it has both ids.
  std::optional<ZcaSent> pickUndoFor(std::string_view slot, std::string_view thread_id);

 private:
  struct ThreadLog {
    bool is_group = false;
    int64_t sent = 0;
    std::deque<ZcaSent> ring;  // oldest first
    Time touched;
  };
  void evictLocked();

  std::mutex mu_;  // guards threads_
  std::map<std::string, ThreadLog, std::less<>> threads_;
};

struct ZcaPacerDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // typing and recall tasks run under a child of it
  // The slot's runner ("default" included); none for an invalid slot.
  std::function<std::shared_ptr<ZcaRunner>(std::string_view slot)> runner_of;
  // Empty: Event::waitFor.
  ZcaPaceWait wait;
};

class ZcaPacer {
 public:
  explicit ZcaPacer(ZcaPacerDeps deps);
  // Ends and joins the typing and recall tasks (stop()).
  ~ZcaPacer();
  ZcaPacer(const ZcaPacer&) = delete;
  ZcaPacer& operator=(const ZcaPacer&) = delete;

  // The slot's integer setting (zcaAccountSettingKey), `def` without a store
  // and for anything but a decimal integer of 0 or more, at most `max`.
  int64_t intZcaSetting(std::string_view slot, std::string_view key, int64_t def, int64_t max);
  // The slot's pause bounds as stored (2 and 6 by default, at most 120).
  std::pair<int64_t, int64_t> zcaDelayRangeFor(std::string_view slot);

  // Before a message of `batch`: nothing for its first; else a pause of the
  // slot's range with typing, ended early by the batch's end.
  void waitBetweenZca(const std::shared_ptr<ZcaTurn>& batch);
  // A stop signal for typeWhileThinking; the daemon's end cancels it too.
  std::pair<Ctx, CancelFn> stopSignal() const;
  // Starts the typing shown while the agent thinks on a delivered batch:
  // at most 20 pulses, 3 s apart, until its first message goes out, the
  // batch ends or `stop` is cancelled.
  void typeWhileThinking(const std::shared_ptr<ZcaTurn>& batch, const Ctx& stop);
  // One "typing" pulse through the slot's bridge (10 s).
  Error sendZcaTyping(std::string_view slot, std::string_view thread_id, bool is_group);

  ZcaLedger& ledger() { return ledger_; }
  // A bridge "self" line of the slot names the ledger's entry it echoes.
  void noteZcaSelfFor(std::string_view slot, std::string_view raw);
  // After the count-th message into a thread: recalls the message before
  // the newest when the slot's "zalo.zca.undo_every" divides the count.
  void maybeUndoZca(std::string_view slot, std::string_view thread_id, bool is_group, int64_t count);
  // maybeUndoZca as a background task.
  void startUndoZca(std::string slot, std::string thread_id, bool is_group, int64_t count);
  // The bridge's "undo" (20 s) of one identified message.
  Error undoZcaMessage(std::string_view slot, std::string_view thread_id, bool is_group, const ZcaSent& m);

  void stop();

 private:
  bool waitPace(const Ctx& ctx, const Event& done, Clock::duration d) const;
  // Up to `pulses` typing pulses 3 s apart; with `until_sent` none once the
  // batch has sent a message.
  void typingPulses(const std::shared_ptr<ZcaTurn>& batch, const Ctx& stop, int pulses, bool until_sent);

  ZcaPacerDeps deps_;
  std::shared_ptr<Logger> log_;
  ZcaLedger ledger_;
  Tasks tasks_;  // typing and recall tasks
};

}  // namespace tv::zalo
