/*
 * Turns a voice id and a text into an audio file by running one of two command-line engines as a
 * child process. Speaker::Speak checks the id, then routes it: clones and built-ins marked local
 * go to the Python engine, the others to the network one. NewSpeaker must run first, since it
 * records which engines were found on disk. The install commands, the finders and the readiness
 * checks share the same path helpers, so they agree on which interpreter is meant. Failures come
 * back as an Error whose text is written for the user, and a default Error means success.
 */
#include "factory/voices.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "base/timefmt.h"
#include "factory/clones.h"
#include "platform/captured.h"
#include "platform/process.h"

namespace tv::factory {

namespace {

// Shared by AllVoices, which adds it, and cloneID, which strips it, so every id listed for a clone
// parses back to that clone.
constexpr std::string_view kClonePrefix = "clone:";
// 1 << 20 is 1048576, the output limit given to speech runs and acceptance checks alike.
constexpr std::size_t kEngineOutputLimit = 1u << 20;

// The list is built once, on the first call, and stays for the life of the process, so pointers to
// its elements remain valid. Network voices leave the description empty because that engine picks
// a voice by its id.
const std::vector<Voice>& builtinVoices() {
  static const std::vector<Voice> v = {
      {"vi-VN-HoaiMyNeural", "Nữ — Hoài My", std::string(kEngineEdge), ""},
      {"vi-VN-NamMinhNeural", "Nam — Nam Minh", std::string(kEngineEdge), ""},
      {"vi-female-young", "Nữ — trẻ (tại máy)", std::string(kEngineLocal), "female, young adult, moderate pitch"},
      {"vi-female-soft", "Nữ — cao, nhẹ (tại máy)", std::string(kEngineLocal), "female, high pitch"},
      {"vi-female-mid", "Nữ — trung niên (tại máy)", std::string(kEngineLocal), "female, middle-aged"},
      {"vi-male-young", "Nam — trẻ (tại máy)", std::string(kEngineLocal), "male, young adult"},
      {"vi-male-mid", "Nam — trung niên (tại máy)", std::string(kEngineLocal), "male, middle-aged"},
      {"vi-male-deep", "Nam — trầm (tại máy)", std::string(kEngineLocal), "male, low pitch"},
      {"vi-child", "Trẻ em (tại máy)", std::string(kEngineLocal), "child"},
  };
  return v;
}

// Returns a pointer into the static catalogue that the caller must not free, or null when no
// built-in has this id.
const Voice* builtinVoice(std::string_view id) {
  for (const Voice& v : builtinVoices())
    if (v.id == id) return &v;
  return nullptr;
}

// The clone id of "clone:<id>", or nullopt for any other voice (and for the
// prefix alone).
std::optional<std::string_view> cloneID(std::string_view voice) {
  if (voice.size() <= kClonePrefix.size() || voice.substr(0, kClonePrefix.size()) != kClonePrefix)
    return std::nullopt;
  // The result is a view into the caller's text, so that text must outlive it.
  return voice.substr(kClonePrefix.size());
}

double clampSpeed(double speed) {
  // Written as a negated test so that NaN also becomes 1, along with zero and negative speeds; NaN
  // would slip through `speed <= 0`. Positive values are then held to 0.5..2, so 0.2 gives 0.5 and
  // 3 gives 2.
  if (!(speed > 0)) speed = 1;
  if (speed < 0.5) speed = 0.5;
  if (speed > 2) speed = 2;
  return speed;
}

std::string joinPath(const std::string& a, std::string_view b) { return (std::filesystem::path(a) / b).string(); }

// Entries in NAME=value form, ready for environWith. They turn off symbolic links in the
// HuggingFace cache, the failure that symlinkPrivilegeHint explains, and keep progress bars out of
// the captured output.
const std::vector<std::string>& hfSettings() {
  static const std::vector<std::string> v = {"HF_HUB_DISABLE_SYMLINKS=1", "HF_HUB_DISABLE_SYMLINKS_WARNING=1",
                                             "HF_HUB_DISABLE_PROGRESS_BARS=1"};
  return v;
}

// `env` is the complete environment of the child, not a list of additions. Error output is merged
// into the normal output, which lets callers quote the engine's own words from a single buffer.
platform::CaptureResult runEngine(const Ctx& ctx, std::vector<std::string> argv, std::vector<std::string> env) {
  platform::CaptureSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.out_limit = kEngineOutputLimit;
  spec.merge_err = true;
  spec.kill_tree = true;
  return platform::runCaptured(ctx, spec);
}

}  // namespace

// With HF_HUB_DISABLE_SYMLINKS=0 inherited and =1 in `adds`, the inherited entry is dropped and
// the new one is appended at the end, so the child sees a single value for the name.
std::vector<std::string> environWith(const std::vector<std::string>& adds) {
  std::vector<std::string> out;
  for (std::string& e : platform::currentEnviron()) {
    // An entry without '=' counts as a name in full, as find then returns npos. This view points
    // into `e`, so `e` may be moved away only after the comparisons are done.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool replaced = false;
    for (const std::string& a : adds)
      if (std::string_view(a).substr(0, a.find('=')) == name) replaced = true;
    if (!replaced) out.push_back(std::move(e));
  }
  out.insert(out.end(), adds.begin(), adds.end());
  return out;
}

const std::string_view kOmniVoiceHomeHint =
    "Hoặc dùng bản OmniVoice đã dựng sẵn: đặt OMNIVOICE_HOME trỏ tới thư mục có .venv của nó, rồi mở lại "
    "TellVane. Cách này không tải gì thêm.";

std::vector<Voice> Voices() { return builtinVoices(); }

std::vector<Voice> AllVoices(const std::string& home) {
  std::vector<Voice> out = Voices();
  if (auto clones = ListClones(home))
    for (const Clone& c : *clones)
      out.push_back({std::string(kClonePrefix) + c.id, "🎙 " + c.name + " (giọng của bạn)", std::string(kEngineLocal), ""});
  return out;
}

// A clone id passes on its form alone; whether that clone is stored is found out later, by
// FindClone in Speaker::Speak.
bool ValidVoice(std::string_view id) { return cloneID(id).has_value() || builtinVoice(id) != nullptr; }

// An unknown id also yields false, the same answer as for a network voice, so callers that need to
// tell them apart must ask ValidVoice first.
bool VoiceNeedsLocalEngine(std::string_view id) {
  if (cloneID(id)) return true;
  const Voice* v = builtinVoice(id);
  return v != nullptr && v->engine == kEngineLocal;
}

std::string voiceLabel(std::string_view id) {
  if (auto c = cloneID(id)) return "giọng clone " + std::string(*c);
  if (const Voice* v = builtinVoice(id)) return trimmed(v->name);
  return std::string(id);
}

std::string ratePercent(double speed) {
  // Rounding matters because the subtraction is inexact: 1.13 - 1 times 100 comes out just under
  // 13, and truncation would give 12. After the clamp the result lies in -50..100.
  const long r = std::lround((clampSpeed(speed) - 1) * 100);
  if (r < 0) return std::to_string(r) + "%";
  // to_string writes a minus sign by itself but no plus, so the plus is added here for zero and
  // above.
  return "+" + std::to_string(r) + "%";
}

std::string localSpeedText(double speed) { return fmt::format("{:.2f}", clampSpeed(speed)); }

// Whatever is not a folder counts as a file. stat follows symbolic links, so a linked interpreter
// is found, while a link whose target is gone counts as missing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lastLines(std::string_view text, std::size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines = split(text, "\n");
  // The test avoids unsigned wrap-around: 3 lines with n = 4 start at 0 instead of at a huge
  // index. For "a\nb\nc\n" and n = 2, the trailing line feed is already gone, so this gives 1 and
  // the result is "b\nc".
  const std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- Network engine.

Result<std::string> FindTTS(const std::string& home, const LookPathFunc& lookPath) {
  // The copy in the daemon's own environment wins over one on the PATH.
  const std::string own = joinPath(home, "voice-env/bin/edge-tts");
  if (fileExists(own)) return own;
  // An empty std::function throws when called, so a caller without a PATH search may pass one and
  // gets the error below.
  if (lookPath)
    if (auto found = lookPath("edge-tts")) return *found;
  return fail(Error("chưa có engine giọng nói trên máy"));
}

// First of two steps: this creates the environment, and InstallTTSPipCommand then runs the
// interpreter inside it. localPython falls back to the same voice-env folder, so both engines can
// live in one environment.
std::vector<std::string> InstallTTSCommand(const std::string& home, std::string python) {
  if (python.empty()) python = "python3";
  return {python, "-m", "venv", joinPath(home, "voice-env")};
}

std::vector<std::string> InstallTTSPipCommand(const std::string& home) {
  return {joinPath(home, "voice-env/bin/python"), "-m", "pip", "install", "--disable-pip-version-check", "edge-tts"};
}

Error TTS::Speak(const Ctx& ctx, std::string_view text, std::string_view voice, double speed,
                 const std::string& out) const {
  const std::string clean = trimmed(text);
  if (clean.empty()) return Error("chưa có chữ để đọc");
  const Voice* v = builtinVoice(voice);
  // Local voices and clones are refused here, since their ids mean nothing to this engine.
  if (v == nullptr || v->engine != kEngineEdge)
    return Error(voiceLabel(voice) + " không chạy được bằng engine mạng");
  platform::CaptureResult r = runEngine(ctx,
                                        {Bin, "--voice", std::string(voice), "--text", clean, "--rate",
                                         ratePercent(speed), "--write-media", out},
                                        platform::currentEnviron());
  if (!r.error.ok()) {
    std::string said = trimmed(r.out.data);
    // The engine's own output is preferred as the explanation; the process error serves only when
    // it printed nothing.
    return Error("tổng hợp giọng hỏng: " + (said.empty() ? r.error.message() : said));
  }
  // A zero exit status is not taken as proof of audio, so the file itself is looked for as well.
  if (!fileExists(out)) return Error("engine chạy xong nhưng không tạo ra tệp tiếng — thường là mất mạng");
  return Error();
}

// ---- Local engine.

std::string omnivoiceHomePython() {
  const char* raw = std::getenv("OMNIVOICE_HOME");
  // getenv returns null for an unset variable, and a string cannot be built from null.
  const std::string dir = trimmed(raw ? raw : "");
  if (dir.empty()) return std::string();
  return joinPath(dir, ".venv/bin/python");
}

// Only picks the path and does not check that it exists; FindLocalTTS does that. The install
// commands need the path of an interpreter whether or not it is there yet.
std::string localPython(const std::string& home) {
  std::string p = omnivoiceHomePython();
  return p.empty() ? joinPath(home, "voice-env/bin/python") : p;
}

Result<std::string> FindLocalTTS(const std::string& home) {
  const std::string python = localPython(home);
  if (fileExists(python)) return python;
  const char* raw = std::getenv("OMNIVOICE_HOME");
  const std::string dir = trimmed(raw ? raw : "");
  // A set OMNIVOICE_HOME is binding: when it has no interpreter, the search ends here with a
  // message naming the folder and does not try voice-env.
  if (!dir.empty())
    return fail(Error("OMNIVOICE_HOME trỏ tới " + quote(dir) + " nhưng không thấy " + python +
                      " (quy ước: <home>/.venv)"));
  return fail(Error("chưa có môi trường Python cho engine tại máy"));
}

VenvCheck ttsVenvLooksEmpty(const std::string& python) {
  // From <env>/bin/python, the first parent is <env>/bin and the second is <env>.
  const std::filesystem::path env = std::filesystem::path(python).parent_path().parent_path();
  bool torch = false, omni = false;
  std::error_code ec;
  // With the error code, a missing lib folder gives an empty loop instead of an exception, and the
  // environment is then reported as having no packages.
  for (const auto& entry : std::filesystem::directory_iterator(env / "lib", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("python3.", 0) != 0) continue;
    const std::filesystem::path site = entry.path() / "site-packages";
    // Results accumulate, so a package found under one python3.* folder still counts after others
    // have been looked at.
    torch = torch || dirExists((site / "torch").string());
    omni = omni || dirExists((site / "omnivoice").string());
  }
  // omnivoice alone decides the answer; torch only selects the reason. `empty` is therefore also
  // true for an environment that holds torch but not omnivoice.
  if (omni) return {false, ""};
  if (torch) return {true, "đã cài torch nhưng chưa cài omnivoice (lượt cài dừng giữa chừng)"};
  return {true, "môi trường Python đã dựng nhưng chưa có gói nào (thiếu cả torch và omnivoice)"};
}

// A default Error means the packages are in place, so the caller must look elsewhere for the
// cause. Callers ask this after a failure, to replace a Python import error with advice on
// installing.
Error localEngineNotInstalledError(const std::string& python) {
  VenvCheck c = ttsVenvLooksEmpty(python);
  if (!c.empty) return Error();
  return Error("engine tại máy chưa cài xong: " + c.reason + ". " + std::string(kOmniVoiceHomeHint));
}

// Goes from the most basic cause to the vaguest: no interpreter, then missing packages, then a
// general sentence.
std::string LocalTTSNotReadyReason(const std::string& home) {
  auto python = FindLocalTTS(home);
  if (!python) return python.error().message();
  if (Error e = localEngineNotInstalledError(*python); !e.ok()) return e.message();
  return "engine tại máy chưa dùng được";
}

Error runVerify(const Ctx& ctx, std::chrono::nanoseconds timeout, const std::string& dir,
                std::optional<std::vector<std::string>> env, const std::string& exe,
                const std::vector<std::string>& args) {
  auto [limited, cancel] = withTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout));
  platform::CaptureSpec spec;
  spec.argv.push_back(exe);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Without a value the child inherits the daemon's environment; a given list replaces it
  // entirely.
  spec.env = env ? std::move(*env) : platform::currentEnviron();
  spec.dir = dir;
  spec.out_limit = kEngineOutputLimit;
  spec.merge_err = true;
  spec.kill_tree = true;
  spec.stream_grace = std::chrono::seconds(5);
  platform::CaptureResult r = platform::runCaptured(limited, spec);
  // Tells this function's own limit from a stop by the caller: the derived context has passed its
  // deadline while the parent is still live. It must be read before cancel(), which acts on that
  // same context.
  const bool timed_out = limited->err().is(ErrDeadlineExceeded) && !ctx->done();
  cancel();
  // Success is tested before the timeout, so a command that finished well just as the limit passed
  // still counts as good.
  if (r.error.ok()) return Error();
  if (timed_out) return Error("câu nghiệm thu treo quá " + goDuration(timeout) + " rồi bị cắt");
  std::string tail = lastLines(trimmed(r.out.data), 3);
  if (!tail.empty()) return Error(tail);
  return r.error;
}

// Really imports the modules, which catches packages that are present but fail to load. The folder
// check runs only after a failure, to give a clearer reason.
Error VerifyLocalTTS(const Ctx& ctx, const std::string& home) {
  auto python = FindLocalTTS(home);
  if (!python) return python.error();
  Error e = runVerify(ctx, std::chrono::seconds(180), "", environWith(hfSettings()), *python,
                      {"-c", "import omnivoice, soundfile, torch"});
  if (e.ok()) return Error();
  if (Error missing = localEngineNotInstalledError(*python); !missing.ok()) return missing;
  return wrap(e, "engine tại máy chưa dùng được");
}

// The order matters to ttsVenvLooksEmpty, which reads torch without omnivoice as an install that
// stopped halfway. Both commands use the interpreter from localPython, so they fill the
// environment that FindLocalTTS later finds.
std::vector<std::string> InstallLocalTTSCommand(const std::string& home) {
  const std::string p = localPython(home);
  const std::string f = "--timeout 120 --retries 10";
  return {p + " -m pip install " + f + " --index-url https://download.pytorch.org/whl/cpu torch",
          p + " -m pip install " + f + " omnivoice soundfile"};
}

std::string symlinkPrivilegeHint(std::string_view output) {
  // Both marks are required, as the digits 1314 alone could turn up in unrelated output.
  if (output.find("1314") == std::string_view::npos || output.find("symlink") == std::string_view::npos) return "";
  return "Windows chặn tạo symlink (WinError 1314) nên kho model của HuggingFace hỏng giữa chừng. Đã tắt symlink "
         "cho lượt sau; nếu vẫn lỗi thì xoá thư mục "
         "%USERPROFILE%\\.cache\\huggingface\\hub\\models--openai--whisper-large-v3-turbo rồi thử lại. Mẹo tránh "
         "hẳn: nhập LỜI THOẠI của đoạn mẫu khi thêm giọng — có lời thoại thì engine không cần tải model phiên âm.";
}

Error LocalTTS::Speak(const Ctx& ctx, std::string_view text, std::string_view instruct, const std::string& ref_audio,
                      std::string_view ref_text, double speed, const std::string& out) const {
  const std::string clean = trimmed(text);
  if (clean.empty()) return Error("chưa có chữ để đọc");
  // A voice needs a sample or a description. When both are given the sample wins and the
  // description is not passed on.
  if (ref_audio.empty() && trimSpace(instruct).empty()) return Error("giọng chưa có mẫu lẫn mô tả");
  std::vector<std::string> argv = {Python,     "-m",       "omnivoice.cli.infer", "--model",
                                   "k2-fsa/OmniVoice", "--text", clean,        "--output",
                                   out,        "--language", "Vietnamese",    "--speed",
                                   localSpeedText(speed)};
  if (!ref_audio.empty()) {
    argv.insert(argv.end(), {"--ref_audio", ref_audio});
    // The transcript is optional, but with it the engine has no need to load a transcription
    // model, as the hint in symlinkPrivilegeHint tells the user.
    if (!trimSpace(ref_text).empty()) argv.insert(argv.end(), {"--ref_text", std::string(ref_text)});
    // An empty string means the sample is accepted; a refusal ends the call before any process is
    // started.
    if (std::string refused = RefAudioTooLong(ref_audio); !refused.empty()) return Error(refused);
  } else {
    argv.insert(argv.end(), {"--instruct", std::string(instruct)});
  }
  platform::CaptureResult r = runEngine(ctx, std::move(argv), environWith(hfSettings()));
  if (!r.error.ok()) {
    const std::string said = trimmed(r.out.data);
    // The most specific diagnosis comes first: the symbolic-link failure, then missing packages,
    // and at last the final 4 lines of the output.
    if (std::string hint = symlinkPrivilegeHint(said); !hint.empty()) return Error("engine tại máy hỏng: " + hint);
    if (Error missing = localEngineNotInstalledError(Python); !missing.ok()) return missing;
    return Error("engine tại máy hỏng (" + r.error.message() + "): " + lastLines(said, 4));
  }
  if (!fileExists(out)) return Error("engine chạy xong nhưng không tạo ra tệp tiếng");
  return Error();
}

// ---- Dispatcher.

Speaker NewSpeaker(const std::string& home, const LookPathFunc& lookPath) {
  // Takes a snapshot: an engine installed later is seen only by a new Speaker. A failed lookup
  // leaves its engine unset and drops the reason, so Speak reports a general message instead.
  Speaker s;
  s.DataDir = home;
  if (auto bin = FindTTS(home, lookPath)) s.Edge = TTS{*bin};
  if (auto python = FindLocalTTS(home)) s.Local = LocalTTS{*python};
  return s;
}

Error Speaker::Speak(const Ctx& ctx, std::string_view text, double speed, std::string_view voice,
                     const std::string& out) const {
  // Must come before the routing, which would send an unknown id to the network engine.
  if (!ValidVoice(voice)) return Error("giọng không hợp lệ: " + std::string(voice));
  if (VoiceNeedsLocalEngine(voice)) {
    if (!Local) return Error(voiceLabel(voice) + " cần engine tại máy, mà máy này chưa cài");
    if (auto id = cloneID(voice)) {
      auto clone = FindClone(DataDir, *id);
      if (!clone) return clone.error();
      const std::string sample = CloneSamplePath(DataDir, *id);
      // The clone's record and its audio file are separate, so a record may be found while its
      // sample is gone.
      if (!fileExists(sample)) return Error("giọng " + quote(clone->name) + " mất tệp mẫu");
      return Local->Speak(ctx, text, "", sample, clone->ref_text, speed, out);
    }
    // The pointer cannot be null here: the voice needs the local engine and is not a clone, so it
    // was found among the built-ins.
    return Local->Speak(ctx, text, builtinVoice(voice)->instruct, "", "", speed, out);
  }
  if (!Edge) return Error("chưa có engine giọng nói trên máy");
  return Edge->Speak(ctx, text, voice, speed, out);
}

// Uses the same test as Speaker::Speak, so the extension fits the engine as long as both are given
// the same voice.
std::string SpeakOutputName(const std::string& dir, std::string_view voice) {
  return joinPath(dir, VoiceNeedsLocalEngine(voice) ? "giong.wav" : "giong.mp3");
}

}  // namespace tv::factory
