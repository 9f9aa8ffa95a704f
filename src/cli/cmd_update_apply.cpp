/*
 * Defines the hidden command that finishes an update through update/apply.h. Its handler first
 * checks which flags go together and then makes one of two calls: with --no-restart the one that
 * applies the update without a restart, otherwise the one that also receives the wait-pid value
 * and the handoff path. Target, staged file and home are required either way.
 */
#include "cli/cmd_update_apply.h"

#include "update/apply.h"

namespace tv::cli {

std::unique_ptr<Command> newUpdateApplyCmd(std::string version) {
  auto cmd = std::make_unique<Command>("update-apply", "Internal: finish a self-update by swapping the binary");
  cmd->hidden = true;
  cmd->addText("target", "", "đường dẫn tellvane.exe cần thay");
  cmd->addText("staged", "", "đường dẫn bản đã tải (.new)");
  cmd->addText("home", "", "TELLVANE_HOME của daemon đang tắt");
  cmd->addInt("wait-pid", 0, "pid của daemon đang tắt, chỉ để ghi log");
  cmd->addText("handoff", "", "tệp trạng thái bàn giao cho app đang giữ console");
  cmd->addBool("no-restart", "thay binary nhưng giữ daemon hiện tại chạy tới khi người dùng tự đóng app");
  // The version is moved into the handler, which outlives this function; only the --no-restart
  // call uses it.
  cmd->run = [version = std::move(version)](Invocation& inv) -> Error {
    const std::string& target = inv.textValue("target");
    const std::string& staged = inv.textValue("staged");
    const std::string& home = inv.textValue("home");
    const std::string& handoff = inv.textValue("handoff");
    if (target.empty() || staged.empty()) return Error("cần --target và --staged");
    if (inv.boolValue("no-restart")) {
      if (!handoff.empty()) return Error("--no-restart không dùng cùng --handoff");
      if (home.empty()) return Error("--no-restart cần --home để công bố bản đang chờ");
      return update::applyUpdateWithoutRestart(inv.out, target, staged, home, version);
    }
    if (home.empty()) return Error("cần --home");
    return update::applyUpdate(inv.ctx, inv.out, target, staged, inv.intValue("wait-pid"), home, handoff);
  };
  return cmd;
}

}  // namespace tv::cli
