/*
 * Runs the git program for the Git view, for another feature's checks and for the ignore marks of
 * a folder listing. A view request enters at projectGit, which for a status or diff first asks git
 * for the configured filter keys, turns them into options that blank them, and then makes the real
 * run. If that first query fails, the status or diff is never started. No state is kept between
 * calls: the context carries the deadline, and the error carries git's exit status back.
 */
#include "projectfiles/git.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "platform/captured.h"
#include "platform/process.h"

namespace tv::projectfiles {

namespace {

constexpr std::size_t kStderrLimit = 1024;
constexpr std::size_t kFilterListLimit = 64 * 1024;
constexpr std::size_t kMaxFilters = 128;
constexpr std::size_t kIgnoreLimit = 4 * 1024 * 1024;
constexpr auto kIgnoreTime = std::chrono::seconds(3);

// The Git view's runs read paths as literal pathspecs and never fetch;
// check-ignore, which takes paths and refuses pathspec magic, does neither.
GitOutput runGit(const Ctx& ctx, std::vector<std::string> argv, std::size_t limit, bool git_view,
                 std::string input = "") {
  platform::CaptureSpec spec;
  spec.argv = std::move(argv);
  spec.env = gitEnvironment(platform::currentEnviron(), git_view, git_view);
  spec.input = std::move(input);
  spec.out_limit = limit;
  spec.err_limit = kStderrLimit;
  platform::CaptureResult r = platform::runCaptured(ctx, spec);
  // The error goes back unchanged because projectGitFilterOverrides and projectIgnoredEntries read
  // the exit status from it: for both, status 1 can mean an empty answer and not a failure.
  return {std::move(r.out.data), r.out.truncated, std::move(r.error)};
}

std::vector<std::string> splitNul(std::string_view s) {
  std::vector<std::string> out;
  // The length of 1 is needed: as a plain C string the separator would be empty. Empty parts are
  // dropped, so the NUL that ends the last item adds nothing: "a", NUL, "b", NUL gives two items.
  for (std::string_view part : split(s, std::string_view("\0", 1)))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

}  // namespace

std::vector<std::string> gitEnvironment(const std::vector<std::string>& daemon_env, bool no_lazy_fetch,
                                        bool literal_pathspecs) {
  std::vector<std::string> env;
  for (const std::string& kv : daemon_env) {
    // An inherited GIT_DIR, for one, would point git at another repository in spite of -C. The
    // fixed entries are added after this loop, so they are the only GIT_ variables git receives.
    if (kv.size() >= 4 && equalFoldASCII(std::string_view(kv).substr(0, 4), "GIT_")) continue;
    env.push_back(kv);
  }
  // Without this a status may take the index lock to write back refreshed file data, and a git
  // command the user runs at that moment could fail on it.
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GIT_PAGER=cat");
  if (literal_pathspecs) env.emplace_back("GIT_LITERAL_PATHSPECS=1");
  if (no_lazy_fetch) env.emplace_back("GIT_NO_LAZY_FETCH=1");
  return env;
}

GitOutput runProjectGitRead(const Ctx& ctx, const std::string& dir, std::size_t limit,
                            const std::vector<std::string>& overrides, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false",
                                   "-c", "core.hooksPath=", "-c", "core.pager=cat", "-C", dir};
  // The overrides are global -c options, so they must stand before the subcommand that opens
  // `args`.
  argv.insert(argv.end(), overrides.begin(), overrides.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return runGit(ctx, std::move(argv), limit, true);
}

Result<std::vector<std::string>> projectGitFilterOverrides(const Ctx& ctx, const std::string& dir) {
  GitOutput r = runProjectGitRead(ctx, dir, kFilterListLimit, {},
                                  {"config", "--includes", "--null", "--name-only", "--get-regexp",
                                   "^filter\\..*\\.(clean|process)$"});
  if (!r.error.ok()) {
    // git config exits with 1 when no key matches, which here means no filters to blank. Any
    // output beside that status makes it a failure.
    if (platform::exitCode(r.error) == 1 && r.out.empty() && !r.truncated) return std::vector<std::string>{};
    return fail(Error("Không xác minh được Git filters; chưa chạy status/diff"));
  }
  // With --null each key ends in a NUL, so output that ends in another byte was cut inside a key.
  if (r.truncated || (!r.out.empty() && r.out.back() != '\0'))
    return fail(Error("Danh sách Git filters vượt giới hạn; chưa chạy status/diff"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& key : splitNul(r.out)) {
    std::string_view k = key;
    std::size_t suffix = k.ends_with(".clean") ? 6 : k.ends_with(".process") ? 8 : 0;
    // "filter.lfs.clean" has 16 bytes, more than 7 + 6, and leaves the driver "filter.lfs";
    // "filter..clean" has 13 and is refused for its empty name. A "=" in the name is refused
    // because -c splits at the first one, so the override would set a different key and leave the
    // filter in force.
    bool shaped = k.starts_with("filter.") && suffix != 0 && k.size() > 7 + suffix &&
                  k.find_first_of("\r\n=") == std::string_view::npos;
    if (!shaped) return fail(Error("Tên Git filter không hỗ trợ; chưa chạy status/diff"));
    std::string driver(k.substr(0, k.size() - suffix));
    // A driver with both a clean and a process key is listed twice but needs its three overrides,
    // six arguments, just once.
    if (!seen.insert(driver).second) continue;
    if (seen.size() > kMaxFilters) return fail(Error("Quá nhiều Git filters; chưa chạy status/diff"));
    // All three are set whichever key was found. A driver still marked required would make git
    // fail on its files once the commands are blank.
    for (const char* part : {".clean=", ".process=", ".required=false"}) {
      out.emplace_back("-c");
      out.push_back(driver + part);
    }
  }
  return out;
}

GitOutput projectGit(const Ctx& ctx, const std::string& dir, std::size_t limit, const std::vector<std::string>& args) {
  // One deadline covers the filter query and the run after it, so a slow query leaves less time
  // for the status or diff.
  auto [run_ctx, cancel] = withTimeout(ctx, kGitViewLimit);
  std::vector<std::string> overrides;
  // The subcommand must be args[0]: with an option in front of it this test does not match and the
  // filters are not blanked.
  if (!args.empty() && (args[0] == "status" || args[0] == "diff")) {
    auto o = projectGitFilterOverrides(run_ctx, dir);
    if (!o) {
      cancel();
      return {"", false, o.error()};
    }
    overrides = std::move(*o);
  }
  GitOutput r = runProjectGitRead(run_ctx, dir, limit, overrides, args);
  cancel();
  return r;
}

GitOutput projectGitCheck(const Ctx& ctx, const std::string& dir, std::size_t limit,
                          const std::vector<std::string>& args) {
  std::vector<std::string> overrides;
  if (!args.empty() && (args[0] == "status" || args[0] == "diff")) {
    // This query keeps standard error apart, unlike the run below: a warning mixed into the keys
    // would break the checks on their shape and closing NUL.
    auto o = projectGitFilterOverrides(ctx, dir);
    if (!o) return {"", false, o.error()};
    overrides = std::move(*o);
  }
  std::vector<std::string> argv = {"git", "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false",
                                   "-c", "core.hooksPath=", "-c", "core.pager=cat", "-C", dir};
  argv.insert(argv.end(), overrides.begin(), overrides.end());
  argv.insert(argv.end(), args.begin(), args.end());
  platform::CaptureResult r =
      platform::runMergedCheck(ctx, std::move(argv), gitEnvironment(platform::currentEnviron(), true, true), dir, limit);
  return {std::move(r.out.data), r.out.truncated, std::move(r.error)};
}

Error gitProjectRoot(const Ctx& ctx, const std::string& dir) {
  GitOutput r = projectGit(ctx, dir, 4096, {"rev-parse", "--show-toplevel"});
  if (!r.error.ok()) return Error("Thư mục chưa phải repo Git có thể đọc");
  auto resolved = [](std::string_view p) -> Result<std::string> {
    std::error_code ec;
    std::filesystem::path c = std::filesystem::canonical(std::filesystem::path(std::string(p)), ec);
    if (ec) return fail(Error(ec.message()));
    return c.lexically_normal().string();
  };
  // Both sides are resolved, so a project registered through a link still matches the real path
  // git prints. A project registered as /repo/web inside the repository /repo is refused, since
  // git answers /repo.
  auto top = resolved(trimSpace(r.out));
  if (!top) return top.error();
  auto project = resolved(dir);
  if (!project) return project.error();
  // Linux paths are case-sensitive: only the same bytes name the same folder.
  if (*top != *project) return Error("Dự án phải đăng ký đúng thư mục gốc repo Git");
  return Error();
}

IgnoredEntries projectIgnoredEntries(const Ctx& ctx, const std::string& dir,
                                     const std::vector<ProjectFileEntry>& entries) {
  IgnoredEntries res;
  // With nothing to ask, the empty answer is complete, so it counts as available without starting
  // git.
  if (entries.empty()) {
    res.available = true;
    return res;
  }
  auto [check_ctx, cancel] = withTimeout(ctx, kIgnoreTime);
  // With -z, check-ignore reads NUL-separated paths too, so a name that holds a line break stays
  // one path.
  std::string input;
  for (const ProjectFileEntry& e : entries) {
    input += e.path;
    input += '\0';
  }
  // check-ignore leaves out every path the index holds, a folder through
  // which a tracked (staged, or skip-worktree) path runs included, so one
  // git start answers the whole listing.
  GitOutput r = runGit(check_ctx,
                       {"git", "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=", "-C", dir,
                        "check-ignore", "--stdin", "-z"},
                       kIgnoreLimit, false, std::move(input));
  int64_t code = platform::exitCode(r.error);
  // Status 0 means some paths are ignored and 1 that none is; others are failures. The context
  // must be read before cancel(), which itself ends it. Truncated output is thrown away whole, as
  // a partial set would show ignored entries as not ignored.
  const bool failed = (code != 0 && code != 1) || r.truncated || check_ctx->done();
  cancel();
  if (failed) return {};
  for (std::string p : splitNul(r.out)) {
    for (char& c : p)
      if (c == '\\') c = '/';
    res.paths.insert(std::move(p));
  }
  res.available = true;
  return res;
}

}  // namespace tv::projectfiles
