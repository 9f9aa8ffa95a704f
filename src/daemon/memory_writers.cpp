/*
 * Fills the memory feature's callbacks so that its writers can read chats and run an agent without
 * depending on the transcript or scheduler types. Chat turns pass through as plain role and text
 * pairs: material is read into that form, and turned back when a prompt block is needed. The
 * lookup is held by address and must outlive `deps`; the logger must not be null, since a run
 * dereferences it.
 */
#include "daemon/memory_writers.h"

#include "agents/lookup.h"
#include "scheduler/isolated.h"
#include "session/discovery.h"
#include "transcripts/material.h"

namespace tv::daemon {

namespace {

std::vector<memory::WriterTurn> writerTurns(const transcripts::MemMaterial& m) {
  std::vector<memory::WriterTurn> out;
  out.reserve(m.turns.size());
  for (const transcripts::MemTurn& t : m.turns) out.push_back({t.role, t.text});
  return out;
}

}  // namespace

void addMemoryWriterDeps(memory::MemoryDeps& deps, const agents::AgentLookup* lookup, std::shared_ptr<Logger> log,
                         std::string helper_program) {
  deps.writer_material = [](const session::Live& live, const store::MemMark& mark,
                            const store::Session& row) -> std::optional<memory::WriterMaterial> {
    auto m = transcripts::readMemMaterial(&live, mark, row);
    if (!m) return std::nullopt;
    return memory::WriterMaterial{writerTurns(*m), m->to, m->cut, m->from};
  };
  // Rebuilds transcript material from the turns and the cut mark alone; the two positions are not
  // carried over.
  deps.transcript_block = [](const memory::WriterMaterial& w) {
    transcripts::MemMaterial m;
    for (const memory::WriterTurn& t : w.turns) m.turns.push_back({t.role, t.text});
    m.cut = w.cut;
    return m.transcriptBlock();
  };
  deps.chat_slice = [](std::string_view agent, const std::string& cwd, const std::string& conv, int64_t first,
                       int64_t last) -> std::optional<std::vector<memory::WriterTurn>> {
    auto m = agent == "codex" ? transcripts::readCodexSlice(session::codexRolloutPath("", conv), conv, first, last)
                              : transcripts::readClaudeSlice("", cwd, conv, first, last);
    if (!m) return std::nullopt;
    return writerTurns(*m);
  };
  // With no lookup, `look_path` keeps whatever `deps` already had.
  if (lookup) deps.look_path = [lookup](const std::string& name) { return lookup->lookPath(name); };
  deps.agent_run = [log = std::move(log), helper = std::move(helper_program)](
                       const Ctx& ctx, const memory::MemAgentRun& run,
                       const std::function<void(int64_t)>& started) -> Error {
    scheduler::IsolatedScheduleCommand cmd;
    cmd.binary = run.binary;
    cmd.args = run.args;
    cmd.dir = run.dir;
    cmd.env = run.env;
    cmd.prompt = run.input;
    cmd.job_id = "mem-writer";
    cmd.helper_program = helper;
    // `started` is caught by reference, so this may be called only while the run below lasts. It
    // is tested because calling an empty std::function throws. Returning an ok Error lets the run
    // go on.
    auto workload = [&started](int64_t pid, const Time&) {
      if (started) started(pid);
      return Error();
    };
    // Waits for the run and passes back its error alone; the rest of the result is dropped.
    return scheduler::runIsolatedScheduleCommand(ctx, nullptr, workload, *log, cmd).err;
  };
}

}  // namespace tv::daemon
