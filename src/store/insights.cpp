#include "store/insights.h"

#include <algorithm>

#include "store/store.h"
#include "store/zalo_inbox.h"

namespace tv::store {

namespace {

// Seconds from `from` to the optional `to` text, absent when there is no
// text or the difference is negative.
Result<std::optional<double>> secondsUntil(const Time& from, const std::optional<std::string>& to) {
  auto t = parseNullableTime(to);
  if (!t) return fail(t.error());
  if (!*t) return std::optional<double>();
  double secs = static_cast<double>(t->value().sub(from).count()) / 1e9;
  if (secs < 0) return std::optional<double>();
  return std::optional<double>(secs);
}

// Steps through every row of `st` with `fn`; a statement cut off by the
// context reports the context's error.
Error eachRow(Result<Stmt> st, const Interruptible& guard, const std::function<Error(const Row&)>& fn) {
  if (!st) return guard.reason(st.error());
  return guard.reason(st->each(fn));
}

// An operation belongs to a Zalo conversation through its batch.
constexpr std::string_view kProjectBatch =
    "SELECT 1 FROM zalo_batch b JOIN operation_item o ON o.source_kind = 'zalo_batch' AND o.source_id = b.id "
    "WHERE o.project = ? ";

}  // namespace

Result<struct ProjectMetricSample> Insights::ProjectMetricSample(const Ctx& ctx, std::string_view project,
                                                             const Time& since) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  // A read transaction for one view of the count and the sample; never committed.
  auto tx = c.beginRead();
  if (!tx) return fail(guard.reason(tx.error()));
  const std::string bound = ts(since);
  struct ProjectMetricSample out;
  {
    auto st = tx->queryRow("SELECT COUNT(*) FROM operation_item WHERE project = ? AND created_at >= ?", project,
                           bound);
    Error err = st ? st->scan(out.total) : st.error();
    if (!err.ok()) return fail(guard.reason(err));
  }
  Error err = eachRow(
      tx->query("SELECT o.id, o.title, o.state, o.outcome, o.created_at, "
                "(SELECT MIN(e.created_at) FROM operation_event e WHERE e.operation_id = o.id AND e.kind = "
                "'reply_sent'), o.started_at FROM operation_item o WHERE o.project = ? AND o.created_at >= ? "
                "ORDER BY o.created_at DESC, o.id DESC LIMIT ?",
                project, bound, kMetricSampleMax),
      guard, [&](const Row& row) -> Error {
        ProjectMetricRow m;
        std::string created;
        std::optional<std::string> reply, started;
        if (auto e = row.scan(m.id, m.title, m.state, m.outcome, created, reply, started); !e.ok()) return e;
        auto c0 = parseTime(created);
        if (!c0) return c0.error();
        m.created = *c0;
        auto r = secondsUntil(m.created, reply);
        if (!r) return r.error();
        auto q = secondsUntil(m.created, started);
        if (!q) return q.error();
        m.reply_seconds = *r;
        m.queue_seconds = *q;
        out.rows.push_back(std::move(m));
        return {};
      });
  if (!err.ok()) return fail(err);
  return out;
}

Result<int64_t> Insights::ProjectTakeovers(const Ctx& ctx, std::string_view project, const Time& since) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  // Every takeover of a conversation that the project ever served counts,
  // also one made while another project's session served it.
  auto st = c.queryRow(fmt::format("SELECT COUNT(*) FROM zalo_control_event ce WHERE ce.human = 1 AND "
                                   "ce.created_at >= ? AND EXISTS ({} AND b.account_id = ce.account_id AND "
                                   "b.thread_id = ce.thread_id)",
                                   kProjectBatch),
                       ts(since), project);
  int64_t n = 0;
  Error err = st ? st->scan(n) : st.error();
  if (!err.ok()) return fail(guard.reason(err));
  return n;
}

Result<std::vector<ProjectChatHit>> Insights::SearchProjectChats(const Ctx& ctx, std::string_view project,
                                                              std::string_view query) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  std::vector<ProjectChatHit> out;
  // lower() folds only A to Z; the id list and the id are both framed in
  // commas, so 12 does not match the list 112,123.
  Error err = eachRow(
      c.query(fmt::format("SELECT m.account_id, m.thread_id, substr(m.text, 1, ?), m.d_name, m.created_at "
                          "FROM zalo_inbox_message m WHERE instr(lower(m.text), lower(?)) > 0 AND EXISTS ({} AND "
                          "b.account_id = m.account_id AND b.thread_id = m.thread_id AND "
                          "instr(',' || b.msg_ids || ',', ',' || m.msg_id || ',') > 0) "
                          "ORDER BY m.created_at DESC, m.id DESC LIMIT ?",
                          kProjectBatch),
              kChatHitTextMax, query, project, kChatHitsMax),
      guard, [&](const Row& row) -> Error {
        ProjectChatHit h;
        std::string created;
        if (auto e = row.scan(h.account, h.thread, h.text, h.who, created); !e.ok()) return e;
        auto t = parseTime(created);
        if (!t) return t.error();
        h.created = *t;
        out.push_back(std::move(h));
        return {};
      });
  if (!err.ok()) return fail(err);
  return out;
}

Result<std::vector<store::OperationEvent>> Insights::OperationEventMetadata(const Ctx& ctx, std::string_view id) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  std::vector<store::OperationEvent> out;
  Error err = eachRow(
      c.query("SELECT kind, created_at FROM operation_event WHERE operation_id = ? ORDER BY id DESC LIMIT ?", id,
              kEventMetadataMax),
      guard, [&](const Row& row) -> Error {
        store::OperationEvent ev;
        std::string created;
        if (auto e = row.scan(ev.kind, created); !e.ok()) return e;
        auto t = parseTime(created);
        if (!t) return t.error();
        ev.created_at = *t;
        out.push_back(std::move(ev));
        return {};
      });
  if (!err.ok()) return fail(err);
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<HumanConversation>> Insights::HumanConversations(const Ctx& ctx) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  std::vector<HumanConversation> out;
  Error err = eachRow(
      c.query("SELECT account_id, thread_id, changed_at FROM zalo_control WHERE human = 1 ORDER BY changed_at LIMIT ?",
              kHumanConversationsMax),
      guard, [&](const Row& row) -> Error {
        HumanConversation h;
        std::string changed;
        if (auto e = row.scan(h.account, h.thread, changed); !e.ok()) return e;
        auto t = parseTime(changed);
        if (!t) return t.error();
        h.at = *t;
        out.push_back(std::move(h));
        return {};
      });
  if (!err.ok()) return fail(err);
  return out;
}

Result<std::vector<ZaloInboxMessage>> Insights::PendingInboxSnapshot(const Ctx& ctx) {
  if (ctx->done()) return fail(ctx->err());
  auto c = st_.lock();
  Interruptible guard(c.db(), ctx);
  std::vector<ZaloInboxMessage> out;
  // Oldest first on the instant: created_at is in the short form, whose text
  // order is not time order within a second.
  Error err = eachRow(c.query(fmt::format("SELECT {} FROM zalo_inbox_message WHERE state = ? "
                                          "ORDER BY fixed_ts(created_at), id LIMIT ?",
                                          kInboxColumns),
                              kZaloInboxPending, kPendingInboxSnapshotMax),
                      guard, [&](const Row& row) -> Error {
                        auto m = scanZaloInboxMessage(row);
                        if (!m) return m.error();
                        out.push_back(std::move(*m));
                        return {};
                      });
  if (!err.ok()) return fail(err);
  return out;
}

}  // namespace tv::store
