// The session queue of the Zalo feature: what a session has gathering and
// open (its read and action routes), and the sweep of batches the store
// still holds open though this daemon no longer tracks them.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "http/handler.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/sqlite.h"
#include "store/zalo_batches.h"
#include "store/zalo_inbox.h"
#include "zalo/feature.h"

namespace tv::zalo {

namespace {

// The trimmed path id of a session the store holds; else the route's refusal.
Result<std::string> queueSession(store::Store& st, const http::Exchange& ex) {
  // A route id that differs only by surrounding blanks finds the same session, and the trimmed
  // form is returned, so callers compare against it directly.
  std::string sid = trimmed(ex.pathValue("sid"));
  auto row = store::Sessions(st).Session(sid);
  if (!row) {
    // Just the two "no such row" errors become 404. Other store errors answer 500, so a store
    // failure is not mistaken for a deleted session.
    if (row.error().is(store::ErrNotFound) || row.error().is(store::ErrNoRows))
      return fail(http::clientError(404, "không tìm thấy session"));
    return fail(http::statusError(500, "không đọc được session"));
  }
  return sid;
}

}  // namespace

// Joins two sources: the debouncer's rows for the session come first, then those of book_, and the
// whole is put in order of creation.
std::vector<ZcaQueueBatch> ZaloFeature::zcaQueueFor(std::string_view sid) {
  std::vector<ZcaQueueBatch> rows = debouncer_->queueForSession(sid);
  for (ZcaQueueBatch& b : book_->queueForSession(sid)) rows.push_back(std::move(b));
  // The sort is stable, so rows with equal created_at keep the debouncer's ahead of the book's and
  // the list does not jump between two reads.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ZcaQueueBatch& a, const ZcaQueueBatch& b) { return a.created_at < b.created_at; });
  return rows;
}

Error ZaloFeature::handleZcaSessionQueue(http::Exchange& ex) {
  auto sid = queueSession(store_, ex);
  if (!sid) return sid.error();
  bool configured = false;
  // Rule sessions are trimmed before comparing because *sid already is. One bound rule is enough,
  // and the later ones are then not compared.
  for (const ZcaRule& r : zcaAllRules(store_, *log_)) configured = configured || trimmed(r.session) == *sid;
  nlohmann::ordered_json body;
  body["configured"] = configured;
  body["batches"] = ipc::toJSON(zcaQueueFor(*sid));
  ex.writeJSON(200, body);
  return Error();
}

// Closes an open batch by hand. The input is normalised and checked first, then the batch is
// looked up in book_ alone, so a row that just the debouncer holds is answered 404.
Error ZaloFeature::handleZcaSessionQueueAction(http::Exchange& ex) {
  auto sid = queueSession(store_, ex);
  if (!sid) return sid.error();
  ZcaReplyRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  req.batch_id = trimmed(req.batch_id);
  req.action = toLowerASCII(trimSpace(req.action));
  if (req.action != "done" && req.action != "skip")
    return http::clientError(400, "action của hàng đợi chỉ nhận \"done\" hoặc \"skip\"");
  // "skip" may come without a message; "done" needs one that is not blank.
  if (req.action == "done" && trimSpace(req.message).empty())
    return http::clientError(400, "phản hồi Zalo không được để trống");
  // A batch bound to another session gets the same 404 as an unknown id, so one session cannot act
  // on another's batch through this route.
  std::shared_ptr<ZcaTurn> batch = book_->get(req.batch_id);
  if (!batch || trimmed(batch->rule.session) != *sid)
    return http::clientError(404, "không có lô đang mở của session này");
  ZcaReplyResult r = applyZcaReply(batch, req);
  // A status of 0 or less means the reply step chose none, and 500 is used.
  if (!r.err.ok()) return http::statusError(r.status > 0 ? r.status : 500, r.err.message());
  // A reply can succeed and still leave the batch open. That is reported as 409, since the body
  // below promises closed = true.
  if (!r.closed) return http::clientError(409, "lô " + batch->id + " chưa được chốt");
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["sent"] = r.sent;
  body["closed"] = true;
  ex.writeJSON(200, body);
  return Error();
}

// Each stale batch has its source messages settled first, then its row closed, then the outcome
// reported. A batch whose marking or closing fails is skipped and stays open in the store, so a
// later sweep can take it again.
void ZaloFeature::sweepStaleZcaBatches(const Time& now) {
  auto stale = store::ZaloBatches(store_).StaleOpenZaloBatches(now.add(-kZcaStaleBatchAge));
  if (!stale) {
    log_->warn("zca: không đọc được lô cũ còn mở", {kv("err", stale.error())});
    return;
  }
  for (const store::ZaloBatch& b : *stale) {
    if (book_->get(b.id)) continue;  // a live batch ends by its own time-out
    // Something already reached the chat, so the messages are marked done; putting them back in
    // the queue would get them answered twice.
    if (b.sent > 0) {
      Error e = store::ZaloInbox(store_).MarkZaloInboxMessagesState(b.account_id, b.thread_id, b.msg_ids,
                                                                   store::kZaloInboxDone);
      if (!e.ok()) {
        log_->warn("zca: không chốt được hàng tin của lô cũ", {kv("lo", b.id), kv("err", e)});
        continue;
      }
    } else {
      // The batch row keeps only message ids, so messages are rebuilt with just the slot, account,
      // thread and id before being released; their text stays empty.
      std::vector<ZcaMessage> msgs;
      for (const std::string& id : b.msg_ids) {
        ZcaMessage m;
        m.slot_id = b.slot_id.empty() ? std::string(kDefaultZcaSlot) : b.slot_id;
        m.account_id = b.account_id;
        m.thread_id = b.thread_id;
        m.msg_id = id;
        msgs.push_back(std::move(m));
      }
      inbox_->release(msgs);
    }
    if (Error e = store::ZaloBatches(store_).CloseZaloBatch(b.id); !e.ok()) {
      log_->warn("zca: không đóng được lô cũ", {kv("lo", b.id), kv("err", e)});
      continue;
    }
    const bool sent = b.sent > 0;
    // The settle door is optional. It runs after the row is closed, so a batch that could not be
    // closed is not reported as interrupted.
    if (delivery_doors_.settle_operation)
      delivery_doors_.settle_operation(b.id, "interrupted", sent ? "sent" : "no_reply",
                                       sent ? "lô còn mở quá lâu sau khi đã gửi; chốt inbox để không trả lời trùng"
                                            : "lô còn mở quá lâu; đưa tin nguồn về hàng chờ");
    log_->warn("zca: dọn xác lô còn mở quá lâu", {kv("lo", b.id), kv("sid", b.sid), kv("thread", b.thread_id),
                                                  kv("cau_da_gui", b.sent), kv("nguong", goDuration(kZcaStaleBatchAge))});
  }
}

// The wait comes before the sweep, so the first sweep is one period after the start, and the loop
// ends once waitFor returns true. stale_clock_, when set, replaces the real time.
void ZaloFeature::watchStaleZcaBatches(const Ctx& ctx, Clock::duration period) {
  while (!ctx->waitFor(period)) sweepStaleZcaBatches(stale_clock_ ? stale_clock_() : Time::now());
}

}  // namespace tv::zalo
