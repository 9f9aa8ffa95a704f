#include "session/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "agentsetup/catalogue.h"
#include "base/text.h"
#include "http/handler.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "session/attach.h"
#include "session/checkout.h"
#include "session/claude_hooks.h"
#include "session/conversations.h"
#include "session/initial_prompt.h"
#include "session/launch_text.h"
#include "session/names.h"
#include "session/quick_note.h"
#include "session/wire.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/shortid.h"
#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

namespace {

// Chunks a log follower may fall behind by before it goes back to the file.
constexpr size_t kFollowQueueChunks = 256;

Error sessionNotFound(std::string_view sid) {
  return http::clientError(404, fmt::format("session {} not found", sid));
}

}  // namespace

Error SessionRoutes::sessionNotLive(const std::string& sid) const {
  std::string text = fmt::format("session {} is not live (exited or orphaned) — spawn a new one", sid);
  // Why it ended, when the daemon saw it: the caller learns what to mend
  // before it spawns again.
  if (auto v = reg_->credentialVerdicts().verdictFor(sid)) {
    text += ": " + notSignedIn(v->agent, v->note).message();
  } else if (std::string note = reg_->exitNotes().noteFor(sid); !note.empty()) {
    text += ": its agent ended: " + note;
  }
  return http::clientError(409, text);
}

bool agentEnabled(store::Store& st, std::string_view agentID, Logger& logger) {
  if (agentsetup::IsSystem(agentID)) return true;
  auto v = store::Settings(st).Setting("agent.enabled." + std::string(agentID), "0");
  if (!v) {
    logger.warn("read agent intent", {kv("agent", agentID), kv("err", v.error())});
    return false;
  }
  return *v == "1";
}

ShutdownVerdict shutdownVerdict(Registry& reg, bool force, Logger& logger) {
  auto [refs, ok] = reg.TryBeginShutdown(force);
  ShutdownVerdict v;
  v.sessions = static_cast<int64_t>(refs.size());
  if (!ok) {
    v.status = 409;
    if (!refs.empty() && !force) {
      std::vector<std::string> names;
      for (const auto& r : refs) names.push_back(fmt::format("{} ({})", r.SID, r.Project));
      v.message = fmt::format("{} live session(s) would be terminated: {} — re-run with --force", refs.size(),
                              joinStrings(names, ", "));
    } else {
      v.message = "TellVane đang khởi động một cuộc chat hoặc đã bắt đầu dừng; hãy thử lại";
    }
    return v;
  }
  logger.info("shutdown requested", {kv("live_sessions", v.sessions), kv("force", force)});
  reg.FinalizeSessionsOnShutdown();
  v.ok = true;
  return v;
}

bool queryFlag(const http::Exchange& ex, std::string_view name) { return ex.queryValue(name) == "1"; }

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

SessionRoutes::SessionRoutes(SessionRoutesDeps d)
    : st_(d.st),
      reg_(std::move(d.reg)),
      profiles_(std::move(d.profiles)),
      logger_(d.logger ? std::move(d.logger) : Logger::discard()),
      base_ctx_(d.baseCtx ? std::move(d.baseCtx) : background()),
      clean_tuning_(std::move(d.cleanTuning)),
      injection_for_(std::move(d.injectionFor)),
      decoration_(std::move(d.decoration)),
      exchange_(std::move(d.exchange)),
      work_(base_ctx_) {}

Error SessionRoutes::registerRoutes(http::Routes& routes) {
  static const http::Routes::Method<SessionRoutes> kRoutes[] = {
      {"POST /sessions", "handleSpawn", &SessionRoutes::handleSpawn},
      {"GET /sessions", "handleSessionList", &SessionRoutes::handleSessionList},
      {"PATCH /sessions/{sid}", "handleSessionUpdate", &SessionRoutes::handleSessionUpdate},
      {"DELETE /sessions/{sid}", "handleStop", &SessionRoutes::handleStop},
      {"GET /sessions/{sid}/logs", "handleLogs", &SessionRoutes::handleLogs},
      {"POST /sessions/{sid}/continue", "handleContinue", &SessionRoutes::handleContinue},
      {"POST /sessions/{sid}/prompt", "handlePrompt", &SessionRoutes::handlePrompt},
      {"GET /sessions/{sid}/attach", "handleAttach", &SessionRoutes::handleAttach},
      {"GET /sessions/{sid}/claude-sessions", "handleClaudeProbeList", &SessionRoutes::handleClaudeProbeList},
      {"POST /sessions/{sid}/claude-session", "handleClaudeProbeAdopt", &SessionRoutes::handleClaudeProbeAdopt},
      {"GET /projects/{name}/claude-sessions", "handleProjectClaudeSessions",
       &SessionRoutes::handleProjectClaudeSessions},
      {"POST /hooks/claude/prompt/{sid}", "handleClaudePrompt", &SessionRoutes::handleClaudePrompt},
      {"POST /hooks/claude/stop/{sid}", "handleClaudeStop", &SessionRoutes::handleClaudeStop},
      {"POST /hooks/claude/precompact/{sid}", "handleClaudePreCompact", &SessionRoutes::handleClaudePreCompact},
      {"POST /hooks/claude/postcompact/{sid}", "handleClaudePostCompact", &SessionRoutes::handleClaudePostCompact},
      {"POST /hooks/claude/sessionstart/{sid}", "handleClaudeSessionStart", &SessionRoutes::handleClaudeSessionStart},
      {"POST /hooks/claude/pretool/{sid}", "handleClaudePreTool", &SessionRoutes::handleClaudePreTool},
  };
  // With the Stop hook answered here, a pumped Claude Code turn ends by its
  // hook rather than by the screen falling quiet.
  reg_->stopHooksServed = true;
  return routes.add(this, kRoutes);
}

Result<store::Session> SessionRoutes::storedSession(const std::string& sid) const {
  auto row = store::Sessions(*st_).Session(sid);
  if (row) return row;
  if (row.error().is(store::ErrNotFound)) return fail(sessionNotFound(sid));
  return fail(http::internalError("failed to load session", wrap(row.error(), "load session")));
}

Result<std::shared_ptr<Live>> SessionRoutes::liveSession(const std::string& sid) const {
  if (auto l = reg_->Get(sid)) return l;
  auto row = store::Sessions(*st_).Session(sid);
  if (!row && row.error().is(store::ErrNotFound)) return fail(sessionNotFound(sid));
  return fail(sessionNotLive(sid));
}

Error SessionRoutes::endedSession(const std::string& sid, const Live& live) const {
  auto row = store::Sessions(*st_).Session(sid);
  if (!row && row.error().is(store::ErrNotFound)) return sessionNotFound(sid);
  if (live.ptyGone() || reg_->Get(sid).get() != &live) return sessionNotLive(sid);
  if (live.stopping()) {
    std::string text = fmt::format("session {} is stopping", sid);
    // Stopped for a refused sign-in: the caller learns why at once, not only
    // once the row has ended.
    if (auto v = reg_->credentialVerdicts().verdictFor(sid)) text += ": " + notSignedIn(v->agent, v->note).message();
    return http::clientError(409, text);
  }
  return Error();
}

Error SessionRoutes::handleSpawn(http::Exchange& ex) {
  session::SpawnRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  std::string agentID = req.agent.empty() ? "claude-code" : req.agent;
  auto pit = profiles_.find(agentID);
  if (pit == profiles_.end()) return http::clientError(400, fmt::format("unknown agent {}", quote(agentID)));
  if (req.resume_id.empty() && !agentEnabled(*st_, agentID, *logger_))
    return http::clientError(
        409, fmt::format("agent {} đang tắt — bật nó trong Quản lý Agents rồi thử lại", quote(agentID)));
  agent::Profile profile = pit->second;
  if (req.safe) profile.SkipPermissionArgs.clear();
  const bool noLaunchChannel = lacksLaunchChannel(profile);
  const bool introInPrompt = noLaunchChannel && !profile.ControlPortArg.empty();

  auto project = store::Projects(*st_).Project(req.project);
  if (!project) {
    if (project.error().is(store::ErrNotFound))
      return http::clientError(404, fmt::format("project {} not found — create it with: tellvane project add {} <path>",
                                                quote(req.project), quote(req.project)));
    return http::internalError("failed to load project", wrap(project.error(), "load project"));
  }

  std::string cwd = req.cwd.empty() ? project->path : req.cwd;
  if (cwd.empty() || cwd[0] != '/') return http::clientError(400, "cwd must be absolute");
  struct stat sb {};
  if (::stat(cwd.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    Error why = ::stat(cwd.c_str(), &sb) != 0 ? errnoError() : Error("not a directory");
    logger_->warn("stat cwd", {kv("project", project->name), kv("cwd", cwd), kv("err", why)});
    return http::clientError(400, fmt::format("cwd {} is not an existing directory", quote(cwd)));
  }

  if (Error e = checkSessionName(req.name); !e.ok()) return http::clientError(400, e.message());
  if (!req.resume_id.empty()) {
    if (auto fault = checkResumeTarget(*st_, cwd, req, profile, *logger_)) return http::clientError(fault->status, fault->msg);
  }
  std::string name = cleanOrDefaultSessionName(st_, req.name, project->name, *logger_);
  Result<store::Session> launched = req.resume_id.empty()
                                      ? reg_->SpawnNamed(std::move(profile), project->name, cwd, name, req.safe)
                                      : reg_->ResumeNamed(std::move(profile), req.resume_id, project->name, cwd,
                                                          name, req.safe);
  if (!launched) {
    if (launched.error().is(store::ErrShortIDsExhausted)) return http::clientError(409, launched.error().message());
    // Not a fault of the request nor of the daemon's code: a later try,
    // once sessions have ended, can work.
    if (launched.error().is(platform::ErrTooManyOpenFiles)) {
      logger_->warn("spawn refused: out of descriptors", {kv("err", launched.error())});
      return http::statusError(503, launched.error().message());
    }
    return http::internalError(launched.error().message(), wrap(launched.error(), "spawn"));
  }
  std::string initial(trimSpace(req.initial_prompt));
  if (QuickNote qn = splitQuickNote(initial); qn.found) {
    // The session is made already: a note that cannot be saved leaves the
    // first prompt as it was.
    if (Error e = recordQuickNote(*st_, launched->id, launched->project, qn.note); !e.ok()) {
      logger_->warn("ghi chú nhanh ở lượt đầu", {kv("sid", launched->id), kv("err", e)});
    } else {
      initial = std::move(qn.prompt);
    }
  }
  // An agent that takes no instructions at launch hears of memory in its
  // first prompt, when that prompt reaches it surely (its control server).
  if (introInPrompt && reg_->memoryIntro) {
    if (std::string intro = reg_->memoryIntro(reg_->hostURL(), launched->id); !intro.empty())
      initial = initial.empty() ? intro : intro + "\n\n---\n\n" + initial;
  } else if (noLaunchChannel && reg_->memoryIntro) {
    logger_->info("bỏ lời giới thiệu bộ nhớ: agent không có cửa nào gửi chắc chắn",
                  {kv("sid", launched->id), kv("agent", agentID)});
  }
  if (!initial.empty()) {
    launched->first_prompt = std::string(kFirstPromptWaiting);
    launched->first_prompt_note = firstPromptWaitingNote();
    launched->first_prompt_text = initial;
    deliverInitialPrompt(work_, reg_, launched->id, std::move(initial), logger_);
  }
  ex.writeJSON(201, ipc::toJSON(*launched));
  return Error();
}

std::optional<uint64_t> ResidentSamples::bytes(pid_t pid, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = samples_.find(pid); it != samples_.end() && now - it->second.second < kResidentSampleAge)
      return it->second.first;
  }
  auto rss = platform::residentBytes(pid);
  std::lock_guard<std::mutex> g(mu_);
  if (!rss) {
    samples_.erase(pid);
    return std::nullopt;
  }
  samples_.insert_or_assign(pid, std::pair{*rss, now});
  // Samples of agents gone long ago are dropped now and then.
  if (samples_.size() > 64 && samples_.size() > 2 * kept_) {
    std::erase_if(samples_, [&](const auto& e) { return now - e.second.second > 10 * kResidentSampleAge; });
    kept_ = samples_.size();
  }
  return *rss;
}

Error SessionRoutes::handleSessionList(http::Exchange& ex) {
  auto stored = listing_.list(*st_);
  if (!stored) return http::internalError("failed to list sessions", wrap(stored.error(), "list sessions"));
  const std::vector<store::Session>& all = **stored;
  // One look at the live table for the whole listing.
  const std::vector<std::string> live = reg_->LiveIDs();
  auto isLive = [&live](std::string_view sid) { return std::binary_search(live.begin(), live.end(), sid); };
  const auto now = Clock::now();
  std::vector<ListedExtras> extras(all.size());
  // One look per distinct folder: many sessions share a project's folder.
  std::map<std::string_view, SessionCheckout> checkouts;
  for (size_t i = 0; i < all.size(); ++i) {
    const store::Session& s = all[i];
    ListedExtras& x = extras[i];
    const bool isLiveRow = isLive(s.id);
    if (s.pid > 0 && isLiveRow) {
      if (auto rss = resident_.bytes(static_cast<pid_t>(s.pid), now)) x.rss = static_cast<int64_t>(*rss);
    }
    auto it = checkouts.find(s.cwd);
    if (it == checkouts.end()) it = checkouts.emplace(s.cwd, sessionCheckout(s.cwd)).first;
    x.branch = &it->second.branch;
    x.git_root = &it->second.root;
    x.worktree = it->second.worktree;
    x.status_note = reg_->statusWrites().noticeFor(s.id);
    FirstPromptNote first = reg_->firstPrompts().noteFor(s.id);
    x.first_prompt = std::move(first.state);
    x.first_prompt_note = std::move(first.note);
    // Rules Claude Code could not be given whole: the prompt hook sends a
    // prompt typed by hand without them, which the row says. Only a live
    // session takes such prompts, and the rules cost two reads of the store:
    // ended rows, most of a long list, are not looked at.
    if (auto p = profiles_.find(s.agent);
        isLiveRow && injection_for_ && p != profiles_.end() && p->second.StopHook) {
      // The session's own rules when one of its switches is on, else its
      // project's (projects::chooseInjection).
      const bool own = s.tuning.prompt_prefix_on || s.tuning.prompt_suffix_on;
      RulesLeftOut left = handTypedRulesLeftOut(injection_for_(s.id, s.project), !own);
      x.rules_left_out = std::move(left.parts);
      x.rules_left_out_note = std::move(left.note);
    }
    x.first_prompt_text = std::move(first.text);
    if (isLiveRow) continue;
    if (auto v = reg_->credentialVerdicts().verdictFor(s.id)) {
      x.credential_failure = true;
      x.credential_note = std::move(v->note);
    }
    x.exit_note = reg_->exitNotes().noteFor(s.id);
  }
  ex.writeJSONBody(200, listing_text_.render(*stored, extras));
  return Error();
}

Error SessionRoutes::handleSessionUpdate(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  store::Session body;
  body.tuning.smart_remind = true;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  if (Error e = checkSessionName(body.name); !e.ok()) return http::clientError(400, e.message());
  auto row = store::Sessions(*st_).Session(sid);
  if (!row) {
    if (row.error().is(store::ErrNotFound))
      return http::clientError(404, fmt::format("session {} not found", quote(sid)));
    return http::internalError("failed to read session", wrap(row.error(), "load session"));
  }
  store::PromptTuning t = clean_tuning_ ? clean_tuning_(body.tuning) : body.tuning;
  // Rules a Claude Code session could not be given whole are refused before
  // anything is saved; the rules a row already holds pass unchanged.
  if (auto p = profiles_.find(row->agent); p != profiles_.end() && p->second.StopHook) {
    const PromptInjection rules = injectionOf(t);
    if (rules != injectionOf(row->tuning))
      if (Error e = checkClaudeRulesFit(rules); !e.ok()) return e;
  }
  auto saved = [&](const Error& e, std::string_view what) {
    if (e.ok()) return Error();
    if (e.is(store::ErrNotFound)) return http::clientError(404, fmt::format("session {} not found", quote(sid)));
    return http::internalError("failed to save session", wrap(e, "{}", what));
  };
  if (Error e = saved(store::Sessions(*st_).SetSessionName(sid, cleanSessionName(body.name)), "rename session"); !e.ok()) return e;
  if (Error e = saved(store::Sessions(*st_).SetSessionSafe(sid, body.safe), "set session safe"); !e.ok()) return e;
  if (auto live = reg_->Get(sid)) live->setSafe(body.safe);
  if (Error e = saved(store::Sessions(*st_).SetSessionPromptTuning(sid, t.prompt_prefix, t.prompt_prefix_on, t.prompt_suffix,
                                                  t.prompt_suffix_on, t.remind_every, t.smart_remind),
                      "update session prompt tuning");
      !e.ok())
    return e;
  auto again = store::Sessions(*st_).Session(sid);
  if (!again) return http::internalError("failed to read session", wrap(again.error(), "reload session"));
  ex.writeJSON(200, ipc::toJSON(*again));
  return Error();
}

Error SessionRoutes::handleStop(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  const bool force = queryFlag(ex, "force");
  const bool purge = queryFlag(ex, "purge");
  if (auto row = storedSession(sid); !row) return row.error();
  // The closing batch runs before the agent is stopped (at most 25 s).
  if (reg_->journalOnClose) reg_->journalOnClose(sid, force, purge);
  // From the stop to the row's removal no continue can relaunch the session.
  Registry::SessionHold held = reg_->holdForStop(sid);
  if (Error e = reg_->Stop(held, force); !e.ok() && !e.is(ErrSessionNotLive))
    return http::internalError(e.message(), wrap(e, "stop session"));
  if (purge) {
    if (reg_->forgetChat)
      if (Error e = reg_->forgetChat(sid); !e.ok())
        return http::internalError("failed to forget the session's chat: " + e.message(), wrap(e, "purge session"));
    if (Error e = store::Sessions(*st_).DeleteSession(sid); !e.ok() && !e.is(store::ErrNotFound))
      return http::internalError("failed to delete session row", wrap(e, "purge session"));
    reg_->claims().release(sid);
    removeBriefFile(reg_->home(), sid);
    reg_->credentialVerdicts().forget(sid);
    reg_->exitNotes().forget(sid);
  }
  ex.writeEmpty(204);
  return Error();
}

Error SessionRoutes::handleAttach(http::Exchange& ex) {
  AttachDeps deps;
  deps.liveSession = [this](const std::string& sid) { return liveSession(sid); };
  deps.storedSession = [this](const std::string& sid) { return store::Sessions(*st_).Session(sid); };
  deps.setStatus = [this](const std::string& sid, std::string_view status, std::optional<int64_t> exitCode) {
    return reg_->setStatusErr(sid, status, exitCode);
  };
  deps.logger = logger_;
  deps.tasks = &work_;
  return session::handleAttach(ex, deps);
}

Error SessionRoutes::handleContinue(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  auto res = reg_->Continue(profiles_, sid);
  if (!res) {
    const Error& e = res.error();
    if (e.is(store::ErrNotFound)) return http::clientError(404, "không còn session này");
    if (e.message().find("đang chạy") != std::string::npos) return http::clientError(409, e.message());
    logger_->warn("tiếp tục session thất bại", {kv("sid", sid), kv("err", e)});
    return http::clientError(400, e.message());
  }
  nlohmann::ordered_json reply;
  reply["session"] = ipc::toJSON(res->session);
  reply["fresh"] = !res->fresh_reason.empty();
  if (!res->fresh_reason.empty()) reply["fresh_reason"] = res->fresh_reason;
  ex.writeJSON(200, reply);
  return Error();
}

Error SessionRoutes::handleLogs(http::Exchange& ex) {
  const std::string sid = ex.pathValue("sid");
  auto row = storedSession(sid);
  if (!row) return row.error();
  int fd = ::open(row->log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger_->warn("open transcript", {kv("sid", sid), kv("path", row->log_path), kv("err", errnoError())});
    return http::clientError(404, fmt::format("transcript for {} not found", sid));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeFd{fd};

  const bool follow = queryFlag(ex, "follow");
  // Subscribing and reading the written-byte count happen under one hold of
  // the session's output lock, so the copy below ends exactly where the
  // stream begins: nothing lost, nothing twice.
  std::shared_ptr<Live> live = follow ? reg_->Get(sid) : nullptr;
  std::optional<OffsetSubscription> sub;
  if (live) sub = live->SubscribeAtOffset(kFollowQueueChunks);
  struct Cancel {
    std::optional<OffsetSubscription>& s;
    ~Cancel() {
      if (s) s->cancel();
    }
  } cancelSub{sub};

  ex.beginStream("application/octet-stream");
  // Every later write may take at most 10 s: a client that stops reading
  // ends its reply instead of holding a thread.
  ex.setWriteTimeout(10s);

  // `sent` is the transcript offset of the next byte the client gets. A
  // failed write is a client gone: the reply ends there.
  uint64_t sent = 0;
  std::string buf(64 * 1024, '\0');
  // Copies the file from `sent` up to `limit` (to its end without one).
  auto copyFile = [&](std::optional<uint64_t> limit) -> bool {
    for (;;) {
      size_t want = buf.size();
      if (limit) {
        if (sent >= *limit) break;
        want = static_cast<size_t>(std::min<uint64_t>(want, *limit - sent));
      }
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!ex.write(std::string_view(buf.data(), static_cast<size_t>(n))).ok()) return false;
      sent += static_cast<uint64_t>(n);
    }
    return ex.flush().ok();
  };

  // Without a live session the whole file goes out; with one, exactly the
  // bytes the reader had written when the subscription began.
  if (!copyFile(sub ? std::optional<uint64_t>(sub->offset) : std::nullopt) || !sub) return Error();
  for (;;) {
    auto chunk = sub->queue->pop(ex.ctx());
    // A chunk popped while nothing has been dropped yet follows the bytes
    // sent without a gap (the count only grows, and drops come after every
    // chunk queued before them).
    bool behind = sub->queue->dropped() > 0;
    if (chunk && !behind) {
      if (!ex.write(**chunk).ok() || !ex.flush().ok()) return Error();
      sent += (*chunk)->size();
      continue;
    }
    if (!behind || ex.ctx()->done()) return Error();
    // The queue overflowed: what it still holds may lie past a hole. A new
    // subscription and the file from our own offset up to its start take
    // over; the transcript holds every broadcast byte (see Live::reader).
    sub->cancel();
    sub = live->SubscribeAtOffset(kFollowQueueChunks);
    logger_->debug("log follower caught up from the transcript",
                   {kv("sid", sid), kv("from", sent), kv("to", sub->offset)});
    if (!copyFile(sub->offset)) return Error();
  }
}

}  // namespace tv::session
