// The initial prompt of a spawn, delivered once the agent has settled, and
// the control server through which an OpenCode session (ControlPort > 0) is
// prompted instead of typing into its terminal. The control server is a
// peer: its listening socket must belong to a process of the session before
// any text is sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "session/live.h"

namespace tv::store {
class Store;
}

namespace tv::session {

inline constexpr std::string_view kControlProbe = "tellvaneprobe";
inline constexpr int kControlRounds = 12;

// A free TCP port on 127.0.0.1 at this moment ("xin cổng trống: %w",
// "nhả cổng %d: %w").
Result<int> freePort();

// The agent's control server on 127.0.0.1:port; every request is limited to 5 s.
class ControlClient {
 public:
  explicit ControlClient(int port) : port_(port) {}
  std::string url(std::string_view path) const;
  // A POST of {"text": ...} (or "{}" without text); only 200 succeeds.
  Error post(const Ctx& ctx, std::string_view path, const std::optional<std::string>& text = std::nullopt) const;
  // GET /doc until it answers 200, for up to `limit` (90 s by default), 300 ms apart.
  Error waitReady(const Ctx& ctx, Clock::duration limit = std::chrono::seconds(90)) const;
  int port() const { return port_; }

 private:
  int port_;
};

// Whether `text` (normalised for matching) shows up in the output from
// `queue` within `limit`; a closed queue or the limit answer false.
Result<bool> waitForScreen(const Ctx& ctx, ChunkQueue& queue, std::string_view text, Clock::duration limit);

// The inodes of the LISTEN sockets that a connection to 127.0.0.1:port
// reaches, from a /proc/net/tcp (or tcp6, `v6`) table.
std::vector<uint64_t> loopbackListenerInodes(std::string_view table, int port, bool v6);
// Fails unless something listens on 127.0.0.1:port and every such listener
// is a socket held open by `root` or one of its descendants.
Error checkControlPortPeer(int port, pid_t root, std::string_view sid);

// Hands the prompt to the session's control server: ready wait, peer check,
// then up to 12 rounds of probe / clear / append / submit.
Error deliverViaControlPort(const Ctx& ctx, Live& live, int port, std::string_view prompt);

struct InitialPromptDeps {
  store::Store* store = nullptr;
  std::function<std::shared_ptr<Live>(const std::string& sid)> get;  // the registry's Get
  // Stores a status (never over a final row) and mirrors it on the session.
  std::function<Error(const std::string& sid, std::string_view status, std::optional<int64_t> exitCode)> setStatus;
  // One prompt as a turn of its own; empty: pumpPromptTurn.
  std::function<Error(const Ctx& ctx, const std::shared_ptr<Live>& live, const std::string& text)> pump;
  Ctx base;  // the daemon's lifetime; empty: background()
  std::shared_ptr<Logger> logger;
  Clock::duration settleLimit = std::chrono::seconds(120);
  Clock::duration settlePoll = std::chrono::milliseconds(200);
};

// Waits until the stored status is "idle"; a final status, "waiting-input"
// or the limit end the wait with an error.
Error waitSessionSettled(const Ctx& ctx, const InitialPromptDeps& deps, const std::string& sid);

// Takes the turn (failing at once with "session đang giữa một lượt khác"),
// stores "running", types the prompt, waits for the end of the turn (at most
// 30 minutes in all), stores "idle" or "waiting-input" and releases the turn.
Error pumpPromptTurn(const Ctx& ctx, const std::shared_ptr<Live>& live, const std::string& text,
                     const InitialPromptDeps& deps);

Error deliverInitialPromptErr(const Ctx& ctx, const InitialPromptDeps& deps, const std::string& sid,
                              const std::string& text);
// The spawn's background task: deliverInitialPromptErr under the daemon's
// lifetime; a failure is only logged ("không gửi được lượt đầu").
void deliverInitialPrompt(InitialPromptDeps deps, std::string sid, std::string text);

}  // namespace tv::session
