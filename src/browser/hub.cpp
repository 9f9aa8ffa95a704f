/*
 * Holds the bridge's state: the stored pairing, the current connection, the commands awaiting
 * results, and the bookkeeping of recordings and transcripts. Pair and Enroll issue a new token,
 * while Reconnect accepts the stored one. Invoke parks a slot under a random id, sends the command
 * and waits until resolveResult fills the slot, the connection is dropped or the context ends. The
 * mutex mu_ guards the shared state and is released before a command is sent or waited for and
 * before the transcript handler runs. A slot's own mutex may be taken while mu_ is held, but not
 * the other way round.
 */
#include "browser/hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/ownfile.h"
#include "base/text.h"
#include "ipc/codec.h"
#include "session/registry.h"

namespace tv::browser {

// A dropped connection reaches a waiting Invoke as this message's text, which Invoke turns back
// into this error.
const Error ErrBridgeDisconnected = Error::sentinel("browser bridge is disconnected");

namespace {

// Unpadded base64 of `bytes`, URL-safe when asked.
std::string base64Unpadded(std::string_view bytes, bool url_safe) {
  // 32 bytes encode to 44 characters ending in one '=', so tokens and hashes are 43 characters
  // long.
  std::string s = encodeBase64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (url_safe)
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// The id becomes a file or folder name, so dots and slashes are refused: "../x" fails at its first
// character. The unsigned char matters because isalnum is undefined for negative values.
bool validRecordingID(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

// Only the token's hash is stored; the token itself is handed out once, in the BridgePairing.
struct PairFile {
  std::string origin;
  std::string token_hash;
};

}  // namespace tv::browser

namespace tv::ipc {
// These names are the keys of the stored file. If one changes, loadPair no longer finds the field
// in an existing file and starts unpaired.
template <>
const RecordDesc& describe<browser::PairFile>() {
  static const RecordDesc d("BridgePair", {field<&browser::PairFile::origin>("origin"),
                                           field<&browser::PairFile::token_hash>("token_hash")});
  return d;
}
}  // namespace tv::ipc

namespace tv::browser {

Result<std::string> newBridgeToken(const RandomSource& source) {
  unsigned char buf[32];
  // A failing random source gives an error instead of a weaker token. Pairing grants and command
  // ids come from here too.
  if (Error e = source(buf, sizeof buf); !e.ok()) return fail(wrap(e, "browser bridge token entropy unavailable"));
  return base64Unpadded({reinterpret_cast<const char*>(buf), sizeof buf}, true);
}

std::string hashBridgeToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // Uses the standard alphabet, unlike the token. With the other one, a stored hash containing +
  // or / would no longer match.
  return base64Unpadded({reinterpret_cast<const char*>(digest), sizeof digest}, false);
}

bool sameBridgeTokenHash(std::string_view stored, std::string_view presented) {
  std::string got = hashBridgeToken(presented);
  // CRYPTO_memcmp needs equal lengths and takes the same time wherever the values differ. Since
  // every computed hash has the same length, this test depends only on the stored value.
  if (got.size() != stored.size()) return false;
  return CRYPTO_memcmp(got.data(), stored.data(), got.size()) == 0;
}

std::string transcriptFailureText(const Error& e) {
  if (e.is(session::ErrSessionNotLive)) return "session đích không còn hoạt động";
  return e.message();
}

// Replaces the file as a whole: a reader of path sees the old content or the new, not a partly
// written one. The temporary file sits in the same folder because rename cannot cross file
// systems.
Error writeFileVia(const std::string& path, std::string_view prefix, std::string_view data, mode_t mode) {
  auto slash = path.rfind('/');
  // "pair" gives the folder "."; "/pair" gives an empty one, to which the slash added below
  // restores the root.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  auto suffix = randomHex(8);
  if (!suffix) return suffix.error();
  std::string tmp = folder + "/" + std::string(prefix) + *suffix;
  // O_EXCL makes the open fail if the name already exists, even as a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return wrap(errnoError(errno), "create {}", tmp);
  Error e = writeAll(fd, data);
  // The umask may have reduced the mode given to open; this sets it exactly.
  if (e.ok() && ::fchmod(fd, mode) != 0) e = errnoError(errno);
  if (e.ok() && ::fsync(fd) != 0) e = errnoError(errno);
  // The descriptor is closed in every case, but a close error counts only if nothing failed
  // earlier.
  if (::close(fd) != 0 && e.ok()) e = errnoError(errno);
  if (e.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) e = errnoError(errno);
  if (!e.ok()) {
    ::unlink(tmp.c_str());
    return wrap(e, "write {}", path);
  }
  return Error();
}

// One waiting command's delivery: one value at most, never blocking.
struct BridgeHub::Slot {
  // Guards value. Invoke and the filling side share the slot's ownership, so it outlives an Invoke
  // that gives up while a result is being delivered.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<BridgeResult> value;
};

BridgeHub::BridgeHub(std::string dir, Now now) : dir_(std::move(dir)), now_(std::move(now)) { loadPair(); }

// Runs in the constructor, hence without the lock. A missing, undecodable or incomplete file
// simply means not paired.
void BridgeHub::loadPair() {
  std::string path = dir_ + "/" + std::string(kPairFileName);
  auto fd = openOwnFile(path, O_RDONLY);
  if (!fd) return;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    // Stops an oversized file soon after 64 KiB; what was read must still decode.
    if (n <= 0 || text.size() > 65536) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  PairFile f;
  if (!ipc::decodeTextInto(text, f).ok() || f.origin.empty() || f.token_hash.empty()) return;
  pair_ = {f.origin, f.token_hash};
}

Error BridgeHub::savePairLocked() {
  if (Error e = ensureDir(dir_, 0700); !e.ok()) return wrap(e, "create browser bridge directory");
  std::string text = ipc::encode(PairFile{pair_.origin, pair_.token_hash});
  return writeFileVia(dir_ + "/" + std::string(kPairFileName), ".browser-bridge-pair-", text, 0600);
}

Error BridgeHub::deletePairLocked() {
  std::string path = dir_ + "/" + std::string(kPairFileName);
  // A file that is already gone counts as deleted, so revoking without a pairing succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return wrap(errnoError(errno), "remove {}", path);
  return Error();
}

Result<BridgeGrant> BridgeHub::NewPairGrant(std::string_view origin, std::chrono::nanoseconds ttl) {
  auto token = newBridgeToken();
  if (!token) return fail(token.error());
  std::lock_guard<std::mutex> g(mu_);
  // Replaces any earlier grant, so only the newest token can pair.
  grant_ = BridgeGrant{std::move(*token), std::string(origin), now().add(ttl), false};
  return *grant_;
}

Time BridgeHub::OpenEnrollment(std::chrono::nanoseconds ttl) {
  std::lock_guard<std::mutex> g(mu_);
  enroll_until_ = now().add(ttl);
  return enroll_until_;
}

Result<BridgePairing> BridgeHub::Pair(std::string_view grant_token, std::string_view origin) {
  std::lock_guard<std::mutex> g(mu_);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both.
  // A missing, wrong or expired grant gives one and the same message.
  if (!grant_ || grant_token.empty() || grant_->token.size() != grant_token.size() ||
      CRYPTO_memcmp(grant_->token.data(), grant_token.data(), grant_token.size()) != 0 ||
      now() > grant_->expires_at)
    return fail(Error("browser bridge pairing grant is invalid"));
  if (paused_) return fail(Error("browser bridge is paused"));
  if (grant_->used) return fail(Error("browser bridge pairing grant already used"));
  if (origin != grant_->origin) return fail(Error("browser bridge pairing grant belongs to another extension"));
  // Spent only after the pause and origin tests, so those refusals leave it usable; a failure in
  // pairLocked does not give it back.
  grant_->used = true;
  return pairLocked(origin);
}

Result<BridgePairing> BridgeHub::Enroll(std::string_view origin) {
  std::lock_guard<std::mutex> g(mu_);
  if (paused_ || enroll_until_.isZero() || now() > enroll_until_)
    return fail(Error("browser bridge pairing grant is invalid"));
  // A zero time means closed, so one window admits one pairing. The origin is taken as given;
  // which origins may enrol is for the caller to settle.
  enroll_until_ = Time();
  return pairLocked(origin);
}

Result<BridgePairing> BridgeHub::pairLocked(std::string_view origin) {
  auto token = newBridgeToken();
  if (!token) return fail(token.error());
  pair_ = {std::string(origin), hashBridgeToken(*token)};
  if (Error e = savePairLocked(); !e.ok()) return fail(e);
  // Closes the previous link. Invoke refuses the new connection object for as long as it has no
  // send function.
  replaceConnectionLocked(std::make_shared<BridgeConnection>());
  return BridgePairing{std::move(*token), std::string(origin)};
}

Error BridgeHub::Reconnect(std::string_view origin, std::string_view token) {
  std::lock_guard<std::mutex> g(mu_);
  if (paused_) return Error("browser bridge is paused");
  // The empty test comes first because an unpaired hub's empty origin would equal an empty origin
  // from the caller. The token stays the same after a reconnect.
  if (pair_.origin.empty() || pair_.origin != origin || !sameBridgeTokenHash(pair_.token_hash, token))
    return Error("browser bridge is not paired");
  replaceConnectionLocked(std::make_shared<BridgeConnection>());
  return Error();
}

void BridgeHub::attachConnection(const BridgeConnectionPtr& conn) {
  std::lock_guard<std::mutex> g(mu_);
  replaceConnectionLocked(conn);
}

void BridgeHub::detachConnection(const BridgeConnectionPtr& conn) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the current connection is dropped, so the late cleanup of an old link cannot remove its
  // successor.
  if (conn_ == conn) conn_.reset();
}

void BridgeHub::replaceConnectionLocked(BridgeConnectionPtr conn) {
  if (conn_ && !conn_->closed) {
    // Marked first, so close runs once per connection. It runs under mu_, so it must not call back
    // into a hub method that locks.
    conn_->closed = true;
    if (conn_->close) conn_->close();
  }
  conn_ = std::move(conn);
  // With a successor, waiting commands stay: results are matched by id alone and may still come.
  // Without one, each waiter is woken with the disconnected text.
  if (conn_) return;
  for (auto& [id, slot] : pending_) {
    std::lock_guard<std::mutex> sg(slot->mu);
    slot->value = BridgeResult{"", ErrBridgeDisconnected.message()};
    slot->cv.notify_all();
  }
  pending_.clear();
}

BridgeReply BridgeHub::Invoke(const Ctx& ctx, std::string_view action, std::string_view args) {
  BridgeConnectionPtr conn;
  auto slot = std::make_shared<Slot>();
  BridgeCommand cmd{"", std::string(action), std::string(args)};
  {
    std::lock_guard<std::mutex> g(mu_);
    if (paused_ || !conn_ || conn_->closed || !conn_->send) return {{}, ErrBridgeDisconnected};
    auto id = newBridgeToken();
    if (!id) return {{}, id.error()};
    cmd.id = std::move(*id);
    // Registered before the send, so that even an immediate result finds its slot.
    pending_.emplace(cmd.id, slot);
    // This copy keeps the connection alive once the lock is released; sending under mu_ would hold
    // up resolveResult.
    conn = conn_;
  }
  if (Error e = conn->send(cmd); !e.ok()) {
    cancelPending(cmd.id);
    return {{}, ErrBridgeDisconnected};
  }
  std::unique_lock<std::mutex> lk(slot->mu);
  // The predicate also catches a result that arrived before the wait began.
  if (Error e = waitUntil(ctx, lk, slot->cv, [&] { return slot->value.has_value(); }); !e.ok()) {
    // cancelPending takes mu_, and replaceConnectionLocked locks mu_ before a slot; keeping the
    // slot locked here could deadlock.
    lk.unlock();
    cancelPending(cmd.id);
    return {{}, e};
  }
  BridgeReply out{std::move(*slot->value), Error()};
  if (!out.result.err.empty()) out.error = out.result.err == ErrBridgeDisconnected.message()
                                               ? ErrBridgeDisconnected
                                               : Error(out.result.err);
  return out;
}

bool BridgeHub::resolveResult(const std::string& id, std::string data, std::string err) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(id);
    // The id is unknown when the command was cancelled or has already been answered.
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    // Removed before the slot is filled, so a second result with this id finds nothing.
    pending_.erase(it);
  }
  std::lock_guard<std::mutex> sg(slot->mu);
  slot->value = BridgeResult{std::move(data), std::move(err)};
  slot->cv.notify_all();
  return true;
}

void BridgeHub::cancelPending(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  pending_.erase(id);
}

BridgeStatus BridgeHub::statusLocked() const {
  BridgeStatus s;
  s.connected = conn_ && !conn_->closed;
  s.paused = paused_;
  s.paired = !pair_.origin.empty();
  // Paused outranks connected, and connected outranks paired.
  s.detail = s.paused ? "paused" : s.connected ? "connected" : s.paired ? "waiting for extension" : "not paired";
  return s;
}

BridgeStatus BridgeHub::Status() {
  std::lock_guard<std::mutex> g(mu_);
  return statusLocked();
}

void BridgeHub::Disconnect() {
  std::lock_guard<std::mutex> g(mu_);
  replaceConnectionLocked(nullptr);
}

BridgeStatus BridgeHub::Pause(bool paused) {
  std::lock_guard<std::mutex> g(mu_);
  paused_ = paused;
  // Pausing drops the link but keeps the pairing; after the pause ends, the extension can
  // reconnect with its old token.
  if (paused) replaceConnectionLocked(nullptr);
  return statusLocked();
}

Error BridgeHub::Revoke() {
  std::lock_guard<std::mutex> g(mu_);
  // Memory is cleared before the file, so the running hub is unpaired even if the deletion fails
  // and is reported.
  grant_.reset();
  enroll_until_ = Time();
  pair_ = {};
  replaceConnectionLocked(nullptr);
  return deletePairLocked();
}

Error BridgeHub::AppendRecordingChunk(std::string_view id, std::string_view mime, std::string_view data) {
  if (!validRecordingID(id)) return Error("invalid browser recording id");
  if (data.empty()) return Error();
  std::lock_guard<std::mutex> g(mu_);
  auto it = recordings_.find(id);
  // The first chunk fixes the path: "audio/ogg" gives .ogg, anything else .webm. The mime of later
  // chunks is ignored.
  if (it == recordings_.end()) {
    std::string folder = dir_ + "/" + std::string(kRecordingsDirName);
    if (Error e = ensureDir(folder, 0700); !e.ok()) return wrap(e, "create browser recordings directory");
    std::string path = folder + "/" + std::string(id) + (mime == "audio/ogg" ? ".ogg" : ".webm");
    it = recordings_.emplace(std::string(id), std::move(path)).first;
  }
  // Opened per chunk: a recording nobody finalises holds no descriptor.
  auto fd = openNoFollow(it->second, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return wrap(fd.error(), "open browser recording");
  // mu_ is held through the write, so chunks do not interleave; they are appended in order of
  // arrival.
  Error e = writeAll(*fd, data);
  ::close(*fd);
  if (!e.ok()) return wrap(e, "write browser recording");
  return Error();
}

Result<std::string> BridgeHub::FinalizeRecording(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = recordings_.find(id);
  if (it == recordings_.end()) return fail(Error("browser recording was not found"));
  std::string path = std::move(it->second);
  // Only the entry goes; the file stays for the caller, and a second call finds no recording.
  recordings_.erase(it);
  return path;
}

Error BridgeHub::RegisterTranscript(std::string_view recording_id, std::string_view session_id) {
  if (!validRecordingID(recording_id)) return Error("invalid browser transcript recording id");
  if (session_id.empty() || session_id.size() > 256) return Error("invalid browser transcript session id");
  std::lock_guard<std::mutex> g(mu_);
  if (transcripts_.count(recording_id)) return Error("browser transcript recording is already registered");
  Transcript t;
  t.session_id = std::string(session_id);
  // Only the name is set here; the folder is made when the first chunk arrives.
  t.directory = dir_ + "/" + std::string(kTranscriptsDirName) + "/" + std::string(recording_id);
  transcripts_.emplace(std::string(recording_id), std::move(t));
  return Error();
}

Result<std::string> BridgeHub::AppendTranscriptChunk(std::string_view recording_id, int64_t sequence,
                                                     std::string_view mime, std::string_view data) {
  if (sequence < 0) return fail(Error("browser transcript sequence must not be negative"));
  if (mime != "audio/webm" && mime != "audio/webm;codecs=opus")
    return fail(Error("unsupported browser transcript media type"));
  if (data.empty()) return fail(Error("browser transcript chunk is empty"));
  TranscriptJob job;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = transcripts_.find(recording_id);
    if (it == transcripts_.end()) return fail(Error("browser transcript recording was not registered"));
    Transcript& t = it->second;
    // queued counts chunks not yet completed. A refusal leaves next_sequence alone, so the same
    // chunk can be sent again later.
    if (t.queued >= kTranscriptQueueLimit) return fail(Error("browser transcript queue is full"));
    if (sequence != t.next_sequence)
      return fail(errorf("browser transcript sequence {} is out of order; expected {}", sequence, t.next_sequence));
    if (Error e = ensureDir(dir_ + "/" + std::string(kTranscriptsDirName), 0700); !e.ok())
      return fail(wrap(e, "create browser transcript directory"));
    if (Error e = ensureDir(t.directory, 0700); !e.ok()) return fail(wrap(e, "create browser transcript directory"));
    // Sequence 7 becomes 000007.webm. O_EXCL below keeps an existing chunk from being overwritten.
    std::string path = t.directory + "/" + fmt::format("{:06d}.webm", sequence);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(wrap(errnoError(errno), "open browser transcript chunk"));
    if (Error e = writeAll(fd, data); !e.ok()) {
      ::close(fd);
      ::unlink(path.c_str());
      // The partial file has been removed by now; left behind, it would make O_EXCL refuse a retry
      // of this sequence.
      return fail(wrap(e, "write browser transcript chunk"));
    }
    if (::close(fd) != 0) return fail(wrap(errnoError(errno), "close browser transcript chunk"));
    // Counted only once the file is fully written and closed.
    ++t.next_sequence;
    ++t.queued;
    job = {std::string(recording_id), t.session_id, std::move(path), sequence};
  }
  // Called without mu_, so the handler may call CompleteTranscriptChunk directly.
  if (onTranscriptChunk) onTranscriptChunk(job);
  return job.path;
}

BridgeTranscriptStatus BridgeHub::TranscriptStatus(std::string_view recording_id) {
  std::lock_guard<std::mutex> g(mu_);
  BridgeTranscriptStatus s;
  s.recording_id = std::string(recording_id);
  auto it = transcripts_.find(recording_id);
  // An unknown recording is no error: the reply carries its id and otherwise the default values.
  if (it == transcripts_.end()) return s;
  const Transcript& t = it->second;
  s.session_id = t.session_id;
  s.next_sequence = t.next_sequence;
  s.queued = t.queued;
  s.failed = t.failed;
  s.last_error = t.last_error;
  return s;
}

void BridgeHub::CompleteTranscriptChunk(std::string_view recording_id, const Error& outcome) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = transcripts_.find(recording_id);
  if (it == transcripts_.end()) return;
  Transcript& t = it->second;
  // The test keeps a surplus completion from taking the count below zero.
  if (t.queued > 0) --t.queued;
  if (!outcome.ok()) {
    ++t.failed;
    t.last_error = transcriptFailureText(outcome);
  } else {
    // A success clears the last error but not the total: one failure followed by a success leaves
    // failed at 1 and last_error empty.
    t.last_error.clear();
  }
}

}  // namespace tv::browser
