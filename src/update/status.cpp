/*
 * Holds the in-memory update state that status readers and the update job share. UpdateSeen keeps
 * the latest check, while UpdatePending follows an update from begin through installed to
 * activation, or takes its version from disk with setDisk. Writers take the lock exclusively, and
 * readers take it shared and get copies.
 */
#include "update/status.h"

#include <mutex>

namespace tv::update {

bool UpdateSeen::set(bool available, const Error& err, const Manifest& m) {
  const std::string text = err.ok() ? std::string() : err.message();
  std::unique_lock lk(mu_);
  // Of the manifest only Version is compared; other changed fields are stored but do not count as
  // a change.
  const bool changed = !has_result_ || m.Version != manifest_.Version || available != available_ || text != err_;
  Time now = Time::now();
  // Keeps check times strictly rising when the clock stands still or steps back: after 100 ns, a
  // reading of 40 ns is stored as 101 ns.
  checked_at_ = now > checked_at_ ? now : checked_at_.add(std::chrono::nanoseconds(1));
  manifest_ = m;
  available_ = available;
  err_ = text;
  has_result_ = true;
  return changed;
}

UpdateSeen::View UpdateSeen::get() const {
  std::shared_lock lk(mu_);
  return View{manifest_, available_, checked_at_, err_};
}

void UpdatePending::setDisk(const std::string& version) {
  std::unique_lock lk(mu_);
  // A status that read the marker while this process's job was installing
  // must not replace what the job recorded since.
  if (!version_.empty() && !disk_) return;
  version_ = version;
  executable_.clear();
  disk_ = true;
  act_ = Activation{};
  // A manifest already held for this version is kept with its details; otherwise one carrying only
  // the version replaces it, so details of another release are not shown.
  if (manifest_.Version != version) {
    manifest_ = Manifest{};
    manifest_.Version = version;
  }
}

// version_ and disk_ stay, so cached() still reports an earlier pending version while the new job
// runs.
void UpdatePending::begin(const Manifest& m) {
  std::unique_lock lk(mu_);
  manifest_ = m;
  executable_.clear();
  act_ = Activation{};
}

void UpdatePending::installed(const std::string& executable, const Manifest& m) {
  std::unique_lock lk(mu_);
  version_ = m.Version;
  executable_ = executable;
  manifest_ = m;
  disk_ = false;
  act_ = Activation{};
}

void UpdatePending::activation(bool waiting, int64_t blockers, bool restarting) {
  std::unique_lock lk(mu_);
  act_ = Activation{waiting, blockers, restarting};
}

UpdatePending::Activation UpdatePending::activationStatus() const {
  std::shared_lock lk(mu_);
  return act_;
}

std::string UpdatePending::target() const {
  std::shared_lock lk(mu_);
  return executable_;
}

std::pair<std::string, bool> UpdatePending::cached() const {
  std::shared_lock lk(mu_);
  return {version_, disk_};
}

void UpdatePending::clearDisk() {
  std::unique_lock lk(mu_);
  // An update installed by this process is not cleared here.
  if (!disk_) return;
  version_.clear();
  executable_.clear();
  disk_ = false;
}

std::pair<Manifest, bool> UpdatePending::statusManifest(const std::string& job_state) const {
  std::shared_lock lk(mu_);
  // With no pending version, a job state such as "failed" hides the manifest that begin() stored.
  if (!version_.empty() || job_state == "running" || job_state == "done")
    return {manifest_, !manifest_.Version.empty()};
  return {Manifest{}, false};
}

}  // namespace tv::update
