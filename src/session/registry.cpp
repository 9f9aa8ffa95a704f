#include "session/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/screen.h"
#include "base/text.h"
#include "platform/process.h"
#include "session/agent_data.h"
#include "session/claude_config.h"
#include "session/claude_hooks.h"
#include "session/claude_prompt.h"
#include "session/launch_env.h"
#include "session/launch_text.h"
#include "session/initial_prompt.h"
#include "session/pty_launch.h"
#include "session/reap.h"
#include "session/transcript.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/shortid.h"
#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

const Error ErrSessionNotLive = Error::sentinel("session is not live");

std::string liveRefSnapshot(const std::vector<LiveRef>& refs) {
  std::string in;
  for (const auto& r : refs) in += fmt::format("{}:{}:{}:{};", r.SID.size(), r.SID, r.Generation.size(), r.Generation);
  Digest d = sha256(in);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::shared_ptr<Registry> Registry::NewRegistry(store::Store* st, std::string home, int port, std::string token,
                                                std::shared_ptr<Logger> logger) {
  return std::shared_ptr<Registry>(
      new Registry(st, std::move(home), port, std::move(token), std::move(logger)));
}

Registry::Registry(store::Store* st, std::string home, int port, std::string token, std::shared_ptr<Logger> logger)
    : st_(st),
      home_(std::move(home)),
      port_(port),
      token_(std::move(token)),
      logger_(logger ? std::move(logger) : Logger::discard()) {
  auto [ctx, cancel] = withCancel(background());
  run_ctx_ = std::move(ctx);
  run_cancel_ = std::move(cancel);
  continueFreshness = [](const agent::Profile& p, const std::string& cwd, const std::string& conv,
                         const std::string&) -> FreshReason {
    // The gateway agent keeps its chat in the gateway's own file, which the
    // gateway reads; a well-shaped id stands for it here.
    if (p.Name == "yarrowgate") return conv.empty() || !p.CheckSessionID(conv).ok() ? "unresumable" : "";
    return conversationFreshness(p, cwd, conv);
  };
}

Registry::~Registry() {
  run_cancel_();
  // The daemon stops every session before it lets go of the registry; what
  // is still live here (a test, a failed start) is ended so that its reader
  // and waiter return and io_ can join them.
  std::map<std::string, std::shared_ptr<Live>, std::less<>> left;
  left.swap(state_.lock()->live);
  for (auto& [sid, live] : left) {
    live->markStopping();
    killAndClose(*live);
  }
}

std::string Registry::hostURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

// ---- Lookup

std::shared_ptr<Live> Registry::Get(std::string_view sid) const {
  auto locked = state_.read();
  auto it = locked->live.find(sid);
  return it == locked->live.end() ? nullptr : it->second;
}

std::optional<std::string> Registry::HasLiveInProject(std::string_view project) const {
  auto locked = state_.read();
  for (const auto& [sid, l] : locked->live) {
    if (l->Project == project) return sid;
  }
  return std::nullopt;
}

std::vector<LiveRef> Registry::liveRefsOf(const State& state) {
  std::vector<LiveRef> out;
  out.reserve(state.live.size());
  // The map is ordered by id already.
  for (const auto& [sid, l] : state.live) out.push_back({sid, l->Project, l->launchGeneration});
  return out;
}

std::vector<LiveRef> Registry::LiveRefs() const {
  auto locked = state_.read();
  return liveRefsOf(*locked);
}

std::vector<std::shared_ptr<Live>> Registry::livesOf(const State& state, const std::vector<LiveRef>& refs) {
  std::vector<std::shared_ptr<Live>> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(state.live.find(r.SID)->second);
  return out;
}

void Registry::deregister(const Live& live) {
  auto locked = state_.lock();
  auto it = locked->live.find(live.ID);
  if (it != locked->live.end() && it->second.get() == &live) locked->live.erase(it);
}

Error Registry::setStatusErr(const std::string& sid, std::string_view status, std::optional<int64_t> exitCode) {
  if (!st_) return Error("set status: no store");
  if (Error e = store::Sessions(*st_).SetSessionStatus(sid, status, exitCode); !e.ok()) {
    logger_->warn("set status", {kv("sid", sid), kv("status", status), kv("err", e)});
    return e;
  }
  if (auto l = Get(sid)) l->setActivity(std::string(status));
  return Error();
}

// The hooks but signedOut run on the session's reader and waiter, which io_ joins before
// the registry's members go: the registry outlives every call.
LiveHooks Registry::hooksFor() {
  LiveHooks h;
  h.recordEnd = [this](Live& l, std::string_view status, std::optional<uint32_t> code) {
    std::optional<int64_t> c;
    if (code) c = static_cast<int64_t>(*code);
    (void)setStatusErr(l.ID, status, c);
  };
  h.deregister = [this](Live& l) { deregister(l); };
  h.credentialVerdict = [this](Live& l, std::string_view tail) {
    (void)cred_.note(l.ID, l.Profile, l.stopping(), tail, logger_.get());
  };
  h.earlyExit = [this](Live& l, std::string_view tail) {
    std::string line = lastMeaningfulLine(tail);
    if (line.empty()) return;
    exit_notes_.note(l.ID, line);
    logger_->warn("session ended during its start-up watch", {kv("sid", l.ID), kv("last_line", line)});
  };
  // Called by whoever types (a prompt route, the initial prompt), not by the
  // session's own tasks: it holds the registry only while it stops the agent.
  std::weak_ptr<Registry> weak = weak_from_this();
  h.signedOut = [weak](Live& l, std::string_view tail) {
    auto self = weak.lock();
    if (!self) return;
    (void)self->cred_.note(l.ID, l.Profile, false, tail, self->logger_.get());
    // Left running, the agent's sign-in menu would take the next keystroke
    // as a choice.
    if (Error e = self->Stop(l.ID, true); !e.ok() && !e.is(ErrSessionNotLive))
      self->logger_->warn("stop signed-out session", {kv("sid", l.ID), kv("err", e)});
  };
  return h;
}

// ---- Launch

namespace {

LaunchParams namedLaunch(agent::Profile profile, std::string conv, std::string project, std::string cwd,
                         std::string name, bool safe, bool fresh) {
  LaunchParams p;
  p.profile = std::move(profile);
  p.conversation_id = std::move(conv);
  p.project = std::move(project);
  p.cwd = std::move(cwd);
  p.name = std::move(name);
  p.mode = fresh ? LaunchMode::Fresh : LaunchMode::Resume;
  p.safe = safe;
  p.fresh = fresh;
  return p;
}

}  // namespace

Result<store::Session> Registry::SpawnNamed(agent::Profile profile, std::string project, std::string cwd,
                                          std::string name, bool safe) {
  auto conv = newUUID();
  if (!conv) return fail(conv.error());
  return launchSession(namedLaunch(std::move(profile), std::move(*conv), std::move(project), std::move(cwd),
                                   std::move(name), safe, true));
}

Result<store::Session> Registry::ResumeNamed(agent::Profile profile, std::string resumeID, std::string project,
                                           std::string cwd, std::string name, bool safe) {
  if (Error e = profile.CheckSessionID(resumeID); !e.ok()) return fail(wrap(e, "resume session"));
  return launchSession(namedLaunch(std::move(profile), std::move(resumeID), std::move(project), std::move(cwd),
                                   std::move(name), safe, false));
}

std::function<void()> Registry::reserveContinue(const std::string& sid, std::shared_ptr<Event>& wait) {
  auto locked = state_.lock();
  if (auto it = locked->continuing.find(sid); it != locked->continuing.end()) {
    wait = it->second->done;
    return nullptr;
  }
  auto r = std::make_shared<Reservation>();
  locked->continuing[sid] = r;
  std::weak_ptr<Registry> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return [weak, sid, r, once] {
    std::call_once(*once, [&] {
      auto self = weak.lock();
      if (!self) return;
      auto locked = self->state_.lock();
      if (auto it = locked->continuing.find(sid); it != locked->continuing.end() && it->second == r)
        locked->continuing.erase(it);
      r->done->set();
    });
  };
}

Result<ContinueResult> Registry::Continue(const std::map<std::string, agent::Profile>& profiles,
                                          const std::string& sid) {
  if (!st_) return fail(Error("continue: no store"));
  for (bool repeat = false;; repeat = true) {
    std::shared_ptr<Event> other;
    auto release = reserveContinue(sid, other);
    if (!release) {
      if (continueBeforeWait) continueBeforeWait();
      (void)other->wait(background());
      auto row = store::Sessions(*st_).Session(sid);
      if (row && Get(sid)) return ContinueResult{std::move(*row), ""};
      continue;
    }
    struct Release {
      std::function<void()> fn;
      ~Release() { fn(); }
    } onExit{release};

    auto row = store::Sessions(*st_).Session(sid);
    if (!row) return fail(row.error());
    if (Get(sid)) {
      if (repeat) return ContinueResult{std::move(*row), ""};
      return fail(errorf("session {} đang chạy: không có gì để tiếp tục", sid));
    }
    auto it = profiles.find(row->agent);
    if (it == profiles.end()) return fail(errorf("session {} dùng agent {} mà daemon này không biết", sid, quote(row->agent)));
    agent::Profile profile = it->second;
    if (profile.ResumeArgs.empty())
      return fail(errorf("agent {} không vào lại được session của nó (không có ResumeArgs)", quote(row->agent)));
    if (row->safe) profile.SkipPermissionArgs.clear();
    if (continueBeforeLaunch) continueBeforeLaunch();
    FreshReason reason = continueFreshness ? continueFreshness(profile, row->cwd, row->claude_session_id, sid) : "";

    LaunchParams p;
    p.profile = std::move(profile);
    p.conversation_id = row->claude_session_id;
    p.project = row->project;
    p.cwd = row->cwd;
    p.name = row->name;
    p.safe = row->safe;
    p.sid = sid;
    p.mode = reason.empty() ? LaunchMode::Resume : LaunchMode::Fresh;
    p.fresh = !reason.empty();
    auto launched = launchSession(std::move(p));
    if (!launched) return fail(launched.error());
    return ContinueResult{std::move(*launched), reason};
  }
}

void Registry::recordFailedLaunch(const store::Session& row, bool revive) {
  if (!st_) return;
  Error e = revive ? store::Sessions(*st_).ReviveSession(row) : store::Sessions(*st_).AddSession(row);
  if (!e.ok()) logger_->warn("record failed spawn", {kv("sid", row.id), kv("err", e)});
}

std::string Registry::logsDir() const { return (std::filesystem::path(home_) / "logs").string(); }

Error Registry::setAsideStaleTranscript(const std::string& path, const Time& now) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return Error();
  // Left by a removed session whose id came round again (only once every id
  // without such a file is taken): kept, but the new session starts empty.
  std::string aside = path + "." + std::to_string(now.unixNano());
  std::filesystem::rename(path, aside, ec);
  if (ec) return wrap(Error(ec.message()), "set aside old transcript {}", path);
  logger_->info("old transcript set aside", {kv("path", path), kv("to", aside)});
  return Error();
}

Registry::IdHold::~IdHold() {
  if (registry) registry->state_.lock()->drawn.erase(id);
}

Result<Registry::IdHold> Registry::drawSessionID() {
  // The store knows the ids of written rows only; a draw that another
  // launch in flight holds is drawn again.
  for (int i = 0; i < 64; ++i) {
    auto drawn = store::ShortIds(*st_).NewConvID(logsDir());
    if (!drawn) return fail(drawn.error());
    if (state_.lock()->drawn.insert(*drawn).second) return IdHold(this, std::move(*drawn));
  }
  return fail(Error("draw session id: every draw is held by a launch in flight"));
}

Result<store::Session> Registry::launchSession(LaunchParams p) {
  if (!st_) return fail(Error("launch session: no store"));
  if (Error e = beginInteractiveLaunch(); !e.ok()) return fail(e);
  struct Finish {
    Registry* r;
    ~Finish() { r->finishInteractiveLaunch(); }
  } finish{this};

  const bool revive = !p.sid.empty();
  std::string sid = p.sid;
  std::optional<IdHold> hold;
  if (sid.empty()) {
    auto drawn = drawSessionID();
    if (!drawn) return fail(drawn.error());
    hold.emplace(std::move(*drawn));
    sid = hold->id;
  }
  // A verdict belongs to the launch whose output ended on it.
  cred_.forget(sid);
  exit_notes_.forget(sid);

  const Time now = Time::now();
  store::Session row;
  row.id = sid;
  row.project = p.project;
  row.name = p.name;
  row.agent = p.profile.Name;
  row.cwd = p.cwd;
  row.claude_session_id = p.conversation_id;
  row.log_path = (std::filesystem::path(home_) / "logs" / (sid + ".log")).string();
  row.created_at = now;
  row.updated_at = now;
  row.safe = p.safe;
  row.status = "failed";
  row.pid = 0;
  row.tuning.smart_remind = true;
  auto failed = [&](Error e) -> Result<store::Session> {
    recordFailedLaunch(row, revive);
    return fail(std::move(e));
  };

  // Claude Code would otherwise sit at its trust question in a new folder.
  if (p.profile.Name == "claude-code") {
    if (Error e = ensureClaudeTrust({p.cwd}); !e.ok())
      logger_->warn("pre-trust thu muc that bai; session co the dung o hop thoai tin cay",
                    {kv("cwd", p.cwd), kv("err", e)});
  }

  // The agent's executable: its remembered path or its install folders, proved
  // to run, for a catalogue agent; the daemon's PATH otherwise.
  std::vector<std::string> daemonEnv = platform::currentEnviron();
  auto exe = resolveRuntimeAgentBinary(background(), p.profile.Name, p.profile.Binary);
  if (!exe)
    return failed(wrap(exe.error(), "agent {}: binary {} not found on PATH — install it or fix the profile",
                        quote(p.profile.Name), quote(p.profile.Binary)));

  std::vector<std::string> env = p.profile.InteractiveEnv(daemonEnv);
  if (auto self = selfExecutable()) {
    env = interactiveChildEnvWithTellVanePath(env, *self);
  } else {
    logger_->warn("không biết đường dẫn TellVane; agent con không gọi được lệnh tellvane", {kv("err", self.error())});
  }

  auto launch = newSessionLaunch(hostURL(), sid);
  if (!launch) return failed(launch.error());

  // Extra arguments in their order: control port, hook settings, launch
  // instructions, seed arguments of a fresh start.
  std::vector<std::string> extras;
  int controlPort = 0;
  if (!p.profile.ControlPortArg.empty()) {
    if (auto port = freePort()) {
      controlPort = *port;
      extras.push_back(p.profile.ControlPortArg);
      extras.push_back(std::to_string(controlPort));
    } else {
      logger_->warn("không xin được cổng điều khiển", {kv("agent", p.profile.Name), kv("err", port.error())});
    }
  }
  // Claude Code calls its hooks back with the capability from its own
  // environment: the document names the variable, never the value.
  if (p.profile.StopHook) {
    extras.push_back("--settings");
    extras.push_back(claudeHookSettingsJSON(launch->hostURL, sid));
  }
  const std::vector<std::string> extraTexts = launchExtraTexts ? launchExtraTexts() : std::vector<std::string>{};
  for (auto& a : launchInstructionArgs(sid, p.profile, extraTexts, p.safe)) extras.push_back(std::move(a));
  if (p.fresh && st_) {
    if (Error e = store::Settings(*st_).SetSetting("zalo.onboarded." + sid, ""); !e.ok())
      logger_->warn("không xoá được dấu onboarding Zalo", {kv("sid", sid), kv("err", e)});
  }
  {
    const std::string intro = memoryIntro ? memoryIntro(hostURL(), sid) : std::string();
    auto brief = briefEnvEntry(home_, sid, intro, extraTexts, p.profile);
    if (!brief) {
      logger_->warn("không ghi được tệp luật bộ nhớ",
                    {kv("sid", sid), kv("agent", p.profile.Name), kv("err", brief.error())});
    } else if (!brief->empty()) {
      env.push_back(std::move(*brief));
    }
  }
  env = launch->ChildEnv(env);

  PtyLaunch pl;
  const agent::Profile& prof = p.profile;
  if (p.mode == LaunchMode::Resume) {
    pl.builder = [&prof](std::string_view e, std::string_view id, const std::vector<std::string>& x) {
      return prof.ResumeCmdline(e, id, x);
    };
  } else {
    pl.builder = [&prof](std::string_view e, std::string_view id, const std::vector<std::string>& x) {
      return prof.Cmdline(e, id, x);
    };
  }
  pl.env = std::move(env);
  pl.cols = prof.Cols;
  pl.rows = prof.Rows;
  auto pty = startInteractivePTY(*exe, p.conversation_id, extras, p.cwd, pl);
  if (!pty) return failed(wrap(pty.error(), "spawn {}", prof.Name));

  auto [watchCtx, stopWatch] = withCancel(watches_.ctx());
  auto generation = newUUID();
  LiveParams lp;
  lp.id = sid;
  lp.project = p.project;
  lp.profile = p.profile;
  lp.stopHookCapability = launch->capability;
  lp.launchGeneration = generation ? *generation : sid + "-" + std::to_string(now.unixNano());
  lp.controlPort = controlPort;
  lp.pty = std::move(*pty);
  lp.stopStartupWatch = stopWatch;
  lp.claudeSID = p.conversation_id;
  lp.safe = p.safe;
  lp.logger = logger_;
  lp.hooks = hooksFor();
  auto live = Live::Create(std::move(lp));
  const pid_t pid = live->Pid();

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(row.log_path).parent_path(), ec);
  if (!revive) {
    if (Error e = setAsideStaleTranscript(row.log_path, now); !e.ok()) {
      killAndClose(*live);
      (void)live->pty().Wait();
      return failed(e);
    }
  }
  auto transcript = Transcript::Open(row.log_path, sid, logger_);
  if (!transcript) {
    killAndClose(*live);
    (void)live->pty().Wait();
    return failed(wrap(transcript.error(), "open transcript"));
  }

  live->setTranscriptEnd((*transcript)->end());
  row.pid = pid;
  row.status = "running";
  if (Error e = revive ? store::Sessions(*st_).ReviveSession(row) : store::Sessions(*st_).AddSession(row); !e.ok()) {
    killAndClose(*live);
    (void)live->pty().Wait();
    if (Error ce = (*transcript)->close(); !ce.ok()) logger_->warn("transcript close", {kv("sid", sid), kv("err", ce)});
    return fail(wrap(e, "persist session"));
  }
  // The agent's own start time lets a later daemon tell it from an unrelated
  // process given the same pid; without it the row's creation time serves.
  if (Error e = recordAgentStart(*st_, sid, pid); !e.ok())
    logger_->warn("record agent start", {kv("sid", sid), kv("pid", static_cast<int64_t>(pid)), kv("err", e)});

  {
    auto locked = state_.lock();
    locked->live[sid] = live;
  }

  auto sub = live->Subscribe(64, ChunkQueue::Full::DropOldest);
  Error io = live->startWaiter(io_);
  if (io.ok()) io = live->startReader(io_, std::move(*transcript));
  if (!io.ok()) {
    // Only a registry being torn down refuses; the agent goes with it.
    sub.cancel();
    deregister(*live);
    killAndClose(*live);
    (void)live->pty().Wait();
    (void)setStatusErr(sid, kStatusFailed);
    return fail(wrap(io, "start session"));
  }
  Error watching = watches_.run("startup watch", [this, ctx = watchCtx, live, q = sub.queue, unsub = sub.cancel](
                                                      const Ctx&) { startupWatch(ctx, live, q, unsub); });
  if (!watching.ok()) {
    sub.cancel();
    logger_->warn("start startup watch", {kv("sid", sid), kv("err", watching)});
  }

  // Codex and OpenCode choose their conversation ids themselves.
  SessionFinder finder;
  if (prof.Name == "codex") {
    finder = [owner = sid](const std::string& cwd, const Time& since, const ClaimedIDs& claimed) {
      return findCodexSessionForOwner(codexSessionsRoot(), cwd, since, claimed, owner);
    };
  } else if (prof.Name == "opencode") {
    finder = [](const std::string& cwd, const Time& since, const ClaimedIDs& claimed) {
      return findOpenCodeSession(openCodeDBPath(), cwd, since, claimed);
    };
  }
  if (finder && needsSessionDiscovery(p.cwd, p.conversation_id, prof)) {
    std::weak_ptr<Live> weak = live;
    Error started =
        discoveries_.run("conversation discovery", [this, sid, weak, finder, cwd = p.cwd, now](const Ctx& ctx) {
          discoverAgentSession(ctx, sid, weak, finder, cwd, now);
        });
    if (!started.ok()) logger_->warn("start conversation discovery", {kv("sid", sid), kv("err", started)});
  }

  logger_->info("session spawned",
                {kv("sid", sid), kv("agent", prof.Name), kv("pid", static_cast<int64_t>(pid)), kv("cwd", p.cwd)});
  return row;
}

void Registry::discoverAgentSession(const Ctx& ctx, std::string sid, std::weak_ptr<Live> weak, SessionFinder finder,
                                    std::string cwd, Time since) {
  if (!finder || !st_) return;
  const auto started = Clock::now();
  int afterExit = 3;
  for (;;) {
    if (ctx->done()) return;
    if (recordAgentSession(*st_, sid, finder, cwd, since, *logger_)) return;
    auto l = weak.lock();
    const bool exited = !l || l->exited().isSet();
    if (exited) {
      if (afterExit-- <= 0) return;
      l.reset();
      if (ctx->waitFor(1s)) return;
      continue;
    }
    // Waits for the next attempt, the agent's exit or the daemon going
    // down, whichever is first, in one sleep.
    (void)l->exited().waitFor(ctx, discoveryWait(Clock::now() - started));
  }
}

void Registry::startupWatch(const Ctx& ctx, std::shared_ptr<Live> live, std::shared_ptr<ChunkQueue> chunks,
                            CancelFn unsubscribe) {
  agent::Profile p = live->Profile;
  p.IdleThreshold = std::min<agent::Millis>(p.IdleThreshold, 1500ms);

  // Output made only of escape sequences and blanks does not start the clock.
  std::optional<Chunk> first;
  for (;;) {
    auto c = chunks->pop(ctx);
    if (!c) {
      unsubscribe();
      return;
    }
    if (!agent::NormalizeForMatch(**c).empty()) {
      first = std::move(c);
      break;
    }
  }
  // The watch reads the subscription itself, at its deadlines only; the
  // subscription keeps the newest chunks, all a tail needs. A slow watch
  // never holds the session's output back.
  std::string tail;
  auto keepTail = [&tail](const Chunk& c) { agent::appendTail(tail, *c, Live::kMatchTailBytes); };
  std::string reason = agent::AwaitQuiet(ctx, std::move(*first), *chunks, keepTail, p);
  if (reason == agent::kReasonIdle || reason == agent::kReasonWaitingInput) live->endStartup();
  if (reason == agent::kReasonIdle) {
    (void)setStatusErr(live->ID, "idle");
  } else if (reason == agent::kReasonWaitingInput) {
    (void)setStatusErr(live->ID, "waiting-input");
  }
  (void)noteTrustPrompt(live->ID, live->Project, live->Profile, live->stopping(), tail, logger_.get());
  unsubscribe();
}

// ---- Headless run members

Result<store::Session> Registry::NewHeadlessSession(const agent::Profile& profile, std::string project,
                                                  std::string cwd) {
  if (!st_) return fail(Error("persist headless session: no store"));
  auto drawn = drawSessionID();
  if (!drawn) return fail(drawn.error());
  const std::string* sid = &drawn->id;
  auto conv = newUUID();
  if (!conv) return fail(wrap(conv.error(), "persist headless session"));
  const Time now = Time::now();
  store::Session row;
  row.id = *sid;
  row.project = std::move(project);
  row.agent = profile.Name;
  row.cwd = std::move(cwd);
  row.claude_session_id = *conv;
  row.status = "running";
  row.pid = 0;
  row.log_path = (std::filesystem::path(home_) / "logs" / (*sid + ".log")).string();
  row.created_at = now;
  row.updated_at = now;
  row.tuning.smart_remind = true;
  if (Error e = store::Sessions(*st_).AddSession(row); !e.ok()) return fail(wrap(e, "persist headless session"));
  return row;
}

void Registry::trackHeadless(const std::string& sid, CancelFn cancel) {
  auto locked = state_.lock();
  locked->headless[sid] = std::move(cancel);
}

void Registry::untrackHeadless(const std::string& sid) {
  auto locked = state_.lock();
  locked->headless.erase(sid);
}

Result<std::string> Registry::resolveRuntimeAgentBinary(const Ctx& ctx, const std::string& id,
                                                       const std::string& binary) {
  std::shared_ptr<Logger> log = logger_;
  auto look = [](const std::string& name) { return platform::lookPath(name, platform::currentEnviron()); };
  auto kill = [log, id](pid_t pid) {
    std::string label = "agent-native-runtime:" + id;
    return platform::killPidTree(pid, label, log ? *log : *Logger::discard());
  };
  return resolveAgentBinaryWithTimeout(ctx, &native_resolver_, st_, look, id, binary, kill, std::chrono::seconds(5));
}

}  // namespace tv::session
