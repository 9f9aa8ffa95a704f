/*
 * Validates the Zalo chat and alert recipient a coordinator is bound to, and decides which
 * messages that binding admits. The clean functions return a trimmed copy or an error, and the
 * alert check reuses the chat check by describing the recipient as a private chat. When a batch is
 * named as a source, its messages are tested one by one against the configured policy before a
 * source is built. The remaining functions turn a free-text cancel reason into a bounded,
 * single-line note.
 */
#include "coord/policy.h"

#include <algorithm>

#include "base/text.h"
#include "coord/office_events.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"

namespace tv::coord {

namespace {

constexpr std::string_view kZaloBindingRefused =
    "Cần nick Zalo đã đăng nhập, ID cuộc chat và từ 1 đến 20 UID được phép";
constexpr std::string_view kZaloSenderRefused = "UID người giao lệnh phải là ID Zalo hợp lệ, khác nick bot";
constexpr std::string_view kAlertRecipientRefused = "Chọn người nhận báo cáo khác nick bot, bằng UID Zalo chính xác";
constexpr std::string_view kSourceNotOwned = "Lô nguồn không thuộc session Điều phối";
constexpr std::string_view kSourceOutOfScope = "Nguồn Zalo không còn nằm trong phạm vi được phép";
constexpr size_t kZaloSendersMax = 20;
constexpr size_t kSourceMessagesMax = 1000;
constexpr size_t kCancelReasonMax = 300;  // code points

}  // namespace

// Accepts 1 to 64 ASCII digits. Ids stay strings throughout, so neither leading zeros nor numeric
// overflow matter.
bool isZaloID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<CoordinatorZaloPolicy> cleanCoordinatorZalo(const CoordinatorZaloPolicy& in,
                                                   const CoordinatorZaloSlots& slots) {
  // A disabled policy comes back as a default one, so its old slot, account and senders are not
  // kept.
  if (!in.enabled) return CoordinatorZaloPolicy{};
  CoordinatorZaloPolicy out;
  out.enabled = true;
  out.slot = trimmed(in.slot);
  out.account_id = trimmed(in.account_id);
  out.thread_id = trimmed(in.thread_id);
  out.is_group = in.is_group;
  // Both slot callbacks may be unset; each is tested before it is called, and a missing one
  // refuses the policy. The sender limit counts the list as given, before duplicates are removed.
  if (!slots.valid_slot || !slots.valid_slot(out.slot) || !isZaloID(out.account_id) || !isZaloID(out.thread_id) ||
      in.senders.empty() || in.senders.size() > kZaloSendersMax)
    return fail(Error(std::string(kZaloBindingRefused)));
  if (!slots.expected_account) return fail(Error("Không tìm thấy nick Zalo"));
  // Three outcomes are kept apart: a failed lookup passes on its own error, an empty answer means
  // no account was found, and a different id means the slot now holds another account.
  auto expected = slots.expected_account(out.slot);
  if (!expected) return fail(expected.error());
  if (!*expected) return fail(Error("Không tìm thấy nick Zalo"));
  if (**expected != out.account_id) return fail(Error("Danh tính nick Zalo đã đổi; đọc lại và chọn đúng nick"));
  // Senders are compared after trimming, so "12" and " 12 " become one entry, and first-seen order
  // is kept. One bad UID refuses the whole policy.
  for (const std::string& raw : in.senders) {
    std::string uid = trimmed(raw);
    if (!isZaloID(uid) || uid == out.account_id) return fail(Error(std::string(kZaloSenderRefused)));
    if (std::find(out.senders.begin(), out.senders.end(), uid) == out.senders.end()) out.senders.push_back(uid);
  }
  return out;
}

Result<CoordinatorAlertPolicy> cleanCoordinatorAlerts(const CoordinatorAlertPolicy& in,
                                                      const CoordinatorZaloSlots& slots) {
  if (!in.enabled) return CoordinatorAlertPolicy{};
  CoordinatorAlertPolicy out{true, trimmed(in.slot), trimmed(in.account_id), trimmed(in.recipient_uid)};
  // Tested before the shared check so that a bad recipient gets its own message instead of the
  // general binding one.
  if (!isZaloID(out.recipient_uid) || out.recipient_uid == out.account_id)
    return fail(Error(std::string(kAlertRecipientRefused)));
  // The recipient stands in as both the thread and the sole allowed sender of a non-group chat,
  // which meets every rule of cleanCoordinatorZalo.
  CoordinatorZaloPolicy chat{true, out.slot, out.account_id, out.recipient_uid, false, {out.recipient_uid}};
  if (auto checked = cleanCoordinatorZalo(chat, slots); !checked) return fail(checked.error());
  return out;
}

bool coordinatorZaloAllows(const std::optional<CoordinatorZaloPolicy>& policy, const CoordinatorZaloMessage& m) {
  // An empty account is refused outright, so it cannot match a policy whose account is also empty.
  if (!policy || !policy->enabled || m.account_id.empty()) return false;
  if (m.slot != policy->slot || m.account_id != policy->account_id || m.thread_id != policy->thread_id ||
      m.is_group != policy->is_group)
    return false;
  return std::find(policy->senders.begin(), policy->senders.end(), m.from_uid) != policy->senders.end();
}

Result<CoordinatorZaloSource> coordinatorZaloSourceFor(store::Store& st, const CoordinatorConfig& cfg,
                                                       std::string_view batch_id) {
  auto batch = store::ZaloBatches(st).ZaloBatch(batch_id);
  // An unreadable batch, another session's batch and an empty or oversized one share one answer.
  if (!batch || batch->sid != cfg.session.id || batch->msg_ids.empty() || batch->msg_ids.size() > kSourceMessagesMax)
    return fail(Error(std::string(kSourceNotOwned)));
  CoordinatorZaloSource src;
  src.batch_id = batch->id;
  src.slot = batch->slot_id;
  src.account_id = batch->account_id;
  src.thread_id = batch->thread_id;
  src.created_at = batch->created_at;
  store::ZaloInbox inbox(st);
  for (const std::string& msg_id : batch->msg_ids) {
    // All or nothing: one message that cannot be read, is absent or falls outside the policy fails
    // the whole source. The policy is the one in cfg at this call, so a batch stored earlier is
    // refused once its sender has been removed.
    auto m = inbox.ZaloInboxMessageFor(batch->account_id, batch->thread_id, msg_id);
    if (!m || !*m ||
        !coordinatorZaloAllows(cfg.zalo, {batch->slot_id, batch->account_id, batch->thread_id, (*m)->is_group,
                                          (*m)->from_uid}))
      return fail(Error(std::string(kSourceOutOfScope)));
    // Every message that gets here has the policy's is_group, so overwriting it on each pass
    // cannot change the value.
    src.is_group = (*m)->is_group;
    if (std::find(src.senders.begin(), src.senders.end(), (*m)->from_uid) == src.senders.end())
      src.senders.push_back((*m)->from_uid);
  }
  return src;
}

std::string coordinatorCancelReason(std::string_view text) {
  std::string spaced;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    // Controls become spaces to keep words apart, but format characters vanish, unlike in
    // officeText: "a", U+200B, "b" gives "ab".
    if (latin1Control(cp))
      spaced += ' ';
    else if (!formatRune(cp))
      spaced.append(text.substr(i, len));
    i += len;
  }
  // Trailing dots, semicolons and spaces are then stripped because the note puts its own "; "
  // after the reason.
  std::string out = singleSpaced(spaced);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.' || out.back() == ';')) out.pop_back();
  // A reason of 301 code points keeps its first 299 plus "…", 300 in all. Trimming before the
  // ellipsis can make it shorter.
  if (runeCount(out) > kCancelReasonMax) {
    out = std::string(firstRunes(out, kCancelReasonMax - 1));
    out = std::string(trimSpace(out)) + "…";
  }
  return out;
}

std::string coordinatorSessionCancelNote(std::string_view sid, std::string_view reason) {
  constexpr std::string_view kEnding = "không dừng tiến trình hay thu hồi thao tác đã thực hiện";
  std::string cleaned = coordinatorCancelReason(reason);
  // A reason such as "..." cleans to nothing and takes this wording, which avoids a colon with no
  // text after it.
  if (cleaned.empty()) return "Điều phối #" + std::string(sid) + " hủy trong sổ; " + std::string(kEnding);
  return "Điều phối #" + std::string(sid) + " hủy: " + cleaned + "; " + std::string(kEnding);
}

}  // namespace tv::coord
