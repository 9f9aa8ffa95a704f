// An installed executable confined below a trusted root folder: every file
// operation on it (inspect, lock, write probe, stage, rename, remove) goes
// through a descriptor of that root and can neither leave it nor follow a
// link. Beside the executable E live E.old (the previous executable, kept by
// a swap until the next daemon start removes it), E.lock (the executable
// lock), the stage copies ".E.stage-<24 hex>" and the write probes
// ".tellvane-write-<24 hex>", which never outlive their operation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/rooted.h"
#include "update/locks.h"

namespace tv::update {

// A rename inside the root, from one root-relative name to another,
// replacing the destination.
using RootedCommit = std::function<Error(const std::string& from, const std::string& to)>;

// Owned by its caller and used by one thread at a time.
class RootedTarget {
 public:
  RootedTarget() = default;
  RootedTarget(RootedTarget&&) = default;
  RootedTarget& operator=(RootedTarget&&) = default;

  const std::string& rootPath() const { return root_path_; }
  const std::string& targetPath() const { return target_path_; }
  // The executable's path below the root ("bin/tellvane", or only its name).
  const std::string& relative() const { return relative_; }

  // Closes the root; a closed target does nothing.
  Error Close();
  // The executable lock, on targetPath() + ".lock".
  Result<std::unique_ptr<ApplyLock>> Lock() const;
  // Whether the executable exists as a regular file.
  Result<bool> Exists() const;
  // Whether a new file can be made and removed in the executable's folder.
  Error CheckWritable() const;
  // Removes E.old; a missing backup is no error.
  Error removeBackup() const;
  // Puts a copy of `source` (anywhere on disk) in place; an existing
  // executable is kept as E.old.
  Error PlaceOrSwap(const std::string& source) const;
  Error placeOrSwapWithCommit(const std::string& source, const RootedCommit& commit) const;
  // A finished, runnable stage copy of `source`: its root-relative name.
  Result<std::string> stage(const std::string& source) const;
  // The same from an open file; `kind` goes into the name ("stage").
  Result<std::string> stageReader(const platform::DirFd& source, std::string_view kind) const;

 private:
  friend Result<RootedTarget> OpenRootedTarget(const std::string& root, const std::string& executable);
  // A name in the executable's folder, relative to the root.
  std::string besideExecutable(std::string_view name) const;
  std::string executableName() const;
  Error ensureExecutableFolder() const;

  std::optional<platform::Root> root_;
  std::string root_path_;
  std::string target_path_;
  std::string relative_;
};

// The executable must lie strictly below `root`, which is created (0755)
// when missing.
Result<RootedTarget> OpenRootedTarget(const std::string& root, const std::string& executable);

// The trusted root of an installed executable: $HOME/.local for the
// canonical $HOME/.local/bin/tellvane (where `make install` puts it), the
// executable's own folder for every other path.
Result<RootedTarget> OpenInstalledTarget(const std::string& executable);

// Plain rename-based replacement of `current` by `next`, keeping
// current + ".old"; a failed placement puts the previous file back.
Error Swap(const std::string& current, const std::string& next);

// Whether the installed executable could be replaced at all.
Error CheckWritable(const std::string& executable);

// Removes the backup of the running executable under its lock.
Error CleanupBackup(const std::string& executable);

}  // namespace tv::update
