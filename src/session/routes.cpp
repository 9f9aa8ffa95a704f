#include "session/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/api.h"
#include "http/reply.h"
#include "platform/proc.h"
#include "projects/names.h"
#include "projects/tuning.h"
#include "session/attach.h"
#include "session/initial_prompt.h"
#include "session/names.h"
#include "store/store.h"

namespace tv::session {

using namespace std::chrono_literals;

namespace {

// Agents that are always enabled: the system agent that installs the others,
// and the built-in gateway agent.
bool isSystemAgent(std::string_view id) { return id == "opencode" || id == "yarrowgate"; }

}  // namespace

bool agentEnabled(store::Store& st, std::string_view agentID, Logger& logger) {
  if (isSystemAgent(agentID)) return true;
  auto v = st.Setting("agent.enabled." + std::string(agentID), "0");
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

bool queryFlag(const http::Request& r, std::string_view name) { return r.query(name) == "1"; }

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
      base_ctx_(d.baseCtx ? std::move(d.baseCtx) : background()) {}

Error SessionRoutes::registerRoutes(daemon::Api& api) {
  using H = void (SessionRoutes::*)(http::ResponseWriter&, http::Request&);
  const std::vector<std::pair<std::string_view, H>> routes = {
      {"POST /sessions", &SessionRoutes::handleSpawn},
      {"GET /sessions", &SessionRoutes::handleSessionList},
      {"PATCH /sessions/{sid}", &SessionRoutes::handleSessionUpdate},
      {"DELETE /sessions/{sid}", &SessionRoutes::handleStop},
      {"GET /sessions/{sid}/logs", &SessionRoutes::handleLogs},
      {"POST /sessions/{sid}/continue", &SessionRoutes::handleContinue},
      {"POST /sessions/{sid}/prompt", &SessionRoutes::handlePrompt},
      {"GET /sessions/{sid}/attach", &SessionRoutes::handleAttach},
  };
  std::vector<Error> errs;
  for (const auto& [pattern, fn] : routes) {
    errs.push_back(api.route(pattern, [this, fn = fn](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r);
    }));
  }
  return Error::join(errs);
}

void SessionRoutes::writeJSON(http::ResponseWriter& w, int status, const ipc::Session& s) const {
  http::writeJSON(w, status, ipc::toJSON(s), logger_.get());
}

void SessionRoutes::writeErr(http::ResponseWriter& w, int status, std::string_view msg) const {
  http::writeErr(w, status, msg, logger_.get());
}

std::optional<ipc::Session> SessionRoutes::storedSession(http::ResponseWriter& w, const std::string& sid) const {
  auto row = st_->Session(sid);
  if (row) return std::move(*row);
  if (row.error().is(store::ErrNotFound)) {
    writeErr(w, 404, fmt::format("session {} not found", sid));
  } else {
    logger_->error("load session", {kv("sid", sid), kv("err", row.error())});
    writeErr(w, 500, "failed to load session");
  }
  return std::nullopt;
}

std::shared_ptr<Live> SessionRoutes::liveSession(http::ResponseWriter& w, const std::string& sid) const {
  if (auto l = reg_->Get(sid)) return l;
  auto row = st_->Session(sid);
  if (!row && row.error().is(store::ErrNotFound)) {
    writeErr(w, 404, fmt::format("session {} not found", sid));
  } else {
    writeErr(w, 409, fmt::format("session {} is not live (exited or orphaned) — spawn a new one", sid));
  }
  return nullptr;
}

void SessionRoutes::handleSpawn(http::ResponseWriter& w, http::Request& r) {
  ipc::SpawnRequest req;
  if (Error e = http::readJSON(r, req)) return writeErr(w, 400, e.message());
  std::string agentID = req.agent.empty() ? "claude-code" : req.agent;
  auto pit = profiles_.find(agentID);
  if (pit == profiles_.end()) return writeErr(w, 400, fmt::format("unknown agent {}", quote(agentID)));
  if (req.resume_id.empty() && !agentEnabled(*st_, agentID, *logger_))
    return writeErr(w, 409,
                    fmt::format("agent {} đang tắt — bật nó trong Quản lý Agents rồi thử lại", quote(agentID)));
  agent::Profile profile = pit->second;
  if (req.safe) profile.SkipPermissionArgs.clear();

  auto project = st_->Project(req.project);
  if (!project) {
    if (project.error().is(store::ErrNotFound))
      return writeErr(w, 404,
                      fmt::format("project {} not found — create it with: tellvane project add {} <path>",
                                  quote(req.project), quote(req.project)));
    logger_->error("load project", {kv("err", project.error())});
    return writeErr(w, 500, "failed to load project");
  }

  std::string cwd = req.cwd.empty() ? project->path : req.cwd;
  if (cwd.empty() || cwd[0] != '/') return writeErr(w, 400, "cwd must be absolute");
  struct stat sb {};
  if (::stat(cwd.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
    Error why = ::stat(cwd.c_str(), &sb) != 0 ? errnoError() : Error("not a directory");
    logger_->warn("stat cwd", {kv("project", project->name), kv("cwd", cwd), kv("err", why)});
    return writeErr(w, 400, fmt::format("cwd {} is not an existing directory", quote(cwd)));
  }

  std::string name = cleanOrDefaultSessionName(st_, req.name, project->name, *logger_);
  Result<ipc::Session> launched = req.resume_id.empty()
                                      ? reg_->SpawnNamed(std::move(profile), project->name, cwd, name, req.safe)
                                      : reg_->ResumeNamed(std::move(profile), req.resume_id, project->name, cwd,
                                                          name, req.safe);
  if (!launched) {
    logger_->error("spawn", {kv("agent", agentID), kv("err", launched.error())});
    return writeErr(w, 500, launched.error().message());
  }
  std::string initial(trimSpace(req.initial_prompt));
  if (!initial.empty()) deliverInitialPrompt(base_ctx_, reg_, launched->id, std::move(initial), logger_);
  writeJSON(w, 201, *launched);
}

void SessionRoutes::handleSessionList(http::ResponseWriter& w, http::Request&) {
  auto all = st_->Sessions();
  if (!all) {
    logger_->error("list sessions", {kv("err", all.error())});
    return writeErr(w, 500, "failed to list sessions");
  }
  for (auto& s : *all) {
    if (s.pid > 0 && reg_->Get(s.id)) {
      if (auto rss = platform::residentBytes(static_cast<pid_t>(s.pid))) s.rss = static_cast<int64_t>(*rss);
    }
  }
  reg_->credentialVerdicts().annotate(*all, [this](std::string_view sid) { return reg_->Get(sid) != nullptr; });
  http::writeJSON(w, 200, ipc::toJSON(*all), logger_.get());
}

void SessionRoutes::handleSessionUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string sid = r.pathValue("sid");
  ipc::Session body;
  body.tuning.smart_remind = true;
  if (Error e = http::readJSON(r, body)) return writeErr(w, 400, e.message());
  auto row = st_->Session(sid);
  if (!row) {
    if (row.error().is(store::ErrNotFound)) return writeErr(w, 404, fmt::format("session {} not found", quote(sid)));
    logger_->error("load session", {kv("sid", sid), kv("err", row.error())});
    return writeErr(w, 500, "failed to read session");
  }
  auto saved = [&](Error e, std::string_view what) {
    if (!e) return true;
    if (e.is(store::ErrNotFound)) {
      writeErr(w, 404, fmt::format("session {} not found", quote(sid)));
    } else {
      logger_->error(what, {kv("sid", sid), kv("err", e)});
      writeErr(w, 500, "failed to save session");
    }
    return false;
  };
  if (!saved(st_->SetSessionName(sid, projects::cleanSessionName(body.name)), "rename session")) return;
  if (!saved(st_->SetSessionSafe(sid, body.safe), "set session safe")) return;
  ipc::PromptTuning t = projects::cleanPromptTuning(body.tuning);
  if (!saved(st_->SetSessionPromptTuning(sid, t.prompt_prefix, t.prompt_prefix_on, t.prompt_suffix,
                                         t.prompt_suffix_on, t.remind_every, t.smart_remind),
             "update session prompt tuning"))
    return;
  auto again = st_->Session(sid);
  if (!again) {
    logger_->error("reload session", {kv("sid", sid), kv("err", again.error())});
    return writeErr(w, 500, "failed to read session");
  }
  writeJSON(w, 200, *again);
}

void SessionRoutes::handleStop(http::ResponseWriter& w, http::Request& r) {
  const std::string sid = r.pathValue("sid");
  const bool force = queryFlag(r, "force");
  const bool purge = queryFlag(r, "purge");
  if (!storedSession(w, sid)) return;
  if (Error e = reg_->Stop(sid, force); e && !e.is(ErrSessionNotLive)) {
    logger_->error("stop session", {kv("sid", sid), kv("err", e)});
    return writeErr(w, 500, e.message());
  }
  if (purge) {
    if (Error e = st_->DeleteSession(sid); e && !e.is(store::ErrNotFound)) {
      logger_->error("purge session", {kv("sid", sid), kv("err", e)});
      return writeErr(w, 500, "failed to delete session row");
    }
    reg_->credentialVerdicts().forget(sid);
  }
  w.writeHeader(204);
}

void SessionRoutes::handleAttach(http::ResponseWriter& w, http::Request& r) {
  AttachDeps deps;
  deps.liveSession = [this](http::ResponseWriter& rw, const std::string& sid) { return liveSession(rw, sid); };
  deps.storedSession = [this](const std::string& sid) { return st_->Session(sid); };
  deps.setStatus = [this](const std::string& sid, std::string_view status, std::optional<int64_t> exitCode) {
    return reg_->setStatusErr(sid, status, exitCode);
  };
  deps.logger = logger_;
  session::handleAttach(w, r, deps);
}

void SessionRoutes::handleContinue(http::ResponseWriter& w, http::Request& r) {
  const std::string sid = r.pathValue("sid");
  auto res = reg_->Continue(profiles_, sid);
  if (!res) {
    const Error& e = res.error();
    if (e.is(store::ErrNotFound)) return writeErr(w, 404, "không còn session này");
    if (e.message().find("đang chạy") != std::string::npos) return writeErr(w, 409, e.message());
    logger_->warn("tiếp tục session thất bại", {kv("sid", sid), kv("err", e)});
    return writeErr(w, 400, e.message());
  }
  nlohmann::ordered_json reply;
  reply["session"] = ipc::toJSON(res->session);
  reply["fresh"] = !res->fresh_reason.empty();
  if (!res->fresh_reason.empty()) reply["fresh_reason"] = res->fresh_reason;
  http::writeJSON(w, 200, reply, logger_.get());
}

void SessionRoutes::handleLogs(http::ResponseWriter& w, http::Request& r) {
  const std::string sid = r.pathValue("sid");
  auto row = storedSession(w, sid);
  if (!row) return;
  int fd = ::open(row->log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger_->warn("open transcript", {kv("sid", sid), kv("path", row->log_path), kv("err", errnoError())});
    return writeErr(w, 404, fmt::format("transcript for {} not found", sid));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeFd{fd};

  const bool follow = queryFlag(r, "follow");
  // Subscribing and reading the written-byte count happen under one hold of
  // the session's output lock, so the copy below ends exactly where the
  // stream begins: nothing lost, nothing twice.
  std::shared_ptr<Live> live = follow ? reg_->Get(sid) : nullptr;
  std::optional<OffsetSubscription> sub;
  if (live) sub = live->SubscribeAtOffset(256);
  struct Cancel {
    std::optional<OffsetSubscription>& s;
    ~Cancel() {
      if (s) s->cancel();
    }
  } cancelSub{sub};

  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  // Every later write may take at most 10 s: a client that stops reading
  // ends its reply instead of holding a thread.
  w.setWriteTimeout(10s);

  // Without a live session the whole file goes out; with one, exactly the
  // bytes the reader had written when the subscription began.
  std::optional<uint64_t> limit;
  if (sub) limit = sub->offset;
  std::string buf(64 * 1024, '\0');
  uint64_t sent = 0;
  for (;;) {
    size_t want = buf.size();
    if (limit) {
      if (sent >= *limit) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, *limit - sent));
    }
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    sent += static_cast<uint64_t>(n);
  }
  if (w.flush()) return;
  if (!sub) return;
  while (auto chunk = sub->queue->pop(r.ctx)) {
    if (w.write(**chunk)) return;
    if (w.flush()) return;
  }
}

}  // namespace tv::session
