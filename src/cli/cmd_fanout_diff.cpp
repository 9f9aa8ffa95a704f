// `fanout diff`: what each attempt of a run changed against the run's base
// commit, measured straight on the members' worktrees with the operator's git.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_fanout.h"
#include "platform/captured.h"
#include "platform/process.h"
#include "projects/client.h"
#include "runs/client.h"

namespace tv::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBinarySniff = 8000;
constexpr std::size_t kMaxLine = 8u << 20;
// Applied to standard output and standard error separately, 64 MiB for each.
constexpr std::size_t kGitOutLimit = 64u << 20;
constexpr const char* kGone = "worktree is gone — `fanout clean` removes these";

// Turning core.quotePath off keeps non-ASCII file names as plain bytes. By default git would print
// them quoted with octal escapes, and such a name could not be joined to the worktree path and
// opened.
std::vector<std::string> gitArgv(const std::string& folder, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", folder, "-c", "core.quotePath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The lines of git's output without the blank ones: "a\n\nb\n" gives "a" and "b", and empty output
// gives an empty list rather than one empty line.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  const std::string whole = trimmed(text);
  for (std::string_view line : split(whole, "\n"))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

bool folderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Searches by the stored idx, not by position in the list, and returns a copy of the member.
std::optional<store::RunMember> memberByIdx(const std::vector<store::RunMember>& members, int64_t idx) {
  for (const store::RunMember& m : members)
    if (m.idx == idx) return m;
  return std::nullopt;
}

// An empty result covers both a failed listing and an unknown project. printTakeHint accepts it
// and prints a merge command without a folder, so this failure does not fail the diff.
std::string projectPathFor(const Ctx& ctx, const ipc::Client& c, const std::string& project) {
  auto all = projects::listProjects(c, ctx);
  if (!all) return "";
  for (const store::Project& p : *all)
    if (p.name == project) return p.path;
  return "";
}

// Streams git diff <base> of the worktree to `out` as git writes it; git's
// standard error goes to ours. Ending the context ends git.
Error streamDiff(const Ctx& ctx, std::ostream& out, const std::string& worktree, const std::string& base) {
  int p[2];
  // O_CLOEXEC keeps both pipe ends from leaking into programs started elsewhere in the process.
  if (::pipe2(p, O_CLOEXEC) != 0) return wrap(errnoError(), "pipe");
  platform::SpawnSpec spec;
  spec.argv = gitArgv(worktree, {"diff", base});
  spec.env = platform::currentEnviron();
  spec.stdoutFd = p[1];
  spec.stderrFd = STDERR_FILENO;
  spec.newSession = false;
  // Our copy of the write end is closed right after the spawn, whether it worked or not. While it
  // stayed open, the read loop below would never see the end of the output.
  auto pid = platform::spawnProcess(spec);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return pid.error();
  }
  const pid_t child = *pid;
  // Killing git closes its end of the pipe, which is what ends a read that is blocked when the
  // context is cancelled.
  uint64_t cb = ctx->onCancel([child] { ::kill(child, SIGKILL); });
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    // A signal that interrupts the read is no end of output, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.write(buf, n);
  }
  out.flush();
  ::close(p[0]);
  // The callback is gone before the pid is reaped and could be reused.
  ctx->removeCallback(cb);
  auto st = platform::waitPid(child);
  if (!st) return st.error();
  // Looked at before the exit status: after a cancel, git has died of SIGKILL, and the caller
  // should get the context's error rather than that signal.
  if (Error e = ctx->err(); !e.ok()) return e;
  if (st->code == 0 && st->signal == 0) return Error();
  return platform::exitError(*st);
}

// Prints the untracked files after the patch, since git diff leaves them out. Files matched by the
// ignore rules are not listed. Text files are copied out in full, while binary ones get only their
// size.
Error printNewFiles(const Ctx& ctx, std::ostream& out, const std::string& worktree) {
  auto listed = gitOut(ctx, worktree, {"ls-files", "--others", "--exclude-standard"});
  if (!listed) return listed.error();
  const std::vector<std::string> files = nonEmptyLines(*listed);
  if (files.empty()) return Error();
  out << "\n=== new files (untracked, not in the patch above) ===\n";
  for (const std::string& name : files) {
    const std::string path = (fs::path(worktree) / name).string();
    LineCount lc = countLines(path);
    if (lc.binary) {
      // The error_code overload does not throw; a size that cannot be read is shown as 0 bytes.
      std::error_code ec;
      auto size = fs::file_size(path, ec);
      if (ec) size = 0;
      out << fmt::format("--- {} (binary, {} bytes) — contents not shown\n", escapeControls(name), size);
      continue;
    }
    out << fmt::format("--- {} ({} lines)\n", escapeControls(name), lc.lines);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      out << fmt::format("    <unreadable: {}>\n", errnoError().message());
      continue;
    }
    char buf[65536];
    // The last chunk is usually short, which makes read() report failure although bytes arrived;
    // the gcount() test keeps that chunk from being lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      out.write(buf, in.gcount());
      if (in.eof()) break;
    }
    if (in.bad()) return errorf("read {}", path);
    if (!out) return Error("write new file");
  }
  out.flush();
  return Error();
}

// Checks that the attempt exists, has a worktree on record and still has it on disk before git
// runs, so each case gets its own message. The patch comes first, then the new files.
Error runFanoutDiffOne(Invocation& inv, const store::Run& run, int64_t idx) {
  auto m = memberByIdx(run.members, idx);
  if (!m) return errorf("run {} has no attempt {}; valid range is 1-{}", run.id, idx, run.members.size());
  if (m->worktree.empty()) return errorf("attempt {} has no worktree recorded", idx);
  if (!folderExists(m->worktree))
    return errorf("attempt {} worktree is gone ({}) — `fanout clean` removes these", idx, m->worktree);
  if (Error e = streamDiff(inv.ctx, inv.out, m->worktree, run.base_commit); !e.ok())
    return wrap(e, "git diff for attempt {}", idx);
  return printNewFiles(inv.ctx, inv.out, m->worktree);
}

Error runFanoutDiffAll(Invocation& inv, const ipc::Client& c, const store::Run& run) {
  std::vector<AttemptStat> stats;
  // statAttempt puts a failure into the attempt's err field, so one broken worktree does not hide
  // the results of the others.
  for (const store::RunMember& m : run.members) stats.push_back(statAttempt(inv.ctx, run.base_commit, m));
  if (inv.boolValue("json")) {
    inv.out << attemptsJSON(stats);
    inv.out.flush();
    // The stream is tested after the flush, so that a failed write of the JSON is returned as an
    // error.
    return inv.out ? Error() : Error("write JSON");
  }
  if (Error e = printAttemptTable(inv.out, stats); !e.ok()) return e;
  printTakeHint(inv.out, stats, projectPathFor(inv.ctx, c, run.project), run);
  inv.out.flush();
  return Error();
}

}  // namespace

Result<std::string> gitOut(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& args) {
  platform::CaptureSpec spec;
  spec.argv = gitArgv(folder, args);
  spec.env = platform::currentEnviron();
  spec.out_limit = kGitOutLimit;
  spec.err_limit = kGitOutLimit;
  platform::CaptureResult r = platform::runCaptured(ctx, spec);
  // The message carries git's trimmed standard error for the reader, while the original error
  // stays attached as the cause.
  if (!r.error.ok())
    return fail(Error::withCause(
        fmt::format("git {}: {}: {}", joinStrings(args, " "), r.error.message(), trimmed(r.err.data)), r.error));
  return std::move(r.out.data);
}

// "12\t3\tsrc/a.cpp" gives 12 added, 3 deleted and the path; "-\t-\tlogo.png" is a binary entry
// with both counts at -1. Everything after the second tab is the path, even if it holds more tabs.
std::optional<NumstatLine> parseNumstat(std::string_view line) {
  const auto t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  const auto t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  const std::string_view a = line.substr(0, t1), d = line.substr(t1 + 1, t2 - t1 - 1);
  NumstatLine out;
  out.path = std::string(line.substr(t2 + 1));
  if (a == "-" || d == "-") {
    out.added = out.deleted = -1;
    return out;
  }
  // Accepts a number only if it uses up the whole field, so "12x" is refused. Negative values are
  // refused as well, which keeps -1 free to mean binary.
  auto number = [](std::string_view s, int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && v >= 0;
  };
  if (!number(a, out.added) || !number(d, out.deleted)) return std::nullopt;
  return out;
}

LineCount countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string head(kBinarySniff, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return {};
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find('\0') != std::string::npos) return {0, true};
  // Reading a file shorter than 8000 bytes sets the eof and fail bits. Without this clear the seek
  // back to the start would fail, and small files would count as 0 lines.
  in.clear();
  in.seekg(0);
  if (!in) return {};
  int64_t lines = 0;
  // Kept across chunks, so a line that spans several 64 KiB reads is still measured as a whole.
  std::size_t current = 0;  // bytes of the line being read
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++lines;
        current = 0;
      } else if (++current >= kMaxLine) {
        return {0, true};  // longer than the scanner's buffer may grow
      }
    }
    if (in.eof()) break;
  }
  if (in.bad()) return {0, true};
  // A last line without a newline counts too: "a\nb" has one newline and gives 2 lines, while
  // "a\nb\n" also gives 2.
  if (current > 0) ++lines;
  return {lines, false};
}

// With five names a to e the result is "a, b, c, +2 more"; with three or fewer all are shown.
// Changed files come first, so new files are the first to be cut.
std::string changedSummary(const AttemptStat& st) {
  std::vector<std::string> names = st.changed;
  names.insert(names.end(), st.new_files.begin(), st.new_files.end());
  if (names.empty()) return "—";
  for (std::string& n : names) n = escapeControls(n);
  if (names.size() <= 3) return joinStrings(names, ", ");
  std::vector<std::string> first(names.begin(), names.begin() + 3);
  return fmt::format("{}, +{} more", joinStrings(first, ", "), names.size() - 3);
}

// Measures one attempt in two steps: git diff against the base commit covers tracked files,
// committed or not, and ls-files adds the untracked ones. The files field counts only the first
// group, while binary counts both. Any failure is reported in err instead of being returned.
AttemptStat statAttempt(const Ctx& ctx, const std::string& base_commit, const store::RunMember& m) {
  AttemptStat st;
  st.idx = m.idx;
  st.outcome = m.outcome;
  if (m.worktree.empty()) {
    st.err = "no worktree recorded for this attempt";
    return st;
  }
  if (!folderExists(m.worktree)) {
    st.err = kGone;
    return st;
  }
  auto numstat = gitOut(ctx, m.worktree, {"diff", base_commit, "--numstat"});
  if (!numstat) {
    st.err = numstat.error().message();
    return st;
  }
  for (const std::string& line : nonEmptyLines(*numstat)) {
    auto parsed = parseNumstat(line);
    // A line that does not parse is skipped and adds to no count.
    if (!parsed) continue;
    ++st.files;
    st.changed.push_back(parsed->path);
    if (parsed->binary()) {
      ++st.binary;
    } else {
      st.insertions += parsed->added;
      st.deletions += parsed->deleted;
    }
  }
  auto others = gitOut(ctx, m.worktree, {"ls-files", "--others", "--exclude-standard"});
  // The counts from the diff stay in place here. The table shows dashes for an attempt with an
  // error, but the JSON shows these counts beside it.
  if (!others) {
    st.err = others.error().message();
    return st;
  }
  for (const std::string& name : nonEmptyLines(*others)) {
    st.new_files.push_back(name);
    LineCount lc = countLines((fs::path(m.worktree) / name).string());
    if (lc.binary) {
      ++st.binary;
    } else {
      st.new_lines += lc.lines;
    }
  }
  return st;
}

Error printAttemptTable(std::ostream& out, const std::vector<AttemptStat>& stats) {
  TabWriter tw = newTabWriter(out);
  tw.write("IDX\tOUTCOME\tFILES\t+\t-\tNEW\tCHANGED\n");
  for (const AttemptStat& s : stats) {
    if (!s.err.empty()) {
      // A failed attempt shows dashes in place of its counts, so it cannot be taken for one that
      // changed nothing, and its error goes into the CHANGED column.
      tw.print("{}\t{}\t—\t—\t—\t—\t{}\n", s.idx, escapeControls(s.outcome), escapeControls(s.err));
    } else {
      tw.print("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", s.idx, escapeControls(s.outcome), s.files, s.insertions, s.deletions,
               s.new_files.size(), changedSummary(s));
    }
  }
  return tw.flush();
}

void printTakeHint(std::ostream& out, const std::vector<AttemptStat>& stats, const std::string& project_path,
                   const store::Run& run) {
  // Takes the first attempt in list order that was measured without error and has a changed or new
  // file; it does not judge which attempt is better.
  const AttemptStat* pick = nullptr;
  for (const AttemptStat& s : stats)
    if (s.err.empty() && (s.files > 0 || !s.new_files.empty())) {
      pick = &s;
      break;
    }
  if (!pick) return;
  auto m = memberByIdx(run.members, pick->idx);
  if (!m) return;
  const std::string wt = escapeControls(m->worktree);
  out << "\n" << fmt::format("To take an attempt — e.g. attempt {} — commit it first, since the agent did not:\n", pick->idx);
  out << fmt::format("    git -C {} add -A\n", wt);
  out << fmt::format("    git -C {} commit -m {}\n", wt, quote(fmt::format("fanout {} attempt {}", run.id, pick->idx)));
  // With a known project path the merge command can be run from any folder; without one the reader
  // is told to run it in their own checkout.
  if (!project_path.empty()) {
    out << fmt::format("    git -C {} merge {}\n", escapeControls(project_path), escapeControls(m->branch));
  } else {
    out << "    # then, from your own checkout of this repo:\n";
    out << fmt::format("    git merge {}\n", escapeControls(m->branch));
  }
  out << "\n" << fmt::format("Note: `tellvane fanout clean {}` deletes these worktrees AND their branches.\n", run.id);
  out << "Take what you want first — afterwards the work is only in the reflog.\n";
}

std::string attemptsJSON(const std::vector<AttemptStat>& stats) {
  // The ordered type keeps the keys in the order they are set here; the plain json type would sort
  // them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AttemptStat& s : stats) {
    nlohmann::ordered_json j;
    j["idx"] = s.idx;
    j["outcome"] = s.outcome;
    j["files"] = s.files;
    j["insertions"] = s.insertions;
    j["deletions"] = s.deletions;
    j["changed"] = s.changed;
    j["new_files"] = s.new_files;
    j["new_lines"] = s.new_lines;
    j["binary"] = s.binary;
    // Present only for an attempt that failed, so a reader of the JSON can test for the key
    // itself.
    if (!s.err.empty()) j["error"] = s.err;
    list.push_back(std::move(j));
  }
  std::ostringstream out;
  (void)printJSON(out, list);
  return out.str();
}

std::unique_ptr<Command> newFanoutDiffCmd() {
  auto cmd = std::make_unique<Command>("diff <run-id> [idx]",
                                       "Compare what each attempt changed, or show one attempt's patch");
  cmd->args = rangeArgs(1, 2);
  cmd->addBool("json", "print JSON instead of a table");
  cmd->run = [](Invocation& inv) -> Error {
    auto c = client(inv.ctx);
    if (!c) return c.error();
    auto run = runs::getRun(*c, inv.ctx, inv.args[0]);
    if (!run) return run.error();
    if (inv.args.size() == 2) {
      int64_t idx = 0;
      const std::string& a = inv.args[1];
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), idx);
      // The whole argument must be a number: "2x" stops before its end and is refused instead of
      // being read as 2.
      if (a.empty() || ec != std::errc() || p != a.data() + a.size())
        return errorf("attempt index {} is not a number", quote(a));
      return runFanoutDiffOne(inv, *run, idx);
    }
    return runFanoutDiffAll(inv, *c, *run);
  };
  return cmd;
}

}  // namespace tv::cli
