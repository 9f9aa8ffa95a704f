/*
 * Connects knowledge learning to the memory writers, the chat transcripts and the hand-off ledger.
 * Learning from a hand-off takes two steps: `accepted_handoff` checks the version and returns its
 * content with any proposal already kept, and `record_handoff` later stores the new proposal under
 * the same version id. Each step takes the ledger's lock for itself and lets it go in between, so
 * the ledger may change between them. The memory feature and the store are held by address and
 * must outlive the returned doors.
 */
#include "daemon/kb_learn_doors.h"

#include "agent/profile.h"
#include "base/text.h"
#include "daemon/ops_sources.h"
#include "ops/trace.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::daemon {

namespace {

// One message for every refusal, an unknown task included, so the caller does not learn which
// condition failed.
constexpr std::string_view kNotAccepted = "Chỉ học từ đúng phiên bản hiện tại đã được người vận hành xác nhận đúng";

}  // namespace

// Locks a plain mutex, so it must not be called by code that already holds the ledger's lock. The
// pair is a copy and stays valid after the lock is released.
Result<std::pair<coord::HandoffTask, coord::HandoffVersion>> acceptedHandoffLearning(
    store::Store&, coord::HandoffLedger& ledger, std::string_view task, std::string_view version) {
  std::lock_guard lock(ledger.mu());
  auto tasks = ledger.readHandoffs();
  if (!tasks) return fail(tasks.error());
  for (const coord::HandoffTask& t : *tasks) {
    if (t.id != task) continue;
    // The empty test comes first because `back()` on no versions is undefined. An empty `version`
    // is refused outright, or it could equal the blank `accepted_version` of a task nobody
    // accepted. With versions v1 and v2 and v1 accepted, both are refused: v1 is not the latest
    // and v2 is not the accepted one.
    if (t.versions.empty() || version.empty() || t.versions.back().id != version || t.accepted_version != version ||
        (t.state != "resolved" && t.state != "reported") || !ledger.handoffSessionValid(t.project, t.reporter))
      break;
    return std::pair{t, t.versions.back()};
  }
  return fail(Error(std::string(kNotAccepted)));
}

// Reading, changing and saving happen under one hold of the lock, so another holder's change
// cannot be lost in between. The task is found by id alone; the acceptance conditions are not
// tested here.
Error recordHandoffLearning(store::Store&, coord::HandoffLedger& ledger, std::string_view task,
                            std::string_view version, std::string_view proposal) {
  std::lock_guard lock(ledger.mu());
  auto tasks = ledger.readHandoffs();
  if (!tasks) return tasks.error();
  for (coord::HandoffTask& t : *tasks) {
    if (t.id != task) continue;
    // A second proposal for the same version replaces the first. The change lives in the local
    // list until the save below.
    t.knowledge[std::string(version)] = std::string(proposal);
    coord::stampHandoffChange(t,
                       {"kb-proposed", {}, "",
                        "Đề xuất KB từ phiên bản " + std::string(version) + ": " + std::string(proposal), "",
                        "operator"},
                       Time::now().utc());
    return ledger.saveHandoffs(*tasks);
  }
  return Error("Không tìm thấy việc nguồn");
}

knowledge::KBLearnDoors kbLearnDoors(store::Store& st, std::shared_ptr<Logger> log, memory::MemoryFeature& memory,
                                     std::shared_ptr<coord::HandoffLedger> handoffs) {
  knowledge::KBLearnDoors d;
  memory::MemoryFeature* mem = &memory;
  d.writer = [mem] { return mem->writerSettings().memWriter(); };
  // Asks for the settings on each call instead of keeping them. The key itself is not passed on,
  // only whether one is set.
  d.config = [mem] {
    const memory::MemWriterSettings& s = mem->writerSettings();
    knowledge::KBLearnConfig c;
    if (s.memWriter() == "agent") {
      c.host = "Agent nền trong thư mục tạm riêng";
      c.model = s.memWriterAgentName();
      c.configured = agent::BuiltIn().contains(c.model);
      c.writer = "agent";
    } else {
      c.host = memory::llmHost(s.memLLMBaseURL());
      c.model = s.memLLMModel();
      c.configured = !s.memLLMBaseURL().empty() && !c.model.empty() && !s.memLLMKey().empty();
      c.writer = "llm";
    }
    return c;
  };
  d.ask_llm = [mem](const Ctx& ctx, std::string_view prompt) { return mem->askMemWriterLLM(ctx, prompt); };
  d.ask_agent = [mem](const Ctx& ctx, std::string_view prompt) { return mem->askMemWriterAgent(ctx, prompt); };
  // Kept alive by the `session_turns` closure, which shares it.
  auto traces = std::make_shared<ops::OperationTraces>(st, std::move(log), opsTraceReaders());
  d.session_turns = [traces](const store::Session& row,
                             size_t n) -> std::optional<std::vector<knowledge::KBLearnTurn>> {
    // No material gives nullopt, which a caller can tell from a chat that was read and has no
    // turns.
    auto m = traces->operationTraceMaterial(row.agent, row.cwd, trimmed(row.claude_session_id));
    if (!m) return std::nullopt;
    std::vector<knowledge::KBLearnTurn> out;
    for (store::OperationTraceTurn& t : ops::operationTraceTurnsFromMaterial(n, *m))
      out.push_back({std::move(t.role), std::move(t.text)});
    return out;
  };
  d.accepted_handoff = [&st, handoffs](std::string_view task,
                                       std::string_view version) -> Result<knowledge::KBHandoffLearning> {
    auto got = acceptedHandoffLearning(st, *handoffs, task, version);
    if (!got) return fail(got.error());
    const auto& [t, v] = *got;
    // Looks up what `record_handoff` kept for this version; the field is empty when nothing was
    // proposed yet.
    auto learned = t.knowledge.find(v.id);
    return knowledge::KBHandoffLearning{t.project, t.request, t.operation, t.reporter.id, t.acceptance_note,
                                        v.result, v.hash, learned == t.knowledge.end() ? "" : learned->second};
  };
  d.record_handoff = [&st, handoffs](std::string_view task, std::string_view version, std::string_view proposal) {
    return recordHandoffLearning(st, *handoffs, task, version, proposal);
  };
  return d;
}

}  // namespace tv::daemon
