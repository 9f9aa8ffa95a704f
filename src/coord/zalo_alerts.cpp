// The operator's Zalo alerts: managed sessions and tasks that need a hand,
// at most three items per message and one message per coordinator per
// minute, each message with a receipt saved before the send.
#include <mutex>

#include "agentsetup/release.h"
#include "base/text.h"
#include "coord/feature.h"
#include "coord/office_events.h"
#include "coord/zalo.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::coord {

namespace {

constexpr std::string_view kSessionFallback = "Một phiên được quản lý";
constexpr std::string_view kTaskFallback = "Một công việc được giao";

// An empty phrase means the status needs no alert; coordinatorAlertChanges then records the status
// without making an item.
std::string_view sessionPhrase(std::string_view status) {
  if (status == "waiting-input") return "đang cần anh trả lời để tiếp tục";
  if (status == "failed") return "đang gặp lỗi";
  if (status == "orphaned") return "đang mất kết nối";
  if (status == "exited") return "đã dừng";
  return "";
}

std::string_view taskPhrase(std::string_view state) {
  if (state == kTaskFailed) return "chưa thực hiện được";
  if (state == kTaskWaiting) return "cần anh bổ sung thông tin để tiếp tục";
  if (state == kTaskNeedsReview) return "cần anh kiểm tra vì chưa rõ kết quả xử lý";
  if (state == kTaskAwaitingResult) return "chưa có kết quả xác nhận";
  return "";
}

// Over-long text is replaced whole, not cut: a name of 121 characters comes back empty from
// coordinatorAlertText and the fallback is shown.
std::string displayed(std::string_view text, std::string_view fallback) {
  std::string out = coordinatorAlertText(text, kCoordinatorAlertTextMax);
  return out.empty() ? std::string(fallback) : out;
}

// An entry with the right id but a stale identity does not end the search, so a later valid entry
// for the same id still counts.
bool validManagedEntry(Coordinators& b, const CoordinatorConfig& cfg, std::string_view sid) {
  for (const CoordinatorRef& m : cfg.managed)
    if (m.id == sid && b.coordinatorValid(m)) return true;
  return false;
}

}  // namespace

std::string coordinatorAlertText(std::string_view text, size_t limit) {
  std::string out = singleSpaced(text);
  return runeCount(out) > limit ? std::string() : out;
}

// Works in two passes: it first lists the managed sessions and then the tasks with their
// fingerprints, then compares them with the fingerprints in cfg.alert_log.seen. Nothing is saved
// here; the caller stores `next` as the new `seen`. A key that is not listed drops out of `next`,
// so it counts as new if it returns.
CoordinatorAlertChanges coordinatorAlertChanges(Coordinators& b, const CoordinatorBook& book,
                                                const CoordinatorConfig& cfg, const Time& now) {
  // Every key in order with its fingerprint and its item ("" when none).
  struct Key {
    std::string key, print, item;
  };
  std::vector<Key> keys;
  store::Sessions sessions(b.store());
  for (const CoordinatorRef& m : cfg.managed) {
    const std::string key = "session:" + m.id;
    if (!b.coordinatorValid(m)) {
      // The fixed fingerprint raises a mismatch once. When the session matches again its status
      // becomes the fingerprint, so a later mismatch is raised anew.
      keys.push_back({key, "identity-changed",
                      displayed(m.name, kSessionFallback) +
                          " không còn khớp cấu hình. Anh kiểm tra lại danh sách phiên được quản lý nhé."});
      continue;
    }
    auto row = sessions.Session(m.id);
    if (!row) continue;
    std::string_view phrase = sessionPhrase(row->status);
    std::string item;
    if (!phrase.empty())
      item = displayed(row->name, kSessionFallback) + " " + std::string(phrase) + ". Anh mở phiên để kiểm tra giúp nhé.";
    keys.push_back({key, row->status, item});
  }
  const auto overdue_after = std::chrono::minutes(cfg.overdue_minutes);
  for (const CoordinatorTask& t : book.tasks) {
    if (t.manager.id != cfg.session.id || !b.coordinatorValid(t.manager)) continue;
    if (!validManagedEntry(b, cfg, t.target.id) || !b.coordinatorValid(t.target)) continue;
    // The limit itself is not overdue: with overdue_minutes 30 and an update at 10:00, the task
    // turns overdue just after 10:30. Final tasks are exempt.
    const bool overdue = !finalCoordinatorState(t.state) && now.sub(t.updated) > overdue_after;
    std::string material = t.state;
    // The zero bytes keep the fields apart; without them note "ab" with result "c" would hash the
    // same as note "a" with result "bc".
    material += '\0';
    material += t.note;
    material += '\0';
    material += t.result;
    // The overdue flag is part of the fingerprint, so a task that merely passes its limit changes
    // from "…|false" to "…|true" and is raised although its text is the same.
    const std::string print = agentsetup::sha256Hex(material) + "|" + (overdue ? "true" : "false");
    std::string_view phrase = overdue ? std::string_view("đã quá thời gian nhắc mà chưa có tiến độ mới")
                                      : taskPhrase(t.state);
    // Before the baseline exists, tasks already finished make no item, so switching alerts on does
    // not report old work.
    if (!cfg.alert_log.initialized && finalCoordinatorState(t.state)) phrase = "";
    std::string item;
    if (!phrase.empty()) {
      item = "Việc “" + displayed(t.title, kTaskFallback) + "” " + std::string(phrase) + ".";
      const std::string note = coordinatorAlertText(t.note, kCoordinatorAlertTextMax);
      item += note.empty() ? std::string(" Anh xem chi tiết trong Sổ công việc nhé.") : "\n" + note;
    }
    keys.push_back({"task:" + t.id, print, item});
  }
  CoordinatorAlertChanges out;
  const std::map<std::string, std::string>& seen = cfg.alert_log.seen;
  for (Key& k : keys) {
    auto old = seen.find(k.key);
    // Unchanged keys and keys with nothing to say are recorded at once and do not use up the item
    // limit.
    if ((old != seen.end() && old->second == k.print) || k.item.empty()) {
      out.next[k.key] = k.print;
    } else if (out.items.size() < kCoordinatorAlertItemsMax) {
      out.items.push_back(std::move(k.item));
      out.next[k.key] = k.print;
    } else if (old != seen.end()) {
      // Past the limit the old fingerprint stays, and a new key gets none, so the change still
      // shows as a difference next time. With five new items, three go out now and two remain for
      // a later message.
      out.next[k.key] = old->second;
    }
  }
  return out;
}

void CoordinatorFeature::notifyCoordinatorZaloAlerts(const Ctx& ctx) {
  const CoordinatorZaloDoors& zalo = deps_.zalo;
  if (!zalo.bridge || !zalo.send || !zalo.bot_allowed) return;
  Coordinators& b = *deps_.book;
  // Held for the whole pass, the sends included, because the book read below is edited and saved
  // several times; other users of the mutex wait meanwhile.
  std::lock_guard<std::mutex> lock(b.mu());
  auto book = b.readCoordinators();
  if (!book) return;
  for (CoordinatorConfig& cfg : book->configs) {
    if (ctx->done()) return;
    if (!cfg.enabled || !cfg.alerts || !cfg.alerts->enabled || !b.coordinatorValid(cfg.session)) continue;
    // A reference into the book just read, so changes made through it are what
    // saveCoordinators(*book) writes.
    CoordinatorAlertLog& log = cfg.alert_log;
    // An unsettled receipt silences this coordinator. If the process stops between saving
    // "sending" and saving the outcome, the message is not sent a second time on restart.
    if (log.receipt && (log.receipt->state == "sending" || log.receipt->state == "needs_review")) continue;
    const Time now = Time::now().utc();
    if (!log.last_attempt.isZero() && now.sub(log.last_attempt) < timings.alert_every) continue;
    if (!log.initialized) {
      log.seen.clear();
      // With initialized still false, finished tasks have empty items and so always reach
      // base.next, whatever the item limit. Just those go into the baseline; sessions and open
      // tasks stay unseen and can be raised in this same pass.
      CoordinatorAlertChanges base = coordinatorAlertChanges(b, *book, cfg, now);
      for (const CoordinatorTask& t : book->tasks) {
        auto it = base.next.find("task:" + t.id);
        if (it != base.next.end() && finalCoordinatorState(t.state)) log.seen[it->first] = it->second;
      }
      log.initialized = true;
      if (Error e = b.saveCoordinators(*book); !e.ok()) {
        deps_.log->warn("coordinator alerts: save baseline", {kv("sid", cfg.session.id), kv("err", e)});
        return;
      }
    }
    CoordinatorAlertChanges changes = coordinatorAlertChanges(b, *book, cfg, now);
    if (changes.items.empty()) {
      // Changes without an item, such as a session back to normal, are saved silently; equal maps
      // cost no write.
      if (changes.next == log.seen) continue;
      log.seen = std::move(changes.next);
      if (Error e = b.saveCoordinators(*book); !e.ok()) {
        deps_.log->warn("coordinator alerts: save seen", {kv("sid", cfg.session.id), kv("err", e)});
        return;
      }
      continue;
    }
    const CoordinatorAlertPolicy policy = *cfg.alerts;
    std::optional<CoordinatorZaloBridge> bridge = zalo.bridge(policy.slot);
    // Leaving here or at the takeover check saves nothing, so the same changes are found again on
    // the next pass.
    if (!bridge || !bridge->connected || bridge->account_id.empty() || bridge->account_id != policy.account_id)
      continue;
    if (!zalo.bot_allowed(policy.account_id, policy.recipient_uid, now).ok()) continue;
    const std::string message = "Có việc cần anh xem giúp:\n\n" + joinStrings(changes.items, "\n\n");
    // The fingerprints, attempt time and receipt are saved before the send. If that save fails,
    // nothing goes out, so a message never leaves without a record of it.
    log.seen = std::move(changes.next);
    log.initialized = true;
    log.last_attempt = now;
    log.receipt = CoordinatorAlertReceipt{"sending", message, now, policy.account_id, policy.recipient_uid};
    if (Error e = b.saveCoordinators(*book); !e.ok()) {
      deps_.log->warn("coordinator alerts: save receipt", {kv("sid", cfg.session.id), kv("err", e)});
      return;
    }
    Error sent = zalo.send(policy.slot, policy.account_id, now, policy.recipient_uid, message, false);
    if (!sent.ok())
      deps_.log->warn("coordinator alert not sent", {kv("sid", cfg.session.id), kv("err", sent)});
    // The error from a send does not settle whether the text arrived, so the receipt becomes
    // "needs_review" and the check at the top of the loop holds back further alerts.
    log.receipt->state = sent.ok() ? "sent" : "needs_review";
    if (Error e = b.saveCoordinators(*book); !e.ok()) {
      deps_.log->warn("coordinator alerts: save receipt", {kv("sid", cfg.session.id), kv("err", e)});
      return;
    }
  }
}

}  // namespace tv::coord
