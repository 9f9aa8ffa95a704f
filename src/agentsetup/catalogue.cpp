/*
 * Lists the agents the program knows and, per platform, how each is installed, searched for,
 * checked and removed. Catalogue assembles the list from the recipe helpers above it, and the
 * lookups and Rows all read it from there, so an entry added once appears in all of them. Rows
 * then joins each entry with what the caller's callbacks say about this machine. The ${NAME} parts
 * of paths are kept as plain text; nothing here expands them.
 */
#include "agentsetup/catalogue.h"

namespace tv::agentsetup {

namespace {

NativeRecipe wingetRecipe(const std::string& id) {
  NativeRecipe r;
  r.Runner = "Windows Package Manager";
  // The id is matched exactly and every question is answered by a flag, because nobody is there to
  // reply to a prompt.
  r.Install = {"winget",
               {"install", "--id", id, "--exact", "--source", "winget", "--silent", "--disable-interactivity",
                "--no-upgrade", "--force", "--accept-package-agreements", "--accept-source-agreements"},
               {}};
  r.Uninstall = {"winget",
                 {"uninstall", "--id", id, "--exact", "--source", "winget", "--silent", "--disable-interactivity",
                  "--accept-source-agreements"},
                 {}};
  // The package folder is named after the id, so "OpenAI.Codex" is searched for under
  // Packages\OpenAI.Codex_Microsoft.Winget.Source_8wekyb3d8bbwe; the Links folders are shared by
  // all packages.
  r.SearchDirs = {"${LOCALAPPDATA}\\Microsoft\\WinGet\\Packages\\" + id + "_Microsoft.Winget.Source_8wekyb3d8bbwe",
                  "${LOCALAPPDATA}\\Microsoft\\WinGet\\Links", "${ProgramFiles}\\WinGet\\Links",
                  "${ProgramFiles(x86)}\\WinGet\\Links"};
  r.VerifyArgs = {"--version"};
  return r;
}

NativeRecipe claudeWindowsRecipe() {
  NativeRecipe r = wingetRecipe("Anthropic.ClaudeCode");
  // Goes ahead of winget's folders, so a copy in the user's own bin folder comes first in the
  // list.
  r.SearchDirs.insert(r.SearchDirs.begin(), "${USERPROFILE}\\.local\\bin");
  return r;
}

// The user's own bin folder first, then the folders the agent's installer
// keeps for itself, then npm's global bin.
NativeRecipe linuxScriptRecipe(std::string runner, std::string url, std::vector<std::string> env,
                               std::vector<std::string> remove, std::vector<std::string> ownDirs) {
  NativeRecipe r;
  r.Runner = std::move(runner);
  r.InstallScriptURL = std::move(url);
  r.InstallEnv = std::move(env);
  r.Uninstall.Program = "/bin/rm";
  r.Uninstall.Args = {"-rf", "--"};
  // The "--" before these paths ends rm's options, so none of them can be read as one. They are
  // deleted recursively: list only what the installer itself put there.
  r.Uninstall.Args.insert(r.Uninstall.Args.end(), remove.begin(), remove.end());
  // The 2 stands for the fixed folders at either end: one own folder, as for Claude, makes three
  // in all.
  r.SearchDirs.reserve(ownDirs.size() + 2);
  r.SearchDirs.emplace_back("${HOME}/.local/bin");
  for (std::string& d : ownDirs) r.SearchDirs.push_back(std::move(d));
  r.SearchDirs.emplace_back("${NPM_CONFIG_PREFIX}/bin");
  r.VerifyArgs = {"--version"};
  return r;
}

NativeRecipe windowsScriptRecipe(std::string runner, std::string url, std::vector<std::string> args,
                                 std::vector<std::string> dirs, std::string remove) {
  NativeRecipe r;
  r.Runner = std::move(runner);
  r.InstallScriptURL = std::move(url);
  r.InstallScriptArgs = std::move(args);
  r.SearchDirs = std::move(dirs);
  // LiteralPath takes the folder without wildcard matching, and SilentlyContinue keeps a folder
  // that is already gone from raising an error.
  r.Uninstall = {"powershell",
                 {"-NoProfile", "-NonInteractive", "-Command", "Remove-Item", "-Recurse", "-Force", "-ErrorAction",
                  "SilentlyContinue", "-LiteralPath", std::move(remove)},
                 {}};
  r.VerifyArgs = {"--version"};
  return r;
}

}  // namespace

std::vector<Entry> Catalogue() {
  std::vector<Entry> out;

  Entry claude{"claude-code", "Claude Code", "claude", {}, {}, false};
  claude.Native["windows"] = claudeWindowsRecipe();
  claude.Native["linux"] = linuxScriptRecipe("Claude installer", "https://claude.ai/install.sh", {},
                                             {"${HOME}/.local/bin/claude", "${HOME}/.local/share/claude"},
                                             {"${HOME}/.claude/local"});
  out.push_back(std::move(claude));

  Entry codex{"codex", "Codex", "codex", {{"windows", {"codex-x86_64-pc-windows-msvc.exe"}}}, {}, false};
  codex.Native["windows"] = wingetRecipe("OpenAI.Codex");
  // Of ${HOME}/.codex only packages/standalone is removed; whatever else lies in that folder
  // stays.
  codex.Native["linux"] = linuxScriptRecipe(
      "Codex installer", "https://chatgpt.com/codex/install.sh", {"CODEX_NON_INTERACTIVE=1"},
      {"${HOME}/.local/bin/codex", "${HOME}/.local/bin/codex-code-mode-host", "${HOME}/.codex/packages/standalone"},
      {});
  out.push_back(std::move(codex));

  Entry hermes{"hermes", "Hermes Agent", "hermes", {}, {}, false};
  hermes.Native["windows"] = windowsScriptRecipe(
      "Hermes installer", "https://hermes-agent.nousresearch.com/install.ps1", {"-NonInteractive", "-SkipSetup"},
      {"${HERMES_HOME}\\bin", "${LOCALAPPDATA}\\hermes\\bin", "${HERMES_HOME}\\hermes-agent\\venv\\Scripts",
       "${LOCALAPPDATA}\\hermes\\hermes-agent\\venv\\Scripts"},
      "${LOCALAPPDATA}\\hermes");
  // Only the program: ${HOME}/.hermes also holds the user's conversations
  // (state.db), which an uninstall promises to keep.
  hermes.Native["linux"] = linuxScriptRecipe(
      "Hermes installer", "https://hermes-agent.nousresearch.com/install.sh", {},
      {"${HOME}/.local/bin/hermes", "${HOME}/.local/bin/hermes-acp", "${HOME}/.local/bin/hermes-agent",
       "${HOME}/.hermes/hermes-agent"},
      {"${HERMES_HOME}/hermes-agent/venv/bin", "${HOME}/.hermes/hermes-agent/venv/bin"});
  out.push_back(std::move(hermes));

  // System entries have no native recipe, and their last value, true, is what makes Rows report
  // them as enabled and locked.
  out.push_back(Entry{"opencode", "OpenCode", "opencode", {}, {}, true});
  out.push_back(Entry{"yarrowgate", "yarrowgate", "tellvane", {}, {}, true});
  return out;
}

// Moving out of the loop is fine, as the temporary list belongs to this call and lives until the
// loop ends.
std::optional<Entry> catalogueEntry(std::string_view id) {
  for (auto& e : Catalogue())
    if (e.ID == id) return std::move(e);
  return std::nullopt;
}

// An unknown id counts as not system.
bool IsSystem(std::string_view id) {
  auto e = catalogueEntry(id);
  return e && e->System;
}

// An empty name, a missing lookup function and a failed lookup all give the same answer, an empty
// path and false; the lookup's error is dropped.
std::pair<std::string, bool> Installed(const LookPathFunc& look, const std::string& name) {
  if (name.empty() || !look) return {"", false};
  auto p = look(name);
  if (!p) return {"", false};
  return {*p, true};
}

std::vector<Row> Rows(const LookPathFunc& look, const std::function<bool(const std::string&)>& supported,
                      const std::function<bool(const std::string&)>& enabled,
                      const std::function<bool(const std::string&)>& canResume) {
  std::vector<Row> out;
  for (const auto& e : Catalogue()) {
    Row r;
    std::tie(r.Path, r.Installed) = Installed(look, e.Binary);
    // A callback that was not supplied counts as a no.
    r.Supported = supported ? supported(e.ID) : false;
    r.CanResume = canResume ? canResume(e.ID) : false;
    r.ID = e.ID;
    r.Name = e.Name;
    r.Binary = e.Binary;
    r.System = e.System;
    if (e.System) {
      // The enabled callback is not asked for a system agent, so a stored setting cannot switch it
      // off in this list.
      r.Enabled = r.Locked = true;
    } else {
      r.Enabled = enabled ? enabled(e.ID) : false;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Settings keys per agent: "codex" gives agent.installer.url.codex here and
// agent.installer.sha256.codex below.
std::string installerURLKey(std::string_view id) { return "agent.installer.url." + std::string(id); }
std::string installerPinKey(std::string_view id) { return "agent.installer.sha256." + std::string(id); }

// Every caller gets the same event, which stands for a process whose end could not be confirmed.
// Nobody may set it, since that would mark all such runs as ended at once.
const std::shared_ptr<Event>& unsettledProcess() {
  static const std::shared_ptr<Event> never = std::make_shared<Event>();
  return never;
}

}  // namespace tv::agentsetup
