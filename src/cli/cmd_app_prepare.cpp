/*
 * Both folder flags are checked and normalised before the injected `prepare` runs, so a bad path
 * ends the command with an error before `prepare` is called.
 */
#include "cli/cmd_app_prepare.h"

#include <filesystem>

namespace tv::cli {

Result<std::string> absoluteShortcutRoot(const std::string& flag, const std::string& value) {
  if (value.empty()) return fail(errorf("{} path is empty", flag));
  if (value.front() != '/') return fail(errorf("{} must be an absolute path", flag));
  // Purely textual: "/home/a/../b//" becomes "/home/b/", then the loop drops the slash; "/" itself
  // stays. Symlinks are not resolved and the folder need not exist.
  std::string s = std::filesystem::path(value).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::unique_ptr<Command> newAppPrepareCmd(PrepareFn prepare) {
  auto cmd = std::make_unique<Command>("app-prepare", "Internal: write the app's menu and desktop entries");
  cmd->hidden = true;
  cmd->addText("desktop-dir", "", "folder that receives the desktop entry").hide();
  cmd->addText("programs-dir", "", "applications folder that receives the menu entry").hide();
  cmd->run = [prepare = std::move(prepare)](Invocation& inv) -> Error {
    if (!inv.changed("desktop-dir") || !inv.changed("programs-dir"))
      return Error("--desktop-dir and --programs-dir are required");
    // Desktop goes first, so when both values are bad only its error is reported.
    auto desktop = absoluteShortcutRoot("--desktop-dir", inv.textValue("desktop-dir"));
    if (!desktop) return desktop.error();
    auto programs = absoluteShortcutRoot("--programs-dir", inv.textValue("programs-dir"));
    if (!programs) return programs.error();
    return prepare(inv.ctx, inv.out, *desktop, *programs);
  };
  return cmd;
}

}  // namespace tv::cli
