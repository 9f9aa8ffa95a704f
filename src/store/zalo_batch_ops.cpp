// The batch steps that also write the batch's operation: opening a batch and
// the start-up settlement of batches a previous daemon left open. Each runs
// its writes as separate store operations, never holding the connection
// across them.
#include <vector>

#include "base/text.h"
#include "store/operations.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_batches.h"
#include "store/zalo_common.h"
#include "store/zalo_inbox.h"

namespace tv::store {

namespace {

constexpr std::string_view kRecoveredNoReply = "daemon khởi động lại khi lô còn mở";
constexpr std::string_view kRecoveredSent = "daemon khởi động lại sau khi đã gửi; chốt inbox để không trả lời trùng";

// An open batch as the start-up settlement reads it.
struct PendingBatch {
  std::string id, sid, account_id, thread_id, created_at;
  std::vector<std::string> msg_ids;
  int64_t sent = 0;
};

// An open "zalo_batch" operation whose batch is already done.
struct OrphanOperation {
  std::string id;
  int64_t sent = 0;
};

// The operation of a batch as opening it creates it.
store::Operation zaloBatchOperation(Store& store, std::string_view batch_id, std::string_view sid,
                                  std::string_view thread_id, std::string_view input, const Time& created_at) {
  store::Operation op;
  op.id = OperationID(kZaloBatchSourceKind, batch_id);
  op.source_kind = kZaloBatchSourceKind;
  op.source_id = batch_id;
  op.sid = sid;
  op.title = fmt::format("Lô Zalo: {}", thread_id);
  op.input = input;
  op.created_at = created_at;
  // The session's project and agent when it still exists; a missing session is no error.
  if (auto s = store::Sessions(store).Session(sid)) {
    op.project = s->project;
    op.agent = s->agent;
  }
  return op;
}

}  // namespace

Error ZaloBatches::OpenZaloBatch(const struct ZaloBatch& b) {
  if (trimSpace(b.id).empty()) return Error("open zalo batch: thiếu mã lô");
  {
    auto c = st_.lock();
    auto r = c.exec(
        "INSERT OR REPLACE INTO zalo_batch(id, sid, slot_id, account_id, thread_id, msg_ids, state, sent, created_at, "
        "done_at) VALUES(?, ?, ?, ?, ?, ?, 'open', 0, ?, '')",
        b.id, b.sid, b.slot_id, b.account_id, b.thread_id, joinStrings(b.msg_ids, ","), tsShort(Time::now()));
    if (!r) return wrap(r.error(), "open zalo batch {}", b.id);
  }
  // A separate write: the batch row stays when this fails.
  auto op = Operations(st_).EnsureOperation(zaloBatchOperation(st_, b.id, b.sid, b.thread_id, b.input, Time::now().utc()));
  if (!op) return wrap(op.error(), "open operation for zalo batch {}", b.id);
  return {};
}

ZaloBatchSettlement ZaloBatches::SettleOpenZaloBatches() {
  ZaloBatchSettlement out;
  std::vector<PendingBatch> open;
  std::vector<OrphanOperation> orphans;
  {
    // Everything is read, and the cursors closed, before the first write.
    auto c = st_.lock();
    auto rows = collectRows<PendingBatch>(
        c.query("SELECT id, sid, account_id, thread_id, msg_ids, sent, created_at FROM zalo_batch WHERE state = 'open'"),
        "read open zalo batches", "read open zalo batches", [](const Row& row) -> Result<PendingBatch> {
          PendingBatch p;
          std::string ids;
          if (auto e = row.scan(p.id, p.sid, p.account_id, p.thread_id, ids, p.sent, p.created_at); !e.ok()) {
            return fail(wrap(e, "scan open zalo batch"));
          }
          p.msg_ids = splitMsgIDsClean(ids);
          return p;
        });
    if (!rows) {
      out.err = rows.error();
      return out;
    }
    open = std::move(*rows);
    // Operations a stop between closing a batch and settling its operation
    // left open; settled here so that none stays open for ever.
    auto left = collectRows<OrphanOperation>(
        c.query("SELECT o.id, b.sent FROM operation_item o JOIN zalo_batch b ON b.id = o.source_id "
                "WHERE o.source_kind = ? AND o.state IN ('queued', 'running') AND b.state = 'done' ORDER BY o.id",
                kZaloBatchSourceKind),
        "read open zalo batch operations", "read open zalo batch operations",
        [](const Row& row) -> Result<OrphanOperation> {
          OrphanOperation o;
          if (auto e = row.scan(o.id, o.sent); !e.ok()) return fail(wrap(e, "scan open zalo batch operation"));
          return o;
        });
    if (!left) {
      out.err = left.error();
      return out;
    }
    orphans = std::move(*left);
  }

  auto remember = [&out](const Error& err) {
    if (out.err.ok()) out.err = err;
  };
  // "recovered", then "interrupted" with the detail as last error; a settled
  // operation is nothing to do.
  auto settle = [&](const std::string& op_id, int64_t sent) {
    const Time now = Time::now().utc();
    std::string_view detail = sent > 0 ? kRecoveredSent : kRecoveredNoReply;
    std::string_view outcome = sent > 0 ? "sent" : "no_reply";
    auto err = Operations(st_).AddOperationEvent(op_id, "recovered", detail, now);
    if (!err.ok() && !err.is(ErrOperationSettled)) {
      remember(wrap(err, "record recovered operation {}", op_id));
      return;
    }
    err = Operations(st_).SettleOperation(op_id, "interrupted", outcome, detail, now);
    if (!err.ok() && !err.is(ErrOperationSettled)) remember(wrap(err, "settle recovered operation {}", op_id));
  };

  for (const auto& p : open) {
    if (p.sent > 0 && !p.account_id.empty() && !p.thread_id.empty() && !p.msg_ids.empty()) {
      // Messages of a batch that sent a reply are never answered twice. When
      // they cannot be marked, the batch stays open for a later pass.
      if (!ZaloInbox(st_).MarkZaloInboxMessagesState(p.account_id, p.thread_id, p.msg_ids, kZaloInboxDone).ok()) continue;
      ++out.inbox_settled;
    }
    // The operation is settled before the batch is closed.
    auto created = parseTime(p.created_at);
    auto op = Operations(st_).EnsureOperation(zaloBatchOperation(st_, p.id, p.sid, p.thread_id, "", created ? *created : Time::now().utc()));
    if (!op) {
      remember(wrap(op.error(), "ensure recovered operation {}", p.id));
    } else {
      settle(op->id, p.sent);
    }
    if (CloseZaloBatch(p.id).ok()) ++out.closed;
  }
  for (const auto& o : orphans) settle(o.id, o.sent);
  return out;
}

}  // namespace tv::store
