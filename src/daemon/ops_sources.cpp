/*
 * Adapts the transcript readers to the operation traces, and the store, gateway, Zalo and
 * knowledge counters to the health cards. The trace readers choose by adapter name and hold no
 * state, while the health sources keep plain addresses, so the objects given to them must outlive
 * the result. A null feature leaves its callback unset, which is how the health code can tell
 * absent from zero.
 */
#include "daemon/ops_sources.h"

#include "knowledge/feature.h"
#include "llm/accounts.h"
#include "llm/feature.h"
#include "session/discovery.h"
#include "transcripts/material.h"
#include "zalo/accounts.h"
#include "zalo/feature.h"

namespace tv::daemon {

// The end position of the material becomes the cursor, so a later slice can start where this
// reading stopped.
ops::TraceMaterial opsMaterialOf(const transcripts::MemMaterial& m) {
  ops::TraceMaterial out;
  out.cursor = m.to.off;
  for (const transcripts::MemTurn& t : m.turns) out.turns.push_back({t.role, t.text});
  return out;
}

namespace {

std::string opsCodexPath(const std::string& conv) { return session::codexRolloutPath("", conv); }

}  // namespace

ops::TraceReaders opsTraceReaders() {
  ops::TraceReaders r;
  // nullopt for an adapter that is neither of the two.
  r.cursor = [](std::string_view adapter, const std::string& cwd, const std::string& conv) -> std::optional<int64_t> {
    if (adapter == "claude-code") return transcripts::transcriptCursor(transcripts::claudeTranscriptPath("", cwd, conv));
    if (adapter == "codex") return transcripts::transcriptCursor(opsCodexPath(conv));
    return std::nullopt;
  };
  r.material = [](std::string_view adapter, const std::string& cwd,
                  const std::string& conv) -> std::optional<ops::TraceMaterial> {
    // Stays empty for an unknown adapter, so that case and a failed read both end in the nullopt
    // below.
    std::optional<transcripts::MemMaterial> m;
    if (adapter == "claude-code") m = transcripts::readClaudeMaterial("", cwd, conv, 0);
    if (adapter == "codex") m = transcripts::readCodexMaterial(opsCodexPath(conv), conv, 0);
    if (!m) return std::nullopt;
    return opsMaterialOf(*m);
  };
  r.slice = [](std::string_view adapter, const std::string& cwd, const std::string& conv, int64_t start,
               int64_t end) -> std::optional<ops::TraceMaterial> {
    std::optional<transcripts::MemMaterial> m;
    if (adapter == "claude-code") m = transcripts::readClaudeSlice("", cwd, conv, start, end);
    if (adapter == "codex") m = transcripts::readCodexSlice(opsCodexPath(conv), conv, start, end);
    if (!m) return std::nullopt;
    return opsMaterialOf(*m);
  };
  return r;
}

ops::HealthSources opsHealthSources(store::Store& st, const std::string& home, llm::LlmFeature* gateway,
                                    zalo::ZaloFeature* zalo, const knowledge::KBZcaStat* kb_stat,
                                    std::function<ipc::UpdateStatus()> update_status) {
  ops::HealthSources src;
  src.home = home;
  if (update_status) src.update_status = std::move(update_status);
  if (kb_stat) {
    src.kb_counts = [kb_stat] {
      knowledge::KBCoverage c = kb_stat->snapshot();
      return ops::HealthKBCounts{c.served, c.dry, c.noterms, c.novault};
    };
  }
  if (gateway) {
    // Counts afresh on each call. Accounts are grouped by code and the groups summed: two under
    // one code and three under another give 5.
    src.llm_credentials = [gateway] {
      ops::LLMCredentialCount n;
      n.api_keys = static_cast<int64_t>(gateway->keys().total());
      for (const auto& [code, accounts] : llm::subAccountsNow(gateway->tokenFolder()))
        n.sub_accounts += static_cast<int64_t>(accounts.size());
      return n;
    };
  }
  // Does not depend on `zalo`: the slots come from the store, so they are listed with their wanted
  // state even when no bridge can run. The live state comes separately from `bridge_state`.
  src.zalo_slots = [&st]() -> Result<std::vector<ops::HealthZaloSlot>> {
    auto slots = zalo::zcaAccountsForHealth(st);
    if (!slots) return fail(slots.error());
    std::vector<ops::HealthZaloSlot> out;
    for (const zalo::ZcaAccount& a : *slots) out.push_back({a.id, a.desired_on});
    return out;
  };
  if (zalo) {
    src.bridge_state = [zalo](const std::string& slot) {
      zalo::ZcaState s = zalo->bridgeState(slot);
      return ops::HealthBridgeState{s.running, s.connected, s.err, s.unreadable};
    };
  }
  return src;
}

}  // namespace tv::daemon
