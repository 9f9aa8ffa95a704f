// What the operations feature reads of the other subsystems, given to it by
// the composition root: the transcript readers of its traces and the live
// sources of its health cards.
#pragma once

#include <functional>
#include <string>

#include "ops/health.h"
#include "ops/trace.h"

namespace tv::store {
class Store;
}
namespace tv::llm {
class LlmFeature;
}
namespace tv::zalo {
class ZaloFeature;
}
namespace tv::transcripts {
struct MemMaterial;
}
namespace tv::knowledge {
class KBZcaStat;
}

namespace tv::daemon {

// The turns and cursor of transcript material as the traces take them.
ops::TraceMaterial opsMaterialOf(const transcripts::MemMaterial& m);
// Claude Code transcripts and Codex rollouts through the transcript readers; the
// cursor is found from the file's end.
ops::TraceReaders opsTraceReaders();
// The gateway's stored keys and subscription accounts, the Zalo slot
// registry and its bridges' live state (`zalo` may be null: none runs), the
// knowledge pre-retrieval counters and the update status (none given: no
// update pending).
ops::HealthSources opsHealthSources(store::Store& st, const std::string& home, llm::LlmFeature* gateway,
                                    zalo::ZaloFeature* zalo, const knowledge::KBZcaStat* kb_stat = nullptr,
                                    std::function<ipc::UpdateStatus()> update_status = {});

}  // namespace tv::daemon
