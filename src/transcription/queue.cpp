/*
 * Takes recorded chunks through recognition and delivery, in order within a recording and with one
 * worker for each recording that has work. A worker starts with the first chunk queued and ends
 * when its list is empty. A busy destination puts the chunk back with its text, so only the
 * delivery is tried again; other outcomes settle it.
 */
#include "transcription/queue.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"

namespace tv::transcription {

const Error errTranscriptDestinationBusy = Error::sentinel("transcript destination session is busy");

std::string transcriptPrompt(std::string_view recording_id, int64_t sequence, std::string_view text) {
  // Sequences count from zero and the heading from one: sequence 0 is shown as 1.
  return fmt::format("[BẢN CHÉP LỜI CỤC BỘ — recording {}, đoạn {}]\n{}", recording_id, sequence + 1, trimSpace(text));
}

TranscriptQueue::TranscriptQueue(std::shared_ptr<TranscriptASR> runner, Deliver deliver, const Ctx& parent)
    : runner_(std::move(runner)), deliver_(std::move(deliver)), tasks_(parent ? parent : background()) {}

TranscriptQueue::~TranscriptQueue() { stop(); }

void TranscriptQueue::stop() { tasks_.stop(); }

void TranscriptQueue::Enqueue(const TranscriptJob& job) {
  if (job.recording_id.empty() || job.session_id.empty() || job.path.empty() || job.sequence < 0) return;
  {
    std::lock_guard g(mu_);
    Recording& r = recordings_[job.recording_id];
    r.jobs.push_back({job, std::nullopt});
    // The running worker will take the new chunk; a second one could deliver out of order.
    if (r.running) return;
    r.running = true;
  }
  Error started = tasks_.run("transcript " + job.recording_id, [this, id = job.recording_id](const Ctx& ctx) {
    runRecording(ctx, id);
  });
  if (!started.ok()) {
    // The chunk stays listed and goes out with the worker that a later Enqueue starts.
    std::lock_guard g(mu_);
    recordings_[job.recording_id].running = false;
  }
}

std::optional<TranscriptQueue::Waiting> TranscriptQueue::next(const std::string& recording_id) {
  std::lock_guard g(mu_);
  Recording& r = recordings_[recording_id];
  if (r.jobs.empty()) {
    // Cleared under the lock that saw the empty list, so a chunk queued just after starts a new
    // worker instead of being stranded.
    r.running = false;
    return std::nullopt;
  }
  Waiting w = std::move(r.jobs.front());
  r.jobs.pop_front();
  return w;
}

void TranscriptQueue::requeueFront(const std::string& recording_id, Waiting w) {
  std::lock_guard g(mu_);
  recordings_[recording_id].jobs.push_front(std::move(w));
}

// The chunk's file goes before its outcome is told: whoever hears a chunk
// settled finds nothing of it left behind.
void TranscriptQueue::complete(const TranscriptJob& job, const Error& outcome) {
  (void)::unlink(job.path.c_str());
  if (report) report(job.recording_id, outcome);
}

void TranscriptQueue::runRecording(const Ctx& ctx, const std::string& recording_id) {
  for (;;) {
    std::optional<Waiting> w = next(recording_id);
    if (!w) return;
    Error outcome;
    if (!w->text) {
      auto heard = runner_ ? runner_->Transcribe(ctx, w->job.path)
                           : Result<RunnerResult>(fail(Error("local transcription is unavailable")));
      if (heard)
        w->text = heard->text;
      else
        outcome = heard.error();
    }
    if (w->text) outcome = deliver_(ctx, w->job.session_id, transcriptPrompt(recording_id, w->job.sequence, *w->text));
    // Once the context has ended the outcome says nothing about the chunk, so its file stays and
    // nothing is reported.
    if (ctx->done()) return;
    if (outcome.is(errTranscriptDestinationBusy)) {
      if (sleepFor(ctx, busy_pause).ok() == false) return;
      // Back to the front, ahead of chunks queued during the pause.
      requeueFront(recording_id, std::move(*w));
      continue;
    }
    complete(w->job, outcome);
  }
}

}  // namespace tv::transcription
