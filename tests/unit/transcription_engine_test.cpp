// The local speech engine around stand-ins: readiness over a test cache
// folder, the install plan, the runner against small shell interpreters, and
// the runner script's own checks under the system's Python.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "platform/process.h"
#include "support/assert_ok.h"
#include "support/fake_agent.h"
#include "support/proc_helpers.h"
#include "support/temp_dir.h"
#include "transcription/engine.h"
#include "transcription/install.h"

namespace tv::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A snapshot folder of the model under `hub` with the given files.
void makeSnapshot(const std::string& hub, const std::string& name, bool config, bool weights) {
  // The two flags let a caller leave out either file, so a snapshot can exist as a folder and
  // still be incomplete. The contents are placeholders: the Readiness test reports a snapshot
  // holding "{}" and "stub" as ready, so only the presence of the files counts there.
  const std::string dir = hub + "/" + std::string(kModelCacheName) + "/snapshots/" + name;
  fs::create_directories(dir);
  if (config) test::writeFile(dir + "/config.json", "{}");
  if (weights) test::writeFile(dir + "/model.safetensors", "stub");
}

// A home whose environment interpreter exists.
void makeVenv(const std::string& home) {
  // The folder here and the path from venvPython must agree; the Readiness test pins the
  // interpreter to asr-env/bin/python under the home.
  fs::create_directories(home + "/asr-env/bin");
  test::writeScript(venvPython(home), "exit 0\n");
}

// A program lookup that knows only ffmpeg; an empty path plays a machine without it. The lambda
// keeps its own copy of the string because it outlives the parameter.
PathLookup finds(std::string ffmpeg) {
  return [ffmpeg](std::string_view name) -> std::optional<std::string> {
    if (name == "ffmpeg" && !ffmpeg.empty()) return ffmpeg;
    return std::nullopt;
  };
}

// Each case that is not ready lacks exactly one thing (the environment, ffmpeg or a complete
// model), so its detail text can only come from that one check.
TEST(TranscriptionDiscover, Readiness) {
  test::TempDir tmp;
  const std::string home = tmp.join("home"), hub = tmp.join("hub"), hf_home = tmp.join("hf");
  fs::create_directories(home);
  // HF_HOME names the parent of the hub folder while HF_HUB_CACHE names the hub itself, hence the
  // extra "/hub" here and not below.
  makeSnapshot(hf_home + "/hub", "aaa", true, true);
  makeSnapshot(hub, "bbb", true, true);
  makeSnapshot(hub, "ccc", true, false);  // sorts last, lacks the weights
  fs::create_directories(tmp.join("empty"));

  struct Case {
    const char* what;
    bool venv;
    std::string ffmpeg;
    std::vector<std::string> env;
    bool ready;
    std::string detail;
    std::string model;
  } cases[] = {
      {"no environment", false, "/usr/bin/ffmpeg", {"HF_HUB_CACHE=" + hub}, false,
       std::string(kDetailNotInstalled), ""},
      {"no ffmpeg", true, "", {"HF_HUB_CACHE=" + hub}, false, std::string(kDetailNoFFmpeg), ""},
      {"the complete snapshot of two", true, "/usr/bin/ffmpeg", {"HF_HUB_CACHE=" + hub}, true,
       std::string(kDetailReady), hub + "/" + std::string(kModelCacheName) + "/snapshots/bbb"},
      {"blank HF_HUB_CACHE falls to HF_HOME", true, "/usr/bin/ffmpeg", {"HF_HUB_CACHE=  ", "HF_HOME=" + hf_home},
       true, std::string(kDetailReady), hf_home + "/hub/" + std::string(kModelCacheName) + "/snapshots/aaa"},
      {"the user's cache", true, "/usr/bin/ffmpeg", {"HOME=" + tmp.join("empty")}, false,
       std::string(kDetailNoModel), ""},
      {"no complete snapshot", true, "/usr/bin/ffmpeg", {"HF_HUB_CACHE=" + tmp.join("empty")}, false,
       std::string(kDetailNoModel), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one home, so the environment left by the case before has to go first;
    // otherwise a case with venv false would pass or fail depending on its place in the table.
    fs::remove_all(home + "/asr-env");
    if (c.venv) makeVenv(home);
    // The variables are handed in as KEY=value strings, so a case picks its cache without touching
    // the test process's own environment.
    Discovery d = Discover(home, finds(c.ffmpeg), c.env);
    EXPECT_EQ(d.ready, c.ready);
    EXPECT_EQ(d.detail, c.detail);
    EXPECT_EQ(d.model_dir, c.model);
    // These two paths follow from the home alone and are filled in even when the engine is not
    // ready.
    EXPECT_EQ(d.python, home + "/asr-env/bin/python");
    EXPECT_EQ(d.venv_dir, home + "/asr-env");
    // Without an environment the ffmpeg field stays empty although the lookup would have found
    // /usr/bin/ffmpeg: discovery gives up at the missing interpreter before it reports any tool.
    EXPECT_EQ(d.ffmpeg, c.venv ? c.ffmpeg : "");
  }
  // With neither HF_HUB_CACHE nor HF_HOME given, the folder is built from HOME.
  EXPECT_EQ(hubCacheDir({"HOME=/h"}), "/h/.cache/huggingface/hub");
}

TEST(TranscriptionInstallPlan, CommandsAndBlanks) {
  auto plan = InstallPlan("/h", "/usr/bin/python3");
  ASSERT_OK(plan);
  // The order matters: the given Python creates the environment, and the environment's own
  // interpreter runs the rest. The last command imports torch, which the pip list does not name;
  // --system-site-packages is what lets the environment see a copy installed for the system.
  std::vector<InstallCommand> want{
      {"/usr/bin/python3", {"-m", "venv", "--system-site-packages", "/h/asr-env"}},
      {"/h/asr-env/bin/python",
       {"-m", "pip", "install", "--disable-pip-version-check", "transformers==4.46.3", "tokenizers==0.20.3",
        "safetensors==0.4.5", "huggingface-hub==0.26.2"}},
      {"/h/asr-env/bin/python", {"-c", "import torch, transformers, tokenizers, safetensors, huggingface_hub"}},
  };
  EXPECT_EQ(*plan, want);
  // A value of white space alone counts as missing, for either argument, and both give the same
  // message.
  for (auto [home, python] : {std::pair{" ", "/usr/bin/python3"}, std::pair{"/h", "\t"}}) {
    auto bad = InstallPlan(home, python);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "local transcription requires TellVane home and Python");
  }
}

TEST(TranscriptionInstallPlan, SystemPythonAndCommandFailures) {
  auto none = systemPython([](std::string_view) { return std::nullopt; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "không tìm thấy Python 3 để cài engine phiên âm");
  // This lookup answers only to the plain name, so the result shows that "python" is tried too and
  // that its path comes back unchanged.
  auto second = systemPython([](std::string_view n) -> std::optional<std::string> {
    if (n == "python") return "/x/python";
    return std::nullopt;
  });
  ASSERT_OK(second);
  EXPECT_EQ(*second, "/x/python");

  test::TempDir tmp;
  const std::string tool = tmp.join("tool");
  // 3000 bytes of noise, then the last words and trailing blanks: the error
  // keeps the last 2000 bytes after trimming.
  test::writeScript(tool, "head -c 3000 /dev/zero | tr '\\0' 'a'; echo ' no module named torch' >&2; "
                          "printf '  \\n\\n'; exit 4\n");
  Error e = runTranscriptionCommand(background(), tool, {});
  ASSERT_FALSE(e.ok());
  const std::string m = e.message();
  ASSERT_TRUE(m.starts_with("cài engine phiên âm: ")) << m;
  std::string tail = m.substr(std::string("cài engine phiên âm: ").size());
  // The trimmed output is 3000 letters plus the 22 bytes of " no module named torch", 3022 in all,
  // so the tail is 1978 letters and those words. The letters went to standard output and the words
  // to standard error, so both streams end up in one text in the order written.
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_TRUE(tail.ends_with("aaa no module named torch")) << tail;

  // A silent failure has no output to quote, so the message falls back to the exit status.
  test::writeScript(tool, "exit 3\n");
  EXPECT_EQ(runTranscriptionCommand(background(), tool, {}).message(), "cài engine phiên âm: exit status 3");
  EXPECT_OK(runTranscriptionCommand(background(), "/bin/true", {}));
}

// A runner whose interpreter is a shell script with `body`.
Runner standIn(const test::TempDir& tmp, const std::string& body, std::chrono::milliseconds limit = 0ms) {
  // Every call rewrites the same interpreter file, so a runner has to be used before the next one
  // is made. The blanks around the path check that NewRunner strips them; the padded path names no
  // file.
  test::writeScript(tmp.join("interp"), body);
  return NewRunner(" " + tmp.join("interp") + " ", tmp.join("model"), limit);
}

TEST(TranscriptionRunner, AnswersAndFailures) {
  test::TempDir tmp;
  // A raw string, so the shell's printf and not the compiler turns \n into a newline. The blanks
  // around the text are there to be trimmed from the answer, and a duration of 0 is the lowest
  // valid one.
  const std::string ok_line = R"(printf '{"text":"  xin chào  ","language":"vi","duration_ms":0}\n')";
  struct Case {
    const char* what;
    std::string body;
    // Otherwise the start of the expected message, not the whole of it.
    std::string error;  // "" : success
  } cases[] = {
      {"duration 0", ok_line + "\n", ""},
      {"negative duration", R"(echo '{"text":"a","duration_ms":-1}')", "invalid transcription result: negative duration"},
      {"empty text", R"(echo '{"text":"   ","duration_ms":5}')", "invalid transcription result: empty text"},
      {"a line beside the JSON", "echo loading model; " + ok_line, "invalid transcription result: "},
      {"two JSON values", ok_line + "; " + ok_line, "invalid transcription result: "},
      {"failure with standard error", "echo 'CUDA not found' >&2; echo partial; exit 1",
       "local transcription runner failed: CUDA not found"},
      {"65536 bytes of standard error", "head -c 65536 /dev/zero >&2; exit 1", "local transcription runner failed: "},
      {"65537 bytes of standard error", "head -c 65537 /dev/zero >&2; exit 0", "transcription runner output exceeds limit"},
      {"65537 bytes of standard output", "head -c 65537 /dev/zero; exit 0", "transcription runner output exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Neither the audio file nor the model folder exists, and the success case still passes: the
    // runner hands the paths on without checking them. In the table, 65536 bytes on a stream are
    // still accepted and one more is an error of its own, even when the interpreter exits with 0.
    auto r = standIn(tmp, c.body).Transcribe(background(), tmp.join("a.webm"));
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->text, "xin chào");
      EXPECT_EQ(r->language, "vi");
      EXPECT_EQ(r->duration_ms, 0);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // The two cases with stray text around the JSON expect only the prefix, so this makes sure
    // that some reason follows it.
    if (c.error == "invalid transcription result: ") {
      EXPECT_GT(r.error().message().size(), c.error.size());
    }
  }
  // Exactly 65536 bytes of output are read whole: a valid answer padded
  // with trailing blanks to the limit.
  const std::string answer = R"({"text":"đủ","language":"vi","duration_ms":12})";
  // size() counts bytes, as the limit does: "đủ" is two letters but five bytes. The blanks fill
  // what the answer leaves of 65536, so the last byte read is exactly at the limit.
  auto full = standIn(tmp, "printf '%s' '" + answer + "'; head -c " + std::to_string(65536 - answer.size()) +
                               " /dev/zero | tr '\\0' ' '\n")
                  .Transcribe(background(), "a");
  ASSERT_OK(full);
  EXPECT_EQ(full->text, "đủ");
  EXPECT_EQ(full->duration_ms, 12);
}

TEST(TranscriptionRunner, CommandLineLimitAndMissingInterpreter) {
  test::TempDir tmp;
  // The interpreter sees the leading script, then the fixed command line.
  test::writeScript(tmp.join("interp"), "printf '%s\\n' \"$@\" > " + tmp.join("args") +
                                            R"(; echo '{"text":"x","duration_ms":1}')" "\n");
  // The padded script and model paths must reach the command line without their blanks, and a
  // limit below zero must give way to the default.
  Runner r = NewPythonRunner(tmp.join("interp"), " /s/run.py ", " /m ", -5ms);
  EXPECT_EQ(r.limit, std::chrono::milliseconds(kRecognitionLimit));
  ASSERT_OK(r.Transcribe(background(), "/a/b.webm"));
  EXPECT_EQ(test::readFile(tmp.join("args")),
            "/s/run.py\n--audio\n/a/b.webm\n--model-dir\n/m\n--language\nvi\n--task\ntranscribe\n");
  // NewRunner starts with no leading arguments; NewPythonRunner is the one that puts the script in
  // front of the fixed options.
  EXPECT_TRUE(NewRunner(tmp.join("interp"), "/m", 0ms).args.empty());

  // A short limit ends a runner that hangs, its children with it.
  const auto start = std::chrono::steady_clock::now();
  auto slow = standIn(tmp, "sleep 60 & sleep 60\n", 300ms).Transcribe(background(), "a");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "local transcription timed out: context deadline exceeded");
  // Both sleeps last 60 seconds, and the one in the background inherits the output pipes. A runner
  // that ended only the shell and then waited for the pipes to close would overrun this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // An interpreter that cannot be started fails with the same prefix as one that exits with an
  // error, again followed by a reason.
  auto missing = NewRunner(tmp.join("no-such-python"), "/m", 0ms).Transcribe(background(), "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("local transcription runner failed: ")) << missing.error().message();
  EXPECT_GT(missing.error().message().size(), std::string("local transcription runner failed: ").size());

  // Either value blank is enough; the message is the one for a missing configuration, not for a
  // failed start.
  for (auto [python, model] : {std::pair{"", "/m"}, std::pair{"/p", "  "}}) {
    auto unset = NewRunner(python, model, 0ms).Transcribe(background(), "a");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "local transcription runner is not configured");
  }
}

TEST(TranscriptionRunnerScript, ChecksUnderTheSystemPython) {
  test::TempDir tmp;
  const std::string home = tmp.join("home");
  // The home folder has not been created at this point, so writing the script has to make the
  // folders on its way.
  auto script = MaterializeRunner(home);
  ASSERT_OK(script);
  EXPECT_EQ(*script, RunnerScriptPath(home));
  struct stat st {};
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  // The exact mode is compared: the script is readable and writable by its owner alone, and its
  // folder is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home + "/asr-env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = test::readFile(*script);
  EXPECT_TRUE(text.starts_with("#!/usr/bin/env python3\n"));
  // A carriage return at the end of the first line would become part of the interpreter's name,
  // and running the script directly would fail.
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const std::string model = tmp.join("model"), audio = tmp.join("a.webm");
  fs::create_directories(model);
  test::writeFile(audio, "audio");
  // Runs the script with nothing but PATH in its environment, drops standard output, and returns
  // the exit code with the trimmed standard error. The exit code is taken from the error only when
  // there is one; a clean end counts as 0.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", *script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string err;
    ChildEnd end = runChildTree(background(), argv, {"PATH=/usr/bin:/bin"},
                                {[](std::string_view) { return true; }, [&err](std::string_view c) {
                                   err.append(c);
                                   return true;
                                 }});
    return std::pair{end.error.ok() ? 0 : platform::exitCode(end.error), trimmed(err)};
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int64_t code;
    std::string err;  // a part of standard error
  } cases[] = {
      {"no audio file", {"--audio", tmp.join("none.webm"), "--model-dir", model}, 2, "audio file does not exist"},
      {"no model config", {"--audio", audio, "--model-dir", model}, 2, "cached Whisper model is incomplete"},
      {"another task", {"--audio", audio, "--model-dir", model, "--task", "translate"}, 2, "invalid choice"},
      {"no model folder named", {"--audio", audio}, 2, "--model-dir"},
  };
  // The model folder must stay empty during this loop: the second case relies on the missing
  // config.json, which is written only afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [code, err] = run(c.args);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
  // Past its checks it needs transformers, which this Python lacks: a
  // failure of the recognition step is exit code 1 with its message.
  test::writeFile(model + "/config.json", "{}");
  // The folder now holds a config.json and no weights, which already gets the script past the
  // checks that end with code 2. Callers can tell the two apart: 2 for input refused up front, 1
  // for a failed recognition.
  auto [code, err] = run({"--audio", audio, "--model-dir", model});
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace tv::transcription
