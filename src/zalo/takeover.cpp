/*
 * Keeps the bot and a human operator from answering one conversation at the same time, by way of
 * the control state in the store. The state is read from the store again on every call, so a
 * change of hands counts from the next check on. The checks settle or refuse what belongs to the
 * operator, and the text of an ended takeover is rebuilt from inbox and history rows. The control
 * route is the one place here that changes the state, as a compare and set under the thread's
 * lock. A bot send has to keep that same lock from its check to its end, or a change could fall
 * between.
 */
#include "zalo/takeover.h"

#include <algorithm>

#include "base/text.h"
#include "http/handler.h"
#include "kb/paths.h"
#include "store/store.h"
#include "store/zalo_control.h"
#include "store/zalo_history.h"
#include "store/zalo_inbox.h"
#include "zalo/inbox_request.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZaloControlRequest>() {
  using R = zalo::ZaloControlRequest;
  static const RecordDesc d("zaloControlRequest",
                            {field<&R::account_id>("account_id"), field<&R::thread_id>("thread_id"),
                             field<&R::human>("human"), field<&R::expected>("expected")});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace {

constexpr int64_t kResumeReadRows = 100;
// This cap covers a message's text only, not its time or sender name. Twelve full texts make 8400
// bytes, so the total cap of 6000 can still cut what the line limits let through.
constexpr std::size_t kResumeLineBytes = 700;
constexpr std::size_t kResumeKeepLines = 12;
constexpr std::size_t kResumeBytes = 6000;

constexpr std::string_view kControlNeedsHuman = "Cần chỉ rõ human: true hoặc false";
constexpr std::string_view kControlNoConversation = "Không thấy hội thoại";
constexpr std::string_view kControlStale = "Trạng thái đã thay đổi. Đọc lại hội thoại trước.";

struct ResumeLine {
  Time at;
  std::string text;
};

bool inPeriod(const Time& at, const Time& from, const Time& to) { return at >= from && at <= to; }

}  // namespace

uint32_t zaloConversationHash(std::string_view account_id, std::string_view thread_id) {
  uint32_t h = 0x811c9dc5u;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x01000193u;
  };
  for (char c : account_id) mix(static_cast<unsigned char>(c));
  // The separator keeps the pairs "ab", "c" and "a", "bc" from feeding the hash the same bytes.
  mix(0);
  for (char c : thread_id) mix(static_cast<unsigned char>(c));
  return h;
}

std::size_t zaloControlLockIndex(std::string_view account_id, std::string_view thread_id) {
  // The mask must match kZaloControlLocks: a hash of 0x12345678 gives 0x78, lock 120 of 0 to 255.
  return zaloConversationHash(account_id, thread_id) & 0xffu;
}

Error zaloBotAllowed(store::Store* st, std::string_view account_id, std::string_view thread_id,
                     const Time& batch_time) {
  if (!st) return Error(std::string(kZaloControlUnreadable));
  auto c = store::ZaloControls(*st).ZaloControl(account_id, thread_id);
  if (!c) return wrap(c.error(), "{}", kZaloControlUnreadable);
  if (c->human) return Error(std::string(kZaloOperatorHolds));
  // A batch opened in the very instant of the change is refused too; only a strictly later one
  // passes. With either time zero there is nothing to compare and the bot may act.
  if (batch_time.isZero() || c->changed_at.isZero() || batch_time > c->changed_at) return Error();
  return Error(std::string(kZaloBatchBeforeChange));
}

bool holdHumanBatch(store::Store* st, Logger& log, const ZaloInboxSettlement& settle,
                    const std::vector<ZcaMessage>& batch) {
  if (batch.empty()) return false;
  auto release = [&] {
    if (settle.release) settle.release(batch);
    return true;
  };
  if (!st) return release();
  // Each message is checked under its own account and thread, but the first one that is held or
  // unreadable settles the whole batch.
  for (const ZcaMessage& m : batch) {
    auto c = store::ZaloControls(*st).ZaloControl(m.account_id, m.thread_id);
    if (!c) {
      log.warn("zca: không đọc được trạng thái tiếp quản, giữ tin chờ", {kv("err", c.error())});
      return release();
    }
    bool before_change = !m.received_at.isZero() && !c->changed_at.isZero() && !(m.received_at > c->changed_at);
    if (c->human || before_change) {
      if (settle.complete) settle.complete(batch, store::kZaloInboxHuman);
      return true;
    }
  }
  return false;
}

std::string zaloResumeContext(store::Store* st, std::string_view account_id, std::string_view thread_id) {
  if (!st) return "";
  auto c = store::ZaloControls(*st).ZaloControl(account_id, thread_id);
  // Only an ended takeover has a period to tell: taken_at opens it and changed_at, the hand-back,
  // closes it.
  if (!c || c->human || c->taken_at.isZero()) return "";
  const Time from = c->taken_at, to = c->changed_at;
  auto msgs = store::ZaloInbox(*st).ZaloInboxConversationMessages(account_id, thread_id, kResumeReadRows);
  if (!msgs) return "";
  std::vector<ResumeLine> lines;
  for (const store::ZaloInboxMessage& m : *msgs)
    if (inPeriod(m.created_at, from, to))
      lines.push_back({m.created_at, m.d_name + ": " + kb::kbClip(m.text, kResumeLineBytes)});
  // Incoming messages come from the inbox rows, so only the role "bot" is taken here. A failed
  // read loses just these lines, while a failed inbox read gives no context.
  if (auto hist = store::ZaloHistories(*st).ZaloHistoryFor(account_id, thread_id, kResumeReadRows)) {
    for (const store::ZaloHistory& h : *hist)
      if (h.role == "bot" && inPeriod(h.created_at, from, to))
        lines.push_back({h.created_at, "Phía mình: " + kb::kbClip(h.text, kResumeLineBytes)});
  }
  if (lines.empty()) return "";
  std::stable_sort(lines.begin(), lines.end(), [](const ResumeLine& a, const ResumeLine& b) { return a.at < b.at; });
  // Works only on sorted lines: of 15, the oldest 3 go and the newest 12 stay.
  if (lines.size() > kResumeKeepLines) lines.erase(lines.begin(), lines.end() - kResumeKeepLines);
  std::string out;
  for (const ResumeLine& l : lines) out += formatRFC3339(l.at.utc()) + " " + l.text + "\n";
  return std::string(kZaloResumeHeading) + kb::kbClip(out, kResumeBytes);
}

Error handleZaloInboxControl(http::Exchange& ex, const ZaloControlRoute& route) {
  ZaloControlRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  if (!req.human) return http::clientError(400, std::string(kControlNeedsHuman));
  const std::string account = trimmed(req.account_id), thread = trimmed(req.thread_id);

  auto latest = store::ZaloInbox(route.store).LatestZaloInboxMessage(account, thread);
  if (!latest) return http::internalError("Không đọc được hội thoại", latest.error());
  if (!*latest) return http::clientError(404, std::string(kControlNoConversation));
  const store::ZaloInboxMessage& head = **latest;

  auto scope = workbenchZaloInboxScopeFromRequest(ex, route.store, route.log, route.live);
  if (!scope) return Error();  // answered 409
  if (scope->second && !scope->first.matchesForwardingSource(head))
    return http::clientError(404, std::string(kControlNoConversation));

  if (route.beforeControlLock) route.beforeControlLock();
  std::lock_guard<std::mutex> hold(route.locks.zaloControlLock(head.account_id, head.thread_id));
  store::ZaloControls controls(route.store);
  auto cur = controls.ZaloControl(head.account_id, head.thread_id);
  if (!cur) return http::internalError(cur.error().message(), cur.error());
  // The times are compared as text, so the client must send back the exact string it read; one
  // that drops the fraction of a second gets 409. Check and write share the lock, so two requests
  // with the same `expected` cannot both pass.
  if (formatRFC3339Nano(cur->changed_at.utc()) != req.expected)
    return http::clientError(409, std::string(kControlStale));
  auto next = controls.SetZaloControl(head.account_id, head.thread_id, *req.human);
  if (!next) return http::internalError(next.error().message(), next.error());
  // Runs with the control lock still held, so the callback must not take a control lock itself.
  if (route.publish) route.publish(head.account_id, head.thread_id, head.is_group);
  ex.writeJSON(200, ipc::toJSON(*next));
  return Error();
}

}  // namespace tv::zalo
