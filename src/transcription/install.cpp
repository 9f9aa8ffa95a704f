/*
 * Builds the recognition environment by running a fixed plan of child processes, and keeps the
 * state of the one install that may run. The system's Python creates the environment, whose own
 * interpreter then installs the packages and tries the imports. The first failure ends the install
 * and becomes its outcome.
 */
#include "transcription/install.h"

#include <filesystem>

#include "base/text.h"
#include "platform/process.h"

namespace tv::transcription {

Result<std::vector<InstallCommand>> InstallPlan(std::string_view home, std::string_view python) {
  if (trimSpace(home).empty() || trimSpace(python).empty())
    return fail(Error("local transcription requires TellVane home and Python"));
  const std::string venv = (std::filesystem::path(std::string(home)) / kVenvDirName).string();
  const std::string env_python = venvPython(home);
  return std::vector<InstallCommand>{
      {std::string(python), {"-m", "venv", "--system-site-packages", venv}},
      {env_python,
       {"-m", "pip", "install", "--disable-pip-version-check", "transformers==4.46.3", "tokenizers==0.20.3",
        "safetensors==0.4.5", "huggingface-hub==0.26.2"}},
      {env_python, {"-c", "import torch, transformers, tokenizers, safetensors, huggingface_hub"}},
  };
}

Result<std::string> systemPython(const PathLookup& lookup) {
  for (std::string_view name : {"python3", "python"})
    if (auto found = lookup ? lookup(name) : lookPathOnPath(name)) return *found;
  return fail(Error("không tìm thấy Python 3 để cài engine phiên âm"));
}

Error runTranscriptionCommand(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args) {
  auto [limited, stop] = withTimeout(ctx ? ctx : background(), kInstallCommandLimit);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // pip can be wordy: only the end of what it says is kept.
  std::string tail;
  auto keep = [&tail](std::string_view chunk) {
    tail.append(chunk);
    // Cut only past 8000 bytes, and then to the last 4000, so that small chunks do not each shift
    // the buffer: 7900 held plus a chunk of 600 makes 8500, of which the first 4500 go.
    if (tail.size() > 4 * kInstallOutputTail) tail.erase(0, tail.size() - 2 * kInstallOutputTail);
    return true;
  };
  ChildEnd end = runChildTree(limited, argv, platform::currentEnviron(), {keep, {}});
  stop();
  if (end.error.ok()) return Error();
  const std::string said(lastBytesAtRune(trimSpace(tail), kInstallOutputTail));
  // A child that said nothing, such as one that could not start, is described by its own error
  // instead.
  return Error::withCause("cài engine phiên âm: " + (said.empty() ? end.error.message() : said), end.error);
}

Error runTranscriptionInstall(const Ctx& ctx, std::string_view home, const PathLookup& lookup) {
  auto python = systemPython(lookup);
  if (!python) return python.error();
  auto plan = InstallPlan(home, *python);
  if (!plan) return plan.error();
  for (size_t i = 0; i < 2; ++i)
    if (Error e = runTranscriptionCommand(ctx, (*plan)[i].program, (*plan)[i].args); !e.ok()) return e;
  // Written between the plan's second and third commands, so the order of the entries in
  // InstallPlan matters here.
  if (auto script = MaterializeRunner(home); !script) return script.error();
  if (Error e = runTranscriptionCommand(ctx, (*plan)[2].program, (*plan)[2].args); !e.ok()) return e;
  // Commands that succeed are not enough: the model and ffmpeg are looked for as well, and nothing
  // above provides them.
  Discovery d = Discover(home, lookup);
  if (!d.ready) return Error(d.detail);
  return Error();
}

bool TranscriptionInstallState::begin() {
  std::lock_guard g(mu_);
  if (running_) return false;
  running_ = true;
  last_error_.clear();
  return true;
}

void TranscriptionInstallState::finish(const Error& outcome) {
  std::lock_guard g(mu_);
  running_ = false;
  // Success writes nothing, as begin has already cleared the previous failure.
  if (!outcome.ok()) last_error_ = outcome.message();
}

InstallSnapshot TranscriptionInstallState::snapshot() const {
  std::lock_guard g(mu_);
  return {running_, last_error_};
}

}  // namespace tv::transcription
