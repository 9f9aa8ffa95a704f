// The daemon's one table of live interactive sessions: launch (spawn, resume,
// continue), lookup and listing, the launch/run/update-restart gates,
// stopping and killing, and the shutdown stop. Created once per daemon and
// shared (shared_ptr) by the central object, the routes and every live
// session's hooks.
//
// Lock order: a session hold (see SessionHold) first, then state_, then Live
// locks in ascending session-id order. Nothing takes state_ while it holds a
// Live's lock; no store access and no waiting happens under state_.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "agent/profile.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "session/claimed.h"
#include "session/context_loss.h"
#include "session/credential.h"
#include "session/discovery.h"
#include "session/discovery_board.h"
#include "session/first_prompt_book.h"
#include "session/launch_pieces.h"
#include "session/live.h"
#include "session/resolver.h"
#include "session/status_writes.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::session {

// "session is not live"
extern const Error ErrSessionNotLive;

struct LiveRef {
  std::string SID;
  std::string Project;
  std::string Generation;
  bool operator==(const LiveRef&) const = default;
};

// SHA-256 over "<len>:<SID>:<len>:<Generation>;" per ref, 64 hex characters.
std::string liveRefSnapshot(const std::vector<LiveRef>& refs);

// Why a continue started a fresh agent conversation: "" (resumed), "empty"
// or "unresumable".
using FreshReason = std::string;

struct ContinueResult {
  store::Session session;
  FreshReason fresh_reason;
};

struct UpdateBlockers {
  int busy = 0;
  int waiting = 0;
  int unresumable = 0;
  int total() const { return busy + waiting + unresumable; }
};

struct SafeRestart {
  std::vector<LiveRef> refs;
  UpdateBlockers blockers;
  std::function<void()> release;  // set only when ok; runs its body once
  bool ok = false;
};

// Which of the profile's command lines a launch uses.
enum class LaunchMode { Fresh, Resume };

struct LaunchParams {
  agent::Profile profile;  // safe sessions: SkipPermissionArgs already removed
  std::string conversation_id;
  std::string project;
  std::string cwd;
  std::string name;
  LaunchMode mode = LaunchMode::Fresh;
  std::string sid;  // empty: a new session id is drawn
  bool safe = false;
  bool fresh = true;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // `st` may be null only in tests of the parts that do not store rows.
  static std::shared_ptr<Registry> NewRegistry(store::Store* st, std::string home, int port, std::string token,
                                               std::shared_ptr<Logger> logger);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // ---- Launch (registry.cpp)
  Result<store::Session> SpawnNamed(agent::Profile profile, std::string project, std::string cwd, std::string name,
                                  bool safe);
  // Fails with "resume session: ..." (nothing written) for an id of the
  // wrong shape.
  Result<store::Session> ResumeNamed(agent::Profile profile, std::string resumeID, std::string project,
                                   std::string cwd, std::string name, bool safe);
  // Relaunches a stored session that is not live; single-flight per id. It
  // holds the session's SessionHold alone from reading the row to the end of
  // the launch, and fails with store::ErrNotFound when the row is gone.
  Result<ContinueResult> Continue(const std::map<std::string, agent::Profile>& profiles, const std::string& sid);
  Result<store::Session> launchSession(LaunchParams p);

  // The row of a headless run member (pid 0, "running"); no Live.
  Result<store::Session> NewHeadlessSession(const agent::Profile& profile, std::string project, std::string cwd);
  void trackHeadless(const std::string& sid, CancelFn cancel);
  void untrackHeadless(const std::string& sid);

  // Stores the status (never over a final row) and mirrors it as the live
  // session's activity. A store failure is logged ("set status") and returned;
  // one the disk refused is kept and written again when space returns
  // (statusWrites()), and the live session's activity follows it already.
  Error setStatusErr(const std::string& sid, std::string_view status, std::optional<int64_t> exitCode = {});

  // ---- Lookup
  std::shared_ptr<Live> Get(std::string_view sid) const;
  std::optional<std::string> HasLiveInProject(std::string_view project) const;
  std::vector<LiveRef> LiveRefs() const;
  // The live sessions' ids, in order.
  std::vector<std::string> LiveIDs() const;
  // Removes this very Live from the table (a later launch under the same id
  // stays).
  void deregister(const Live& live);

  // ---- Gates (registry_gates.cpp)
  Error beginInteractiveLaunch();
  void finishInteractiveLaunch();
  Error beginRunAdmission();
  void finishRunAdmission();
  bool tryTrackRunDriver();
  void untrackRunDriver();
  void StopRunDrivers();
  void WaitRunDrivers(Clock::duration limit);
  // The live refs, and whether the shutdown may begin.
  std::pair<std::vector<LiveRef>, bool> TryBeginShutdown(bool force);
  UpdateBlockers CurrentUpdateBlockers() const;
  SafeRestart TryBeginSafeUpdateRestart();
  // Parent of fan-out runs and tracked scheduled executions.
  Ctx runContext() const { return run_ctx_; }

  // ---- Stopping (registry_stop.cpp)
  // A session's stops (and the removal of its row that a purge adds) against
  // its continues: while a stop's hold is held no continue of the session
  // reads its row or launches, and taking one waits for a continue's launch
  // under way, so a stop finds the relaunched agent and a purge never
  // removes the row of an agent that is starting. Stops hold it together;
  // a continue holds it alone. Not to be taken twice by one thread.
  class SessionHold {
   public:
    SessionHold(SessionHold&& o) noexcept;
    SessionHold& operator=(SessionHold&&) = delete;
    ~SessionHold();
    const std::string& sid() const { return sid_; }

   private:
    friend class Registry;
    struct Gate;
    SessionHold(Registry* r, std::string sid, bool alone);
    Registry* reg_;
    std::string sid_;
    std::shared_ptr<Gate> gate_;
    bool alone_;
  };
  SessionHold holdForStop(const std::string& sid) { return SessionHold(this, sid, false); }
  // Without force: Ctrl-C twice 300 ms apart, up to 3 s for the exit; then
  // the tree is killed and up to 2 s more allowed. Always deregisters. The
  // first form takes the stop's hold itself.
  Error Stop(const std::string& sid, bool force);
  Error Stop(const SessionHold& held, bool force);
  void killTree(Live& live);
  void killAndClose(Live& live);
  void FinalizeSessionsOnShutdown();
  void StopAllOnDaemonShutdown();
  void stopAll(bool preserve);

  // Replaceable steps, set before the registry is shared.
  // The freshness of a continue (profile, cwd, conversation id, sid); by
  // default whether the agent's own store still holds the conversation.
  std::function<FreshReason(const agent::Profile&, const std::string&, const std::string&, const std::string&)>
      continueFreshness;
  // What features add to every launch: launch texts, brief openers,
  // environment entries and agent arguments, each contributor given the
  // launch's facts and read once per launch, in the order added (the
  // installed browser skills' texts, the memory introduction that opens a
  // brief file, …). The composition root adds them.
  LaunchContributors launchContributors;
  // The Zalo pipeline's part of a launch, given the session, its profile and
  // the daemon's base URL: the standing instruction that joins the launch
  // instruction ("" when no routing rule targets the session), the role
  // block it carries recorded on the way. Unset, there is none.
  std::function<std::string(const std::string& sid, const agent::Profile& profile, const std::string& host)>
      zaloLaunchText;
  // The memory journal and the Zalo pipeline as the compaction and
  // conversation-start hooks reach them.
  ContextLossHooks contextLoss;
  // The memory journal's prompt and close triggers: after every operator
  // prompt that took the turn (run as a task once the turn is given back),
  // and before a stop, which waits for it. Unset, nothing is journaled.
  std::function<void(const std::string& sid)> maybeJournal;
  std::function<void(const std::string& sid, bool force, bool purge)> journalOnClose;
  // The memory introduction for the base address and session id, which
  // opens the brief file and a spawn's first prompt; unset, there is none.
  std::function<std::string(const std::string& base, const std::string& sid)> memoryIntro;
  // Forgets the gateway agent's conversation of a purged session (its chat
  // memory and chat file); unset, there is none. Its failure fails the purge
  // before the session's row goes, since the id will be drawn again.
  std::function<Error(const std::string& sid)> forgetChat;
  std::function<void()> continueBeforeLaunch;
  std::function<void()> continueBeforeWait;
  // Test seam: runs once a launch's row is written, before the session
  // joins the live table.
  std::function<void(const std::string& sid)> launchRowWritten;
  // Whether this daemon serves Claude Code's prompt and Stop hooks: only then
  // does a pumped turn of a Stop-hook agent end by its Stop hook alone (the
  // prompt pump); until then it ends like any other agent's.
  bool stopHooksServed = false;
  // Test seams for the stop timings (300 ms, 3 s, 2 s).
  Clock::duration ctrlCGap = std::chrono::milliseconds(300);
  Clock::duration gentleWait = std::chrono::seconds(3);
  Clock::duration killWait = std::chrono::seconds(2);

  const std::string& home() const { return home_; }
  std::string hostURL() const;
  store::Store* store() const { return st_; }
  // The credential-failure verdicts of this daemon's sessions.
  CredentialVerdicts& credentialVerdicts() { return cred_; }
  // Why sessions ended during their start-up watch.
  ExitNotes& exitNotes() { return exit_notes_; }
  // Where each session's first prompt stands, with its words (initial_prompt.h keeps them).
  FirstPromptBook& firstPrompts() { return first_prompts_; }
  // Status writes the disk refused, retried until they go through.
  StatusWrites& statusWrites() { return status_writes_; }
  // The conversation ids the stored sessions hold; whoever sets a session's
  // conversation id or removes its row tells it.
  ClaimedConversations& claims() { return claims_; }

  // The absolute path of an agent's program (the profile's Name and Binary),
  // through the daemon's one resolver: probes take at most 5 s, and a probe's
  // tree is killed with the label "agent-native-runtime:<id>".
  Result<std::string> resolveRuntimeAgentBinary(const Ctx& ctx, const std::string& id, const std::string& binary);
  // Shared with every other lookup of agent programs (the agents routes).
  NativeBinaryResolver& nativeResolver() { return native_resolver_; }
  LookPathCache& pathCache() { return path_cache_; }

 private:
  Registry(store::Store* st, std::string home, int port, std::string token, std::shared_ptr<Logger> logger);

  struct State;
  static std::vector<LiveRef> liveRefsOf(const State& state);
  // The Lives of `refs` in the same order.
  static std::vector<std::shared_ptr<Live>> livesOf(const State& state, const std::vector<LiveRef>& refs);
  // `turns` holds the turn lock of each of `lives`, in the same order.
  static UpdateBlockers updateBlockersLocked(const std::vector<std::shared_ptr<Live>>& lives,
                                             const std::vector<Live::TurnLock>& turns);
  // Adds (or revives) a launch's row and holds its conversation id.
  Error writeLaunchRow(const store::Session& row, bool revive);
  void recordFailedLaunch(const store::Session& row, bool revive);
  // The steps of launchSession in their order, each over the one launch
  // it fills (registry.cpp); a failing step has undone what it began.
  struct Launch;
  Error launchIdentity(Launch& l);     // the session id and the row kept on failure
  Error launchResolve(Launch& l);      // folder trust, the agent's executable
  Error launchEnvironment(Launch& l);  // the child's environment, the hook capability
  Error launchAgentArgs(Launch& l);    // control port, hook settings
  Error launchTexts(Launch& l);        // the contributors' pieces, the launch instruction
  Error launchBrief(Launch& l);        // the brief file of an agent that reads one
  Error launchStart(Launch& l);        // the agent on its terminal, its Live
  Error launchTranscript(Launch& l);   // a stale transcript set aside, the new one opened
  Error launchRecord(Launch& l);       // the row, the agent's start, the table entry
  Error launchWatch(Launch& l);        // reader and waiter, start-up watch, conversation discovery
  // Records the failed row and gives `e` back; launchAbandoned ends the agent first.
  Error launchFailed(Launch& l, Error e);
  Error launchAbandoned(Launch& l, Error e);
  // Ends the agent of a launch whose row could not be written or has gone,
  // and gives `e` back as the launch's failure.
  Error launchUnrecorded(Launch& l, Error e);
  // <home>/logs, where the transcripts are.
  std::string logsDir() const;
  // Renames a transcript already at `path` to "<path>.<unix ns>" so a new
  // session's log begins empty.
  Error setAsideStaleTranscript(const std::string& path, const Time& now);
  // Puts a Codex or OpenCode session on the discovery board until its
  // conversation id is stored; after the agent exits, one attempt at once
  // and three more 1 s apart. The board holds the session weakly.
  void discoverAgentSession(const std::string& sid, const std::weak_ptr<Live>& live, const std::string& profile,
                            SessionFinder finder, const std::string& cwd, Time since);
  void startupWatch(const Ctx& ctx, std::shared_ptr<Live> live, std::shared_ptr<ChunkQueue> chunks,
                    CancelFn unsubscribe);
  // Reads the output of an agent retrying a refused key until it gives up,
  // then ends the session with the verdict (Live::signedOutOn), as a prompt
  // typed after it would; over then or when the session ends.
  void keyRetryWatch(const Ctx& ctx, const std::shared_ptr<Live>& live);
  std::function<void()> reserveContinue(const std::string& sid, std::shared_ptr<Event>& wait);
  LiveHooks hooksFor();
  // A fresh session id, held for this launch until the returned hold goes
  // (by then its row is written or the launch has failed).
  struct IdHold {
    Registry* registry = nullptr;
    std::string id;
    IdHold() = default;
    IdHold(Registry* r, std::string i) : registry(r), id(std::move(i)) {}
    IdHold(IdHold&& o) noexcept : registry(std::exchange(o.registry, nullptr)), id(std::move(o.id)) {}
    IdHold& operator=(IdHold&&) = delete;
    ~IdHold();
  };
  Result<IdHold> drawSessionID();

  store::Store* const st_;
  const std::string home_;
  const int port_;
  const std::string token_;
  const std::shared_ptr<Logger> logger_;
  NativeBinaryResolver native_resolver_;
  LookPathCache path_cache_;

  struct Reservation {
    std::shared_ptr<Event> done = std::make_shared<Event>();
  };
  struct State {
    std::map<std::string, std::shared_ptr<Live>, std::less<>> live;
    bool runs_closed = false;
    std::map<std::string, CancelFn> headless;
    int interactive_launches = 0;
    int run_admissions = 0;
    int run_drivers = 0;
    bool update_restarting = false;
    bool stop_sessions_on_shutdown = false;
    std::map<std::string, std::shared_ptr<Reservation>> continuing;
    // Ids drawn for launches whose row is not written yet: two launches
    // drawing at once must not both take one.
    std::set<std::string, std::less<>> drawn;
    // The gate of each session whose hold is held or awaited.
    std::map<std::string, std::shared_ptr<SessionHold::Gate>, std::less<>> gates;
  };
  Guarded<State, std::shared_mutex> state_;

  Ctx run_ctx_;
  CancelFn run_cancel_;

  CredentialVerdicts cred_;  // its own lock, taken alone
  ExitNotes exit_notes_;     // its own lock, taken alone
  FirstPromptBook first_prompts_{st_, logger_};  // its own lock, then the store's
  StatusWrites status_writes_{st_, logger_};  // its own lock, then the live table, a session's turn state, the store's
  ClaimedConversations claims_{st_, logger_};  // its own lock; reads the store before taking it

  // Run drivers in flight, for WaitRunDrivers.
  mutable std::mutex wg_mu_;  // guards wg_count_
  std::condition_variable wg_cv_;
  int wg_count_ = 0;

  // The start-up watch of each spawned session. Destroyed before the
  // members above, so every watch is cancelled and joined before what it uses goes.
  Tasks watches_{background()};
  // The conversation discovery of Codex and OpenCode sessions (one thread
  // for all of them), likewise.
  DiscoveryBoard board_{background(), [this] { return claims_.version(); }};
  // The reader and waiter of each live session. Destroyed before the
  // watches and everything else: the destructor ends the agents still live,
  // then their tasks are joined while what their hooks use still stands.
  Tasks io_{background()};
};

}  // namespace tv::session
