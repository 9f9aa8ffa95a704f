// The daemon's one table of live interactive sessions: launch (spawn, resume,
// continue), lookup and listing, the launch/run/update-restart gates,
// stopping and killing, and the shutdown stop. Created once per daemon and
// shared (shared_ptr) by the central object, the routes and every live
// session's hooks.
//
// Lock order: state_ first, then Live locks in ascending session-id order.
// Nothing takes state_ while it holds a Live's lock; no store access and no
// waiting happens under state_.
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
#include "session/context_loss.h"
#include "session/credential.h"
#include "session/discovery.h"
#include "session/live.h"
#include "session/resolver.h"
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
  // Relaunches a stored session that is not live; single-flight per id.
  Result<ContinueResult> Continue(const std::map<std::string, agent::Profile>& profiles, const std::string& sid);
  Result<store::Session> launchSession(LaunchParams p);

  // The row of a headless run member (pid 0, "running"); no Live.
  Result<store::Session> NewHeadlessSession(const agent::Profile& profile, std::string project, std::string cwd);
  void trackHeadless(const std::string& sid, CancelFn cancel);
  void untrackHeadless(const std::string& sid);

  // Stores the status (never over a final row) and mirrors it as the live
  // session's activity. A store failure is logged ("set status") and returned.
  Error setStatusErr(const std::string& sid, std::string_view status, std::optional<int64_t> exitCode = {});

  // ---- Lookup
  std::shared_ptr<Live> Get(std::string_view sid) const;
  std::optional<std::string> HasLiveInProject(std::string_view project) const;
  std::vector<LiveRef> LiveRefs() const;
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
  // Without force: Ctrl-C twice 300 ms apart, up to 3 s for the exit; then
  // the tree is killed and up to 2 s more allowed. Always deregisters.
  Error Stop(const std::string& sid, bool force);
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
  // Texts the launch hands every agent besides its own (the installed
  // browser skills), and the memory introduction (host URL, sid) that opens
  // a brief file; unset, there are none.
  std::function<std::vector<std::string>()> launchExtraTexts;
  std::function<std::string(const std::string&, const std::string&)> memoryIntro;
  // The memory journal and the Zalo pipeline as the compaction and
  // conversation-start hooks reach them.
  ContextLossHooks contextLoss;
  // Forgets the gateway agent's conversation of a purged session (its chat
  // memory and chat file); unset, there is none. Its failure fails the purge
  // before the session's row goes, since the id will be drawn again.
  std::function<Error(const std::string& sid)> forgetChat;
  std::function<void()> continueBeforeLaunch;
  std::function<void()> continueBeforeWait;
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
  void recordFailedLaunch(const store::Session& row, bool revive);
  // <home>/logs, where the transcripts are.
  std::string logsDir() const;
  // Renames a transcript already at `path` to "<path>.<unix ns>" so a new
  // session's log begins empty.
  Error setAsideStaleTranscript(const std::string& path, const Time& now);
  // Looks for the conversation a Codex or OpenCode session started until its
  // id is stored; after the agent exits, one attempt at once and three more
  // 1 s apart. Holds the session only while it waits on its exit.
  void discoverAgentSession(const Ctx& ctx, std::string sid, std::weak_ptr<Live> live, SessionFinder finder,
                            std::string cwd, Time since);
  void startupWatch(const Ctx& ctx, std::shared_ptr<Live> live, std::shared_ptr<ChunkQueue> chunks,
                    CancelFn unsubscribe);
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
  };
  Guarded<State, std::shared_mutex> state_;

  Ctx run_ctx_;
  CancelFn run_cancel_;

  CredentialVerdicts cred_;  // its own lock, taken alone
  ExitNotes exit_notes_;     // its own lock, taken alone

  // Run drivers in flight, for WaitRunDrivers.
  mutable std::mutex wg_mu_;  // guards wg_count_
  std::condition_variable wg_cv_;
  int wg_count_ = 0;

  // The start-up watch of each spawned session. Destroyed before the
  // members above, so every watch is cancelled and joined before what it uses goes.
  Tasks watches_{background()};
  // The conversation discovery of Codex and OpenCode sessions, likewise.
  Tasks discoveries_{background()};
  // The reader and waiter of each live session. Destroyed before the
  // watches and everything else: the destructor ends the agents still live,
  // then their tasks are joined while what their hooks use still stands.
  Tasks io_{background()};
};

}  // namespace tv::session
