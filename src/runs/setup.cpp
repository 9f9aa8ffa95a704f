/*
 * Sets up a fan-out run and takes it apart again. Setup checks the request and the repository,
 * writes the run and member rows, then makes every worktree before the first session row, so a
 * failure at either stage has a known set of things to undo. Clean-up works in the order stop,
 * remove folders, delete rows, and carries on past a step that fails. Setup's rollback and the
 * clean-up share the same removal helpers and take worktree_mu_ per attempt, while closing_ is how
 * a member that starts late learns that its run is going away.
 */
#include "runs/setup.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runs/git.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/shortid.h"
#include "store/store.h"

namespace tv::runs {

namespace fs = std::filesystem;

const Error ErrProjectNotFound = Error::sentinel("project not found");
const Error ErrNOutOfRange = Error::sentinel("n out of range");

namespace {

// With the default gap of 200 ms, ten attempts mean nine pauses, so a stuck folder holds the
// caller for about 1.8 s plus the removals themselves.
constexpr int kRemovalAttempts = 10;

// A stored id names one folder below <home>/worktrees, never a path.
bool plainRunID(std::string_view id) {
  // An empty id would make runDir name the worktrees folder itself, which holds the folders of all
  // runs.
  if (id.empty()) return false;
  // Letters and digits only, so "..", "a/b" and "a.b" are all refused. The cast matters because
  // isalnum is undefined for a negative char.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// An empty path means the project's folder is not known yet, and the text then leaves out the "at"
// part.
Error setupError(const std::string& project, const std::string& path, const Error& cause) {
  std::string text = path.empty() ? fmt::format("project {}: {}", project, cause.message())
                                  : fmt::format("project {} at {}: {}", project, path, cause.message());
  return Error::withPayload(std::move(text), RunSetupError{project, path}, cause);
}

}  // namespace

// Two digits per byte keep leading zeros, so the id is eight characters long whatever is drawn:
// the bytes 0a ff 00 1c give "0aff001c". Such an id also passes plainRunID, which cleanupRun asks
// for before it removes folders.
Result<std::string> newRunID() {
  unsigned char b[4];
  if (Error e = store::systemRandom(b, sizeof b); !e.ok()) return fail(wrap(e, "generate session id"));
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

std::string runDir(const std::string& home, const std::string& id) {
  return (fs::path(home) / "worktrees" / id).string();
}

std::string memberBranch(const std::string& id, int64_t idx) { return fmt::format("tellvane/{}/{}", id, idx); }

// A null logger becomes the discarding one here, so the methods can use log_ without a check.
RunWorkshop::RunWorkshop(store::Store& st, std::shared_ptr<session::Registry> reg, std::string home,
                         std::shared_ptr<Logger> log)
    : st_(st), reg_(std::move(reg)), home_(std::move(home)), log_(log ? std::move(log) : Logger::discard()) {}

// Every return before AddRun leaves nothing behind. Once worktrees are being made, a failure has
// to go through rollback before it returns.
Result<store::Run> RunWorkshop::setupRun(const Ctx& ctx, const agent::Profile& profile, const RunIDGenerator& ids,
                                         const std::string& project, int64_t n, const std::string& prompt) {
  if (Error e = ctx->err(); !e.ok()) return fail(wrap(e, "setup run"));
  if (n < kMinMembers || n > kMaxMembers)
    return fail(wrap(ErrNOutOfRange, "n must be between {} and {}, got {}", kMinMembers, kMaxMembers, n));
  auto p = store::Projects(st_).Project(project);
  if (!p) {
    if (p.error().is(store::ErrNotFound)) return fail(setupError(project, "", ErrProjectNotFound));
    return fail(wrap(p.error(), "load project {}", project));
  }
  const std::string repo = p->path;
  auto base = checkGitRepo(ctx, repo);
  if (!base) return fail(setupError(project, repo, base.error()));
  auto id = ids();
  if (!id) return fail(wrap(id.error(), "generate run id"));

  store::Run run;
  run.id = *id;
  run.project = project;
  run.prompt = prompt;
  run.n = n;
  run.base_commit = *base;
  const std::string dir = runDir(home_, run.id);
  // Indexes start at 1, in the folder and branch names too: member 2 of run 0aff001c works in
  // worktrees/0aff001c/2 on branch tellvane/0aff001c/2. The vector keeps this order, which
  // rollback relies on.
  for (int64_t i = 1; i <= n; ++i) {
    store::RunMember m;
    m.run_id = run.id;
    m.idx = i;
    m.worktree = (fs::path(dir) / std::to_string(i)).string();
    m.branch = memberBranch(run.id, i);
    m.outcome = std::string(store::kMemberPending);
    run.members.push_back(std::move(m));
  }
  run.created_at = Time::now();

  store::Runs rows(st_);
  if (Error e = rows.AddRun(run); !e.ok()) return fail(wrap(e, "record run"));
  for (const store::RunMember& m : run.members)
    if (Error e = rows.AddRunMember(m); !e.ok()) return fail(wrap(e, "record run member {}", m.idx));

  // Counts the members whose worktree was at least attempted. The loop goes in order and stops at
  // the first failure, so the first `created` entries are exactly those to undo: if member 3 finds
  // its branch taken, created is 2 and only members 1 and 2 are removed.
  int64_t created = 0;
  std::vector<std::string> sids;
  for (const store::RunMember& m : run.members) {
    Error failed;
    {
      // One lock covers the check and the addition, so no other setup in this workshop can take
      // the branch name in between. The block must end before rollback is called: rollback locks
      // the same mutex, which is not recursive, and would deadlock.
      std::lock_guard lk(worktree_mu_);
      // A branch of that name that is not ours stays as it is: the member is
      // not counted, so the rollback never deletes it.
      auto exists = branchExists(ctx, repo, m.branch);
      if (!exists) {
        failed = exists.error();
      } else if (*exists) {
        failed = errorf("branch {} already exists", m.branch);
      } else {
        // Counted before the attempt, so an addition that fails halfway is cleared away as well.
        ++created;
        failed = addWorktree(ctx, repo, m.worktree, m.branch);
      }
    }
    if (!failed.ok()) {
      rollback(run, repo, created, sids);
      return fail(wrap(failed, "create worktree for agent {}", m.idx));
    }
  }
  for (store::RunMember& m : run.members) {
    auto row = reg_->NewHeadlessSession(profile, project, m.worktree);
    if (!row) {
      rollback(run, repo, created, sids);
      return fail(wrap(row.error(), "record session for agent {}", m.idx));
    }
    // Noted before the id is written to the member row, so a failure of that write still gets this
    // session deleted.
    sids.push_back(row->id);
    m.sid = row->id;
    if (Error e = rows.SetRunMemberSID(run.id, m.idx, m.sid); !e.ok()) {
      rollback(run, repo, created, sids);
      return fail(wrap(e, "record session id for agent {}", m.idx));
    }
  }
  return run;
}

// Undoes the session rows, then the worktrees, then the run folder. It takes no context, so a
// cancelled setup is still undone. Its own failures are only logged, and the caller returns the
// error that started it.
void RunWorkshop::rollback(const store::Run& run, const std::string& repo, int64_t created,
                           const std::vector<std::string>& sids) {
  for (const std::string& sid : sids) {
    Error e = store::Sessions(st_).DeleteSession(sid);
    if (!e.ok() && !e.is(store::ErrNotFound))
      log_->warn("delete headless session during rollback", {kv("run", run.id), kv("sid", sid), kv("err", e)});
  }
  const std::string dir = runDir(home_, run.id);
  for (int64_t i = 0; i < created && i < static_cast<int64_t>(run.members.size()); ++i) {
    const store::RunMember& m = run.members[static_cast<std::size_t>(i)];
    removeWorktreeAndWait(repo, dir, m.worktree, m.branch);
  }
  removeRunDirIfEmpty(run, "remove run worktree directory");
}

void RunWorkshop::removeRunDirIfEmpty(const store::Run& run, std::string_view what) {
  const std::string dir = runDir(home_, run.id);
  std::error_code ec;
  // The error_code form does not throw. A folder that still holds something gives an error, so it
  // stays in place and the log says so.
  fs::remove(dir, ec);  // only an empty folder goes
  if (ec && ec != std::errc::no_such_file_or_directory)
    log_->warn(what, {kv("run", run.id), kv("dir", dir), kv("err", ec.message())});
}

// Gives no result: a caller learns of a folder that would not go only through the log.
void RunWorkshop::removeWorktreeAndWait(const std::string& repo, const std::string& run_dir, const std::string& path,
                                        const std::string& branch) {
  for (int attempt = 1; attempt <= kRemovalAttempts; ++attempt) {
    {
      // Held for one attempt and released before the pause, so other runs can change their
      // worktrees while this one waits.
      std::lock_guard lk(worktree_mu_);
      removeWorktree(repo, run_dir, path, branch, *log_);
    }
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling symlink at this path still
    // counts as present.
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    if (attempt < kRemovalAttempts) std::this_thread::sleep_for(removal_gap);
  }
  log_->warn("worktree directory still present after repeated removal attempts; a process may still be holding it open",
             {kv("path", path), kv("branch", branch), kv("attempts", kRemovalAttempts)});
}

bool RunWorkshop::closing(const std::string& run_id) const { return closing_.lock()->contains(run_id); }

Error RunWorkshop::cleanupRun(const store::Run& run, const std::string& repo) {
  // Marked before the members are stopped: a member either is stopped here
  // or, starting later, finds the mark and ends itself.
  closing_.lock()->insert(run.id);
  // Takes the mark away on every return. It is declared before `held`, so it is destroyed after
  // it: the session holds are released first, and the mark goes last.
  struct Unmark {
    Guarded<std::set<std::string>>& set;
    const std::string& id;
    ~Unmark() { set.lock()->erase(id); }
  } unmark{closing_, run.id};
  // Each member's stop hold is kept from its stop to the deletion of its
  // row, so no continue relaunches a member in between: one that comes
  // waits, then finds the row gone.
  std::vector<session::Registry::SessionHold> held;
  held.reserve(run.members.size());
  std::set<std::string, std::less<>> holding;
  for (const store::RunMember& m : run.members) {
    // A member whose setup never got as far as a session has nothing to stop. The set keeps an id
    // that occurs twice from being held twice.
    if (m.sid.empty() || !holding.insert(m.sid).second) continue;
    held.push_back(reg_->holdForStop(m.sid));
    Error e = reg_->Stop(held.back(), true);
    // A session that is not live is the normal case for a member that has already ended, so it is
    // not logged.
    if (!e.ok() && !e.is(session::ErrSessionNotLive))
      log_->warn("clean run: stop member", {kv("run", run.id), kv("sid", m.sid), kv("err", e)});
  }
  const std::string dir = runDir(home_, run.id);
  for (const store::RunMember& m : run.members) {
    // The id comes from the caller's record and becomes part of a path that is deleted, so it is
    // checked here. A refusal skips the member folders, but the rows below are still deleted.
    if (!plainRunID(run.id)) {
      log_->warn("clean run: remove worktree dir",
                 {kv("run", run.id), kv("path", m.worktree), kv("err", "run id is not a plain folder name")});
    } else if (!repo.empty()) {
      removeWorktreeAndWait(repo, dir, m.worktree, m.branch);
    } else if (Error e = removeBelow(dir, m.worktree); !e.ok()) {
      log_->warn("clean run: remove worktree dir", {kv("run", run.id), kv("path", m.worktree), kv("err", e)});
    }
  }
  removeRunDirIfEmpty(run, "clean run: remove run worktree dir");
  if (beforeMemberRowsDeleted) beforeMemberRowsDeleted();
  for (const store::RunMember& m : run.members) {
    if (m.sid.empty()) continue;
    Error e = store::Sessions(st_).DeleteSession(m.sid);
    if (!e.ok() && !e.is(store::ErrNotFound))
      log_->warn("clean run: delete session record", {kv("run", run.id), kv("sid", m.sid), kv("err", e)});
  }
  if (Error e = store::Runs(st_).DeleteRun(run.id); !e.ok()) return wrap(e, "delete run record {}", run.id);
  return {};
}

}  // namespace tv::runs
