// Setup jobs: one per agent for the daemon's life. A request reserves the
// agent's job (its `running` flag), checks the machine under the request's
// context, and starts the job's task under the daemon's lifetime; the task
// runs the native recipe or an executor, measures the outcome where the
// runner does not, stores the program's path, and hands a process that may
// outlive its run to a reconcile task that measures again once it is gone.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/feature.h"
#include "agentsetup/assisted.h"
#include "agentsetup/native.h"
#include "agentsetup/prompts.h"
#include "base/text.h"
#include "http/handler.h"
#include "platform/process.h"
#include "session/resolver.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::agents {

namespace {

constexpr int kSetupOK = 200, kSetupAccepted = 202, kSetupBadRequest = 400, kSetupNotFound = 404,
              kSetupTimeout = 408, kSetupConflict = 409;
constexpr std::string_view kWaitingStep = "Đang chờ tiến trình cài đặt cũ kết thúc để xác minh";

// Only the exact uninstall label gives the uninstall word; anything else, an empty label included,
// reads as an install.
std::string setupLowerLabel(std::string_view label) { return label == "Gỡ" ? "gỡ" : "cài"; }

// The runner name of the recipe of this system, or the generic one.
std::string nativeRunnerName(const agentsetup::Entry& e) {
  auto r = e.Native.find(std::string(agentsetup::kRunningOS));
  if (r == e.Native.end() || r->second.Runner.empty()) return "trình cài native";
  return r->second.Runner;
}

Error setupConflict(std::string text) { return http::clientError(kSetupConflict, std::move(text)); }

// Why an executor may not repair a native failure, "" when it may. An
// installer refused by its pin is one: the executor would fetch the same
// vendor script and run it unchecked.
std::string assistedRefusalOf(const Error& err, const agentsetup::Entry& e) {
  if (!err.is(agentsetup::ErrInstallerNotPinned)) return "";
  return "installer của " + e.Name + " không khớp giá trị ghim SHA-256 của setting " +
         agentsetup::installerPinKey(e.ID) +
         ", và trợ lý sẽ chạy chính script đó mà không kiểm tra; hãy xem lại script rồi đặt giá trị ghim";
}

}  // namespace

// Creates the job on first use and hands out shared ownership, so a task can keep using it without
// the map. It takes setup_mu_ itself, so call it before locking, as startSetup and setupAckFor do.
std::shared_ptr<SetupJob> AgentsFeature::setupJobFor(std::string_view id) {
  std::lock_guard lk(setup_mu_);
  auto it = setup_jobs_.find(id);
  if (it == setup_jobs_.end()) it = setup_jobs_.emplace(std::string(id), std::make_shared<SetupJob>()).first;
  return it->second;
}

// Builds the status reply from one consistent copy: the fields and the snapshot are taken under a
// single lock, and the JSON is put together after it is released.
nlohmann::ordered_json AgentsFeature::setupAckFor(std::string_view id) {
  std::shared_ptr<SetupJob> job = setupJobFor(id);
  SetupJob copy;
  agentsetup::Snapshot snap;
  {
    std::lock_guard lk(setup_mu_);
    copy.prompt = job->prompt;
    copy.label = job->label;
    copy.operation = job->operation;
    copy.mode = job->mode;
    copy.runner = job->runner;
    copy.executor = job->executor;
    copy.fallback = job->fallback;
    copy.assisted_safe = job->assisted_safe;
    copy.assisted_refusal = job->assisted_refusal;
    copy.waiting_for_reap = job->waiting_for_reap;
    copy.settlement_unknown = job->settlement_unknown;
    copy.running = job->running;
    snap = job->st.snapshot();
  }
  // A run that failed but left a process behind has state "failed" with waiting_for_reap set. It
  // is shown as running, because its outcome will be measured again. With settlement_unknown the
  // failure itself is shown, since the user has to act on it.
  if (copy.waiting_for_reap && !copy.settlement_unknown) {
    snap = agentsetup::Snapshot{"running", std::string(kWaitingStep), "", "", {}, 0, 0};
  } else if (copy.running && snap.State != "running") {
    // `running` is set before the run starts and cleared after its result is recorded. In those
    // gaps the snapshot is not "running" although a new request would be refused, so the reply is
    // made to agree with the reservation.
    snap = agentsetup::Snapshot{"running", "Đang hoàn tất lượt " + setupLowerLabel(copy.label), "", "", {}, 0, 0};
  }
  nlohmann::ordered_json out = agentsetup::snapshotJSON(snap);
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  put("prompt", copy.prompt);
  if (copy.mode == "assisted") put("executor", copy.executor);
  put("label", copy.label);
  put("mode", copy.mode);
  put("runner", copy.runner);
  put("operation", copy.operation);
  // `assisted_available` has three forms: false when a repair is refused for a known reason, true
  // when the failure allows one and a fallback executor is found, and absent otherwise. The test
  // uses the adjusted snapshot, so a job still waiting offers nothing.
  const bool settled_failure = copy.mode == "native" && snap.State == "failed" && !copy.running && !copy.waiting_for_reap;
  if (settled_failure && !copy.assisted_refusal.empty()) {
    out["assisted_available"] = false;
  } else if (settled_failure && copy.assisted_safe) {
    if (auto x = fallbackExecutorFor(copy.fallback)) {
      out["assisted_available"] = true;
      out["fallback_executor"] = std::string(x->id);
      auto e = agentsetup::catalogueEntry(x->id);
      out["fallback_executor_name"] = e && !e->Name.empty() ? e->Name : std::string(x->id);
    }
  }
  return out;
}

std::string AgentsFeature::setupWorkDir() const {
  const std::string dir = home_ + "/agent-setup";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // The mode is set explicitly because the one given at creation depends on the process's umask.
    // If either step fails, the run uses the system's temporary directory instead.
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    if (!ec) return dir;
  }
  log_->warn("dựng thư mục nháp cho lượt cài", {kv("dir", dir), kv("err", ec.message())});
  return std::filesystem::temp_directory_path(ec).string();
}

std::string AgentsFeature::setupPrompt(const agentsetup::Entry& e, bool uninstall, const std::string& path,
                                       const Executor& x) const {
  if (uninstall) {
    // An entry without an uninstall prompt gives an empty string, which setupAckFor then leaves
    // out of the reply.
    auto p = agentsetup::UninstallPrompt(e, path);
    return p ? *p : std::string();
  }
  return agentsetup::InstallPromptFor(e, x.supports_plan);
}

SetupMeasure AgentsFeature::measureSetupState(const Ctx& ctx, const std::string& operation, const std::string& path,
                                              const agentsetup::Entry& e) {
  // Outcomes remembered from before the run would describe the old machine, so they are dropped
  // before anything is measured.
  lookup_.forgetRemembered();
  const bool uninstall = operation == "uninstall";
  NativeFound found{path, !path.empty(), Error()};
  // An uninstall searches whatever path it was given, because any remaining candidate means it is
  // not done. An install searches only when it has no path; otherwise the given one goes straight
  // to verification.
  if (uninstall || path.empty()) found = lookup_.findNativeCandidate(e);
  // A failed search leaves the state unknown, which rules out an assisted repair. The definite
  // failures below, still present after an uninstall or absent after an install, allow one.
  if (!found.err.ok())
    return {found.path, false, wrap(found.err, "không đo được trạng thái native của {}", e.ID)};
  if (uninstall) {
    if (!found.found) return {"", false, Error()};
    return {found.path, true, errorf("gỡ {} chưa xong: binary vẫn chạy được tại {}", e.ID, found.path)};
  }
  if (!found.found)
    return {"", true,
            errorf("cài {} chưa xong: không tìm thấy binary {} sau khi tiến trình kết thúc", e.ID, quote(e.Binary))};
  // Finding a file is not enough for an install: the candidate must also pass verification, and
  // the kind of verification error decides whether an executor may try a repair.
  auto verified = lookup_.verifyNativeCandidate(ctx, found.path, e);
  if (!verified) return {found.path, agentsetup::AssistedFallbackSafe(verified.error()), verified.error()};
  return {verified->empty() ? found.path : *verified, false, Error()};
}

// Finishes a job whose process outlived its run. It waits for that process, measures the machine,
// and repeats if the measurement itself leaves another process behind. Until it ends,
// waiting_for_reap stays set and startSetup refuses new runs for this agent.
void AgentsFeature::reconcileAfterSettlement(std::shared_ptr<SetupJob> job, std::string operation, std::string mode,
                                             std::string path, std::shared_ptr<Event> pending, agentsetup::Entry e) {
  auto task = [this, job, operation, mode, path, pending, e](const Ctx& ctx) mutable {
    SetupMeasure m;
    for (;;) {
      if (!pending->wait(ctx).ok()) return;  // the daemon is stopping; the next start begins afresh
      m = measureSetupState(ctx, operation, path, e);
      std::shared_ptr<Event> again = agentsetup::PendingSetupProcess(m.err);
      if (!again) break;
      // The next round verifies this same candidate rather than searching again. For example, an
      // install that starts with an empty path and finds a candidate whose check is still pending
      // comes back with that candidate's path.
      path = m.path;
      {
        // waiting_for_reap is left set here on purpose: the job is recorded as failed for now, but
        // another process still has to end.
        std::lock_guard lk(setup_mu_);
        job->settlement_unknown = agentsetup::SetupProcessSettlementUnknown(m.err);
        job->st.Fail(m.err);
      }
      pending = std::move(again);
    }
    if (m.err.ok()) {
      const std::string stored = operation == "uninstall" ? std::string() : m.path;
      // The path is stored before the job is reported complete; an uninstall stores an empty one.
      // If storing fails, the job fails although the machine did change, and no assisted repair is
      // offered because the fault lies in the settings.
      if (Error w = store::Settings(*st_).SetSetting(session::agentPathKey(e.ID), stored); !w.ok()) {
        m.err = wrap(w, "trạng thái trên máy đã đổi nhưng không lưu được đường dẫn agent");
        m.assisted_safe = false;
      }
    }
    {
      // The waiting flags and the final state change under one lock, so a status request cannot
      // see a settled job with its provisional failure.
      std::lock_guard lk(setup_mu_);
      job->waiting_for_reap = false;
      job->settlement_unknown = false;
      if (!m.err.ok()) {
        job->st.Fail(m.err);
        // Only a native failure can open the assisted route; a failed assisted run does not lead
        // to another.
        job->assisted_safe = mode == "native" && m.assisted_safe;
      } else {
        job->st.Complete(m.path);
        job->assisted_safe = false;
      }
    }
    log_->info("đã đo lại sau khi tiến trình cũ kết thúc", {kv("agent", e.ID), kv("operation", operation),
                                                            kv("mode", mode), kv("path", m.path), kv("err", m.err)});
  };
  if (Error err = setup_tasks_.run("agent setup reconcile " + e.ID, std::move(task)); !err.ok())
    log_->warn("start agent setup reconcile", {kv("agent", e.ID), kv("err", err)});
}

Result<std::string> AgentsFeature::realRunSetupWith(const Executor& x, const Ctx& ctx, const agentsetup::Entry& e,
                                                    bool uninstall, const std::string& path,
                                                    const Progress& progress) {
  // The executor is itself found through the normal lookup, so one with a native recipe for this
  // system can be probed before it is used.
  auto exe = lookup_.lookPathWithin(executorBinary(x), false);
  if (!exe) return fail(wrap(exe.error(), "không tìm thấy {} để chạy việc cài đặt", x.id));
  const std::string dir = setupWorkDir();
  // The executor's own profile filters the daemon's environment: a daemon
  // started inside an agent must not hand that agent's variables on.
  std::vector<std::string> env = platform::currentEnviron();
  if (auto p = profiles_.find(std::string(x.id)); p != profiles_.end()) env = p->second.Env(env);

  agentsetup::Setup s;
  s.Command = agentsetup::ExecutorCommandFor(*exe, x.argv, dir, std::move(env));
  if (x.scan) s.Scan = x.scan;
  s.Look = [this](const std::string& name) { return lookup_.lookPath(name); };
  s.Progress = progress;
  s.WithPlan = x.supports_plan;
  std::shared_ptr<Logger> log = log_;
  const std::string label = "agent-setup:" + e.ID;
  // The label names the agent being set up, not the executor, and the closure shares the logger so
  // it does not depend on this object.
  s.Kill = [log, label](pid_t pid) { return platform::killPidTree(pid, label, *log); };
  if (uninstall) {
    if (Error err = s.Uninstall(ctx, e, path); !err.ok()) return fail(err);
    return std::string();
  }
  agentsetup::SetupInstall got = s.Install(ctx, e);
  if (!got.err.ok()) return fail(got.err);
  return got.path;
}

// Reserves the agent's job, checks the machine, then starts the task. Refusals are returned as
// errors; a reply is written here only on success, 200 when a working install already exists and
// 202 once a run has begun. A native request resets the job at once, while an assisted one leaves
// the native failure in place until its checks have passed.
Error AgentsFeature::startSetup(http::Exchange& ex, bool uninstall, std::string path, const agentsetup::Entry& e,
                                const std::string& mode, const Executor& x, const std::string& fallback) {
  if (mode != "native" && mode != "assisted")
    return http::clientError(kSetupBadRequest, "chế độ cài đặt không hợp lệ");
  const bool assisted = mode == "assisted";
  const std::string label = uninstall ? "Gỡ" : "Cài";
  const std::string operation = uninstall ? "uninstall" : "install";
  const std::string runner = assisted ? std::string(x.id) : nativeRunnerName(e);
  std::shared_ptr<SetupJob> job = setupJobFor(e.ID);

  {
    std::lock_guard lk(setup_mu_);
    // The unknown case is tested first because it also has waiting_for_reap set. It needs a
    // restart, while the plain case ends by itself.
    if (job->waiting_for_reap && job->settlement_unknown)
      return setupConflict("không xác nhận được tiến trình cũ của " + e.Name +
                           " đã dừng; hãy khởi động lại TellVane trước khi thử lại");
    if (job->waiting_for_reap)
      return setupConflict(e.Name + " còn một tiến trình cài đặt cũ chưa kết thúc; chưa thể chạy lượt mới");
    if (job->running) return setupConflict(e.Name + " đang có một lượt cài/gỡ chạy dở; chờ nó xong đã");
    // A refused repair also has assisted_safe false, so without this earlier test the user would
    // get the general message below instead of the reason.
    if (assisted && job->mode == "native" && job->operation == operation && job->st.snapshot().State == "failed" &&
        !job->assisted_refusal.empty()) {
      auto xe = agentsetup::catalogueEntry(x.id);
      const std::string who = xe && !xe->Name.empty() ? xe->Name : std::string(x.id);
      return setupConflict(who + " hỗ trợ không sửa được lượt này: " + job->assisted_refusal);
    }
    // An assisted run must follow a failed native run of the same operation. After a failed native
    // install, for example, an assisted uninstall is turned away because the operations differ.
    if (assisted && (job->mode != "native" || job->operation != operation || job->st.snapshot().State != "failed" ||
                     !job->assisted_safe))
      return setupConflict("chỉ dùng OpenCode hỗ trợ sau khi lượt " + setupLowerLabel(label) + " native vừa thất bại");
    // The reservation is made under the same lock as the tests above, so two simultaneous requests
    // cannot both pass them.
    job->running = true;
    // Only a native request clears the record here. An assisted one still needs it: if a later
    // check refuses, the native failure stays visible and can be tried again.
    if (!assisted) {
      job->assisted_safe = false;
      job->assisted_refusal.clear();
      job->settlement_unknown = false;
      job->prompt.clear();
      job->label = label;
      job->operation = operation;
      job->mode = mode;
      job->runner = runner;
      job->executor.clear();
      job->fallback = fallback;
      job->st.Reset();
    }
  }
  // Every refusal from here on gives the reservation back.
  auto release = [&](bool clearSafe = false) {
    std::lock_guard lk(setup_mu_);
    job->running = false;
    // The offer is withdrawn when the machine's state could not be determined. A cancelled request
    // or a missing executor keeps it, since neither says anything about the agent.
    if (clearSafe) job->assisted_safe = false;
  };

  // A native uninstall skips this block because its handler has already searched and passed the
  // path in.
  if (!uninstall || assisted) {
    NativeFound found = lookup_.findNativeCandidate(e);
    if (!found.err.ok()) {
      release(assisted);
      return setupConflict("không đo được trạng thái " + e.Name + ": " + found.err.message());
    }
    // The aim of the uninstall is already met, so the stored path is cleared and the job
    // completed. The reply is still a conflict, as there is nothing for an executor to run.
    if (uninstall && !found.found) {
      Error w = store::Settings(*st_).SetSetting(session::agentPathKey(e.ID), "");
      {
        std::lock_guard lk(setup_mu_);
        job->running = job->assisted_safe = job->settlement_unknown = false;
        if (w.ok()) job->st.Complete("");
        else job->st.Fail(wrap(w, "gỡ xong nhưng không xoá được đường dẫn agent đã lưu"));
      }
      if (!w.ok()) return http::internalError("không lưu được trạng thái gỡ " + e.Name, w);
      return setupConflict(e.Name + " không còn trên máy; không cần OpenCode hỗ trợ gỡ");
    }
    // The assisted handler passes an empty path, so the one to remove is taken from this search.
    if (uninstall) path = found.path;
    if (!uninstall && found.found) {
      // An install first tests what is already there, under the request's context. If it works,
      // its path is stored and the job completes without a run, in either mode.
      auto verified = lookup_.verifyNativeCandidate(ex.ctx(), found.path, e);
      const std::string at = verified && !verified->empty() ? *verified : found.path;
      if (verified) {
        Error w = store::Settings(*st_).SetSetting(session::agentPathKey(e.ID), at);
        {
          std::lock_guard lk(setup_mu_);
          job->running = false;
          if (assisted) job->assisted_safe = job->settlement_unknown = false;
          if (w.ok()) job->st.Complete(at);
          else job->st.Fail(wrap(w, "cài xong nhưng không lưu được đường dẫn agent"));
        }
        if (!w.ok()) return http::internalError("không lưu được đường dẫn " + e.Name, w);
        ex.writeJSON(kSetupOK, setupAckFor(e.ID));
        return Error();
      }
      const Error& verr = verified.error();
      // The check itself may leave a process behind. This is handled before cancellation, because
      // that process has to be followed even when the client has gone.
      if (std::shared_ptr<Event> pending = agentsetup::PendingSetupProcess(verr)) {
        {
          // `running` is exchanged for waiting_for_reap under one lock, leaving no moment in which
          // another request could reserve the job.
          std::lock_guard lk(setup_mu_);
          job->running = false;
          if (assisted) job->assisted_safe = false;
          job->waiting_for_reap = true;
          job->settlement_unknown = agentsetup::SetupProcessSettlementUnknown(verr);
          job->st.Fail(verr);
        }
        // The mode is given as native even for an assisted request: no executor has run, and a
        // later failed measurement may then offer the assisted route again. The candidate's path
        // goes along so that it is verified directly.
        reconcileAfterSettlement(job, operation, "native", at, pending, e);
        return setupConflict("tiến trình kiểm tra " + e.Name + " chưa kết thúc; " +
                             (assisted ? "chưa thể dùng OpenCode hỗ trợ" : "chưa thể cài lại"));
      }
      // Tested before the error is judged, since a cancelled check can fail without the binary
      // being at fault.
      if (ex.ctx()->done()) {
        release();
        return http::clientError(kSetupTimeout, "yêu cầu kiểm tra " + e.Name + " đã bị huỷ");
      }
      // Both modes stop here unless the error is one that permits a repair; running an installer
      // over an undetermined state is refused.
      if (!agentsetup::AssistedFallbackSafe(verr)) {
        release(assisted);
        return setupConflict("không xác định được trạng thái " + e.Name + "; " +
                             (assisted ? "chưa thể dùng OpenCode hỗ trợ" : "chưa thể cài lại"));
      }
      log_->warn(assisted ? "binary hiện có cần sửa" : "binary hiện có cần native repair",
                 {kv("agent", e.ID), kv("path", at), kv("err", verr)});
    }
  }

  // Last point at which the client's cancellation counts; the task started below does not use the
  // request's context.
  if (ex.ctx()->done()) {
    release();
    return http::clientError(kSetupTimeout, "yêu cầu cài đặt đã bị huỷ");
  }
  if (assisted && !lookup_.lookPathWithin(executorBinary(x), false)) {
    release();
    return setupConflict("không dùng được " + std::string(x.id) + " hỗ trợ: máy chưa có " + executorBinary(x));
  }
  {
    std::lock_guard lk(setup_mu_);
    // An assisted request replaces the native record only now. With the mode changed and
    // assisted_safe cleared, one native failure allows one assisted run, and another needs a fresh
    // native failure.
    job->assisted_safe = job->settlement_unknown = false;
    job->prompt = assisted ? setupPrompt(e, uninstall, path, x) : std::string();
    job->label = label;
    job->operation = operation;
    job->mode = mode;
    job->runner = runner;
    job->executor = assisted ? std::string(x.id) : std::string();
    if (assisted) job->fallback = std::string(x.id);
  }

  // Set once the run's body has begun. The handler waits for it before replying, so the 202 reply
  // describes a run in progress rather than a mere reservation.
  auto started = std::make_shared<Event>();
  // What the task needs from the request is captured by value, because startSetup returns while
  // the task is still running.
  auto task = [this, job, e, uninstall, path, mode, operation, label, x, started](const Ctx& ctx) {
    // Kept outside the run's body so that reconciliation starts only after the run has recorded
    // its result and `running` is cleared.
    std::shared_ptr<Event> pending;
    job->st.Run(ctx, [&](const Ctx& c, const Progress& progress) -> Result<std::string> {
      started->set();
      // Stops progress lines once the runner has returned. The callback owns a share of this
      // object, so a late line still finds a valid lock and flag, and is dropped instead of
      // overwriting the final state.
      struct Relay {
        std::mutex mu;  // guards active and each hand-over
        bool active = true;
      };
      auto relay = std::make_shared<Relay>();
      std::shared_ptr<Logger> log = log_;
      const std::string id = e.ID;
      Progress wrapped = [relay, log, id, operation, mode, progress](const std::string& raw) {
        // Program output can hold broken byte sequences, and the JSON library by default throws on
        // invalid UTF-8 when it serialises a string.
        const std::string line = toValidUTF8(raw);
        std::lock_guard lk(relay->mu);
        if (!relay->active) return;
        log->info("agent setup", {kv("agent", id), kv("operation", operation), kv("mode", mode), kv("step", line)});
        progress(line);
      };
      Result<std::string> got = [&]() -> Result<std::string> {
        if (mode == "assisted")
          return lookup_.runSetup ? lookup_.runSetup(c, e, uninstall, path, wrapped)
                                  : realRunSetupWith(x, c, e, uninstall, path, wrapped);
        return lookup_.runNativeSetup ? lookup_.runNativeSetup(c, e, uninstall, path, wrapped)
                                      : lookup_.realRunNativeSetup(c, e, uninstall, path, wrapped);
      }();
      {
        std::lock_guard lk(relay->mu);
        relay->active = false;
      }
      // An executor's report is not taken as proof, so the machine is measured after it. If an
      // assisted install reports an empty path, measureSetupState searches for the binary; its
      // path or error replaces the report.
      if (got && mode == "assisted") {
        SetupMeasure m = measureSetupState(c, operation, *got, e);
        if (m.err.ok()) got = m.path;
        else got = fail(m.err);
      }
      if (!got) {
        const Error& err = got.error();
        pending = agentsetup::PendingSetupProcess(err);
        {
          // The flags are set before the failure is returned to st.Run and before `running` is
          // cleared. A leftover process therefore blocks new runs without a gap, and the assisted
          // offer is ready when the failure appears.
          std::lock_guard lk(setup_mu_);
          job->assisted_refusal = mode == "native" ? assistedRefusalOf(err, e) : std::string();
          // A refusal overrides the general judgement of the error, and an assisted failure leaves
          // both the refusal and the offer empty.
          job->assisted_safe = mode == "native" && job->assisted_refusal.empty() && agentsetup::AssistedFallbackSafe(err);
          job->waiting_for_reap = pending != nullptr;
          job->settlement_unknown = agentsetup::SetupProcessSettlementUnknown(err);
        }
        log_->warn("agent setup thất bại",
                   {kv("agent", e.ID), kv("operation", operation), kv("mode", mode), kv("err", err)});
        return got;
      }
      const std::string stored = uninstall ? std::string() : *got;
      // A failed write fails the run even though the machine has changed. No assisted repair is
      // offered, because assisted_safe was cleared before the task started and is not set on this
      // path.
      if (Error w = store::Settings(*st_).SetSetting(session::agentPathKey(e.ID), stored); !w.ok())
        return fail(wrap(w, "{} xong nhưng không lưu được đường dẫn agent", label));
      log_->info("agent setup xong",
                 {kv("agent", e.ID), kv("operation", operation), kv("mode", mode), kv("path", stored)});
      return stored;
    });
    {
      // Cleared only after st.Run has returned. If a process is pending, waiting_for_reap is
      // already set and takes over the blocking.
      std::lock_guard lk(setup_mu_);
      job->running = false;
    }
    // The runners give no path with an error, so the reconciliation searches.
    if (pending) reconcileAfterSettlement(job, operation, mode, "", pending, e);
  };
  if (Error err = setup_tasks_.run("agent setup " + e.ID, std::move(task)); !err.ok()) {
    release();
    return http::internalError("không chạy được lượt " + setupLowerLabel(label) + " " + e.Name, err);
  }
  (void)started->wait(background());
  ex.writeJSON(kSetupAccepted, setupAckFor(e.ID));
  return Error();
}

Error AgentsFeature::handleAgentInstall(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return http::clientError(kSetupNotFound, "agent không tồn tại: " + id);
  // Native mode does not run the executor passed here. The fallback is what counts: it is
  // remembered for the assisted offer if this run fails.
  return startSetup(ex, false, "", *e, "native", DefaultExecutor(), chosenFallback(ex));
}

Error AgentsFeature::handleAgentInstallAssisted(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return http::clientError(kSetupNotFound, "agent không tồn tại: " + id);
  auto x = chosenExecutor(ex);
  if (!x) return http::clientError(kSetupBadRequest, "executor không hợp lệ: " + ex.queryValue("executor"));
  // The chosen executor is also recorded as the fallback.
  return startSetup(ex, false, "", *e, "assisted", *x, std::string(x->id));
}

Error AgentsFeature::handleAgentUninstall(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return http::clientError(kSetupNotFound, "agent không tồn tại: " + id);
  if (e->System || equalFoldASCII(id, "opencode")) return setupConflict(e->Name + " là agent hệ thống; không gỡ được");
  // This search happens before any reservation, so asking to remove an agent that is not installed
  // leaves its job and last result untouched. It also supplies the path that startSetup does not
  // look up for a native uninstall.
  NativeFound found = lookup_.findNativeCandidate(*e);
  if (!found.err.ok()) return setupConflict("không đo được trạng thái " + e->Name + ": " + found.err.message());
  if (!found.found) return setupConflict(e->Name + " chưa cài, không có gì để gỡ");
  return startSetup(ex, true, found.path, *e, "native", DefaultExecutor(), chosenFallback(ex));
}

Error AgentsFeature::handleAgentUninstallAssisted(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  auto e = agentsetup::catalogueEntry(id);
  if (!e) return http::clientError(kSetupNotFound, "agent không tồn tại: " + id);
  if (e->System || equalFoldASCII(id, "opencode")) return setupConflict(e->Name + " là agent hệ thống; không gỡ được");
  auto x = chosenExecutor(ex);
  if (!x) return http::clientError(kSetupBadRequest, "executor không hợp lệ: " + ex.queryValue("executor"));
  // No search is made here: startSetup does it under the reservation, where a missing binary
  // completes the job instead of just being refused.
  return startSetup(ex, true, "", *e, "assisted", *x, std::string(x->id));
}

Error AgentsFeature::handleAgentSetupStatus(http::Exchange& ex) {
  const std::string id = ex.pathValue("id");
  // Unknown ids are rejected first because setupAckFor would otherwise create a job for them. A
  // known agent that has never been set up gets a fresh job and its initial state.
  if (!agentsetup::catalogueEntry(id)) return http::clientError(kSetupNotFound, "agent không tồn tại: " + id);
  ex.writeJSON(kSetupOK, setupAckFor(id));
  return Error();
}

}  // namespace tv::agents
