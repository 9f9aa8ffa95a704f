// The daemon's side of the browser bridge: the pairing with one extension,
// the one live link, the commands waiting for their answers, browser
// recordings on disk and the bookkeeping of transcript audio chunks. One hub
// per daemon, kept for its whole life. Every web feature reaches the browser
// through Invoke alone.
//
// Locking: mu_ guards every field. It is never held while a command is sent
// or awaited; a replaced connection's close runs under it. Chunk files are
// written under it; the chunk callback runs after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/timefmt.h"

namespace tv::browser {

// The file and folder names under the home folder.
inline constexpr std::string_view kPairFileName = "browser-bridge-pair.json";
inline constexpr std::string_view kRecordingsDirName = "browser-recordings";
inline constexpr std::string_view kTranscriptsDirName = "browser-transcripts";

// "browser bridge is disconnected": a paused bridge, no usable link, a failed
// send, or a command failed by a pause or revoke.
extern const Error ErrBridgeDisconnected;

// Limits of the transcript bookkeeping.
inline constexpr int64_t kTranscriptQueueLimit = 120;

// 32 random bytes as unpadded URL-safe base64 (43 characters).
Result<std::string> newBridgeToken(const RandomSource& source = secureRandom);
// SHA-256 of the token as unpadded standard base64 (43 characters).
std::string hashBridgeToken(std::string_view token);
// Whether `presented` hashes to `stored`, compared in constant time.
bool sameBridgeTokenHash(std::string_view stored, std::string_view presented);

// One command on the link. `args` is raw JSON text ("" for none).
struct BridgeCommand {
  std::string id;
  std::string action;
  std::string args;
};

// An action's answer: `data` raw JSON as the extension sent it ("" when
// none), `err` its error text ("" on success).
struct BridgeResult {
  std::string data;
  std::string err;
};

// What Invoke gives: the result, and an error (the result's own text, the
// bridge's, or the caller's context's).
struct BridgeReply {
  BridgeResult result;
  Error error;
};

// One link as the hub sees it. `send` and `close` are empty on a
// placeholder (a pairing whose socket is not up yet). `closed` is guarded by
// the hub's lock.
struct BridgeConnection {
  bool closed = false;
  std::function<void()> close;
  std::function<Error(const BridgeCommand&)> send;
};
using BridgeConnectionPtr = std::shared_ptr<BridgeConnection>;

// The one-time pairing grant, in memory only.
struct BridgeGrant {
  std::string token;
  std::string origin;
  Time expires_at;
  bool used = false;
};

// The pairing, also the pairing file's content; an empty origin means none.
struct BridgePair {
  std::string origin;
  std::string token_hash;
};

// A pairing that succeeded: the clear bridge token, sent once.
struct BridgePairing {
  std::string token;
  std::string origin;
};

// The state the routes and the tools read. `detail` is "paused",
// "connected", "waiting for extension" or "not paired".
struct BridgeStatus {
  bool connected = false;
  bool paused = false;
  bool paired = false;
  std::string detail;
};

struct BridgeTranscriptStatus {
  std::string recording_id;
  std::string session_id;
  int64_t next_sequence = 0;
  int64_t queued = 0;
  int64_t failed = 0;
  std::string last_error;
};

// One stored transcript chunk handed to the transcript queue.
struct TranscriptJob {
  std::string recording_id;
  std::string session_id;
  std::string path;
  int64_t sequence = 0;
};

// The one operation every web tool reaches the browser through. No time-out
// of its own: the caller bounds it with its context.
using BridgeInvoke = std::function<BridgeReply(const Ctx&, std::string_view action, std::string_view args)>;

class BridgeHub {
 public:
  using Now = std::function<Time()>;

  // `dir` is the home folder; `now` the clock of grants and enrolment
  // windows (the current time when empty). Loads the pairing file.
  explicit BridgeHub(std::string dir, Now now = {});
  BridgeHub(const BridgeHub&) = delete;
  BridgeHub& operator=(const BridgeHub&) = delete;

  const std::string& directory() const { return dir_; }

  // A fresh grant for `origin`, replacing any earlier one; a copy of it.
  Result<BridgeGrant> NewPairGrant(std::string_view origin, std::chrono::nanoseconds ttl);
  // Opens (or moves the end of) the enrolment window; its end.
  Time OpenEnrollment(std::chrono::nanoseconds ttl);
  // Redeems the grant presented by `origin`.
  Result<BridgePairing> Pair(std::string_view grant_token, std::string_view origin);
  // Pairs whatever extension presents itself during the open window (one
  // per window).
  Result<BridgePairing> Enroll(std::string_view origin);
  // Accepts the paired extension's stored token.
  Error Reconnect(std::string_view origin, std::string_view token);

  // Installs `conn`, closing the one before; pending commands wait on.
  void attachConnection(const BridgeConnectionPtr& conn);
  // Clears the connection only while it is still `conn`; pending commands
  // wait on for the next link.
  void detachConnection(const BridgeConnectionPtr& conn);

  // Sends one command and waits for its result or the end of `ctx`.
  BridgeReply Invoke(const Ctx& ctx, std::string_view action, std::string_view args);
  // Hands a result to its waiting command; false when none waits.
  bool resolveResult(const std::string& id, std::string data, std::string err);

  BridgeStatus Status();
  // Closes the link and fails every waiting command, leaving pairing and
  // pause as they are: the daemon's shutdown.
  void Disconnect();
  // Sets the operator's pause; pausing closes the link and fails every
  // waiting command. The state after the change.
  BridgeStatus Pause(bool paused);
  // Forgets the pairing (and the file), closes the link, fails waiting
  // commands. The file deletion's error, after memory is cleared.
  Error Revoke();

  // Appends a media chunk to the recording's file (opened and closed per
  // chunk); the first chunk's type names the file's extension.
  Error AppendRecordingChunk(std::string_view id, std::string_view mime, std::string_view data);
  // The recording's path; it is no longer open afterwards.
  Result<std::string> FinalizeRecording(std::string_view id);

  Error RegisterTranscript(std::string_view recording_id, std::string_view session_id);
  // Stores one chunk exclusively under its sequence; its path.
  Result<std::string> AppendTranscriptChunk(std::string_view recording_id, int64_t sequence, std::string_view mime,
                                            std::string_view data);
  BridgeTranscriptStatus TranscriptStatus(std::string_view recording_id);
  // The transcript queue's report on one chunk: `failure` is its failure
  // text, "" on success.
  void CompleteTranscriptChunk(std::string_view recording_id, const Error& outcome);

  // Called with each stored chunk, outside the lock. Set before serving.
  std::function<void(const TranscriptJob&)> onTranscriptChunk;

 private:
  struct Slot;
  struct Transcript {
    std::string session_id;
    int64_t next_sequence = 0;
    std::string directory;
    int64_t queued = 0;
    int64_t failed = 0;
    std::string last_error;
  };

  Time now() const { return now_ ? now_() : Time::now(); }
  void loadPair();
  Error savePairLocked();
  Error deletePairLocked();
  Result<BridgePairing> pairLocked(std::string_view origin);
  void replaceConnectionLocked(BridgeConnectionPtr conn);
  BridgeStatus statusLocked() const;
  void cancelPending(const std::string& id);

  const std::string dir_;
  const Now now_;
  std::mutex mu_;
  std::optional<BridgeGrant> grant_;
  Time enroll_until_;  // zero: no window
  BridgePair pair_;
  BridgeConnectionPtr conn_;
  bool paused_ = false;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  std::map<std::string, std::string, std::less<>> recordings_;  // id → file path
  std::map<std::string, Transcript, std::less<>> transcripts_;
};

// The transcript queue's failure text for a chunk: "session đích không còn
// hoạt động" when the destination session is gone, else the error's text.
std::string transcriptFailureText(const Error& e);

// Writes `data` to `path` through a temporary file "<prefix><random>" in the
// same folder with `mode`, renamed over it; the temporary file never stays.
Error writeFileVia(const std::string& path, std::string_view prefix, std::string_view data, mode_t mode);

}  // namespace tv::browser
