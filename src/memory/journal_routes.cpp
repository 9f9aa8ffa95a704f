// A write batch from delivery to its end: the agent's acknowledgement, the
// operator's write-now and retry, the redelivery of batches a restart cut
// off, the counter view and the brief door.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timer_seam.h"
#include "http/handler.h"
#include "memory/config.h"
#include "memory/feature.h"
#include "memory/journal_text.h"
#include "session/hook_auth.h"
#include "session/live.h"
#include "session/registry.h"
#include "store/mem_jobs.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_memory.h"

namespace tv::memory {

namespace {

using namespace std::chrono_literals;

// How often the batches a session never acknowledged are offered again;
// TELLVANE_TEST_JOURNAL_RECOVERY_MS (base/timer_seam.h) shortens it in tests.
constexpr auto kJournalRecoveryTick = 5s;

// Shared by the retry reply and the counter view, so both show a batch in the same shape. An empty
// last_error and a zero updated_at leave their keys out instead of sending blanks, so a reader
// must treat both as optional.
nlohmann::ordered_json journalJobJSON(const store::MemWriteJob& job) {
  nlohmann::ordered_json j;
  j["batch"] = job.batch;
  j["state"] = job.state;
  j["attempts"] = job.attempts;
  if (!job.last_error.empty()) j["last_error"] = job.last_error;
  if (!job.updated_at.isZero()) j["updated_at"] = formatRFC3339Nano(job.updated_at);
  return j;
}

}  // namespace

// ---- The step log and the busy flag.

std::string memStepNote(std::string_view text) {
  // Short notes pass unchanged. A longer one keeps at most kMemStepNoteCap bytes of its text, and
  // the suffix giving the full byte count comes on top of that cap.
  if (text.size() <= kMemStepNoteCap) return std::string(text);
  // The cap counts bytes, while the notes may hold multi-byte UTF-8. If the first dropped byte is
  // a continuation byte (10xxxxxx), the cut moves back to that character's lead byte and the whole
  // character goes. A cut landing on the third byte of "ế" moves back two places.
  size_t n = kMemStepNoteCap;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return fmt::format("{} … (đã cắt, {} byte)", text.substr(0, n), text.size());
}

// Begins a new step log for the session: the old steps go, and the reason and start time are
// replaced under the same lock, so memStepsNow cannot pair old steps with a new reason.
void MemoryFeature::memStepReset(const std::shared_ptr<session::Live>& live, std::string_view why) {
  journal_.withLock([&](auto& slots) {
    JournalSlot& slot = journalSlot(slots, live);
    slot.steps.clear();
    slot.step_why = std::string(why);
    slot.step_at = Time::now();
  });
}

// Appends a step in the running state and returns the function that later sets its final state and
// note. The caller keeps that function and calls it when the step ends; until then the counter
// view shows the step as running.
std::function<void(std::string_view, std::string_view)> MemoryFeature::memStepBegin(
    const std::shared_ptr<session::Live>& live, std::string_view name) {
  // The step is remembered by its index, not by a pointer, because later push_back calls may move
  // the vector's storage.
  size_t at = journal_.withLock([&](auto& slots) {
    JournalSlot& slot = journalSlot(slots, live);
    slot.steps.push_back(MemStep{std::string(name), std::string(store::kMemJobRun), ""});
    return slot.steps.size() - 1;
  });
  // The returned function holds the session only weakly, so a pending step does not keep a closed
  // session alive, and an update that comes after the session is gone is dropped. It also holds a
  // plain this, so it must not be called after the MemoryFeature is destroyed.
  std::weak_ptr<session::Live> weak = live;
  return [this, weak, at](std::string_view state, std::string_view note) {
    auto l = weak.lock();
    if (!l) return;
    journal_.withLock([&](auto& slots) {
      JournalSlot& slot = journalSlot(slots, l);
      // The list may have been cleared since the index was taken, so the bound is checked before
      // the write: index 2 against a list of one step returns without a change.
      if (at >= slot.steps.size()) return;
      slot.steps[at].state = std::string(state);
      slot.steps[at].note = memStepNote(note);
    });
  };
}

// Returns copies made under the lock, so the caller can read them with no lock held. While the
// list is empty the reason and time are withheld too, so a log that was just reset shows nothing
// until memStepBegin adds its first step.
MemoryFeature::MemStepsView MemoryFeature::memStepsNow(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) {
    JournalSlot& slot = journalSlot(slots, live);
    if (slot.steps.empty()) return MemStepsView{};
    return MemStepsView{slot.steps, slot.step_why, slot.step_at};
  });
}

bool MemoryFeature::isMemWriting(const std::shared_ptr<session::Live>& live) {
  return journal_.withLock([&](auto& slots) { return journalSlot(slots, live).writing; });
}

// ---- The complete door.

Error MemoryFeature::handleMemComplete(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "memory complete");
  if (!caller) return caller.error();
  // The session id comes from the authenticated caller, not from the request body, and the
  // ownership checks below rely on that.
  const std::string& sid = caller->sid;
  MemCompleteRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string id = trimmed(req.job_id);
  if (id.empty()) return http::clientError(400, "job_id is required");

  // Zalo batches and session batches are acknowledged through the same door. The id is looked up
  // among the Zalo jobs first; only ErrNotFound falls through to the session journal, while
  // another read error ends the request with 500. A Zalo job is matched by project, not by
  // session.
  if (auto zjob = store::ZaloMemory(st_).ZaloMemoryJob(id)) {
    if (zjob->project != caller->live->Project)
      return http::clientError(403, "memory job belongs to another project");
    // The completion callback is optional. When it is not set, the error made here takes the same
    // path as a failed completion: a log line and a 500.
    Error e = zalo_memory_complete_ ? zalo_memory_complete_(ex.ctx(), id) : Error("no Zalo memory pipeline");
    if (!e.ok()) {
      log_->error("xác nhận đợt ghi Zalo", {kv("sid", sid), kv("batch", id), kv("err", e.message())});
      ex.writeErr(500, "cannot complete memory job");
      return Error();
    }
    nlohmann::ordered_json reply;
    reply["ok"] = true;
    reply["job_id"] = id;
    ex.writeJSON(200, reply);
    return Error();
  } else if (!zjob.error().is(store::ErrNotFound)) {
    log_->error("đọc đợt ghi Zalo", {kv("sid", sid), kv("batch", id), kv("err", zjob.error().message())});
    ex.writeErr(500, "cannot read memory job");
    return Error();
  }

  store::MemJobs jobs(st_);
  auto job = jobs.MemWriteJobRow(id);
  if (!job) {
    if (job.error().is(store::ErrNotFound)) return http::clientError(404, "memory job not found");
    log_->error("đọc đợt ghi bộ nhớ", {kv("sid", sid), kv("batch", id), kv("err", job.error().message())});
    ex.writeErr(500, "cannot read journal job");
    return Error();
  }
  // A session may acknowledge only a batch that was handed to a session and carries its own sid. A
  // job with another kind of writer gets the same 403.
  if (job->writer != store::kMemWriterSession || job->sid != sid)
    return http::clientError(403, "journal job belongs to another session");
  // A finished batch is let through as well as a running one, so an agent that repeats its
  // acknowledgement gets 200 with already_done set to true instead of an error.
  if (job->state != store::kMemJobRun && job->state != store::kMemJobOK)
    return http::clientError(409, "journal job is not awaiting completion");
  // The row can change after the read above, so this call's result decides the answer: true means
  // this request completed the batch, false means it was complete already.
  auto done = jobs.CompleteSessionMemWriteJob(id, sid);
  if (!done) {
    if (done.error().is(store::ErrNotFound)) return http::clientError(404, "journal job not found");
    return http::clientError(409, done.error().message());
  }
  if (*done) {
    // Runs only for the acknowledgement that completed the batch, so a repeat does not clear the
    // mark again. A failure is only logged, because the batch is already complete and the reply
    // has to say so.
    if (Error e = jobs.ClearMemCompact(sid); !e.ok())
      log_->warn("xoá dấu nén sau ACK đợt session", {kv("sid", sid), kv("batch", id), kv("err", e.message())});
    log_->info("bộ nhớ: session xác nhận xong đợt ghi", {kv("sid", sid), kv("batch", id)});
  }
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["job_id"] = id;
  reply["already_done"] = !*done;
  ex.writeJSON(200, reply);
  return Error();
}

// ---- Write now.

Error MemoryFeature::handleMemJournalNow(http::Exchange& ex) {
  const std::string sid = trimmed(ex.queryValue("sid"));
  if (sid.empty()) return http::clientError(400, "thiếu sid");
  auto live = registry_->Get(sid);
  if (!live) return http::clientError(409, "cuộc chat này không còn chạy — mở lại rồi thử");
  // The batch is typed into the agent as a prompt, so it is refused while a turn is running, and
  // the operator is asked to try again after the reply.
  if (live->busy())
    return http::clientError(409, "agent đang chạy một lượt — đợi nó trả lời xong rồi bấm Ghi ngay lại");
  // Refuses a chat whose project has branches but none that it may write. A project with no
  // branches at all passes this check.
  std::vector<store::MemTopic> tree = memTopics(sessionProject(sid));
  if (!tree.empty() && store::memTopicsForChat(tree, memChatPerms(sid), true).empty())
    return http::clientError(409,
                             "cuộc chat này chỉ được ĐỌC, không nhánh nào ghi được — mở \"Đọc ghi từng nhánh\" rồi "
                             "tick cột ghi cho nhánh bạn muốn");
  // The counter only feeds the log and fireJournal, so a failed read leaves it at 0 and does not
  // block the operator.
  int64_t count = 0;
  if (auto n = store::MemJobs(st_).MemCount(sid)) {
    count = *n;
  } else {
    log_->warn("đọc bộ đếm bộ nhớ", {kv("sid", sid), kv("err", n.error().message())});
  }
  log_->info("bộ nhớ: người trực bấm ghi ngay", {kv("sid", sid), kv("count", count)});
  // The write runs in the background and the reply is 202, meaning accepted and not finished. The
  // lambda copies live, which keeps the session object in existence until the run ends. The
  // outcome of fireJournal is not part of this reply; progress shows in the counter view.
  if (Error e = batches_.run("memory write now " + sid,
                             [this, sid, live, count](const Ctx& ctx) {
                               (void)fireJournal(ctx, sid, live, count, kJournalManual);
                             });
      !e.ok())
    log_->warn("mở đợt ghi ngay", {kv("sid", sid), kv("err", e.message())});
  nlohmann::ordered_json reply;
  reply["ok"] = true;
  ex.writeJSON(202, reply);
  return Error();
}

// ---- Retry.

Error MemoryFeature::handleMemWriteJobRetry(http::Exchange& ex) {
  const std::string batch = trimmed(ex.pathValue("batch"));
  store::MemJobs jobs(st_);
  auto job = jobs.MemWriteJobRow(batch);
  if (!job) {
    if (job.error().is(store::ErrNotFound)) return http::clientError(404, "không tìm thấy đợt ghi bộ nhớ");
    log_->error("đọc đợt ghi bộ nhớ", {kv("batch", batch), kv("err", job.error().message())});
    ex.writeErr(500, "không đọc được đợt ghi bộ nhớ");
    return Error();
  }
  if (job->writer != store::kMemWriterSession) return http::clientError(409, "đợt này không giao cho session để thử lại");
  // A running batch still waits for its acknowledgement and a finished one has nothing left to do,
  // so both are refused. Other states may be queued again.
  if (job->state == store::kMemJobRun || job->state == store::kMemJobOK)
    return http::clientError(409, "đợt ghi không ở trạng thái có thể thử lại");
  // This only puts the row back in the queue; the handler itself sends nothing to the agent.
  if (Error e = jobs.QueueMemWriteJob(batch); !e.ok()) return http::clientError(409, "không thể xếp lại đợt ghi");
  // The row is read again so the reply shows the state after queueing, not the copy loaded before
  // it.
  auto again = jobs.MemWriteJobRow(batch);
  if (!again) {
    log_->error("đọc đợt ghi bộ nhớ", {kv("batch", batch), kv("err", again.error().message())});
    ex.writeErr(500, "đã xếp lại nhưng không đọc được đợt ghi");
    return Error();
  }
  ex.writeJSON(200, journalJobJSON(*again));
  return Error();
}

// ---- The counter view.

Error MemoryFeature::handleMemCounterGet(http::Exchange& ex) {
  const std::string sid = trimmed(ex.queryValue("sid"));
  nlohmann::ordered_json reply;
  int64_t count = 0;
  bool off = false;
  bool writing = false;
  MemStepsView steps;
  std::optional<store::MemWriteJob> job;
  // A missing sid is not an error here: the reply then carries zero and false values together with
  // the threshold.
  if (!sid.empty()) {
    if (auto n = store::MemJobs(st_).MemCount(sid)) {
      count = *n;
    } else {
      log_->warn("đọc bộ đếm bộ nhớ", {kv("sid", sid), kv("err", n.error().message())});
    }
    off = memChatOff(sid);
    // The writing flag and the step log live in memory and need a running session. The count, the
    // off switch and the current job are looked up by sid alone, so they still appear for a chat
    // that is not running.
    if (auto live = registry_->Get(sid)) {
      writing = isMemWriting(live);
      steps = memStepsNow(live);
    }
    // Having no current job is normal and simply leaves the "job" key out. Other errors are
    // logged, and the rest of the view is still sent.
    if (auto current = store::MemJobs(st_).CurrentSessionMemWriteJob(sid)) {
      job = std::move(*current);
    } else if (!current.error().is(store::ErrNotFound)) {
      log_->warn("đọc job ghi bộ nhớ", {kv("sid", sid), kv("err", current.error().message())});
    }
  }
  reply["count"] = count;
  reply["threshold"] = memThreshold(st_);
  reply["off"] = off;
  reply["writing"] = writing;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MemStep& s : steps.steps) {
    nlohmann::ordered_json one;
    one["name"] = s.name;
    one["state"] = s.state;
    if (!s.note.empty()) one["note"] = s.note;
    list.push_back(std::move(one));
  }
  reply["steps"] = std::move(list);
  if (!steps.why.empty()) reply["steps_why"] = steps.why;
  if (!steps.at.isZero()) reply["steps_at"] = formatRFC3339Nano(steps.at);
  if (job) reply["job"] = journalJobJSON(*job);
  ex.writeJSON(200, reply);
  return Error();
}

// ---- The brief door.

Error MemoryFeature::handleMemBriefHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem brief");
  if (!caller) return caller.error();
  // The operator's guidance is fetched on each request. Its heading is added only when there is
  // guidance, so the brief does not announce instructions that are absent.
  std::string guidance = memDistill(st_, *log_);
  std::string distill =
      guidance.empty() ? "" : "CÁCH CHẮT LỌC — lời dặn của người trực, áp cho CẢ đợt này:\n" + guidance;
  ex.writeText(memJournalBrief(distill, injected_markers_) + "\n");
  return Error();
}

// ---- Start-up sweep and redelivery.

Error MemoryFeature::recover() {
  std::vector<store::MemWriteJob> lost;
  Error e = store::MemJobs(st_).RecoverMemWriteJobs(lost);
  for (const store::MemWriteJob& job : lost)
    log_->warn("bộ nhớ: đợt ghi chết cùng lần chạy trước",
               {kv("batch", job.batch), kv("sid", job.sid), kv("writer", job.writer),
                kv("writer_agent", job.writer_agent), kv("nhip", job.why),
                kv("bat_dau", formatRFC3339(job.started_at))});
  if (!e.ok()) log_->warn("quét đợt ghi bộ nhớ còn mở", {kv("err", e.message())});
  return Error();
}

// The recovery loop belongs to the tasks passed in and ends through their context. stop() below
// does not touch it; it stops only the runs held by batches_ and writer_runs_.
void MemoryFeature::start(Tasks& tasks) {
  if (Error e = tasks.run("memory journal recovery", [this](const Ctx& ctx) { recoverSessionJournalJobs(ctx); });
      !e.ok())
    log_->warn("khởi động phục hồi đợt ghi", {kv("err", e.message())});
}

void MemoryFeature::stop() {
  batches_.stop();
  writer_runs_.stop();
}

void MemoryFeature::recoverSessionJournalJobs(const Ctx& ctx) {
  // The first pass runs at once, so batches cut off by a restart do not wait a whole tick. Later
  // passes follow every five seconds by default, until waitFor reports that the context has ended.
  // The tick is static, so it is read once per process.
  retrySessionJournalJobs(ctx);
  static const auto tick = timerSeam("JOURNAL_RECOVERY", Clock::duration(kJournalRecoveryTick));
  while (!ctx->waitFor(tick)) retrySessionJournalJobs(ctx);
}

void MemoryFeature::retrySessionJournalJobs(const Ctx& ctx) {
  // A failed read costs only this pass, since the loop calls again on the next tick.
  auto pending = store::MemJobs(st_).PendingSessionMemWriteJobs();
  if (!pending) {
    log_->warn("bộ nhớ: không đọc được hàng phục hồi session", {kv("err", pending.error().message())});
    return;
  }
  for (const store::MemWriteJob& job : *pending) {
    // Checked between batches so that a shutdown does not start another delivery.
    if (ctx->done()) return;
    retrySessionJournalJob(ctx, job);
  }
}

// Offers one batch again. Trouble that waiting cannot mend goes through failJob, which stores the
// reason on the row. Trouble that may pass, such as a session that is not running or is busy,
// returns without touching the row and leaves it for a later tick.
void MemoryFeature::retrySessionJournalJob(const Ctx& ctx, const store::MemWriteJob& job) {
  store::MemJobs jobs(st_);
  auto failJob = [&](std::string_view reason) {
    if (Error e = jobs.FailMemWriteJob(job.batch, reason); !e.ok()) {
      log_->warn("bộ nhớ: không lưu được lỗi phục hồi",
                 {kv("sid", job.sid), kv("batch", job.batch), kv("err", e.message())});
      return;
    }
    log_->warn("bộ nhớ: không thể giao lại đợt session",
               {kv("sid", job.sid), kv("batch", job.batch), kv("err", std::string(reason))});
  };
  auto src = jobs.MemChatBatch(job.batch);
  if (!src) return failJob("thiếu source bền của batch");
  // The digest is computed again from the stored source and compared with the one saved beside it.
  // A batch whose session, conversation, folder or offsets no longer match is failed, because the
  // agent would be asked to write from the wrong stretch of talk.
  if (src->sid != job.sid || src->source_digest.empty() || memJournalSourceDigest(*src) != src->source_digest)
    return failJob("source bền không còn khớp batch/session");
  auto live = registry_->Get(job.sid);
  if (!live || src->conv.empty()) return;
  // The sid may now be running another conversation, which does not hold the talk this batch
  // covers. The batch then waits, untouched, for its own conversation to return.
  if (live->claudeSessionID() != src->conv) return;
  std::string project = live->Project;
  // A non-blank project in the stored session row wins over the one held by the live session,
  // which serves as the fallback.
  if (auto row = store::Sessions(st_).Session(job.sid))
    if (auto p = trimmed(row->project); !p.empty()) project = p;
  // The tree is rebuilt from the present permissions, so a branch closed to writing since the
  // first delivery is not offered. If nothing writable remains, the prompt comes back empty and
  // the batch is failed.
  std::vector<store::MemTopic> tree = store::memTopicsForChat(memTopics(project), memChatPerms(job.sid), true);
  const std::string prompt =
      memJournalPromptWithHeader(tree, job.batch, kJournalRedeliveryHeader, baseAddress(), job.sid);
  if (prompt.empty()) return failJob("không còn nhánh ghi hợp lệ để giao lại");
  // A session relaunched a moment ago has not settled yet: the agent may not
  // have taken its terminal, and what is typed before it does is lost. The
  // next tick offers the batch again.
  if (live->starting()) return;
  if (!live->TryAcquireTurn()) return;
  // Gives the turn back on each way out below, including a failed start. It is declared only after
  // the turn was taken, so the earlier returns do not release a turn they never held.
  struct Release {
    session::Live& live;
    ~Release() { live.ReleaseTurn(); }
  } release{*live};
  // The row is started before the prompt goes out, because handleMemComplete accepts an
  // acknowledgement only for a running or finished batch and answers 409 otherwise.
  if (Error e = jobs.StartMemWriteJob(job.batch); !e.ok()) return;
  setLastMemBatch(live, job.batch);
  // job is the copy read before this start, so one is added for the present delivery: a stored
  // count of 1 is logged as attempt 2.
  log_->info("bộ nhớ: giao lại đợt session chưa ACK",
             {kv("sid", job.sid), kv("batch", job.batch), kv("attempt", job.attempts + 1)});
  // The turn is still held while the prompt is pumped and, on failure, while the error is stored.
  // The guard releases it when the function returns.
  if (Error e = pump_.pumpPromptContextHeld(ctx, *live, job.sid, prompt); !e.ok()) failJob(oneLine(e.message()));
}

}  // namespace tv::memory
