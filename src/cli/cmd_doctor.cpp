/*
 * Runs a fixed series of environment checks and prints them as a table or as JSON, ending in an
 * error if one or more failed. The terminal, PATH, git, configuration and vault lookups arrive
 * through DoctorProbes, so a caller can replace them; the remaining checks work directly on the
 * loaded configuration. Order matters in runChecks: without a configuration the later checks
 * cannot run, and the daemon probe and home claim decide how the database may be touched. Checks
 * report through CheckResult values and do not stop the series, apart from a configuration
 * failure.
 */
#include "cli/cmd_doctor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/profile.h"
#include "base/json.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/cmd_daemon.h"
#include "cli/cmd_paths.h"
#include "config/homelock.h"
#include "ipc/client.h"
#include "kb/vault.h"
#include "platform/process.h"
#include "store/store.h"

namespace tv::cli {

namespace {

// The `git worktree` command first appeared in git 2.5.
constexpr int kGitMajor = 2, kGitMinor = 5;

CheckResult pass(std::string name, std::string detail) { return {std::move(name), "pass", std::move(detail)}; }
// runDoctor counts exactly the status "fail" towards the command's result, so "info" suits a state
// worth showing that is not a fault.
CheckResult failed(std::string name, std::string detail) { return {std::move(name), "fail", std::move(detail)}; }
CheckResult info(std::string name, std::string detail) { return {std::move(name), "info", std::move(detail)}; }

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Goes through the whole sequence a session terminal needs, including opening the slave side,
// because a missing devpts mount may show only there. Errors are kept in `err` and not returned at
// once, so that the master is closed on every path after it was opened.
Result<std::string> openAndClosePty() {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return fail(errnoError());
  char name[128] = {0};
  Error err;
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) err = errnoError();
  if (err.ok()) {
    // O_NOCTTY keeps the probed terminal from becoming this process's controlling terminal.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0)
      err = errnoError();
    else
      ::close(s);
  }
  ::close(m);
  if (!err.ok()) return fail(err);
  return std::string(name);
}

Result<std::string> findOnPath(const std::string& name) {
  // A name with a slash is taken as a path and skips the PATH search, as in a shell.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && !isDir(name)) return name;
    return fail(Error("not found"));
  }
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path ? path : "", ":")) {
    // An empty PATH entry stands for the current directory: "/usr/bin::/bin" searches "." second.
    std::string full = std::string(dir.empty() ? "." : dir) + "/" + name;
    // Directories usually carry the execute bit as well, so access alone would accept a directory
    // named like the program.
    if (::access(full.c_str(), X_OK) == 0 && !isDir(full)) {
      auto abs = absolutePath(full);
      return abs ? *abs : full;
    }
  }
  return fail(Error("executable file not found in $PATH"));
}

Result<std::string> runGitVersion() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError());
  platform::SpawnSpec spec;
  spec.argv = {"git", "--version"};
  spec.env = platform::currentEnviron();
  spec.stdoutFd = p[1];
  auto pid = platform::spawnProcess(spec);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return fail(pid.error());
  }
  // The write end was closed in this process right after the spawn; otherwise the loop below would
  // never see EOF. Reading finishes before waitPid, so git cannot hang on a full pipe while it is
  // being waited for.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  auto st = platform::waitPid(*pid);
  if (!st) return fail(st.error());
  if (st->code != 0) return fail(errorf("exit status {}", st->code));
  return out;
}

CheckResult checkPty(const DoctorProbes& p) {
  auto name = p.pty();
  if (!name)
    return failed("pty", fmt::format("cannot open a pseudo terminal ({}) — agent sessions run in pseudo terminals; "
                                     "mount devpts on /dev/pts",
                                     name.error()));
  return pass("pty", "opened and closed " + *name);
}

CheckResult checkAgentBinary(const DoctorProbes& p) {
  auto profiles = agent::BuiltIn();
  // The count test comes first because operator[] on a missing key would insert an empty profile
  // and yield a blank binary name.
  std::string binary = profiles.count("claude-code") ? profiles["claude-code"].Binary : "claude";
  auto found = p.find_executable(binary);
  if (!found) return failed("agent binary", fmt::format("{} is not on PATH — install Claude Code, or fix PATH", quote(binary)));
  return pass("agent binary", *found);
}

// Passes once there is a space besides "_pending" and "reference". With just those two, the
// outcome depends on where the root came from: under the home directory it is merely not built yet
// and gives "info", while another origin gives a failure.
CheckResult checkKnowledgeVault(const VaultStatus& v) {
  std::vector<std::string> shown;
  for (const auto& s : v.spaces)
    if (s != "_pending" && s != "reference") shown.push_back(s);
  if (!shown.empty()) return pass("knowledge vault", fmt::format("{} ({})", v.root, joinStrings(shown, ", ")));
  if (v.origin == "home")
    return info("knowledge vault", v.root + " — chưa dựng; daemon tự tạo lần đầu lên, không phải tạo tay");
  return failed("knowledge vault", "TELLVANE_ZALO_KB_DIRS trỏ vào chỗ không đọc được (" + v.root +
                                       ") — cắm ổ, hoặc bỏ biến đó để kho tự dựng dưới TELLVANE_HOME");
}

CheckResult checkWritable(const config::Config& cfg) {
  // mkostemp replaces the X characters in place, so from here on `tmpl` names the file that was
  // really created. Creating one tests what permission bits alone cannot show, such as a read-only
  // mount.
  std::string tmpl = cfg.Dir + "/doctor-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    Error e = errnoError();
    return failed("config writable", fmt::format("open {}: {}", tmpl, e));
  }
  // unlink runs even after a failed close, so the probe file is not left behind, and the first of
  // the two errors is the one reported.
  Error first;
  if (::close(fd) != 0) first = errnoError();
  if (::unlink(tmpl.c_str()) != 0 && first.ok()) first = errnoError();
  if (!first.ok()) return failed("config writable", fmt::format("{}: {}", tmpl, first));
  return pass("config writable", cfg.Dir);
}

// Read-only open and quick check, for a database that another daemon works on.
Error quickCheckReadOnly(const std::string& path) {
  // sqliteFileName escapes every '?' of the path, so the query is ours.
  auto db = store::Db::open(store::sqliteFileName(path) + "?mode=ro", true);
  if (!db) return wrap(db.error(), "open {} read-only", path);
  (void)db->execScript("PRAGMA busy_timeout = 5000");
  // There are two ways to fail: the check could not run, or it ran and returned a description of
  // problems. Empty text means the database passed.
  auto problems = store::quickCheckProblems(*db);
  if (!problems) return wrap(problems.error(), "quick check of {}", path);
  if (!problems->empty()) return errorf("quick check of {}: {}", path, *problems);
  return Error();
}

}  // namespace

// Reads the first two numbers and ignores what follows: "git version 2.43.0" gives {2, 43}. A
// missing prefix, dot or digit gives nullopt.
std::optional<std::pair<int, int>> parseGitVersion(std::string_view s) {
  constexpr std::string_view kPrefix = "git version ";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  // Removes the leading digits from `s` and returns their value, so successive calls walk along
  // the text. The bound on `v` stops after at most 9999999, which fits an int; surplus digits stay
  // in `s`, and after the major number they make the test for a dot fail.
  auto number = [&s]() -> std::optional<int> {
    size_t i = 0;
    long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < 1000000) v = v * 10 + (s[i++] - '0');
    if (i == 0) return std::nullopt;
    s.remove_prefix(i);
    return static_cast<int>(v);
  };
  auto major = number();
  if (!major || !s.starts_with('.')) return std::nullopt;
  s.remove_prefix(1);
  auto minor = number();
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

CheckResult checkGit(const Result<std::string>& out) {
  if (!out)
    return failed("git",
                  "git is not on PATH — fan-out needs it to create worktrees; install git and ensure it is on PATH");
  std::string trimmed(trimSpace(*out));
  auto v = parseGitVersion(trimmed);
  if (!v)
    return failed("git", fmt::format("could not parse a version from {} — cannot verify it supports worktrees (need "
                                     "{}.{}+)",
                                     quote(trimmed), kGitMajor, kGitMinor));
  auto [major, minor] = *v;
  // The minor number counts only when the major ones are equal: 2.4 fails, 2.5 passes, and 3.0
  // passes although its minor is below 5.
  if (major > kGitMajor || (major == kGitMajor && minor >= kGitMinor)) return pass("git", trimmed);
  return failed("git", fmt::format("version {}.{} is below {}.{} — fan-out's worktrees need git {}.{} or newer", major,
                                   minor, kGitMajor, kGitMinor, kGitMajor, kGitMinor));
}

VaultStatus homeVaultStatus(const config::Config& cfg) {
  kb::KBVaultStatusInfo info = kb::KBVaultStatus(cfg.Dir);
  return VaultStatus{std::move(info.root), std::move(info.origin), std::move(info.spaces)};
}

DoctorProbes realDoctorProbes() {
  return DoctorProbes{openAndClosePty, findOnPath, runGitVersion, config::Load, homeVaultStatus};
}

std::vector<CheckResult> runChecks(const Ctx& ctx, const DoctorProbes& p) {
  std::vector<CheckResult> out;
  out.push_back(checkPty(p));
  out.push_back(checkAgentBinary(p));
  out.push_back(checkGit(p.git_version()));
  auto cfg = p.load_config();
  // What follows needs the directory, port or token from the configuration, so the report ends
  // here with this failure as its last entry.
  if (!cfg) {
    out.push_back(failed("config", cfg.error().message()));
    return out;
  }
  out.push_back(pass("config", fmt::format("{} (token ok)", cfg->Dir)));
  out.push_back(checkWritable(*cfg));
  out.push_back(checkKnowledgeVault(p.vault(*cfg)));

  std::string addr = daemonAddr(*cfg);
  ipc::Client c = ipc::NewClient(config::BaseURL(*cfg), cfg->Token);
  auto probe = probeDaemon(ctx, *cfg, c);
  // Stays empty when the probe fails as well as when nothing answers. In both cases the home claim
  // and the database are then examined as if no daemon of this home had been found.
  std::optional<ipc::StatusResponse> running;
  if (!probe) {
    out.push_back(failed("daemon", probe.error().message()));
  } else if (*probe) {
    running = *probe;
    out.push_back(info("daemon", fmt::format("running at {} (pid {}, version {})", addr, running->pid, running->version)));
  } else {
    out.push_back(info("daemon", fmt::format("not running at {} (the CLI starts one on demand)", addr)));
  }

  bool held_elsewhere = false;
  if (running) {
    // An answer on the port does not prove that the daemon serves this home. If it reports pid 100
    // while the claim names pid 200, the port and home settings belong to two daemons. A holder of
    // 0 means that no pid could be read.
    int holder = config::LockHolderPid(cfg->Dir);
    if (holder == running->pid) {
      out.push_back(info("home claim", "held by the daemon answering on this port"));
    } else {
      std::string who = holder ? fmt::format("pid {}", holder) : "no pid — this home has no readable claim on it";
      out.push_back(failed("home claim",
                           fmt::format("the daemon answering {} is pid {}, but this TELLVANE_HOME is claimed by {} — "
                                       "TELLVANE_HOME and TELLVANE_PORT point at different daemons; check which one "
                                       "you meant to set",
                                       addr, running->pid, who)));
    }
  } else {
    // Taking the claim is itself the test. It is released at once, so the check does not keep a
    // daemon from starting afterwards.
    auto lock = config::LockHome(cfg->Dir);
    if (!lock) {
      if (lock.error().as<config::HomeLockedError>()) {
        // Remembered for the database step, which must then restrict itself to a read-only look.
        // Other lock errors leave the flag false.
        held_elsewhere = true;
        out.push_back(failed("home claim", fmt::format("{} (nothing answers {}, so it is on a different port)",
                                                       lock.error(), addr)));
      } else {
        out.push_back(failed("home claim", lock.error().message()));
      }
    } else if (Error e = (*lock)->Release(); !e.ok()) {
      out.push_back(failed("home claim", e.message()));
    } else {
      out.push_back(pass("home claim", "free"));
    }
  }

  std::string db_path = cfg->Dir + "/tellvane.db";
  if (running) {
    out.push_back(info("database", "skipped — the running daemon holds it and is answering"));
  } else if (held_elsewhere) {
    // Another daemon works on it: look, never migrate or repair under it.
    if (Error e = quickCheckReadOnly(db_path); !e.ok())
      out.push_back(failed("database", e.message()));
    else
      out.push_back(pass("database", db_path + " (read-only quick check: another daemon holds it)"));
  } else {
    // Reached when no daemon answered and no other holder of the home was detected. Closing is
    // part of the test, so an error there also fails the check.
    auto st = store::Store::Open(db_path);
    if (!st)
      out.push_back(failed("database", st.error().message()));
    else if (Error e = (*st)->Close(); !e.ok())
      out.push_back(failed("database", e.message()));
    else
      out.push_back(pass("database", db_path));
  }
  return out;
}

Error runDoctor(const Ctx& ctx, std::ostream& out, bool json, const DoctorProbes& p) {
  std::vector<CheckResult> checks = runChecks(ctx, p);
  int failures = 0;
  // The comparison adds 1 for a failed check and 0 otherwise.
  for (const auto& c : checks) failures += c.status == "fail";
  if (json) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& c : checks) arr.push_back({{"name", c.name}, {"status", c.status}, {"detail", c.detail}});
    // An output error is returned ahead of the failure count, since the report itself did not get
    // through.
    if (Error e = printJSON(out, arr); !e.ok()) return e;
  } else {
    TabWriter tw = newTabWriter(out);
    for (const auto& c : checks) {
      const char* mark = c.status == "pass" ? "ok" : c.status == "fail" ? "FAIL" : "--";
      // Details can hold text from outside, such as paths, git's output or the daemon's version,
      // so control characters are escaped before printing.
      tw.print("[{}]\t{}\t{}\n", mark, escapeControls(c.name), escapeControls(c.detail));
    }
    if (Error e = tw.flush(); !e.ok()) return e;
  }
  // Decided after the report is written, so the user sees every check even when the command ends
  // in an error.
  if (failures > 0) return errorf("{} check(s) failed", failures);
  return Error();
}

std::unique_ptr<Command> newDoctorCmd() {
  auto cmd = std::make_unique<Command>("doctor", "Diagnose the environment tellvane depends on");
  cmd->addBool("json", "print JSON instead of a report");
  cmd->run = [](Invocation& inv) -> Error {
    return runDoctor(inv.ctx, inv.out, inv.boolValue("json"), realDoctorProbes());
  };
  return cmd;
}

}  // namespace tv::cli
