/*
 * Runs the daemon inside a visible app process and, when the daemon ends for an update, replaces
 * that process with the new program. runAppWithStarter stops a daemon that already runs, starts
 * its own on a thread, waits until it answers, resumes sessions, opens the portal and then blocks
 * on the daemon's result. If a hand-off file exists by then, waitAndAdoptLoop polls it and starts
 * its target. What the next app needs travels in environment variables, written by
 * sameConsoleAppCommand and read back by replacementHandoffFromEnv.
 */
#include "cli/cmd_app.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>

#include "base/json.h"
#include "base/tasks.h"
#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_paths.h"
#include "cli/entry.h"
#include "config/portal_page.h"
#include "platform/visible_app.h"
#include "daemon/client.h"
#include "daemon/runner.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "session/client.h"
#include "session/launch_env.h"

namespace tv::cli {

namespace {

constexpr std::string_view kResumeSessions = "TELLVANE_APP_RESUME_SESSIONS";
constexpr std::string_view kReusePortal = "TELLVANE_APP_REUSE_PORTAL";
constexpr std::string_view kAppHandoff = "TELLVANE_APP_HANDOFF";
constexpr std::string_view kHandoffPrefix = "app-handoff-";
constexpr std::string_view kHandoffSuffix = ".json";
constexpr auto kReadyLimit = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(150);
constexpr auto kAdoptLimit = std::chrono::seconds(75);
constexpr auto kTrayPortalLimit = std::chrono::seconds(5);
constexpr auto kTrayQuitLimit = std::chrono::seconds(10);

std::string envOr(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// lstat looks at the entry itself, so a dangling symlink still counts as present; a lookup that
// fails for whatever reason counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The context's error once it has ended, else nothing.
Error ended(const Ctx& ctx) { return ctx->done() ? ctx->err() : Error(); }

// Starts the target of `h`; success ends the adoption, errInterrupted or the
// context's end is returned, any other failure is printed with `fmt_text`
// and the app waits for the user to end it.
struct Launched {
  // True when the caller should return `err` as it is, which is empty after a successful start;
  // false when `err` is still to be shown to the user.
  bool done = false;
  Error err;
};
Launched tryStart(const Ctx& ctx, const StartAppFn& start, const update::Handoff& h, const std::string& path) {
  Error e = start(ctx, h, path);
  if (e.ok()) {
    (void)update::RemoveHandoff(path);
    return {true, Error()};
  }
  if (e.is(errInterrupted)) return {true, e};
  if (Error c = ended(ctx); !c.ok()) return {true, c};
  return {false, e};
}

Error waitForEnd(const Ctx& ctx) {
  ctx->wait();
  return ctx->err();
}

}  // namespace

Result<update::Handoff> replacementHandoffFromEnv() {
  update::Handoff h;
  std::string resume = envOr(kResumeSessions);
  if (!resume.empty()) {
    try {
      // Expects a JSON array of strings such as ["s1","s2"]. Bad syntax and a wrong element type
      // both throw, and become the same kind of error.
      auto j = nlohmann::json::parse(resume);
      h.ResumeSessions = j.get<std::vector<std::string>>();
    } catch (const std::exception& ex) {
      return fail(wrap(Error(ex.what()), "decode replacement sessions"));
    }
  }
  h.ReusePortal = envOr(kReusePortal) == "1";
  return h;
}

Error stopExistingDaemonForApp(const Ctx& ctx, const ipc::Client& c, int64_t pid) {
  auto r = daemon::shutdownDaemon(c, ctx, false);
  // An APIError means the daemon answered and refused, so the app gives up. Other failures, such
  // as a connection that drops while the daemon exits, prove nothing; waiting for the process to
  // go settles it.
  if (!r && r.error().as<ipc::APIError>())
    return wrap(r.error(), "TellVane đang chạy sẵn và không thể chuyển sang cửa sổ giữ phiên");
  return waitDaemonGone(ctx, c, pid);
}

// Takes the PID out of a name such as "app-handoff-4711-" followed by a uuid and ".json", here
// {4711, true}. The cleanup deletes by this answer, so a name that departs from that form is
// refused.
std::pair<int64_t, bool> appHandoffPID(std::string_view name) {
  constexpr std::pair<int64_t, bool> no{0, false};
  if (!name.starts_with(kHandoffPrefix) || !name.ends_with(kHandoffSuffix)) return no;
  if (name.size() < kHandoffPrefix.size() + kHandoffSuffix.size()) return no;
  std::string_view rest = name.substr(kHandoffPrefix.size(), name.size() - kHandoffPrefix.size() - kHandoffSuffix.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return no;
  std::string_view digits = rest.substr(0, dash), uuid = rest.substr(dash + 1);
  // Bars a leading zero, so 0 and 0042 fail and a PID has one spelling. Digits too large for 64
  // bits are refused further down, where from_chars reports an error.
  if (digits[0] < '1' || digits[0] > '9') return no;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return no;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid < 1) return no;
  auto canonical = session::parseUUID(uuid);
  if (!canonical || *canonical != uuid) return no;
  return {pid, true};
}

// Names are collected before the first removal, so this function does not change the directory
// while reading it. A failed removal is recorded and the rest still go ahead; the errors come back
// joined.
Error cleanupStaleAppHandoffsWith(const std::string& home, const std::string& own, const PIDStateFn& state,
                                  const RemoveFn& remove) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return errorf("read {}: {}", home, ec.message());
  std::vector<std::string> names;
  for (const auto& ent : it) {
    std::error_code sec;
    // is_regular_file follows links, so a link to a file is skipped only thanks to the second
    // test.
    if (!ent.is_regular_file(sec) || ent.is_symlink(sec)) continue;
    names.push_back(ent.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Both paths are normalised as text, so "/h//x" and "/h/x" compare equal and the app's own file
  // is kept.
  std::string own_clean = fs::path(own).lexically_normal().string();
  std::vector<Error> errs;
  for (const auto& name : names) {
    auto [pid, canonical] = appHandoffPID(name);
    if (!canonical) continue;
    std::string path = (fs::path(home) / name).lexically_normal().string();
    if (path == own_clean) continue;
    // Every answer but Gone keeps the file, since its owner may still be using it.
    if (state(pid) != platform::AppPIDState::Gone) continue;
    if (Error e = remove(path); !e.ok()) errs.push_back(wrap(e, "remove {}", path));
  }
  return Error::join(errs);
}

Error cleanupStaleAppHandoffs(const std::string& home, const std::string& own) {
  return cleanupStaleAppHandoffsWith(home, own, platform::appPIDState, update::RemoveHandoff);
}

std::pair<std::string, std::function<void()>> prepareAppHandoffWithCleanup(const std::string& home,
                                                                           const CleanupFn& cleanup) {
  auto uuid = session::newUUID();
  // The PID lets a later cleanup tell whether the owner still runs, and the uuid keeps a reused
  // PID from meeting an old name. Failures of the cleanup and the removal are ignored, so
  // leftovers do not stop the app from starting.
  std::string path = fmt::format("{}/{}{}-{}{}", home, kHandoffPrefix, ::getpid(), uuid ? *uuid : std::string(),
                                 kHandoffSuffix);
  (void)cleanup(home, path);
  (void)update::RemoveHandoff(path);
  return {path, [path] { (void)update::RemoveHandoff(path); }};
}

// Probes at most 34 times: 5 s in steps of 150 ms. A failed probe only means not ready yet. The
// queue is read first, so a daemon that has already stopped is reported without waiting out the
// limit.
Error waitAppDaemonReady(const Ctx& ctx, const config::Config& cfg, const ipc::Client& c, Queue<Error>& result) {
  auto deadline = Clock::now() + kReadyLimit;
  while (Clock::now() < deadline) {
    // Taking the result empties the queue. Both branches return an error, so the caller leaves
    // before its own pop, which would otherwise wait for a second result.
    if (auto r = result.tryPop()) {
      if (!r->ok()) return *r;
      return Error("daemon stopped before opening the portal");
    }
    auto p = probeDaemon(ctx, cfg, c);
    if (p && *p) return Error();
    if (Error e = sleepFor(ctx, kPoll); !e.ok()) return e;
  }
  return errorf("daemon did not become healthy within 5s — check {}", cfg.Dir + "/daemon.log");
}

void resumeAppSessions(const Ctx& ctx, std::ostream& out, const std::vector<std::string>& ids,
                       const ContinueFn& cont) {
  for (const auto& sid : ids)
    if (Error e = cont(ctx, sid); !e.ok())
      out << fmt::format("Không thể khôi phục session {}: {}\n", escapeControls(sid), e) << std::flush;
}

void openAppPortal(std::ostream& out, const std::string& url, bool reuse, const OpenUrlFn& open) {
  if (reuse) return;
  if (Error e = open(url); !e.ok()) out << fmt::format("Không thể mở trình duyệt: {}\nMở thủ công: {}\n", e, url);
  out << std::flush;
}

std::string manualAppCommand(const std::string& target) { return platform::manualAppCommand(target); }

// Polls the hand-off file until its state is ready or failed, or `limit` passes. Both states start
// the file's target. The end of `ctx` is tested again before each start, so an app that is ending
// starts nothing new. A file that cannot be read is just another wait.
Error waitAndAdoptLoop(const Ctx& ctx, std::ostream& out, const std::string& path, const StartAppFn& start,
                       const ReadHandoffFn& read, std::chrono::milliseconds tick, std::chrono::milliseconds limit) {
  bool announced = false;
  // The last non-empty target seen while the update was unfinished, tried if time runs out.
  std::string fallback;
  auto deadline = Clock::now() + limit;
  auto failed = [&](const Error& e, std::string_view text, const std::string& target) {
    out << fmt::format(fmt::runtime(text), e, manualAppCommand(target)) << std::flush;
    return waitForEnd(ctx);
  };
  for (;;) {
    if (Error e = ended(ctx); !e.ok()) return e;
    auto h = read(path);
    if (h) {
      if (Error e = ended(ctx); !e.ok()) return e;
      if (!announced) {
        out << "Đang cập nhật TellVane...\n" << std::flush;
        announced = true;
      }
      if (h->State == update::kHandoffReady) {
        if (Error e = ended(ctx); !e.ok()) return e;
        Launched l = tryStart(ctx, start, *h, path);
        if (l.done) return l.err;
        return failed(l.err, "Khong khoi dong duoc ban moi: {}\nChay lai bang tay: {}\n", h->Target);
      }
      if (h->State == update::kHandoffFailed) {
        if (Error e = ended(ctx); !e.ok()) return e;
        out << fmt::format("Cap nhat that bai: {}\nDang khoi dong lai ban dung duoc...\n", h->Error) << std::flush;
        if (Error e = ended(ctx); !e.ok()) return e;
        Launched l = tryStart(ctx, start, *h, path);
        if (l.done) return l.err;
        return failed(l.err, "Khong khoi dong lai duoc: {}\nChay bang tay: {}\n", h->Target);
      }
      if (!h->Target.empty()) fallback = h->Target;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    // Never asks to sleep past the deadline: with 40 ms left and a tick of 150 ms it waits 40 ms.
    if (ctx->waitFor(std::min<Clock::duration>(tick, deadline - now))) return ctx->err();
    if (Clock::now() >= deadline) break;
  }
  if (Error e = ended(ctx); !e.ok()) return e;
  out << fmt::format("Qua {}s chua ban giao xong - xem {}. Dang khoi dong lai binary dung duoc...\n",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count(), "update-apply.log")
      << std::flush;
  if (!fallback.empty()) {
    if (Error e = ended(ctx); !e.ok()) return e;
    // Only the target is handed on, so this start passes no sessions to resume and no reuse flag.
    update::Handoff only;
    only.Target = fallback;
    Launched l = tryStart(ctx, start, only, path);
    if (l.done) return l.err;
  }
  out << fmt::format("Khong khoi dong lai duoc. Nhan Ctrl+C sau khi da ghi lai lenh: {}\n", manualAppCommand(fallback))
      << std::flush;
  return waitForEnd(ctx);
}

Error waitAndAdoptIfPresent(const Ctx& ctx, std::ostream& out, const std::string& path, const Error& daemon_err,
                            const StartAppFn& start) {
  // Without a file there is no update to adopt, and the daemon's own result is returned. With a
  // file that result is dropped in favour of the hand-over.
  if (!fileExists(path)) return daemon_err;
  return waitAndAdoptLoop(ctx, out, path, start, update::ReadHandoff, kPoll,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kAdoptLimit));
}

platform::SpawnSpec sameConsoleAppCommand(const std::string& target, const update::Handoff* h,
                                          const std::vector<std::string>& env) {
  platform::SpawnSpec spec;
  spec.argv = {target, "app"};
  spec.dir = folderOf(target);
  // This process may itself have been started by a hand-over, so its copies are removed first;
  // otherwise the new app could resume sessions from an earlier update.
  spec.env = platform::withoutEnv(
      platform::withoutEnv(platform::withoutEnv(env, kAppHandoff), kResumeSessions), kReusePortal);
  if (h) {
    if (!h->ResumeSessions.empty())
      spec.env.push_back(std::string(kResumeSessions) + "=" + encodeJSON(nlohmann::json(h->ResumeSessions)));
    if (h->ReusePortal) spec.env.push_back(std::string(kReusePortal) + "=1");
  }
  return spec;
}

Error startSameConsoleApp(const Ctx& ctx, const update::Handoff& h, const std::string& path) {
  if (h.Target.empty()) return Error("no executable to start");
  platform::SpawnSpec spec = sameConsoleAppCommand(h.Target, &h, platform::currentEnviron());
  // The latch and the context are read right before the exec: a Ctrl+C
  // pressed during the hand-over ends the app instead of starting the new one.
  if (platform::terminalInterrupted()) return errInterrupted;
  if (Error e = ended(ctx); !e.ok()) return e;
  // Tested before the file is removed, so a target that cannot run is reported with the hand-off
  // still in place. The removal has to come before the exec, because a successful exec does not
  // return.
  if (::access(h.Target.c_str(), X_OK) != 0) return wrap(errnoError(), "exec {}", h.Target);
  (void)update::RemoveHandoff(path);
  return platform::execInPlace(spec);
}

void openPortalFromTray(const Ctx& ctx, const Printer& print, const ipc::Client& c, const OpenUrlFn& open) {
  auto [kctx, cancel] = withTimeout(ctx, kTrayPortalLimit);
  auto key = daemon::getPortalKey(c, kctx);
  cancel();
  if (!key) return print(fmt::format("Không tạo được liên kết portal từ tray: {}\n", key.error()));
  if (Error e = open(key->url); !e.ok()) print(fmt::format("Không mở được portal từ tray: {}\n", e));
}

void quitFromTray(const Printer& print, const ipc::Client& c) {
  // Its own limit, apart from the app's context: the quit is the user's
  // last word even while the app is already on its way out.
  auto [qctx, cancel] = withTimeout(background(), kTrayQuitLimit);
  auto r = daemon::shutdownDaemon(c, qctx, true);
  cancel();
  if (!r) print(fmt::format("Không thoát được TellVane từ tray: {}\n", r.error()));
}

Error runAppWithStarter(const Ctx& ctx, std::ostream& out, const std::string& version, const OpenUrlFn& open,
                        const StartAppFn& start) {
  auto handoff = replacementHandoffFromEnv();
  if (!handoff) return handoff.error();
  auto cfg = config::Load();
  if (!cfg) return cfg.error();
  std::string base = fmt::format("http://127.0.0.1:{}", cfg->Port);
  ipc::Client c = ipc::NewClient(base, cfg->Token);
  auto probe = probeDaemon(ctx, *cfg, c);
  if (!probe) return probe.error();
  if (*probe)
    if (Error e = stopExistingDaemonForApp(ctx, c, (*probe)->pid); !e.ok()) return e;

  // The guard that removes the file is declared before the thread's, so it runs after the daemon
  // thread has been joined.
  auto [path, remove_path] = prepareAppHandoffWithCleanup(cfg->Dir, cleanupStaleAppHandoffs);
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } remove_on_exit{remove_path};
  if (Error e = update::ValidateAppHandoffPath(cfg->Dir, path, ::getpid()); !e.ok())
    return wrap(e, "prepare app handoff option");
  daemon::Options options;
  options.app_handoff = path;

  // A child context lets the app stop its daemon without ending `ctx`, which the adoption at the
  // end still needs.
  auto [app_ctx, cancel_app] = withCancel(ctx);
  struct Cancel {
    CancelFn fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel_app};

  auto result = std::make_shared<Queue<Error>>(1);
  std::thread daemon_task([app_ctx = app_ctx, cfg = *cfg, version, options, result] {
    result->tryPush(daemon::runDaemonWithOptions(app_ctx, cfg, false, version, options));
  });
  // The daemon thread is always joined: a process that exits while its
  // daemon still runs would tear the daemon's state down under it.
  struct Joiner {
    std::thread& t;
    CancelFn cancel;
    // Set once the daemon's result is in, when the join needs no cancel first.
    bool done = false;
    ~Joiner() {
      if (!done) cancel();
      t.join();
    }
  } joiner{daemon_task, cancel_app};

  if (Error e = waitAppDaemonReady(ctx, *cfg, c, *result); !e.ok()) {
    cancel_app();
    return e;
  }
  resumeAppSessions(ctx, out, handoff->ResumeSessions,
                    [&](const Ctx& cx, const std::string& sid) { return session::continueSession(c, cx, sid); });
  auto key = daemon::getPortalKey(c, ctx);
  if (!key) {
    cancel_app();
    return key.error();
  }
  out << fmt::format("TellVane đang chạy tại {}\n", base) << "Đóng cửa sổ này hoặc nhấn Ctrl+C để tắt TellVane.\n"
      << std::flush;
  openAppPortal(out, key->url, handoff->ReusePortal, open);

  // The tray's clicks start tasks of their own, which print on `out` one
  // whole message at a time; they end (the quit within its own limit) before
  // the app goes on past its daemon.
  std::mutex out_mu;
  Printer print = [&](const std::string& text) {
    std::lock_guard lk(out_mu);
    out << text << std::flush;
  };
  Tasks tray_tasks(app_ctx);
  platform::TrayActions actions;
  actions.open_portal = [&] {
    (void)tray_tasks.run("tray-open-portal", [&](const Ctx& tctx) { openPortalFromTray(tctx, print, c, open); });
  };
  actions.quit = [&] { (void)tray_tasks.run("tray-quit", [&](const Ctx&) { quitFromTray(print, c); }); };
  auto [stop_tray, tray_err] = platform::startAppTray(app_ctx, version, std::move(actions));
  // The tray actions hold references to `print`, `c` and `open`, so this guard is declared after
  // them: it stops the tray and its tasks before those go away.
  struct StopTray {
    platform::StopTrayFn& stop;
    Tasks& tasks;
    ~StopTray() {
      stop();
      tasks.stop();
    }
  } stop_tray_on_exit{stop_tray, tray_tasks};
  if (!tray_err.ok()) print(fmt::format("Không tạo được tray icon: {}\n", tray_err));

  // Waits under background() so that the end of `ctx` does not cut the wait short: it reaches the
  // daemon through app_ctx, and the daemon's result is still collected.
  std::optional<Error> daemon_err = result->pop(background());
  joiner.done = true;
  // Stopped by hand because the adoption may exec, after which no destructor runs. The guard calls
  // both again on a normal return, so they must bear a second call.
  stop_tray();
  tray_tasks.stop();
  return waitAndAdoptIfPresent(ctx, out, path, daemon_err ? *daemon_err : Error(), start);
}

Error runApp(const Ctx& ctx, std::ostream& out, const std::string& version) {
  // A failed load leaves the folder empty, but runAppWithStarter loads the configuration itself
  // and returns a failure before the opener is used.
  auto home = config::Load();
  // The opener is given the private page that holds the one-time link, never
  // the link itself: any local user can read another process's arguments.
  OpenUrlFn open = [dir = home ? home->Dir : std::string()](std::string_view url) -> Error {
    std::string link(url);
    // The key is everything after the first "k=": a link ending in "?k=abc" gives "abc", and one
    // without it an empty key.
    size_t at = link.find("k=");
    std::string key = at == std::string::npos ? std::string() : link.substr(at + 2);
    auto page = config::writePortalPage(dir, key, link);
    if (!page) return page.error();
    if (Error e = platform::openBrowserReal(*page); !e.ok()) {
      // The page holds the link, so it is not left behind when the browser could not be opened.
      config::removePortalPage(dir, key);
      return e;
    }
    return Error();
  };
  return runAppWithStarter(ctx, out, version, open, startSameConsoleApp);
}

std::unique_ptr<Command> newAppCmd(std::function<Error(const Ctx&, std::ostream&)> app) {
  auto cmd = std::make_unique<Command>("app", "Open TellVane as a visible app session");
  cmd->run = [app = std::move(app)](Invocation& inv) -> Error { return app(inv.ctx, inv.out); };
  return cmd;
}

}  // namespace tv::cli
