// The Zalo destination of a schedule job: a conversation the job's target
// chat already serves through the routing rules, checked when the job is
// saved and again before each delivery, and the delivery of a successful
// isolated run's output to it as one text message.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/schedules.h"
#include "store/zalo_inbox.h"

namespace tv::store {
class Store;
}

namespace tv::scheduler {

// One text to one Zalo conversation.
struct ScheduleZaloText {
  std::string slot;
  std::string expected_account_id;
  std::string thread_id;
  std::string text;
  bool is_group = false;
};

// The Zalo pipeline as the scheduler reaches it (filled by the daemon).
struct ScheduleZaloDoors {
  // Whether the routing scope of chat `sid` forwards the message's
  // conversation; the scope's own error as it is.
  std::function<Result<bool>(std::string_view sid, const store::ZaloInboxMessage& m)> forwards;
  // The slot serving that account id now; "" when none.
  std::function<std::string(std::string_view account_id)> slot_for_account;
  std::function<Error(const Ctx& ctx, const ScheduleZaloText& text)> send;
};

// No error when the job has no destination or its target chat serves it.
Error validateScheduleZaloDestination(store::Store& st, const ScheduleZaloDoors& doors, const store::ScheduleJob& job);
// No error when there is nothing to deliver or the text was sent; a send
// failure is "gửi Zalo: <its text>".
Error deliverScheduleResult(const Ctx& ctx, store::Store& st, const ScheduleZaloDoors& doors, std::string_view output,
                            const store::ScheduleJob& job);

}  // namespace tv::scheduler
