// What agents working for the daemon report through marker lines (a plan of
// weighted steps, finished steps, the installed program's path), the checks on
// a reported program path, the errors that say a setup process may still run,
// and Status, the progress record of one long job that the portal polls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agentsetup/catalogue.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::agentsetup {

inline constexpr std::string_view kPlanMarker = "TELLVANE_PLAN=";
inline constexpr std::string_view kStepMarker = "TELLVANE_STEP=";
inline constexpr std::string_view kBinaryPathMarker = "TELLVANE_BINARY_PATH=";

struct PlanStep {
  std::string name;
  int64_t sec = 0;  // the step's weight
  bool operator==(const PlanStep&) const = default;
};
using Plan = std::vector<PlanStep>;

// The last valid plan line of the text (at most 40 cleaned steps), or empty.
Plan ParsePlan(std::string_view text);
// The highest step number (>= 1) reported, or 0.
int64_t ParseStep(std::string_view text);
bool IsProgressMarker(std::string_view line);
// 0..99 by weight; only a completed job shows 100.
int Percent(const Plan& plan, int64_t done);
struct PlanState {
  Plan plan;
  int64_t done = 0;
};
PlanState ApplyMarker(std::string_view text, const Plan& plan, int64_t done);
// The text without its plan and step lines, trimmed.
std::string StripMarkers(std::string_view text);
// The absolute path of the last non-empty path marker line.
Result<std::string> ParseBinaryPath(std::string_view text);

// The file names a program of this entry may have on that system: on Windows
// the lower-cased Binary with .exe, .cmd, .bat and .ps1 (compared in lower
// case), elsewhere the Binary itself; then the entry's aliases for the system.
std::vector<std::string> binaryAliasesFor(std::string_view os, const Entry& e);
std::vector<std::string> binaryAliases(const Entry& e);
// Refuses a path that cannot be this agent's program: the last element of the
// path as given must be one of its file names (a link's own name counts), and
// the path, links followed, a regular file. Runs nothing.
Error VerifyBinary(std::string_view path, const Entry& e);

// The error of a setup process whose end is not (yet) known.
struct ProcessError {
  std::shared_ptr<Event> Pending;  // fires when the process is over; unsettledProcess() when it never can be known
  bool SettlementUnknown = false;
};
// Text: the cause's, or "setup process is not settled" without one.
Error processError(const Error& cause, ProcessError pe);

// The pending signal of the first setup-process error (a ProcessError or a
// NativeError) the error carries, or null.
std::shared_ptr<Event> PendingSetupProcess(const Error& err);
// Whether that error says the end of a killed tree cannot be confirmed.
bool SetupProcessSettlementUnknown(const Error& err);

struct Snapshot {
  std::string State;  // "idle", "running", "done", "failed"
  std::string Step;
  std::string Path;
  std::string Err;
  Plan plan;
  int64_t Done = 0;
  int Percent = 0;
};
// Keys state, step, path, error, plan, done, percent; all but state left out when empty.
nlohmann::ordered_json snapshotJSON(const Snapshot& s);

// The progress of one long job. The zero value reads as idle.
class Status {
 public:
  using Job = std::function<Result<std::string>(const Ctx&, const std::function<void(const std::string&)>& progress)>;

  Snapshot snapshot() const;
  void Reset();
  // Runs the job in the caller's thread, then Complete or Fail.
  void Run(const Ctx& ctx, const Job& job);
  // A marker line moves the plan; any other line becomes the step.
  void publish(const std::string& line);
  void Complete(const std::string& path);
  void Fail(const Error& err);

 private:
  void applyMarkerLocked(std::string_view line);

  mutable std::shared_mutex mu_;  // guards snap_
  Snapshot snap_;
};

}  // namespace tv::agentsetup
