// Agent profiles: how one outside agent program is started and driven (its
// argument lists, conversation-id shape, terminal size, typing delays, idle
// threshold, turn limit, screen patterns and environment rules). Profiles are
// plain values; the compiled patterns they point at are shared and immutable,
// so any thread may use a profile without a lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace tv::agent {

using Pattern = std::shared_ptr<const re2::RE2>;
using Millis = std::chrono::milliseconds;

// Compiles an RE2 pattern once; the pattern texts of this module are fixed,
// so a failure is a programming error and aborts.
Pattern compilePattern(std::string_view text);
// True when `p` matches anywhere in `text` (p must not be null).
bool matches(const Pattern& p, std::string_view text);

// A screen the agent shows before its first prompt that waits for a person's
// choice (folder trust, a permission-mode warning): any keystroke typed into
// it would choose for them.
struct StartupDialog {
  std::string title;  // the dialog's own words, named in a refusal
  std::vector<Pattern> patterns;  // all of them match its screen
  bool folderTrust = false;  // the folder trust question (warned of in the log)
  std::string choice;  // the answer that lets the agent go on
  std::string exitChoice;  // the answer that ends the agent (it prints nothing more)
};

// How the agent's input box reads on its rendered screen (agent/input_box.h):
// a row that begins with one of `signs`, right under a rule of box drawing
// ("────") that frames the box. What follows the sign, and the rows under it
// down to the box's lower rule, is what has been typed there and not sent;
// an empty box shows nothing there, or one of `placeholders`. No signs: the
// profile cannot read its input box, and prompts are typed without asking.
struct InputBox {
  std::vector<std::string> signs;
  std::vector<std::string> placeholders;
  bool readable() const { return !signs.empty(); }
};

// The marks the built-in agent prints after each answer it tried to give,
// the "command finished" sequence of terminal shell integration (OSC 133 D)
// with its exit status: 0 answered, 1 could not answer. A terminal draws
// nothing for them.
inline constexpr std::string_view kAnsweredMark = "\x1b]133;D;0\x07";
inline constexpr std::string_view kNotAnsweredMark = "\x1b]133;D;1\x07";

struct Profile {
  std::string Name;
  std::string Binary;
  std::vector<std::string> Args;
  std::vector<std::string> HeadlessArgs;
  std::vector<std::string> HeadlessWriteArgs;
  std::vector<std::string> HeadlessConfinedArgs;
  std::vector<std::string> ResumeArgs;
  Pattern SessionIDShape;  // null: the UUID shape
  bool BracketedPaste = false;
  int Cols = 0;
  int Rows = 0;
  Millis SubmitDelay{0};
  Millis IdleThreshold{0};
  Millis MaxTurn{0};  // zero or less: no limit in AwaitDone
  std::vector<Pattern> PromptPatterns;
  // The agent reports its state in marks of its own, ESC ] 7501 ;
  // state=STATE:app=APP ended by ST or BEL, under this APP name ("working",
  // then "done", "error" or "blocked:…" at the end of a turn). Empty: it
  // does not, and its turns are read from the screen alone.
  std::string StateMarkApp;
  // The sign that leads the line in which the agent says its turn failed.
  Pattern TurnErrorLine;
  // Typed once before the first prompt to learn that the agent takes input,
  // and ReadyPattern its answer; not where the agent has marked its state
  // (StateMarkApp) by then.
  std::string ReadyProbe;
  Pattern ReadyPattern;
  // Keys typed once the probe has been answered, to empty the agent's input
  // line: an agent that keeps a command it does not know there for the
  // person to mend would take the first prompt in front of it.
  std::string ReadyProbeClear;
  // The screen that takes input, as the agent draws it once it has started
  // (its prompt box, its input hints): the start-up counts as settled when it
  // shows. Null: the start-up is settled by quiet alone.
  Pattern ReadyScreenPattern;
  int PasteAckMinBytes = 0;
  Pattern PasteAckPattern;
  std::vector<std::string> EnvStrip;
  bool StopHook = false;
  std::vector<std::string> SkipPermissionArgs;
  std::vector<Pattern> CredentialFailurePatterns;
  // The screen while the agent retries a credential the model service
  // refused (every pattern matches it): a verdict that is not its last
  // word, since a later try may be answered. Empty: it shows none.
  std::vector<Pattern> CredentialRetryPatterns;
  // Lines of an ended agent's screen that say why it ended (its cause, where
  // notes and links follow it); the last such line is the session's exit note.
  std::vector<Pattern> ExitCausePatterns;
  // The dialogs the agent may show before its first prompt; the screen that
  // takes input (ReadyScreenPattern), shown after one, says it was answered.
  std::vector<StartupDialog> StartupDialogs;
  std::vector<std::string> LogoutArgs;
  // Where the agent keeps what is typed before Enter.
  InputBox Input;
  // The raw marks the agent prints after an answer and after an answer it
  // could not give (empty: it marks neither).
  std::string AnsweredMark;
  std::string NotAnsweredMark;
  std::string SystemPromptArg;
  std::string DeveloperInstructionsArg;
  std::string DeveloperInstructionsKey;
  std::string ControlPortArg;
  std::vector<std::string> SeedPromptArgs;
  std::string InstructionFileEnv;
  std::string InstructionFileEnvValue;

  // Whether the raw output of a turn ends its answers with the agent's own
  // mark that it could not answer: the last of its two marks is that one.
  bool TurnNotAnswered(std::string_view raw) const;

  // The id must fit the profile's conversation-id shape (whole id).
  // Fails with "session id %q không đúng dạng của agent %q".
  Error CheckSessionID(std::string_view id) const;

  // Args, SkipPermissionArgs, extras, with {SID} substituted (checked).
  Result<std::vector<std::string>> InteractiveArgv(std::string_view id,
                                                    const std::vector<std::string>& extras) const;
  // ResumeArgs in place of Args; fails when the profile cannot resume.
  Result<std::vector<std::string>> ResumeInteractiveArgv(std::string_view id,
                                                          const std::vector<std::string>& extras) const;
  // The argument vector of an interactive launch: the executable's path, then
  // InteractiveArgv (resp. ResumeInteractiveArgv). On POSIX the runner takes
  // the vector as it is; no command-line quoting is involved.
  Result<std::vector<std::string>> Cmdline(std::string_view exe, std::string_view id,
                                           const std::vector<std::string>& extras) const;
  Result<std::vector<std::string>> ResumeCmdline(std::string_view exe, std::string_view id,
                                                 const std::vector<std::string>& extras) const;

  Result<std::vector<std::string>> HeadlessWriteArgv(std::string_view id) const;
  // Fails with ErrNoConfinedArgs wrapped as "<text>: <name>" when the
  // profile has no confined arguments.
  Result<std::vector<std::string>> HeadlessConfinedArgv(std::string_view id) const;

  std::vector<std::string> InstructionArgs(std::string_view text) const;
  bool HasInstructionChannel() const;
  bool HasInstructionFile() const;
  // NAME=value with the path substituted for {FILE}, JSON-escaped (the value
  // is a JSON document); empty when any input is missing.
  std::string InstructionFileEnvEntry(std::string_view path) const;
  std::vector<std::string> SeedPromptArgv(std::string_view prompt) const;

  // The daemon's environment less EnvStrip, NO_COLOR, TELLVANE_APP_HANDOFF.
  std::vector<std::string> Env(const std::vector<std::string>& environ) const;
  // Env, then TERM=xterm-256color and COLORTERM=truecolor as the last entries.
  std::vector<std::string> InteractiveEnv(const std::vector<std::string>& environ) const;
};

// "profile chưa khai cờ hàng rào cho lượt headless"
extern const Error ErrNoConfinedArgs;

// The five built-in profiles, a new table on every call.
std::map<std::string, Profile> BuiltIn();

// Replaces every {SID} of every element; an element holding the placeholder
// makes the id go through CheckSessionID first.
Result<std::vector<std::string>> substituteArgs(const Profile& p, const std::vector<std::string>& args,
                                                std::string_view id);

// A new list without any entry named `key` (ASCII case ignored), with
// key=value appended last. Entries without "=" stay.
std::vector<std::string> replaceEnv(const std::vector<std::string>& env, std::string_view key,
                                    std::string_view value);

// The text as a JSON string literal in the HTML-safe form: <, >, &, U+2028
// and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
std::string jsonQuoteHTMLSafe(std::string_view text);

// Shared patterns.
const Pattern& uuidSessionIDShape();
const Pattern& openCodeSessionIDShape();

}  // namespace tv::agent
