// The server side of terminal attach (GET /sessions/{sid}/attach): a
// WebSocket that first replays the session's recent output, then carries
// every output chunk out (binary) and keystrokes (binary) and window sizes
// (text, {"cols":..,"rows":..}) in. A connection too slow for its output is
// told so (kAttachBehindNotice) and gets a fresh replay instead of holes. A line ending typed while the session is
// free opens a turn of its own, watched like a prompt so that the stored
// status follows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/exchange.h"
#include "platform/memtrim.h"
#include "session/live.h"
#include "store/sessions.h"

namespace tv::session {

inline constexpr std::size_t kAttachQueueChunks = 256;
inline constexpr std::size_t kAttachReadLimit = 32'768;  // larger input messages end the connection (close 1009)
inline constexpr auto kAttachSendLimit = std::chrono::seconds(10);
// The attaches that ended give the heap's free pages back once what they
// held (replays, output queued for them) comes to this much together.
inline constexpr std::size_t kAttachGiveBackBytes = 1u << 20;
inline constexpr int kResizeMinCols = 40, kResizeMaxCols = 500;
inline constexpr int kResizeMinRows = 10, kResizeMaxRows = 500;
inline constexpr std::string_view kAttachEndReason = "session ended";
// Sent (as output) before the fresh replay that follows output the connection
// fell too far behind to carry.
inline constexpr std::string_view kAttachBehindNotice = "\r\n\x1b[0m[tellvane: output fell behind; screen replayed]\r\n";

// What attach needs of the registry, the store and the frame.
struct AttachDeps {
  // The live session, else the refusal (404 / 409).
  std::function<Result<std::shared_ptr<Live>>(const std::string& sid)> liveSession;
  // The stored row: its status and exit code are put back when an attach
  // turn cannot be opened.
  std::function<Result<store::Session>(const std::string& sid)> storedSession;
  // Stores a status (never over a final row) and mirrors it on the session.
  std::function<Error(const std::string& sid, std::string_view status, std::optional<int64_t> exitCode)> setStatus;
  std::shared_ptr<Logger> logger;
  // Where the watch of an attach turn runs: it outlives the connection, not
  // the daemon.
  Tasks* tasks = nullptr;
  // Told what each attach held when it ends; null: the process's own, which
  // trims past kAttachGiveBackBytes.
  platform::GiveBackPast* give_back = nullptr;
};

// What one message from a viewer asks for. Text messages are window sizes;
// one that does not decode or names a size out of bounds is ignored.
struct AttachMessage {
  enum class Kind {
    kTooBig,  // over kAttachReadLimit: the connection ends (close 1009)
    kResize,  // cols and rows within the resize bounds
    kIgnore,  // a text message that is no valid size
    kInput,   // keystrokes for the session
  };
  Kind kind = Kind::kIgnore;
  int cols = 0, rows = 0;  // kResize only
};
AttachMessage readAttachMessage(const http::WsMessage& msg);

// Keystrokes that need nothing but writing (input without CR or LF), written
// as far as the terminal takes them without waiting: true when all of them
// were. Otherwise `msg` keeps what is left for writeAttachedInput. Never
// blocks: it runs on the thread that reads every WebSocket.
bool writeTypedNow(Live& live, http::WsMessage& msg);

// The whole connection; returns once it has been dropped. An error is the
// refusal before the upgrade.
Error handleAttach(http::Exchange& ex, const AttachDeps& deps);

// The tail behind ESC "[0m". A tail that lost the output's first bytes
// (`whole` false) is cut after its first line feed, so no partial line or cut
// escape shows; empty when nothing is left to show.
std::string replayFrame(std::string_view tail, bool whole);

// The handshake's origin check: a request without Origin (nullopt) passes;
// otherwise the Origin's host (and port) must equal the Host header, ASCII
// case aside.
bool attachOriginAllowed(std::optional<std::string_view> origin, std::string_view host);

// Keystrokes to the session. Bytes without CR or LF, or while the turn is
// taken, are only written. A line ending on a free session opens an attach
// turn: status "running", the bytes written, and a watch in deps.tasks that
// stores "idle" / "waiting-input" at the end of the turn and releases it (a
// daemon stopping leaves the status to the session's stop). A failed opening
// puts the stored status and exit code back.
Error writeAttachedInput(const std::shared_ptr<Live>& live, const std::string& sid, std::string_view bytes,
                         const AttachDeps& deps);

}  // namespace tv::session
