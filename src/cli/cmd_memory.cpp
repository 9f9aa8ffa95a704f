/*
 * Builds the `memory hot` command tree, whose two leaves, list and add, both end in memoryHotCall.
 * That helper takes the session's identity from the environment, puts its sid into the request
 * path and has callSessionHook write the answer to the command's output. Listing is a GET with a
 * null body; adding checks its two required texts first and then POSTs them with the scope.
 */
#include "cli/cmd_memory.h"

#include "base/text.h"
#include "cli/session_hook.h"

namespace tv::cli {

namespace {

// GET or POST /hooks/mem/hot/{sid} as the session of the environment.
Error memoryHotCall(Invocation& inv, std::string_view method, const nlohmann::ordered_json& body) {
  auto env = sessionHookEnv(kMemoryHotHook);
  if (!env) return env.error();
  return callSessionHook(inv.ctx, kMemoryHotHook, *env, method, "/hooks/mem/hot/" + escapePathSegment(env->sid), body,
                         inv.out);
}

std::unique_ptr<Command> newMemoryHotListCmd() {
  auto cmd = std::make_unique<Command>("list", "Đọc ghi nhớ đang được phép trong phiên");
  cmd->run = [](Invocation& inv) { return memoryHotCall(inv, "GET", nullptr); };
  return cmd;
}

std::unique_ptr<Command> newMemoryHotAddCmd() {
  auto cmd = std::make_unique<Command>("add", "Lưu một quyết định đã chốt, không tự quảng bá tin khách thành luật");
  cmd->addText("topic", "", "Tên chính xác nhánh bộ nhớ được ghi");
  cmd->addText("text", "", "Quyết định đã được xác nhận, 1–500 ký tự");
  cmd->addText("scope", "project", "project: chia sẻ theo quyền nhánh; session: chỉ phiên này đọc");
  cmd->run = [](Invocation& inv) -> Error {
    const std::string& topic = inv.textValue("topic");
    const std::string& text = inv.textValue("text");
    // Trimming serves the test alone: a topic or text made of blanks is refused here, before the
    // environment is read or a request is made.
    if (trimSpace(topic).empty() || trimSpace(text).empty()) return Error("cần --topic và --text");
    // Sent as given: the daemon trims the text and holds it to its limits.
    nlohmann::ordered_json body = {{"topic", topic}, {"body", text}, {"scope", inv.textValue("scope")}};
    return memoryHotCall(inv, "POST", body);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> newMemoryCmd() {
  auto cmd = std::make_unique<Command>("memory", "Ghi nhớ rõ nguồn trong dự án của phiên hiện tại");
  auto hot = std::make_unique<Command>("hot", "Ghi nhớ nóng bền vững, tối đa 500 ký tự mỗi ghi nhớ");
  hot->add(newMemoryHotListCmd());
  hot->add(newMemoryHotAddCmd());
  cmd->add(std::move(hot));
  return cmd;
}

}  // namespace tv::cli
