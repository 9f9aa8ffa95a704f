/*
 * Runs the proxy program as child processes on loopback and gives callers an address and key to
 * reach them: one shared server, and isolated servers for single accounts. A request for an
 * endpoint reuses a live server or writes a configuration, spawns the program and polls its model
 * list, which then feeds the choice of models. A record's mutex is held through its whole start,
 * so a second caller waits instead of starting another server; the mutex of the account map is
 * held just for look-ups. Reaping works from pid files and file names, so it has to come before
 * this daemon starts servers of its own.
 */
#include "llm/cpa_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "ipc/client_http.h"
#include "platform/childpid.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "session/initial_prompt.h"

namespace tv::llm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPrewarmWorkers = 3;
// 8 MiB. A longer body comes back marked as truncated, and probeCPA refuses it rather than parse a
// part.
constexpr size_t kCpaProbeBodyCap = 8u << 20;
constexpr std::string_view kCpaServeLabel = "llm-cpa-phucvu";
constexpr std::string_view kCpaAccountLabel = "llm-cpa-account";

// The daemon's tree kill for a reaped server; a root already gone is no failure.
Error cpaReapKill(pid_t pid, std::string_view label, Logger& log) {
  Error e = platform::killPidTree(pid, label, log);
  if (platform::classifyPIDTreeKill(e) == platform::TreeKill::RootGone) return Error();
  return e;
}

platform::ReapResult cpaReapOne(const std::string& home, const std::string& name, std::string_view label,
                                Logger& log) {
  return platform::reapChildPid(home, name, label, log, platform::processStartTime, cpaReapKill);
}

// The home's entries whose names begin with `prefix`, sorted.
Result<std::vector<fs::directory_entry>> cpaHomeEntries(const std::string& home, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(home, ec), end;
  if (ec) return fail(pathError("đọc thư mục", home, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(pathError("đọc thư mục", home, ec.value()));
    if (it->path().filename().string().starts_with(prefix)) out.push_back(*it);
  }
  // Directory order is unspecified, so sorting gives a stable one. The list is also complete
  // before a caller begins to delete the entries it names.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

// Opens a server's log for appending (0600 when new), in the home's logs folder.
Result<int> openCpaLog(const std::string& home, const std::string& name) {
  std::string dir = (fs::path(home) / "logs").string();
  if (Error e = ensureDir(dir, 0700); !e.ok()) return fail(e);
  std::string path = (fs::path(dir) / name).string();
  // O_APPEND keeps the output of earlier runs, and O_CLOEXEC keeps the descriptor from leaking
  // into unrelated children. The caller owns the descriptor until startServer takes it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("mở", path));
  return fd;
}

}  // namespace

std::string CpaServe::baseURL() const { return port == 0 ? "" : "http://127.0.0.1:" + std::to_string(port); }

// One request is both the health check and the catalogue fetch. Success needs status 200, a
// readable list and at least one model, so a server that answers but has loaded no account counts
// as not ready, and waitCPAReadyFor goes on polling.
Result<std::vector<ModelCPA>> probeCPA(const Ctx& ctx, const std::string& base, const std::string& key,
                                       std::chrono::milliseconds limit) {
  auto [pctx, cancel] = withTimeout(ctx, limit);
  ipc::HttpRequest req;
  req.url = base + "/v1/models";
  req.headers = {{"Authorization", "Bearer " + key}};
  ipc::HttpLimits lim;
  lim.body_cap = kCpaProbeBodyCap;
  auto reply = ipc::httpDo(pctx, req, nullptr, lim);
  cancel();
  if (!reply) return fail(reply.error());
  if (reply->status == 401)
    return fail(Error(
        "cli-proxy-api từ chối khoá nội bộ của daemon (401) — cấu hình phục vụ sai, không phải lỗi tài khoản"));
  if (reply->status != 200) return fail(errorf("cli-proxy-api trả HTTP {}", reply->status));
  std::vector<ModelCPA> models;
  try {
    // These throws are caught just below, so an oversized body, a parse error and a wrong shape
    // end in the same kind of refusal.
    if (reply->body_truncated) throw std::runtime_error("thân trả lời quá lớn");
    nlohmann::json doc = nlohmann::json::parse(reply->body);
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array())
      throw std::runtime_error("thiếu danh sách data");
    for (const auto& m : doc["data"]) {
      if (!m.is_object()) throw std::runtime_error("một mục của data không phải đối tượng");
      ModelCPA one;
      // An entry whose id or owner is absent or not a string is kept with that field empty, and it
      // still counts towards a non-empty list.
      if (auto id = m.find("id"); id != m.end() && id->is_string()) one.id = id->get<std::string>();
      if (auto o = m.find("owned_by"); o != m.end() && o->is_string()) one.provider = o->get<std::string>();
      models.push_back(std::move(one));
    }
  } catch (const std::exception& e) {
    return fail(errorf("không đọc được danh sách model: {}", e.what()));
  }
  if (models.empty()) return fail(Error("cli-proxy-api chưa nạp được tài khoản nào (danh sách model rỗng)"));
  return models;
}

// Processes go first and their files after, since a server still running needs its configuration
// and token folder. Failures are logged and not returned.
void ReapCPAServe(const std::string& home, Logger& log) {
  platform::ReapResult shared = cpaReapOne(home, std::string(kCpaServePidFile), kCpaServeLabel, log);
  if (shared.killed)
    log.info("llm: dọn cli-proxy-api phục vụ mồ côi của daemon trước");
  else if (!shared.reason.empty())
    log.debug("llm: không dọn cli-proxy-api phục vụ mồ côi", {kv("vì", shared.reason)});

  auto pids = cpaHomeEntries(home, kCpaAccountPidPrefix);
  if (!pids) {
    log.debug("llm: không quét được pid CPA cách ly", {kv("err", pids.error())});
    return;
  }
  // One isolated server that could not be reaped keeps the files of them all. Token folders carry
  // random numbers, so nothing in a folder's name tells which pid file it belongs to.
  bool clean = true;
  for (const auto& entry : *pids) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".pid")) continue;
    platform::ReapResult r = cpaReapOne(home, name, kCpaAccountLabel, log);
    if (r.killed) {
      log.info("llm: dọn CPA cách ly mồ côi của daemon trước", {kv("pid_file", name)});
    } else if (!r.reason.empty()) {
      log.debug("llm: không dọn CPA cách ly mồ côi", {kv("pid_file", name), kv("vì", r.reason)});
      clean = false;
    }
  }
  if (!clean) return;

  auto configs = cpaHomeEntries(home, kCpaAccountPrefix);
  if (!configs) {
    log.debug("llm: không quét được config CPA cách ly", {kv("err", configs.error())});
    return;
  }
  // Configurations and token folders share a prefix, so the first pass takes regular .yaml entries
  // and the second takes folders. The account logs lie under logs and are not reached.
  std::error_code ec;
  for (const auto& entry : *configs)
    if (entry.path().extension() == ".yaml" && !entry.is_directory(ec)) fs::remove(entry.path(), ec);
  auto dirs = cpaHomeEntries(home, kCpaAccountPrefix);
  if (!dirs) {
    log.debug("llm: không đọc được runtime để dọn CPA cách ly", {kv("err", dirs.error())});
    return;
  }
  // is_directory follows links, hence the extra test that leaves a symbolic link alone. The token
  // inside a folder is a hard link, so removing it here leaves the original in the token folder.
  for (const auto& entry : *dirs)
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) fs::remove_all(entry.path(), ec);
}

// deps.store is dereferenced at once and must not be null. The others may be left out: no logger
// discards the messages, no port source means session::freePort, and no clock means Time::now.
CpaProxy::CpaProxy(CpaProxyDeps deps)
    : store_(*deps.store),
      home_(std::move(deps.home)),
      log_(deps.log ? std::move(deps.log) : Logger::discard()),
      free_port_(deps.free_port ? std::move(deps.free_port) : std::function<Result<int>()>(session::freePort)),
      now_(std::move(deps.now)),
      timings_(deps.timings),
      settings_(store_, *this) {}

CpaProxy::~CpaProxy() { stopCPAServe(); }

Time CpaProxy::now() const { return now_ ? now_() : Time::now(); }

CpaSettings CpaProxy::cpaSettings() const {
  return CpaSettings{settings_.setting(kSettingCpaBin), settings_.setting(kSettingCpaConfig)};
}

std::string CpaProxy::tokenFolder() const { return cpaAuthDir(home_, cpaSettings()); }

// Returns a copy because a stop clears the record's list. The lock is the one a start holds, so
// this call can wait until a start in progress has succeeded or failed.
std::vector<ModelCPA> CpaProxy::catalogueCopy(CpaServe& rec) const {
  std::lock_guard<std::mutex> g(rec.mu);
  return rec.catalogue;
}

// The caller holds cpa_.mu. The text is kept so that cpaReady can say why no server runs.
// stopCPAForLocked clears the reason, so on a failure path the stop has to come before this call.
Error CpaProxy::recordReason(const std::string& text) {
  cpa_.ready = false;
  cpa_.reason = text;
  cpa_.last_probe = now();
  return Error(text);
}

// The caller holds rec.mu. A recent good probe is believed without a request; an older one is
// repeated. Were timings_.fresh 30 s and the last probe at second 100, second 129 would reuse the
// server and second 130 would probe it. A failed probe stops the server and blanks the record, so
// the caller starts again with a new key.
bool CpaProxy::reuseLocked(const Ctx& ctx, CpaServe& rec) {
  if (!rec.proc) return false;
  if (rec.ready && rec.last_probe.add(timings_.fresh) > now()) return true;
  auto models = probeCPA(ctx, rec.baseURL(), rec.key, timings_.probe_limit);
  if (models) {
    rec.ready = true;
    rec.reason.clear();
    rec.last_probe = now();
    rec.catalogue = std::move(*models);
    return true;
  }
  stopCPAForLocked(rec);
  return false;
}

// Takes over log_fd, which is closed whether or not the start worked, so a caller must not close
// it after this call. Both output streams go to that one log.
Result<std::unique_ptr<platform::ProcessTree>> CpaProxy::startServer(const CpaLocation& where,
                                                                    const std::string& config, int log_fd) {
  platform::SpawnSpec spec;
  spec.argv = {where.program, "-config", config};
  spec.env = platform::currentEnviron();
  spec.dir = home_;
  spec.stdoutFd = log_fd;
  spec.stderrFd = log_fd;
  auto tree = platform::ProcessTree::start(std::move(spec));
  // The child holds its own copy of the log; the daemon needs none.
  ::close(log_fd);
  return tree;
}

// The caller holds rec.mu and has already set the port and key, because the probe address comes
// from the record. A successful probe stores the catalogue; setting ready is left to the caller.
Error CpaProxy::waitCPAReadyFor(const Ctx& ctx, CpaServe& rec, std::string_view log_name, bool shared) {
  const auto deadline = Clock::now() + timings_.ready_wait;
  Error last;
  while (true) {
    auto models = probeCPA(ctx, rec.baseURL(), rec.key, timings_.probe_limit);
    if (models) {
      rec.catalogue = std::move(*models);
      return Error();
    }
    last = models.error();
    // Cancellation is tested before the deadline, so an abandoned start reports the context's
    // error and not a server that was too slow.
    if (ctx->done()) return wrap(ctx->err(), "bỏ chờ cli-proxy-api");
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // The pause is cut to the time left. With a 10 s wait, a 3 s tick and instant probes, the
    // probes fall at 0, 3, 6 and 9 s, and the last pause lasts 1 s. A probe already under way may
    // still run past the deadline by its own limit.
    if (ctx->waitFor(std::min<Clock::duration>(timings_.ready_tick, left)))
      return wrap(ctx->err(), "bỏ chờ cli-proxy-api");
    if (Clock::now() >= deadline) break;
  }
  std::string waited = goDuration(timings_.ready_wait);
  if (shared)
    return Error::withCause(fmt::format("cli-proxy-api không sẵn sàng sau {} (lần cuối: {}) — xem logs/{}", waited,
                                        last.message(), log_name),
                            last);
  return Error::withCause(fmt::format("CPA cách ly không sẵn sàng sau {} (lần cuối: {}) — xem logs/{}", waited,
                                      last.message(), log_name),
                          last);
}

// The caller holds rec.mu. The process is released before its configuration and token folder are
// removed. Afterwards the record is blank and can be started again, and stopping a blank record
// does no harm, so failure paths and repeated stops can all come through here.
void CpaProxy::stopCPAForLocked(CpaServe& rec) {
  if (rec.proc) {
    if (Error e = rec.proc->release(); !e.ok()) log_->debug("llm: tắt cli-proxy-api phục vụ", {kv("err", e)});
    rec.proc.reset();
  }
  // A stopped isolated record has no pid file of its own; the shared file
  // is the shared record's alone.
  if (&rec == &cpa_)
    platform::forgetChildPid(home_, kCpaServePidFile);
  else if (!rec.pid_name.empty())
    platform::forgetChildPid(home_, rec.pid_name);
  // An isolated start sets this path. The shared start does not, so its configuration stays on
  // disk and is overwritten by the next one.
  if (!rec.config_path.empty()) {
    std::error_code ec;
    fs::remove(rec.config_path, ec);
  }
  // The test is needed: the shared record has no cleanup, and calling an empty std::function
  // throws.
  if (rec.auth_cleanup) rec.auth_cleanup();
  rec.port = 0;
  rec.key.clear();
  rec.ready = false;
  rec.catalogue.clear();
  rec.last_probe = Time();
  rec.reason.clear();
  rec.config_path.clear();
  rec.pid_name.clear();
  rec.auth_cleanup = nullptr;
}

// Takes the lock and hands over. The work is in a separate method because restartCPAServe already
// holds this mutex, and a std::mutex cannot be locked twice by one thread.
Result<CpaProxy::Endpoint> CpaProxy::ensureCPAServe(const Ctx& ctx) {
  std::lock_guard<std::mutex> g(cpa_.mu);
  return ensureCPALocked(ctx);
}

// The caller holds cpa_.mu. Each failure passes through recordReason, so it reaches this caller
// and is also there for a later cpaReady.
Result<CpaProxy::Endpoint> CpaProxy::ensureCPALocked(const Ctx& ctx) {
  if (reuseLocked(ctx, cpa_)) return Endpoint{cpa_.baseURL(), cpa_.key};
  auto where = findCPA(cpaSettings());
  if (!where) return fail(recordReason(where.error().message()));
  auto port = pickCPAPort(settings_.setting(kSettingCpaServePort), free_port_);
  if (!port) return fail(recordReason(port.error().message()));
  auto key = newCPAKey();
  if (!key) return fail(recordReason("không sinh được khoá nội bộ: " + key.error().message()));
  std::string config_path = (fs::path(home_) / kCpaServeConfig).string();
  auto base = readFileLimited(where->config, 16u << 20);
  if (!base)
    return fail(recordReason(
        fmt::format("không đọc được cấu hình của cli-proxy-api tại {}: {}", where->config, base.error().message())));
  // The empty auth_dir leaves the base configuration's token folder as it is, so the shared server
  // works from the operator's own setting. Mode 0600 matters because the file holds the bearer
  // key.
  if (Error e = writeFileAtomic(config_path, rewriteCPAConfigForAuthDir(*base, *port, *key, ""), 0600); !e.ok())
    return fail(recordReason("không ghi được cấu hình phục vụ: " + e.message()));
  auto log_fd = openCpaLog(home_, std::string(kCpaServeLogFile));
  if (!log_fd) return fail(recordReason("không mở được log của cli-proxy-api: " + log_fd.error().message()));
  auto tree = startServer(*where, config_path, *log_fd);
  if (!tree) return fail(recordReason("không khởi động được cli-proxy-api: " + tree.error().message()));
  // The record is filled before the wait: the probe reads the port and key from it, and
  // stopCPAForLocked can then undo a failed start.
  cpa_.proc = std::move(*tree);
  cpa_.port = *port;
  cpa_.key = *key;
  cpa_.pid_name.clear();
  // Written before the wait, so that a daemon that dies while the server is still loading leaves a
  // pid file for ReapCPAServe.
  platform::rememberChildPid(home_, kCpaServePidFile, cpa_.proc->pid(), *log_);
  if (Error e = waitCPAReadyFor(ctx, cpa_, "cpa-phucvu.log", true); !e.ok()) {
    stopCPAForLocked(cpa_);
    return fail(recordReason(e.message()));
  }
  cpa_.ready = true;
  cpa_.reason.clear();
  cpa_.last_probe = now();
  log_->info("llm: cli-proxy-api phục vụ đã sẵn sàng", {kv("cong", static_cast<int64_t>(cpa_.port))});
  return Endpoint{cpa_.baseURL(), cpa_.key};
}

// Builds a token folder that holds one account's file, so a server pointed at it sees that account
// alone. The file is a hard link: a token rewritten in place changes under both names. Hard links
// cannot cross file systems, so the home and the token folder must share one.
Result<CpaProxy::AuthDir> CpaProxy::accountAuthDir(const SubAccount& account) const {
  auto token = accountPath(tokenFolder(), account.file);
  if (!token) return fail(Error("tệp token của tài khoản không hợp lệ"));
  std::error_code ec;
  if (!fs::exists(*token, ec)) {
    // exists() reports a missing file without setting ec, so ENOENT is supplied by hand to give
    // the refusal a cause.
    Error cause = ec ? pathError("stat", *token, ec.value()) : pathError("stat", *token, ENOENT);
    return fail(wrap(cause, "không thấy tệp token của tài khoản"));
  }
  // A fresh folder of this daemon's own: made exclusively, never reused.
  std::string dir;
  // mkdir fails on a name already taken, which proves that the folder is new. A collision draws
  // another number, up to 17 tries in all (attempts 0 to 16); any other error ends the loop at
  // once.
  for (int attempt = 0;; ++attempt) {
    uint64_t n = 0;
    if (Error e = secureRandom(reinterpret_cast<unsigned char*>(&n), sizeof n); !e.ok())
      return fail(wrap(e, "không tạo được auth-dir cách ly"));
    dir = (fs::path(home_) / (std::string(kCpaAccountPrefix) + std::to_string(n))).string();
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 16) return fail(wrap(pathError("mkdir", dir), "không tạo được auth-dir cách ly"));
  }
  std::string link = (fs::path(dir) / fs::path(*token).filename()).string();
  if (::link(token->c_str(), link.c_str()) != 0) {
    // The error is built before the clean-up, because remove_all can overwrite errno.
    Error e = pathError("link", link);
    fs::remove_all(dir, ec);
    return fail(wrap(e, "không tạo được liên kết token cách ly"));
  }
  // The cleanup holds its own copy of the path, since it is called long after this function has
  // returned.
  return AuthDir{dir, [dir] {
                   std::error_code rm;
                   fs::remove_all(dir, rm);
                 }};
}

// Looks up without creating; null means that no server was asked for since the last stop. The
// shared pointer keeps the record alive even if a stop empties the map meanwhile.
std::shared_ptr<CpaServe> CpaProxy::accountRecord(const SubAccount& account) const {
  std::lock_guard<std::mutex> g(accounts_mu_);
  auto it = accounts_.find(newSubAccountID(account.provider, account.file));
  return it == accounts_.end() ? nullptr : it->second;
}

Result<CpaProxy::Endpoint> CpaProxy::ensureAccountCPAServe(const Ctx& ctx, const SubAccount& account) {
  return ensureAccountServeFor(ctx, account, nullptr);
}

// The map lock is dropped before the record's lock is taken, so a slow start of one account does
// not hold up the look-up of another. Two callers for the same account get the same record and
// queue on its mutex.
Result<CpaProxy::Endpoint> CpaProxy::ensureAccountServeFor(const Ctx& ctx, const SubAccount& account,
                                                           std::vector<ModelCPA>* catalogue) {
  const std::string id = newSubAccountID(account.provider, account.file);
  std::shared_ptr<CpaServe> rec;
  {
    std::lock_guard<std::mutex> g(accounts_mu_);
    auto& slot = accounts_[id];
    if (!slot) slot = std::make_shared<CpaServe>();
    rec = slot;
  }
  std::lock_guard<std::mutex> g(rec->mu);
  // A stop dropped this record between the look-up and the lock: the
  // account's change restarts the proxy, whose own warm takes it up.
  if (rec->retired) return fail(Error("CPA cách ly không sẵn sàng: tài khoản vừa đổi, máy chủ của nó đang dựng lại"));
  auto ep = ensureAccountCPALocked(ctx, *rec, account, id);
  // Copied under the same lock as the endpoint, so the list belongs to that server; a separate
  // look-up could come after a stop had cleared it.
  if (ep && catalogue) *catalogue = rec->catalogue;
  return ep;
}

// The caller holds rec.mu. The port comes from free_port_ and not from the setting, since several
// isolated servers can run side by side. Until the record is filled, each failure has to remove
// the token folder itself, and the configuration too once it is written.
Result<CpaProxy::Endpoint> CpaProxy::ensureAccountCPALocked(const Ctx& ctx, CpaServe& rec,
                                                            const SubAccount& account, const std::string& id) {
  if (reuseLocked(ctx, rec)) return Endpoint{rec.baseURL(), rec.key};
  auto where = findCPA(cpaSettings());
  if (!where) return fail(where.error());
  auto auth = accountAuthDir(account);
  if (!auth) return fail(auth.error());
  auto port = free_port_();
  if (!port) {
    auth->cleanup();
    return fail(wrap(port.error(), "không xin được cổng trống cho CPA cách ly"));
  }
  auto key = newCPAKey();
  if (!key) {
    auth->cleanup();
    return fail(wrap(key.error(), "không sinh được khoá nội bộ cho CPA cách ly"));
  }
  CpaRuntimeNames names = cpaAccountRuntimeNames(id);
  std::string config_path = (fs::path(home_) / names.config).string();
  auto base = readFileLimited(where->config, 16u << 20);
  if (!base) {
    auth->cleanup();
    return fail(wrap(base.error(), "không đọc được cấu hình của cli-proxy-api tại {}", where->config));
  }
  if (Error e = writeFileAtomic(config_path, rewriteCPAConfigForAuthDir(*base, *port, *key, auth->path), 0600);
      !e.ok()) {
    auth->cleanup();
    return fail(wrap(e, "không ghi được cấu hình phục vụ"));
  }
  auto drop_config = [&] {
    std::error_code ec;
    fs::remove(config_path, ec);
    auth->cleanup();
  };
  auto log_fd = openCpaLog(home_, names.log);
  if (!log_fd) {
    drop_config();
    return fail(wrap(log_fd.error(), "không mở được log CPA cách ly"));
  }
  auto tree = startServer(*where, config_path, *log_fd);
  if (!tree) {
    drop_config();
    return fail(wrap(tree.error(), "không khởi động được CPA cách ly"));
  }
  // From here the record owns the process, the configuration and the token folder, so one
  // stopCPAForLocked undoes them together and drop_config must no longer be used.
  rec.proc = std::move(*tree);
  rec.port = *port;
  rec.key = *key;
  rec.config_path = config_path;
  rec.pid_name = names.pid;
  rec.auth_cleanup = auth->cleanup;
  platform::rememberChildPid(home_, names.pid, rec.proc->pid(), *log_);
  if (Error e = waitCPAReadyFor(ctx, rec, "logs/" + names.log, false); !e.ok()) {
    stopCPAForLocked(rec);
    return fail(e);
  }
  rec.ready = true;
  rec.reason.clear();
  rec.last_probe = now();
  log_->info("llm: CPA cách ly đã sẵn sàng", {kv("tai_khoan", id), kv("cong", static_cast<int64_t>(rec.port))});
  return Endpoint{rec.baseURL(), rec.key};
}

// Reports and never starts a server. A failed probe leaves the process running and the old
// catalogue in place, and the failure is repeated without a new request until timings_.fresh has
// passed. The next ensure call probes again, because ready is false, and stops the server if that
// fails too.
CpaProxy::Readiness CpaProxy::cpaReady(const Ctx& ctx) {
  std::lock_guard<std::mutex> g(cpa_.mu);
  if (!cpa_.proc) return {false, cpa_.reason.empty() ? "cli-proxy-api chưa chạy" : cpa_.reason};
  if (cpa_.last_probe.add(timings_.fresh) > now()) return {cpa_.ready, cpa_.reason};
  auto models = probeCPA(ctx, cpa_.baseURL(), cpa_.key, timings_.probe_limit);
  cpa_.last_probe = now();
  if (!models) {
    cpa_.ready = false;
    cpa_.reason = models.error().message();
    return {false, cpa_.reason};
  }
  cpa_.ready = true;
  cpa_.reason.clear();
  cpa_.catalogue = std::move(*models);
  return {true, ""};
}

// The map is emptied under its own lock and the servers are stopped outside it. A start in
// progress holds its record's mutex, so this waits for it and then stops what it started. Setting
// retired under that mutex turns away a caller that fetched the record earlier; otherwise it would
// start a server that the map no longer leads to.
void CpaProxy::stopAccountCPAServes() {
  std::map<std::string, std::shared_ptr<CpaServe>> old;
  {
    std::lock_guard<std::mutex> g(accounts_mu_);
    old.swap(accounts_);
  }
  for (auto& [id, rec] : old) {
    std::lock_guard<std::mutex> g(rec->mu);
    stopCPAForLocked(*rec);
    rec->retired = true;
  }
}

void CpaProxy::stopCPAServe() {
  {
    std::lock_guard<std::mutex> g(cpa_.mu);
    stopCPAForLocked(cpa_);
  }
  stopAccountCPAServes();
}

void CpaProxy::restartCPAServe(const Ctx& ctx) {
  // Every account change asks for a restart; of those still waiting for the
  // shared server, only the newest starts anything (the others would start
  // servers for states already gone, one after another).
  const uint64_t mine = ++restarts_;
  // If calls 5 and 6 both wait for the mutex, call 5 finds the counter at 6 and returns, while
  // call 6 does the restart.
  auto superseded = [&] { return restarts_.load() != mine; };
  stopAccountCPAServes();
  bool started = false;
  {
    std::lock_guard<std::mutex> g(cpa_.mu);
    if (superseded()) return;
    stopCPAForLocked(cpa_);
    // Tested after the stop, so the last account's logout leaves no server running.
    if (loggedInSubProviders(tokenFolder()).empty()) {
      log_->info("llm: không còn tài khoản gói sub — đã tắt cli-proxy-api phục vụ");
      return;
    }
    auto ok = ensureCPALocked(ctx);
    if (!ok)
      log_->warn("llm: dựng lại cli-proxy-api phục vụ thất bại", {kv("err", ok.error())});
    else
      started = true;
  }
  // Runs after the lock is released, since warming several accounts takes time and would block
  // readers of the shared record. The callback lets a newer restart cut it short.
  if (started) prewarmCatalogues(ctx, superseded);
}

// Without a logged-in account this returns at once. Otherwise it blocks until the context ends and
// then stops the servers, so the task lasts as long as they should. A failed first start still
// waits, because a later request may start a server that needs stopping.
void CpaProxy::restoreCPAServe(const Ctx& ctx) {
  if (loggedInSubProviders(tokenFolder()).empty()) return;
  if (auto ok = ensureCPAServe(ctx); !ok)
    log_->warn("llm: không bật được cli-proxy-api phục vụ lúc khởi động", {kv("err", ok.error())});
  else
    prewarmLLMSubAccountCatalogues(ctx);
  ctx->wait();
  stopCPAServe();
}

void CpaProxy::prewarmLLMSubAccountCatalogues(const Ctx& ctx) {
  prewarmCatalogues(ctx, [] { return false; });
}

// Warms enabled accounts without a prefix, as prefixed ones use the shared server. Workers claim
// indexes from one counter: with five accounts and three workers, 0, 1 and 2 go first, and 3 and 4
// go to whoever is free. They refer to locals here, so the joins must precede the return.
void CpaProxy::prewarmCatalogues(const Ctx& ctx, const std::function<bool()>& superseded) {
  std::vector<SubAccount> todo;
  for (const auto& [code, accounts] : subAccountsNow(tokenFolder()))
    for (const SubAccount& a : accounts)
      if (!a.disabled && trimSpace(a.prefix).empty()) todo.push_back(a);
  if (todo.empty()) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < todo.size(); i = next++) {
      if (ctx->done() || superseded()) return;
      // An account that is already loaded is skipped. A failure is dropped because this is just a
      // warm-up, and the next real request tries again.
      if (accountCatalogue(todo[i]).pending) (void)loadAccountCatalogue(ctx, todo[i]);
    }
  };
  std::vector<std::thread> workers;
  for (size_t n = 0; n < std::min(kPrewarmWorkers, todo.size()); ++n) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
}

std::vector<ModelCPA> CpaProxy::sharedCatalogue() const { return catalogueCopy(cpa_); }

// Starts nothing. The flag says the list is not final: no record, no process or not yet ready. A
// prefixed account gets the shared list and is never pending, even when that list is empty.
SubProxy::AccountCatalogue CpaProxy::accountCatalogue(const SubAccount& account) const {
  if (!trimSpace(account.prefix).empty()) return {sharedCatalogue(), false};
  std::shared_ptr<CpaServe> rec = accountRecord(account);
  if (!rec) return {{}, true};
  std::lock_guard<std::mutex> g(rec->mu);
  return {rec->catalogue, !(rec->proc && rec->ready)};
}

// For a prefixed account a list already held is returned without checking the server; an empty one
// starts or probes the shared server first.
Result<std::vector<ModelCPA>> CpaProxy::loadAccountCatalogue(const Ctx& ctx, const SubAccount& account) {
  if (!trimSpace(account.prefix).empty()) {
    if (auto models = sharedCatalogue(); !models.empty()) return models;
    if (auto ok = ensureCPAServe(ctx); !ok) return fail(ok.error());
    return sharedCatalogue();
  }
  std::vector<ModelCPA> models;
  if (auto ok = ensureAccountServeFor(ctx, account, &models); !ok) return fail(ok.error());
  return models;
}

int CpaProxy::countUsableSubs(const Ctx& ctx) {
  auto accounts = subAccountsNow(tokenFolder());
  // cpaReady comes before the copy because it may refresh the catalogue that is then counted.
  if (accounts.empty() || !cpaReady(ctx).ready) return 0;
  std::vector<ModelCPA> catalogue = sharedCatalogue();
  int n = 0;
  for (const SubProvider& sub : subProviderCatalogue()) {
    // A provider without a cheap model adds nothing. If one with a model has two enabled accounts
    // and one disabled, and another without a model has one, the result is 2.
    if (pickSubModel(catalogue, false, sub).empty()) continue;
    for (const SubAccount& a : accounts[sub.code]) n += a.disabled ? 0 : 1;
  }
  return n;
}

// The order is that of the provider catalogue, then of each provider's accounts. No server is
// asked, so an id in the chain may still fail in realSubProvider.
std::vector<std::string> CpaProxy::subChain() {
  std::vector<std::string> out;
  auto accounts = subAccountsNow(tokenFolder());
  for (const SubProvider& sub : subProviderCatalogue())
    for (const SubAccount& a : accounts[sub.code])
      if (!a.disabled) out.push_back(newSubAccountID(sub.code, a.file));
  return out;
}

// The account's override wins, then the provider's, then a pick from the catalogue. An override is
// returned for cheap and strong alike and is not checked against the catalogue. An empty result
// means that no model was found.
std::string CpaProxy::subModelForCandidate(bool is_account, const std::vector<ModelCPA>& catalogue, bool strong,
                                           const SubProvider& sub, const SubAccount& account) const {
  if (is_account)
    if (std::string m = settings_.accountModelOverride(sub.code, account.file); !m.empty()) return m;
  if (std::string m = settings_.modelOverride(sub.code); !m.empty()) return m;
  if (is_account) return pickSubAccountModel(account.prefix, catalogue, strong, sub);
  return pickSubModel(catalogue, strong, sub);
}

std::vector<std::string> CpaProxy::visionModelsForSubCandidate(bool is_account, const std::vector<ModelCPA>& catalogue,
                                                               std::string_view task, std::string_view tier,
                                                               const SubProvider& sub,
                                                               const SubAccount& account) const {
  const bool strong = wantsStrongModel(tier, task);
  std::vector<std::string> list = visionModelChoices(
      subModelForCandidate(is_account, catalogue, strong, sub, account),
      is_account ? subAccountModelChoices(account.prefix, catalogue, sub) : subModelChoices(catalogue, sub));
  std::string_view p = trimSpace(account.prefix);
  if (!is_account || p.empty()) return list;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // On the shared server the prefix in front of the model name selects the account: "/team/" and
  // "m1" give "team/m1".
  for (std::string& name : list) name = std::string(p) + "/" + name;
  return list;
}

Result<std::vector<std::string>> CpaProxy::visionModelsForSubID(const Ctx& ctx, const std::string& id,
                                                                std::string_view task, std::string_view tier) {
  std::string code, hash;
  const bool is_account = parseSubAccountID(id, code, hash);
  if (!is_account && !parseSubID(id, code)) return fail(Error("mã tài khoản gói sub không đọc được"));
  SubProvider sub;
  if (!findSubProvider(code, sub) || sub.code != code) return fail(errorf("không có nhà gói sub {}", quote(code)));
  if (!is_account) {
    std::vector<ModelCPA> catalogue = sharedCatalogue();
    if (catalogue.empty()) {
      if (auto ok = ensureCPAServe(ctx); !ok) return fail(ok.error());
      catalogue = sharedCatalogue();
    }
    return visionModelsForSubCandidate(false, catalogue, task, tier, sub, SubAccount{});
  }
  std::optional<SubAccount> account;
  auto accounts = subAccountsNow(tokenFolder());
  for (const SubAccount& a : accounts[code])
    if (!a.disabled && newSubAccountID(code, a.file) == id) {
      account = a;
      break;
    }
  if (!account) return fail(Error("tài khoản gói sub đã không còn trong kho"));
  auto catalogue = loadAccountCatalogue(ctx, *account);
  if (!catalogue) return fail(catalogue.error());
  return visionModelsForSubCandidate(true, *catalogue, task, tier, sub, *account);
}

// Takes an account id, a provider id or a bare provider code, the last in any case and with spaces
// around it. It then makes sure the right server runs and describes it as an ordinary provider.
Result<SubProxy::SubCandidate> CpaProxy::realSubProvider(const Ctx& ctx, const std::string& id) {
  std::string code, hash;
  std::optional<SubAccount> account;
  if (parseSubAccountID(id, code, hash)) {
    std::vector<SubAccount> accounts = subAccountsNow(tokenFolder())[code];
    if (!anyEnabled(accounts))
      return fail(errorf("cli-proxy-api không thể định tuyến riêng tài khoản của {}", code));
    for (const SubAccount& a : accounts)
      if (!a.disabled && newSubAccountID(code, a.file) == id) account = a;
    if (!account) return fail(Error("tài khoản gói sub đã không còn trong kho"));
  } else if (!parseSubID(id, code)) {
    code = lowerTrimmed(id);
  }
  SubProvider sub;
  if (!findSubProvider(code, sub)) return fail(errorf("không có nhà gói sub {}", quote(code)));

  // An account without a prefix cannot be singled out by model name on the shared server, so it
  // gets a server of its own.
  const bool isolated = account && trimSpace(account->prefix).empty();
  std::vector<ModelCPA> catalogue;
  Endpoint ep;
  if (isolated) {
    auto ok = ensureAccountServeFor(ctx, *account, &catalogue);
    if (!ok) return fail(ok.error());
    ep = *ok;
  } else {
    auto ok = ensureCPAServe(ctx);
    if (!ok) return fail(ok.error());
    ep = *ok;
    catalogue = sharedCatalogue();
  }
  const SubAccount none;
  const SubAccount& who = account ? *account : none;
  std::string cheap = subModelForCandidate(account.has_value(), catalogue, false, sub, who);
  std::string strong = subModelForCandidate(account.has_value(), catalogue, true, sub, who);
  // The cheap model alone decides failure; a missing strong model is passed on as empty.
  if (cheap.empty()) {
    const std::string& owner = sub.owner();
    return fail(errorf(
        "cli-proxy-api không phơi model nào mang owned_by={} của {} (danh mục có: {}) — nếu danh sách kia có tên "
        "khác cho nhà này thì đó là lỗi ánh xạ của TellVane, không phải lỗi tài khoản; còn nếu trống thì đăng nhập "
        "lại tài khoản này",
        quote(owner), sub.name, catalogueOwners(catalogue)));
  }
  if (account && !trimSpace(account->prefix).empty()) {
    std::string_view p = trimSpace(account->prefix);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string lead = std::string(p) + "/";
    cheap = lead + cheap;
    // An empty strong model stays empty, since the prefix alone would look like a model name.
    strong = strong.empty() ? "" : lead + strong;
  }
  SubCandidate out;
  out.provider.code = sub.code;
  out.provider.name = sub.name;
  std::string base = ep.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  out.provider.base_url = base;
  out.provider.kind = "openai";
  out.provider.max_output_field = "max_tokens";
  out.provider.cheap_model = cheap;
  out.provider.strong_model = strong;
  // Each start makes a new key, so a candidate works just as long as the server it was taken from.
  out.key = ep.key;
  return out;
}

}  // namespace tv::llm

namespace tv::llm {

// The task captures its own copy of proxy_ and so does not reach through this object while it
// runs.
void CpaRestoreFeature::start(Tasks& tasks) {
  // A run refused after the tasks stopped leaves nothing to restore.
  (void)tasks.run("cpa-restore", [p = proxy_](const Ctx& ctx) { p->restoreCPAServe(ctx); });
}

// restoreCPAServe stops the servers as well when its context ends; whichever comes second finds
// blank records.
void CpaRestoreFeature::stop() { proxy_->stopCPAServe(); }

}  // namespace tv::llm
