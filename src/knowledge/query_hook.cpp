// The answer of the agents' knowledge door for a Zalo chat.
#include "kb/audit.h"
#include "kb/paths.h"
#include "kb/vault.h"
#include "knowledge/feature.h"

namespace tv::knowledge {

// Answers a question with the knowledge block for the chat and saves a snapshot of that read.
// Unreachable sources are added to the block before the snapshot is taken, so the saved record and
// the counter carry the final outcome.
std::string KnowledgeFeature::answerZcaKBQuery(std::string_view sid, std::string_view project,
                                               std::string_view question, const std::vector<std::string>& scopes) {
  const std::string text = kb::kbClip(question, kKBBatchTextMax);
  KBScope scope = zcaKBScope(sid);
  auto [block, audit] = kbZcaBlockWithAudit(scope.roots, text, scope.source_line, scopes, false);
  // One unreachable source sets the whole outcome, even if other roots gave passages.
  if (!scope.unreachable.empty()) {
    block += kb::kbUnreachableBlock(scope.unreachable);
    audit.outcome = kb::kKBUnreachable;
    audit.unreachable = scope.unreachable;
  }
  if (scope.roots.empty() && scope.unreachable.empty() && customWithoutSources(sid))
    audit.note = std::string(kKBNoKnowledgeNote);
  saveKBRead(readSnapshot(audit, sid, project, "", "query_hook", "returned", block));
  kb_stat_.record(audit.outcome);
  return block;
}

}  // namespace tv::knowledge
