// The transcript queue: each stored audio chunk of a browser recording is
// recognised by the local engine and typed into its destination session as
// a prompt of its own, chunk after chunk, waiting while the session works.
// One worker per recording with waiting chunks; recordings run side by side,
// the chunks of one strictly in order. A chunk that finds its session busy
// keeps its text and goes back to the head of its recording's list, so it is
// recognised once however long it waits.
//
// Locking: mu_ guards recordings_; it is never held while recognising,
// delivering or reporting.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "transcription/engine.h"

namespace tv::transcription {

// "transcript destination session is busy": the session's turn is taken or
// it waits for its user's answer. The chunk waits and is tried again.
extern const Error errTranscriptDestinationBusy;

// How long a chunk that found its session busy waits before the next try.
inline constexpr std::chrono::milliseconds kBusyRetryPause{200};

// One stored chunk of a recording.
struct TranscriptJob {
  std::string recording_id;
  std::string session_id;
  std::string path;
  int64_t sequence = 0;
};

// The speech-recognition seam: one audio file to its text.
class TranscriptASR {
 public:
  virtual ~TranscriptASR() = default;
  virtual Result<RunnerResult> Transcribe(const Ctx& ctx, const std::string& audio) = 0;
};

// "[BẢN CHÉP LỜI CỤC BỘ — recording <id>, đoạn <sequence + 1>]", a line
// feed, and the text without its surrounding white space.
std::string transcriptPrompt(std::string_view recording_id, int64_t sequence, std::string_view text);

class TranscriptQueue {
 public:
  // Types `prompt` into session `sid`; returns once it is typed.
  using Deliver = std::function<Error(const Ctx& ctx, const std::string& sid, const std::string& prompt)>;
  // The outcome of one chunk (none: delivered).
  using Report = std::function<void(const std::string& recording_id, const Error& outcome)>;

  // The queue's context is a child of `parent` and of no request.
  TranscriptQueue(std::shared_ptr<TranscriptASR> runner, Deliver deliver, const Ctx& parent = background());
  ~TranscriptQueue();
  TranscriptQueue(const TranscriptQueue&) = delete;
  TranscriptQueue& operator=(const TranscriptQueue&) = delete;

  // Queues a chunk; a job without a recording, session or path, or with a
  // negative sequence, is ignored.
  void Enqueue(const TranscriptJob& job);
  // Cancels the queue's context (a running engine stops, workers end after
  // their current step) and joins its workers. Waiting chunks keep their files.
  void stop();

  const Ctx& ctx() const { return tasks_.ctx(); }

  // Set before the first chunk.
  Report report;
  // Test seam; the default is the product's.
  std::chrono::milliseconds busy_pause = kBusyRetryPause;

 private:
  struct Waiting {
    TranscriptJob job;
    std::optional<std::string> text;  // recognised already
  };
  struct Recording {
    std::deque<Waiting> jobs;
    bool running = false;
  };

  void runRecording(const Ctx& ctx, const std::string& recording_id);
  std::optional<Waiting> next(const std::string& recording_id);
  void requeueFront(const std::string& recording_id, Waiting w);
  void complete(const TranscriptJob& job, const Error& outcome);

  std::shared_ptr<TranscriptASR> runner_;
  Deliver deliver_;
  Tasks tasks_;  // the workers
  std::mutex mu_;
  std::map<std::string, Recording> recordings_;
};

}  // namespace tv::transcription
