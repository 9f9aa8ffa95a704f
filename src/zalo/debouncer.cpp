/*
 * Holds incoming messages per conversation until their window closes, then passes each batch to
 * its delivery function on a separate task. Messages enter through add(), which either extends the
 * conversation's entry in pending_ or takes it out when the sender changes or a cap is reached;
 * timerLoop() takes out the entries whose deadline has passed. Both collect finished batches in a
 * local list under mu_ and call handOver() only after letting the lock go. The first gathered
 * batch starts the timer task, and stopping makes that loop end.
 */
#include "zalo/debouncer.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "zalo/inbox.h"

namespace tv::zalo {

ZcaDebouncer::ZcaDebouncer(Tasks& tasks, std::function<Clock::time_point()> now)
    : tasks_(tasks), now_(std::move(now)) {}

ZcaDebouncer::~ZcaDebouncer() { stop(); }

Clock::time_point ZcaDebouncer::now() const { return now_ ? now_() : Clock::now(); }

// Takes ownership of a batch that is no longer in pending_, so it can be delivered only once. A
// batch without a delivery function is dropped and not counted. The counter rises before the task
// is started, so it tells of hand-overs, not of finished deliveries.
void ZcaDebouncer::handOver(Pending p) {
  auto deliver = std::move(p.deliver);
  if (!deliver) return;
  ++handed_over_;
  (void)tasks_.run("zca batch", [deliver = std::move(deliver), msgs = std::move(p.msgs),
                                 rule = std::move(p.rule)](const Ctx&) mutable {
    deliver(std::move(msgs), std::move(rule));
  });
}

void ZcaDebouncer::add(ZcaBatchDeliver deliver, ZcaMessage m, ZcaRule rule) {
  // A window below one second means no gathering: the message leaves as a batch of one, without
  // touching the lock, the map or the timer.
  if (rule.debounce_sec < 1) {
    Pending one;
    one.msgs.push_back(std::move(m));
    one.rule = std::move(rule);
    one.deliver = std::move(deliver);
    handOver(std::move(one));
    return;
  }
  std::vector<Pending> out;
  bool start_timer = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return;
    const std::string key = zcaThreadKey(m);
    auto it = pending_.find(key);
    // A batch holds one sender only. When somebody else writes in the same conversation, the open
    // batch is taken out and the new message starts its own.
    if (it != pending_.end() && it->second.msgs.front().from_uid != m.from_uid) {
      out.push_back(std::move(it->second));
      pending_.erase(it);
      it = pending_.end();
    }
    // Measured here because m is moved into the batch below.
    const size_t bytes = m.text.size();
    if (it != pending_.end()) {
      Pending& p = it->second;
      p.msgs.push_back(std::move(m));
      // The latest rule and delivery function replace the earlier ones, but the deadline stays.
      // With a window of 5 seconds, messages at 0 s and 3 s are both due at 5 s.
      p.rule = std::move(rule);
      p.deliver = std::move(deliver);
      p.text_bytes += bytes;
    } else {
      Pending p;
      p.msgs.push_back(std::move(m));
      p.rule = std::move(rule);
      p.deliver = std::move(deliver);
      p.text_bytes = bytes;
      p.deadline = now() + std::chrono::seconds(p.rule.debounce_sec);
      it = pending_.emplace(key, std::move(p)).first;
      // The flag is read and set under the lock, so just one caller starts the timer however many
      // add at once.
      start_timer = !timer_started_;
      timer_started_ = true;
    }
    // Checked for new batches too: a single text of 32768 bytes leaves at once. One call can
    // therefore put two batches in out, the previous sender's first.
    if (it->second.msgs.size() >= kZcaBatchMaxMessages || it->second.text_bytes >= kZcaBatchMaxTextBytes) {
      out.push_back(std::move(it->second));
      pending_.erase(it);
    }
  }
  // The timer may be asleep until a later deadline, or with none at all, so it has to look at the
  // map again.
  cv_.notify_all();
  if (start_timer) (void)tasks_.run("zca debounce timer", [this](const Ctx& ctx) { timerLoop(ctx); });
  for (Pending& p : out) handOver(std::move(p));
}

void ZcaDebouncer::timerLoop(const Ctx& ctx) {
  // Cancelling the task's context has to wake a loop that may be waiting on cv_, so the callback
  // sets the flag under the lock and then notifies.
  const uint64_t cb = ctx->onCancel([this] {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopped_) {
    // The clock function runs with mu_ held, so one supplied by a caller must not call back into
    // add(), queueForSession() or stop().
    const Clock::time_point t = now();
    std::vector<Pending> due;
    Clock::time_point next = Clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= t) {
        due.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (!due.empty()) {
      lk.unlock();
      // Each batch on a task of its own: a delivery lasts until its batch settles.
      for (Pending& p : due) handOver(std::move(p));
      lk.lock();
      ++timer_passes_;
      // The lock was released for the hand-over, so next may be out of date; the map is scanned
      // again before any wait.
      continue;
    }
    ++timer_passes_;
    if (next == Clock::time_point::max())
      cv_.wait(lk);
    else
      cv_.wait_for(lk, next - t);
  }
  // The callback locks mu_, so the lock is released before the callback is removed.
  lk.unlock();
  ctx->removeCallback(cb);
}

// Builds a snapshot by copying; the batches go on gathering. A batch belongs to the session named
// by its latest rule, compared after trimming, and a blank sid matches nothing.
std::vector<ZcaQueueBatch> ZcaDebouncer::queueForSession(std::string_view sid_in) {
  std::vector<ZcaQueueBatch> out;
  const std::string sid = trimmed(sid_in);
  if (sid.empty()) return out;
  const Time wall_now = Time::now();
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [key, p] : pending_) {
    if (trimmed(p.rule.session) != sid || p.msgs.empty()) continue;
    const ZcaMessage& first = p.msgs.front();
    ZcaQueueBatch b;
    b.thread_id = first.thread_id;
    std::string group = trimmed(first.group_name);
    // A group with a name is titled by it; otherwise the first sender's name is used, then a fixed
    // title.
    b.title = first.is_group && !group.empty() ? group : trimmed(first.d_name);
    if (b.title.empty()) b.title = "Hội thoại Zalo";
    b.is_group = first.is_group;
    b.created_at = first.received_at.isZero() ? wall_now : first.received_at;
    // The real deadline is on the timer's clock, so the shown end is worked out from wall time: a
    // first message received at 10:00:00 with a window of 8 seconds shows 10:00:08.
    b.merge_until = b.created_at.add(std::chrono::seconds(p.rule.debounce_sec));
    b.merging = true;
    for (const ZcaMessage& m : p.msgs)
      b.messages.push_back(ZcaQueueMessage{trimmed(m.d_name), m.text, m.media_url,
                                           std::string(zcaMediaKind(m.media_kind)),
                                           m.received_at.isZero() ? b.created_at : m.received_at});
    out.push_back(std::move(b));
  }
  // The map yields batches in key order, so they are sorted by age here; equal times keep the key
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ZcaQueueBatch& a, const ZcaQueueBatch& b) { return a.created_at < b.created_at; });
  return out;
}

void ZcaDebouncer::poke() { cv_.notify_all(); }

void ZcaDebouncer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    pending_.clear();
  }
  cv_.notify_all();
}

}  // namespace tv::zalo
