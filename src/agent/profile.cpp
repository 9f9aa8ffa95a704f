#include "agent/profile.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include <re2/re2.h>

#include "base/check.h"
#include "base/text.h"

namespace tv::agent {

const Error ErrNoConfinedArgs = Error::sentinel("profile chưa khai cờ hàng rào cho lượt headless");

Pattern compilePattern(std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), opts);
  TV_CHECK_MSG(re->ok(), fmt::format("invalid built-in pattern {}: {}", text, re->error()));
  return re;
}

bool matches(const Pattern& p, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p);
}

const Pattern& uuidSessionIDShape() {
  static const Pattern p =
      compilePattern("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return p;
}

const Pattern& openCodeSessionIDShape() {
  static const Pattern p = compilePattern("^ses_[0-9A-Za-z]{16,48}$");
  return p;
}

namespace {

const std::vector<Pattern>& confirmPromptPatterns() {
  static const std::vector<Pattern> p = {compilePattern("entertoconfirm"), compilePattern("esctocancel"),
                                         compilePattern("❯1\\."), compilePattern("doyouwantto")};
  return p;
}

const std::vector<Pattern>& hermesPromptPatterns() {
  static const std::vector<Pattern> p = {compilePattern("setupaprovidernow\\?\\[y/n]"),
                                         compilePattern("selectbynumber,entertoconfirm")};
  return p;
}

// Every pattern of a list must match, so each alternative screen puts one
// text in each pattern: an expired token ("could not be refreshed" and "error
// loading configuration"), the first-run sign-in menu ("Sign in with
// ChatGPT" and "Sign in with Device Code", or "Provide your own API key" in
// earlier releases), whose Enter would start a browser sign-in, or a key the
// model service refused, which ends the turn ("■ unexpected status 401
// Unauthorized: …" after its retries; the sign keeps an answer that quotes
// such a status from counting).
const std::vector<Pattern>& codexCredentialFailurePatterns() {
  static const std::vector<Pattern> p = {
      compilePattern("couldnotberefreshed|signinwithchatgpt|■unexpectedstatus401"),
      compilePattern("errorloadingconfiguration|signinwithdevicecode|provideyourownapikey|401unauthorized")};
  return p;
}

// Every way Claude Code says it cannot sign in, each with a text in both
// patterns: a refused key ("Invalid API key · Fix external API key" for a key
// taken from ANTHROPIC_API_KEY or a key helper, "Invalid API key · Please run
// /login" for a key it keeps itself); no usable credentials at all ("Not
// logged in · Please run /login" as a turn's answer and as `claude -p`'s
// output, "Not logged in · run /login" in the footer after it); a revoked
// sign-in ("OAuth token revoked · Please run /login"); and the login method
// menu of a fresh home ("Select login method:" over "1. Claude account with
// subscription", "2. Anthropic Console account"), whose Enter would start a
// browser sign-in. The middle dot after the cause keeps a model's answer
// that speaks of an invalid key and /login from counting.
const std::vector<Pattern>& claudeCredentialFailurePatterns() {
  static const std::vector<Pattern> p = {
      compilePattern("invalidapikey·|notloggedin·|oauthtokenrevoked·|selectloginmethod:"),
      compilePattern("pleaserun/login|fixexternalapikey|notloggedin·run/login|anthropicconsoleaccount")};
  return p;
}

// While a turn waits on them, Claude Code's retries of a refused key ("✻ 401
// invalid x-api-key · retrying in 3s · attempt 3/10"), ten of them over
// about three minutes before it says "Invalid API key" over the line; the
// line goes when a try is answered.
const std::vector<Pattern>& claudeCredentialRetryPatterns() {
  static const std::vector<Pattern> p = {compilePattern("✻401[^·]{0,120}·retrying"),
                                         compilePattern("·attempt\\d+/\\d+")};
  return p;
}

// "Error: no provider credentials found". Not OpenCode's tip "Run /connect to
// add an AI provider and start coding": it shows whenever only the free
// models are set up, and OpenCode takes prompts then.
const std::vector<Pattern>& openCodeCredentialFailurePatterns() {
  static const std::vector<Pattern> p = {compilePattern("noprovidercredentialsfound")};
  return p;
}

// The screens that take input. Claude Code: the prompt sign under the rule
// of its input box ("───" then "❯"), or the hint "? for shortcuts" below it
// ("bypass permissions on (shift+tab to cycle)" in place of the hint in that
// mode). Codex: the hint under its composer once it has loaded, "← for
// agents · ? for shortcuts" (drawn over the loading screen only where cells
// change, so "for agents" may come as "agen" and "s"), or "100% context
// left"; never its loading screen, whose composer under "loading" has the
// hint "? for shortcuts" alone and takes nothing yet: the sign-in menu or
// the folder trust screen replaces it. OpenCode: its prompt's placeholder (Ask anything… and an
// example, on the home screen) or the hints under the prompt box ("tab
// agents  ctrl+p commands", also in a resumed session); never its terminal
// queries, which come seconds before. A dialog drawn before them (folder
// trust, a sign-in menu) matches none.
const Pattern& claudeReadyScreen() {
  static const Pattern p = compilePattern("─❯|\\?forshortcuts|bypasspermissionson");
  return p;
}
const Pattern& codexReadyScreen() {
  static const Pattern p = compilePattern("←[a-z]{0,12}·\\?forshortcuts|\\d+%contextleft");
  return p;
}
const Pattern& openCodeReadyScreen() {
  static const Pattern p = compilePattern("askanything…|agents.{0,24}commands");
  return p;
}

// "Unable to connect to Anthropic services", then "Failed to connect to
// api.anthropic.com: …"; a note on supported countries and a link follow.
const std::vector<Pattern>& claudeExitCausePatterns() {
  static const std::vector<Pattern> p = {compilePattern("^unabletoconnecttoanthropicservices"),
                                         compilePattern("^failedtoconnectto")};
  return p;
}

// Claude Code's folder trust screen: "Trust this folder?" … "Yes, I trust this
// folder" (earlier releases: "Quick safety check: …" over the same answer);
// and with --dangerously-skip-permissions in a fresh home, "WARNING: Claude
// Code running in Bypass Permissions mode" over "1. No, exit / 2. Yes, I
// accept", whose default ends the agent.
const std::vector<StartupDialog>& claudeStartupDialogs() {
  static const std::vector<StartupDialog> d = {{"Trust this folder?",
           {compilePattern("trustthisfolder\\?|quicksafetycheck"), compilePattern("itrustthisfolder")},
           true,
           "Yes, I trust this folder",
           "No, exit"},
          {"WARNING: Claude Code running in Bypass Permissions mode",
           {compilePattern("claudecoderunninginbypasspermissionsmode"), compilePattern("yes,iaccept")},
           false,
           "Yes, I accept",
           "No, exit"}};
  return d;
}

// Codex in a folder it does not trust: "Folder access", "Trust this folder?
// … Continue only if you trust these files." over "1. Trust and continue"
// (earlier releases: "Do you trust the files in this folder?" over "Yes,
// allow Codex to work in this folder …"). Its default trusts the folder for
// good, in Codex's own configuration.
const std::vector<StartupDialog>& codexStartupDialogs() {
  static const std::vector<StartupDialog> d = {{"Trust this folder?",
           {compilePattern("trustthisfolder\\?|doyoutrustthefilesinthisfolder"),
            compilePattern("continueonlyifyoutrustthesefiles|trustandcontinue|yes,allowcodextoworkinthisfolder")},
           true,
           "Trust and continue",
           "No, quit"}};
  return d;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<std::string> concat(std::initializer_list<const std::vector<std::string>*> lists) {
  std::vector<std::string> out;
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

}  // namespace

std::string jsonQuoteHTMLSafe(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else if (cp == kRuneError && len == 1) {
      out += "\\ufffd";
    } else {
      appendRune(out, cp);
    }
  }
  out += '"';
  return out;
}

Error Profile::CheckSessionID(std::string_view id) const {
  const Pattern& shape = SessionIDShape ? SessionIDShape : uuidSessionIDShape();
  if (matches(shape, id)) return Error();
  return errorf("session id {} không đúng dạng của agent {}", quote(id), quote(Name));
}

Result<std::vector<std::string>> substituteArgs(const Profile& p, const std::vector<std::string>& args,
                                                std::string_view id) {
  std::vector<std::string> out = args;
  for (auto& a : out) {
    if (a.find("{SID}") == std::string::npos) continue;
    if (Error e = p.CheckSessionID(id); !e.ok()) return fail(e);
    replaceAll(a, "{SID}", id);
  }
  return out;
}

Result<std::vector<std::string>> Profile::InteractiveArgv(std::string_view id,
                                                          const std::vector<std::string>& extras) const {
  return substituteArgs(*this, concat({&Args, &SkipPermissionArgs, &extras}), id);
}

Result<std::vector<std::string>> Profile::ResumeInteractiveArgv(std::string_view id,
                                                                const std::vector<std::string>& extras) const {
  if (ResumeArgs.empty()) return fail(errorf("agent {} has no ResumeArgs: it cannot re-enter a session", quote(Name)));
  return substituteArgs(*this, concat({&ResumeArgs, &SkipPermissionArgs, &extras}), id);
}

namespace {
Result<std::vector<std::string>> withExe(std::string_view exe, Result<std::vector<std::string>> args) {
  if (!args) return args;
  args->insert(args->begin(), std::string(exe));
  return args;
}
}  // namespace

Result<std::vector<std::string>> Profile::Cmdline(std::string_view exe, std::string_view id,
                                                  const std::vector<std::string>& extras) const {
  return withExe(exe, InteractiveArgv(id, extras));
}

Result<std::vector<std::string>> Profile::ResumeCmdline(std::string_view exe, std::string_view id,
                                                        const std::vector<std::string>& extras) const {
  return withExe(exe, ResumeInteractiveArgv(id, extras));
}

Result<std::vector<std::string>> Profile::HeadlessWriteArgv(std::string_view id) const {
  return substituteArgs(*this, concat({&HeadlessArgs, &HeadlessWriteArgs}), id);
}

Result<std::vector<std::string>> Profile::HeadlessConfinedArgv(std::string_view id) const {
  if (HeadlessConfinedArgs.empty()) return fail(Error::withCause(fmt::format("{}: {}", ErrNoConfinedArgs, Name), ErrNoConfinedArgs));
  return substituteArgs(*this, concat({&HeadlessArgs, &HeadlessConfinedArgs}), id);
}

std::vector<std::string> Profile::InstructionArgs(std::string_view text) const {
  if (text.empty()) return {};
  if (!SystemPromptArg.empty()) return {SystemPromptArg, std::string(text)};
  if (!DeveloperInstructionsArg.empty() && !DeveloperInstructionsKey.empty())
    return {DeveloperInstructionsArg, DeveloperInstructionsKey + "=" + jsonQuoteHTMLSafe(text)};
  return {};
}

bool Profile::HasInstructionChannel() const {
  return !SystemPromptArg.empty() || (!DeveloperInstructionsArg.empty() && !DeveloperInstructionsKey.empty());
}

bool Profile::HasInstructionFile() const { return !InstructionFileEnv.empty() && !InstructionFileEnvValue.empty(); }

std::string Profile::InstructionFileEnvEntry(std::string_view path) const {
  if (InstructionFileEnv.empty() || InstructionFileEnvValue.empty() || path.empty()) return "";
  // The value is a JSON document: the path goes in as the contents of a JSON
  // string, so quotes and backslashes in a POSIX path cannot break it.
  std::string quoted = jsonQuoteHTMLSafe(path);
  std::string value = InstructionFileEnvValue;
  replaceAll(value, "{FILE}", std::string_view(quoted).substr(1, quoted.size() - 2));
  return InstructionFileEnv + "=" + value;
}

std::vector<std::string> Profile::SeedPromptArgv(std::string_view prompt) const {
  if (prompt.empty() || SeedPromptArgs.empty()) return {};
  std::vector<std::string> out = SeedPromptArgs;
  for (auto& a : out) replaceAll(a, "{PROMPT}", prompt);
  return out;
}

std::vector<std::string> Profile::Env(const std::vector<std::string>& environ) const {
  std::set<std::string> strip = {"NO_COLOR", "TELLVANE_APP_HANDOFF"};
  for (const auto& n : EnvStrip) strip.insert(upperASCII(n));
  std::vector<std::string> out;
  out.reserve(environ.size());
  for (const auto& e : environ) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && strip.count(upperASCII(std::string_view(e).substr(0, eq)))) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> replaceEnv(const std::vector<std::string>& env, std::string_view key,
                                    std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && equalFoldASCII(std::string_view(e).substr(0, eq), key)) continue;
    out.push_back(e);
  }
  out.push_back(std::string(key) + "=" + std::string(value));
  return out;
}

std::vector<std::string> Profile::InteractiveEnv(const std::vector<std::string>& environ) const {
  return replaceEnv(replaceEnv(Env(environ), "TERM", "xterm-256color"), "COLORTERM", "truecolor");
}

bool Profile::TurnNotAnswered(std::string_view raw) const {
  if (NotAnsweredMark.empty()) return false;
  const size_t failed = raw.rfind(NotAnsweredMark);
  if (failed == std::string_view::npos) return false;
  const size_t answered = AnsweredMark.empty() ? std::string_view::npos : raw.rfind(AnsweredMark);
  return answered == std::string_view::npos || answered < failed;
}

std::map<std::string, Profile> BuiltIn() {
  auto base = [](std::string name, std::string binary) {
    Profile p;
    p.Name = std::move(name);
    p.Binary = std::move(binary);
    p.BracketedPaste = true;
    p.Cols = 120;
    p.Rows = 32;
    p.SubmitDelay = Millis(250);
    p.IdleThreshold = Millis(2000);
    p.MaxTurn = Millis(900'000);
    return p;
  };
  std::map<std::string, Profile> t;

  Profile y = base("yarrowgate", "tellvane");
  y.Args = {"yarrowgate"};
  y.HeadlessArgs = {"yarrowgate", "-p", "-"};
  y.ResumeArgs = {"yarrowgate"};
  y.Rows = 30;
  y.MaxTurn = Millis(180'000);
  y.SystemPromptArg = "--he";
  y.AnsweredMark = kAnsweredMark;
  y.NotAnsweredMark = kNotAnsweredMark;
  // Its terminal client edits one line after "› ", drawn in no box: its
  // input is not read.
  t.emplace(y.Name, y);

  Profile c = base("claude-code", "claude");
  c.Args = {"--session-id", "{SID}"};
  c.HeadlessArgs = {"-p", "--session-id", "{SID}"};
  c.HeadlessWriteArgs = {"--permission-mode", "acceptEdits"};
  c.HeadlessConfinedArgs = {"--restricted"};
  c.ResumeArgs = {"--resume", "{SID}"};
  c.SessionIDShape = uuidSessionIDShape();
  c.PromptPatterns = confirmPromptPatterns();
  c.EnvStrip = {"CLAUDECODE",          "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_CHILD_SESSION",
                "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_SSE_PORT",  "CLAUDE_CODE_EXECPATH",
                "CLAUDE_PID",          "CLAUDE_EFFORT",          "TELLVANE_STOP_HOOK_TOKEN"};
  c.StopHook = true;
  c.SkipPermissionArgs = {"--dangerously-skip-permissions"};
  c.SystemPromptArg = "--append-system-prompt";
  c.CredentialFailurePatterns = claudeCredentialFailurePatterns();
  c.CredentialRetryPatterns = claudeCredentialRetryPatterns();
  c.ExitCausePatterns = claudeExitCausePatterns();
  c.StartupDialogs = claudeStartupDialogs();
  c.ReadyScreenPattern = claudeReadyScreen();
  // Claude Code 2.1 frames its input box with rules above and below, its
  // first row led by "❯" (earlier releases: ">"); an empty box shows the
  // sign alone, in a turn too.
  c.Input = {{"❯", ">"}, {}};
  t.emplace(c.Name, c);

  Profile x = base("codex", "codex");
  x.HeadlessArgs = {"exec"};
  x.HeadlessWriteArgs = {"--sandbox", "workspace-write"};
  x.ResumeArgs = {"resume", "{SID}"};
  x.SessionIDShape = uuidSessionIDShape();
  x.PromptPatterns = confirmPromptPatterns();
  // The folder trust question: "… Continue only if you trust these files."
  // (earlier releases: "Do you trust the files in this folder?").
  x.PromptPatterns.push_back(compilePattern("continueonlyifyoutrustthesefiles|doyoutrust"));
  x.PromptPatterns.push_back(compilePattern("›1\\."));
  // Codex 0.177 marks its turns; "› 1." is also its echo of a prompt that
  // begins with a numbered step, so where the marks come the screen
  // patterns are not asked.
  x.StateMarkApp = "codex";
  x.TurnErrorLine = compilePattern("^■");
  // Codex 0.177 sends its first mark ("idle") before its composer takes
  // input: where a mark has come, that is its readiness and nothing is
  // typed to learn it. The probe is for releases that send no marks.
  x.ReadyProbe = "/tellvane-ready-probe";
  x.ReadyPattern = compilePattern("unrecognizedcommand.*tellvane-ready-probe");
  // Codex answers "Unrecognized command '/tellvane-ready-probe'" and leaves
  // the command in its composer, the cursor at its start: Ctrl-E goes to the
  // end of the line, Ctrl-U deletes back to its start (neither does anything
  // in an empty composer, where a probe queued during Codex's loading ends).
  x.ReadyProbeClear = "\x05\x15";
  x.PasteAckMinBytes = 4096;
  x.PasteAckPattern = compilePattern("pastedcontent\\d+chars");
  x.ReadyScreenPattern = codexReadyScreen();
  // Codex 0.177's composer: between two rules, its first row led by "›",
  // "Ask Codex to do anything" in it while it is empty.
  x.Input = {{"›"}, {"Ask Codex to do anything"}};
  x.SkipPermissionArgs = {"--dangerously-bypass-approvals-and-sandbox"};
  x.CredentialFailurePatterns = codexCredentialFailurePatterns();
  x.StartupDialogs = codexStartupDialogs();
  x.LogoutArgs = {"logout"};
  x.DeveloperInstructionsArg = "-c";
  x.DeveloperInstructionsKey = "developer_instructions";
  t.emplace(x.Name, x);

  Profile o = base("opencode", "opencode");
  o.Args = {"--model", "opencode/muse-spark-1.3-contributor-free"};
  o.HeadlessArgs = {"run"};
  o.ResumeArgs = {"--session", "{SID}"};
  o.SessionIDShape = openCodeSessionIDShape();
  o.SkipPermissionArgs = {"--auto"};
  o.ControlPortArg = "--port";
  o.InstructionFileEnv = "OPENCODE_CONFIG_CONTENT";
  o.InstructionFileEnvValue = R"({"instructions":["{FILE}"]})";
  o.CredentialFailurePatterns = openCodeCredentialFailurePatterns();
  o.ReadyScreenPattern = openCodeReadyScreen();
  // OpenCode's prompt box has no sign to read it by, and its prompts go
  // through its control server: its input box is not read.
  t.emplace(o.Name, o);

  Profile h = base("hermes", "hermes");
  h.Args = {"chat", "-c", "{SID}", "--create-if-missing"};
  h.HeadlessArgs = {"chat", "-c", "{SID}", "--create-if-missing", "--query-file", "-", "--oneshot"};
  h.ResumeArgs = {"chat", "-c", "{SID}"};
  h.SessionIDShape = uuidSessionIDShape();
  h.PromptPatterns = hermesPromptPatterns();
  h.SkipPermissionArgs = {"--yolo"};
  h.SeedPromptArgs = {"-q", "{PROMPT}"};
  // Hermes reads a plain line, drawn in no box: its input is not read.
  t.emplace(h.Name, h);
  return t;
}

}  // namespace tv::agent
