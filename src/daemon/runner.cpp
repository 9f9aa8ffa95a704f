#include "daemon/runner.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "config/homecheck.h"
#include "config/homelock.h"
#include "config/portal_page.h"
#include "http/server.h"
#include "llm/cpa_serve.h"
#include "llm/login.h"
#include "store/dbfiles.h"
#include "store/runs.h"
#include "store/sessions.h"
#include "platform/filemodes.h"
#include "platform/process.h"
#include "store/store.h"
#include "session/reap.h"
#include "zalo/bridges.h"
#include "session/registry.h"
#include "session/transcript.h"
#include "store/zalo_batches.h"

namespace tv::daemon {

using namespace std::chrono_literals;

namespace {

constexpr auto kShutdownLimit = 5s;

// True when descriptor `fd` is the file at `path` (same device and inode).
bool fdIsFile(int fd, const std::string& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the daemon's log lines go, and the file behind them.
struct LogDestination {
  FilePtr file;
  std::vector<std::FILE*> sinks;

  // Closes the file once; a failure is told on standard error.
  void close() {
    if (!file) return;
    if (Error e = closeFile(file); !e.ok()) std::fprintf(stderr, "đóng nhật ký daemon: %s\n", e.message().c_str());
  }
};

// Opens daemon.log (rotating it when oversized) once the home is held. A
// daemon started by a client has its output descriptors in the log already:
// those are moved to the new file after a rotation, and the lines go through
// standard error alone, so each is written once.
LogDestination daemonLogWriter(const std::string& path, bool copyToStderr) {
  bool out_was_log = fdIsFile(STDOUT_FILENO, path);
  bool err_was_log = fdIsFile(STDERR_FILENO, path);
  auto opened = openDaemonLog(path);
  if (!opened) {
    std::fprintf(stderr, "daemon log: %s; logging to standard error only\n", opened.error().message().c_str());
    return {nullptr, {stderr}};
  }
  FilePtr f = std::move(*opened);
  if (err_was_log || sameOpenFile(stderr, f.get())) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (out_was_log) ::dup2(::fileno(f.get()), STDOUT_FILENO);
    ::dup2(::fileno(f.get()), STDERR_FILENO);
    LogDestination d{std::move(f), {stderr}};
    d.close();
    return d;
  }
  if (!copyToStderr) {
    std::FILE* raw = f.get();
    return {std::move(f), {raw}};
  }
  std::FILE* raw = f.get();
  return {std::move(f), {stderr, raw}};
}

// The serving result and the daemon context's end, whichever comes first.
struct Wake {
  std::mutex mu;  // guards served, serve_err, canceled
  std::condition_variable cv;
  bool served = false;
  Error serve_err;
  bool canceled = false;
};

}  // namespace

Error runDaemonWithOptions(const Ctx& ctx, const config::Config& cfg, bool copyToStderr, const std::string& version,
                           const Options& options) {
  // A daemon without a token could not tell its own clients from anyone
  // else on the machine.
  if (cfg.Token.empty()) return Error(std::string(kEmptyTokenMessage));
  if (Error e = checkStaticTree(std::span<const embed::EmbeddedFile>(embed::kFiles, embed::kFileCount)); !e.ok())
    return e;
  // Every session has reader threads; with one malloc arena per thread the
  // freed chunks of each stay resident. Two arenas keep idle sessions small
  // (about 520 KiB each after 1 MiB of output; without the cap about 120 KiB
  // more). The listings no longer allocate per row and field, so 32
  // connections reading GET /sessions no longer queue on the two arenas'
  // locks (5.6 times the rate of before with the same two): more arenas
  // would cost that memory and buy no rate.
  ::mallopt(M_ARENA_MAX, 2);
  // A reply of a few hundred KiB (GET /sessions at 500 sessions) is bigger
  // than glibc's starting mmap threshold and than what it keeps on free: each
  // reply's buffers went back to the system and were faulted in again, about
  // 170 page faults a request, which made the list at 500 sessions 28 times
  // the cost of the one at 50 instead of ten. Fixed thresholds (which also
  // end glibc's sliding of them) keep such buffers in the arenas for the next
  // reply: a freed block up to the trim threshold stays mapped, at most that
  // much per arena above what is in use.
  ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  // Whoever can write in the home could plant links or swap the database
  // under the daemon; what the daemon creates there is its user's alone.
  if (Error e = config::checkHomeSafe(cfg.Dir); !e.ok()) return e;
  platform::restrictOwnFileModes();
  // The home is claimed before the log is touched: a refused second daemon
  // must not rotate the live daemon's log away.
  auto lock = config::LockHome(cfg.Dir);
  if (!lock) return lock.error();
  // No key of an earlier daemon is valid any more.
  config::removeStalePortalPages(cfg.Dir, std::chrono::seconds(0));

  std::string log_path = (std::filesystem::path(cfg.Dir) / "daemon.log").string();
  LogDestination dest = daemonLogWriter(log_path, copyToStderr);
  auto logger = std::make_shared<Logger>(dest.sinks, LogLevel::Info);
  // Each session holds a terminal, pipes and a transcript, each connection a
  // socket: the common soft limit of 1,024 runs out near 250 sessions.
  if (Error e = platform::raiseOpenFileLimit(); !e.ok()) logger->warn("raise open file limit", {kv("err", e)});
  auto [dctx, dcancel] = withCancel(ctx);
  auto release = [&] {
    if (Error e = (*lock)->Release(); !e.ok()) logger->warn("release home lock", {kv("err", e)});
    dcancel();
    dest.close();
  };

  auto listener = http::Listener::listenLoopback(cfg.Port);
  std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
  if (!listener) {
    Error e = wrap(listener.error(), "bind {} (daemon already running?)", addr);
    release();
    return e;
  }

  std::string db_path = (std::filesystem::path(cfg.Dir) / "tellvane.db").string();
  // A home whose sessions left transcripts had a store: an empty file in its
  // place, or a database without sessions, is refused; a missing one is said
  // in the log.
  const std::string logs_dir = (std::filesystem::path(cfg.Dir) / "logs").string();
  auto transcripts = [&] { return session::countTranscripts(logs_dir); };
  auto st = [&]() -> Result<std::unique_ptr<store::Store>> {
    if (Error e = store::refuseLostStore(db_path, transcripts, *logger); !e.ok()) return fail(e);
    return store::Store::Open(db_path, transcripts);
  }();
  if (!st) {
    listener->close();
    release();
    return st.error();
  }
  auto closeDB = [&] {
    if (Error e = (*st)->Close(); !e.ok()) logger->warn("close db", {kv("err", e)});
  };
  (*st)->onReplaced([logger](const Error& refusal, const std::string& log_note) {
    logger->error("database replaced under the running daemon", {kv("err", refusal), kv("log", log_note)});
  });
  (*st)->onLogLost([logger](const std::string& note, bool kept) {
    if (kept)
      logger->warn("database log lost its name beside the running daemon", {kv("detail", note)});
    else
      logger->error("database log lost its name beside the running daemon", {kv("detail", note)});
  });
  // Said once: the guard then reads the file's header at every commit.
  if (Error e = (*st)->fileWatchError(); !e.ok())
    logger->warn("no file watch on the database: the store guard looks at the file at every commit",
                 {kv("path", db_path), kv("err", e)});
  std::vector<std::string> start_warnings;
  // What an earlier daemon's store guard kept beside the database when its
  // file was replaced: said at every start until it is moved away.
  std::vector<std::string> set_aside = store::setAsideNotices(db_path);
  for (const std::string& notice : set_aside) logger->warn("writes set aside beside the store", {kv("detail", notice)});
  // Sessions the store no longer has while their transcripts are still
  // here: said, not refused (the transcripts alone cannot bring them back).
  if (auto census = session::transcriptCensus(**st, logs_dir); !census) {
    logger->warn("count sessions against their transcripts", {kv("err", census.error())});
  } else if (std::string warning = session::lostSessionsWarning(*census, db_path, logs_dir); !warning.empty()) {
    logger->warn("sessions missing from the store", {kv("unknown_transcripts", census->unknown),
                                                     kv("sessions", census->sessions), kv("detail", warning)});
    start_warnings.push_back(std::move(warning));
  }
  ApiDeps deps;
  deps.base_ctx = dctx;
  deps.dir = cfg.Dir;
  deps.port = cfg.Port;
  deps.token = cfg.Token;
  deps.store = st->get();
  deps.logger = logger;
  deps.version = version;
  deps.shutdown = dcancel;
  deps.options = options;
  deps.start_warnings = std::move(start_warnings);
  deps.store_set_aside = std::move(set_aside);
  // The default slot's Zalo bridge, proxy servers and login processes an
  // earlier daemon left running.
  (void)zalo::ReapZcaBridge(cfg.Dir, *logger);
  llm::ReapCPAServe(cfg.Dir, *logger);
  llm::ReapLoginChildren(cfg.Dir, *logger);
  auto api = New(std::move(deps));
  // Clean-up after a daemon that died, feature by feature in start order
  // (features.cpp), before the first request.
  if (Error e = api->recover(); !e.ok()) {
    api.reset();
    listener->close();
    closeDB();
    release();
    return e;
  }
  api->start();

  auto wake = std::make_shared<Wake>();
  uint64_t cancel_id = dctx->onCancel([wake] {
    {
      std::lock_guard<std::mutex> g(wake->mu);
      wake->canceled = true;
    }
    wake->cv.notify_all();
  });
  // The serving task always delivers its result, even when nobody waits.
  std::thread serving([wake, srv = &api->server(), l = &*listener] {
    Error e = srv->serve(*l);
    {
      std::lock_guard<std::mutex> g(wake->mu);
      wake->served = true;
      wake->serve_err = e;
    }
    wake->cv.notify_all();
  });
  logger->info("tellvane daemon listening", {kv("addr", addr), kv("version", version)});

  bool canceled;
  {
    std::unique_lock<std::mutex> lk(wake->mu);
    wake->cv.wait(lk, [&] { return wake->served || wake->canceled; });
    canceled = !wake->served;
  }
  dctx->removeCallback(cancel_id);

  if (!canceled) {
    // Serving failed on its own: stop run drivers and live sessions.
    serving.join();
    api->stop();
    Error e;
    {
      std::lock_guard<std::mutex> g(wake->mu);
      e = wake->serve_err;
    }
    // The features go before the store they use.
    api.reset();
    closeDB();
    release();
    return wrap(e, "serve");
  }

  logger->info("shutting down");
  api->stop();
  if (Error e = api->server().shutdown(kShutdownLimit); !e.ok()) {
    logger->warn("shutdown incomplete, forcing close", {kv("err", e)});
    api->server().close();
  }
  // What the drained requests started meanwhile (second pass).
  api->stop();
  serving.join();
  {
    std::lock_guard<std::mutex> g(wake->mu);
    if (!wake->serve_err.ok() && !wake->serve_err.is(http::ErrServerClosed))
      logger->warn("serve error at shutdown", {kv("err", wake->serve_err)});
  }
  api.reset();
  closeDB();
  release();
  return Error();
}

}  // namespace tv::daemon
