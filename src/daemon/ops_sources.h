// What the operations feature reads of the other subsystems, given to it by
// the composition root: the transcript readers of its traces and the live
// sources of its health cards.
#pragma once

#include <string>

#include "ops/health.h"
#include "ops/trace.h"

namespace tv::store {
class Store;
}
namespace tv::llm {
class LlmFeature;
}
namespace tv::memory {
struct MemMaterial;
}

namespace tv::daemon {

// The turns and cursor of memory material as the traces take them.
ops::TraceMaterial opsMaterialOf(const memory::MemMaterial& m);
// Claude Code transcripts and Codex rollouts through the memory readers; the
// cursor is found from the file's end.
ops::TraceReaders opsTraceReaders();
// The gateway's stored keys and subscription accounts, the Zalo slot
// registry; no bridge runs, no pre-retrieval is counted and no update is
// pending until those subsystems fill their members.
ops::HealthSources opsHealthSources(store::Store& st, const std::string& home, llm::LlmFeature* gateway);

}  // namespace tv::daemon
