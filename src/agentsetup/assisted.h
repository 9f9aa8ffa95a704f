// Assisted setup: an already installed coding agent (the executor) is run
// once, headless, with an install or uninstall prompt; its event stream gives
// the progress and its final text, and the outcome is then judged by looking
// for the program (or checking the path the executor reported), never by the
// executor's word. A run that outlives its limit is cut with a tree kill;
// when the end of that tree cannot be confirmed the error says so through a
// ProcessError, so that no second process starts for the agent meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agentsetup/catalogue.h"
#include "agentsetup/events.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tv::agentsetup {

// An executor's argument list (without the program) for a prompt and a working folder.
using ArgvFn = std::function<std::vector<std::string>(const std::string& prompt, const std::string& dir)>;

// run --format json --dir <dir> <prompt>
std::vector<std::string> ExecutorArgv(const std::string& prompt, const std::string& dir);
// -p <prompt> --output-format stream-json --verbose --dangerously-skip-permissions
std::vector<std::string> ClaudeArgv(const std::string& prompt, const std::string& dir);
// exec --json --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox -C <dir> <prompt>
std::vector<std::string> CodexArgv(const std::string& prompt, const std::string& dir);

// A prepared, not yet started executor process for a prompt.
using CommandFn = std::function<Result<platform::SpawnSpec>(const Ctx&, const std::string& prompt)>;

// The process of `program` with `argv` (ExecutorArgv when empty) of the
// prompt and `dir`, working in `dir`, with exactly the environment `env`.
CommandFn ExecutorCommandFor(std::string program, ArgvFn argv, std::string dir, std::vector<std::string> env);

struct SetupRun {
  std::string text;
  Error err;
};

struct SetupInstall {
  std::string path;
  bool established = false;  // a path was found or verified, possibly with an error
  std::string output;        // the executor texts of every attempt
  Error err;
};

// The runner. Every field but Command may be left empty.
struct Setup {
  CommandFn Command;
  ScanFn Scan;        // empty: ScanEvents
  LookPathFunc Look;  // empty: install and uninstall skip the lookup
  ProgressFn Progress;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: 15 minutes
  bool WithPlan = false;
  // Ends the process tree of a pid; no error only when its end is confirmed.
  std::function<Error(pid_t)> Kill;

  SetupRun Run(const Ctx& ctx, const std::string& prompt) const;
  // At most two attempts: a second one only after an abnormal end that left no program.
  SetupInstall Install(const Ctx& ctx, const Entry& e) const;
  Error Uninstall(const Ctx& ctx, const Entry& e, const std::string& path) const;
};

// "cài <id> không xong: <cause>", then "; agent nói: " and the last 600
// characters of the output without its marker lines, when it has words.
Error installFailure(const std::string& id, const Error& cause, std::string_view output);

}  // namespace tv::agentsetup
