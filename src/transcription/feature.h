// Local transcription of browser recordings: the engine's status and
// install routes under /browser-bridge/transcription, the daemon's engine
// (the installed environment, read afresh for every chunk) and the
// transcript queue with its delivery into live sessions through the prompt
// pump. The hub hands every stored chunk to queue().Enqueue and takes each
// chunk's outcome through queue().report (both set by the composition root).
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/tasks.h"
#include "http/feature.h"
#include "http/request.h"
#include "session/pump.h"
#include "transcription/install.h"
#include "transcription/queue.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Registry;
}

namespace tv::transcription {

// The daemon's engine: Discover for the home, the runner script, then one
// recognition under the 300-second limit.
class InstalledTranscriptASR final : public TranscriptASR {
 public:
  explicit InstalledTranscriptASR(std::string home) : home_(std::move(home)) {}
  Result<RunnerResult> Transcribe(const Ctx& ctx, const std::string& audio) override;

 private:
  std::string home_;
};

struct TranscriptionDeps {
  std::string dir;  // the home folder
  std::shared_ptr<Logger> log;
  Ctx base_ctx;  // the daemon's lifetime: installs, workers and turns end with it
  store::Store* store = nullptr;
  std::shared_ptr<session::Registry> registry;
};

class TranscriptionFeature final : public http::Feature {
 public:
  explicit TranscriptionFeature(TranscriptionDeps deps);
  ~TranscriptionFeature() override;

  std::string_view name() const override { return "transcription"; }
  Error routes(http::Routes& routes) override;
  // Ends the workers, then the installs and turn tasks.
  void stop() override;

  TranscriptQueue& queue() { return *queue_; }
  // Whether the engine is ready now.
  bool ready() const;

  void handleBrowserBridgeASRStatus(http::ResponseWriter& w, http::Request& r);
  void handleBrowserBridgeASRInstall(http::ResponseWriter& w, http::Request& r);

  // Types `prompt` into the live session `sid` as a turn of its own and
  // returns once it is typed; the end of that turn is awaited by a task.
  // errTranscriptDestinationBusy while the session's turn is taken or it
  // waits for its user; "session <sid>: session is not live" when it is gone.
  Error deliverTranscript(const Ctx& ctx, const std::string& sid, const std::string& prompt);

 private:
  TranscriptionDeps deps_;
  std::shared_ptr<Logger> log_;
  TranscriptionInstallState asr_install_;
  std::unique_ptr<session::PromptPump> pump_;  // over the registry, when set
  Tasks tasks_;                                // installs and transcript turns
  std::unique_ptr<TranscriptQueue> queue_;
};

}  // namespace tv::transcription
