// The fan-out tables runs and run_members: member outcomes, column lists and
// row decoders.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "ipc/codec.h"
#include "ipc/records.h"

namespace tv::store {

struct RunMember {
  std::string run_id;
  int64_t idx = 0;
  std::string sid;
  std::string worktree;
  std::string branch;
  std::string outcome;
  std::optional<Time> finished_at;
};

struct Run {
  std::string id;
  std::string project;
  std::string prompt;
  int64_t n = 0;
  Time created_at;
  std::string base_commit;
  std::vector<RunMember> members;  // only when one run is read
};

}  // namespace tv::store

namespace tv::ipc {

template <>
const RecordDesc& describe<store::RunMember>();
template <>
const RecordDesc& describe<store::Run>();

}  // namespace tv::ipc

namespace tv::store {

class Store;

class Row;

// Member outcomes: pending until settled, then exactly one of the others.
inline constexpr std::string_view kMemberPending = "pending";
inline constexpr std::string_view kMemberCompleted = "completed";
inline constexpr std::string_view kMemberFailed = "failed";
inline constexpr std::string_view kMemberTimeout = "timeout";
inline constexpr std::string_view kMemberInterrupted = "interrupted";

inline constexpr std::string_view kRunColumns = "id, project, prompt, n, base_commit, created_at";
inline constexpr std::string_view kRunMemberColumns = "run_id, idx, sid, worktree, branch, outcome, finished_at";

// Decoders of rows selected with the lists above. Errors: the scan error,
// "parse created_at: %w" / "parse finished_at: %w".
Result<store::Run> scanRun(const Row& row);
Result<store::RunMember> scanRunMember(const Row& row);

// The table group of the fan-out tables runs and run_members: a light view over
// a store's connection that holds only the store, made where it is used
// (`store::Runs(st).Method(...)`). Each method takes the connection for its
// whole run (see store.h).
class Runs {
 public:
  explicit Runs(Store& st) : st_(st) {}

  // Member outcomes (runs.h): "pending" until settled, then "completed",
  // "failed", "timeout", or "interrupted" by MarkInterrupted at start.

  // Inserts the run row; its members are ignored. Error: "insert run %s: %w".
  Error AddRun(store::Run run);
  // Inserts one member row (finished_at NULL when absent).
  Error AddRunMember(store::RunMember member);
  // "run member %s/%d: %w" wrapping ErrNotFound when no such member.
  Error SetRunMemberSID(std::string_view run_id, int64_t idx, std::string_view sid);
  // Settles a member with one of the four settled outcomes at `finished_at`.
  Error SetRunMemberOutcome(std::string_view run_id, int64_t idx, std::string_view outcome, const Time& finished_at);
  // The run with its members by number; "run %s: %w" wrapping ErrNotFound.
  Result<store::Run> Run(std::string_view id);
  // Every run, newest first, members left empty.
  Result<std::vector<store::Run>> List();
  // The run's members by number; none gives an empty list.
  Result<std::vector<store::RunMember>> RunMembers(std::string_view run_id);
  // Removes the run and its members in one transaction; an absent id succeeds.
  Error DeleteRun(std::string_view id);
  // At daemon start: every pending member becomes "interrupted"; returns how many.
  Result<int64_t> MarkInterrupted();

 private:
  Store& st_;
};

}  // namespace tv::store
