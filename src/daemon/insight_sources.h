// What the project insight routes and the operation alerts read of other
// subsystems, given to them by the composition root: the hand-off ledger
// (read under its lock), the agents' conversation files and turn readers,
// the project file walk, the Zalo routing rules and slots.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "ops/alerts.h"
#include "projects/insights.h"
#include "store/projects.h"

namespace tv::store {
class Store;
}
namespace tv::coord {
class HandoffLedger;
}

namespace tv::zalo {
class ZaloFeature;
}

namespace tv::daemon {

projects::ProjectInsightSources projectInsightSources(
    store::Store& st, std::shared_ptr<coord::HandoffLedger> ledger,
    std::function<Result<store::Project>(std::string_view ref)> select);

// The account of each Zalo slot: the one its bridge holds now (`zalo` may
// be null: none), and the one it last logged into.
// The daemon's own problems for the alert list: the start-up's warnings and
// the files a store guard left beside the database (since the start) and,
// once the store found its file replaced, its refusal of writes (since it
// was first listed).
std::function<std::vector<ops::AlertDaemonProblem>()> storeProblems(store::Store& st,
                                                                    std::vector<std::string> start_warnings,
                                                                    std::vector<std::string> set_aside);

ops::AlertSources alertSources(store::Store& st, std::shared_ptr<coord::HandoffLedger> ledger,
                               std::function<Result<store::Project>(std::string_view ref)> select,
                               std::function<ops::OperationsHealth()> health, zalo::ZaloFeature* zalo);

}  // namespace tv::daemon
