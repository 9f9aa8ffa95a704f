// Headless run members: each member of a fan-out run is one agent process run
// once in its worktree, outside any terminal: the run's prompt on its standard
// input, its standard output and error appended to the member session's
// transcript, its own process group, ended by itself, by its profile's
// longest turn, by a stop of its session or by the daemon's shutdown. The
// member's outcome and its session's final status are written when it ends
// (nothing is written when the daemon shuts down; the next start marks such
// members "interrupted").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/profile.h"
#include "base/context.h"
#include "base/log.h"
#include "base/tasks.h"
#include "session/registry.h"
#include "store/runs.h"
#include "store/sessions.h"

namespace tv::store {
class Store;
}

namespace tv::runs {

// What every member of one run shares; the store and the registry outlive
// the tasks the members run in.
struct MemberDeps {
  store::Store* store = nullptr;
  std::shared_ptr<session::Registry> registry;
  std::shared_ptr<Logger> log;
  std::shared_ptr<const agent::Profile> profile;  // read only
  // Whether the run is being cleaned up (RunWorkshop::closing); unset: never.
  std::function<bool(const std::string& run_id)> closing;
};

// For each member in order: counts a run driver with the registry (a refusal
// logs "headless member: shutdown already in progress, not starting" and
// starts nothing for it), then runs the member as a task of `tasks`, whose
// context stands for the registry's run context.
void startHeadlessRuns(Tasks& tasks, const MemberDeps& deps, const store::Run& run);

// Runs one member to its end under `run_ctx`; returns when its outcome is
// written or the context ended.
void runHeadlessMember(const Ctx& run_ctx, const MemberDeps& deps, const std::string& prompt,
                       const store::RunMember& member, const store::Session& session);

}  // namespace tv::runs
