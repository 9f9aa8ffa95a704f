// The Python filter hooks of routing rules: finding a working interpreter,
// the embedded driver written as "tellvane-hook.py" into the bridge folder,
// and one phase's run (payload on standard input, one JSON result on
// standard output), every failure meaning "no opinion".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "ipc/codec.h"
#include "zalo/hook_payload.h"

namespace tv::zalo {

inline constexpr std::string_view kZcaHookDriverName = "tellvane-hook.py";
inline constexpr size_t kZcaHookStreamLimit = 64 * 1024;

// What a hook answered: `has` false is no opinion; `has` with an empty `out`
// suppresses the step; a text replaces it.
struct ZcaHookAnswer {
  std::string out;
  bool has = false;
};

// The driver's result line.
struct ZcaHookResult {
  bool ok = false;
  bool has = false;
  std::string out;
  std::string err;
};

inline constexpr std::chrono::milliseconds kZcaPythonProbeLimit{5000};

// Whether `bin` runs and reports major version 3 (within `limit`).
bool workingPython(const Ctx& ctx, const std::string& bin, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit = kZcaPythonProbeLimit);
// Writes the embedded driver into the folder unless it is there unchanged.
Error writeZcaHookDriver(const std::string& bridge_dir);

struct ZcaHookDeps {
  std::string daemon_home;  // the hook folder lives in it
  std::function<Result<std::string>()> bridge_dir;
  // The daemon's program lookup (AgentLookup::lookPathWithin).
  std::function<Result<std::string>(const std::string& name)> look_path;
  std::vector<std::string> environ;  // the daemon's own environment
  std::shared_ptr<Logger> log;
  std::chrono::milliseconds limit{15000};
  // Test seam: the interpreter probe's limit.
  std::chrono::milliseconds probe_limit = kZcaPythonProbeLimit;
};

class ZcaHookRunner {
 public:
  explicit ZcaHookRunner(ZcaHookDeps deps);

  // python3, python, then py, the first that works; the outcome is kept for
  // the runner's life, concurrent first callers waiting for the one search.
  Result<std::string> pythonPath();
  // One phase of the hook file with the payload as given (the caller has
  // added the phase's own member).
  ZcaHookAnswer run(const Ctx& ctx, std::string_view phase, const std::string& script,
                    const nlohmann::ordered_json& payload);
  ZcaHookAnswer run(const Ctx& ctx, std::string_view phase, const std::string& script,
                    const ZcaHookPayload& payload);

 private:
  ZcaHookDeps deps_;
  std::mutex python_mu_;
  std::optional<Result<std::string>> python_;
};

}  // namespace tv::zalo

namespace tv::ipc {

template <>
const RecordDesc& describe<zalo::ZcaHookResult>();

}  // namespace tv::ipc
