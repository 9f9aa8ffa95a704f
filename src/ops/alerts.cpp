/*
 * Builds a list of things that need an operator's look and serves it over HTTP. Each request
 * gathers alerts from the daemon's health, hand-offs, operations, waiting Zalo messages and human
 * takeovers, then sorts them by age and cuts the list. An alert carries two hashes: its id says
 * what it is about, its fingerprint what state that was in. Hiding stores the fingerprint under
 * the id in a settings value, so a changed fingerprint brings the alert back. The list is computed
 * before the mutex is taken; the ledger is read, changed and written under it.
 */
#include "ops/alerts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "http/handler.h"
#include "http/request.h"
#include "store/insights.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_inbox.h"

namespace tv::ipc {

template <>
const RecordDesc& describe<ops::OperationAlert>() {
  using R = ops::OperationAlert;
  static const RecordDesc d("operationAlert", {field<&R::id>("id"), field<&R::fingerprint>("fingerprint"),
                                               field<&R::kind>("kind"), field<&R::title>("title"),
                                               field<&R::detail>("detail"), field<&R::at>("at"),
                                               field<&R::url>("url"), field<&R::action>("action")});
  return d;
}

template <>
const RecordDesc& describe<ops::AlertAcknowledgement>() {
  using R = ops::AlertAcknowledgement;
  // These names are also the keys of the stored ledger, so renaming one changes how entries
  // already saved are read.
  static const RecordDesc d("alertAcknowledgement",
                            {field<&R::fingerprint>("fingerprint"), field<&R::at>("at"), field<&R::until>("until")});
  return d;
}

template <>
const RecordDesc& describe<ops::AlertAckRequest>() {
  using R = ops::AlertAckRequest;
  static const RecordDesc d("alertAckRequest",
                            {field<&R::id>("id"), field<&R::fingerprint>("fingerprint"), field<&R::snooze>("snooze")});
  return d;
}

}  // namespace tv::ipc

namespace tv::ops {

namespace {

using namespace std::chrono_literals;

// Sent with every reply. Its "7 ngày" repeats kAlertAckKeep, so change the two together.
constexpr std::string_view kAlertsNote =
    "Chỉ quan sát và mở nguồn; không tự retry hoặc dừng Agent. Lượt retry lấy từ daemon hiện tại và reset khi "
    "restart. Ẩn có hiệu lực tối đa 7 ngày hoặc tới khi nội dung cảnh báo đổi.";
constexpr std::string_view kAlertChanged = "Cảnh báo đã thay đổi; đọc lại trước";
// The note about reading only 100 operations per state spells this number out; keep them in step.
constexpr int64_t kAlertOpsPerState = 100;
constexpr int64_t kAlertRetryLimit = 4;  // a count above this is reported
constexpr auto kAlertAckKeep = std::chrono::hours(24 * 7);
constexpr auto kAlertSnooze = 30min;
constexpr auto kAlertReadLimit = 5s;

// Go's default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST",
// the fraction without trailing zeros, the zone "UTC" at offset 0.
std::string alertTimeText(const Time& t) {
  // The text goes into the takeover fingerprint. Any change of format changes those fingerprints
  // and brings hidden takeovers back.
  const Time::Civil c = t.civil();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (t.nanos() != 0) {
    // Padding to nine digits keeps leading zeros: 1,000,000 ns gives "001000000", then ".001".
    std::string frac = fmt::format("{:09}", t.nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int32_t off = t.offset();
  // The sign is taken off first so that the remainder is not negative. An offset of 25200 s is 420
  // minutes and gives "+0700", which then also stands as the zone name.
  const int32_t mins = (off < 0 ? -off : off) / 60;
  const std::string zone = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', mins / 60, mins % 60);
  out += " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
  return out;
}

// Older than `minutes` at `now`: strictly more than that before it.
bool alertOlder(const Time& at, const Time& now, int64_t minutes) {
  // Exactly `minutes` old is not older yet, and a time after `now` gives a negative difference, so
  // neither is reported.
  return now.sub(at) > std::chrono::minutes(minutes);
}

// id_parts should hold only what stays the same while the problem lasts; fp_parts adds whatever
// should make a hidden alert reappear. The kind goes into both hashes, so equal parts of two kinds
// do not collide; it is moved only after both are computed.
OperationAlert makeAlert(std::string kind, const std::string& id_parts, const std::string& fp_parts) {
  OperationAlert a;
  a.id = alertHash(kind + id_parts);
  a.fingerprint = alertHash(kind + fp_parts);
  a.kind = std::move(kind);
  return a;
}

std::string alertInboxURL(const std::string& account, const std::string& thread) {
  return "/app/inbox?account_id=" + http::queryEscape(account) + "&thread_id=" + http::queryEscape(thread);
}

// Which conversations belong to the scope's project.
struct AlertScope {
  std::string project;  // "": every conversation is in scope
  std::map<std::string, std::string> session_project;
  std::map<std::string, std::string> account_slot;
  std::vector<AlertRule> rules;

  // Follows account to slot, slot to rules, and rule to session to project. One matching rule is
  // enough: a group must be listed in it by its thread id, a direct chat needs all_dm. With a
  // project set, an account without a known slot is out of scope.
  bool covers(const std::string& account, const std::string& thread, bool group) const {
    if (project.empty()) return true;
    auto slot = account_slot.find(account);
    if (slot == account_slot.end()) return false;
    for (const AlertRule& r : rules) {
      const std::string rule_slot = r.account_slot.empty() ? "default" : r.account_slot;
      if (rule_slot != slot->second) continue;
      auto sp = session_project.find(r.session);
      if (sp == session_project.end() || sp->second != project) continue;
      if (group ? std::find(r.groups.begin(), r.groups.end(), thread) != r.groups.end() : r.all_dm) return true;
    }
    return false;
  }
};

}  // namespace

std::string alertHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length is passed explicitly, so the zero bytes inside the retry keys are hashed like any
  // other character.
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), 16));
}

// The whole value must be a number: "15" gives 15, while "15m", "+15", "0", "1441" and an empty
// value give def.
int64_t alertThreshold(std::string_view value, int64_t def) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < 1 || v > 1440) return def;
  return v;
}

AlertsFeature::AlertsFeature(AlertSources src) : src_(std::move(src)) {}

Error AlertsFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<AlertsFeature> kRoutes[] = {
      {"GET /operations/alerts", "handleOperationAlerts", &AlertsFeature::handleOperationAlertsGet},
      {"POST /operations/alerts", "handleOperationAlerts", &AlertsFeature::handleOperationAlertsPost},
  };
  return routes.add(this, kRoutes);
}

// A source that fails makes the whole list fail, except the Zalo slots and unreadable rules, which
// only add a note. Takes no lock and ignores acknowledgements; the caller filters those.
Result<AlertList> AlertsFeature::operationAlerts(const http::Exchange& ex, const Time& now) {
  store::Store& st = *src_.store;
  AlertList out;
  // The deadline reaches the two insight reads and the takeover loop; the sources before them take
  // no context.
  auto [ctx, cancel] = withTimeout(ex.ctx(), kAlertReadLimit);
  // Releases the timeout context on every return path.
  struct CancelAtEnd {
    CancelFn fn;
    ~CancelAtEnd() { fn(); }
  } cancel_at_end{cancel};
  const int64_t task_minutes = alertThreshold(ex.queryValue("task_minutes"), 10);
  const int64_t operation_minutes = alertThreshold(ex.queryValue("operation_minutes"), 5);
  const int64_t takeover_minutes = alertThreshold(ex.queryValue("takeover_minutes"), 60);

  AlertScope scope;
  if (const std::string ref = ex.queryValue("project"); !ref.empty()) {
    auto name = src_.select_project(ref);
    if (!name) return fail(name.error());
    scope.project = std::move(*name);
  }
  std::vector<OperationAlert> found;

  if (!scope.project.empty()) {
    out.notes.push_back("Lỗi sức khỏe toàn daemon nằm trong phạm vi Mọi dự án.");
  } else {
    for (const OperationHealthComponent& c : src_.health().components) {
      if (c.state != "error") continue;
      // The time is left out of the fingerprint: it is `now` on each request, and including it
      // would make hiding impossible. A new summary does change the fingerprint.
      OperationAlert a = makeAlert("health", c.code, c.code + c.state + c.summary);
      a.title = c.name + ": cần kiểm tra";
      a.detail = c.summary;
      a.at = now;
      a.url = c.link;
      a.action = "Mở cấu hình";
      found.push_back(std::move(a));
    }
    // These alerts have no place to open, so url and action stay empty.
    for (const AlertDaemonProblem& p : src_.daemon_problems()) {
      OperationAlert a = makeAlert("health", p.code, p.code + p.detail);
      a.title = p.title;
      a.detail = p.detail;
      a.at = p.at;
      found.push_back(std::move(a));
    }
  }

  auto tasks = src_.handoffs();
  if (!tasks) return fail(tasks.error());
  for (const AlertHandoff& t : *tasks) {
    if (!scope.project.empty() && t.project != scope.project) continue;
    if (t.state != "queued" && t.state != "working" && t.state != "resolved") continue;
    if (!alertOlder(t.updated, now, task_minutes)) continue;
    // Each new revision gives a new fingerprint, so a task hidden earlier shows up again once it
    // has changed and then grown old.
    OperationAlert a = makeAlert("handoff", t.id, t.id + std::to_string(t.revision));
    a.title = t.title;
    a.detail = "Chưa có thay đổi trong việc bàn giao; tuổi việc không chứng minh Agent bị treo.";
    a.at = t.updated;
    a.url = "/app/handoffs?task=" + http::queryEscape(t.id);
    a.action = "Mở việc";
    found.push_back(std::move(a));
  }

  for (const std::string_view state : {"queued", "running"}) {
    store::OperationFilter filter;
    filter.state = std::string(state);
    filter.project = scope.project;
    filter.limit = kAlertOpsPerState;
    auto page = store::Operations(st).List(filter);
    if (!page) return fail(page.error());
    if (page->total > kAlertOpsPerState) out.notes.push_back("Mỗi trạng thái chỉ đọc 100 lô gần đây.");
    for (const store::Operation& op : page->operations) {
      // Age counts from the start when there is one, otherwise from creation.
      const Time ref = op.started_at ? *op.started_at : op.created_at;
      if (!alertOlder(ref, now, operation_minutes)) continue;
      // Going from queued to running, or getting another last error, changes the fingerprint but
      // not the id.
      OperationAlert a = makeAlert("operation", op.id, op.id + op.state + op.last_error);
      a.title = op.title;
      a.detail = "Lô còn " + op.state + " quá ngưỡng; mở nguồn để đối chiếu trước khi can thiệp.";
      a.at = ref;
      a.url = "/app/operations?operation=" + http::queryEscape(op.id);
      a.action = "Đối chiếu lô";
      found.push_back(std::move(a));
    }
  }

  // The conversation scope of the next two sources.
  auto sessions = store::Sessions(st).List();
  if (!sessions) return fail(sessions.error());
  for (const store::Session& s : *sessions) scope.session_project[s.id] = s.project;
  // A failed read leaves the map empty. Without a project nothing is lost, as covers() accepts
  // every conversation; with one, no conversation passes, hence the note.
  if (auto slots = src_.zalo_account_slots(); !slots)
    out.notes.push_back("Không đọc được tài khoản Zalo; cảnh báo hội thoại theo dự án có thể thiếu.");
  else
    scope.account_slot = std::move(*slots);
  auto rules = src_.zalo_rules();
  if (!rules) return fail(rules.error());
  // With no rules loaded, a chosen project likewise covers no conversation.
  if (rules->unreadable)
    out.notes.push_back("Không đọc được quy tắc Zalo; chưa xác định được hội thoại thuộc dự án nào.");
  else
    scope.rules = std::move(rules->rules);

  store::Insights insights(st);
  auto pending = insights.PendingInboxSnapshot(ctx);
  if (!pending) return fail(pending.error());
  // A snapshot that is exactly full may have been cut, so reaching the maximum is enough for the
  // note.
  if (static_cast<int64_t>(pending->size()) == store::kPendingInboxSnapshotMax)
    out.notes.push_back("Hàng chờ chỉ gồm 1.000 tin cũ nhất.");
  for (const store::ZaloInboxMessage& m : *pending) {
    if (!scope.covers(m.account_id, m.thread_id, m.is_group)) continue;
    const int64_t count = src_.retry_count(m.account_id, m.msg_id);
    // Four tries are still within the limit; the fifth makes the message appear.
    if (count <= kAlertRetryLimit) continue;
    std::string key = "default";
    for (const std::string* part : {&m.account_id, &m.thread_id, &m.msg_id}) {
      // The zero byte keeps the parts apart: account "a" with thread "bc" and account "ab" with
      // thread "c" would otherwise run together. push_back is needed because appending the literal
      // "\0" adds nothing.
      key.push_back('\0');
      key += *part;
    }
    // The count is in the fingerprint, so one more try brings a hidden message back.
    OperationAlert a = makeAlert("retry", key, key + std::to_string(count));
    a.title = "Tin Zalo hết lượt tự thử trong lần chạy này";
    a.detail = "Tin vẫn được giữ. Xem kết nối và session đích; không gửi lại khi chưa đối chiếu.";
    a.at = m.created_at;
    a.url = alertInboxURL(m.account_id, m.thread_id);
    a.action = "Mở hội thoại";
    found.push_back(std::move(a));
  }

  auto takeovers = insights.HumanConversations(ctx);
  if (!takeovers) return fail(takeovers.error());
  for (const store::HumanConversation& h : *takeovers) {
    // The lookup below takes no context, so the deadline is checked between conversations.
    if (ctx->done()) return fail(ctx->err());
    auto latest = store::ZaloInbox(st).LatestZaloInboxMessage(h.account, h.thread);
    if (!latest) return fail(latest.error());
    // Whether the thread is a group is known only from a message, so a conversation without one
    // cannot be matched to a project and is skipped.
    if (!*latest) continue;
    if (!scope.covers(h.account, h.thread, (*latest)->is_group)) continue;
    if (!alertOlder(h.at, now, takeover_minutes)) continue;
    const std::string s = h.account + "/" + h.thread;
    // The start time makes a later takeover of the same thread a new content, not covered by the
    // earlier hiding.
    OperationAlert a = makeAlert("takeover", s, s + alertTimeText(h.at));
    a.title = "Hội thoại đang được tiếp quản lâu";
    a.detail = "Bot vẫn dừng trong hội thoại này. Anh quyết định khi nào giao lại.";
    a.at = h.at;
    a.url = alertInboxURL(h.account, h.thread);
    a.action = "Xem / giao lại Bot";
    found.push_back(std::move(a));
  }
  if (static_cast<int64_t>(takeovers->size()) == store::kHumanConversationsMax)
    out.notes.push_back("Tiếp quản chỉ đọc 500 hội thoại cũ nhất.");

  // Stable, so alerts of the same time keep the order in which the sources were read.
  std::stable_sort(found.begin(), found.end(),
                   [](const OperationAlert& a, const OperationAlert& b) { return a.at < b.at; });
  // Cutting after the sort drops the newest. A POST checks against this shortened list, so only
  // alerts within it can be hidden.
  if (found.size() > kAlertsShown) {
    found.resize(kAlertsShown);
    out.notes.push_back("Chỉ hiển thị 300 ngoại lệ cũ nhất.");
  }
  out.alerts = std::move(found);
  return out;
}

// A missing setting, blank text and JSON null all read as an empty ledger. Any other non-object,
// or a single entry that does not decode, fails the whole read, so a POST stops before it could
// overwrite the stored value.
Result<std::map<std::string, AlertAcknowledgement>> AlertsFeature::readAlertAcknowledgements() {
  auto value = store::Settings(*src_.store).Setting(kAlertAckKey, "{}");
  if (!value) return fail(value.error());
  // Checked before parsing, so an oversized value costs no decoding.
  if (value->size() > kAlertAckMaxBytes) return fail(Error("Sổ ẩn cảnh báo quá lớn"));
  std::map<std::string, AlertAcknowledgement> out;
  if (trimSpace(*value).empty()) return out;
  auto doc = parseJSONStrict(*value);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail(Error("json: cannot unmarshal " + std::string(doc->type_name()) +
                                           " into Go value of type map[string]alertAcknowledgement"));
  for (const auto& [id, entry] : doc->items()) {
    AlertAcknowledgement ack;
    if (Error e = ipc::decodeInto(entry, ack); !e.ok()) return fail(e);
    out[id] = std::move(ack);
  }
  return out;
}

Error AlertsFeature::handleOperationAlertsGet(http::Exchange& ex) { return serveOperationAlerts(ex, false); }

Error AlertsFeature::handleOperationAlertsPost(http::Exchange& ex) { return serveOperationAlerts(ex, true); }

Error AlertsFeature::serveOperationAlerts(http::Exchange& ex, bool post) {
  // One reading of the clock serves the thresholds, the expiry checks and the stored times, so
  // they agree within a request.
  const Time now = src_.now().utc();
  auto list = operationAlerts(ex, now);
  if (!list) return http::internalError(list.error().message(), wrap(list.error(), "operation alerts"));

  // Held until the reply is written. Without it, two POSTs could read the same ledger and the
  // later write would lose the other's entry.
  std::lock_guard<std::mutex> hold(alert_mu_);
  auto ledger = readAlertAcknowledgements();
  if (!ledger) return http::internalError(ledger.error().message(), wrap(ledger.error(), "alert acknowledgements"));
  // An entry exactly 168 hours old still counts.
  const auto fresh = [&now](const AlertAcknowledgement& a) { return now.sub(a.at) <= kAlertAckKeep; };

  if (post) {
    AlertAckRequest req;
    if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
    // Both hashes must match the list computed just now. If the content changed after the operator
    // loaded the page, the answer is 409 and nothing is hidden.
    const bool shown = std::any_of(list->alerts.begin(), list->alerts.end(), [&req](const OperationAlert& a) {
      return a.id == req.id && a.fingerprint == req.fingerprint;
    });
    if (!shown) return http::clientError(409, std::string(kAlertChanged));
    // Expired entries go first, so a live one is dropped for room only when 300 remain.
    std::erase_if(*ledger, [&fresh](const auto& kv) { return !fresh(kv.second); });
    if (ledger->size() >= kAlertAckMaxEntries) {
      auto oldest = std::min_element(ledger->begin(), ledger->end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      // With 300 entries left, the one hidden longest ago makes way, and the new entry brings the
      // ledger back to at most 300.
      ledger->erase(oldest);
    }
    // Creates the entry or overwrites the old one, so hiding again restarts the seven days.
    AlertAcknowledgement& ack = (*ledger)[req.id];
    ack.fingerprint = req.fingerprint;
    ack.at = now;
    // A snooze at 10:00 ends at 10:30. The zero time means no such end: the alert stays hidden
    // until its content changes or the entry expires.
    ack.until = req.snooze ? now.add(kAlertSnooze) : Time();
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [id, entry] : *ledger) doc[id] = ipc::toJSON(entry);
    if (Error e = store::Settings(*src_.store).SetSetting(kAlertAckKey, doc.dump()); !e.ok())
      return http::internalError(e.message(), wrap(e, "write alert acknowledgements"));
  }

  nlohmann::ordered_json reply;
  nlohmann::ordered_json shown = nlohmann::ordered_json::array();
  int64_t hidden = 0;
  for (const OperationAlert& a : list->alerts) {
    auto ack = ledger->find(a.id);
    // An alert is hidden only while its entry has the same fingerprint, is at most seven days old
    // and is not past its snooze. Expired entries are merely ignored here; a POST removes them.
    // After a POST the ledger already holds the new entry, so the same reply leaves that alert
    // out.
    if (ack != ledger->end() && ack->second.fingerprint == a.fingerprint && fresh(ack->second) &&
        (ack->second.until.isZero() || ack->second.until > now)) {
      ++hidden;
      continue;
    }
    shown.push_back(ipc::toJSON(a));
  }
  reply["alerts"] = std::move(shown);
  // Lets the operator see that alerts exist beyond those listed.
  reply["hidden"] = hidden;
  reply["notes"] = list->notes;
  reply["at"] = formatRFC3339Nano(now);
  reply["note"] = kAlertsNote;
  ex.writeJSON(200, reply);
  return Error();
}

}  // namespace tv::ops
