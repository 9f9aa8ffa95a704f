/*
 * Cleans up after agents whose sessions are still stored as live, and separately continues
 * sessions stored as orphaned. For the cleanup, each live row's pid is checked against a start
 * time before its process tree is killed and the row marked exited. recordAgentStart supplies the
 * start time that this check prefers. The restore path kills nothing: it passes each orphaned row
 * that is not already live to a callback, spread over several threads.
 */
#include "session/reap.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/proc.h"
#include "platform/process.h"
#include "store/sessions.h"
#include "store/store.h"

namespace tv::session {

namespace {

// Live statuses, in the order the rows are looked at.
constexpr std::string_view kReapedStatuses[] = {store::kSessionIdle, store::kSessionRunning,
                                                store::kSessionStarting, store::kSessionWaitingInput};

}  // namespace

StartProbe processStartProbe() {
  return [](pid_t pid) -> std::optional<Time> {
    // A zombie has ended already: nothing of it is left to kill, and its
    // session is to be continued, not closed.
    if (!platform::pidAlive(pid)) return std::nullopt;
    auto t = platform::processStartTime(pid);
    if (!t) return std::nullopt;
    return *t;
  };
}

TreeKiller processTreeKiller() {
  return [](pid_t pid, const std::string& sid, Logger& log) -> Error {
    Error e = platform::killProcessTree(pid);
    if (!e.ok()) log.debug("kill agent tree", {kv("sid", sid), kv("pid", pid), kv("err", e)});
    return e;
  };
}

// A pid alone proves nothing, since the system reuses pids; the process must also have started
// when expected. Without a recorded start the row's creation time stands in, and the tolerance has
// to absorb the gap between the two.
Identification identify(const StartProbe& probe, Clock::duration tolerance, const store::Session& row,
                        const std::optional<Time>& recordedStart) {
  if (row.pid <= 0) return {false, "no pid recorded"};
  std::optional<Time> start = probe(static_cast<pid_t>(row.pid));
  if (!start) return {false, "process gone or not examinable"};
  const Time& expected = recordedStart ? *recordedStart : row.created_at;
  if (platform::sameProcessStart(*start, expected, tolerance)) return {true, ""};
  auto d = start->sub(expected);
  // Rounded to whole milliseconds, half away from zero.
  auto ns = d.count();
  // Integer division truncates toward zero, so half a millisecond is added with the sign of the
  // value: -1,500,000 ns becomes -2,000,000 and gives -2 ms.
  auto ms = std::chrono::milliseconds((ns + (ns < 0 ? -500'000 : 500'000)) / 1'000'000);
  return {false, fmt::format("process start is {} from the session row, outside ±{}", goDuration(ms),
                             goDuration(std::chrono::duration_cast<std::chrono::milliseconds>(tolerance)))};
}

// Both lists are read before the first kill, so a failed read returns with no process touched.
// After that, trouble with one row is logged and the loop goes on.
Result<ReapCounts> reapOrphans(store::Store& st, Logger& log, const StartProbe& probe, const TreeKiller& kill,
                               Clock::duration tolerance) {
  auto rows = store::Sessions(st).List();
  if (!rows) return fail(wrap(rows.error(), "reap orphans"));
  auto starts = store::Sessions(st).SessionProcessStarts();
  if (!starts) return fail(wrap(starts.error(), "reap orphans"));
  ReapCounts n;
  // The rows are a snapshot with one status each, so no row is handled twice, even after its
  // stored status changes.
  for (auto status : kReapedStatuses) {
    for (const auto& row : *rows) {
      if (row.status != status) continue;
      std::optional<Time> recorded;
      if (auto it = starts->find(row.id); it != starts->end()) recorded = it->second;
      Identification id = identify(probe, tolerance, row, recorded);
      if (!id.identified) {
        log.warn("orphan reap: left alone", {kv("sid", row.id), kv("pid", row.pid), kv("reason", id.reason)});
        ++n.left_alone;
        continue;
      }
      // On failure the stored status is left as it is, so a later run can look at the row again.
      if (Error e = kill(static_cast<pid_t>(row.pid), row.id, log); !e.ok()) {
        log.warn("orphan reap: kill failed, left alone", {kv("sid", row.id), kv("pid", row.pid), kv("err", e)});
        ++n.left_alone;
        continue;
      }
      // A failed status write is only logged; the row still counts as killed because the kill
      // itself succeeded.
      if (Error e = store::Sessions(st).SetSessionStatus(row.id, store::kSessionExited); !e.ok())
        log.error("orphan reap: mark exited", {kv("sid", row.id), kv("err", e)});
      log.info("orphan reap: killed", {kv("sid", row.id), kv("pid", row.pid)});
      ++n.killed;
    }
  }
  return n;
}

// Success means the store could be read, not that every agent was killed; rows left alone show up
// only in the log.
Error reapAbandonedAgents(store::Store& st, Logger& log) {
  auto n = reapOrphans(st, log, processStartProbe(), processTreeKiller(), kReapTolerance);
  if (!n) return n.error();
  if (n->killed > 0 || n->left_alone > 0)
    log.info("reaped abandoned agents", {kv("killed", n->killed), kv("left_alone", n->left_alone)});
  return Error();
}

// Call this while the agent is still running: the start time is read from the system by pid, the
// same source the probe uses later.
Error recordAgentStart(store::Store& st, const std::string& sid, pid_t pid) {
  auto start = platform::processStartTime(pid);
  if (!start) return wrap(start.error(), "read start of agent {}", pid);
  return store::Sessions(st).SetSessionProcessStart(sid, pid, *start);
}

// continueSession and isLive may be called from several threads at once, so both must allow that.
void restoreOrphanedInteractiveSessions(const Ctx& ctx, const RestoreDeps& deps) {
  if (!deps.store || !deps.continueSession) return;
  std::shared_ptr<Logger> logger = deps.logger ? deps.logger : Logger::discard();
  Logger& log = *logger;
  auto rows = store::Sessions(*deps.store).List();
  if (!rows) {
    log.warn("không đọc được session để khôi phục sau restart", {kv("err", rows.error())});
    return;
  }
  // These pointers refer into `rows`, which must stay unchanged until the threads are joined.
  std::vector<const store::Session*> orphans;
  for (const auto& row : *rows)
    if (row.status == store::kSessionOrphaned) orphans.push_back(&row);
  // Taken in order by up to `parallel` threads: a continue spends most of
  // its time waiting (the spawner thread, the agent's start), not working.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread, so no session is continued twice here.
    for (size_t i; (i = next.fetch_add(1)) < orphans.size();) {
      const store::Session& row = *orphans[i];
      // Each thread checks before its next row; a continue already under way is not interrupted
      // from here.
      if (ctx->done()) return;
      if (deps.isLive && deps.isLive(row.id)) continue;
      if (Error e = deps.continueSession(row.id); !e.ok()) {
        log.warn("không khôi phục được session sau restart", {kv("sid", row.id), kv("agent", row.agent), kv("err", e)});
      } else {
        log.info("đã khôi phục session sau restart", {kv("sid", row.id), kv("agent", row.agent)});
      }
    }
  };
  // The calling thread is one of these: 3 orphans with parallel 8 give 3 threads, 2 of them
  // helpers. A parallel of 0 counts as 1, and with no orphans no helper starts.
  const size_t threads = std::min(std::max<size_t>(deps.parallel, 1), orphans.size());
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  // The helpers use this function's locals by reference, so they must end before it returns.
  for (auto& h : helpers) h.join();
}

}  // namespace tv::session
