// The install of the local transcription engine: the private environment
// made by the system Python with access to its packages, the four pinned
// packages, the runner script, an import check and a readiness check. One
// install runs at a time; its state lives in memory only.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcription/engine.h"

namespace tv::transcription {

// One install command's limit, and how much of its output its failure keeps.
inline constexpr std::chrono::seconds kInstallCommandLimit{600};
inline constexpr std::size_t kInstallOutputTail = 2000;

struct InstallCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const InstallCommand&) const = default;
};

// The three commands: the environment, the packages, the import check.
Result<std::vector<InstallCommand>> InstallPlan(std::string_view home, std::string_view python);

// The first of python3 and python the lookup finds.
Result<std::string> systemPython(const PathLookup& lookup = {});

// Runs one command under the install limit, standard output and error
// together; a failure is "cài engine phiên âm: " and the end of its output.
Error runTranscriptionCommand(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args);

// The whole install; its failure, or none.
Error runTranscriptionInstall(const Ctx& ctx, std::string_view home, const PathLookup& lookup = {});

struct InstallSnapshot {
  bool running = false;
  std::string last_error;
};

class TranscriptionInstallState {
 public:
  // False while an install runs; else marks one running and clears the error.
  bool begin();
  // Ends the running install with its outcome.
  void finish(const Error& outcome);
  InstallSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;  // guards running_ and last_error_
  bool running_ = false;
  std::string last_error_;
};

}  // namespace tv::transcription
