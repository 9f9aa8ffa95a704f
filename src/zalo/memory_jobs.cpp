// The Zalo memory jobs of the feature: enqueueing a closed batch, one run
// task per job, the acknowledgement, failed attempts and the start-up pass.
#include "zalo/memory_jobs.h"

#include <openssl/sha.h>

#include <utility>

#include "base/text.h"
#include "store/mem_jobs.h"
#include "store/sessions.h"
#include "store/store.h"
#include "zalo/feature.h"
#include "zalo/inbox_scope.h"
#include "zalo/memory_prompt.h"
#include "zalo/prompt_text.h"
#include "zalo/rule_store.h"

namespace tv::zalo {

namespace {

// Causes handed to failZcaMemoryJob, which stores them with the job and logs them.
constexpr std::string_view kZcaMemNoLive = "không có session đích đang chạy";
constexpr std::string_view kZcaMemGateFull = "hàng đợi session đã đầy";
constexpr std::string_view kZcaMemChanged = "session đích đã đổi trước khi ghi";
constexpr std::string_view kZcaMemNoAck = "agent chưa xác nhận hoàn tất đợt ghi";

std::string zcaMemMediaLabel(const ZcaMessage& m) {
  std::string label = zcaMediaLabel(m.media_kind, m.media_title, 160);
  return label.empty() ? "media" : label;
}

}  // namespace

// With `all_dm` set the group list is not consulted and every thread matches. Without it, an empty
// list covers no thread.
bool zcaRuleCoversThread(const ZcaRule& r, std::string_view thread) {
  if (r.all_dm) return true;
  for (const std::string& g : r.groups)
    if (g == thread) return true;
  return false;
}

// Derives the key from the message ids where it can, so the same messages in the same order give
// the same key again. One blank id sends the whole batch to the fallback form, where account "a1",
// thread "t9" and fallback "7" give "zturn-a1-t9-7".
std::string zcaMemorySourceKey(std::string_view account_id, const std::vector<ZcaMessage>& msgs,
                               std::string_view fallback) {
  const std::string account = trimmed(account_id);
  // An empty batch must not be hashed: the input would be the account alone, and all empty batches
  // of one account would share a key.
  bool keyed = !msgs.empty();
  for (const ZcaMessage& m : msgs)
    if (trimSpace(m.msg_id).empty()) keyed = false;
  if (keyed) {
    std::string input = account;
    for (const ZcaMessage& m : msgs) {
      // The NUL bytes keep the fields apart; without them "ab" with "c" and "a" with "bc" would
      // hash alike.
      input += '\0';
      input += m.thread_id;
      input += '\0';
      input += trimSpace(m.msg_id);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // The first 16 of the 32 digest bytes are kept, which makes 32 hex digits after the prefix.
    return "zmsg-" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 16));
  }
  return "zturn-" + account + "-" + (msgs.empty() ? std::string() : msgs.front().thread_id) + "-" +
         std::string(fallback);
}

// Customer lines come first and the bot's replies after them, not interleaved by time. Media adds
// a bracketed label on its own line below the message text, so a picture without words still gives
// a line, while a message with neither is left out.
std::vector<store::ZaloMemoryLine> zcaMemoryLines(const std::vector<ZcaMessage>& msgs,
                                                  const std::vector<std::string>& replies) {
  std::vector<store::ZaloMemoryLine> lines;
  for (const ZcaMessage& m : msgs) {
    std::string text = trimmed(m.text);
    if (zcaCarriesMedia(m)) {
      if (!text.empty()) text += '\n';
      text += "[khách đã gửi " + zcaMemMediaLabel(m) + "]";
    }
    if (text.empty()) continue;
    lines.push_back({"user", m.d_name, std::move(text)});
  }
  for (const std::string& r : replies) {
    std::string text = trimmed(r);
    if (!text.empty()) lines.push_back({"bot", "", std::move(text)});
  }
  return lines;
}

void ZaloFeature::enqueueZcaMemory(const ZcaTurn& batch) {
  // A missing door or a threshold of zero or less turns the feature off, before the counter is
  // touched or anything is stored.
  const int64_t threshold = memory_doors_.threshold ? memory_doors_.threshold() : 0;
  if (threshold <= 0) return;
  const std::string sid = batch.rule.session;
  auto session = store::Sessions(store_).Session(sid);
  if (!session) {
    log_->warn("bộ nhớ Zalo: không đọc được session của lô",
               {kv("sid", sid), kv("thread", batch.thread_id), kv("err", session.error())});
    return;
  }
  // The count goes up before the lines are built, so a batch that turns out to have no lines is
  // counted as well.
  auto n = store::MemJobs(store_).BumpMemCount(sid);
  if (!n) {
    log_->warn("bộ nhớ Zalo: không tăng được bộ đếm prompt", {kv("sid", sid), kv("err", n.error())});
    return;
  }
  std::vector<std::string> replies;
  {
    // The replies are guarded by the batch's own mutex. They are copied so that the lock is not
    // held during the store calls below.
    std::lock_guard<std::mutex> g(batch.mu);
    replies = batch.replies;
  }
  std::vector<store::ZaloMemoryLine> lines = zcaMemoryLines(batch.msgs, replies);
  if (lines.empty()) return;
  const bool has_tree = memory_doors_.topics && !memory_doors_.topics(session->project).empty();
  // The batch is stored either way; the claim only asks for a job over the gathered batches. With
  // a threshold of 5, counts 1 to 4 pass 0 and a count of 5 or more claims, provided the project
  // has topics. Without topics the batches keep gathering under a claim of 0.
  const int64_t claim = has_tree && *n >= threshold ? store::kZaloMemoryClaimAll : 0;
  store::ZaloMemoryEvent ev;
  ev.source_key = zcaMemorySourceKey(batch.account_id, batch.msgs, batch.memory_fallback);
  ev.project = session->project;
  ev.account_id = batch.account_id;
  ev.thread_id = batch.thread_id;
  ev.rule_id = batch.rule.id;
  ev.sid = sid;
  ev.lines = std::move(lines);
  auto queued = store::ZaloMemory(store_).EnqueueZaloMemoryEvent(std::move(ev), claim);
  if (!queued) {
    log_->warn("bộ nhớ Zalo: không xếp được lô",
               {kv("sid", sid), kv("thread", batch.thread_id), kv("err", queued.error())});
    return;
  }
  if (queued->job) scheduleZcaMemoryJob(queued->job->id);
}

// Starts at most one task per job id at a time. `memory_jobs_` holds the ids in progress, and a
// request for an id already in it is dropped, not queued.
void ZaloFeature::scheduleZcaMemoryJob(std::string_view job_id) {
  const std::string id = trimmed(job_id);
  if (id.empty()) return;
  {
    std::lock_guard<std::mutex> g(memory_jobs_mu_);
    // The lock ends with this block, before the task is started, because the task takes the same
    // mutex to remove its id.
    if (!memory_jobs_.insert(id).second) return;
  }
  Error e = memory_tasks_.run("zca memory job " + id, [this, id](const Ctx& ctx) {
    runZcaMemoryJob(ctx, id);
    std::lock_guard<std::mutex> g(memory_jobs_mu_);
    memory_jobs_.erase(id);
  });
  // A task that was not accepted never reaches its own erase, so the id is removed here. Left in
  // the set, it would block later attempts at this job.
  if (!e.ok()) {
    log_->warn("bộ nhớ Zalo: không chạy được job", {kv("job", id), kv("err", e)});
    std::lock_guard<std::mutex> g(memory_jobs_mu_);
    memory_jobs_.erase(id);
  }
}

// Prefers the session recorded in the job and falls back to the sessions of the account's rules
// that cover the thread, taking the first live one. Both ways require the job's project, so that
// one project's batches are not written through a session of another. Gives an empty id and null
// when none fits.
std::pair<std::string, std::shared_ptr<session::Live>> ZaloFeature::liveSessionForZcaMemory(
    const store::ZaloMemoryJob& job) {
  auto lookup = [this](const std::string& sid) -> std::shared_ptr<session::Live> {
    if (session_of_) return session_of_(sid);
    return registry_ ? registry_->Get(sid) : nullptr;
  };
  const std::string own = trimmed(job.sid);
  if (!own.empty())
    if (auto live = lookup(own); live && live->Project == job.project) return {own, live};
  const std::string slot = zcaSlotForAccountID(store_, liveAccount(), job.account_id);
  if (slot.empty()) return {"", nullptr};
  for (const ZcaRule& r : zcaRulesOfSlot(zcaAllRules(store_, *log_), slot)) {
    const std::string sid = trimmed(r.session);
    if (sid.empty() || !zcaRuleCoversThread(r, job.thread_id)) continue;
    if (auto live = lookup(sid); live && live->Project == job.project) return {sid, live};
  }
  return {"", nullptr};
}

// Builds the prompt from the topics this chat may write to. An error here means the job has to
// wait: runZcaMemoryJob logs it and leaves the job pending without counting a failed attempt,
// unlike the errors it passes to failZcaMemoryJob.
Result<std::string> ZaloFeature::zcaMemoryPromptFor(const std::string& sid, const session::Live* live,
                                                     const store::ZaloMemoryJob& job) {
  if (memory_doors_.chat_off && memory_doors_.chat_off(sid)) return fail(Error("cuộc chat đang TẮT tự ghi"));
  std::vector<store::MemTopic> topics;
  if (memory_doors_.topics) topics = memory_doors_.topics(job.project);
  if (topics.empty()) return fail(Error("chưa đọc được cây Memory của project"));
  const store::MemPermTable perms = memory_doors_.chat_perms ? memory_doors_.chat_perms(sid) : store::MemPermTable{};
  const std::vector<store::MemTopic> writable = store::memTopicsForChat(topics, perms, true);
  if (writable.empty()) return fail(Error("cuộc chat không còn nhánh nào được GHI"));
  const std::string guidance = memory_doors_.distill ? trimmed(memory_doors_.distill()) : std::string();
  // The heading is added only when there is guidance, so the prompt does not carry a heading with
  // nothing under it.
  const std::string distill =
      guidance.empty() ? std::string() : "CÁCH CHẮT LỌC — lời dặn của người trực, áp cho CẢ đợt này:\n" + guidance;
  const std::string agent = live ? live->Profile.Name : std::string();
  std::string prompt = zcaMemoryJournalPrompt(store::memTopicTree(writable), distill, agent, job);
  if (prompt.empty()) return fail(Error("đợt không còn lô nguồn nào"));
  return prompt;
}

void ZaloFeature::runZcaMemoryJob(const Ctx& ctx, const std::string& job_id) {
  store::ZaloMemory mem(store_);
  auto job = mem.ZaloMemoryJob(job_id);
  if (!job) {
    log_->warn("bộ nhớ Zalo: không đọc được job", {kv("job", job_id), kv("err", job.error())});
    return;
  }
  // The status is read anew when the task runs, since the job may have been finished between
  // scheduling and now.
  if (job->status != "pending") return;
  auto [sid, live] = liveSessionForZcaMemory(*job);
  if (!live) return failZcaMemoryJob(job_id, Error(std::string(kZcaMemNoLive)));
  auto prompt = zcaMemoryPromptFor(sid, live.get(), *job);
  if (!prompt) {
    log_->info("bộ nhớ Zalo: chưa gửi đợt ghi, giữ job lại chờ người trực",
               {kv("job", job_id), kv("sid", sid), kv("project", job->project), kv("vi_sao", prompt.error())});
    return;
  }
  // From here on a refusal counts as a failed attempt. The gate is entered before the last session
  // check, so that check holds for the moment of sending.
  if (!book_->enter(sid, ctx)) return failZcaMemoryJob(job_id, Error(std::string(kZcaMemGateFull)));
  // Created only after a successful enter, it leaves the gate on each return below. A
  // failZcaMemoryJob call in a return statement still runs with the gate held.
  struct Leave {
    ZcaTurnBook& book;
    const std::string& sid;
    ~Leave() { book.leave(sid); }
  } leave{*book_, sid};
  // Entering the gate may take time, so the session is looked up again and compared by object, not
  // by id. `live` keeps the first object alive, so a restarted session cannot reuse its address
  // and pass as the same one.
  std::shared_ptr<session::Live> again = session_of_ ? session_of_(sid) : (registry_ ? registry_->Get(sid) : nullptr);
  if (!again || again != live) return failZcaMemoryJob(job_id, Error(std::string(kZcaMemChanged)));
  log_->info("bộ nhớ Zalo: gửi đợt ghi", {kv("job", job_id), kv("sid", sid), kv("project", job->project),
                                           kv("thread", job->thread_id), kv("batches", job->event_count)});
  if (!pump_) return failZcaMemoryJob(job_id, Error("zca: không có bộ bơm prompt"));
  if (Error e = pump_->pumpPromptContext(ctx, *live, sid, *prompt); !e.ok()) return failZcaMemoryJob(job_id, e);
  // A pump that ends without error does not prove that the memory was written. The job is done
  // only once applyZcaMemoryComplete has marked it so, hence the second read; any other status
  // counts as a failed attempt.
  auto after = mem.ZaloMemoryJob(job_id);
  if (!after) {
    log_->warn("bộ nhớ Zalo: không đọc được ACK của job", {kv("job", job_id), kv("err", after.error())});
    return;
  }
  if (after->status != "done") failZcaMemoryJob(job_id, Error(std::string(kZcaMemNoAck)));
}

// Records the failure first and then reads the job back, because the attempt count is kept in the
// store. Below the limit no new task is started here: the job waits for a later
// scheduleZcaMemoryJob call, such as the one of the start-up pass.
void ZaloFeature::failZcaMemoryJob(const std::string& job_id, const Error& cause) {
  store::ZaloMemory mem(store_);
  std::string why = trimmed(cause.message());
  if (Error e = mem.FailZaloMemoryJob(job_id, why); !e.ok()) {
    log_->warn("bộ nhớ Zalo: không ghi được trạng thái retry", {kv("job", job_id), kv("cause", why), kv("err", e)});
    return;
  }
  auto job = mem.ZaloMemoryJob(job_id);
  if (!job) {
    log_->warn("bộ nhớ Zalo: không đọc lại được job sau khi hỏng", {kv("job", job_id), kv("err", job.error())});
    return;
  }
  // The count read back is compared with the limit, and reaching it is enough to give the job up.
  // This is logged as an error because the knowledge in its batches is then not recorded.
  if (job->attempts >= kZcaMemoryMaxAttempts) {
    if (Error e = mem.AbandonZaloMemoryJob(job_id, why); !e.ok()) {
      log_->warn("bộ nhớ Zalo: không đánh dấu được job bỏ cuộc", {kv("job", job_id), kv("err", e)});
      return;
    }
    log_->error("bộ nhớ Zalo: BỎ đợt ghi sau khi thử đủ số lần — tri thức của các lô này KHÔNG được ghi",
                {kv("job", job_id), kv("lan", job->attempts), kv("so_lo", job->event_count),
                 kv("thread", job->thread_id), kv("err", why)});
    return;
  }
  log_->warn("bộ nhớ Zalo: giữ job để thử lại",
             {kv("job", job_id), kv("lan", job->attempts), kv("tran", kZcaMemoryMaxAttempts), kv("err", why)});
}

// Handles the acknowledgement and may be called again for the same job: one already done returns
// success at once, without completing it twice or resetting the counter again.
Error ZaloFeature::applyZcaMemoryComplete(std::string_view job_id) {
  const std::string id = trimmed(job_id);
  store::ZaloMemory mem(store_);
  auto job = mem.ZaloMemoryJob(id);
  if (!job) return job.error();
  if (job->status == "done") return Error();
  auto next = mem.CompleteZaloMemoryJob(id, 0);
  if (!next) {
    log_->warn("bộ nhớ Zalo: không chốt được ACK", {kv("job", id), kv("err", next.error())});
    return next.error();
  }
  // Completing a job can hand back a next one, which is scheduled right away without waiting for
  // another batch.
  if (*next) scheduleZcaMemoryJob((*next)->id);
  // The job is already completed at this point, so a failed reset is only logged and the
  // acknowledgement still succeeds.
  if (Error e = store::MemJobs(store_).ResetMemCount(job->sid); !e.ok())
    log_->warn("bộ nhớ Zalo: đặt lại bộ đếm prompt", {kv("sid", job->sid), kv("err", e)});
  return Error();
}

// Fills only the doors the caller left unset, so a door that was supplied keeps priority. The
// lambdas hold `this`, so the feature must outlive the doors returned.
ZcaReplyDoors ZaloFeature::withOwnReplyDoors(ZcaReplyDoors doors) {
  if (!doors.enqueue_memory) doors.enqueue_memory = [this](const ZcaTurn& batch) { enqueueZcaMemory(batch); };
  if (!doors.delete_message)
    doors.delete_message = [this](const ZcaTurn& batch, std::string_view msg_id, std::string_view reason) {
      return deleteZcaMessage(batch, msg_id, reason);
    };
  return doors;
}

void ZaloFeature::recoverZcaMemoryJobs(const Ctx& ctx) {
  auto jobs = store::ZaloMemory(store_).PendingZaloMemoryJobs();
  if (!jobs) {
    log_->warn("bộ nhớ Zalo: không đọc được hàng đợi khi khởi động", {kv("err", jobs.error())});
    return;
  }
  for (const store::ZaloMemoryJob& j : *jobs) {
    // On cancellation the remaining jobs are not touched in the store, so they stay pending for
    // the next start.
    if (ctx->done()) return;
    scheduleZcaMemoryJob(j.id);
  }
}

}  // namespace tv::zalo
