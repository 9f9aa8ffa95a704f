// The guarded reply: one Zalo message per task result, into the verified
// chat the task came from, with a receipt saved before and after the send.
#include <algorithm>

#include "base/text.h"
#include "coord/feature.h"
#include "coord/zalo.h"
#include "http/handler.h"

namespace tv::coord {

namespace {

// Counts bytes of the trimmed text, not letters: 1,500 letters of three UTF-8 bytes each make
// 4,500 bytes and are refused.
constexpr size_t kReplyMessageMax = 4096;
// With 18 old replies a new one still passes and makes 19; the next is refused, so a task holds at
// most 20 replies, the current one included.
constexpr size_t kReplyHistoryMax = 19;

}  // namespace

Error CoordinatorFeature::replyCoordinatorZalo(http::Exchange& ex, CoordinatorBook& book,
                                               const CoordinatorConfig& cfg) {
  CoordinatorReplyRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string message = trimmed(req.message);
  if (message.empty() || message.size() > kReplyMessageMax)
    return http::clientError(400, "Nội dung trả lời từ 1 đến 4096 byte");
  // Another manager's task, or one whose coordinator is no longer valid, gets the same 404 as an
  // unknown id, so the answer does not tell them apart.
  auto it = std::find_if(book.tasks.begin(), book.tasks.end(), [&](const CoordinatorTask& t) {
    return t.id == req.id && t.manager.id == cfg.session.id && deps_.book->coordinatorValid(t.manager);
  });
  if (it == book.tasks.end()) return http::clientError(404, "Không tìm thấy việc trong phạm vi");
  CoordinatorTask& task = *it;
  if (!task.source) return http::clientError(409, "Việc không có nguồn Zalo được xác thực");
  // An accept counts only for the attempt it judged: one given on attempt 1 does not release the
  // result of attempt 2. Failed and waiting tasks skip this check.
  if (task.reviewer && task.state == kTaskDone &&
      (task.reviews.empty() || task.reviews.back().decision != "accept" || task.reviews.back().attempt != task.attempt))
    return http::clientError(409, "Chưa có quyết định nghiệm thu đúng lượt");
  if (task.state != kTaskDone && task.state != kTaskFailed && task.state != kTaskWaiting)
    return http::clientError(409, "Chỉ trả khi có kết quả, lỗi hoặc yêu cầu hỗ trợ");
  // Repeating a text already sent returns the stored receipt without a second message. A different
  // text needs the last reply to be "sent" and the task's revision to have moved since: sent at
  // revision 7, another may go at 8 but not at 7. "sending" and "needs_review" block, because the
  // message may have arrived.
  if (task.reply) {
    if (task.reply->state == "sent" && task.reply->message == message) {
      ex.writeJSON(200, ipc::toJSON(task));
      return Error();
    }
    if (task.reply->state != "sent" || task.reply->revision == task.revision ||
        task.reply_history.size() >= kReplyHistoryMax)
      return http::clientError(
          409, "Đã có lượt trả lời hoặc chưa rõ kết quả gửi; kiểm tra sổ và Zalo, không tự gửi lại");
  }
  // The source is looked up again, since the chat behind the batch may have changed after the task
  // was made; account, slot, thread and group flag must all still match.
  auto fresh = coordinatorZaloSourceFor(st_, cfg, task.source->batch_id);
  if (!fresh || fresh->slot != task.source->slot || fresh->account_id != task.source->account_id ||
      fresh->thread_id != task.source->thread_id || fresh->is_group != task.source->is_group)
    return http::clientError(403, "Nguồn đã đổi hoặc quyền Zalo đã bị thu hồi");
  const CoordinatorZaloDoors& zalo = deps_.zalo;
  if (!zalo.bot_allowed || !zalo.send) return http::statusError(503, "Chưa nối được Zalo");
  if (Error e = zalo.bot_allowed(fresh->account_id, fresh->thread_id, task.source->created_at); !e.ok())
    return http::clientError(409, "Cuộc chat đang được người vận hành tiếp quản");

  // The old receipt must be copied before the next line overwrites it.
  if (task.reply) task.reply_history.push_back(*task.reply);
  task.reply = CoordinatorZaloReply{task.revision, "sending", message, Time::now().utc()};
  // Saved before the send: if the process dies in between, the stored "sending" blocks a blind
  // resend. When this save fails, nothing is sent.
  if (Error e = deps_.book->saveCoordinators(book); !e.ok()) return http::internalError(e.message(), e);
  Error sent = zalo.send(fresh->slot, fresh->account_id, task.source->created_at, fresh->thread_id, message,
                         fresh->is_group);
  task.reply->state = sent.ok() ? "sent" : "needs_review";
  if (!sent.ok())
    deps_.log->warn("coordinator zalo reply failed", {kv("task", task.id), kv("thread", fresh->thread_id), kv("err", sent)});
  // Runs before the send's result is answered, so "needs_review" is stored as well as "sent".
  if (Error e = deps_.book->saveCoordinators(book); !e.ok())
    return http::internalError("Không lưu được xác nhận gửi; kiểm tra Zalo trước khi thao tác tiếp", e);
  if (!sent.ok()) return http::statusError(502, "Chưa xác nhận gửi thành công; kiểm tra Zalo, không tự gửi lại");
  ex.writeJSON(200, ipc::toJSON(task));
  return Error();
}

}  // namespace tv::coord
