// Logout: runs an agent program's own logout command (its profile's
// LogoutArgs) with a time limit, in its own process group, its output and
// errors read together in arrival order; at the limit the whole tree is
// killed. One logout per agent at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agents/feature.h"
#include "agentsetup/catalogue.h"
#include "agentsetup/watch.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "http/handler.h"
#include "platform/process.h"

namespace tv::agents {

namespace {

constexpr int kLogoutOK = 200, kLogoutNotFound = 404, kLogoutConflict = 409, kLogoutBadGateway = 502;

// Shared by runAgentLogout and its waiter, which outlives the call when the
// command is cut.
struct LogoutState {
  // Also holds what runAgentLogout waits on: the mutex, the condition variable, the finished flag
  // and the exit error.
  agentsetup::ChildWatch watch;
  std::string output;  // guarded by watch.mu
};

// Reads to the end of the output before reaping, so the output is complete when the exit is
// reported. The end comes only when every copy of the write end is closed, so a child that keeps
// the pipe open keeps the logout unfinished. The mutex is held for the append alone, never during
// a blocking read.
void logoutWait(std::shared_ptr<LogoutState> st, pid_t pid, int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lk(st->watch.mu);
      st->output.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read is retried; end of output or another error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  st->watch.reap(pid);
}

// For messages only: the arguments are joined without quoting, while the real run passes them as a
// separate argv.
std::string logoutCommandText(const agent::Profile& p) { return p.Binary + " " + joinStrings(p.LogoutArgs, " "); }

}  // namespace

std::string logoutFirstLine(std::string_view output) {
  for (std::string_view line : split(output, "\n")) {
    // Carriage returns inside a line go too: "50%\rDone" becomes "50%Done". The trimmed view
    // points into this string, which dies with the iteration, so the result is copied out.
    std::string clean;
    for (char c : line)
      if (c != '\r') clean.push_back(c);
    std::string_view t = trimSpace(clean);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// The catalogue's name comes first, then the profile's, then the id, so the result is empty only
// for an empty id.
std::string AgentsFeature::agentDisplayName(const std::string& id, const std::string& profileName) const {
  if (auto e = agentsetup::catalogueEntry(id); e && !e->Name.empty()) return e->Name;
  return profileName.empty() ? id : profileName;
}

// The test and the mark are one insert under the lock, so two requests cannot both get true. Each
// true must be paired with finishAgentLogout, or the agent stays busy.
bool AgentsFeature::beginAgentLogout(const std::string& id) {
  std::lock_guard lk(logout_mu_);
  return logout_busy_.insert(id).second;
}

void AgentsFeature::finishAgentLogout(const std::string& id) {
  std::lock_guard lk(logout_mu_);
  logout_busy_.erase(id);
}

LogoutRun AgentsFeature::runAgentLogout(const Ctx& parent, const std::string& path, const agent::Profile& p) const {
  // Without a parent context the time limit is the only bound. Release cancels the context on
  // every return path.
  auto [ctx, cancel] = withTimeout(parent ? parent : background(), logout_limit);
  struct Release {
    CancelFn& c;
    ~Release() { c(); }
  } release{cancel};

  platform::SpawnSpec spec;
  spec.argv = {path};
  spec.argv.insert(spec.argv.end(), p.LogoutArgs.begin(), p.LogoutArgs.end());
  std::error_code ec;
  spec.dir = std::filesystem::temp_directory_path(ec).string();
  spec.env = p.Env(platform::currentEnviron());
  spec.newSession = false;  // its own process group
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
  // write end would hold back the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", wrap(errnoError(), "không chạy được {}", path)};
  spec.stdoutFd = fds[1];
  spec.stderrFd = fds[1];
  // Our write end is closed right after the spawn, whether it worked or not: while it stayed open,
  // logoutWait would never reach the end of the output.
  auto pid = platform::spawnProcess(spec);
  ::close(fds[1]);
  // No waiter exists yet, so the read end is closed here; after a successful spawn logoutWait
  // closes it.
  if (!pid) {
    ::close(fds[0]);
    return {"", wrap(pid.error(), "không chạy được {}", path)};
  }
  auto st = std::make_shared<LogoutState>();
  // Detached: it owns only the shared state and ends once the output
  // closes, which the tree kill at the limit brings about.
  std::thread(logoutWait, st, *pid, fds[0]).detach();

  agentsetup::ChildWatch& w = st->watch;
  std::unique_lock lk(w.mu);
  // A failed wait means that the limit passed or the parent context ended; both go on to the kill.
  // A command that ended with an error still returns its output, copied under the lock.
  if (waitUntil(ctx, lk, w.cv, [&] { return w.finished; }).ok()) {
    if (!w.wait_err.ok()) return {st->output, wrap(w.wait_err, "lệnh thoát với lỗi")};
    return {st->output, Error()};
  }
  // The waiter needs this mutex to store output, so it is released during the kill.
  lk.unlock();
  std::shared_ptr<Logger> log = log_;
  const std::string label = "agent-logout:" + p.Name, agent = p.Name;
  (void)w.killUnlessReaped(*pid, [&](pid_t victim) {
    Error k = platform::killPidTree(victim, label, *log);
    if (!k.ok()) log->warn("không diệt được cây tiến trình đăng xuất", {kv("agent", agent), kv("err", k)});
    return k;
  });
  // The waiter may still be appending, so the output so far is copied under the lock.
  lk.lock();
  return {st->output,
          errorf("lệnh đăng xuất không xong trong {}; thông tin đăng nhập có thể đã bị xoá hoặc chưa — chạy tay `{}` "
                 "để biết chắc",
                 goDuration(logout_limit), logoutCommandText(p))};
}

// Every refusal comes before the command starts: 404 for an id without a profile, 409 for no
// logout command, no program found or a logout already running.
Error AgentsFeature::handleAgentLogout(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return http::clientError(kLogoutNotFound, "agent không tồn tại: " + id);
  const agent::Profile& p = it->second;
  const std::string name = agentDisplayName(id, p.Name);
  if (p.LogoutArgs.empty())
    return http::clientError(kLogoutConflict, name + " không có lệnh đăng xuất ở dòng lệnh, " +
                                                  "nên TellVane không có gì để chạy hộ. Đăng xuất trong chính TUI của nó.");
  // An empty Binary skips the lookup and ends in the same refusal as a program that is not found.
  auto path = p.Binary.empty() ? Result<std::string>(fail(Error("no binary"))) : lookup_.lookPath(p.Binary);
  if (!path)
    return http::clientError(
        kLogoutConflict,
        fmt::format("không tìm thấy {} trên máy này, nên không chạy được lệnh đăng xuất. Nếu bạn có nó ở chỗ khác, "
                    "chạy tay: {}",
                    quote(p.Binary), logoutCommandText(p)));
  if (!beginAgentLogout(id))
    return http::clientError(kLogoutConflict, "đang đăng xuất " + name + " rồi; đợi lượt đó xong đã.");
  // Declared only after beginAgentLogout succeeded; earlier, a refused request would clear the
  // mark of the logout still running.
  struct Finish {
    AgentsFeature* f;
    const std::string& id;
    ~Finish() { f->finishAgentLogout(id); }
  } finish{this, id};

  LogoutRun run = runAgentLogout(ex.ctx(), *path, p);
  const std::string said = logoutFirstLine(run.output);
  // The program's first line is added to the error when there is one. Its bytes can be anything,
  // so the text is made valid UTF-8 before it is sent.
  if (!run.err.ok()) {
    log_->warn("đăng xuất agent thất bại", {kv("agent", id), kv("err", run.err), kv("dau_ra", said)});
    std::string text = "không đăng xuất được " + name + ": " + run.err.message();
    if (!said.empty()) text += " — " + name + " nói: " + said;
    return http::statusError(kLogoutBadGateway, toValidUTF8(text));
  }
  // Reached only after a successful logout, so a failed one keeps the recorded verdicts. Both
  // callbacks take the profile's Name, not the id in the route.
  if (forget_credential_failures_) forget_credential_failures_(p.Name);
  log_->info("đã đăng xuất agent", {kv("agent", id), kv("dau_ra", said)});
  // Without a callback the live session count is 0.
  AgentLogoutResult out{id, name, toValidUTF8(said), live_sessions_of_ ? live_sessions_of_(p.Name) : 0};
  ex.writeJSON(kLogoutOK, ipc::toJSON(out));
  return Error();
}

}  // namespace tv::agents
