/*
 * Checks the Zalo conversation a schedule job points at and sends a run's output there. Both entry
 * points succeed without doing anything for a job that has no destination. Delivery repeats the
 * full check, then takes the account, thread and group flag from the conversation's latest inbox
 * message.
 */
#include "scheduler/destination.h"

#include "base/text.h"
#include "store/store.h"

namespace tv::scheduler {

namespace {

// One filled field is enough, so a half-filled destination goes on to the lookup instead of
// passing as none.
bool hasDestination(const store::ScheduleJob& job) {
  return !trimSpace(job.zalo_account_id).empty() || !trimSpace(job.zalo_thread_id).empty();
}

Result<store::ZaloInboxMessage> destinationMessage(store::Store& st, const store::ScheduleJob& job) {
  auto m = store::ZaloInbox(st).LatestZaloInboxMessage(job.zalo_account_id, job.zalo_thread_id);
  if (!m) return fail(wrap(m.error(), "đọc hội thoại Zalo đích"));
  // A read that works but finds no message is an error too: the destination must be a conversation
  // already in the inbox.
  if (!m->has_value()) return fail(Error("không thấy hội thoại Zalo đích"));
  return std::move(**m);
}

}  // namespace

Error validateScheduleZaloDestination(store::Store& st, const ScheduleZaloDoors& doors, const store::ScheduleJob& job) {
  if (!hasDestination(job)) return {};
  auto m = destinationMessage(st, job);
  if (!m) return m.error();
  // An unset door counts as "not forwarded", so the destination is refused.
  Result<bool> forwards = doors.forwards ? doors.forwards(job.target_sid, *m) : Result<bool>(false);
  if (!forwards) return forwards.error();
  if (!*forwards) return Error("hội thoại Zalo đích không thuộc cuộc chat đã chọn");
  return {};
}

Error deliverScheduleResult(const Ctx& ctx, store::Store& st, const ScheduleZaloDoors& doors, std::string_view output,
                            const store::ScheduleJob& job) {
  if (!hasDestination(job)) return {};
  if (job.action_mode != "isolated") return Error("lịch gửi Zalo phải dùng Chạy ẩn");
  const std::string_view text = trimSpace(output);
  if (text.empty()) return Error("lượt chạy không tạo nội dung để gửi Zalo");
  if (Error e = validateScheduleZaloDestination(st, doors, job); !e.ok()) return e;
  auto m = destinationMessage(st, job);
  if (!m) return m.error();
  // An unset door and an account without a slot both end as an empty slot and the same error.
  const std::string slot = doors.slot_for_account ? doors.slot_for_account(m->account_id) : std::string();
  if (slot.empty()) return Error("không tìm thấy tài khoản Zalo đích");
  ScheduleZaloText send{slot, m->account_id, m->thread_id, std::string(text), m->is_group};
  Error sent = doors.send ? doors.send(ctx, send) : Error("tài khoản Zalo đã đổi hoặc không còn khả dụng");
  if (!sent.ok()) return wrap(sent, "gửi Zalo");
  return {};
}

}  // namespace tv::scheduler
