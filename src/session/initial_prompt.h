// The initial prompt of a spawn, delivered by a background task once the
// agent has settled as one ordinary turn of the session; and the control
// server through which an OpenCode session (ControlPort > 0) is prompted
// instead of typing into its terminal. The control server is a peer: its
// listening socket must belong to a process of the session before any text
// is sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "session/first_prompt_book.h"
#include "session/registry.h"

namespace tv::session {

inline constexpr std::string_view kControlProbe = "tellvaneprobe";
inline constexpr int kControlRounds = 12;

// A free TCP port on 127.0.0.1 at this moment ("xin cổng trống: %w",
// "nhả cổng %d: %w"); nothing reserves it afterwards.
Result<int> freePort();

// The agent's control server on 127.0.0.1:port; every request is limited to 5 s.
class ControlClient {
 public:
  explicit ControlClient(int port) : port_(port) {}
  std::string url(std::string_view path) const;
  // A POST of {"text": ...} (or "{}" without text); only 200 succeeds.
  Error post(const Ctx& ctx, std::string_view path, const std::optional<std::string>& text = std::nullopt) const;
  // GET /doc until it answers 200, for up to `limit`, 300 ms apart.
  Error waitReady(const Ctx& ctx, Clock::duration limit = std::chrono::seconds(90)) const;
  int port() const { return port_; }

 private:
  int port_;
};

// Whether `text` (normalised for matching) shows up in the output from
// `queue` within `limit`; a closed queue or the limit answer false.
Result<bool> waitForScreen(const Ctx& ctx, ChunkQueue& queue, std::string_view text, Clock::duration limit);

// Fails unless something listens on 127.0.0.1:port and every such listener
// is a socket held open by `root` or one of its descendants.
Error checkControlPortPeer(int port, pid_t root, std::string_view sid);

// Hands the prompt to the session's control server: ready wait, peer check,
// then up to 12 rounds of probe, and clear / append / submit once the probe
// shows. Takes no turn and stores no status.
Error deliverViaControlPort(const Ctx& ctx, Live& live, int port, std::string_view prompt);

// What the spawn's answer says of a first prompt it took: when it is typed.
std::string firstPromptWaitingNote();

// The whole delivery, under `ctx`: the session must be live; once its
// start-up has ended (at most 120 s), the prompt is held while the agent
// stands at a start-up dialog (its row says so) and typed as a turn of the
// prompt pump (pump.h) once the dialog has been answered in the terminal and
// the turn is free; through the agent's control server when it has one. A
// question on screen that is no start-up dialog, or the session's end, gives
// it up with their error. Prompts sent after the spawn wait for it
// (Live::awaitFirstPrompt) until it has been typed or given up.
Error deliverInitialPromptErr(const Ctx& ctx, Registry& reg, const std::string& sid, const std::string& text,
                              std::shared_ptr<Logger> logger = nullptr);

// Holds the session's first prompt and runs the delivery as one of `tasks`
// (their context ends it); where it stands is on the session's row with its
// words (the registry's firstPrompts, kept in the store): sent, or lost with
// why in the portal's words, and the log says so (WARN "không gửi được lượt
// đầu" when lost). A delivery ended by the end of `tasks` (the daemon
// stopping) is no loss: the prompt stays held in the store.
void deliverInitialPrompt(Tasks& tasks, std::shared_ptr<Registry> reg, std::string sid, std::string text,
                          std::shared_ptr<Logger> logger);

// After a daemon restart has launched the session again: a first prompt the
// store holds for it, still to be typed, is held again and delivered as at
// the spawn. Nothing when it has none.
void resumeFirstPrompt(Tasks& tasks, std::shared_ptr<Registry> reg, const std::string& sid,
                       std::shared_ptr<Logger> logger);

// Once the restart's sessions have been launched again: a first prompt still
// to be typed for a session that is not live will never be; it is lost, its
// words kept for the person.
void settleStrandedFirstPrompts(Registry& reg, std::shared_ptr<Logger> logger);

}  // namespace tv::session
