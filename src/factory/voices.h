// The factory's voices and its two speech engines: the network engine
// (`edge-tts`, MP3) and the local one (OmniVoice in a Python virtual
// environment, WAV, able to imitate a stored voice clone). Everything takes
// the daemon's home folder and keeps no state between calls. Engines and
// checks run as children whose tree dies with the context they are given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::factory {

// "edge" (network engine) or "local".
using VoiceEngine = std::string;
inline constexpr std::string_view kEngineEdge = "edge";
inline constexpr std::string_view kEngineLocal = "local";

struct Voice {
  std::string id;
  std::string name;
  VoiceEngine engine;
  std::string instruct;  // not on the wire: the local engine's description of a built-in voice
};

// An executable name to its full path (a PATH search).
using LookPathFunc = std::function<Result<std::string>(const std::string&)>;

// The nine built-in voices, in catalogue order.
std::vector<Voice> Voices();
// The built-ins, then one "clone:<id>" voice per stored clone, newest first;
// a clone listing that fails leaves the built-ins alone.
std::vector<Voice> AllVoices(const std::string& home);
bool ValidVoice(std::string_view id);
bool VoiceNeedsLocalEngine(std::string_view id);
std::string voiceLabel(std::string_view id);

// The rate argument of the network engine ("+0%", "-50%", "+13%").
std::string ratePercent(double speed);
// The local engine's speed text ("1.00", "0.50").
std::string localSpeedText(double speed);

// ---- Network engine.
struct TTS {
  std::string Bin;
  Error Speak(const Ctx& ctx, std::string_view text, std::string_view voice, double speed,
              const std::string& out) const;
};
Result<std::string> FindTTS(const std::string& home, const LookPathFunc& lookPath);
std::vector<std::string> InstallTTSCommand(const std::string& home, std::string python);
std::vector<std::string> InstallTTSPipCommand(const std::string& home);

// ---- Local engine.
struct LocalTTS {
  std::string Python;
  Error Speak(const Ctx& ctx, std::string_view text, std::string_view instruct, const std::string& ref_audio,
              std::string_view ref_text, double speed, const std::string& out) const;
};
// {OMNIVOICE_HOME}/.venv/bin/python, or "" when the variable is unset or blank.
std::string omnivoiceHomePython();
std::string localPython(const std::string& home);
Result<std::string> FindLocalTTS(const std::string& home);
struct VenvCheck {
  bool empty = false;
  std::string reason;
};
// Looks for torch and omnivoice in lib/python3.*/site-packages of the
// interpreter's environment (two folders above it).
VenvCheck ttsVenvLooksEmpty(const std::string& python);
Error localEngineNotInstalledError(const std::string& python);
std::string LocalTTSNotReadyReason(const std::string& home);
Error VerifyLocalTTS(const Ctx& ctx, const std::string& home);
std::vector<std::string> InstallLocalTTSCommand(const std::string& home);
// A hint for the model cache's symbolic-link failure (WinError 1314); "" here
// unless the output names it.
std::string symlinkPrivilegeHint(std::string_view output);
// The hint of the status report and of an unfinished local install.
extern const std::string_view kOmniVoiceHomeHint;

// An acceptance command under a time limit: output and errors together, the
// tree killed at the limit, its streams given 5 more seconds.
Error runVerify(const Ctx& ctx, std::chrono::nanoseconds timeout, const std::string& dir,
                std::optional<std::vector<std::string>> env, const std::string& exe,
                const std::vector<std::string>& args);

// The daemon's environment with `adds` replacing entries of the same names.
std::vector<std::string> environWith(const std::vector<std::string>& adds);

bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
// The last n lines of a text (trailing line feeds dropped first).
std::string lastLines(std::string_view text, std::size_t n);

// ---- Dispatcher.
struct Speaker {
  std::string DataDir;
  std::optional<TTS> Edge;
  std::optional<LocalTTS> Local;
  Error Speak(const Ctx& ctx, std::string_view text, double speed, std::string_view voice,
              const std::string& out) const;
};
Speaker NewSpeaker(const std::string& home, const LookPathFunc& lookPath);
// dir/giong.wav for a local-engine voice, else dir/giong.mp3.
std::string SpeakOutputName(const std::string& dir, std::string_view voice);

}  // namespace tv::factory
