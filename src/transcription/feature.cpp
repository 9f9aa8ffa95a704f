/*
 * Answers the status and install requests for local speech recognition and types transcripts into
 * live sessions. The queue's workers call the engine for a chunk and then deliverTranscript, which
 * starts a turn task and waits only until the prompt is typed. Installs and turn tasks share one
 * task group, and its context is also the parent of the queue. A session's turn, once acquired, is
 * given back on each way out, by the delivery itself or by the turn task.
 */
#include "transcription/feature.h"

#include <sys/stat.h>

#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "http/routes.h"
#include "session/registry.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::transcription {

Result<RunnerResult> InstalledTranscriptASR::Transcribe(const Ctx& ctx, const std::string& audio) {
  // Looked up again for each chunk, so a finished install counts from the next chunk on; an engine
  // that is not ready fails with the operator's sentence.
  Discovery d = Discover(home_);
  if (!d.ready) return fail(Error(d.detail));
  const std::string script = RunnerScriptPath(home_);
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Error("local transcription engine is not installed completely"));
  return NewPythonRunner(d.python, script, d.model_dir, kRecognitionLimit).Transcribe(ctx, audio);
}

TranscriptionFeature::TranscriptionFeature(TranscriptionDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      tasks_(deps_.base_ctx ? deps_.base_ctx : background()) {
  // Made in the body because it needs the context of tasks_; without a registry it stays null and
  // deliveries end as a gone session.
  if (deps_.registry) pump_ = std::make_unique<session::PromptPump>(*deps_.registry, log_, tasks_.ctx());
  queue_ = std::make_unique<TranscriptQueue>(
      std::make_shared<InstalledTranscriptASR>(deps_.dir),
      [this](const Ctx& ctx, const std::string& sid, const std::string& prompt) {
        return deliverTranscript(ctx, sid, prompt);
      },
      tasks_.ctx());
}

TranscriptionFeature::~TranscriptionFeature() { stop(); }

void TranscriptionFeature::stop() {
  // Workers go first: a delivery under way starts its turn in tasks_ and waits for that task's
  // hand-over.
  queue_->stop();
  tasks_.stop();
}

bool TranscriptionFeature::ready() const { return Discover(deps_.dir).ready; }

Error TranscriptionFeature::routes(http::Routes& routes) {
  Error a = routes.addRaw("GET /browser-bridge/transcription", "handleBrowserBridgeASRStatus",
                          [this](http::ResponseWriter& w, http::Request& r) { handleBrowserBridgeASRStatus(w, r); });
  Error b = routes.addRaw("POST /browser-bridge/transcription/install", "handleBrowserBridgeASRInstall",
                          [this](http::ResponseWriter& w, http::Request& r) { handleBrowserBridgeASRInstall(w, r); });
  return Error::join({a, b});
}

void TranscriptionFeature::handleBrowserBridgeASRStatus(http::ResponseWriter& w, http::Request&) {
  Discovery d = Discover(deps_.dir);
  InstallSnapshot s = asr_install_.snapshot();
  nlohmann::ordered_json out{{"ready", d.ready}, {"detail", d.detail}, {"installing", s.running}};
  if (!s.last_error.empty()) out["last_error"] = s.last_error;
  http::writeCharsetJSON(w, 200, out);
}

void TranscriptionFeature::handleBrowserBridgeASRInstall(http::ResponseWriter& w, http::Request&) {
  // Claims the single install slot; from here on each path has to reach finish, or later requests
  // would keep getting 409.
  if (!asr_install_.begin()) {
    http::writePlainError(w, 409, "local transcription installation is already running");
    return;
  }
  Error started = tasks_.run("transcription install", [this](const Ctx& ctx) {
    Error e = runTranscriptionInstall(ctx, deps_.dir);
    if (!e.ok()) log_->warn("local transcription install", {kv("err", e)});
    asr_install_.finish(e);
  });
  if (!started.ok()) {
    // The task that would have called finish did not start.
    asr_install_.finish(started);
    http::writePlainError(w, 503, started.message());
    return;
  }
  http::writeCharsetJSON(w, 202, nlohmann::ordered_json{{"installing", true}});
}

namespace {

Error sessionGone(const std::string& sid) {
  return Error::withCause(fmt::format("session {}: {}", sid, session::ErrSessionNotLive.message()),
                          session::ErrSessionNotLive);
}

// The hand-over between a transcript's turn task and the worker that
// delivers it: the worker goes on once the prompt is typed, or with the
// turn's error when it ended before that.
struct TranscriptHandover {
  // Guards the three fields below; typed and ended can both be true, and error has a meaning only
  // once ended is set.
  std::mutex mu;
  std::condition_variable cv;
  bool typed = false;
  bool ended = false;
  Error error;
};

}  // namespace

Error TranscriptionFeature::deliverTranscript(const Ctx& ctx, const std::string& sid, const std::string& prompt) {
  std::shared_ptr<session::Live> live = deps_.registry ? deps_.registry->Get(sid) : nullptr;
  if (!pump_ || !deps_.store || !live) return sessionGone(sid);
  // The turn is taken before the row is read, so the early returns below have to release it.
  if (!live->TryAcquireTurn()) return errTranscriptDestinationBusy;
  auto row = store::Sessions(*deps_.store).Session(sid);
  if (!row) {
    live->ReleaseTurn();
    return sessionGone(sid);
  }
  if (row->status == "waiting-input") {
    live->ReleaseTurn();
    return errTranscriptDestinationBusy;
  }
  // Shared because the task outlives this call: it goes on with the turn after the waiting worker
  // has left.
  auto handover = std::make_shared<TranscriptHandover>();
  // The turn task holds the session's turn until the agent's turn ends, so
  // nothing else is typed into the session meanwhile.
  Error started = tasks_.run("transcript turn " + sid, [this, live, sid, prompt, handover, ctx](const Ctx& tasks_ctx) {
    // The turn stops with whichever context ends first: it derives from the worker's, and the
    // callback passes on the end of the task's.
    auto [turn_ctx, cancel_turn] = withCancel(ctx);
    uint64_t cb = tasks_ctx->onCancel(cancel_turn);
    Error e = pump_->pumpPromptContextHeld(turn_ctx, *live, sid, prompt, [handover] {
      std::lock_guard g(handover->mu);
      handover->typed = true;
      handover->cv.notify_all();
    });
    tasks_ctx->removeCallback(cb);
    cancel_turn();
    // Released before ended is announced, so a worker woken by a failed turn does not find it
    // still held.
    live->ReleaseTurn();
    if (!e.ok()) log_->info("transcript turn ended", {kv("sid", sid), kv("err", e)});
    std::lock_guard g(handover->mu);
    handover->ended = true;
    handover->error = e;
    handover->cv.notify_all();
  });
  if (!started.ok()) {
    live->ReleaseTurn();
    return started;
  }
  std::unique_lock g(handover->mu);
  handover->cv.wait(g, [&] { return handover->typed || handover->ended; });
  // Typed wins even if the turn has failed since: that error is only logged, and the chunk counts
  // as delivered.
  if (handover->typed) return Error();
  return handover->error.ok() ? Error("transcript prompt was not typed") : handover->error;
}

}  // namespace tv::transcription
