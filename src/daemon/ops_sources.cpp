#include "daemon/ops_sources.h"

#include "llm/accounts.h"
#include "llm/feature.h"
#include "memory/material.h"
#include "session/discovery.h"
#include "zalo/accounts.h"

namespace tv::daemon {

ops::TraceMaterial opsMaterialOf(const memory::MemMaterial& m) {
  ops::TraceMaterial out;
  out.cursor = m.to.off;
  for (const memory::MemTurn& t : m.turns) out.turns.push_back({t.role, t.text});
  return out;
}

namespace {

std::string opsCodexPath(const std::string& conv) { return session::codexRolloutPath("", conv); }

}  // namespace

ops::TraceReaders opsTraceReaders() {
  ops::TraceReaders r;
  r.cursor = [](std::string_view adapter, const std::string& cwd, const std::string& conv) -> std::optional<int64_t> {
    if (adapter == "claude-code") return memory::transcriptCursor(memory::claudeTranscriptPath("", cwd, conv));
    if (adapter == "codex") return memory::transcriptCursor(opsCodexPath(conv));
    return std::nullopt;
  };
  r.material = [](std::string_view adapter, const std::string& cwd,
                  const std::string& conv) -> std::optional<ops::TraceMaterial> {
    std::optional<memory::MemMaterial> m;
    if (adapter == "claude-code") m = memory::readClaudeMaterial("", cwd, conv, 0);
    if (adapter == "codex") m = memory::readCodexMaterial(opsCodexPath(conv), conv, 0);
    if (!m) return std::nullopt;
    return opsMaterialOf(*m);
  };
  r.slice = [](std::string_view adapter, const std::string& cwd, const std::string& conv, int64_t start,
               int64_t end) -> std::optional<ops::TraceMaterial> {
    std::optional<memory::MemMaterial> m;
    if (adapter == "claude-code") m = memory::readClaudeSlice("", cwd, conv, start, end);
    if (adapter == "codex") m = memory::readCodexSlice(opsCodexPath(conv), conv, start, end);
    if (!m) return std::nullopt;
    return opsMaterialOf(*m);
  };
  return r;
}

ops::HealthSources opsHealthSources(store::Store& st, const std::string& home, llm::LlmFeature* gateway) {
  ops::HealthSources src;
  src.home = home;
  if (gateway) {
    src.llm_credentials = [gateway] {
      ops::LLMCredentialCount n;
      n.api_keys = static_cast<int64_t>(gateway->keys().total());
      for (const auto& [code, accounts] : llm::subAccountsNow(gateway->tokenFolder()))
        n.sub_accounts += static_cast<int64_t>(accounts.size());
      return n;
    };
  }
  src.zalo_slots = [&st]() -> Result<std::vector<ops::HealthZaloSlot>> {
    auto slots = zalo::zcaAccountsForHealth(st);
    if (!slots) return fail(slots.error());
    std::vector<ops::HealthZaloSlot> out;
    for (const zalo::ZcaAccount& a : *slots) out.push_back({a.id, a.desired_on});
    return out;
  };
  return src;
}

}  // namespace tv::daemon
