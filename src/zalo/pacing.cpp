/*
 * Spaces out the bot's messages and takes some of them back. waitBetweenZca holds the calling
 * thread for a random pause while a background task sends typing pulses, and the recall check can
 * run as another such task. Recall depends on the ledger being fed in order: noteFor stores the
 * text, the account's echo reaches identifyFor and adds the ids, and only then can pickUndoFor
 * hand the entry out. Background tasks use the pacer itself, so they must be joined before its
 * members are destroyed.
 */
#include "zalo/pacing.h"

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "kb/paths.h"
#include "store/store.h"
#include "zalo/accounts.h"
#include "zalo/settings.h"

namespace tv::zalo {

namespace {

constexpr auto kPacingTypingWait = std::chrono::seconds(10);
constexpr auto kPacingUndoWait = std::chrono::seconds(20);
constexpr std::size_t kPacingRecallLogBytes = 60;
constexpr std::string_view kPacingTypingFailed = "zca: bắn nhịp đang gõ hỏng";

// Maps the empty slot to the default one, so that both spellings reach the same ledger thread and
// the same runner.
std::string pacingSlot(std::string_view slot) {
  return slot.empty() ? std::string(kDefaultZcaSlot) : std::string(slot);
}

// Slot NUL thread; "" for an invalid slot or a blank thread.
std::string ledgerKey(std::string_view slot, std::string_view thread_id) {
  std::string s = pacingSlot(slot);
  if (!validZcaSlot(s) || thread_id.empty()) return "";
  // The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
  // "bc" and "ab" with "c".
  s += '\0';
  s += thread_id;
  return s;
}

// Copies the count under the turn's lock and releases it at once, so no wait or bridge call
// happens while it is held.
int64_t sentOf(const ZcaTurn& batch) {
  std::lock_guard<std::mutex> g(batch.mu);
  return batch.sent;
}

}  // namespace

std::chrono::nanoseconds zcaPause(int64_t lo_sec, int64_t hi_sec) {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  // Clamping comes before the conversion to nanoseconds: at most 120 seconds gives
  // 120,000,000,000, far inside int64, while an unclamped setting could overflow.
  int64_t lo = std::clamp<int64_t>(lo_sec, 0, kZcaDelayCap);
  int64_t hi = std::clamp<int64_t>(hi_sec, 0, kZcaDelayCap);
  if (lo > hi) std::swap(lo, hi);
  if (hi == 0) return std::chrono::nanoseconds(0);
  const int64_t lo_ns = lo * 1'000'000'000LL, hi_ns = hi * 1'000'000'000LL;
  if (lo == hi) return std::chrono::nanoseconds(lo_ns);
  std::uniform_int_distribution<int64_t> pick(lo_ns, hi_ns);
  // Drawing a number changes the generator, so concurrent callers take turns here; the
  // distribution is local and needs no lock.
  std::lock_guard<std::mutex> g(mu);
  return std::chrono::nanoseconds(pick(gen));
}

int64_t ZcaLedger::noteFor(std::string_view slot, std::string_view thread_id, bool is_group, std::string_view text,
                           const Time& now) {
  std::string key = ledgerKey(slot, thread_id);
  if (key.empty()) return 0;
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(key);
  if (it == threads_.end()) {
    // Makes room before inserting, so the new thread cannot be the one removed and its iterator
    // stays valid. With 300 threads held, one leaves and the count returns to 300.
    evictLocked();
    it = threads_.emplace(std::move(key), ThreadLog{}).first;
  }
  ThreadLog& t = it->second;
  t.is_group = is_group;
  t.touched = now;
  // Counts messages since the thread entered the map and is not bounded by the ring: after a ninth
  // message it is 9 while the ring holds 8. A thread that was evicted starts again at 1.
  t.sent++;
  t.ring.push_back(ZcaSent{std::string(text), "", "", now});
  while (t.ring.size() > kZcaLedgerRing) t.ring.pop_front();
  return t.sent;
}

// The caller holds mu_. The scan over all threads is linear, and min_element has an element to
// return because the size test has already passed.
void ZcaLedger::evictLocked() {
  if (threads_.size() < kZcaLedgerThreads) return;
  auto oldest = std::min_element(threads_.begin(), threads_.end(),
                                 [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
  threads_.erase(oldest);
}

bool ZcaLedger::identifyFor(std::string_view slot, std::string_view thread_id, std::string_view text,
                            std::string_view msg_id, std::string_view cli_msg_id) {
  std::string key = ledgerKey(slot, thread_id);
  if (key.empty() || msg_id.empty() || cli_msg_id.empty()) return false;
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(key);
  if (it == threads_.end()) return false;
  // Searches from the newest entry back and skips those with both ids. If "ok" was sent twice and
  // neither is named, the first echo names the later entry and the next echo the earlier one.
  for (auto e = it->second.ring.rbegin(); e != it->second.ring.rend(); ++e) {
    if ((!e->msg_id.empty() && !e->cli_msg_id.empty()) || e->text != text) continue;
    e->msg_id = std::string(msg_id);
    e->cli_msg_id = std::string(cli_msg_id);
    return true;
  }
  return false;
}

std::optional<ZcaSent> ZcaLedger::pickUndoFor(std::string_view slot, std::string_view thread_id) {
  std::string key = ledgerKey(slot, thread_id);
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  auto it = threads_.find(key);
  if (it == threads_.end() || it->second.ring.size() < 2) return std::nullopt;
  auto& ring = it->second.ring;
  // The newest message is never picked. With three entries the candidate is the middle one; if it
  // lacks an id, nothing older is tried.
  auto candidate = ring.end() - 2;
  if (candidate->msg_id.empty() || candidate->cli_msg_id.empty()) return std::nullopt;
  // The entry leaves the ring before the bridge is asked, so two recalls cannot pick the same
  // message. A failed recall does not put it back.
  ZcaSent out = std::move(*candidate);
  ring.erase(candidate);
  return out;
}

// log_ and tasks_ are initialised from deps_, which works because deps_ is declared first in the
// class.
ZcaPacer::ZcaPacer(ZcaPacerDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      tasks_(deps_.base_ctx ? deps_.base_ctx : background()) {}

// Joining here, before any member is destroyed, keeps the tasks from using a dead ledger or
// logger.
ZcaPacer::~ZcaPacer() { stop(); }

void ZcaPacer::stop() { tasks_.stop(); }

int64_t ZcaPacer::intZcaSetting(std::string_view slot, std::string_view key, int64_t def, int64_t max) {
  if (!deps_.store) return def;
  return ZcaSettingsBook(*deps_.store, *log_).intSetting(slot, key, def, max);
}

std::pair<int64_t, int64_t> ZcaPacer::zcaDelayRangeFor(std::string_view slot) {
  if (!deps_.store) return {2, 6};
  return ZcaSettingsBook(*deps_.store, *log_).delayRange(slot);
}

bool ZcaPacer::waitPace(const Ctx& ctx, const Event& done, Clock::duration d) const {
  if (deps_.wait) return deps_.wait(ctx, done, d);
  return done.waitFor(ctx, d) || ctx->done();
}

std::pair<Ctx, CancelFn> ZcaPacer::stopSignal() const { return withCancel(tasks_.ctx()); }

void ZcaPacer::waitBetweenZca(const std::shared_ptr<ZcaTurn>& batch) {
  // A count of 0 means the batch's first message, which goes out without a pause.
  if (sentOf(*batch) == 0) return;
  auto [lo, hi] = zcaDelayRangeFor(batch->slot_id);
  std::chrono::nanoseconds pause = zcaPause(lo, hi);
  if (pause < std::chrono::nanoseconds(1)) return;
  log_->info("zca: giãn nhịp trước câu tiếp",
             {kv("lo", batch->id), kv("thread", batch->thread_id), kv("cho", goDuration(pause))});
  auto [stop, cancel] = stopSignal();
  // Rounds up so that typing covers the whole pause: 7 s gives 3 pulses, at about 0, 3 and 6 s.
  // The cap of 20 covers roughly a minute, so the tail of a longer pause passes without typing.
  int pulses = static_cast<int>(std::min<int64_t>(
      (pause.count() + std::chrono::nanoseconds(kZcaTypingEvery).count() - 1) /
          std::chrono::nanoseconds(kZcaTypingEvery).count(),
      kZcaTypingPulsesMax));
  (void)tasks_.run("zca typing " + batch->id, [this, batch, stop = stop, pulses](const Ctx&) {
    typingPulses(batch, stop, pulses, false);  // typeWhileWaiting
  });
  // The pause itself runs on the caller's thread. The cancel after it wakes the typing task, which
  // ends after at most the pulse it is on instead of typing past the message.
  waitPace(tasks_.ctx(), batch->done, pause);
  cancel();
}

void ZcaPacer::typeWhileThinking(const std::shared_ptr<ZcaTurn>& batch, const Ctx& stop) {
  (void)tasks_.run("zca thinking " + batch->id, [this, batch, stop](const Ctx&) {
    typingPulses(batch, stop, kZcaTypingPulsesMax, true);
  });
}

// The first pulse goes out at once and the wait follows it. A failed pulse does not end the loop,
// but only the first failure is logged, so a bridge that is down gives one warning rather than up
// to 20.
void ZcaPacer::typingPulses(const std::shared_ptr<ZcaTurn>& batch, const Ctx& stop, int pulses, bool until_sent) {
  bool logged = false;
  for (int i = 0; i < pulses; ++i) {
    if (until_sent && sentOf(*batch) > 0) return;
    if (Error e = sendZcaTyping(batch->slot_id, batch->thread_id, batch->is_group); !e.ok() && !logged) {
      logged = true;
      log_->warn(kPacingTypingFailed, {kv("lo", batch->id), kv("err", e)});
    }
    if (waitPace(stop, batch->done, kZcaTypingEvery) || stop->done() || batch->done.isSet()) return;
  }
}

Error ZcaPacer::sendZcaTyping(std::string_view slot, std::string_view thread_id, bool is_group) {
  std::shared_ptr<ZcaRunner> runner = deps_.runner_of ? deps_.runner_of(pacingSlot(slot)) : nullptr;
  // An unconnected bridge is reported at once instead of costing the full 10-second wait of the
  // ask.
  if (!runner || !runner->snapshot().connected) return Error(std::string(kZcaNotRunning));
  auto r = runner->ask("typing", nlohmann::json{{"thread_id", thread_id}, {"group", is_group}}, kPacingTypingWait);
  return r ? Error() : r.error();
}

void ZcaPacer::noteZcaSelfFor(std::string_view slot, std::string_view raw) {
  auto ev = ipc::decode<ZcaSelfEvent>(raw);
  // A line that cannot be decoded is dropped silently; the ledger entry then simply stays without
  // ids.
  if (!ev) return;
  (void)ledger_.identifyFor(slot, ev->thread_id, ev->text, ev->msg_id, ev->cli_msg_id);
}

void ZcaPacer::maybeUndoZca(std::string_view slot, std::string_view thread_id, bool is_group, int64_t count) {
  int64_t every = intZcaSetting(slot, kZcaUndoEveryKey, 0, kZcaUndoEveryCap);
  // Zero, the default, turns recall off and also has to be ruled out before the modulo. With a
  // setting of 5, counts 5, 10 and 15 trigger a recall.
  if (every == 0 || count <= 0 || count % every != 0) return;
  auto pick = ledger_.pickUndoFor(slot, thread_id);
  if (!pick) {
    log_->info("zca: tới nhịp thu hồi nhưng chưa có tin nào đủ danh tính",
               {kv("thread", std::string(thread_id)), kv("da_gui", count)});
    return;
  }
  if (Error e = undoZcaMessage(pacingSlot(slot), thread_id, is_group, *pick); !e.ok()) {
    log_->warn("zca: thu hồi hỏng", {kv("thread", std::string(thread_id)), kv("err", e)});
    return;
  }
  std::string shown = kb::kbClip(pick->text, kPacingRecallLogBytes);
  // The ellipsis marks a text that was really cut to the 60-byte log limit; a shorter one is
  // logged as it is.
  if (shown.size() < pick->text.size()) shown += "…";
  log_->info("zca: đã thu hồi một tin",
             {kv("thread", std::string(thread_id)), kv("da_gui", count), kv("noi_dung", shown)});
}

// slot is moved into the task, but thread_id is copied: the task's name uses it in the same call,
// and C++ does not fix which argument is evaluated first.
void ZcaPacer::startUndoZca(std::string slot, std::string thread_id, bool is_group, int64_t count) {
  (void)tasks_.run("zca recall " + thread_id,
                   [this, slot = std::move(slot), thread_id, is_group, count](const Ctx&) {
                     maybeUndoZca(slot, thread_id, is_group, count);
                   });
}

Error ZcaPacer::undoZcaMessage(std::string_view slot, std::string_view thread_id, bool is_group, const ZcaSent& m) {
  std::shared_ptr<ZcaRunner> runner = deps_.runner_of ? deps_.runner_of(pacingSlot(slot)) : nullptr;
  if (!runner || !runner->snapshot().connected) return Error(std::string(kZcaNotRunning));
  auto raw = runner->ask("undo",
                         nlohmann::json{{"thread_id", thread_id},
                                        {"msg_id", m.msg_id},
                                        {"cli_msg_id", m.cli_msg_id},
                                        {"group", is_group}},
                         kPacingUndoWait);
  if (!raw) return raw.error();
  auto ev = ipc::decode<ZcaEvent>(*raw);
  if (!ev) return Error("cầu nối trả về dữ liệu không đọc được");
  // A reply that decodes is not yet a success: any type other than "undone" becomes an error
  // carrying the bridge's message.
  if (ev->t == "undone") return Error();
  return Error("Zalo không thu hồi: " + ev->msg);
}

}  // namespace tv::zalo
