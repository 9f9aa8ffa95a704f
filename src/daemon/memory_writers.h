// What the memory feature's daemon writers take from other features: the
// chat material and section readers of transcripts/, the isolated runs of
// scheduler/ and the program lookup of agents/.
#pragma once

#include <string>

#include "base/log.h"
#include "memory/feature.h"

namespace tv::agents {
class AgentLookup;
}

namespace tv::daemon {

// Fills the writer callbacks of `deps`. `helper_program` is the supervising
// executable of agent runs (empty: this one).
void addMemoryWriterDeps(memory::MemoryDeps& deps, const agents::AgentLookup* lookup, std::shared_ptr<Logger> log,
                         std::string helper_program = "");

}  // namespace tv::daemon
