// What knowledge learning takes of other features: the memory writers and
// their settings, the chats' own transcripts through the operations
// ledger's readers, and the hand-off ledger's accepted versions.
#pragma once

#include <memory>

#include "base/log.h"
#include "coord/handoffs.h"
#include "knowledge/feature.h"
#include "memory/feature.h"

namespace tv::daemon {

knowledge::KBLearnDoors kbLearnDoors(store::Store& st, std::shared_ptr<Logger> log, memory::MemoryFeature& memory,
                                     std::shared_ptr<coord::HandoffLedger> handoffs);

// Under the ledger's lock, the task and version when the version is the
// task's latest and accepted one, the task is resolved or reported and its
// reporter session is still the same chat of the task's project; else the
// refusal. Ledger read errors come back as they are.
Result<std::pair<coord::HandoffTask, coord::HandoffVersion>> acceptedHandoffLearning(
    store::Store& st, coord::HandoffLedger& ledger, std::string_view task, std::string_view version);
// Under the ledger's lock, keeps `proposal` as the task's knowledge of the
// version, with a history entry, a new revision and `updated` now.
Error recordHandoffLearning(store::Store& st, coord::HandoffLedger& ledger, std::string_view task,
                            std::string_view version, std::string_view proposal);

}  // namespace tv::daemon
