// The local speech-recognition engine: a private Python environment under
// the home folder (`asr-env`) that sees the system's packages, the Whisper
// model whisper-large-v3-turbo already in the Hugging Face cache (never
// downloaded here), and the runner script that recognises one audio file
// and answers with one line of JSON. Every child runs as a process tree with
// bounded output and dies with its context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::transcription {

inline constexpr std::string_view kVenvDirName = "asr-env";
inline constexpr std::string_view kRunnerScriptName = "tellvane-transcribe.py";
inline constexpr std::string_view kModelCacheName = "models--openai--whisper-large-v3-turbo";

// The runner's limits: each of its two streams, and one recognition.
inline constexpr std::size_t kRunnerOutputLimit = 65536;
inline constexpr std::chrono::seconds kRecognitionLimit{300};

// The operator's sentences of a readiness check.
inline constexpr std::string_view kDetailNotInstalled = "Chưa cài engine phiên âm cục bộ.";
inline constexpr std::string_view kDetailNoFFmpeg = "Không tìm thấy ffmpeg để đọc audio ghi từ trình duyệt.";
inline constexpr std::string_view kDetailNoModel = "Không tìm thấy model Whisper đã cache cục bộ.";
inline constexpr std::string_view kDetailReady = "Sẵn sàng phiên âm cục bộ.";

// "transcription runner output exceeds limit"
extern const Error ErrRunnerOutputLimit;

// ---- Layout

// {home}/asr-env/bin/python: the environment's interpreter.
std::string venvPython(std::string_view home);
// {home}/asr-env/tellvane-transcribe.py
std::string RunnerScriptPath(std::string_view home);
// The runner script's text, as it is written.
std::string_view runnerScriptText();
// Writes the runner script (0600, its folder 0700); its path.
Result<std::string> MaterializeRunner(std::string_view home);

// ---- Readiness

// A program's path found on the PATH, or nothing.
using PathLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The daemon's own PATH lookup.
std::optional<std::string> lookPathOnPath(std::string_view name);

struct Discovery {
  bool ready = false;
  std::string python;     // the environment's interpreter
  std::string venv_dir;   // the environment folder
  std::string model_dir;  // the chosen snapshot folder; "" until found
  std::string ffmpeg;     // "" until found
  std::string detail;     // a sentence for the operator
};

// The Hugging Face hub folder of an environment (NAME=value entries):
// HF_HUB_CACHE when not blank, else HF_HOME/hub when not blank, else
// ~/.cache/huggingface/hub (HOME, else the user's home in the user table);
// "" when no home is known.
std::string hubCacheDir(const std::vector<std::string>& env);

// The engine's readiness, read afresh from the disk and the PATH. `lookup`
// empty: the daemon's PATH; `env` absent: the daemon's environment.
Discovery Discover(std::string_view home, const PathLookup& lookup = {},
                   const std::optional<std::vector<std::string>>& env = std::nullopt);

// ---- The runner

// The runner's answer.
struct RunnerResult {
  std::string text;
  std::string language;
  int64_t duration_ms = 0;
};

struct Runner {
  std::string python;             // trimmed
  std::vector<std::string> args;  // leading arguments (the script)
  std::string model_dir;          // trimmed
  std::chrono::milliseconds limit{kRecognitionLimit};

  // Recognises one audio file (Vietnamese, task "transcribe").
  Result<RunnerResult> Transcribe(const Ctx& ctx, const std::string& audio) const;
};

// A zero or negative limit is the 300-second default.
Runner NewRunner(std::string_view python, std::string_view model_dir, std::chrono::milliseconds limit);
Runner NewPythonRunner(std::string_view python, std::string_view script, std::string_view model_dir,
                       std::chrono::milliseconds limit);

// The whole standard output of a run read as the one JSON answer.
Result<RunnerResult> parseRunnerResult(std::string_view out);

// ---- Children

// What a child's streams are given: each sink returns false to refuse a
// chunk, which kills the tree. Without `err` standard error joins `out`.
struct ChildSinks {
  std::function<bool(std::string_view)> out;
  std::function<bool(std::string_view)> err;
};

struct ChildEnd {
  // Empty for exit status 0; else the start failure, the context's error
  // when it ended first, or the exit error.
  Error error;
  bool refused = false;  // a sink refused output
};

// Runs `argv` (argv[0] looked up on the PATH of `env`) as a process tree
// with standard input on /dev/null, killed when `ctx` ends or a sink
// refuses; what is left of the tree once the root has exited is killed too.
ChildEnd runChildTree(const Ctx& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const ChildSinks& sinks);

}  // namespace tv::transcription
