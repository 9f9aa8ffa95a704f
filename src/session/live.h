// A live interactive session: the agent's terminal, its raw transcript, the
// recent output kept for attach replay, the subscribers that receive output
// as it comes, the turn (a busy flag every prompting path takes first), the
// last known activity, the stop flags, the serialised prompt typing and the
// agent's own conversation id.
//
// Locks, in the order they may be taken: the correlation's claudeMu, then
// write_mu_, then one of output_ and turn_ (never both), with claude_sid_
// innermost. The injection lock (prompt rules) and the bridge lock (the
// Facebook-group guard) are taken alone. No operation here takes the
// registry's lock while holding any of them.
//
// The reader and the waiter run as tasks of the owner's `Tasks`, which joins
// them; the owner ends the agent (kill and close) before it stops its tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/input_box.h"
#include "agent/profile.h"
#include "agent/terminal_modes.h"
#include "agent/turn.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "platform/pty.h"
#include "session/claude_prompt.h"
#include "session/prompt_rules.h"
#include "session/transcript.h"

namespace tv::session {

using agent::Chunk;
using agent::ChunkQueue;

// "TellVane đang khởi động lại để áp dụng bản cập nhật"
extern const Error ErrUpdateRestarting;
// "agent has not finished starting": its start-up did not settle within the
// bound, so nothing was typed.
extern const Error ErrStartupUnsettled;
// "agent is not signed in": the screen shows the agent's failed or missing
// sign-in, so nothing was typed and the session was ended.
extern const Error ErrNotSignedIn;
// The failure of a session whose agent is not signed in: which agent, the
// line its screen said it with (when there is one), what to do.
Error notSignedIn(std::string_view agent, std::string_view note);
// "agent's key is being refused": the screen shows the agent retrying a
// credential the model service refused. Nothing was typed (or the turn was
// answered so at once), and the session goes on: a later try may be
// answered; once the agent gives up, its screen says it is not signed in.
extern const Error ErrCredentialRetrying;
Error credentialRetrying(std::string_view agent, std::string_view note);

// "the session's first prompt has not been typed": a prompt that waits for
// the spawn's first prompt to go first, when the session ends before it.
extern const Error ErrFirstPromptAhead;

// "session is at its agent's start-up dialog": the agent shows a dialog
// before its first prompt that waits for a person's answer, so nothing was
// typed (the message names the dialog and says where to answer it).
extern const Error ErrAtStartupDialog;

// "ô nhập của agent đang có chữ chưa gửi": the agent's input box holds text
// typed in its terminal and not sent, which Enter would send with the
// prompt, so nothing was typed (the message says to send or clear it there).
extern const Error ErrInputHoldsText;

// Session statuses this module records.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusExited = "exited";
inline constexpr std::string_view kStatusFailed = "failed";

class Live;

// What the session needs of its owner (the registry). Each may be empty.
struct LiveHooks {
  // Record the end of the agent process: status "exited" or "failed", with
  // the exit code when there is one (store row and activity).
  std::function<void(Live&, std::string_view status, std::optional<uint32_t> exitCode)> recordEnd;
  // Remove this very Live from the table of live sessions.
  std::function<void(Live&)> deregister;
  // The last 4096 bytes of output once it has ended (credential verdict).
  std::function<void(Live&, std::string_view tail)> credentialVerdict;
  // The screen (its last 4096 bytes) shows a failed sign-in before anything
  // is typed: record the verdict and end the session.
  std::function<void(Live&, std::string_view tail)> signedOut;
  // A screen read before input or at a turn's end shows the agent retrying a
  // refused key: watch its output until it gives up (then the signedOut
  // verdict) or ends. Called by whoever types, never while a watch of the
  // session is on (Live::endKeyWatch).
  std::function<void(Live&)> keyRetrying;
  // The last 4096 bytes of output of an agent that ended on its own (not
  // stopped): why it ended, for its row. Not only during the start-up: an
  // agent that shows its prompt at once may quit at its first prompt.
  std::function<void(Live&, std::string_view tail)> earlyExit;
};

struct LiveParams {
  std::string id;
  std::string project;
  agent::Profile profile;
  std::string stopHookCapability;
  std::string launchGeneration;
  int controlPort = 0;
  std::unique_ptr<platform::Pty> pty;
  std::string claudeSID;
  bool safe = false;
  std::shared_ptr<Logger> logger;
  LiveHooks hooks;
};

struct Subscription {
  std::shared_ptr<ChunkQueue> queue;
  CancelFn cancel;  // acts once; closes the queue unless the output already did
};

struct TailSubscription {
  std::string tail;  // everything broadcast before the subscription (as far as the tail reaches)
  bool whole = false;  // the tail starts at the output's first byte (nothing was cut off)
  std::string modes;  // the terminal modes the agent has on (TerminalModes::replay)
  std::shared_ptr<ChunkQueue> queue;
  CancelFn cancel;
};

struct OffsetSubscription {
  uint64_t offset = 0;  // transcript bytes written before the subscription
  std::shared_ptr<ChunkQueue> queue;
  CancelFn cancel;
};

class Live : public std::enable_shared_from_this<Live> {
 public:
  static constexpr size_t kTailBytes = 262'144;
  static constexpr size_t kTailSlack = 65'536;
  static constexpr size_t kReadBytes = 32'768;
  static constexpr size_t kMatchTailBytes = 4096;

  static std::shared_ptr<Live> Create(LiveParams params);
  ~Live();

  // Set once at creation.
  const std::string ID;
  const std::string Project;
  const agent::Profile Profile;
  const std::string StopHookCapability;
  const std::string launchGeneration;
  const int ControlPort;

  // The launch starts these once, in this order (see the registry), as
  // tasks of `io`; each holds the session until it returns. Fails only when
  // `io` has stopped.
  Error startWaiter(Tasks& io);
  Error startReader(Tasks& io, std::unique_ptr<Transcript> transcript);
  // The transcript's size before the reader starts (for SubscribeAtOffset
  // callers that come between the launch's registration and the reader).
  void setTranscriptEnd(uint64_t end);

  // Output. A DropOldest subscription keeps the newest chunks when it is
  // full (for a reader that looks only at the tail).
  Subscription Subscribe(size_t capacity, ChunkQueue::Full full = ChunkQueue::Full::DropNewest);
  TailSubscription SubscribeWithTail(size_t capacity);
  // A subscription together with the transcript's size at that moment: the
  // file up to the offset plus the queued chunks are the whole output, each
  // byte once. Every chunk is written to the transcript before it is queued,
  // so a subscriber whose queue overflowed (dropped() > 0) subscribes again
  // and reads the lost bytes from the file up to the new offset.
  OffsetSubscription SubscribeAtOffset(size_t capacity);
  std::string tailCopy() const;
  // The output broadcast after its first `seen` bytes, as far as the tail
  // reaches and at most its last `max` bytes; `seen` becomes the count so far.
  std::string outputSince(uint64_t& seen, size_t max) const;
  // When the newest output was broadcast; none before any.
  std::optional<Clock::time_point> lastOutput() const;

  // Input. Write takes no lock; each write is bounded by kWriteLimit and
  // fails with "pty write: ...".
  Error Write(std::string_view bytes);
  // Refused with ErrUpdateRestarting while a restart is pending. The refusal
  // test and the first bytes happen under the turn lock, which is never
  // held while waiting for a stalled agent to take its input.
  Error WriteUserInput(std::string_view bytes);
  // Its first part alone: what the terminal takes now, without waiting (the
  // number of bytes written; fewer than all when its buffer is full).
  Result<size_t> TryWriteUserInput(std::string_view bytes);
  // Types one prompt (ready probe, acknowledged paste or plain Send).
  // Holds write_mu_ throughout. Types nothing, and fails with ErrNotSignedIn,
  // when the screen shows a failed sign-in (checkSignedIn), also while it
  // waits for the probe's answer, with ErrAtStartupDialog while the agent
  // stands at a start-up dialog (checkStartupDialog), or with
  // ErrInputHoldsText while its input box holds text (checkInputBox). An
  // agent that has marked its state (Profile::StateMarkApp) is ready without
  // the probe: the probe is typed only before any mark has come.
  Error SubmitPrompt(std::string_view text);
  // The typing lock SubmitPrompt holds, for a prompt that goes through the
  // agent's control server instead, so the two never interleave.
  std::unique_lock<std::mutex> lockTyping() { return std::unique_lock<std::mutex>(write_mu_); }
  // Before input other than a person's keystrokes: when the output so far
  // matches every credential-failure pattern of the profile, hands the tail
  // to the signedOut hook and fails with ErrNotSignedIn (the message says
  // which agent and the failing line when there is one); while the agent
  // still retries a refused credential, fails with ErrCredentialRetrying and
  // leaves the session as it is.
  Error checkSignedIn();
  // The same over a screen of the caller's (a turn's own output).
  Error signedOutOn(std::string_view screen);
  // The watch the keyRetrying hook started is over: the next retry seen
  // starts another.
  void endKeyWatch() { key_watch_ = false; }

  // The agent's input box as the screen drawn by the output so far shows it,
  // at the terminal's present size (agent::InputBoxOn); kUnread where the
  // profile cannot read it or the screen shows none.
  agent::InputBoxReading inputBox() const;
  // The box holds text typed in the terminal and not sent: nothing may be
  // typed after it (a held first prompt waits while this holds).
  bool inputHoldsText() const { return inputBox().holdsText(); }
  // Fails with ErrInputHoldsText, having typed nothing, while it does.
  Error checkInputBox() const;

  // The start-up: on from the launch until the start-up watch has judged
  // the agent's first screen (settled, ended, or no watch at all). A turn
  // taken meanwhile does not end it: what is typed before the agent has
  // taken its terminal is lost, so typing waits for the end of the start-up.
  // The first call ends it, also when the watch gave up waiting for the
  // screen that takes input (its bound passed) and judged it by quiet.
  void endStartup();
  bool starting() const;
  // The last 4096 bytes of output (at most; from a character's start) and
  // how many bytes had been broadcast when they were read.
  std::string screenNow(uint64_t& broadcast) const;
  // The start-up watch found the agent at one of its start-up dialogs (none:
  // nothing to note), judged from the screen read when `broadcast` bytes had
  // come. The verdict holds until output that comes after those bytes shows
  // the agent's prompt (the profile's ReadyScreenPattern): the person has
  // answered the dialog in the terminal.
  void setStartupDialog(const agent::StartupDialog* dialog, uint64_t broadcast);
  // The title of the dialog the verdict names; "" when none holds.
  std::string startupDialog() const;
  // Every road that types into the session asks first (SubmitPrompt and
  // the control-port delivery do too): fails with ErrAtStartupDialog, having
  // typed nothing, while the verdict holds.
  Error checkStartupDialog();
  // Waits until the start-up has ended, at most the start-up bound and the
  // start-up's quiet (kStartupQuiet) from the call. Every road that types into the session goes through it
  // (SubmitPrompt itself does); a caller that reads the turn's output waits
  // before it subscribes, so the start-up screen is not taken for the reply.
  // A start-up the watch gave up at its bound ends the wait as any other
  // end does: the watch judged the screen by quiet. Fails, having typed
  // nothing, when this call's own bound passes first (ErrStartupUnsettled,
  // naming how long this call waited) or the context ends.
  Error awaitStartup(const Ctx& ctx) const;
  // The bound of awaitStartup, and of the start-up watch's wait for the
  // screen that takes input: 60 s (TELLVANE_TEST_STARTUP_SETTLE_MS); long
  // enough for an agent's first start on a fresh home, which may take 20 s
  // to draw its first screen.
  static Clock::duration startupBound();
  void setStartupBound(Clock::duration d) { startup_bound_.store(d); }
  Clock::duration startupLimit() const { return startup_bound_.load(); }

  // The spawn's first prompt: held from the spawn until it has been typed
  // or given up, so that no prompt sent after it goes first. Taken once its
  // turn has begun: from then on the turn keeps the others behind it.
  void holdFirstPrompt();
  void takeFirstPrompt();
  void releaseFirstPrompt();
  // Held and its turn not yet begun: a road that took the turn meanwhile
  // gives it back (the first prompt waits for the turn).
  bool firstPromptHeld() const;
  // A place in the line of the prompts that came while the first prompt was
  // held, in the order they came: its holder goes once the first prompt has
  // been typed or given up and every earlier place has been let go. Let go
  // once its prompt has been typed (or on its holder's way out); an empty
  // one holds no place.
  class PromptTicket {
   public:
    PromptTicket() = default;
    PromptTicket(PromptTicket&& o) noexcept : live_(std::exchange(o.live_, nullptr)), place_(o.place_) {}
    PromptTicket& operator=(PromptTicket&& o) noexcept;
    PromptTicket(const PromptTicket&) = delete;
    PromptTicket& operator=(const PromptTicket&) = delete;
    ~PromptTicket() { release(); }
    void release();

   private:
    friend class Live;
    PromptTicket(Live* live, uint64_t place) : live_(live), place_(place) {}
    Live* live_ = nullptr;
    uint64_t place_ = 0;
  };
  // A place in that line, taken as the prompt comes (before it waits for
  // the start-up): empty when there is no first prompt held and nobody in line.
  PromptTicket joinLine();
  // Waits until `place` is first in line (at once for an empty one); fails
  // with the context's error, or ErrFirstPromptAhead when the session ends
  // first, having left the line.
  Error awaitFirstPrompt(const Ctx& ctx, PromptTicket& place);

  // Turn and activity.
  bool TryAcquireTurn();
  void ReleaseTurn();
  bool busy() const;
  void setActivity(std::string status);
  std::string activity() const;
  void setRestartBlocked(bool blocked);
  bool restartBlocked() const;
  // The turn state, for the registry's update gates, which lock several
  // sessions in session id order and read or set it in one step.
  struct TurnState {
    bool busy = false;
    std::string activity = std::string(kStatusRunning);
    bool restart_blocked = false;
    bool stopping = false;
    bool starting = true;
    bool pty_closed = false;
  };
  using TurnLock = Guarded<TurnState>::Handle<TurnState>;
  TurnLock lockTurn() { return turn_.lock(); }

  // Stopping.
  void markStopping();
  void clearStopping();
  bool stopping() const;
  Error closePTY();
  // The agent's pid is no longer pinned to this session: it was reaped, or the
  // terminal was closed. A tree kill must not aim at it any more.
  bool ptyGone() const;
  pid_t Pid() const { return pty_->Pid(); }
  platform::Pty& pty() { return *pty_; }

  // Conversation id.
  std::string claudeSessionID() const;
  std::string adoptClaudeSession(std::string id);  // returns the previous id

  ClaudePrompt& claude() { return claude_; }

  // Prompt rules (in memory only; a relaunch starts with none). Each call
  // holds the injection lock for its whole work; commitInjection goes once
  // after the planned text was delivered, never when delivery failed.
  InjectionPlan planInjection(const PromptInjection& inj, std::string_view prompt);
  void commitInjection(const InjectionPlan& plan);

  // Whether the current prompt is a Facebook-group turn that must not fall
  // back to other browser tools (re-decided by every reported prompt).
  void setFacebookGroupPostsGuard(bool on);
  bool facebookGroupPostsGuard() const;

  // The session's safe flag as launched and as later set through the session
  // API (its stored row stays the source of the pre-tool decisions); lets
  // the pre-tool hook refuse a call it cannot check without the store.
  void setSafe(bool on) { safe_.store(on); }
  bool safe() const { return safe_.load(); }

  // Raised once by the waiter when the process has ended and the session
  // has left the registry.
  const Event& exited() const { return exited_; }
  // Raised once the reader has ended and closed the transcript.
  const Event& outputDone() const { return output_done_; }

  // Time limit of each acknowledgement wait of SubmitPrompt (20 s).
  void setAckTimeout(Clock::duration d) { ack_timeout_ = d; }

  static constexpr auto kWriteLimit = std::chrono::seconds(10);
  // How often the start-up watch looks for the screen that takes input.
  static constexpr auto kStartupLook = std::chrono::milliseconds(50);
  // The silence that settles a start-up (at most; the profile's own idle
  // threshold when shorter).
  static constexpr auto kStartupQuiet = std::chrono::milliseconds(1500);
  // How long the end of an agent that ended during its start-up watch waits
  // for its last output, so that its row shows why together with its end.
  static constexpr auto kEarlyExitOutputWait = std::chrono::seconds(2);
  // How long a prompt the daemon typed may stand in the agent's input box
  // before the agent takes its Enter (and how often that is looked at): a
  // prompt typed right after it waits that long before it counts as a
  // person's text.
  static constexpr auto kOwnPromptTaken = std::chrono::seconds(3);
  static constexpr auto kOwnPromptLook = std::chrono::milliseconds(25);

 private:
  explicit Live(LiveParams& p);
  void reader(std::shared_ptr<Transcript> transcript);
  void waiter();
  void broadcast(std::string_view chunk, uint64_t transcriptEnd);
  void closeSubs();
  struct Output;
  Subscription subscribeLocked(Output& out, size_t capacity,
                               ChunkQueue::Full full = ChunkQueue::Full::DropNewest);
  Error awaitOutputMatch(const Ctx& ctx, const agent::Pattern& pat, std::string_view what, ChunkQueue& q,
                         Clock::duration limit);
  // checkInputBox, once a prompt the daemon typed itself within
  // kOwnPromptTaken has left the box (or that time has passed).
  Error awaitInputBoxFree() const;

  std::unique_ptr<platform::Pty> pty_;
  std::shared_ptr<Logger> logger_;
  LiveHooks hooks_;
  Clock::duration ack_timeout_ = std::chrono::seconds(20);
  Event exited_;
  Event output_done_;
  Event startup_done_;
  enum class FirstPrompt { kNone, kHeld, kTaken };
  // The first prompt and the line behind it (PromptTicket).
  struct PromptLine {
    FirstPrompt first = FirstPrompt::kNone;
    uint64_t next = 0;             // the place the next comer takes
    std::deque<uint64_t> waiting;  // places held, in the order they were taken
  };
  void leaveLine(uint64_t place);
  mutable std::mutex line_mu_;  // guards line_; taken alone (exited_ is read under it)
  std::condition_variable line_cv_;
  PromptLine line_;
  std::atomic<Clock::duration> startup_bound_{startupBound()};

  std::mutex write_mu_;  // held for the whole of SubmitPrompt; guards prompt_ready_
  bool prompt_ready_ = false;
  std::atomic<bool> key_watch_{false};  // a keyRetrying watch is on
  std::atomic<Clock::time_point> last_submit_{};  // when SubmitPrompt last typed Enter

  Guarded<std::string, std::shared_mutex> claude_sid_;

  // What the reader has broadcast and who receives it.
  struct Output {
    std::string tail;  // holds up to kTailBytes + kTailSlack; the last kTailBytes count
    bool trimmed = false;  // the tail has lost the output's first bytes
    agent::TerminalModes modes;  // over all the output, not only the tail
    std::map<uint64_t, std::shared_ptr<ChunkQueue>> subs;
    uint64_t transcript_end = 0;  // bytes in the transcript file after the last broadcast
    uint64_t broadcast_bytes = 0;  // bytes broadcast so far
    std::string startup_dialog;  // the title of the start-up dialog on screen; empty: none
    uint64_t dialog_since = 0;  // broadcast_bytes when the dialog was judged
    std::optional<Clock::time_point> last_output;  // of the last broadcast
    uint64_t next_sub = 0;
    bool closed = false;
  };
  Guarded<Output> output_;
  Guarded<TurnState> turn_;

  ClaudePrompt claude_;

  Guarded<PromptReminder> inject_;  // injectMu
  Guarded<bool> bridge_guard_{false};  // the bridge lock
  std::atomic<bool> safe_{false};
};

// The session's output as a watch that looks only at its deadlines sees it
// (agent::AwaitQuiet, the start-up watch): the session's own tail and the
// time of its newest output, read when the watch wakes. No subscription, so
// no chunk is copied or queued for it.
class LiveWatch final : public agent::WatchedOutput {
 public:
  explicit LiveWatch(const Live& live) : live_(live) {}
  bool waitEndedFor(const Ctx& ctx, Clock::duration d) override { return live_.outputDone().waitFor(ctx, d); }
  std::optional<Clock::time_point> lastOutput() override { return live_.lastOutput(); }
  std::string tail() override;
  std::string since(uint64_t& seen, size_t max) override;

 private:
  const Live& live_;
};

// A taken turn with its output subscription (made at once, before anything
// is typed). On every way out: the correlation's finish (once set), the
// subscription's cancel, then the turn given back.
struct HeldTurn {
  HeldTurn(Live& l, size_t capacity) : live(l), sub(l.Subscribe(capacity)) {}
  ~HeldTurn() {
    if (finish) finish();
    sub.cancel();
    live.ReleaseTurn();
  }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

  Live& live;
  Subscription sub;
  std::function<void()> finish;
};

}  // namespace tv::session
