/*
 * Clones Git repositories as background jobs and registers each finished clone as a project. A
 * request is validated, its target folder made and its job saved before a runner starts; the
 * runner starts git, has a copier thread turn git's standard error into progress, decides the
 * outcome and ends in finishClone. Handlers, runners and copier threads meet in the ledger map,
 * guarded by mu_, and the methods named Locked expect the caller to hold it. A cancel reaches the
 * runner through the job's context, which also carries the time limit.
 */
#include "projects/clone.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/check.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "http/handler.h"
#include "platform/process.h"
#include "platform/tree.h"
#include "projects/brain.h"
#include "projects/names.h"
#include "projects/tuning.h"
#include "store/projects.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::projects {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCloneLedgerUnreadable = "Không đọc được sổ clone";
constexpr std::string_view kCloneNoJob = "Không có tác vụ clone";
constexpr std::string_view kCloneDefaultFailure =
    "Clone thất bại. Kiểm tra URL, mạng và quyền Git/SSH. Thư mục đích được giữ lại.";
constexpr std::size_t kCloneTailBytes = 8192;
constexpr std::size_t kCloneStdoutBytes = 1024;

Time cloneNow() { return Time::now().utc(); }

Error cloneLedgerUnreadable(const Error& cause) {
  return http::internalError(std::string(kCloneLedgerUnreadable), wrap(cause, "load clone ledger"));
}

// Go's filepath.Clean of an absolute path: no "." or "..", no doubled or
// trailing slash.
std::string cloneCleanPath(const std::string& p) {
  // "/srv/./a/../b/" becomes "/srv/b/" here, still with its trailing slash, which the loop strips;
  // the size test keeps "/" itself. The work is purely textual, so symbolic links are not
  // followed.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The sink of git's standard error: keeps the last 8 KiB and, at most every
// 250 ms, reports the last progress label found in them.
struct CloneProgressWriter {
  ProjectCloneFeature* api;
  std::string id;
  std::string tail;
  // Empty until the first chunk, which is therefore parsed at once.
  std::optional<Clock::time_point> last;

  void write(std::string_view chunk) {
    tail.append(chunk);
    // The oldest bytes go first: 8192 kept plus 100 new drops the first 100. Parsing the tail and
    // not the chunk lets a label split between two reads still be found.
    if (tail.size() > kCloneTailBytes) tail.erase(0, tail.size() - kCloneTailBytes);
    const auto now = Clock::now();
    // A chunk that comes too early is still in the tail for the next parse. The pause matters
    // because a changed step makes cloneProgress write the whole ledger.
    if (last && now - *last <= 249999999ns) return;
    last = now;
    if (auto step = parseCloneProgress(tail)) api->cloneProgress(id, *step);
  }
};

// Copies git's standard error into the progress writer and drops its
// standard output (at most 1 KiB kept, read by nobody) until both close, or
// until the grace after git's exit runs out.
class CloneOutputCopier {
 public:
  // Takes over both read ends, which loop() closes. The writer is only referenced and must outlive
  // this object; the thread starts last, once the descriptors are in place.
  CloneOutputCopier(CloneProgressWriter& writer, int out_fd, int err_fd) : writer_(writer) {
    fds_[0] = out_fd;
    fds_[1] = err_fd;
    thread_ = std::thread([this] { loop(); });
  }
  ~CloneOutputCopier() { finish(0ms); }

  // Waits at most `grace` for the pipes to close, then stops copying.
  void finish(Clock::duration grace) {
    // Makes a second call do nothing, so the destructor is harmless after an explicit finish.
    if (!thread_.joinable()) return;
    // The deadline travels as a tick count of Clock, with 0 meaning that none is set. The thread
    // is then joined, so the caller must not hold mu_: the thread may be waiting for it in
    // cloneProgress.
    until_.store((Clock::now() + grace).time_since_epoch().count());
    thread_.join();
  }

 private:
  void loop() {
    char buf[16384];
    for (;;) {
      const int64_t until = until_.load();
      if (until != 0 && Clock::now().time_since_epoch().count() >= until) break;
      pollfd p[2];
      int n = 0;
      int which[2];
      // Closed pipes are left out of the poll set, and `which` maps a slot back to its pipe: with
      // standard output closed, slot 0 is standard error and which[0] is 1.
      for (int i = 0; i < 2; ++i)
        if (fds_[i] >= 0) {
          p[n] = {fds_[i], POLLIN, 0};
          which[n++] = i;
        }
      if (n == 0) break;
      // The 50 ms limit lets the loop notice a deadline set by finish() while both pipes are
      // silent.
      int r = ::poll(p, static_cast<nfds_t>(n), 50);
      if (r < 0 && errno != EINTR) break;
      for (int k = 0; k < n && r > 0; ++k) {
        // Any event leads to a read, not just POLLIN: a hang-up without data shows as a read of 0,
        // which closes the pipe below.
        if (p[k].revents == 0) continue;
        int i = which[k];
        ssize_t got = ::read(fds_[i], buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          ::close(fds_[i]);
          // Takes the pipe out of the next round; once both are -1, n stays 0 and the loop ends.
          fds_[i] = -1;
          continue;
        }
        if (i == 1) {
          writer_.write(std::string_view(buf, static_cast<size_t>(got)));
        } else if (stdout_.size() < kCloneStdoutBytes) {
          // With 1000 bytes kept, a read of 500 adds only 24. Beyond the cap the pipe is still
          // drained, since git would block on a full one.
          stdout_.append(buf, std::min(static_cast<size_t>(got), kCloneStdoutBytes - stdout_.size()));
        }
      }
    }
    // Reached with open pipes when the grace has run out or poll failed, for instance when a
    // process left over from git still holds a write end.
    for (int& fd : fds_)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
  }

  CloneProgressWriter& writer_;
  int fds_[2];
  std::string stdout_;  // boundedGitOutput: what git printed, capped, unread
  std::atomic<int64_t> until_{0};
  std::thread thread_;
};

// Polls for the root's exit until `ctx` ends; true once it has exited.
bool cloneWaitExit(const platform::ProcessTree& tree, const Ctx& ctx) {
  // The exit is looked at before the context and once more after it ends, so a git that exits just
  // as the cancel arrives still counts as exited.
  for (;;) {
    if (tree.exitedStatus()) return true;
    if (ctx->waitFor(20ms)) return tree.exitedStatus().has_value();
  }
}

// Bounded by time alone, because its callers may run after the job's context has already ended.
bool cloneWaitExitFor(const platform::ProcessTree& tree, Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    if (tree.exitedStatus()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

ProjectCloneFeature::ProjectCloneFeature(CloneDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      runners_(deps_.base_ctx ? deps_.base_ctx : background()) {
  TV_CHECK(deps_.store != nullptr);
}

// The runners use `this`, so they must have ended before the members are destroyed.
ProjectCloneFeature::~ProjectCloneFeature() { runners_.stop(); }

Error ProjectCloneFeature::recover() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = loadCloneJobsLocked(); !e.ok()) log_->warn("clone recovery", {kv("error", e)});
  return Error();
}

Error ProjectCloneFeature::routes(http::Routes& routes) {
  // Every route is tried even when an earlier one fails, and the failures are returned together.
  std::vector<Error> errs;
  errs.push_back(routes.add("POST /projects/clone", "handleProjectClone", this, &ProjectCloneFeature::handleProjectClone));
  errs.push_back(
      routes.add("GET /projects/clone", "handleProjectCloneJobs", this, &ProjectCloneFeature::handleProjectCloneJobs));
  errs.push_back(routes.add("GET /project-clone-jobs/{id}", "handleProjectCloneJobs", this,
                            &ProjectCloneFeature::handleProjectCloneJobs));
  errs.push_back(routes.add("POST /project-clone-jobs/{id}/cancel", "handleProjectCloneJobs",
                            this, &ProjectCloneFeature::handleProjectCloneCancel));
  return Error::join(errs);
}

void ProjectCloneFeature::stop() { runners_.stop(); }

// ---- The ledger

Error ProjectCloneFeature::loadCloneJobsLocked() {
  // The ledger is read once per process; after that the map in memory is the authority and the
  // setting only its copy. Each handler calls this first, in case recover() could not load.
  if (jobs_) return Error();
  auto text = store::Settings(*deps_.store).Setting(kCloneJobsKey, "[]");
  if (!text) return text.error();
  if (text->size() > kCloneLedgerMaxBytes) return Error("Sổ clone vượt giới hạn");
  auto doc = parseJSONLenient(*text);
  if (!doc) return doc.error();
  if (!doc->is_array()) return Error("clone ledger is not a JSON array");
  std::map<std::string, ProjectCloneJob> jobs;
  for (const auto& entry : *doc) {
    // Null entries and entries without an id are passed over and vanish with the save below, while
    // an entry that cannot be decoded fails the whole load.
    if (entry.is_null()) continue;
    auto job = ipc::fromJSON<ProjectCloneJob>(entry);
    if (!job) return job.error();
    if (job->id.empty()) continue;
    // No runner of this process can own a job found active here, so it must be settled. Without a
    // recorded pid and start there is nothing to stop, and it becomes interrupted directly.
    if (cloneJobActive(job->state)) {
      bool stranded = false;
      if (job->pid > 0 && !job->started.isZero() && deps_.cleanup_recovered) {
        if (Error e = deps_.cleanup_recovered(job->pid, job->started); !e.ok()) {
          log_->warn("clone recovery: git tree not confirmed stopped", {kv("id", job->id), kv("err", e)});
          stranded = true;
        }
      }
      // "cleanup_needed" still counts as active: the job keeps its slot, a cancel request can
      // retry the stop, and so does the next start of the daemon.
      job->state = job->phase = stranded ? "cleanup_needed" : "interrupted";
      job->message = stranded ? "Chưa xác nhận dừng Git. Bấm Thử dừng lại trước khi clone tiếp."
                              : "Clone bị gián đoạn khi daemon dừng. Kiểm tra thư mục đích trước khi thử lại; "
                                "không có file nào bị tự xóa.";
      job->updated = cloneNow();
    }
    std::string id = job->id;
    jobs[id] = std::move(*job);
  }
  // Set only after every entry has been read, so a bad entry leaves jobs_ absent and the stored
  // text as it was.
  jobs_ = std::move(jobs);
  return saveCloneJobsLocked();
}

Error ProjectCloneFeature::saveCloneJobsLocked() {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  if (jobs_)
    for (const auto& [id, job] : *jobs_) arr.push_back(ipc::toJSON(job));
  return store::Settings(*deps_.store).SetSetting(kCloneJobsKey, encodeJSON(arr));
}

// Counting and setting the flag happen under one lock, so no clone can slip in between. While a
// restart is already pending, the result is no function and a count of 0: callers must test the
// function, not the count.
std::pair<std::function<void()>, int64_t> ProjectCloneFeature::beginCloneSafeRestart() {
  std::lock_guard<std::mutex> g(mu_);
  int64_t active = 0;
  if (jobs_)
    for (const auto& [id, job] : *jobs_)
      if (cloneJobActive(job.state)) ++active;
  if (active > 0 || restarting_) return {nullptr, active};
  restarting_ = true;
  // Takes mu_ itself, so it must not be called with the lock held, nor after the feature is gone.
  return {[this] {
            std::lock_guard<std::mutex> g(mu_);
            restarting_ = false;
          },
          0};
}

// ---- Creation

Error ProjectCloneFeature::handleProjectClone(http::Exchange& ex) {
  ProjectCloneRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  auto name = cleanProjectName(req.name);
  if (!name) return http::clientError(400, name.error().message());
  auto url = cleanCloneURL(req.url);
  if (!url) return http::clientError(400, url.error().message());
  // Only a found row is a conflict; the insert at the end refuses a taken name anyway.
  if (store::Projects(*deps_.store).Project(*name)) return http::clientError(409, "Tên dự án đã tồn tại");
  if (req.path.empty() || req.path.front() != '/')
    return http::clientError(400, "Chọn đường dẫn tuyệt đối cho thư mục mới");
  // Only the parent is resolved, since the leaf must not exist yet. If /home/u/link points to
  // /data, "/home/u/link/new" becomes "/data/new", so two spellings of one folder meet in the
  // comparison below. For "/" the target stays "/", which mkdir then refuses.
  const std::string clean = cloneCleanPath(req.path);
  const std::filesystem::path cp(clean);
  const std::string parent = cp.parent_path().string();
  char resolved[PATH_MAX];
  if (::realpath(parent.empty() ? "/" : parent.c_str(), resolved) == nullptr)
    return http::clientError(400, "Thư mục cha chưa tồn tại hoặc không đọc được");
  std::string target = resolved;
  const std::string leaf = cp.filename().string();
  if (!leaf.empty()) target = (std::filesystem::path(target) / leaf).string();
  // The program found now is the one that runs; a relative find (an empty
  // PATH element) would be the daemon's working folder, never a Git install.
  auto git = platform::lookPath("git", platform::currentEnviron());
  if (!git || git->empty() || git->front() != '/')
    return http::clientError(400, "Máy chạy TellVane chưa có Git trong PATH");

  // Held until the handler returns. Two requests therefore cannot both take the last slot or the
  // same name, and the new runner waits here at its first use of the ledger.
  std::unique_lock<std::mutex> lk(mu_);
  if (Error e = loadCloneJobsLocked(); !e.ok()) return cloneLedgerUnreadable(e);
  if (restarting_) return http::clientError(409, "TellVane đang khởi động bản mới; đợi tải lại trang trước khi clone");
  int active = 0;
  for (const auto& [id, job] : *jobs_) {
    if (!cloneJobActive(job.state)) continue;
    ++active;
    // Jobs still cloning are not projects yet, so the lookup in the store above could not have
    // found their names.
    if (equalFoldUnicode(job.name, *name) || equalFoldUnicode(job.path, target))
      return http::clientError(409, "Tên hoặc thư mục này đang được clone");
  }
  if (active >= kMaxActiveClones) return http::clientError(409, "Đang clone hai repo; chờ một tác vụ hoàn tất");
  // Makes room for one more: at 24 jobs the ended one with the oldest update goes, and the new job
  // is the 24th again. Active jobs are never chosen, and the break ends the loop when nothing else
  // is left.
  while (jobs_->size() >= kCloneLedgerMaxJobs) {
    auto oldest = jobs_->end();
    for (auto it = jobs_->begin(); it != jobs_->end(); ++it)
      if (!cloneJobActive(it->second.state) && (oldest == jobs_->end() || it->second.updated < oldest->second.updated))
        oldest = it;
    if (oldest == jobs_->end()) break;
    jobs_->erase(oldest);
  }
  auto id = randomHex(16);
  if (!id) return http::internalError("Không tạo được mã clone", id.error());
  // The daemon's umask keeps what it makes for itself private; the project
  // folder is the user's and gets its mode whole.
  if (::mkdir(target.c_str(), 0755) != 0)
    return http::clientError(409, "Thư mục đích phải chưa tồn tại và thư mục cha phải cho phép ghi");
  // mkdir fails on anything already present, so at this point the folder is new and was made by
  // this request, which is why it may be taken back.
  if (::chmod(target.c_str(), 0755) != 0) {
    ::rmdir(target.c_str());
    return http::clientError(409, "Thư mục đích phải chưa tồn tại và thư mục cha phải cho phép ghi");
  }
  // The time limit starts here, before git does. Cancel, time limit and daemon stop all arrive
  // through this one context, and the runner tells them apart by its error.
  auto [ctx, cancel] = withDeadline(runners_.ctx(), Clock::now() + deps_.limit);
  ProjectCloneJob job;
  job.id = *id;
  job.name = *name;
  job.path = target;
  job.state = "running";
  job.phase = "connecting";
  job.percent = -1;
  job.message = "Đang kết nối repository…";
  job.created = job.updated = cloneNow();
  job.cancel = cancel;
  (*jobs_)[job.id] = job;
  // The job must be on record before git can run. If that fails, the entry is taken out again and
  // no runner starts.
  if (Error e = saveCloneJobsLocked(); !e.ok()) {
    jobs_->erase(job.id);
    cancel();
    return http::internalError("Không ghi được tác vụ clone. Thư mục trống được giữ lại.", wrap(e, "save clone job"));
  }
  // Answered from the local copy before the runner is started, so the reply says "running" even if
  // the start is refused just below.
  ex.writeJSON(202, ipc::toJSON(job));
  // The runner uses the captured context with the deadline and ignores the one passed in; the
  // captured one derives from runners_.ctx(), so stop() still reaches it.
  Error started = runners_.run("project clone " + job.id, [this, ctx = ctx, id = job.id, git = *git, url = *url,
                                                            target](const Ctx&) {
    runProjectClone(ctx, id, git, url, target);
  });
  if (!started.ok()) {
    // The daemon is stopping: the job never got a runner.
    ProjectCloneJob& j = (*jobs_)[job.id];
    j.state = j.phase = "cancelled";
    j.message = "Đã hủy trước khi khởi chạy Git. Thư mục đích được giữ lại.";
    j.updated = cloneNow();
    j.cancel = nullptr;
    cancel();
    if (Error e = saveCloneJobsLocked(); !e.ok())
      log_->error("clone final state persistence failed", {kv("id", job.id)});
  }
  return Error();
}

// ---- The runner

void ProjectCloneFeature::runProjectClone(const Ctx& ctx, const std::string& id, const std::string& git,
                                          const std::string& url, const std::string& target) {
  // These are the defaults for any early return in the lambda below. The lambda exists so that
  // every return still passes through finishClone.
  std::string state = "failed";
  std::string message(kCloneDefaultFailure);
  [&] {
    // mkdtemp replaces the X's in place, giving an empty folder that is handed to git as its hooks
    // folder. The guard removes it on every path, and rmdir succeeds only while it is empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tellvane-clone-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    const std::string hooks = tmpl;
    struct RemoveEmptyDir {
      std::string dir;
      ~RemoveEmptyDir() { ::rmdir(dir.c_str()); }
    } remove_hooks{hooks};

    if (ctx->done()) {
      state = "cancelled";
      message = "Đã hủy trước khi khởi chạy Git. Thư mục đích được giữ lại.";
      return;
    }
    int out[2], err[2];
    // O_CLOEXEC keeps these ends out of other programs the daemon starts meanwhile; a foreign copy
    // of a write end would hold back the end of file the copier waits for.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    platform::SpawnSpec spec;
    spec.argv.push_back(git);
    for (std::string& a : cloneGitArgs(hooks, url, target)) spec.argv.push_back(std::move(a));
    spec.env = cloneGitEnv(platform::currentEnviron());
    spec.stdinFd = -1;  // /dev/null: nothing can be typed at a prompt
    spec.stdoutFd = out[1];
    spec.stderrFd = err[1];
    // The daemon's own write ends are closed right after the start, whether it worked or not, as
    // otherwise the pipes would never report their end.
    auto started = platform::ProcessTree::start(spec);
    ::close(out[1]);
    ::close(err[1]);
    if (!started) {
      ::close(out[0]);
      ::close(err[0]);
      log_->warn("clone: start git", {kv("id", id), kv("err", started.error())});
      return;
    }
    // Shared, so that waitForStrandedTree can keep the tree beyond this function.
    std::shared_ptr<platform::ProcessTree> tree = std::move(*started);
    CloneProgressWriter writer{this, id, {}, std::nullopt};
    // The copier owns the read ends from here on. It is declared after the writer so that it is
    // destroyed first, joining the thread that uses the writer.
    CloneOutputCopier copier(writer, out[0], err[0]);

    Error saved;
    {
      // Saves git's identity for a later daemon. The lock covers only this block, because the
      // copier thread needs it for progress and is joined further down.
      std::lock_guard<std::mutex> g(mu_);
      if (jobs_ && jobs_->count(id)) {
        ProjectCloneJob& j = (*jobs_)[id];
        j.pid = tree->pid();
        j.started = tree->started().utc();
        saved = saveCloneJobsLocked();
      }
    }
    // Without a saved pid and start, a restarted daemon could not find this git, so the clone is
    // given up.
    if (!saved.ok()) {
      log_->warn("clone: save git identity", {kv("id", id), kv("err", saved)});
      if (Error e = tree->kill(); !e.ok()) {
        copier.finish(0ms);
        waitForStrandedTree(tree);
        state = "cleanup_needed";
        message = "Chưa xác nhận dừng Git sau lỗi lưu trạng thái. Bấm Thử dừng lại.";
        return;
      }
      cloneWaitExitFor(*tree, 5s);
      copier.finish(3s);
      (void)tree->release();
      message = "Không lưu được danh tính tiến trình; đã dừng clone. Kiểm tra thư mục đích.";
      return;
    }

    const bool exited_first = cloneWaitExit(*tree, ctx);
    // Called even when git has exited by itself, since processes it started may still be running.
    Error stop = tree->kill();
    if (!exited_first) cloneWaitExitFor(*tree, 5s);
    // Collects git's last words. Only after this join may writer.tail be read here, as the copier
    // thread writes it without a lock.
    copier.finish(3s);
    const std::optional<platform::ExitStatus> status = tree->exitedStatus();
    // Handled before cancel and exit code: while processes may still write to the target, the job
    // has to stay active.
    if (!stop.ok()) {
      log_->warn("clone: git tree not confirmed stopped", {kv("id", id), kv("err", stop)});
      waitForStrandedTree(tree);
      state = "cleanup_needed";
      message = "Chưa xác nhận dừng toàn bộ tiến trình Git. Bấm Thử dừng lại; khóa tác vụ vẫn được giữ.";
      return;
    }
    (void)tree->release();
    // Comes before the exit code, because a git killed by cancel or time limit would otherwise be
    // reported as an ordinary failure.
    if (ctx->done()) {
      if (ctx->err().is(ErrDeadlineExceeded)) {
        state = "interrupted";
        message = "Clone quá 15 phút nên đã dừng. Kiểm tra thư mục đích trước khi thử lại.";
      } else {
        state = "cancelled";
        message = "Đã dừng clone. Kiểm tra thư mục đích; dữ liệu đã tải được giữ lại.";
      }
      return;
    }
    if (!status || status->code != 0) {
      // Matched in lower case, with "not found" taking precedence: a tail holding both that and
      // "permission denied" gives the first message. Other failures keep the default one.
      const std::string lower = toLowerASCII(writer.tail);
      if (lower.find("not found") != std::string::npos)
        message = "Không tìm thấy repo hoặc tài khoản Git chưa có quyền đọc. Thư mục đích được giữ lại.";
      else if (lower.find("authentication") != std::string::npos || lower.find("permission denied") != std::string::npos)
        message = "Git chưa có quyền truy cập repo. Cấu hình quyền Git/SSH trên máy chạy TellVane rồi chọn thư mục mới "
                  "để thử lại.";
      return;
    }
    std::string project_name;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!jobs_ || !jobs_->count(id)) return;
      ProjectCloneJob& j = (*jobs_)[id];
      // A cancel may have been accepted after the context was checked above; the lock settles
      // which side came first.
      if (j.state == "cancelling") {
        state = "cancelled";
        message = "Git đã tải xong trước khi hủy; thư mục được giữ nhưng chưa thêm vào dự án.";
        return;
      }
      // From here on cancelJob leaves the job as it is and cloneProgress ignores late steps. An
      // error of this save is dropped, since finishClone writes the ledger again.
      j.phase = "registering";
      j.percent = 100;
      j.message = "Đang thêm dự án…";
      j.updated = cloneNow();
      (void)saveCloneJobsLocked();
      project_name = j.name;
    }
    if (deps_.on_registering) deps_.on_registering(id);
    store::BrainConfig brain;
    // The mode stays empty, so prepareNewProjectBrain decides it from the cloned folder.
    brain.brain_root = target;
    brain.published_dirs = std::vector<std::string>{"."};
    auto prepared = prepareNewProjectBrain(brain);
    if (!prepared) {
      log_->warn("clone: prepare project brain", {kv("id", id), kv("err", prepared.error())});
      message = "Đã clone nhưng chưa thêm được dự án. Dùng Thư mục có sẵn để thêm thư mục này.";
      return;
    }
    store::Project p;
    p.name = project_name;
    p.path = target;
    p.created_at = cloneNow();
    p.brain = std::move(*prepared);
    store::PromptTuning tuning;
    tuning.remind_every = 0;
    tuning.smart_remind = true;
    p.tuning = cleanPromptTuning(tuning);
    // The name may have been registered by someone else while git ran; the job then fails and the
    // files stay.
    if (Error e = store::Projects(*deps_.store).AddProject(p); !e.ok()) {
      log_->warn("clone: add project", {kv("id", id), kv("err", e)});
      message = "Đã clone nhưng chưa lưu được dự án. Dùng Thư mục có sẵn để thêm thư mục này.";
      return;
    }
    state = "done";
    message = "Đã clone và thêm dự án.";
  }();
  finishClone(id, state, message);
}

// The cancel handle is moved out under the lock and called after it, releasing the context. If the
// save fails, memory holds the final state while the stored ledger may still show an active one,
// which the next start would settle.
void ProjectCloneFeature::finishClone(const std::string& id, const std::string& state, const std::string& message) {
  CancelFn cancel;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (jobs_ && jobs_->count(id)) {
      ProjectCloneJob& j = (*jobs_)[id];
      j.state = j.phase = state;
      j.message = message;
      j.updated = cloneNow();
      cancel = std::move(j.cancel);
      j.cancel = nullptr;
      // Other outcomes keep the last percentage reached.
      if (state == "done") j.percent = 100;
      if (Error e = saveCloneJobsLocked(); !e.ok())
        log_->error("clone final state persistence failed", {kv("id", id), kv("err", e)});
    }
  }
  if (cancel) cancel();
}

// The caller must pass a ProcessTree, since the cast back from void is unchecked; it shares
// ownership with the original pointer.
void ProjectCloneFeature::waitForStrandedTree(std::shared_ptr<void> held) {
  auto tree = std::static_pointer_cast<platform::ProcessTree>(held);
  Error e = runners_.run("project clone stranded git", [tree](const Ctx& ctx) {
    if (cloneWaitExit(*tree, ctx)) (void)tree->release();
  });
  // Stopping: the tree's owner kills and reaps it when it goes.
  (void)e;
}

void ProjectCloneFeature::cloneProgress(const std::string& id, const CloneProgressStep& step) {
  std::lock_guard<std::mutex> g(mu_);
  if (!jobs_) return;
  auto it = jobs_->find(id);
  if (it == jobs_->end()) return;
  ProjectCloneJob& j = it->second;
  // Keeps late output from overwriting the message of a cancel in progress or of the registration.
  if (j.state != "running" || j.phase == "registering") return;
  // A repeated step is no change and spares a write of the ledger.
  if (j.phase == step.phase && j.percent == step.percent) return;
  j.phase = step.phase;
  j.percent = step.percent;
  j.message = step.message;
  j.updated = cloneNow();
  if (Error e = saveCloneJobsLocked(); !e.ok())
    log_->warn("clone progress persistence failed", {kv("id", id), kv("err", e)});
}

// ---- Reading and cancelling

Error ProjectCloneFeature::handleProjectCloneJobs(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  // The list route has no id in its path, so an empty value means the whole list.
  if (id.empty()) return listJobs(ex);
  return getJob(ex, id);
}

Error ProjectCloneFeature::handleProjectCloneCancel(http::Exchange& ex) { return cancelJob(ex, ex.pathValue("id")); }

Error ProjectCloneFeature::listJobs(http::Exchange& ex) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = loadCloneJobsLocked(); !e.ok()) return cloneLedgerUnreadable(e);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [id, job] : *jobs_) arr.push_back(ipc::toJSON(job));
  ex.writeJSON(200, arr);
  return Error();
}

Error ProjectCloneFeature::getJob(http::Exchange& ex, const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = loadCloneJobsLocked(); !e.ok()) return cloneLedgerUnreadable(e);
  auto it = jobs_->find(id);
  if (it == jobs_->end()) return http::clientError(404, std::string(kCloneNoJob));
  ex.writeJSON(200, ipc::toJSON(it->second));
  return Error();
}

// Retries the stop of a stranded git, or cancels a running clone. In any other state the job is
// returned unchanged, so repeating a cancel does no harm.
Error ProjectCloneFeature::cancelJob(http::Exchange& ex, const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = loadCloneJobsLocked(); !e.ok()) return cloneLedgerUnreadable(e);
  auto it = jobs_->find(id);
  if (it == jobs_->end()) return http::clientError(404, std::string(kCloneNoJob));
  ProjectCloneJob& j = it->second;
  if (j.state == "cleanup_needed") {
    Error stopped = deps_.cleanup_recovered ? deps_.cleanup_recovered(j.pid, j.started) : Error();
    if (!stopped.ok()) {
      log_->warn("clone: retried stop of git not confirmed", {kv("id", id), kv("err", stopped)});
      j.message = "Vẫn chưa xác nhận dừng Git; giữ khóa tác vụ. Kiểm tra tiến trình rồi Thử dừng lại.";
    } else {
      // Leaving "cleanup_needed" frees the slot, and with it the name and folder.
      j.state = j.phase = "interrupted";
      j.message = "Đã xác nhận dừng Git. Kiểm tra thư mục đích; dữ liệu đã tải được giữ lại.";
    }
    j.updated = cloneNow();
    if (Error e = saveCloneJobsLocked(); !e.ok())
      return http::internalError("Không lưu được trạng thái dừng; hãy thử lại", wrap(e, "save clone stop"));
  } else if (j.state == "running" && j.phase != "registering") {
    // Kept for the rollback: if the request cannot be saved, the clone goes on running and the
    // client is told to try again.
    const ProjectCloneJob before = j;
    j.state = "cancelling";
    j.message = "Đang dừng Git và các tiến trình con…";
    j.updated = cloneNow();
    if (Error e = saveCloneJobsLocked(); !e.ok()) {
      j.state = before.state;
      j.message = before.message;
      j.updated = before.updated;
      return http::internalError("Không ghi được yêu cầu hủy; hãy thử lại", wrap(e, "save clone cancel"));
    }
    // Called only once the request is saved. The runner notices it while waiting for git, stops
    // the tree and sets the final state, so this reply still says "cancelling".
    if (j.cancel) j.cancel();
  }
  ex.writeJSON(200, ipc::toJSON(j));
  return Error();
}

}  // namespace tv::projects
