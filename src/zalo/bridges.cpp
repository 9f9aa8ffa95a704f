/*
 * Runs one Node child process per account slot and keeps it running while the slot is switched on.
 * A start checks its prerequisites, spawns the script and hands the process to two tasks: a
 * reader, which turns stdout lines into callbacks, store writes and identity claims, and a waiter,
 * which cleans up after the exit and schedules the next start with a growing delay. The accounts
 * registry holds the wish to run, the runner holds the live state, and mu_ guards the launch map
 * and the back-off fields. Stopping only kills the process; the waiter does the rest.
 */
#include "zalo/bridges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentsetup/markers.h"
#include "base/embed.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/childenv.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/tree.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/zalo_contacts.h"
#include "store/zalo_inbox.h"
#include "zalo/bridge_io.h"
#include "zalo/groups.h"
#include "zalo/rule_store.h"
#include "zalo/rules.h"

namespace tv::ipc {

using zalo::ZcaAccountView;
using zalo::ZcaInfo;
using zalo::ZcaState;

template <>
const RecordDesc& describe<ZcaState>() {
  using S = ZcaState;
  // A function-local static is built on the first call, once even under concurrent calls, so the
  // returned reference stays valid for later callers.
  static const RecordDesc d(
      "zcaState", {field<&S::running>("running"), field<&S::connected>("connected"), field<&S::account>("account"),
                   field<&S::account_id>("account_id", kOmitEmpty), field<&S::avatar>("avatar", kOmitEmpty),
                   field<&S::global_id>("global_id", kOmitEmpty), field<&S::qr>("qr", kOmitEmpty),
                   field<&S::qr_expired>("qr_expired"), field<&S::qr_scanned>("qr_scanned"),
                   field<&S::received>("received"), field<&S::unreadable>("unreadable_lines", kOmitEmpty),
                   field<&S::err>("err", kOmitEmpty)});
  return d;
}

template <>
const RecordDesc& describe<ZcaInfo>() {
  using I = ZcaInfo;
  static const RecordDesc d(
      "zcaInfo", {field<&I::slot>("slot"), field<&I::label>("label"), field<&I::home>("home"), field<&I::dir>("dir"),
                  field<&I::account_dir>("account_dir"), field<&I::installed>("installed"),
                  field<&I::supported>("supported"), field<&I::desired_on>("desired_on"),
                  field<&I::unsupported_reason>("unsupported_reason", kOmitEmpty), field<&I::api_url>("api_url"),
                  field<&I::token_file>("token_file"), embed<&I::state>()});
  return d;
}

template <>
const RecordDesc& describe<ZcaAccountView>() {
  using V = ZcaAccountView;
  static const RecordDesc d(
      "zcaAccountView", {embed<&V::record>(), field<&V::running>("running"), field<&V::connected>("connected"),
                         field<&V::account>("account"), field<&V::account_id>("account_id", kOmitEmpty),
                         field<&V::avatar>("avatar", kOmitEmpty), field<&V::err>("err", kOmitEmpty)});
  return d;
}

}  // namespace tv::ipc

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZcaScript = "tellvane-reader.mjs";
// 50 tries of 40 ms let a delete wait about two seconds for the waiter task to mark the runner as
// stopped.
constexpr int kZcaDeleteWaitTries = 50;
constexpr auto kZcaDeleteWaitPause = std::chrono::milliseconds(40);

std::string reapLabel(std::string_view slot) { return "zalo-zca " + std::string(slot); }

// The daemon's tree kill of a reaped bridge; a root already gone is no failure.
Error zcaReapKill(pid_t pid, std::string_view label, Logger& log) {
  Error e = platform::killPidTree(pid, label, log);
  if (platform::classifyPIDTreeKill(e) == platform::TreeKill::RootGone) return Error();
  return e;
}

// The error_code overload does not throw: an unreadable or missing path simply counts as not
// installed. Only the folder's presence is tested, not its contents.
bool zcaHasModule(const std::string& bridge_dir) {
  std::error_code ec;
  return fs::is_directory(fs::path(bridge_dir) / "node_modules" / "zca-js", ec);
}

Error writeZcaReader(const std::string& account_dir) {
  auto script = embed::file("zalo/tellvane-reader.mjs");
  if (!script) return Error("the bridge script is not embedded");
  std::string path = (fs::path(account_dir) / kZcaScript).string();
  // Reading is allowed one byte past the script's size, so a longer file cannot pass for equal by
  // its first part. An identical file is left untouched.
  if (auto have = readFileLimited(path, script->size() + 1); have && *have == *script) return Error();
  return writeFileAtomic(path, *script, 0644);
}

// Both ends of a pipe, closed unless taken.
struct ZcaPipe {
  // -1 marks an end that is not held. takeR and takeW pass ownership to the caller and leave -1
  // behind, so the destructor does not close that descriptor a second time.
  int r = -1, w = -1;
  ~ZcaPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; r = fds[0]; w = fds[1]; return true; }
  int takeR() { return std::exchange(r, -1); }
  int takeW() { return std::exchange(w, -1); }
};

}  // namespace

std::string zcaBridgePidFile(std::string_view slot) {
  // The id is checked before it becomes part of a file name, so nothing but "default" or "za-"
  // with hexadecimal digits gets there.
  if (!validZcaSlot(slot)) return "";
  return slot == kDefaultZcaSlot ? "zalo-zca.pid" : "zalo-zca-" + std::string(slot) + ".pid";
}

std::string zcaBridgeLogFile(std::string_view slot) {
  if (!validZcaSlot(slot)) return "";
  return slot == kDefaultZcaSlot ? "zalo-zca.log" : "zalo-zca-" + std::string(slot) + ".log";
}

platform::ReapResult reapZcaBridgeFor(const std::string& home, std::string_view slot, Logger& log,
                                      const platform::StartLookup& lookup, const platform::TreeKiller& kill) {
  if (!validZcaSlot(slot)) return {false, "tài khoản Zalo không hợp lệ"};
  return platform::reapChildPid(home, zcaBridgePidFile(slot), reapLabel(slot), log, lookup, kill);
}

platform::ReapResult ReapZcaBridge(const std::string& home, Logger& log) {
  // Covers the default slot alone; the other slots are reaped one by one through reapZcaBridgeFor.
  // A result that is neither killed nor carries a reason means there was nothing to report.
  platform::ReapResult r = reapZcaBridgeFor(home, kDefaultZcaSlot, log, platform::processStartTime, zcaReapKill);
  if (r.killed)
    log.info("dọn cầu nối zca mồ côi của daemon trước");
  else if (!r.reason.empty())
    log.warn("không dọn cầu nối zca mồ côi", {kv("reason", r.reason)});
  return r;
}

// One slot's starts and the back-off of its restarts.
struct ZcaBridges::Launch {
  std::mutex start_mu;  // one start of the slot at a time
  // Under the bridges' mu_:
  Clock::duration delay{0};  // the next restart's delay; zero: the base
  // Set at each start and read by the waiter at the exit: together with `listened` it decides
  // whether the run was steady or the back-off keeps growing.
  Clock::time_point launched_at;
  bool listened = false;
  // The launch's login was refused: the bridge is being stopped, and what it
  // still writes must not clear the error that says why.
  bool refused = false;
};

// A missing logger is replaced by a discarding one, so the rest of the class uses log_ without a
// null check.
ZcaBridges::ZcaBridges(ZcaBridgeDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      accounts_(deps_.store, log_),
      tasks_(deps_.base_ctx ? deps_.base_ctx : background()) {}

ZcaBridges::~ZcaBridges() { stop(); }

// The default slot's runner is a member of this class and the others come from the hub. Callers
// treat a null result as an invalid slot.
std::shared_ptr<ZcaRunner> ZcaBridges::runnerOf(std::string_view slot) {
  if (slot == kDefaultZcaSlot) return default_runner_;
  return hub_.runner(slot);
}

// Creates the entry on first use. Launches are shared pointers because deleteZcaAccount erases the
// map entry while a reader or waiter task may still hold its own reference.
std::shared_ptr<ZcaBridges::Launch> ZcaBridges::launchOf(std::string_view slot) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = launches_.find(slot);
  if (it == launches_.end()) it = launches_.emplace(std::string(slot), std::make_shared<Launch>()).first;
  return it->second;
}

Clock::time_point ZcaBridges::now() const { return deps_.clock ? deps_.clock() : Clock::now(); }

Result<ZcaBridges::Dirs> ZcaBridges::zcaDir() const {
  std::string home = deps_.user_home ? deps_.user_home() : platform::userHomeDir();
  if (home.empty()) return fail(Error("no home folder ($HOME unset and none in the password database)"));
  return Dirs{home, (fs::path(home) / ".config" / "tellvane" / "zalo-zca").string()};
}

Result<std::string> ZcaBridges::resolveZcaNode() const {
  // PATH wins; the portable copy in the cache folder is tried after it. With home /home/u and no
  // XDG_CACHE_HOME that is /home/u/.cache/nodejs/bin/node.
  auto found = deps_.look_path ? deps_.look_path("node") : platform::lookPath("node", {});
  if (found) return found;
  std::string cache;
  // An empty or relative XDG_CACHE_HOME is ignored and the .cache folder under the home is used
  // instead.
  if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    cache = xdg;
  } else {
    auto dirs = zcaDir();
    if (!dirs)
      return fail(Error(found.error().message() + "; không xác định được thư mục cache: " + dirs.error().message()));
    cache = (fs::path(dirs->home) / ".cache").string();
  }
  std::string candidate = (fs::path(cache) / "nodejs" / "bin" / "node").string();
  agentsetup::Entry node;
  node.ID = node.Name = node.Binary = "node";
  // The candidate must pass verification before it is returned. On failure the message joins both
  // reasons, the PATH lookup's and the portable copy's.
  if (Error e = agentsetup::VerifyBinary(candidate, node); !e.ok())
    return fail(Error(found.error().message() + "; Node portable không dùng được: " + e.message()));
  return candidate;
}

// Answers an HTTP-style status with an error, or an empty Outcome when the bridge was started or
// already runs. It neither reads nor changes the slot's desired_on; callers that depend on the
// switch check it themselves.
ZcaBridges::Outcome ZcaBridges::startZcaBridgeFor(std::string_view slot_in) {
  const std::string slot(slot_in);
  if (!accounts_.byID(slot)) return {404, Error("không tìm thấy tài khoản Zalo")};
  auto dirs = zcaDir();
  if (!dirs) return {500, Error("không xác định được thư mục nhà của người dùng: " + dirs.error().message())};
  if (!zcaHasModule(dirs->bridge))
    return {412, Error(fmt::format("chưa cài zca-js trong {} — dùng hộp thoại Cài zca-js để agent cài", dirs->bridge))};
  auto node = resolveZcaNode();
  if (!node)
    return {412, Error("không thấy Node.js trên PATH hoặc thư mục portable — cài lại zca-js nếu Node đã bị xoá")};
  std::shared_ptr<ZcaRunner> runner = runnerOf(slot);
  if (!runner) return {400, Error("tài khoản Zalo không hợp lệ")};

  std::shared_ptr<Launch> launch = launchOf(slot);
  // Held until the method returns, so of two concurrent starts the second waits here, then finds
  // the runner running and leaves without spawning another process. mu_ is taken inside this lock
  // for short blocks.
  std::lock_guard<std::mutex> one(launch->start_mu);
  if (runner->running()) return {};
  std::string dir = zcaAccountDir(dirs->bridge, slot);
  if (Error e = ensureDir(dir, 0700); !e.ok()) return {500, Error("không tạo được thư mục tài khoản: " + e.message())};
  // The mode is set explicitly too, so the folder ends up as 0700 whatever mode it had before.
  if (::chmod(dir.c_str(), 0700) != 0)
    return {500, Error("không tạo được thư mục tài khoản: " + pathError("chmod", dir).message())};
  if (Error e = writeZcaReader(dir); !e.ok()) {
    log_->error("zca: ghi cầu nối", {kv("slot", slot), kv("dir", dir), kv("err", e)});
    return {500, Error(fmt::format("không ghi được cầu nối vào {}", dir))};
  }
  // Early returns below need no cleanup for these: the destructors close whatever ends have not
  // been taken.
  ZcaPipe out, in, err;
  if (!out.open()) return {500, Error("không mở được stdout của cầu nối")};
  if (!in.open()) return {500, Error("không mở được stdin của cầu nối")};
  std::string log_path = (fs::path(deps_.daemon_home) / zcaBridgeLogFile(slot)).string();
  auto bridge_log = ZcaBridgeLog::open(log_path, log_);
  if (!bridge_log || !err.open()) {
    log_->error("zca: mở log", {kv("slot", slot), kv("path", log_path),
                                  kv("err", bridge_log ? errnoError() : bridge_log.error())});
    return {500, Error("không mở được log của cầu nối")};
  }

  platform::SpawnSpec spec;
  // The script is named without a path because the child's working folder is the slot folder,
  // where writeZcaReader has just put it.
  spec.argv = {*node, std::string(kZcaScript)};
  spec.env = platform::helperChildEnviron(platform::currentEnviron());
  spec.dir = dir;
  // The child gets the read end of stdin and the write ends of stdout and stderr; the opposite
  // ends stay with the daemon.
  spec.stdinFd = in.r;
  spec.stdoutFd = out.w;
  spec.stderrFd = err.w;
  // The daemon's copies of the child's ends are closed whether or not the start worked. If a write
  // end stayed open here, the reader and the log copier would never see the end of their pipes.
  auto started = platform::ProcessTree::start(std::move(spec));
  ::close(in.takeR());
  ::close(out.takeW());
  ::close(err.takeW());
  if (!started) {
    (*bridge_log)->close();
    log_->error("zca: khởi động cầu nối", {kv("slot", slot), kv("err", started.error())});
    return {500, Error("không khởi động được cầu nối: " + started.error().message())};
  }
  std::shared_ptr<platform::ProcessTree> tree = std::move(*started);
  // The runner is marked as started before the two tasks exist, so the waiter's stopped() cannot
  // come first, even for a process that exits at once.
  runner->started(tree->pid(), std::make_shared<ZcaPipeStdin>(in.takeW()));
  // The pid is kept on disk so that a later daemon can find and reap this bridge if the present
  // one dies without stopping it.
  platform::rememberChildPid(deps_.daemon_home, zcaBridgePidFile(slot), tree->pid(), *log_);
  {
    // Reset before the reader starts: a `refused` left over from the previous launch would make
    // handleLine discard the new bridge's lines.
    std::lock_guard<std::mutex> g(mu_);
    launch->launched_at = now();
    launch->listened = false;
    launch->refused = false;
  }
  log_->info("zca: cầu nối đã khởi động",
             {kv("slot", slot), kv("pid", static_cast<int64_t>(tree->pid())), kv("dir", dir), kv("log", log_path)});

  int stdout_fd = out.takeR();
  // The reader task owns the descriptor and closes it in readLines; if the task is not accepted,
  // it is closed here instead.
  Error reader = tasks_.run("zca reader " + slot, [this, slot, runner, launch, stdout_fd](const Ctx&) {
    readLines(slot, runner, launch, stdout_fd);
  });
  if (!reader.ok()) ::close(stdout_fd);
  std::shared_ptr<ZcaBridgeLog> shared_log = std::move(*bridge_log);
  int stderr_fd = err.takeR();
  // Cleanup after the process ends belongs to this task, whether the bridge crashed or was killed
  // by stopZcaBridgeFor. The tree and the log are captured as shared pointers and so outlive the
  // start call.
  Error waiter = tasks_.run("zca waiter " + slot, [this, slot, runner, launch, tree, shared_log, stderr_fd](const Ctx&) {
    // stderr is copied on its own thread while the process runs. Without a reader the pipe could
    // fill, block the bridge in a write and keep waitExit from returning.
    std::thread copier([shared_log, stderr_fd] {
      shared_log->drain(stderr_fd);
      ::close(stderr_fd);
    });
    // The rest of the tree is released before the join, since a surviving descendant could hold
    // stderr open and the copier ends only when the pipe does.
    auto status = tree->waitExit();
    (void)tree->release();  // what is left of the tree, then the root's reaping
    copier.join();
    shared_log->close();
    // The pid is forgotten before the runner reads as stopped. In the other order a new start
    // could slip in between and have its fresh pid record removed.
    platform::forgetChildPid(deps_.daemon_home, zcaBridgePidFile(slot));
    runner->stopped();
    hub_.releaseIdentity(slot);
    Error exit_err = status ? platform::exitError(*status) : status.error();
    log_->warn("zca: cầu nối đã thoát", {kv("slot", slot), kv("err", exit_err)});
    Clock::duration delay;
    {
      std::lock_guard<std::mutex> g(mu_);
      // A positive restart_delay replaces the default base, and the cap is never below the base.
      Clock::duration base = deps_.restart_delay > std::chrono::milliseconds(0) ? Clock::duration(deps_.restart_delay)
                                                                               : Clock::duration(kZcaRestartBase);
      Clock::duration cap = std::max<Clock::duration>(base, kZcaRestartMax);
      // A quick exit doubles the next delay; a steady run starts again from the base.
      bool steady = launch->listened || now() - launch->launched_at >= kZcaSteadyRun;
      // The current delay is used and the doubled one stored for next time: from a base of 10 ms,
      // quick exits wait 10, 20, then 40 ms, up to the cap. A run that reached "listening" or
      // lasted kZcaSteadyRun goes back to the base.
      if (steady || launch->delay <= Clock::duration(0)) launch->delay = base;
      delay = launch->delay;
      launch->delay = std::min<Clock::duration>(delay * 2, cap);
    }
    // Called for wanted and unwanted exits alike; scheduleZcaRestart looks at desired_on and does
    // nothing for a slot that is switched off.
    scheduleZcaRestart(slot, delay);
  });
  if (!waiter.ok()) {
    // The daemon is stopping: nothing will wait for this bridge, so it goes now.
    (void)tree->release();
    ::close(stderr_fd);
    platform::forgetChildPid(deps_.daemon_home, zcaBridgePidFile(slot));
    runner->stopped();
  }
  return {};
}

// The switch is read twice, now and again after the pause, because the slot may be switched off or
// deleted while the task sleeps.
void ZcaBridges::scheduleZcaRestart(const std::string& slot, Clock::duration delay) {
  auto rec = accounts_.byID(slot);
  if (!rec || !rec->desired_on) return;
  log_->info("zca: hẹn khởi động lại cầu nối",
             {kv("slot", slot),
              kv("cho", zcaCompactDuration(std::chrono::duration_cast<std::chrono::milliseconds>(delay)))});
  (void)tasks_.run("zca restart " + slot, [this, slot, delay](const Ctx& ctx) {
    // The two waits answer in opposite senses: deps_.sleep gives true when the full delay passed,
    // while waitFor gives true when the context ended, hence the negation.
    bool waited = deps_.sleep ? deps_.sleep(ctx, delay) : !ctx->waitFor(delay);
    if (!waited || ctx->done()) return;
    auto again = accounts_.byID(slot);
    if (!again || !again->desired_on) return;
    std::shared_ptr<ZcaRunner> runner = runnerOf(slot);
    // Someone may have started the bridge during the pause. startZcaBridgeFor repeats this test
    // under the start lock, which settles a start racing with this one.
    if (!runner || runner->running()) return;
    Outcome o = startZcaBridgeFor(slot);
    if (!o.err.ok()) log_->warn("zca: không tự khởi động lại cầu nối", {kv("slot", slot), kv("err", o.err)});
  });
}

// Body of the reader task. The runner and launch come by value, so both stay alive until the
// stream ends even if the slot is deleted meanwhile; the descriptor is closed here.
void ZcaBridges::readLines(const std::string& slot, std::shared_ptr<ZcaRunner> runner, std::shared_ptr<Launch> launch,
                           int fd) {
  Error err = readZcaLineStream(
      fd, kZcaLineMax, [&](std::string_view raw) { handleLine(slot, *runner, *launch, raw); },
      [&](std::size_t bytes) {
        log_->warn("zca: bỏ dòng stdout quá dài của cầu nối",
                   {kv("slot", slot), kv("bytes", static_cast<int64_t>(bytes))});
      });
  if (!err.ok()) log_->warn("zca: đọc stdout cầu nối", {kv("slot", slot), kv("err", err)});
  ::close(fd);
}

// Follows up one stdout line. The runner digests it first and answers its type, so the snapshots
// read further down already reflect the line. Types not listed here need no follow-up beyond the
// runner's own.
void ZcaBridges::handleLine(const std::string& slot, ZcaRunner& runner, Launch& launch, std::string_view raw) {
  {
    // The lock covers this test alone. claimLogin and the "listening" branch lock mu_ again, which
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> g(mu_);
    if (launch.refused) return;
  }
  std::string t = runner.line(raw, *log_, slot);
  if (t == "msg" || t == "history") {
    auto m = ipc::decode<ZcaMessage>(raw);
    if (!m) return;
    // Slot, account and arrival time are set by the daemon, overwriting anything the decoded line
    // carried in those fields.
    m->slot_id = slot;
    m->account_id = runner.snapshot().account_id;
    m->received_at = Time::now().utc();
    nameGroup(slot, *m);
    if (t == "msg") {
      if (deps_.on_message) deps_.on_message(std::move(*m));
      return;
    }
    // is_self is read from the raw JSON. Parsing does not throw, and a missing or non-boolean
    // value counts as false.
    nlohmann::json doc = nlohmann::json::parse(std::string(raw), nullptr, false);
    bool is_self = doc.is_object() && doc.contains("is_self") && doc["is_self"].is_boolean() && doc["is_self"].get<bool>();
    if (deps_.on_history) deps_.on_history(is_self, std::move(*m));
  } else if (t == "self") {
    if (deps_.on_self) deps_.on_self(slot, raw);
  } else if (t == "group_name") {
    learnGroupName(slot, runner, raw);
  } else if (t == "err") {
    auto ev = ipc::decode<ZcaEvent>(raw);
    if (ev && !ev->msg.empty() && deps_.on_bridge_error) deps_.on_bridge_error(slot, ev->msg);
  } else if (t == "contacts") {
    storeContacts(slot, runner, raw);
  } else if (t == "contacts_error") {
    auto ev = ipc::decode<ZcaEvent>(raw);
    log_->warn("zca: chưa đồng bộ được danh bạ", {kv("slot", slot), kv("err", ev ? ev->msg : "")});
  } else if (t == "need_login") {
    // A session that needs a new login gives up its claim, so the account can be claimed by
    // another slot in the meantime.
    hub_.releaseIdentity(slot);
  } else if (t == "login") {
    claimLogin(slot, runner, launch);
  } else if (t == "listening") {
    // Marks the run as steady however short it turns out to be, so the next restart starts from
    // the base delay.
    std::lock_guard<std::mutex> g(mu_);
    launch.listened = true;
  }
}

// Fills a blank group name from the slot's group list first and from the stored contacts second. A
// name already present is kept, and when neither source knows the group the message goes on
// without one.
void ZcaBridges::nameGroup(const std::string& slot, ZcaMessage& m) {
  if (!m.is_group || !trimSpace(m.group_name).empty() || m.thread_id.empty()) return;
  std::vector<ZaloZcaGroup> listed = lookupZcaGroupNamesFor(slot, {m.thread_id});
  if (!listed.empty() && !trimSpace(listed.front().name).empty()) {
    m.group_name = listed.front().name;
    return;
  }
  std::string account = trimmed(m.account_id);
  if (account.empty() || !deps_.store) return;
  auto stored = store::ZaloContacts(*deps_.store).ZaloContactGroup(account, m.thread_id);
  if (!stored) {
    log_->warn("zca: đọc tên nhóm trong danh bạ", {kv("slot", slot), kv("err", stored.error())});
    return;
  }
  // The read can succeed without finding the group; the name then stays blank.
  if (*stored) m.group_name = (*stored)->name;
}

// Records a name the bridge reports separately from messages: in the slot's group list, which
// nameGroup consults for later messages, and in the inbox for messages already stored under this
// account.
void ZcaBridges::learnGroupName(const std::string& slot, ZcaRunner& runner, std::string_view raw) {
  auto ev = ipc::decode<ZcaGroupNameEvent>(raw);
  if (!ev) return;
  const std::string id = trimmed(ev->group_id), name = trimmed(ev->name);
  if (id.empty() || name.empty()) return;
  std::vector<ZaloZcaGroup> known = lookupZcaGroupNamesFor(slot, {id});
  // Starting from the known record keeps its other fields; only the id and name are replaced.
  ZaloZcaGroup group = known.empty() ? ZaloZcaGroup{} : known.front();
  group.id = id;
  group.name = name;
  rememberZcaGroupsFor(slot, {group});
  const std::string account = trimmed(runner.snapshot().account_id);
  if (account.empty() || !deps_.store) return;
  auto named = store::ZaloInbox(*deps_.store).NameZaloInboxGroup(account, id, name);
  if (!named) {
    log_->warn("zca: ghi tên nhóm vào hộp thư", {kv("slot", slot), kv("nhom", id), kv("err", named.error())});
  } else if (*named > 0) {
    log_->info("zca: đã đặt tên nhóm cho tin trong hộp thư",
               {kv("slot", slot), kv("nhom", id), kv("ten", name), kv("so_tin", *named)});
  }
}

// Contacts are stored by account id, not by slot, so a snapshot that arrives before the runner
// knows its account is dropped. ReplaceZaloContacts receives both lists of the snapshot, users and
// groups, in one call.
void ZcaBridges::storeContacts(const std::string& slot, ZcaRunner& runner, std::string_view raw) {
  std::string account = trimmed(runner.snapshot().account_id);
  if (account.empty()) {
    log_->warn("zca: bỏ snapshot danh bạ chưa có account id", {kv("slot", slot)});
    return;
  }
  auto req = ipc::decode<store::ZaloContactsRequest>(raw);
  if (!req) {
    log_->warn("zca: giải mã snapshot danh bạ", {kv("slot", slot), kv("err", req.error())});
    return;
  }
  if (!deps_.store) return;
  if (Error e = store::ZaloContacts(*deps_.store).ReplaceZaloContacts(account, req->users, req->groups); !e.ok()) {
    log_->warn("zca: lưu snapshot danh bạ", {kv("slot", slot), kv("err", e)});
    return;
  }
  log_->info("zca: đã đồng bộ danh bạ", {kv("slot", slot), kv("users", static_cast<int64_t>(req->users.size())),
                                          kv("groups", static_cast<int64_t>(req->groups.size()))});
}

// Lets one slot at a time own an account. A granted login is remembered and announced and starts
// the inbox recovery; a refused one switches this slot off and stops its bridge.
void ZcaBridges::claimLogin(const std::string& slot, ZcaRunner& runner, Launch& launch) {
  ZcaState st = runner.snapshot();
  std::string account = trimmed(st.account_id);
  // A login without an account id claims nothing and leaves the switch alone.
  if (account.empty()) return;
  // The claim comes before rememberIdentity, so a refused login does not overwrite the identity
  // stored for the slot.
  auto [owner, granted] = hub_.claimIdentity(slot, account);
  if (!granted) {
    {
      std::lock_guard<std::mutex> g(mu_);
      // From here handleLine ignores this launch's further output, which keeps the error set next
      // in place until the bridge is gone.
      launch.refused = true;
    }
    runner.setError("tài khoản Zalo này đang chạy ở " + owner);
    // Switched off before the stop is queued: the waiter then finds desired_on false at the exit
    // and schedules no restart.
    if (auto r = accounts_.setDesired(slot, false); !r)
      log_->warn("zca: không lưu được trạng thái tài khoản", {kv("slot", slot), kv("err", r.error())});
    (void)tasks_.run("zca stop " + slot, [this, slot](const Ctx&) { (void)stopZcaBridgeFor(slot); });
    return;
  }
  // Logging in again with the same account answers false, and on_identity_changed is not called;
  // on_login and the recovery still run.
  auto changed = accounts_.rememberIdentity(slot, account, st.account);
  if (!changed)
    log_->warn("zca: không lưu được danh tính tài khoản", {kv("slot", slot), kv("err", changed.error())});
  else if (*changed && deps_.on_identity_changed)
    deps_.on_identity_changed(slot);
  if (deps_.on_login) deps_.on_login();
  if (deps_.recover_inbox)
    (void)tasks_.run("zca inbox recovery " + slot,
                     [this, slot, account](const Ctx&) { deps_.recover_inbox(slot, account); });
}

// Answers an empty string on success, else the reason. It leaves desired_on alone, so a slot that
// is still switched on gets restarted by the waiter; callers that want it to stay down switch it
// off first.
std::string ZcaBridges::stopZcaBridgeFor(std::string_view slot_in) {
  const std::string slot(slot_in);
  std::shared_ptr<ZcaRunner> runner = runnerOf(slot);
  if (!runner) return "tài khoản Zalo không hợp lệ";
  // A known pid means this daemon started the bridge. Killing its tree is enough, as the waiter
  // task then marks the runner stopped and releases the identity, possibly after this method has
  // returned.
  if (int64_t pid = runner->pidOf(); pid > 0) {
    Error e = platform::killPidTree(static_cast<pid_t>(pid), reapLabel(slot), *log_);
    if (e.ok() || platform::classifyPIDTreeKill(e) == platform::TreeKill::RootGone) return "";
    log_->warn("zca: taskkill thất bại", {kv("pid", pid), kv("err", e)});
    return "taskkill thất bại";
  }
  // Without a pid in the runner the bridge may be an earlier daemon's, found through its pid file.
  // No waiter watches that one, so the state is cleared below.
  platform::ReapResult r = reapZcaBridgeFor(slot);
  if (!r.reason.empty()) {
    log_->warn("zca stop: không dọn được cầu nối của daemon trước", {kv("why", r.reason)});
    return r.reason;
  }
  if (r.killed) {
    runner->stopped();
    hub_.releaseIdentity(slot);
  }
  return "";
}

// A failure does not end the loop. The messages are joined as "label: reason; label: reason", and
// an empty result means that no stop failed.
std::string ZcaBridges::stopAllZcaBridges() {
  std::vector<std::string> failures;
  for (const ZcaAccount& a : accounts_.accountsOf())
    if (std::string e = stopZcaBridgeFor(a.id); !e.empty()) failures.push_back(a.label + ": " + e);
  std::string out;
  for (const std::string& f : failures) out += (out.empty() ? "" : "; ") + f;
  return out;
}

platform::ReapResult ZcaBridges::reapZcaBridgeFor(std::string_view slot) {
  return zalo::reapZcaBridgeFor(deps_.daemon_home, slot, *log_, platform::processStartTime, zcaReapKill);
}

// Starts the slots that are switched on, in registry order. An old bridge is reaped first, because
// a second one would otherwise run beside it; if that fails, the slot is skipped and the next one
// tried.
void ZcaBridges::restoreZcaAccounts(const Ctx& ctx) {
  for (const ZcaAccount& a : accounts_.accountsOf()) {
    if (!a.desired_on) continue;
    if (ctx && ctx->done()) return;
    platform::ReapResult r = reapZcaBridgeFor(a.id);
    if (!r.reason.empty()) {
      log_->warn("zca: không dọn được cầu nối cũ trước khi khôi phục", {kv("slot", a.id), kv("err", r.reason)});
      continue;
    }
    Outcome o = startZcaBridgeFor(a.id);
    if (!o.err.ok())
      log_->warn("zca: không khôi phục được tài khoản đang bật",
                 {kv("slot", a.id), kv("label", a.label), kv("err", o.err)});
  }
}

// Combines the registry record, the folders and the runner's live state. `installed` is looked up
// on disk at each call, so it follows an installation made while the daemon runs.
Result<ZcaInfo> ZcaBridges::zcaInfoFor(std::string_view slot) {
  auto rec = accounts_.byID(slot);
  if (!rec) return fail(Error("không tìm thấy tài khoản Zalo"));
  std::shared_ptr<ZcaRunner> runner = runnerOf(slot);
  if (!runner) return fail(Error("tài khoản Zalo không hợp lệ"));
  auto dirs = zcaDir();
  if (!dirs) return fail(Error("không xác định được thư mục nhà của người dùng: " + dirs.error().message()));
  ZcaInfo info;
  info.slot = rec->id;
  info.label = rec->label;
  info.home = dirs->home;
  info.dir = dirs->bridge;
  info.account_dir = zcaAccountDir(dirs->bridge, rec->id);
  info.installed = zcaHasModule(dirs->bridge);
  info.supported = true;
  info.desired_on = rec->desired_on;
  // The address is loopback, and the token is given as a file path, not as its contents.
  info.api_url = fmt::format("http://127.0.0.1:{}", deps_.port);
  info.token_file = (fs::path(deps_.daemon_home) / "token").string();
  info.state = runner->snapshot();
  return info;
}

// Without a runner the live fields keep their defaults and the record alone is shown.
ZcaAccountView ZcaBridges::zcaAccountViewOf(const ZcaAccount& a) {
  ZcaAccountView v;
  v.record = a;
  if (std::shared_ptr<ZcaRunner> runner = runnerOf(a.id)) {
    ZcaState st = runner->snapshot();
    v.running = st.running;
    v.connected = st.connected;
    v.account = std::move(st.account);
    v.account_id = std::move(st.account_id);
    v.avatar = std::move(st.avatar);
    v.err = std::move(st.err);
  }
  return v;
}

// The registry record goes after the folder, rules and settings. A failure in one of those steps
// therefore leaves the slot listed, and the delete can be repeated; a folder already gone does not
// stop it.
Error ZcaBridges::deleteZcaAccount(std::string_view slot_in) {
  const std::string slot(slot_in);
  if (slot == kDefaultZcaSlot) return Error("tài khoản Zalo mặc định không thể xoá");
  if (!accounts_.byID(slot)) return Error("không tìm thấy tài khoản Zalo");
  if (std::string e = stopZcaBridgeFor(slot); !e.empty()) return Error("stop bridge: " + e);
  std::shared_ptr<ZcaRunner> runner = runnerOf(slot);
  // The kill returns before the waiter has finished, so the runner is polled until it reads
  // stopped; the folder is not removed while it still counts as running.
  for (int i = 0; runner && runner->running() && i < kZcaDeleteWaitTries; ++i)
    std::this_thread::sleep_for(kZcaDeleteWaitPause);
  if (runner && runner->running()) return Error("bridge vẫn đang dừng");
  auto dirs = zcaDir();
  if (!dirs) return dirs.error();
  if (Error e = removeZcaAccountDir(dirs->bridge, slot); !e.ok()) return e;
  if (!deps_.store) return Error("no store");
  // The rules of every other slot are written back as they were.
  std::unique_lock<std::mutex> rules_lock(zcaRulesMu());
  // Read, filter and write happen under the rules lock, so a change made by another holder of that
  // lock cannot be lost in between. Early returns release it through the destructor.
  auto value = zcaRulesSetting(*deps_.store);
  if (!value) return value.error();
  auto rules = decodeZcaRules(*value);
  if (!rules) return rules.error();
  std::vector<ZcaRule> kept;
  for (ZcaRule& r : *rules)
    if (trimmed(r.account_slot) != slot) kept.push_back(std::move(r));
  // Moved-from entries still count in `rules`, so the sizes differ only if a rule of this slot was
  // left out. With 5 rules, 2 of them the slot's, 3 are kept and saved; with none, nothing is
  // written.
  if (kept.size() != rules->size())
    if (Error e = store::Settings(*deps_.store).SetSetting(kZcaRulesKey, ipc::encode(kept)); !e.ok()) return e;
  rules_lock.unlock();
  // The final dot matches the form zcaAccountSettingKey gives a slot's keys,
  // "zalo.zca.account.<slot>.<suffix>".
  if (Error e = store::Settings(*deps_.store).DeleteSettingsPrefix("zalo.zca.account." + slot + "."); !e.ok())
    return e;
  if (Error e = accounts_.removeFromRegistry(slot); !e.ok()) return e;
  if (deps_.on_slot_deleted) deps_.on_slot_deleted(slot);
  hub_.remove(slot);
  std::lock_guard<std::mutex> g(mu_);
  launches_.erase(slot);
  return Error();
}

// Safe to call again: the exchange lets the first call through, and the destructor's call after an
// explicit stop does nothing. Bridges are killed before the tasks are stopped, because readers and
// waiters block in read and waitExit until the process ends.
void ZcaBridges::stop() {
  if (stopped_.exchange(true)) return;
  std::string failures = stopAllZcaBridges();
  if (!failures.empty()) log_->warn("zca: không dừng được cầu nối", {kv("err", failures)});
  tasks_.stop();
}

}  // namespace tv::zalo
