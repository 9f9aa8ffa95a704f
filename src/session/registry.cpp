#include "session/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agent/screen.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/process.h"
#include "session/agent_data.h"
#include "session/claude_config.h"
#include "session/claude_hooks.h"
#include "session/claude_prompt.h"
#include "session/launch_env.h"
#include "session/launch_pieces.h"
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
  // A kept status is written as the live session is at the retry.
  status_writes_.setCurrent([this](const std::string& sid) -> std::optional<std::string> {
    if (auto l = Get(sid)) return l->activity();
    return std::nullopt;
  });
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

std::vector<std::string> Registry::LiveIDs() const {
  auto locked = state_.read();
  std::vector<std::string> out;
  out.reserve(locked->live.size());
  for (const auto& [sid, l] : locked->live) out.push_back(sid);
  return out;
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
  // A write the disk refused is kept and written when space returns: the
  // session is already in that status. The live session's activity follows
  // under the writes' lock, where a retry reads it.
  Error e = status_writes_.write(sid, status, exitCode, [&] {
    if (auto l = Get(sid)) l->setActivity(std::string(status));
  });
  if (!e.ok()) logger_->warn("set status", {kv("sid", sid), kv("status", status), kv("err", e)});
  return e;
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
  h.deregister = [this](Live& l) {
    deregister(l);
    board_.poke(l.ID);
  };
  h.credentialVerdict = [this](Live& l, std::string_view tail) {
    (void)cred_.note(l.ID, l.Profile, l.stopping(), tail, logger_.get());
  };
  h.earlyExit = [this](Live& l, std::string_view tail) {
    std::string line = exitNote(tail, l.Profile);
    if (line.empty()) return;
    exit_notes_.note(l.ID, line);
    logger_->warn("session ended on its own", {kv("sid", l.ID), kv("last_line", line)});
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
  h.keyRetrying = [this](Live& l) {
    std::shared_ptr<Live> live = l.shared_from_this();
    Error e = watches_.run("key retry watch " + l.ID, [this, live](const Ctx& ctx) { keyRetryWatch(ctx, live); });
    if (!e.ok()) live->endKeyWatch();
  };
  return h;
}

void Registry::keyRetryWatch(const Ctx& ctx, const std::shared_ptr<Live>& live) {
  TailSubscription sub = live->SubscribeWithTail(64);
  std::string tail;
  agent::appendTail(tail, sub.tail, Live::kMatchTailBytes);
  for (;;) {
    // A screen redrawn between two tries shows no retry: only its last word
    // or the session's end ends the watch. A later answer leaves the retry
    // out of the tail, where nothing more is rendered.
    const agent::CredentialVerdict v = agent::CredentialFailure(tail, live->Profile);
    if (v.failed && !v.retrying) {
      if (!live->stopping()) (void)live->signedOutOn(tail);
      break;
    }
    auto c = sub.queue->pop(ctx);
    if (!c) break;
    agent::appendTail(tail, **c, Live::kMatchTailBytes);
  }
  sub.cancel();
  live->endKeyWatch();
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
    // No stop or purge of the session runs from here until the launch is
    // over: neither can miss the agent nor take its row away meanwhile.
    SessionHold alone(this, sid, true);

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

Error Registry::writeLaunchRow(const store::Session& row, bool revive) {
  Error e = revive ? store::Sessions(*st_).ReviveSession(row) : store::Sessions(*st_).AddSession(row);
  if (e.ok()) claims_.hold(row.id, row.claude_session_id);
  return e;
}

void Registry::recordFailedLaunch(const store::Session& row, bool revive) {
  if (!st_) return;
  Error e = writeLaunchRow(row, revive);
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

// One launch as its steps fill it in, in step order.
struct Registry::Launch {
  LaunchParams p;
  bool revive = false;  // a stored session launched again under its id
  std::optional<IdHold> hold;
  std::string sid;
  Time now;
  store::Session row;  // "failed" until the record step
  std::string exe;
  std::vector<std::string> env;
  SessionLaunch hooks;  // the per-launch hook capability
  // Extra arguments in their order: control port, hook settings, launch
  // instructions, the features' arguments; the profile adds the seed
  // arguments of a fresh start.
  std::vector<std::string> extras;
  int controlPort = 0;
  LaunchPieces pieces;
  std::shared_ptr<Live> live;
  Ctx watchCtx;
  std::unique_ptr<Transcript> transcript;
};

Result<store::Session> Registry::launchSession(LaunchParams p) {
  if (!st_) return fail(Error("launch session: no store"));
  if (Error e = beginInteractiveLaunch(); !e.ok()) return fail(e);
  struct Finish {
    Registry* r;
    ~Finish() { r->finishInteractiveLaunch(); }
  } finish{this};

  Launch l;
  l.p = std::move(p);
  // A step that fails has undone what it began and recorded the failed row
  // where the launch keeps one.
  using Step = Error (Registry::*)(Launch&);
  for (Step step : {&Registry::launchIdentity, &Registry::launchResolve, &Registry::launchEnvironment,
                    &Registry::launchAgentArgs, &Registry::launchTexts, &Registry::launchBrief,
                    &Registry::launchStart, &Registry::launchTranscript, &Registry::launchRecord,
                    &Registry::launchWatch}) {
    if (Error e = (this->*step)(l); !e.ok()) return fail(std::move(e));
  }
  logger_->info("session spawned", {kv("sid", l.sid), kv("agent", l.p.profile.Name),
                                    kv("pid", static_cast<int64_t>(l.row.pid)), kv("cwd", l.p.cwd)});
  return std::move(l.row);
}

Error Registry::launchFailed(Launch& l, Error e) {
  recordFailedLaunch(l.row, l.revive);
  return e;
}

Error Registry::launchAbandoned(Launch& l, Error e) {
  killAndClose(*l.live);
  (void)l.live->pty().Wait();
  return launchFailed(l, std::move(e));
}

Error Registry::launchUnrecorded(Launch& l, Error e) {
  killAndClose(*l.live);
  (void)l.live->pty().Wait();
  if (Error ce = l.transcript->close(); !ce.ok()) logger_->warn("transcript close", {kv("sid", l.sid), kv("err", ce)});
  return wrap(e, "persist session");
}

Error Registry::launchIdentity(Launch& l) {
  l.revive = !l.p.sid.empty();
  l.sid = l.p.sid;
  if (l.sid.empty()) {
    auto drawn = drawSessionID();
    if (!drawn) return drawn.error();
    l.hold.emplace(std::move(*drawn));
    l.sid = l.hold->id;
  }
  // A verdict belongs to the launch whose output ended on it.
  cred_.forget(l.sid);
  exit_notes_.forget(l.sid);
  // A first prompt still to be typed outlives a relaunch (a daemon restart
  // holds it again).
  first_prompts_.atLaunch(l.sid, l.revive);

  l.now = Time::now();
  store::Session& row = l.row;
  row.id = l.sid;
  row.project = l.p.project;
  row.name = l.p.name;
  row.agent = l.p.profile.Name;
  row.cwd = l.p.cwd;
  row.claude_session_id = l.p.conversation_id;
  row.log_path = (std::filesystem::path(home_) / "logs" / (l.sid + ".log")).string();
  row.created_at = l.now;
  row.updated_at = l.now;
  row.safe = l.p.safe;
  row.status = "failed";
  row.pid = 0;
  row.tuning.smart_remind = true;
  return Error();
}

Error Registry::launchResolve(Launch& l) {
  const agent::Profile& prof = l.p.profile;
  // Claude Code would otherwise sit at its trust question in a new folder.
  if (prof.Name == "claude-code") {
    if (Error e = ensureClaudeTrust({l.p.cwd}); !e.ok())
      logger_->warn("pre-trust thu muc that bai; session co the dung o hop thoai tin cay",
                    {kv("cwd", l.p.cwd), kv("err", e)});
  }
  // The agent's executable: its remembered path or its install folders, proved
  // to run, for a catalogue agent; the daemon's PATH otherwise.
  auto exe = resolveRuntimeAgentBinary(background(), prof.Name, prof.Binary);
  if (!exe)
    return launchFailed(l, wrap(exe.error(), "agent {}: binary {} not found on PATH — install it or fix the profile",
                                quote(prof.Name), quote(prof.Binary)));
  l.exe = std::move(*exe);
  return Error();
}

Error Registry::launchEnvironment(Launch& l) {
  l.env = l.p.profile.InteractiveEnv(platform::currentEnviron());
  if (auto self = selfExecutable()) {
    l.env = interactiveChildEnvWithTellVanePath(l.env, *self);
  } else {
    logger_->warn("không biết đường dẫn TellVane; agent con không gọi được lệnh tellvane", {kv("err", self.error())});
  }
  auto hooks = newSessionLaunch(hostURL(), l.sid);
  if (!hooks) return launchFailed(l, hooks.error());
  l.hooks = std::move(*hooks);
  return Error();
}

Error Registry::launchAgentArgs(Launch& l) {
  const agent::Profile& prof = l.p.profile;
  if (!prof.ControlPortArg.empty()) {
    if (auto port = freePort()) {
      l.controlPort = *port;
      l.extras.push_back(prof.ControlPortArg);
      l.extras.push_back(std::to_string(l.controlPort));
    } else {
      logger_->warn("không xin được cổng điều khiển", {kv("agent", prof.Name), kv("err", port.error())});
    }
  }
  // Claude Code calls its hooks back with the capability from its own
  // environment: the document names the variable, never the value.
  if (prof.StopHook) {
    l.extras.push_back("--settings");
    l.extras.push_back(claudeHookSettingsJSON(l.hooks.hostURL, l.sid));
  }
  return Error();
}

Error Registry::launchTexts(Launch& l) {
  l.pieces = launchContributors.collect(LaunchFacts{l.p.profile.Name, l.sid, l.p.project, l.p.cwd,
                                                    l.p.conversation_id, hostURL(), l.p.safe, l.p.fresh});
  // The memory texts come with the memory feature.
  const std::string memoryHost = memoryIntro ? hostURL() : "";
  const std::string zalo = zaloLaunchText ? zaloLaunchText(l.sid, l.p.profile, hostURL()) : "";
  for (auto& a : launchInstructionArgs(l.sid, l.p.profile, l.pieces.texts, l.p.safe, memoryHost, zalo))
    l.extras.push_back(std::move(a));
  for (auto& a : l.pieces.args) l.extras.push_back(std::move(a));
  if (l.p.fresh && memoryIntro)
    for (auto& a : seedIntroArgs(memoryHost, l.sid, l.p.profile)) l.extras.push_back(std::move(a));
  for (const std::string& entry : l.pieces.env) {
    if (size_t eq = entry.find('='); eq != std::string::npos && eq > 0)
      l.env = agent::replaceEnv(l.env, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  // A fresh conversation is onboarded to Zalo again.
  if (l.p.fresh) {
    if (Error e = store::Settings(*st_).SetSetting(zcaOnboardedKey(l.sid), ""); !e.ok())
      logger_->warn("không xoá được dấu onboarding Zalo", {kv("sid", l.sid), kv("err", e)});
  }
  return Error();
}

Error Registry::launchBrief(Launch& l) {
  std::vector<std::string> texts = l.pieces.brief_openers;
  texts.insert(texts.end(), l.pieces.texts.begin(), l.pieces.texts.end());
  const std::string intro = memoryIntro ? memoryIntro(hostURL(), l.sid) : "";
  auto brief = briefEnvEntry(home_, l.sid, intro, texts, l.p.profile);
  if (!brief) {
    logger_->warn("không ghi được tệp luật bộ nhớ",
                  {kv("sid", l.sid), kv("agent", l.p.profile.Name), kv("err", brief.error())});
  } else if (!brief->empty()) {
    l.env.push_back(std::move(*brief));
  }
  return Error();
}

Error Registry::launchStart(Launch& l) {
  const agent::Profile& prof = l.p.profile;
  PtyLaunch pl;
  if (l.p.mode == LaunchMode::Resume) {
    pl.builder = [&prof](std::string_view e, std::string_view id, const std::vector<std::string>& x) {
      return prof.ResumeCmdline(e, id, x);
    };
  } else {
    pl.builder = [&prof](std::string_view e, std::string_view id, const std::vector<std::string>& x) {
      return prof.Cmdline(e, id, x);
    };
  }
  pl.env = l.hooks.ChildEnv(l.env);
  pl.cols = prof.Cols;
  pl.rows = prof.Rows;
  auto pty = startInteractivePTY(l.exe, l.p.conversation_id, l.extras, l.p.cwd, pl);
  if (!pty) return launchFailed(l, wrap(pty.error(), "spawn {}", prof.Name));

  l.watchCtx = watches_.ctx();
  auto generation = newUUID();
  LiveParams lp;
  lp.id = l.sid;
  lp.project = l.p.project;
  lp.profile = prof;
  lp.stopHookCapability = l.hooks.capability;
  lp.launchGeneration = generation ? *generation : l.sid + "-" + std::to_string(l.now.unixNano());
  lp.controlPort = l.controlPort;
  lp.pty = std::move(*pty);
  lp.claudeSID = l.p.conversation_id;
  lp.safe = l.p.safe;
  lp.logger = logger_;
  lp.hooks = hooksFor();
  l.live = Live::Create(std::move(lp));
  return Error();
}

Error Registry::launchTranscript(Launch& l) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(l.row.log_path).parent_path(), ec);
  if (!l.revive) {
    if (Error e = setAsideStaleTranscript(l.row.log_path, l.now); !e.ok()) return launchAbandoned(l, e);
  }
  auto transcript = Transcript::Open(l.row.log_path, l.sid, logger_);
  if (!transcript) return launchAbandoned(l, wrap(transcript.error(), "open transcript"));
  l.transcript = std::move(*transcript);
  return Error();
}

Error Registry::launchRecord(Launch& l) {
  const pid_t pid = l.live->Pid();
  l.live->setTranscriptEnd(l.transcript->end());
  l.row.pid = pid;
  l.row.status = "running";
  if (Error e = writeLaunchRow(l.row, l.revive); !e.ok()) return launchUnrecorded(l, e);
  if (launchRowWritten) launchRowWritten(l.sid);
  // The agent's own start time lets a later daemon tell it from an unrelated
  // process given the same pid; without it the row's creation time serves.
  // A row gone by now was removed behind the launch: its agent is not kept
  // where nothing lists it and no route reaches it.
  if (Error e = recordAgentStart(*st_, l.sid, pid); e.is(store::ErrNotFound)) {
    claims_.release(l.sid);
    return launchUnrecorded(l, e);
  } else if (!e.ok()) {
    logger_->warn("record agent start", {kv("sid", l.sid), kv("pid", static_cast<int64_t>(pid)), kv("err", e)});
  }
  state_.lock()->live[l.sid] = l.live;
  return Error();
}

Error Registry::launchWatch(Launch& l) {
  const std::shared_ptr<Live>& live = l.live;
  auto sub = live->Subscribe(64, ChunkQueue::Full::DropOldest);
  Error io = live->startWaiter(io_);
  if (io.ok()) io = live->startReader(io_, std::move(l.transcript));
  if (!io.ok()) {
    // Only a registry being torn down refuses; the agent goes with it.
    sub.cancel();
    deregister(*live);
    killAndClose(*live);
    (void)live->pty().Wait();
    (void)setStatusErr(l.sid, kStatusFailed);
    return wrap(io, "start session");
  }
  Error watching = watches_.run("startup watch", [this, ctx = l.watchCtx, live, q = sub.queue, unsub = sub.cancel](
                                                      const Ctx&) { startupWatch(ctx, live, q, unsub); });
  if (!watching.ok()) {
    sub.cancel();
    live->endStartup();  // nothing will judge the start-up: typing must not wait for it
    logger_->warn("start startup watch", {kv("sid", l.sid), kv("err", watching)});
  }

  // Codex and OpenCode choose their conversation ids themselves.
  SessionFinder finder;
  if (l.p.profile.Name == "codex") {
    finder = [owner = l.sid](const std::string& cwd, const Time& since, const ClaimedIDs& claimed) {
      return findCodexSessionForOwner(codexSessionsRoot(), cwd, since, claimed, owner);
    };
  } else if (l.p.profile.Name == "opencode") {
    finder = [](const std::string& cwd, const Time& since, const ClaimedIDs& claimed) {
      return findOpenCodeSession(openCodeDBPath(), cwd, since, claimed);
    };
  }
  if (finder && needsSessionDiscovery(l.p.cwd, l.p.conversation_id, l.p.profile))
    discoverAgentSession(l.sid, live, l.p.profile.Name, std::move(finder), l.p.cwd, l.now);
  return Error();
}

void Registry::discoverAgentSession(const std::string& sid, const std::weak_ptr<Live>& live,
                                    const std::string& profile, SessionFinder finder, const std::string& cwd,
                                    Time since) {
  if (!finder || !st_) return;
  DiscoveryEntry e;
  e.sid = sid;
  e.look = [this, sid, live, finder = std::move(finder), cwd, since] {
    if (!recordAgentSession(*st_, claims_, sid, finder, cwd, since, *logger_)) return false;
    // The running session carries the stored id too: the update-restart
    // gates judge whether a new daemon can resume it by that id.
    if (auto l = live.lock()) {
      if (auto row = store::Sessions(*st_).Session(sid); row && !row->claude_session_id.empty())
        l->adoptClaudeSession(row->claude_session_id);
    }
    return true;
  };
  e.ended = [live] {
    auto l = live.lock();
    return !l || l->exited().isSet();
  };
  if (profile == "opencode") {
    e.stamp_key = "opencode";
    e.stamp = [] { return openCodeStamp(openCodeDBPath()); };
  } else if (profile == "codex") {
    // Sessions whose walk starts on one day read the same folders.
    const Time::Civil day = since.add(-std::chrono::duration_cast<std::chrono::nanoseconds>(24h + 3s)).utc().civil();
    e.stamp_key = fmt::format("codex {:04}{:02}{:02}", day.year, day.month, day.day);
    e.stamp = [since] { return codexStamp(codexSessionsRoot(), since); };
  }
  if (Error started = board_.add(std::move(e)); !started.ok())
    logger_->warn("start conversation discovery", {kv("sid", sid), kv("err", started)});
}

void Registry::startupWatch(const Ctx& ctx, std::shared_ptr<Live> live, std::shared_ptr<ChunkQueue> chunks,
                            CancelFn unsubscribe) {
  const auto launched = Clock::now();
  agent::Profile p = live->Profile;
  p.IdleThreshold = std::min<agent::Millis>(p.IdleThreshold, Live::kStartupQuiet);

  // However it ends, the start-up is over with the watch, so typing that
  // waits for it goes on; the status comes first.
  struct EndStartup {
    Live& live;
    ~EndStartup() { live.endStartup(); }
  } endStartup{*live};
  // Output made only of escape sequences and blanks does not start the clock.
  for (;;) {
    auto c = chunks->pop(ctx);
    if (!c) {
      unsubscribe();
      return;
    }
    if (!agent::NormalizeForMatch(**c).empty()) break;
  }
  // From the first output on the watch needs no chunk: it looks at the
  // session's own output now and then and wakes at its deadlines, so the
  // reader copies nothing for it. An agent whose profile names the screen
  // that takes input has started once it shows; until then what it prints
  // (terminal queries, a splash) is no start-up, however quiet.
  unsubscribe();
  LiveWatch watched(*live);
  const Clock::duration bound = live->startupLimit();
  agent::StartupEnd end = agent::AwaitStartupScreen(ctx, watched, p, launched + bound, Live::kStartupLook);
  // What the agent shows last is judged, not the whole start-up: a dialog
  // answered before the watch settled, or quoted in the history a resumed
  // conversation redraws, stands before the prompt screen drawn after it.
  uint64_t seen = 0;
  const std::string tail = live->screenNow(seen);
  std::string reason = end.reason;
  if (reason == agent::kReasonWaitingInput && !agent::AsksShown(tail, p)) reason = agent::kReasonIdle;
  // Settled at a dialog that waits for a person: nothing may be typed into
  // it until the agent shows its prompt.
  if (reason == agent::kReasonIdle || reason == agent::kReasonWaitingInput)
    live->setStartupDialog(agent::StartupDialogShown(tail, live->Profile), seen);
  // A turn taken meanwhile owns the status.
  if (!live->busy()) {
    if (reason == agent::kReasonIdle) {
      (void)setStatusErr(live->ID, "idle");
    } else if (reason == agent::kReasonWaitingInput) {
      (void)setStatusErr(live->ID, "waiting-input");
    }
  }
  if (!end.settled) {
    logger_->warn("agent showed no screen that takes input: its start-up is judged by quiet",
                  {kv("sid", live->ID), kv("agent", live->Profile.Name),
                   kv("waited", goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(bound)))});
  }
  (void)noteTrustPrompt(live->ID, live->Project, live->Profile, live->stopping(), tail, logger_.get());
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
  claims_.hold(row.id, row.claude_session_id);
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
