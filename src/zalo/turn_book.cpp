/*
 * Keeps the open batches in memory, gives out their one-time claims and limits the work queued for
 * each agent session. A batch is built and registered in one step under the book's lock, then
 * found by its id or by its session until it is ended. Callers share ownership of it, so a batch
 * taken out of the book stays valid for whoever still holds it. The gates are separate from the
 * batches: a successful enter must be paired with leave, and a successful admit with discharge, or
 * the session's places run out.
 */
#include "zalo/turn_book.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "session/claude_prompt.h"
#include "store/shortid.h"
#include "store/zalo_batches.h"
#include "zalo/attachments.h"

namespace tv::zalo {

namespace {

// Without random bytes the result is empty, and the claim methods refuse an empty ticket or
// handle, so such a batch opens but its media cannot be claimed.
std::string turnBookHex(size_t n, const RandomSource& random) {
  auto hex = randomHex(n, random);
  return hex ? *hex : std::string();
}

std::string queueTitle(const ZcaMessage& first) {
  std::string title;
  // A group with a blank name falls through to the sender's name, then to the fixed title.
  if (first.is_group) title = trimmed(first.group_name);
  if (title.empty()) title = trimmed(first.d_name);
  return title.empty() ? "Hội thoại Zalo" : title;
}

}  // namespace

std::string newZcaTurnID(int64_t seq, const RandomSource& random) {
  if (auto hex = randomHex(16, random)) return "L" + *hex;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The sequence number keeps two ids apart when the clock gives the same time twice. Sixteen
  // bytes of the digest give the same length as a random id.
  const session::Digest d = session::sha256(fmt::format("{}:{}", ns, seq));
  return "L" + hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

std::string newZcaVisionTicket(const RandomSource& random) { return turnBookHex(16, random); }

std::string newZcaAttachmentHandle(const RandomSource& random) {
  std::string hex = turnBookHex(16, random);
  return hex.empty() ? hex : "A" + hex;
}

std::string newZcaMemoryFallback(const RandomSource& random) {
  if (auto hex = randomHex(12, random)) return *hex;
  return store::newMemBatchID("zca", 1, random);
}

std::string ZcaTurn::attachmentHandle(size_t index) const {
  std::lock_guard<std::mutex> g(mu);
  return index < attachment_handles.size() ? attachment_handles[index] : std::string();
}

std::shared_ptr<ZcaTurn> ZcaTurnBook::begin(std::vector<ZcaMessage> messages, const ZcaRule& rule) {
  std::lock_guard<std::mutex> g(mu_);
  auto t = std::make_shared<ZcaTurn>();
  t->seq = ++seq_;
  t->id = newZcaTurnID(t->seq, random);
  t->created_at = Time::now().utc();
  t->memory_fallback = newZcaMemoryFallback(random);
  t->vision_ticket = newZcaVisionTicket(random);
  t->rule = rule;
  t->msgs = std::move(messages);
  if (!t->msgs.empty()) {
    t->thread_id = t->msgs.front().thread_id;
    t->is_group = t->msgs.front().is_group;
  }
  // Handles stay index for index with the messages, which claimAttachment relies on. With an
  // inspectable file only in the second of three messages, the list is "", "A...", "".
  t->attachment_handles.assign(t->msgs.size(), "");
  for (size_t i = 0; i < t->msgs.size(); ++i) {
    const ZcaMessage& m = t->msgs[i];
    if (!m.media_path.empty() && zcaInspectableAttachmentMIME(m.media_type))
      t->attachment_handles[i] = newZcaAttachmentHandle(random);
  }
  open_[t->id] = t;
  return t;
}

std::shared_ptr<ZcaTurn> ZcaTurnBook::get(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = open_.find(id);
  return it == open_.end() ? nullptr : it->second;
}

void ZcaTurnBook::end(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  // Drops the book's pointer only; the batch's done event is not set here.
  if (auto it = open_.find(id); it != open_.end()) open_.erase(it);
}

bool ZcaTurnBook::hasOpenForSession(std::string_view sid) const {
  std::lock_guard<std::mutex> g(mu_);
  return std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.second->rule.session == sid; });
}

std::vector<ZcaQueueBatch> ZcaTurnBook::queueForSession(std::string_view sid) const {
  const std::string_view want = trimSpace(sid);
  std::vector<std::pair<int64_t, ZcaQueueBatch>> rows;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, t] : open_) {
    // A batch without messages is skipped because the row is built from its first message.
    if (trimSpace(t->rule.session) != want || t->msgs.empty()) continue;
    const ZcaMessage& first = t->msgs.front();
    ZcaQueueBatch row;
    row.batch_id = t->id;
    row.thread_id = t->thread_id;
    row.title = queueTitle(first);
    row.is_group = t->is_group;
    row.created_at = first.received_at.isZero() ? t->created_at : first.received_at;
    {
      std::lock_guard<std::mutex> bg(t->mu);
      row.sent = t->sent;
    }
    for (const ZcaMessage& m : t->msgs) {
      row.messages.push_back({trimmed(m.d_name), m.text, m.media_url, std::string(zcaMediaKind(m.media_kind)),
                              m.received_at.isZero() ? row.created_at : m.received_at});
    }
    rows.emplace_back(t->seq, std::move(row));
  }
  // The map is ordered by id, which says nothing about age, so the sequence number restores the
  // order of opening.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ZcaQueueBatch> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

std::shared_ptr<ZcaTurn> ZcaTurnBook::claimVision(std::string_view ticket, std::string_view sid) {
  if (ticket.empty() || sid.empty()) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, t] : open_) {
    if (t->vision_ticket == ticket && !t->vision_claimed_ && t->rule.session == sid) {
      // Test and mark happen under one hold of the book's lock, so of two callers with the same
      // ticket only one gets the batch.
      t->vision_claimed_ = true;
      return t;
    }
  }
  return nullptr;
}

std::optional<ZcaAttachmentClaim> ZcaTurnBook::claimAttachment(std::string_view handle, std::string_view sid) {
  // An empty handle must stop here, since it would equal the "" entry of a message that has no
  // attachment.
  if (handle.empty() || sid.empty()) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, t] : open_) {
    if (t->rule.session != sid) continue;
    std::lock_guard<std::mutex> bg(t->mu);
    for (size_t i = 0; i < t->attachment_handles.size() && i < t->msgs.size(); ++i) {
      const std::string& h = t->attachment_handles[i];
      if (h != handle || t->attachment_claimed[h]) continue;
      t->attachment_claimed[h] = true;
      return ZcaAttachmentClaim{t->msgs[i], t->account_id, t->thread_id};
    }
  }
  return std::nullopt;
}

std::shared_ptr<ZcaTurnBook::SessionGate> ZcaTurnBook::gateLocked(const std::string& sid) {
  // A gate is made on first use and stays in the map, so all callers of a session share one count
  // and one slot.
  auto& g = gates_[sid];
  if (!g) g = std::make_shared<SessionGate>();
  return g;
}

bool ZcaTurnBook::admit(const std::string& sid) {
  std::lock_guard<std::mutex> g(mu_);
  auto gate = gateLocked(sid);
  // The count runs from 0 to 20: the twentieth caller is let in, the next one is refused.
  if (gate->queued >= kZcaGatePlaces) return false;
  ++gate->queued;
  return true;
}

void ZcaTurnBook::discharge(const std::string& sid) {
  std::lock_guard<std::mutex> g(mu_);
  auto gate = gateLocked(sid);
  if (gate->queued > 0) --gate->queued;
}

bool ZcaTurnBook::enter(const std::string& sid, const Ctx& ctx) {
  std::shared_ptr<SessionGate> gate;
  {
    // The book's lock is let go before the wait. Held on, it would block leave, which needs it to
    // find the gate, and the slot would never come free.
    std::lock_guard<std::mutex> g(mu_);
    gate = gateLocked(sid);
    if (gate->queued >= kZcaGatePlaces) return false;
    ++gate->queued;
  }
  std::unique_lock<std::mutex> lk(gate->slot_mu);
  if (Error e = waitUntil(ctx, lk, gate->slot_cv, [&] { return !gate->token; }); !e.ok()) {
    // Unlocked first because discharge takes the book's lock, which is never held together with
    // the slot's.
    lk.unlock();
    discharge(sid);
    return false;
  }
  gate->token = true;
  return true;
}

void ZcaTurnBook::leave(const std::string& sid) {
  std::shared_ptr<SessionGate> gate;
  {
    std::lock_guard<std::mutex> g(mu_);
    gate = gateLocked(sid);
  }
  {
    std::lock_guard<std::mutex> lk(gate->slot_mu);
    // The slot is freed before the place is given back, so until discharge runs the leaving caller
    // still counts against the 20.
    gate->token = false;
  }
  gate->slot_cv.notify_one();
  discharge(sid);
}

int ZcaTurnBook::queued(const std::string& sid) const {
  std::lock_guard<std::mutex> g(mu_);
  // Looks the gate up without gateLocked, so asking about an unknown session creates nothing.
  auto it = gates_.find(sid);
  return it == gates_.end() ? 0 : it->second->queued;
}

void endZcaTurn(ZcaTurnBook& book, store::Store* st, Logger& logger, const ZcaTurn& batch) {
  // Taken from the book first, so the id stops working even if the store fails. The caller must
  // hold its own pointer to the batch: the book's may be the last other one, and the id is read
  // again below.
  book.end(batch.id);
  if (!st) return;
  if (Error e = store::ZaloBatches(*st).CloseZaloBatch(batch.id); !e.ok())
    logger.warn("zca: không đóng được lô trên đĩa", {kv("lo", batch.id), kv("err", e)});
}

}  // namespace tv::zalo
