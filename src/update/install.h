// The first-run installation: whatever folder the executable was started
// from, it runs as the canonical $HOME/.local/bin/tellvane, with a desktop
// entry in the applications menu and one on the desktop. Started elsewhere it
// places a copy of itself there under the executable lock, writes both
// entries and replaces itself (exec, same pid and terminal) with the
// canonical copy, marked by TELLVANE_APP_INSTALL_HANDOFF; started from the
// canonical path it rewrites the entries and lets the app open. The hidden
// `app-prepare` writes the entries into two folders its caller names.
#pragma once

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "platform/rooted.h"
#include "update/target.h"

namespace tv::update {

extern const char* const kInstallHandoffEnv;  // "TELLVANE_APP_INSTALL_HANDOFF"

// One desktop entry to write: the file, the program it starts, the folder
// it starts it in, its icon name and the file's mode.
struct Shortcut {
  std::string Path;
  std::string Target;
  std::string WorkingDirectory;
  std::string Icon;
  mode_t Mode = 0644;
};

using ReleaseFn = std::function<Error()>;
using AcquireLockFn = std::function<Result<ReleaseFn>(const Ctx&, const std::string& canonical)>;
using ValidateFn = std::function<Error(const std::string& canonical)>;
using WriteShortcutsFn = std::function<Error(const Ctx&, const std::vector<Shortcut>&)>;
using WriteShortcutFn = std::function<Error(const Ctx&, const Shortcut&)>;
using LaunchFn = std::function<Error(const Ctx&, const std::string& canonical, bool handoff)>;
using SamePathFn = std::function<Result<bool>(const std::string&, const std::string&)>;
using PlaceFn = std::function<Error(const std::string& source, const std::string& canonical)>;
using RenameFn = std::function<Error(const std::string& from, const std::string& to)>;
using SwapFn = std::function<Error(const std::string& target, const std::string& staged)>;

// Every side effect of `ensure`, so that each can be replaced.
struct Dependencies {
  AcquireLockFn acquireLock;
  ValidateFn validateExecutable;
  WriteShortcutsFn writeShortcuts;  // the whole batch; empty: writeShortcut one by one
  WriteShortcutFn writeShortcut;
  LaunchFn launch;
  bool installHandoff = false;  // the marker was in this process's environment
  SamePathFn samePath;          // empty: pathsEqual, byte for byte
  PlaceFn place;                // empty: placeExecutable with rename and swap
  RenameFn rename;              // empty: a plain rename replacing the destination
  SwapFn swap;                  // empty: Swap

  Dependencies withDefaults() const;
};

// Handled is true only when a copy was placed and the canonical executable
// started.
Result<bool> ensure(const Ctx& ctx, const std::string& source, const std::string& canonical,
                    const std::vector<std::string>& destinations, Dependencies deps);

// The path rules. `normalizeAbsolutePath` makes a path absolute against the
// current folder and cleans it lexically ("path is empty" for "").
Result<std::string> normalizeAbsolutePath(const std::string& path);
struct InstallPaths {
  std::string source;
  std::string canonical;
  std::vector<std::string> destinations;
};
Result<InstallPaths> normalizePaths(const std::string& source, const std::string& canonical,
                                    const std::vector<std::string>& destinations);
Result<bool> pathsEqual(const std::string& a, const std::string& b, bool ignore_case);
// The executable must lie strictly below `install_dir`.
Error validateExecutableLocation(const std::string& executable, const std::string& install_dir, bool ignore_case);

// Waits in 25 ms steps while another process holds the lock, until the
// context ends.
using LockOnceFn = std::function<Result<std::unique_ptr<ApplyLock>>()>;
Result<ReleaseFn> acquireInstallLock(const Ctx& ctx, const LockOnceFn& lock);
Result<ReleaseFn> acquireRootedInstallLock(const Ctx& ctx, const RootedTarget& target);

// The default placement, by plain paths.
Result<std::string> stageExecutable(const std::string& source, const std::string& canonical);
Error placeExecutable(const std::string& source, const std::string& canonical, const RenameFn& rename,
                      const SwapFn& swap);

// One entry per destination, the last (the desktop's) runnable.
std::vector<Shortcut> shortcutSpecs(const std::string& source, const std::string& canonical,
                                    const std::vector<std::string>& destinations);
Error writeShortcutBatch(const Ctx& ctx, const std::vector<Shortcut>& shortcuts, const Dependencies& deps);

// The desktop entry's text, and `path` as one argument of its Exec key.
std::string desktopEntryText(const Shortcut& s);
std::string desktopExecArgument(const std::string& path);

// The first root that holds `path` strictly below it, and the path relative
// to that root.
struct TrustedPath {
  std::string root;
  std::string relative;
};
Result<TrustedPath> trustedShortcutPath(const std::string& path, const std::vector<std::string>& roots);
// Writes one entry at `rel` below `root` through a fresh stage beside it,
// moved into place by `commit`.
Error writeShortcutUnderRootWith(const platform::Root& root, const std::string& rel, const RootedCommit& commit,
                                 const Shortcut& s);
// The batch, each entry below the first of `roots` that holds it (created
// when missing); the first failure ends it.
Error writeShortcutsRooted(const Ctx& ctx, const std::vector<Shortcut>& shortcuts,
                           const std::vector<std::string>& roots);

// `env` less every entry named `name` (any letter case), then name=value.
std::vector<std::string> environmentWithValue(const std::vector<std::string>& env, const std::string& name,
                                              const std::string& value);
// Replaces this process with the canonical executable, no arguments, in its
// folder, with the marker set to "1". `start` does the exec and returns only
// on failure; `before` sees the prepared command.
using StartSpecFn = std::function<Error(const platform::SpawnSpec&)>;
Error launchCanonicalWithBeforeStart(const Ctx& ctx, const std::string& canonical, bool handoff,
                                     const std::function<void(platform::SpawnSpec&)>& before,
                                     const StartSpecFn& start);
Error launchCanonical(const Ctx& ctx, const std::string& canonical, bool handoff);

// The user's folders the installation uses.
enum class KnownFolder { LocalAppData, Programs, Desktop };
using LookupEnvFn = std::function<std::optional<std::string>(const std::string&)>;
// $HOME/.local; $XDG_DATA_HOME/applications (else $HOME/.local/share/
// applications); XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else
// $HOME/Desktop). Without a usable HOME the path is empty or relative.
std::string linuxKnownFolder(KnownFolder id, const LookupEnvFn& env);
Result<std::string> resolveKnownFolderPath(const std::string& label, KnownFolder id,
                                           const std::function<Result<std::string>(KnownFolder)>& known);

// The system operations of the entry points, each replaceable.
struct InstallPlatform {
  std::function<Result<std::string>()> executable;
  std::function<Result<std::string>(KnownFolder)> knownFolderPath;
  AcquireLockFn acquireLock;          // empty: the rooted executable lock
  WriteShortcutsFn writeShortcuts;    // empty: writeShortcutsRooted over the trusted roots
  LaunchFn launch;
  LookupEnvFn lookupEnv;
  std::function<Error(const std::string&)> unsetenv;
};
InstallPlatform defaultInstallPlatform();

Result<bool> ensureWithPlatform(const Ctx& ctx, std::ostream& out, InstallPlatform platform);
Result<bool> Ensure(const Ctx& ctx, std::ostream& out);

Result<std::string> validateShortcutRoot(const std::string& label, const std::string& path);
Error prepareWithPlatform(const Ctx& ctx, const std::string& desktop, const std::string& programs,
                          InstallPlatform platform);
Error Prepare(const Ctx& ctx, std::ostream& out, const std::string& desktop, const std::string& programs);

}  // namespace tv::update
