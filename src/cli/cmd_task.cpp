/*
 * Turns one `task` command line into a request on the session's hook door. runTask checks that the
 * flags fit the action, takes the session's identity from the environment, gathers flags and input
 * files into a JSON body and lets callSessionHook send it and print the answer. "show" goes out as
 * a GET, the other four actions as a POST that must carry a revision of at least 1.
 */
#include "cli/cmd_task.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "cli/session_hook.h"

namespace tv::cli {

namespace {

constexpr size_t kTaskFileMax = 12288;

// The content of one input file, its invalid UTF-8 replaced; more than
// 12 KiB fails with the body key's name.
Result<std::string> taskFile(const std::string& path, std::string_view key) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(Error("open " + path + ": " + std::strerror(errno)));
  // One byte more than the limit is asked for, so an oversized file shows itself without being
  // read whole: 12288 bytes pass, while a file of 12289 or more fills the buffer and is refused
  // below.
  std::string buf(kTaskFileMax + 1, '\0');
  const size_t n = std::fread(buf.data(), 1, buf.size(), f);
  const bool read_failed = std::ferror(f) != 0;
  // Saved before fclose, which may set errno itself. The file is closed first and the errors are
  // returned after, so no path leaks it.
  const int read_errno = errno;
  const bool close_failed = std::fclose(f) != 0;
  if (read_failed) return fail(Error("read " + path + ": " + std::strerror(read_errno)));
  if (close_failed) return fail(Error("close " + path + ": " + std::strerror(errno)));
  buf.resize(n);
  if (buf.size() > kTaskFileMax) return fail(Error(std::string(key) + " quá 12 KiB"));
  return toValidUTF8(buf);
}

bool taskAction(std::string_view a) {
  for (std::string_view known : {"show", "accept", "progress", "resolve", "bind-report"})
    if (a == known) return true;
  return false;
}

Error runTask(Invocation& inv) {
  const std::string& action = inv.args[0];
  const std::string& id = inv.args[1];
  if (inv.changed("output") && action != "resolve") return Error("--output chỉ dùng khi resolve");
  if (inv.changed("send-files") && action != "bind-report") return Error("--send-files chỉ dùng khi bind-report");
  if (!taskAction(action)) return Error("action không hợp lệ");
  auto env = sessionHookEnv(kTaskHook);
  if (!env) return env.error();

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["revision"] = inv.intValue("revision");
  body["action"] = action;
  body["note"] = inv.textValue("note");
  body["operation"] = inv.textValue("operation");
  if (inv.changed("output")) body["files"] = inv.listValue("output");
  if (inv.changed("send-files")) body["send_files"] = true;
  // Pairs each file flag with its body key. A flag left empty adds no key at all, and an oversized
  // file is reported under the key, "result" or "message".
  for (auto [flag, key] : {std::pair{"result-file", "result"}, std::pair{"message-file", "message"}}) {
    const std::string& path = inv.textValue(flag);
    if (path.empty()) continue;
    auto text = taskFile(path, key);
    if (!text) return text.error();
    body[key] = *text;
  }
  std::string method = "GET";
  if (action != "show") {
    // The flag's default of 0 stands for a revision not given, so an update without one stops
    // here, before any request; show may leave it at 0.
    if (inv.intValue("revision") < 1) return Error("đọc task show rồi truyền --revision hiện tại");
    method = "POST";
  }
  const std::string path = "/hooks/tasks/" + escapePathSegment(env->sid) + "/" + escapePathSegment(id);
  return callSessionHook(inv.ctx, kTaskHook, *env, method, path, body, inv.out);
}

}  // namespace

std::unique_ptr<Command> newTaskCmd() {
  auto cmd = std::make_unique<Command>("task show|accept|progress|resolve|bind-report TASK_ID",
                                       "Đọc/báo tiến độ việc được giao cho phiên Agent hiện tại");
  cmd->args = exactArgs(2);
  cmd->addInt("revision", 0, "Revision từ task show (bắt buộc khi cập nhật)");
  cmd->addText("note", "", "Tiến độ / lý do chờ dữ liệu");
  cmd->addText("result-file", "", "File UTF-8 chứa kết quả");
  cmd->addText("message-file", "", "File UTF-8 chứa đúng câu sắp gửi Zalo");
  cmd->addText("operation", "", "Operation ID của lô Zalo đang mở để báo khách");
  cmd->addList("output", "File đầu ra tương đối trong dự án khi resolve; có thể lặp", false);
  cmd->addBool("send-files", "Khi bind-report: gửi kèm ZIP chứa file snapshot của phiên bản hiện tại");
  cmd->run = runTask;
  return cmd;
}

}  // namespace tv::cli
