// Native setup: runs a catalogue recipe on this machine (the vendor's
// installer script or a command, the removal command), finds where an
// agent's program lies and proves that a found program runs. Success is
// measured afterwards, never taken from an installer's exit status. Every
// failure says through NativeError whether a process of the attempt may
// still be running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentsetup/catalogue.h"
#include "agentsetup/markers.h"
#include "base/context.h"
#include "base/error.h"
#include "ipc/client_http.h"
#include "platform/process.h"

namespace tv::agentsetup {

// The payload of a native-setup error; the error's text is its cause's.
struct NativeError {
  // No process of this attempt can still be running: another may start now.
  bool AssistedSafe = false;
  // A process was killed but the end of its tree cannot be confirmed.
  bool SettlementUnknown = false;
  // Fires when a timed-out process that is still ending has ended;
  // unsettledProcess() when that cannot be known; null otherwise.
  std::shared_ptr<Event> Pending;
};
// An installer script whose SHA-256 is not the agent's pin (or that has no
// pin): it was not run.
extern const Error ErrInstallerNotPinned;

// "native setup failed" without a cause.
Error nativeError(const Error& cause, NativeError ne);
bool AssistedFallbackSafe(const Error& err);

// What one command run came to.
struct RunOutcome {
  std::string output;  // cleaned last output
  Error error;         // none for exit status 0
  bool exited = false;  // seen to end, or never started
  std::shared_ptr<Event> pending;
  bool settlement_unknown = false;
};

inline constexpr size_t kInstallerMaxBytes = 4194304;

// Settings of native operations; every field may be left empty. Read-only
// once built, so one value may be shared between threads.
struct NativeSetup {
  using CommandBuilder =
      std::function<std::optional<platform::SpawnSpec>(const std::string& program, const std::vector<std::string>& args)>;
  using HttpClient = std::function<Result<ipc::HttpReply>(const Ctx&, const ipc::HttpRequest&, const ipc::HttpLimits&)>;
  using SettingReader = std::function<Result<std::string>(std::string_view key, std::string_view fallback)>;

  std::string OS;       // empty: kRunningOS
  LookPathFunc Look;    // empty: the daemon's PATH
  CommandBuilder Command;  // empty: the program and arguments with the daemon's environment
  HttpClient Client;    // empty: ipc::httpDo, trusting TELLVANE_CA_FILE besides the system's
  std::function<void(const std::string&)> Progress;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 15 minutes
  // Kills a process and all its descendants; no error means the whole tree's
  // end is confirmed. Empty: only the process itself is killed, unconfirmed.
  std::function<Error(pid_t)> Kill;
  // Reads the installer address and pin settings; empty: nothing is pinned.
  SettingReader Setting;

  // ---- Operations on one catalogue entry
  Error VerifyInstalled(const Ctx& ctx, const Entry& e, const std::string& path) const;
  // The first candidate, not run.
  Result<std::optional<std::string>> FindInstalled(const Entry& e) const;
  struct Found {
    std::string path;
    bool found = false;
  };
  // The first candidate whose probe succeeds. A failed search may still name
  // the path it reached.
  Found FindHealthyInstalled(const Ctx& ctx, const Entry& e, Error& err) const;
  struct InstallResult {
    std::string path;
    bool verified = false;
    std::string output;
    Error error;
  };
  InstallResult Install(const Ctx& ctx, const Entry& e) const;
  Error Uninstall(const Ctx& ctx, const Entry& e) const;

  // ---- The runner
  RunOutcome runCommand(const Ctx& ctx, std::chrono::nanoseconds limit, const std::string& program,
                        const std::vector<std::string>& args, const std::vector<std::string>& env) const;
  // Fetches the script (HTTPS, at most 4 MiB, its SHA-256 equal to the
  // agent's pin) and runs it as /bin/sh <file> from a 0700 temporary file.
  RunOutcome runInstallerScript(const Ctx& ctx, const std::string& agentID, const NativeRecipe& r) const;

  std::string goos() const;
  Result<std::string> look(const std::string& name) const;
  std::chrono::nanoseconds timeout() const;
  void step(const std::string& line) const;

  struct Candidate {
    std::string path;
    bool managed = false;  // in one of the recipe's search folders
  };
  Result<const NativeRecipe*> recipe(const Entry& e) const;
  Result<std::vector<Candidate>> binaryCandidates(const Entry& e, const NativeRecipe& r) const;
  Error probe(const Ctx& ctx, const Entry& e, const NativeRecipe& r, const std::string& path) const;
  Found findHealthyCandidates(const Ctx& ctx, const Entry& e, const NativeRecipe& r,
                              const std::vector<Candidate>& cands, Error& err) const;
  Found findHealthyBinary(const Ctx& ctx, const Entry& e, const NativeRecipe& r, Error& err) const;
};

// The hook a headless executor's command goes through before it starts; on
// this system it leaves the command as it is.
void prepareNativeCommand(platform::SpawnSpec& spec);

}  // namespace tv::agentsetup
