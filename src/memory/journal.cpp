// Write batches by the chatting agent: the triggers, the opening of a batch
// and its delivery as a turn of the prompt pump.
#include <utility>

#include "base/text.h"
#include "memory/config.h"
#include "memory/feature.h"
#include "memory/journal_text.h"
#include "session/agent_usage.h"
#include "session/discovery.h"
#include "session/live.h"
#include "session/registry.h"
#include "store/mem_jobs.h"
#include "store/mem_records.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::memory {

namespace {

using namespace std::chrono_literals;

// Share of the context window at which a batch is triggered. With the lower mark below it forms a
// band: for a window of 200000 tokens the trigger fires at 170000 and is armed again only under
// 140000, so small swings around one mark do not fire it repeatedly.
constexpr double kContextFull = 0.85;
constexpr double kContextRearm = 0.70;
// Deadline of the context handed to the batch that journalOnClose opens.
constexpr auto kCloseBatchLimit = 25s;

// The agent-side conversation of a chat: the stored one, else the live one.
std::string journalConvID(const session::Live& live, const store::Session& row) {
  std::string conv = trimmed(row.claude_session_id);
  return conv.empty() ? live.claudeSessionID() : conv;
}

// Whether the stretch since the watermark crosses the latest compaction.
struct CompactCheck {
  bool compacted = false;
  // The two offsets serve only the warning in openJournalBatch; the decision is in compacted.
  int64_t mark_off = 0;
  int64_t water_off = 0;
};

// Compares the latest compaction mark with the point up to which the chat was already distilled. A
// missing mark or watermark counts as not compacted, and so do marks from two different
// conversations, whose offsets cannot be compared. If either conversation id is empty the offsets
// are compared all the same.
CompactCheck journalCompacted(store::Store& st, std::string_view sid) {
  CompactCheck c;
  auto water = store::MemJobs(st).MemSourceMark(sid);
  if (!water) return c;
  auto mark = store::MemJobs(st).MemCompactMark(sid);
  if (!mark || mark->sid.empty()) return c;
  if (!mark->conv.empty() && !water->conv.empty() && mark->conv != water->conv) return c;
  // Equality counts as crossing: with the watermark at 5000, a mark at 5000 gives true and one at
  // 4999 gives false.
  c.compacted = mark->off >= water->off;
  c.mark_off = mark->off;
  c.water_off = water->off;
  return c;
}

}  // namespace

// Finds or makes the state of a chat. Call it only inside journal_.withLock, with a non-null live;
// the reference returned points into the locked map and must not outlive the lock.
MemoryFeature::JournalSlot& MemoryFeature::journalSlot(std::map<std::string, JournalSlot>& slots,
                                                       const std::shared_ptr<session::Live>& live) {
  JournalSlot& slot = slots[live->ID];
  // Slots are keyed by chat id, but a reopened chat has a new Live. A different or expired one
  // resets the slot, so the batch id, the context flag and the opening claim of the former Live
  // are not carried over. A slot just made holds no Live and passes through the same reset.
  if (slot.live.lock() != live) {
    slot = JournalSlot();
    slot.live = live;
  }
  return slot;
}

// Empty until a batch is noted for this Live. It may name a batch found pending as well as one
// opened here, since pendingSessionBatch sets it too.
std::string MemoryFeature::lastMemBatch(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) { return journalSlot(slots, live).mem_batch; });
}

void MemoryFeature::setLastMemBatch(const std::shared_ptr<session::Live>& live, std::string_view batch) {
  journal_.withLock([&](auto& slots) { journalSlot(slots, live).mem_batch = std::string(batch); });
}

bool MemoryFeature::memCtxHigh(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) { return journalSlot(slots, live).ctx_high; });
}

void MemoryFeature::setMemCtxHigh(const std::shared_ptr<session::Live>& live, bool high) {
  journal_.withLock([&](auto& slots) { journalSlot(slots, live).ctx_high = high; });
}

// Tests and sets the flag under one lock, so of two simultaneous triggers exactly one gets true.
// That one must release the claim.
bool MemoryFeature::claimJournalOpening(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) {
    JournalSlot& slot = journalSlot(slots, live);
    if (slot.opening) return false;
    slot.opening = true;
    return true;
  });
}

// Clears the flag without asking who set it, so only the holder may call it; the Claim guard in
// openJournalBatch keeps to that.
void MemoryFeature::releaseJournalOpening(const std::shared_ptr<session::Live>& live) {
  journal_.withLock([&](auto& slots) { journalSlot(slots, live).opening = false; });
}

// Counts a turn and picks the trigger. The count goes up even when the chat is not live. With a
// threshold of 10, a count of 9 leads to the context check and 10 fires; a threshold of zero or
// less turns the count trigger off and leaves the context one.
void MemoryFeature::maybeJournal(const std::string& sid) {
  auto count = store::MemJobs(st_).BumpMemCount(sid);
  if (!count) {
    log_->warn("tăng bộ đếm bộ nhớ", {kv("sid", sid), kv("err", count.error().message())});
    return;
  }
  auto live = registry_->Get(sid);
  if (!live) return;
  const int64_t threshold = memThreshold(st_);
  if (threshold <= 0 || *count < threshold) {
    maybeJournalOnContext(sid, live, *count);
    return;
  }
  (void)fireJournal(base_ctx_, sid, live, *count, kJournalCount);
}

// Fires once each time the context fills up. Fills of 0.86, 0.80, 0.90, 0.69 and 0.85 in turn fire
// at the first and the last: the flag holds through the middle ones and drops at 0.69. An unknown
// fill leaves the flag as it was.
void MemoryFeature::maybeJournalOnContext(const std::string& sid, const std::shared_ptr<session::Live>& live,
                                          int64_t count) {
  if (count <= 0 || !memFlag(st_, "mem.on_context_full", *log_)) return;
  auto fill = contextFill(*live);
  if (!fill) return;
  // A chat with memory switched off is armed again as well, so switching it on while the context
  // is full can fire at the next check.
  if (*fill < kContextRearm || memChatOff(sid)) {
    setMemCtxHigh(live, false);
    return;
  }
  if (*fill < kContextFull || memCtxHigh(live)) return;
  setMemCtxHigh(live, true);
  if (fireJournal(base_ctx_, sid, live, count, kJournalContext)) {
    log_->info("bộ nhớ: ngữ cảnh sắp tràn, đã mở đợt ghi",
               {kv("sid", sid), kv("agent", live->Profile.Name), kv("day", *fill)});
    return;
  }
  // Nothing was opened, so the flag set before the attempt is taken back; otherwise the next turn
  // would not try again.
  setMemCtxHigh(live, false);
  log_->warn("bộ nhớ: ngữ cảnh sắp tràn mà KHÔNG mở được đợt ghi nào, sẽ thử lại ở lượt sau",
             {kv("sid", sid), kv("agent", live->Profile.Name), kv("day", *fill)});
}

// Opens a last batch before a chat closes, if turns were counted since the counter last stood at
// zero. A forced close or a purge skips it.
void MemoryFeature::journalOnClose(const std::string& sid, bool force, bool purge) {
  if (force || purge || !memFlag(st_, "mem.on_close", *log_)) return;
  auto live = registry_->Get(sid);
  if (!live) return;
  auto count = store::MemJobs(st_).MemCount(sid);
  if (!count || *count <= 0) return;
  auto [ctx, cancel] = withTimeout(base_ctx_, kCloseBatchLimit);
  // Cancels the context on every way out, early returns included.
  struct Release {
    CancelFn& fn;
    ~Release() { fn(); }
  } release{cancel};
  log_->info("bộ nhớ: chốt đợt ghi trước khi đóng cuộc chat", {kv("sid", sid), kv("count", *count)});
  if (!fireJournal(ctx, sid, live, *count, kJournalClose)) return;
  // fireJournal also reports true for a batch already under way, so the id is read from the slot,
  // not taken from this call.
  const std::string batch = lastMemBatch(live);
  if (batch.empty()) return;
  if (auto n = store::MemRecords(st_).MemBatchCount(batch); n && *n == 0)
    log_->warn("bộ nhớ: đợt ghi CUỐI CÙNG của phiên KHÔNG lưu được bản nào",
               {kv("sid", sid), kv("batch", batch), kv("count", *count)});
}

// True means a batch is running or being opened, not that this call opened it. A manual request
// goes ahead even when the chat has memory switched off.
bool MemoryFeature::fireJournal(const Ctx& ctx, const std::string& sid, const std::shared_ptr<session::Live>& live,
                                int64_t count, std::string_view why) {
  if (!live) return false;
  if (why != kJournalManual && memChatOff(sid)) return false;
  // One opening at a time per chat: two triggers must not both find no
  // pending batch and then race each other for the turn.
  if (!claimJournalOpening(live)) {
    log_->info("bộ nhớ: batch session cũ chưa hoàn tất, không tạo batch thay thế",
               {kv("sid", sid), kv("batch", lastMemBatch(live)), kv("state", std::string(store::kMemJobRun))});
    // Counts as success, so maybeJournalOnContext keeps its flag set and does not fire for the
    // same fill again.
    return true;
  }
  return openJournalBatch(ctx ? ctx : base_ctx_, sid, live, count, why);
}

// Expects the opening claim to be held and gives it back itself. The source and the job are stored
// and the job is marked running before the prompt goes out, and a failure in any of those steps
// returns before anything is sent to the agent.
bool MemoryFeature::openJournalBatch(const Ctx& ctx, const std::string& sid,
                                     const std::shared_ptr<session::Live>& live, int64_t count, std::string_view why) {
  struct Claim {
    MemoryFeature* self;
    const std::shared_ptr<session::Live>& live;
    // Lets release run twice without harm. Once the claim is given up, another trigger may take
    // it, and the destructor must not clear that one.
    bool held = true;
    void release() {
      if (held) self->releaseJournalOpening(live);
      held = false;
    }
    ~Claim() { release(); }
  } claim{this, live};
  if (journalOpeningHeld) journalOpeningHeld(sid);

  store::MemJobs jobs(st_);
  if (auto pending = pendingSessionBatch(sid, live)) return *pending;

  store::Session row;
  // The live project is the fallback; a stored, non-blank one replaces it.
  std::string project = live->Project;
  if (auto stored = store::Sessions(st_).Session(sid)) {
    row = std::move(*stored);
    if (auto p = trimmed(row.project); !p.empty()) project = p;
  }
  std::string batch = newMemBatchID(sid, count);
  std::vector<store::MemTopic> whole = memTopics(project);
  // Only the branches this chat may write go to the prompt. The whole tree is kept to tell, when
  // the prompt comes out empty, whether there is no tree at all or just no writable branch.
  std::vector<store::MemTopic> tree = store::memTopicsForChat(whole, memChatPerms(sid), true);
  if (const std::string writer = writer_.memWriter(); writer != store::kMemWriterSession) {
    // A daemon batch runs without the opening claim (its own busy flag keeps
    // a second one out); a declined one takes the claim again and looks once
    // more for a session batch opened meanwhile.
    claim.release();
    if (fireJournalInDaemon(ctx, writer, sid, live, count, MemDaemonBatch{row, std::string(why), batch, tree, project}))
      return true;
    // Another trigger took the claim while the daemon was being asked, so the opening is left to
    // it.
    if (!claimJournalOpening(live)) return true;
    claim.held = true;
    if (auto pending = pendingSessionBatch(sid, live)) return *pending;
    batch = newMemBatchID(sid, count);
  }

  CompactCheck compact = journalCompacted(st_, sid);
  if (compact.compacted)
    log_->warn("bộ nhớ: khúc sắp chắt bắc qua một cú nén ngữ cảnh",
               {kv("sid", sid), kv("batch", batch), kv("nen_tai", compact.mark_off), kv("moc_cu", compact.water_off)});

  const std::string prompt = memJournalPrompt(tree, count, batch, why, compact.compacted, baseAddress(), sid);
  if (prompt.empty()) {
    if (!whole.empty())
      log_->info("bộ nhớ: cuộc chat này không có nhánh nào được phép GHI, chưa gửi lượt tổng kết",
                 {kv("sid", sid), kv("count", count), kv("nhip", std::string(why)),
                  kv("so_nhanh_cay", static_cast<int64_t>(whole.size()))});
    else
      log_->info("bộ nhớ: tới nhịp ghi nhưng chưa có cây chủ đề, chưa gửi lượt tổng kết",
                 {kv("sid", sid), kv("count", count), kv("nhip", std::string(why))});
    return false;
  }

  // Without a resolver, or without an answer from it, the batch has no known source range and is
  // dropped before a job exists.
  std::optional<JournalSource> src = journal_source_ ? journal_source_(*live, row) : std::nullopt;
  if (!src) {
    log_->warn("bộ nhớ: không xác minh được nguồn của đợt session, chưa gửi prompt",
               {kv("sid", sid), kv("batch", batch)});
    return false;
  }
  store::MemChatBatch source{batch, sid, src->conv, row.cwd, src->first_off, src->last_off, ""};
  // The digest is computed over the other fields while its own is still empty, then filled in.
  source.source_digest = memJournalSourceDigest(source);
  if (Error e = jobs.SetMemChatBatch(batch, sid, source.conv, source.cwd, source.first_off, source.last_off,
                                     source.source_digest);
      !e.ok()) {
    log_->warn("bộ nhớ: không ghi được nguồn bền của đợt session, chưa gửi prompt",
               {kv("sid", sid), kv("batch", batch), kv("err", e.message())});
    return false;
  }
  store::MemWriteJob job;
  job.batch = batch;
  job.sid = sid;
  job.writer = std::string(store::kMemWriterSession);
  job.why = std::string(why);
  // Created as owed and started by a separate call; if the start fails, no prompt is sent.
  job.state = std::string(store::kMemJobOwed);
  if (Error e = jobs.CreateMemWriteJob(job); !e.ok()) {
    log_->warn("bộ nhớ: không mở được job bền của đợt session, chưa gửi prompt",
               {kv("sid", sid), kv("batch", batch), kv("err", e.message())});
    return false;
  }
  if (Error e = jobs.StartMemWriteJob(batch); !e.ok()) {
    log_->warn("bộ nhớ: không đánh dấu được đợt session đang chạy, chưa gửi prompt",
               {kv("sid", sid), kv("batch", batch), kv("err", e.message())});
    return false;
  }
  // Has to come before the new id is noted, because the slot keeps only one batch id. An empty
  // earlier batch is logged and does not stop this one.
  if (std::string before = lastMemBatch(live); !before.empty()) {
    if (auto n = store::MemRecords(st_).MemBatchCount(before); n && *n == 0)
      log_->warn("bộ nhớ: đợt ghi trước KHÔNG lưu được bản nào", {kv("sid", sid), kv("batch_truoc", before)});
  }
  setLastMemBatch(live, batch);
  // The job is running: from here a second trigger finds it at step 2.
  claim.release();
  log_->info("bộ nhớ: gửi lượt tổng kết tự động",
             {kv("sid", sid), kv("count", count), kv("nhip", std::string(why)), kv("batch", batch)});

  // Delivery runs without the claim. A trigger arriving meanwhile finds the running job through
  // pendingSessionBatch and opens nothing.
  Error e = pump_.pumpPromptContext(ctx, *live, sid, prompt);
  if (e.ok()) return true;
  log_->warn("bộ nhớ: gửi lượt tổng kết hỏng", {kv("sid", sid), kv("nhip", std::string(why)), kv("err", e.message())});
  // Without this the undelivered job would stay marked as running, and later triggers would take
  // it for a batch in progress.
  if (Error fe = jobs.FailMemWriteJob(batch, oneLine(e.message())); !fe.ok())
    log_->warn("bộ nhớ: không lưu được lỗi giao prompt", {kv("sid", sid), kv("batch", batch), kv("err", fe.message())});
  return false;
}

// Three answers: no value means nothing is pending and a batch may be opened, true means one is
// running, and false means one waits in another state or the store could not be read. Both values
// stop the caller from opening a second batch.
std::optional<bool> MemoryFeature::pendingSessionBatch(const std::string& sid,
                                                       const std::shared_ptr<session::Live>& live) {
  auto pending = store::MemJobs(st_).CurrentSessionMemWriteJob(sid);
  if (pending) {
    setLastMemBatch(live, pending->batch);
    log_->info("bộ nhớ: batch session cũ chưa hoàn tất, không tạo batch thay thế",
               {kv("sid", sid), kv("batch", pending->batch), kv("state", pending->state)});
    return pending->state == store::kMemJobRun;
  }
  // Only a clear not-found opens the way; any other error might hide a pending job.
  if (pending.error().is(store::ErrNotFound)) return std::nullopt;
  log_->warn("bộ nhớ: không xác minh được batch session đang chờ, chưa mở batch mới",
             {kv("sid", sid), kv("err", pending.error().message())});
  return false;
}

// Gives the used share of the context window, for instance 150000 of 200000 tokens as 0.75, or no
// value when it cannot be known. Other agent profiles than the two handled here get no value, so
// the context trigger does not fire for them.
std::optional<double> MemoryFeature::contextFill(const session::Live& live) {
  auto row = store::Sessions(st_).Session(live.ID);
  if (!row) return std::nullopt;
  const std::string conv = journalConvID(live, *row);
  if (conv.empty()) return std::nullopt;
  if (live.Profile.Name == "codex") {
    auto usage = session::readCodexUsage(session::codexRolloutPath("", conv));
    // A total of zero is treated as unknown here and leaves the trigger's flag alone. The other
    // branch checks only the window, so zero tokens there give 0.0, which arms the trigger again.
    if (usage && usage->last_total > 0 && usage->context_window > 0)
      return static_cast<double>(usage->last_total) / static_cast<double>(usage->context_window);
    return std::nullopt;
  }
  if (live.Profile.Name == "claude-code") {
    auto c = readClaudeContext("", row->cwd, conv);
    if (c && c->window > 0) return static_cast<double>(c->tokens) / static_cast<double>(c->window);
  }
  return std::nullopt;
}

}  // namespace tv::memory
