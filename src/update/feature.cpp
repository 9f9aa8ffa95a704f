/*
 * Checks the release channel once a minute, offers a newer release, and on request installs it and
 * restarts into it. The watcher's checks fill seen_, and POST /update starts its one job only
 * while seen_ holds an offer. The job downloads, stages, checks and installs, records the result
 * in pending_, then hands over by itself if there is a registry and an app hand-off file. Both
 * restart paths keep one order: session gate, clone gate, hand-off record, bridges, and the
 * shutdown call last. GET /update builds its reply from seen_, pending_, job_, progress_ and the
 * registry.
 */
#include "update/feature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "http/handler.h"
#include "session/launch_env.h"
#include "update/handoff.h"
#include "update/pending.h"
#include "update/stage.h"
#include "update/target.h"
#include "update/version.h"

namespace tv::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kCheckTimeout = 20s;
constexpr auto kDownloadTimeout = 900s;
// The pause between two tries for the restart gates, so a waiting hand-over notices an idle daemon
// about a fifth of a second later at most.
constexpr auto kGatePoll = 200ms;
constexpr std::chrono::milliseconds kCheckPeriod = 60s;

// Sets `e` when it goes out of scope.
struct SetOnExit {
  // Shared with the job, which may still be waiting on the event after the handler that owns this
  // guard has returned.
  std::shared_ptr<Event> e;
  ~SetOnExit() { e->set(); }
};

}  // namespace

// d_ is declared before log_ and jobs_, so both are built from the moved-in members, not from the
// emptied parameter. deps.log must not be null: log_ is a plain reference to the logger that d_
// keeps alive.
UpdateFeature::UpdateFeature(UpdateDeps deps) : d_(std::move(deps)), log_(*d_.log), jobs_(d_.base_ctx) {}

// The job's closure holds `this`, so it has to be joined while the members it uses still exist,
// even if the owner did not call stop().
UpdateFeature::~UpdateFeature() { jobs_.stop(); }

Error UpdateFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<UpdateFeature> kRoutes[] = {
      {"GET /update", "handleUpdateStatus", &UpdateFeature::handleUpdateStatus},
      {"POST /update", "handleUpdateApply", &UpdateFeature::handleUpdateApply},
      {"POST /update/restart", "handleUpdateRestart", &UpdateFeature::handleUpdateRestart},
  };
  return routes.add(this, kRoutes);
}

void UpdateFeature::start(Tasks& tasks) {
  // A watcher that does not start is logged and the daemon goes on; without its checks there is no
  // offer, and POST /update answers 409.
  if (Error e = tasks.run("update watcher", [this](const Ctx& ctx) { watchUpdates(ctx); }); !e.ok())
    log_.warn("update watcher not started", {kv("err", e)});
}

void UpdateFeature::stop() { jobs_.stop(); }

// ---- The watcher.

void UpdateFeature::watchUpdates(const Ctx& ctx) {
  if (!Enabled()) {
    log_.info("kiểm cập nhật: TẮT (binary không có kênh, hoặc TELLVANE_NO_UPDATE_CHECK=1)");
    return;
  }
  const std::string url = ManifestURL();
  log_.info("kiểm cập nhật: bật", {kv("kenh", url), kv("chu_ky", goDuration(kCheckPeriod))});
  // A stop that came before the first check must not cost a fetch of up to 20 s.
  if (ctx->done()) return;
  checkUpdateOnce(ctx, url);
  while (!ctx->waitFor(kCheckPeriod)) checkUpdateOnce(ctx, url);
}

void UpdateFeature::checkUpdateOnce(const Ctx& ctx, const std::string& url) {
  auto m = Fetch(ctx, kCheckTimeout, url);
  // A fetch cut short by the stop says nothing about the channel, so its result is dropped,
  // neither recorded nor logged.
  if (ctx->done()) return;
  if (!m) {
    // The check repeats every minute, so whether to log is left to what set() returns; a failed
    // fetch reports no offer and an empty manifest.
    if (seen_.set(false, m.error(), Manifest{}))
      log_.warn("kiểm cập nhật thất bại", {kv("kenh", url), kv("err", m.error())});
    return;
  }
  auto order = Compare(d_.version, m->Version);
  if (!order) {
    if (seen_.set(false, order.error(), *m))
      log_.warn("kiểm cập nhật: không so được phiên bản",
                {kv("dang_chay", d_.version), kv("manifest", m->Version), kv("err", order.error())});
    return;
  }
  // -1 means the running version is the older one: running v0.1.0 against a manifest of v0.2.0 is
  // an offer, while an equal or older manifest is not.
  bool available = *order == -1;
  if (available) {
    // A release at or below one installed here before is never offered,
    // whatever its manifest says; while an installed update waits for its
    // open, that is the expected state and no error.
    if (Error floor = RefuseAtOrBelowHighest(d_.home, m->Version); !floor.ok()) {
      // Take v0.1.0 running after v0.2.0 was installed: the manifest's v0.2.0 still compares as
      // newer, but the floor now stands at v0.2.0 and refuses it. With a version waiting, that
      // refusal is recorded without an error and not logged.
      const bool waiting = !pendingUpdateVersion().empty();
      if (seen_.set(false, waiting ? Error() : floor, *m) && !waiting)
        log_.warn("kiểm cập nhật: bỏ qua bản không mới hơn bản đã cài", {kv("manifest", m->Version), kv("err", floor)});
      return;
    }
  }
  if (!seen_.set(available, Error(), *m)) return;
  if (available)
    log_.info("có bản cập nhật",
              {kv("dang_chay", d_.version), kv("moi_nhat", m->Version), kv("size", m->Size), kv("notes", m->Notes)});
  else
    log_.info("dang dung ban moi nhat", {kv("dang_chay", d_.version)});
}

// ---- The status.

std::string UpdateFeature::pendingUpdateVersion() {
  // A version this process recorded itself is returned without touching the disk. One that came
  // from the marker file is read again on each call, so a marker that has gone since is noticed
  // and the cached copy cleared. If the marker cannot be read, the cached version, possibly empty,
  // is the answer.
  auto [version, disk] = pending_.cached();
  if (!version.empty() && !disk) return version;
  auto marker = ReadPending(d_.home);
  if (!marker) {
    log_.warn("không đọc được trạng thái bản cập nhật đang chờ", {kv("err", marker.error())});
    return version;
  }
  if (!marker->empty()) {
    pending_.setDisk(*marker);
    return *marker;
  }
  if (disk) pending_.clearDisk();
  return "";
}

ipc::UpdateStatus UpdateFeature::updateStatus() {
  // Each source is copied separately, so one reply can mix moments that lie slightly apart.
  UpdateSeen::View seen = seen_.get();
  const std::string pending = pendingUpdateVersion();
  agentsetup::Snapshot job = job_.snapshot();
  const std::string state = job.State.empty() ? "idle" : job.State;
  // When pending_ says its manifest applies to this job state, the version, notes and size shown
  // are that manifest's, whatever the watcher has fetched meanwhile.
  auto [pm, applies] = pending_.statusManifest(state);
  const Manifest& shown = applies ? pm : seen.manifest;
  ProgressSnapshot prog = progress_.snapshot();
  UpdatePending::Activation act = pending_.activationStatus();

  ipc::UpdateStatus s;
  s.enabled = Enabled();
  s.current = d_.version;
  s.latest = shown.Version;
  s.pending = pending;
  // An installed update that waits for its restart hides the offer, in line with POST /update,
  // which refuses while one is pending.
  s.available = seen.available && pending.empty();
  s.notes = shown.Notes;
  s.size = shown.Size;
  s.checked_at = seen.checked_at;
  s.check_error = seen.err;
  s.state = state;
  s.step = job.Step;
  s.error = job.Err;
  s.downloaded_bytes = prog.Downloaded;
  s.total_bytes = prog.Total;
  s.progress_percent = prog.Percent;
  s.waiting_for_idle = act.waiting;
  s.restarting = act.restarting;
  s.can_restart = !d_.app_handoff.empty();
  s.blocking_tasks = act.blockers;
  if (d_.reg) {
    std::vector<session::LiveRef> refs = d_.reg->LiveRefs();
    std::vector<std::string> ids;
    for (const session::LiveRef& r : refs) ids.push_back(r.SID);
    s.live_sessions = static_cast<int64_t>(ids.size());
    s.live_session_ids = std::move(ids);
    s.live_session_snapshot = session::liveRefSnapshot(refs);
    // Outside a hand-over the blockers are counted afresh, replacing the number of the last gate
    // poll; during one the recorded number stands.
    if (!act.restarting) s.blocking_tasks = d_.reg->CurrentUpdateBlockers().total();
  }
  return s;
}

Error UpdateFeature::handleUpdateStatus(http::Exchange& ex) {
  ex.writeJSON(200, ipc::toJSON(updateStatus()));
  return Error();
}

// ---- The job.

Error UpdateFeature::handleUpdateApply(http::Exchange& ex) {
  if (!Enabled()) return http::clientError(412, "bản này không có kênh cập nhật — tải bản mới từ trang tải về");
  // Run twice: first without the lock, to refuse cheaply, and again under it, because another
  // request may have installed the release in between.
  auto refusal = [this]() -> Error {
    if (std::string v = pendingUpdateVersion(); !v.empty())
      return http::clientError(409, "bản " + v + " đã cài; mở lại TellVane để dùng bản đó trước khi cập nhật tiếp");
    if (!seen_.get().available)
      return http::clientError(409, "không có bản mới nào để cài (đang chạy " + d_.version + ")");
    return Error();
  };
  if (Error e = refusal(); !e.ok()) return e;
  auto exe = session::selfExecutable();
  if (!exe) return http::statusError(500, "không xác định được binary đang chạy: " + exe.error().message());
  Error writable = d_.check_writable ? d_.check_writable(*exe) : CheckWritable(*exe);
  if (!writable.ok()) return http::clientError(412, writable.message());
  const std::string url = ManifestURL();

  // Held until the handler returns, reply included. A second POST /update waits here and then
  // finds the job running or the version already pending.
  std::lock_guard lk(apply_mu_);
  if (Error e = refusal(); !e.ok()) return e;
  if (job_.snapshot().State == "running") return http::clientError(409, "một lượt cập nhật đang chạy");
  const Manifest m = seen_.get().manifest;
  // Both records are set before the job starts, so the 202 reply already describes this release
  // and not the previous job.
  pending_.begin(m);
  progress_.reset(m.Size);

  // Two events order the start: the job sets `started` once it is inside job_.Run, so the reply
  // shows it as begun, and then waits for `go` before doing any work.
  auto started = std::make_shared<Event>();
  auto go = std::make_shared<Event>();
  // The go-ahead comes once the reply is written, before the lock is let go.
  SetOnExit go_on_exit{go};
  // Target, URL and manifest are captured by value because the job outlives this handler, and the
  // watcher may store another manifest while it runs.
  Error run = jobs_.run("update job", [this, started, go, target = *exe, url, m](const Ctx& ctx) {
    job_.Run(ctx, [&](const Ctx& c, const Step& publish) -> Result<std::string> {
      started->set();
      // If the context ends before the go-ahead, the job fails here with nothing downloaded.
      if (Error e = go->wait(c); !e.ok()) return fail(e);
      Step step = [&](const std::string& s) {
        publish(s);
        log_.info("tự cập nhật", {kv("buoc", s)});
      };
      auto r = runUpdate(c, step, target, url, m);
      if (!r) log_.error("tự cập nhật thất bại", {kv("err", r.error())});
      return r;
    });
  });
  if (!run.ok()) return run;
  // Waiting on the daemon's context keeps a shutdown from leaving this handler blocked on a job
  // that never begins.
  if (Error e = started->wait(d_.base_ctx); !e.ok()) return e;
  ex.writeJSON(202, ipc::toJSON(updateStatus()));
  (void)ex.flush();
  return Error();
}

Result<std::string> UpdateFeature::runUpdate(const Ctx& ctx, const Step& step, const std::string& target,
                                             const std::string& url, const Manifest& m) {
  auto release = m.DownloadURL(url);
  if (!release) return fail(release.error());
  // Checked again although the watcher did so: the highest installed version may have risen since
  // the offer, and a refusal here saves the download.
  if (Error floor = RefuseAtOrBelowHighest(d_.home, m.Version); !floor.ok()) return fail(floor);
  const HelperRun helper{d_.home, d_.log, d_.install, d_.prepare};
  step("đang tải " + m.Version);
  std::string staged;
  {
    // The enclosing block frees the downloaded bytes, which can run to the 128 MiB cap, before the
    // staged program is run and the helper starts.
    auto bytes = download(ctx, kDownloadTimeout, *release, m.Size, jobProgress(progress_, log_));
    if (!bytes) return fail(bytes.error());
    step("kiểm sha256");
    auto s = Stage(d_.home, *bytes, m);
    if (!s) return fail(s.error());
    staged = *s;
  }
  // The signature covers the bytes only: the release must also be the
  // version the manifest announces, before anything is installed.
  if (Error claimed = checkStagedVersion(ctx, helper, staged, m.Version); !claimed.ok()) {
    ::unlink(staged.c_str());
    return fail(claimed);
  }
  step("cài bản mới");
  Error applied = applyStagedUpdate(helper, target, staged);
  // Unlike a release with the wrong version, which is deleted, a staged file that could not be
  // installed is kept and its path put in the error.
  if (!applied.ok())
    return fail(Error::withCause(applied.message() + " (bản mới đã tải xong và nằm ở " + staged + ")", applied));
  // ENOENT is fine, as the file may be gone already. Other failures only warn, since the new
  // version is in place by now.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
    log_.warn("không dọn được update helper đã cài", {kv("path", staged), kv("err", pathError("unlink", staged))});
  // Raised only after the install succeeded; raised earlier, a failed install of v0.2.0 would make
  // the floor refuse the next try of v0.2.0.
  if (Error e = RaiseHighestInstalled(d_.home, m.Version); !e.ok())
    log_.error("tự cập nhật: không ghi được bản cao nhất đã cài", {kv("version", m.Version), kv("err", e)});
  // Keeps the target path too, which POST /update/restart needs later to know what to start.
  pending_.installed(target, m);
  if (d_.reg && !d_.app_handoff.empty()) return waitAndHandOver(ctx, step, target, m);
  step("đã cài; sẽ dùng bản mới ở lần mở TellVane tiếp theo");
  log_.info("tự cập nhật: đã cài; chờ lần mở TellVane tiếp theo",
            {kv("tu", d_.version), kv("len", m.Version), kv("binary", target)});
  return target;
}

Result<std::string> UpdateFeature::waitAndHandOver(const Ctx& ctx, const Step& step, const std::string& target,
                                                   const Manifest& m) {
  // -1 differs from a real count, so the first blocked pass publishes its step even for a count of
  // 0.
  int64_t published = -1;
  for (;;) {
    // Taken anew on each pass. Once ok, the gate must be released on every way out except the
    // hand-over itself.
    session::SafeRestart gate = d_.reg->TryBeginSafeUpdateRestart();
    int64_t count = gate.blockers.total();
    if (gate.ok) {
      // Without a clone gate, a release that does nothing and a count of 0 stand in, so the path
      // below is the same.
      auto [release_clones, clones] = d_.clone_gate ? d_.clone_gate() : std::pair{std::function<void()>([] {}), int64_t(0)};
      if (release_clones) {
        // Written while both gates are held, so the sessions listed are those the gate saw. On
        // failure both gates are let go and the job fails, but the update stays installed and
        // pending.
        if (Error e = writeReadyHandoff(gate.refs, target); !e.ok()) {
          release_clones();
          gate.release();
          pending_.activation(false, 0, false);
          return fail(wrap(e, "chuẩn bị App handoff"));
        }
        pending_.activation(false, 0, true);
        step("khởi động lại để dùng " + m.Version);
        log_.info("tự cập nhật: đang bàn giao sang bản mới",
                  {kv("tu", d_.version), kv("len", m.Version), kv("resume_sessions", gate.refs.size())});
        stopBridges("tự cập nhật: không dừng được cầu nối zca trước bàn giao");
        // Both gates stay held while the daemon stops; the sessions are kept
        // for the new version to resume.
        if (d_.shutdown) d_.shutdown();
        return target;
      }
      // Clone tasks are still active, so the session gate is not kept through the pause; their
      // number becomes the one shown.
      gate.release();
      count = clones;
    }
    pending_.activation(true, count, false);
    // A step is published and logged only when the number changes: polls that see 3, 3, 2 give two
    // steps, not three.
    if (count != published) {
      step(fmt::format("đã cài; đang chờ {} tác vụ hoàn tất", count));
      published = count;
    }
    if (ctx->waitFor(kGatePoll)) {
      pending_.activation(false, 0, false);
      return fail(ctx->err());
    }
  }
}

Error UpdateFeature::writeReadyHandoff(const std::vector<session::LiveRef>& refs, const std::string& target) {
  // WriteHandoff refuses an empty path, so both callers make sure first that app_handoff is set.
  Handoff h;
  h.State = std::string(kHandoffReady);
  h.Step = "Đang khởi động bản mới";
  h.Target = target;
  for (const session::LiveRef& r : refs) h.ResumeSessions.push_back(r.SID);
  h.ReusePortal = true;
  return WriteHandoff(d_.app_handoff, std::move(h));
}

void UpdateFeature::stopBridges(std::string_view message) {
  // A bridge that does not stop is logged and never holds up the restart.
  if (!d_.stop_bridges) return;
  if (std::string why = d_.stop_bridges(); !why.empty()) log_.warn(message, {kv("why", why)});
}

// ---- The restart into an installed update.

Error UpdateFeature::handleUpdateRestart(http::Exchange& ex) {
  UpdateRestartRequest req;
  if (Error e = ex.read(req); !e.ok()) return http::clientError(400, e.message());
  const std::string version = pendingUpdateVersion();
  if (version.empty()) return http::clientError(409, "không có bản cập nhật nào đang chờ khởi động lại");
  // The pending version can come from a marker left by an earlier process, while the target may be
  // unknown in this one; hence the separate refusal.
  const std::string target = pending_.target();
  if (target.empty())
    return http::clientError(412, "không xác định được binary đã cài trong phiên này; hãy đóng và mở lại TellVane");
  if (d_.app_handoff.empty())
    return http::clientError(412, "daemon này không do TellVane App giữ Terminal; hãy đóng và mở lại TellVane");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory is refused
  // below.
  if (::stat(target.c_str(), &st) != 0)
    return http::clientError(412, "không tìm thấy binary đã cài tại " + target + ": " +
                                      pathError("stat", target).message());
  if (!S_ISREG(st.st_mode))
    return http::clientError(412, "không tìm thấy binary đã cài tại " + target + ": không phải tệp thường");
  if (!d_.reg) return http::clientError(412, "Registry chưa sẵn sàng để khởi động lại");
  // One try only: a busy daemon answers 409 at once, where the update job would keep polling.
  session::SafeRestart gate = d_.reg->TryBeginSafeUpdateRestart();
  if (!gate.ok)
    return http::clientError(409, fmt::format("đang chờ {} tác vụ hoàn tất trước khi khởi động lại", gate.blockers.total()));
  std::function<void()> release_clones = [] {};
  if (d_.clone_gate) {
    auto [release, clones] = d_.clone_gate();
    if (!release) {
      gate.release();
      return http::clientError(409, fmt::format("đang chờ {} tác vụ clone dừng trước khi khởi động lại", clones));
    }
    release_clones = release;
  }
  // The last step that can still refuse. After it neither gate is released, as the daemon is on
  // its way down.
  if (Error e = writeReadyHandoff(gate.refs, target); !e.ok()) {
    release_clones();
    gate.release();
    return http::statusError(500, "không chuẩn bị được App handoff: " + e.message());
  }
  log_.info("khởi động bản cập nhật đang chờ",
            {kv("version", version), kv("resume_sessions", gate.refs.size()), kv("target", target)});
  d_.reg->FinalizeSessionsOnShutdown();
  ipc::ShutdownResponse resp;
  resp.stopping = true;
  resp.sessions = static_cast<int64_t>(gate.refs.size());
  // Sent and flushed before the bridges and the daemon are stopped, or the client might never get
  // its answer.
  ex.writeJSON(200, ipc::toJSON(resp));
  (void)ex.flush();
  stopBridges("khởi động bản cập nhật: không dừng được cầu nối zca");
  if (d_.shutdown) d_.shutdown();
  return Error();
}

}  // namespace tv::update

namespace tv::ipc {
template <>
const RecordDesc& describe<update::UpdateRestartRequest>() {
  using R = update::UpdateRestartRequest;
  // Built on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const RecordDesc d("UpdateRestartRequest", {
                                                        field<&R::force>("force"),
                                                        field<&R::expected_sessions>("expected_sessions", kOmitEmpty),
                                                        field<&R::expected_snapshot>("expected_snapshot", kOmitEmpty),
                                                    });
  return d;
}
}  // namespace tv::ipc
