// What the daemon knows of updates: the last manifest check, and the
// installed update it has not handed over to (set by this process's job, or
// adopted from the update-pending marker) with the state of the hand-over.
// Each guards its fields with its own lock; none calls out while holding it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "update/manifest.h"

namespace tv::update {

class UpdateSeen {
 public:
  struct View {
    Manifest manifest;
    bool available = false;
    Time checked_at;
    std::string err;
  };
  // Records one check; true when the version, the flag or the error differ
  // from the last (or nothing was recorded). The check time always moves on,
  // by a nanosecond at least.
  bool set(bool available, const Error& err, const Manifest& m);
  View get() const;

 private:
  mutable std::shared_mutex mu_;  // guards the fields below
  Manifest manifest_;
  bool available_ = false;
  Time checked_at_;
  std::string err_;
  bool has_result_ = false;
};

class UpdatePending {
 public:
  struct Activation {
    bool waiting = false;
    int64_t blockers = 0;
    bool restarting = false;
  };
  // A version read from the marker; an update installed by this process
  // stays as it is.
  void setDisk(const std::string& version);
  // A job started with `m`.
  void begin(const Manifest& m);
  // The job installed `m` into `executable`.
  void installed(const std::string& executable, const Manifest& m);
  void activation(bool waiting, int64_t blockers, bool restarting);
  Activation activationStatus() const;
  std::string target() const;
  // The version and whether it came from the marker.
  std::pair<std::string, bool> cached() const;
  void clearDisk();
  // The manifest the status shows for `job_state`, and whether it applies.
  std::pair<Manifest, bool> statusManifest(const std::string& job_state) const;

 private:
  mutable std::shared_mutex mu_;  // guards the fields below
  std::string version_;
  std::string executable_;
  Manifest manifest_;
  bool disk_ = false;
  Activation act_;
};

}  // namespace tv::update
