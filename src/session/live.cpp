#include "session/live.h"

#include <thread>

#include "agent/screen.h"
#include "base/text.h"

namespace tv::session {

const Error ErrUpdateRestarting = Error::sentinel("TellVane đang khởi động lại để áp dụng bản cập nhật");
const Error ErrNotSignedIn = Error::sentinel("agent is not signed in");

namespace {

Error notSignedIn(const agent::Profile& p, std::string_view note) {
  std::string text = fmt::format("agent {} is not signed in", quote(p.Name));
  if (!note.empty()) text += fmt::format(" ({})", note);
  text += " — sign it in, then start a new session";
  return Error::withCause(text, ErrNotSignedIn);
}

}  // namespace

std::shared_ptr<Live> Live::Create(LiveParams params) { return std::shared_ptr<Live>(new Live(params)); }

Live::Live(LiveParams& p)
    : ID(std::move(p.id)),
      Project(std::move(p.project)),
      Profile(std::move(p.profile)),
      StopHookCapability(std::move(p.stopHookCapability)),
      launchGeneration(std::move(p.launchGeneration)),
      ControlPort(p.controlPort),
      pty_(std::move(p.pty)),
      stop_startup_watch_(std::move(p.stopStartupWatch)),
      logger_(p.logger ? std::move(p.logger) : Logger::discard()),
      hooks_(std::move(p.hooks)),
      claude_sid_(std::move(p.claudeSID)) {}

Live::~Live() = default;

void Live::startWaiter() {
  std::thread([self = shared_from_this()] { self->waiter(); }).detach();
}

void Live::startReader(std::unique_ptr<Transcript> transcript) {
  std::shared_ptr<Transcript> t(std::move(transcript));
  if (t) {
    std::lock_guard<std::mutex> g(mu_);
    transcript_end_ = t->end();
  }
  std::thread([self = shared_from_this(), t] { self->reader(t); }).detach();
}

void Live::setTranscriptEnd(uint64_t end) {
  std::lock_guard<std::mutex> g(mu_);
  transcript_end_ = end;
}

void Live::reader(std::shared_ptr<Transcript> transcript) {
  std::string buf(kReadBytes, '\0');
  std::string matchTail;
  for (;;) {
    auto n = pty_->Read(buf.data(), buf.size());
    if (!n) break;
    std::string_view chunk(buf.data(), *n);
    // The chunk is in the file before any subscriber sees it, and broadcast
    // publishes the file's new end in the same hold that queues it: a
    // follower that lost chunks finds each of them in the transcript, below
    // the offset any later subscription reports. Failures are logged (paced)
    // by the transcript itself; output goes on.
    if (transcript) (void)transcript->write(chunk);
    agent::appendTail(matchTail, chunk, kMatchTailBytes);
    broadcast(chunk, transcript ? transcript->end() : 0);
  }
  if (hooks_.credentialVerdict) hooks_.credentialVerdict(*this, matchTail);
  if (hooks_.earlyExit && starting() && !stopping()) hooks_.earlyExit(*this, matchTail);
  closeSubs();
  if (transcript) {
    if (Error e = transcript->close(); !e.ok()) logger_->warn("transcript close", {kv("sid", ID), kv("err", e)});
  }
  output_done_.set();
}

void Live::waiter() {
  auto code = pty_->Wait();
  bool stopping;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping = stopping_;
  }
  // An agent that ended at once: its row gets the reason with its end.
  if (!stopping && starting()) (void)output_done_.waitFor(kEarlyExitOutputWait);
  std::string_view status = kStatusExited;
  std::optional<uint32_t> exitCode;
  if (!code) {
    status = stopping ? kStatusExited : kStatusFailed;
  } else if (!stopping) {
    exitCode = *code;
  }
  if (hooks_.recordEnd) hooks_.recordEnd(*this, status, exitCode);
  if (hooks_.deregister) hooks_.deregister(*this);
  exited_.set();
  if (Error e = closePTY(); !e.ok()) logger_->warn("close pty", {kv("sid", ID), kv("err", e)});
  logger_->info("session exited", {kv("sid", ID), kv("code", code ? static_cast<int64_t>(*code) : -1),
                                   kv("waitErr", code ? Error() : code.error())});
}

void Live::broadcast(std::string_view chunk, uint64_t transcriptEnd) {
  std::lock_guard<std::mutex> g(mu_);
  transcript_end_ = transcriptEnd;
  // The buffer is sized once: an idle session keeps its tail and a little
  // slack, never a doubled allocation.
  if (tail_.capacity() < kTailBytes + kTailSlack + kReadBytes) tail_.reserve(kTailBytes + kTailSlack + kReadBytes);
  tail_.append(chunk);
  modes_.feed(chunk);
  // Trimmed in steps of the slack so that small chunks do not each move 256 KiB.
  if (tail_.size() > kTailBytes + kTailSlack) tail_.erase(0, tail_.size() - kTailBytes);
  if (subs_.empty()) return;
  Chunk shared = std::make_shared<const std::string>(chunk);
  for (auto& [id, q] : subs_) (void)q->tryPush(shared);
}

void Live::closeSubs() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    for (auto& [id, q] : subs_) q->close();
    subs_.clear();
  }
  claude_.closeClaudePrompt();
}

Subscription Live::subscribeLocked(size_t capacity) {
  auto q = std::make_shared<ChunkQueue>(capacity);
  if (closed_) {
    q->close();
    return {q, [] {}};
  }
  uint64_t id = next_sub_++;
  subs_.emplace(id, q);
  std::weak_ptr<Live> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return {q, [weak, id, once] {
            std::call_once(*once, [&] {
              auto self = weak.lock();
              if (!self) return;
              std::lock_guard<std::mutex> g(self->mu_);
              auto it = self->subs_.find(id);
              if (it == self->subs_.end()) return;
              it->second->close();
              self->subs_.erase(it);
            });
          }};
}

Subscription Live::Subscribe(size_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  return subscribeLocked(capacity);
}

TailSubscription Live::SubscribeWithTail(size_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  auto sub = subscribeLocked(capacity);
  size_t keep = std::min(tail_.size(), kTailBytes);
  return {tail_.substr(tail_.size() - keep), modes_.replay(), std::move(sub.queue), std::move(sub.cancel)};
}

OffsetSubscription Live::SubscribeAtOffset(size_t capacity) {
  std::lock_guard<std::mutex> g(mu_);
  auto sub = subscribeLocked(capacity);
  return {transcript_end_, std::move(sub.queue), std::move(sub.cancel)};
}

std::string Live::tailCopy() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t keep = std::min(tail_.size(), kTailBytes);
  return tail_.substr(tail_.size() - keep);
}

Error Live::Write(std::string_view bytes) {
  if (Error e = pty_->Write(bytes, kWriteLimit); !e.ok()) return wrap(e, "pty write");
  return Error();
}

Error Live::WriteUserInput(std::string_view bytes) {
  size_t written = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (restart_blocked_) return ErrUpdateRestarting;
    auto n = pty_->TryWrite(bytes);
    if (!n) return wrap(n.error(), "pty write");
    written = *n;
  }
  if (written == bytes.size()) return Error();
  return Write(bytes.substr(written));
}

Error Live::checkSignedIn() {
  std::string tail = tailCopy();
  if (tail.size() > kMatchTailBytes) tail.erase(0, tail.size() - kMatchTailBytes);
  return signedOutOn(tail);
}

Error Live::signedOutOn(std::string_view screen) {
  agent::CredentialVerdict v = agent::CredentialFailure(screen, Profile);
  if (!v.failed) return Error();
  if (hooks_.signedOut) hooks_.signedOut(*this, screen);
  return notSignedIn(Profile, v.note);
}

Error Live::awaitOutputMatch(const Ctx& ctx, const agent::Pattern& pat, std::string_view what, ChunkQueue& q,
                              Clock::duration limit) {
  std::string buf;
  auto [wait, endWait] = withTimeout(ctx, limit);
  for (;;) {
    auto chunk = q.pop(wait);
    if (!chunk) {
      bool canceled = wait->done();
      endWait();
      if (canceled) {
        Error why = ctx->done() ? ctx->err() : ErrDeadlineExceeded;
        return wrap(why, "agent did not acknowledge {}", what);
      }
      return errorf("agent exited before acknowledging {}", what);
    }
    agent::appendTail(buf, **chunk, kMatchTailBytes);
    if (agent::matches(pat, agent::NormalizeForMatch(buf))) {
      endWait();
      return Error();
    }
    // A sign-in screen that comes up instead of the answer ends the wait:
    // the next keystroke would choose one of its options.
    if (Error e = signedOutOn(buf); !e.ok()) {
      endWait();
      return e;
    }
  }
}

Error Live::SubmitPrompt(std::string_view text) {
  std::lock_guard<std::mutex> wg(write_mu_);
  if (Error e = checkSignedIn(); !e.ok()) return e;
  agent::Writer writer = [this](std::string_view b) { return Write(b); };

  if (!prompt_ready_ && !Profile.ReadyProbe.empty() && Profile.ReadyPattern) {
    auto sub = Subscribe(256);
    Error err = agent::Send(writer, Profile.ReadyProbe, Profile);
    if (!err.ok()) {
      err = wrap(err, "submit startup probe");
    } else {
      err = awaitOutputMatch(background(), Profile.ReadyPattern, "its startup probe", *sub.queue, ack_timeout_);
    }
    sub.cancel();
    if (!err.ok()) return err;
    prompt_ready_ = true;
  }

  if (Profile.PasteAckPattern && Profile.PasteAckMinBytes > 0 &&
      text.size() >= static_cast<size_t>(Profile.PasteAckMinBytes)) {
    auto sub = Subscribe(256);
    Error err = Write(agent::EncodePrompt(text, Profile));
    if (!err.ok()) {
      err = wrap(err, "write prompt");
    } else {
      err = awaitOutputMatch(background(), Profile.PasteAckPattern, "its pasted prompt", *sub.queue, ack_timeout_);
    }
    sub.cancel();
    if (!err.ok()) return err;
    if (Error e = Write("\r"); !e.ok()) return wrap(e, "submit prompt");
    return Error();
  }
  return agent::Send(writer, text, Profile);
}

bool Live::TryAcquireTurn() {
  CancelFn stopWatch;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (busy_ || restart_blocked_) return false;
    busy_ = true;
    starting_ = false;
    stopWatch = stop_startup_watch_;
  }
  if (stopWatch) stopWatch();
  return true;
}

void Live::endStartup() {
  std::lock_guard<std::mutex> g(mu_);
  starting_ = false;
}

bool Live::starting() const {
  std::lock_guard<std::mutex> g(mu_);
  return starting_;
}

void Live::ReleaseTurn() {
  std::lock_guard<std::mutex> g(mu_);
  busy_ = false;
}

bool Live::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return busy_;
}

void Live::setActivity(std::string status) {
  std::lock_guard<std::mutex> g(mu_);
  activity_ = std::move(status);
}

std::string Live::activity() const {
  std::lock_guard<std::mutex> g(mu_);
  return activity_;
}

void Live::setRestartBlocked(bool blocked) {
  std::lock_guard<std::mutex> g(mu_);
  restart_blocked_ = blocked;
}

bool Live::restartBlocked() const {
  std::lock_guard<std::mutex> g(mu_);
  return restart_blocked_;
}

void Live::markStopping() {
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = true;
}

void Live::clearStopping() {
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = false;
}

bool Live::stopping() const {
  std::lock_guard<std::mutex> g(mu_);
  return stopping_;
}

Error Live::closePTY() {
  {
    std::lock_guard<std::mutex> g(mu_);
    pty_closed_ = true;
  }
  return pty_->Close();
}

bool Live::ptyGone() const {
  std::lock_guard<std::mutex> g(mu_);
  return pty_closed_;
}

std::string Live::claudeSessionID() const {
  return *claude_sid_.read();
}

std::string Live::adoptClaudeSession(std::string id) {
  std::swap(*claude_sid_.lock(), id);
  return id;
}

}  // namespace tv::session
