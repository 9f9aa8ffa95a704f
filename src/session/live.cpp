#include "session/live.h"

#include <thread>

#include "agent/screen.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/timer_seam.h"

namespace tv::session {

const Error ErrUpdateRestarting = Error::sentinel("TellVane đang khởi động lại để áp dụng bản cập nhật");
const Error ErrNotSignedIn = Error::sentinel("agent is not signed in");
const Error ErrStartupUnsettled = Error::sentinel("agent has not finished starting");
const Error ErrAtStartupDialog = Error::sentinel("session is at its agent's start-up dialog");
const Error ErrCredentialRetrying = Error::sentinel("agent's key is being refused");
const Error ErrFirstPromptAhead = Error::sentinel("the session's first prompt has not been typed");
const Error ErrInputHoldsText = Error::sentinel("ô nhập của agent đang có chữ chưa gửi");

Error notSignedIn(std::string_view agent, std::string_view note) {
  std::string text = fmt::format("agent {} is not signed in", quote(agent));
  if (!note.empty()) text += fmt::format(" ({})", note);
  text += " — sign it in, then start a new session";
  return Error::withCause(text, ErrNotSignedIn);
}

Error credentialRetrying(std::string_view agent, std::string_view note) {
  std::string text = fmt::format("agent {} has its key refused", quote(agent));
  if (!note.empty()) text += fmt::format(" ({})", note);
  text += " — it is still retrying; once it gives up, sign it in, then start a new session";
  return Error::withCause(text, ErrCredentialRetrying);
}

std::shared_ptr<Live> Live::Create(LiveParams params) { return std::shared_ptr<Live>(new Live(params)); }

Live::Live(LiveParams& p)
    : ID(std::move(p.id)),
      Project(std::move(p.project)),
      Profile(std::move(p.profile)),
      StopHookCapability(std::move(p.stopHookCapability)),
      launchGeneration(std::move(p.launchGeneration)),
      ControlPort(p.controlPort),
      pty_(std::move(p.pty)),
      logger_(p.logger ? std::move(p.logger) : Logger::discard()),
      hooks_(std::move(p.hooks)),
      claude_sid_(std::move(p.claudeSID)),
      safe_(p.safe) {}

Live::~Live() = default;

Error Live::startWaiter(Tasks& io) {
  return io.run("session waiter " + ID, [self = shared_from_this()](const Ctx&) { self->waiter(); });
}

Error Live::startReader(Tasks& io, std::unique_ptr<Transcript> transcript) {
  std::shared_ptr<Transcript> t(std::move(transcript));
  if (t) output_.lock()->transcript_end = t->end();
  return io.run("session reader " + ID, [self = shared_from_this(), t](const Ctx&) { self->reader(t); });
}

void Live::setTranscriptEnd(uint64_t end) { output_.lock()->transcript_end = end; }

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
  if (hooks_.earlyExit && !stopping()) hooks_.earlyExit(*this, matchTail);
  closeSubs();
  if (transcript) {
    if (Error e = transcript->close(); !e.ok()) logger_->warn("transcript close", {kv("sid", ID), kv("err", e)});
  }
  output_done_.set();
}

void Live::waiter() {
  auto code = pty_->Wait();
  // Reaped: the pid may be reused from here on, before the terminal closes.
  bool stopping = false;
  {
    auto t = turn_.lock();
    t->pty_closed = true;
    stopping = t->stopping;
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
  // Prompts in line behind the first prompt hear of the end.
  { std::lock_guard<std::mutex> g(line_mu_); }
  line_cv_.notify_all();
  if (Error e = closePTY(); !e.ok()) logger_->warn("close pty", {kv("sid", ID), kv("err", e)});
  logger_->info("session exited", {kv("sid", ID), kv("code", code ? static_cast<int64_t>(*code) : -1),
                                   kv("waitErr", code ? Error() : code.error())});
}

void Live::broadcast(std::string_view chunk, uint64_t transcriptEnd) {
  const auto now = Clock::now();
  auto out = output_.lock();
  out->transcript_end = transcriptEnd;
  out->broadcast_bytes += chunk.size();
  out->last_output = now;
  std::string& tail = out->tail;
  // The buffer is sized once: an idle session keeps its tail and a little
  // slack, never a doubled allocation.
  if (tail.capacity() < kTailBytes + kTailSlack + kReadBytes) tail.reserve(kTailBytes + kTailSlack + kReadBytes);
  tail.append(chunk);
  out->modes.feed(chunk);
  // Trimmed in steps of the slack so that small chunks do not each move 256 KiB.
  if (tail.size() > kTailBytes + kTailSlack) {
    tail.erase(0, tail.size() - kTailBytes);
    out->trimmed = true;
  }
  if (out->subs.empty()) return;
  Chunk shared = std::make_shared<const std::string>(chunk);
  for (auto& [id, q] : out->subs) (void)q->tryPush(shared);
}

void Live::closeSubs() {
  {
    auto out = output_.lock();
    out->closed = true;
    for (auto& [id, q] : out->subs) q->close();
    out->subs.clear();
  }
  claude_.closeClaudePrompt();
}

Subscription Live::subscribeLocked(Output& out, size_t capacity, ChunkQueue::Full full) {
  auto q = std::make_shared<ChunkQueue>(capacity, full);
  if (out.closed) {
    q->close();
    return {q, [] {}};
  }
  uint64_t id = out.next_sub++;
  out.subs.emplace(id, q);
  std::weak_ptr<Live> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return {q, [weak, id, once] {
            std::call_once(*once, [&] {
              auto self = weak.lock();
              if (!self) return;
              auto out = self->output_.lock();
              auto it = out->subs.find(id);
              if (it == out->subs.end()) return;
              it->second->close();
              out->subs.erase(it);
            });
          }};
}

Subscription Live::Subscribe(size_t capacity, ChunkQueue::Full full) {
  auto out = output_.lock();
  return subscribeLocked(*out, capacity, full);
}

TailSubscription Live::SubscribeWithTail(size_t capacity) {
  auto out = output_.lock();
  auto sub = subscribeLocked(*out, capacity);
  size_t keep = std::min(out->tail.size(), kTailBytes);
  bool whole = !out->trimmed && keep == out->tail.size();
  return {out->tail.substr(out->tail.size() - keep), whole, out->modes.replay(), std::move(sub.queue),
          std::move(sub.cancel)};
}

OffsetSubscription Live::SubscribeAtOffset(size_t capacity) {
  auto out = output_.lock();
  auto sub = subscribeLocked(*out, capacity);
  return {out->transcript_end, std::move(sub.queue), std::move(sub.cancel)};
}

std::string Live::tailCopy() const {
  auto out = output_.lock();
  size_t keep = std::min(out->tail.size(), kTailBytes);
  return out->tail.substr(out->tail.size() - keep);
}

std::optional<Clock::time_point> Live::lastOutput() const { return output_.lock()->last_output; }

std::string Live::outputSince(uint64_t& seen, size_t max) const {
  auto out = output_.lock();
  const uint64_t fresh = out->broadcast_bytes - std::min(seen, out->broadcast_bytes);
  seen = out->broadcast_bytes;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(fresh, std::min(max, out->tail.size())));
  return out->tail.substr(out->tail.size() - n);
}

std::string LiveWatch::since(uint64_t& seen, size_t max) { return live_.outputSince(seen, max); }

std::string LiveWatch::tail() {
  std::string t = live_.tailCopy();
  if (t.size() > Live::kMatchTailBytes) t.erase(0, t.size() - Live::kMatchTailBytes);
  return t;
}

Error Live::Write(std::string_view bytes) {
  if (Error e = pty_->Write(bytes, kWriteLimit); !e.ok()) return wrap(e, "pty write");
  return Error();
}

Result<size_t> Live::TryWriteUserInput(std::string_view bytes) {
  auto turn = turn_.lock();
  if (turn->restart_blocked) return fail(ErrUpdateRestarting);
  auto n = pty_->TryWrite(bytes);
  if (!n) return fail(wrap(n.error(), "pty write"));
  return *n;
}

Error Live::WriteUserInput(std::string_view bytes) {
  auto written = TryWriteUserInput(bytes);
  if (!written) return written.error();
  if (*written == bytes.size()) return Error();
  return Write(bytes.substr(*written));
}

Error Live::checkSignedIn() {
  std::string tail = tailCopy();
  return signedOutOn(lastBytesAtRune(tail, kMatchTailBytes));
}

std::string Live::screenNow(uint64_t& broadcast) const {
  auto out = output_.lock();
  broadcast = out->broadcast_bytes;
  return std::string(lastBytesAtRune(out->tail, kMatchTailBytes));
}

void Live::setStartupDialog(const agent::StartupDialog* dialog, uint64_t broadcast) {
  if (!dialog) return;
  auto out = output_.lock();
  out->startup_dialog = dialog->title;
  out->dialog_since = std::min(broadcast, out->broadcast_bytes);
}

std::string Live::startupDialog() const { return output_.lock()->startup_dialog; }

Error Live::checkStartupDialog() {
  std::string title, after;
  {
    auto out = output_.lock();
    if (out->startup_dialog.empty()) return Error();
    title = out->startup_dialog;
    const uint64_t since = std::min<uint64_t>(out->broadcast_bytes - out->dialog_since, out->tail.size());
    after = out->tail.substr(out->tail.size() - static_cast<size_t>(since));
  }
  // The agent has drawn its prompt since: someone answered the dialog in the
  // terminal. Nothing less counts (a redraw of the dialog's own choices, a
  // key that moved between them), since the next Enter would choose.
  if (Profile.ReadyScreenPattern && agent::matches(Profile.ReadyScreenPattern, agent::NormalizeForMatch(after))) {
    auto out = output_.lock();
    if (out->startup_dialog == title) out->startup_dialog.clear();
    return Error();
  }
  return Error::withCause(
      fmt::format("session {} stands at the start-up dialog {} of agent {}: nothing was typed, so as not to answer "
                  "it for you — answer it in the session's terminal (tellvane attach {}, or the portal's terminal), "
                  "then send the prompt again",
                  ID, quote(title), quote(Profile.Name), ID),
      ErrAtStartupDialog);
}

agent::InputBoxReading Live::inputBox() const {
  if (!Profile.Input.readable()) return {};
  const auto [cols, rows] = pty_->Size();
  return agent::InputBoxOn(tailCopy(), Profile, cols, rows);
}

Error Live::checkInputBox() const {
  if (!inputHoldsText()) return Error();
  return Error::withCause(
      fmt::format("session {}: ô nhập của agent {} đang có chữ chưa gửi — không gõ gì thêm, để khỏi gửi kèm chữ đó: "
                  "gửi hoặc xoá nó trong terminal của phiên (tellvane attach {}, hoặc terminal trên portal), rồi gửi "
                  "lại prompt",
                  ID, quote(Profile.Name), ID),
      ErrInputHoldsText);
}

Error Live::signedOutOn(std::string_view screen) {
  agent::CredentialVerdict v = agent::CredentialFailure(screen, Profile);
  if (!v.failed) return Error();
  // Not yet its last word: a later try may be answered.
  if (v.retrying) {
    // Nobody may type again once it has given up: its verdict is read then.
    if (hooks_.keyRetrying && !key_watch_.exchange(true)) hooks_.keyRetrying(*this);
    return credentialRetrying(Profile.Name, v.note);
  }
  if (hooks_.signedOut) hooks_.signedOut(*this, screen);
  return notSignedIn(Profile.Name, v.note);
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
  // The probe too: typed before the agent reads its terminal, it is lost
  // and its answer never comes.
  if (Error e = awaitStartup(background()); !e.ok()) return e;
  if (Error e = checkSignedIn(); !e.ok()) return e;
  if (Error e = checkStartupDialog(); !e.ok()) return e;
  // What a person typed there and did not send would go with the prompt
  // (or with the probe).
  if (Error e = awaitInputBoxFree(); !e.ok()) return e;
  agent::Writer writer = [this](std::string_view b) { return Write(b); };

  // An agent that marks its state has started taking input: no probe,
  // which it would show as a command it does not know.
  if (!prompt_ready_ && !Profile.StateMarkApp.empty() && agent::StateMarks(Profile.StateMarkApp).feed(tailCopy()))
    prompt_ready_ = true;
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
    if (!Profile.ReadyProbeClear.empty())
      if (Error e = Write(Profile.ReadyProbeClear); !e.ok()) return wrap(e, "clear startup probe");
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
    last_submit_.store(Clock::now());
    return Error();
  }
  Error sent = agent::Send(writer, text, Profile);
  if (sent.ok()) last_submit_.store(Clock::now());
  return sent;
}

Error Live::awaitInputBoxFree() const {
  // The daemon's own prompt, typed just before, stands in the box until the
  // agent has taken its Enter: no person's text, so it is waited out.
  const auto until = last_submit_.load() + kOwnPromptTaken;
  while (Clock::now() < until && inputHoldsText()) std::this_thread::sleep_for(kOwnPromptLook);
  return checkInputBox();
}

bool Live::TryAcquireTurn() {
  {
    auto turn = turn_.lock();
    if (turn->busy || turn->restart_blocked) return false;
    turn->busy = true;
  }
  return true;
}

void Live::endStartup() {
  turn_.lock()->starting = false;
  startup_done_.set();
}

bool Live::starting() const { return turn_.lock()->starting; }

Clock::duration Live::startupBound() {
  static const Clock::duration bound = timerSeam("STARTUP_SETTLE", Clock::duration(std::chrono::seconds(60)));
  return bound;
}

Error Live::awaitStartup(const Ctx& ctx) const {
  if (startup_done_.isSet()) return Error();
  // The watch gives up at the first quiet after its bound: a prompt that
  // came at once outwaits that, and is typed then.
  const Clock::duration bound = startup_bound_.load() + kStartupQuiet;
  const auto since = Clock::now();
  // A start-up the watch gave up at its bound was judged by quiet then: the
  // prompt that waited for it is typed, as one sent later would be.
  if (startup_done_.waitFor(ctx, bound)) return Error();
  if (ctx->done()) return ctx->err();
  // This prompt's own wait, whenever it came.
  const Clock::duration waited = Clock::now() - since;
  // To a tenth of a second: the bound reads as it was set.
  const auto tenths = std::chrono::round<std::chrono::duration<int64_t, std::deci>>(waited);
  return Error::withCause(
      fmt::format("agent {} has not finished starting after {}: nothing was typed — try again once it shows its prompt",
                  quote(Profile.Name), goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(tenths))),
      ErrStartupUnsettled);
}

void Live::holdFirstPrompt() {
  std::lock_guard<std::mutex> g(line_mu_);
  line_.first = FirstPrompt::kHeld;
}

void Live::takeFirstPrompt() {
  std::lock_guard<std::mutex> g(line_mu_);
  if (line_.first == FirstPrompt::kHeld) line_.first = FirstPrompt::kTaken;
}

void Live::releaseFirstPrompt() {
  {
    std::lock_guard<std::mutex> g(line_mu_);
    line_.first = FirstPrompt::kNone;
  }
  line_cv_.notify_all();
}

bool Live::firstPromptHeld() const {
  std::lock_guard<std::mutex> g(line_mu_);
  return line_.first == FirstPrompt::kHeld;
}

Live::PromptTicket& Live::PromptTicket::operator=(PromptTicket&& o) noexcept {
  if (this != &o) {
    release();
    live_ = std::exchange(o.live_, nullptr);
    place_ = o.place_;
  }
  return *this;
}

void Live::PromptTicket::release() {
  if (Live* live = std::exchange(live_, nullptr)) live->leaveLine(place_);
}

void Live::leaveLine(uint64_t place) {
  {
    std::lock_guard<std::mutex> g(line_mu_);
    std::erase(line_.waiting, place);
  }
  line_cv_.notify_all();
}

Live::PromptTicket Live::joinLine() {
  std::lock_guard<std::mutex> g(line_mu_);
  if (line_.first == FirstPrompt::kNone && line_.waiting.empty()) return PromptTicket();
  const uint64_t place = line_.next++;
  line_.waiting.push_back(place);
  return PromptTicket(this, place);
}

Error Live::awaitFirstPrompt(const Ctx& ctx, PromptTicket& place) {
  if (place.live_ != this) return Error();
  std::unique_lock<std::mutex> lk(line_mu_);
  auto ours = [&] { return line_.first == FirstPrompt::kNone && line_.waiting.front() == place.place_; };
  Error e = waitUntil(ctx, lk, line_cv_, [&] { return ours() || exited_.isSet(); });
  if (e.ok() && ours()) return Error();
  lk.unlock();
  place.release();
  return e.ok() ? ErrFirstPromptAhead : e;
}

void Live::ReleaseTurn() { turn_.lock()->busy = false; }
bool Live::busy() const { return turn_.lock()->busy; }
void Live::setActivity(std::string status) { turn_.lock()->activity = std::move(status); }
std::string Live::activity() const { return turn_.lock()->activity; }
void Live::setRestartBlocked(bool blocked) { turn_.lock()->restart_blocked = blocked; }
bool Live::restartBlocked() const { return turn_.lock()->restart_blocked; }
void Live::markStopping() { turn_.lock()->stopping = true; }
void Live::clearStopping() { turn_.lock()->stopping = false; }
bool Live::stopping() const { return turn_.lock()->stopping; }

Error Live::closePTY() {
  turn_.lock()->pty_closed = true;
  return pty_->Close();
}

bool Live::ptyGone() const { return turn_.lock()->pty_closed; }

std::string Live::claudeSessionID() const {
  return *claude_sid_.read();
}

std::string Live::adoptClaudeSession(std::string id) {
  std::swap(*claude_sid_.lock(), id);
  return id;
}

InjectionPlan Live::planInjection(const PromptInjection& inj, std::string_view prompt) {
  return inject_.lock()->plan(inj, prompt);
}

void Live::commitInjection(const InjectionPlan& plan) { inject_.lock()->commit(plan); }

void Live::setFacebookGroupPostsGuard(bool on) { *bridge_guard_.lock() = on; }

bool Live::facebookGroupPostsGuard() const { return *bridge_guard_.lock(); }

}  // namespace tv::session
