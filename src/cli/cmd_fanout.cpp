/*
 * Starts a run of several agents on one prompt, follows it to its end and reports what became of
 * each member; it also lists and cleans earlier runs. runFanout drives the main path: createRun
 * returns the first member list, watchFanout refreshes it with getRun, and printFanoutTable prints
 * the last list seen. FanoutRenderer carries state between the polls, so one instance must serve a
 * whole watch. The agents do not depend on the watch: interrupting it or running out of time
 * leaves the run going.
 */
#include "cli/cmd_fanout.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "base/json.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/cmd_complete.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_sessions.h"
#include "cli/entry.h"
#include "ipc/codec.h"
#include "runs/client.h"

namespace tv::cli {

namespace {

constexpr auto kFanoutPoll = std::chrono::milliseconds(500);
// Bounds the watch, not the run. The message for giving up spells this limit out as "20m0s", so
// change both together.
constexpr auto kFanoutWatchLimit = std::chrono::minutes(20);
// The help text of --n repeats these two bounds as "2-8".
constexpr int64_t kFanoutMin = 2;
constexpr int64_t kFanoutMax = 8;

// The console flag: standard output is the process's own and a terminal.
bool fanoutConsole(const std::ostream& out) { return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1; }

// Polls until no member is pending and returns the last member list. Reaching the time limit is
// not an error: the list then still holds pending members, and the caller prints it as it is.
Result<std::vector<store::RunMember>> watchFanout(const Ctx& ctx, const ipc::Client& c, std::ostream& out,
                                                  const store::Run& created) {
  FanoutRenderer view(out, fanoutConsole(out));
  std::vector<store::RunMember> members = created.members;
  view.update(members);
  const auto deadline = Clock::now() + kFanoutWatchLimit;
  for (;;) {
    // Tested before the sleep, so a run that is already settled returns at once. Any outcome other
    // than pending counts as settled, failures included.
    if (countOutcome(members, store::kMemberPending) == 0) return members;
    if (!sleepFor(ctx, kFanoutPoll).ok()) {
      out << fmt::format("interrupted — the run keeps going. Check it with: tellvane fanout list {}\n", created.id);
      out.flush();
      return fail(wrap(errInterrupted, "fanout {}", created.id));
    }
    if (Clock::now() > deadline) break;
    // One failed poll ends the watch with its error; there is no retry.
    auto run = runs::getRun(c, ctx, created.id);
    if (!run) return fail(run.error());
    members = std::move(run->members);
    view.update(members);
  }
  out << fmt::format("gave up waiting after 20m0s — {} agent(s) still pending; check with: tellvane fanout list {}\n",
                     countOutcome(members, store::kMemberPending), created.id);
  return members;
}

Error runFanout(Invocation& inv, const std::string& project, int64_t n, const std::string& prompt) {
  // Checked before the client is opened, so a bad count starts nothing. Leaving --n out gives 0,
  // which is refused here too.
  if (n < kFanoutMin || n > kFanoutMax) return errorf("n must be between {} and {}, got {}", kFanoutMin, kFanoutMax, n);
  inv.out << fmt::format("spawning {} agents in project {} — {} agents' worth of tokens for this one prompt\n", n,
                         escapeControls(project), n);
  // Flushed so the notice about cost is visible while createRun is still working.
  inv.out.flush();
  auto c = client(inv.ctx);
  if (!c) return c.error();
  auto run = runs::createRun(*c, inv.ctx, project, n, prompt);
  if (!run) return run.error();
  inv.out << fmt::format("run {}: {} worktrees branched from commit {}\n", run->id, n, escapeControls(run->base_commit));
  inv.out.flush();
  auto members = watchFanout(inv.ctx, *c, inv.out, *run);
  if (!members) return members.error();
  if (Error e = printFanoutTable(inv.out, *members); !e.ok()) return e;
  const int64_t done = countOutcome(*members, store::kMemberCompleted);
  const auto total = static_cast<int64_t>(members->size());
  // Partial success is success: 1 of 4 completed returns no error, 0 of 4 does. The table is
  // already printed by then, so the outcomes can be read either way.
  if (done == 0) return errorf("fanout {}: no agent completed out of {}", run->id, total);
  inv.out << fmt::format("{}/{} agents completed — details: tellvane logs <sid>, or the portal\n", done, total);
  return Error();
}

std::unique_ptr<Command> newFanoutListCmd() {
  auto cmd = std::make_unique<Command>("list [run-id]", "List fan-out runs, or show one run's member outcomes");
  cmd->args = maximumArgs(1);
  cmd->addBool("json", "print JSON instead of a table");
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    const bool as_json = inv.boolValue("json");
    // With a run id the command shows that run's members; without one it lists the runs.
    if (!inv.args.empty()) {
      auto run = runs::getRun(*c, inv.ctx, inv.args[0]);
      if (!run) return run.error();
      if (as_json) return printJSON(inv.out, ipc::toJSON(*run));
      return printFanoutTable(inv.out, run->members);
    }
    auto all = runs::listRuns(*c, inv.ctx);
    if (!all) return all.error();
    if (as_json) return printJSON(inv.out, ipc::toJSON(*all));
    if (all->empty()) {
      inv.out << "no runs — start one with: tellvane fanout <project> --n N \"prompt\"\n";
      return Error();
    }
    TabWriter tw = newTabWriter(inv.out);
    tw.write("ID\tPROJECT\tN\tCREATED\n");
    for (const store::Run& r : *all)
      tw.print("{}\t{}\t{}\t{}\n", escapeControls(r.id), escapeControls(r.project), r.n, localMinute(r.created_at));
    return tw.flush();
  };
  return cmd;
}

std::unique_ptr<Command> newFanoutCleanCmd() {
  auto cmd = std::make_unique<Command>("clean <run-id>",
                                       "Remove a fan-out run's worktrees, branches, and records (transcripts kept)");
  cmd->args = exactArgs(1);
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    // Fetched first because the closing message needs the member count, and so that a run that
    // cannot be fetched stops the command before anything is removed.
    auto run = runs::getRun(*c, inv.ctx, inv.args[0]);
    if (!run) return run.error();
    if (Error e = runs::cleanRun(*c, inv.ctx, run->id); !e.ok()) return e;
    inv.out << fmt::format("cleaned run {} ({} agents): worktrees, branches, and records removed\n",
                           escapeControls(run->id), run->members.size());
    return Error();
  };
  return cmd;
}

}  // namespace

void FanoutRenderer::update(const std::vector<store::RunMember>& members) {
  if (console_) {
    // Moves the cursor up over the block drawn last time: after 3 members this is ESC[3A. Each
    // line then ends in ESC[K, which erases what a longer earlier outcome left behind.
    if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "A";
    for (const store::RunMember& m : members)
      out_ << fmt::format("agent {} ({}): {}\x1b[K\n", m.idx, escapeControls(m.sid), escapeControls(m.outcome));
    drawn_ = members.size();
  } else {
    for (const store::RunMember& m : members) {
      // A member not seen before gets an empty string here, so its first non-empty outcome differs
      // and is printed; later calls print only when the outcome changes.
      std::string& last = printed_[m.idx];
      if (last == m.outcome) continue;
      out_ << fmt::format("agent {} ({}): {}\n", m.idx, escapeControls(m.sid), escapeControls(m.outcome));
      last = m.outcome;
    }
  }
  out_.flush();
}

int64_t countOutcome(const std::vector<store::RunMember>& members, std::string_view outcome) {
  int64_t n = 0;
  for (const store::RunMember& m : members)
    if (m.outcome == outcome) ++n;
  return n;
}

Error printFanoutTable(std::ostream& out, const std::vector<store::RunMember>& members) {
  TabWriter tw = newTabWriter(out);
  tw.write("IDX\tSID\tOUTCOME\tBRANCH\tWORKTREE\n");
  for (const store::RunMember& m : members)
    tw.print("{}\t{}\t{}\t{}\t{}\n", m.idx, escapeControls(m.sid), escapeControls(m.outcome), escapeControls(m.branch),
             escapeControls(m.worktree));
  return tw.flush();
}

std::unique_ptr<Command> newFanoutCmd() {
  auto cmd = std::make_unique<Command>("fanout <project> --n N \"prompt\"",
                                       "Spawn N agents on the same prompt, each in its own git worktree");
  cmd->args = minimumArgs(2);
  cmd->addInt("n", 0, "number of agents to spawn (2-8)");
  cmd->complete = completeProjects();
  cmd->run = [](Invocation& inv) -> Error {
    // The words after the project are joined with single spaces, so `fix the bug` without quotes
    // becomes one prompt. minimumArgs(2) ensures there is a project and at least one word.
    std::vector<std::string> words(inv.args.begin() + 1, inv.args.end());
    return runFanout(inv, inv.args[0], inv.intValue("n"), joinStrings(words, " "));
  };
  cmd->add(newFanoutListCmd());
  cmd->add(newFanoutCleanCmd());
  cmd->add(newFanoutDiffCmd());
  return cmd;
}

}  // namespace tv::cli
