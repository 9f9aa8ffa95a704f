/*
 * Turns one `coordinator` invocation into one hook request made in the name of the surrounding
 * session. Control runs from the action word to the ID, then the session's hook environment, then
 * the input files and flags, and last the call itself. `status` and `task` are GET requests that
 * carry their input in the query; the other actions POST a JSON body. Incomplete `reply`, `review`
 * and `assign` calls are refused locally, before a request is sent.
 */
#include "cli/cmd_coordinator.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "cli/session_hook.h"
#include "http/request.h"

namespace tv::cli {

namespace {

// 12 * 1024, counted in bytes of the file as stored, before toValidUTF8 has changed the text.
constexpr size_t kCoordinatorFileMax = 12288;

// The text of an input file: empty for no path; more than 12 KiB fails.
Result<std::string> coordinatorFile(const std::string& path) {
  if (path.empty()) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("open " + path + ": " + std::strerror(errno)));
  // One byte above the limit is asked for, so that size alone tells the cases apart: a file of
  // 12288 bytes reads 12288 and passes, while a longer one fills all 12289 and is refused without
  // being read to its end.
  std::string buf(kCoordinatorFileMax + 1, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // Reaching the end of a short file sets eofbit and failbit but not badbit, so the normal case
  // does not return here.
  if (in.bad()) return fail(Error("read " + path + ": " + std::strerror(errno)));
  buf.resize(static_cast<size_t>(in.gcount()));
  if (buf.size() > kCoordinatorFileMax) return fail(Error("file vượt 12 KiB"));
  return toValidUTF8(buf);
}

// The accepted word goes into the request path without escaping, so a new entry must be a plain
// path segment and needs its own branch in runCoordinator; without one it would be sent as a
// cancel.
bool coordinatorAction(std::string_view a) {
  for (std::string_view known : {"status", "task", "assign", "report", "review", "reply", "cancel"})
    if (a == known) return true;
  return false;
}

Error runCoordinator(Invocation& inv) {
  // args[0] exists because newCoordinatorCmd demands one or two arguments.
  const std::string action = inv.args[0];
  if (!coordinatorAction(action)) return Error("action không hợp lệ");
  const std::string id = inv.args.size() > 1 ? inv.args[1] : "";
  if (action != "status" && inv.args.size() < 2) return Error("cần mã session hoặc việc");
  // An error here ends the command before a file is opened.
  auto env = sessionHookEnv(kCoordinatorHook);
  if (!env) return env.error();

  std::string method = "POST";
  std::string query;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  auto text = [&inv](std::string_view flag) { return inv.textValue(flag); };
  if (action == "status") {
    method = "GET";
    // Without --session the query stays empty and the path ends in a bare "?".
    if (!text("session").empty()) query = "session=" + http::queryEscape(text("session"));
  } else if (action == "task") {
    method = "GET";
    query = "id=" + http::queryEscape(id);
  } else if (action == "reply") {
    auto result = coordinatorFile(text("result-file"));
    if (!result) return result.error();
    // Trimming serves the emptiness test alone; the message is sent with its surrounding
    // whitespace.
    if (trimSpace(*result).empty()) return Error("reply cần --result-file, trả đúng nguồn Zalo đã lưu trong việc");
    body["id"] = id;
    body["message"] = *result;
  } else if (action == "report") {
    // Both files are optional here: a flag left out gives an empty path, which coordinatorFile
    // turns into empty text, so the fields are sent as "" and not dropped.
    auto result = coordinatorFile(text("result-file"));
    if (!result) return result.error();
    auto evidence = coordinatorFile(text("evidence-file"));
    if (!evidence) return evidence.error();
    body["id"] = id;
    body["state"] = text("state");
    body["note"] = text("note");
    body["result"] = *result;
    body["evidence"] = *evidence;
    body["attempt"] = inv.intValue("attempt");
  } else if (action == "review") {
    auto evidence = coordinatorFile(text("evidence-file"));
    if (!evidence) return evidence.error();
    const std::string& decision = text("decision");
    // Both numbers default to 0, so the test against 1 also catches a flag that was left out.
    if (inv.intValue("attempt") < 1 || inv.intValue("review-revision") < 1 ||
        (decision != "accept" && decision != "reject") || trimSpace(text("note")).empty() ||
        trimSpace(*evidence).empty())
      return Error("review cần --decision accept|reject --attempt N --review-revision N --note và --evidence-file");
    body["id"] = id;
    body["decision"] = decision;
    body["attempt"] = inv.intValue("attempt");
    body["review_revision"] = inv.intValue("review-revision");
    body["note"] = text("note");
    body["evidence"] = *evidence;
  } else if (action == "assign") {
    auto request = coordinatorFile(text("request-file"));
    if (!request) return request.error();
    if (text("title").empty() || request->empty() || text("key").empty())
      return Error("assign cần --title, --request-file, --key ổn định khi retry");
    body["target"] = id;
    body["title"] = text("title");
    body["request"] = *request;
    body["key"] = text("key");
    if (!text("source-batch").empty()) body["source_batch"] = text("source-batch");
    // Tests whether a flag was given, not its value: naming either one asks for a review and makes
    // both necessary. With --reviewer alone, the criteria are empty and the command fails here.
    if (inv.changed("reviewer") || inv.changed("criteria-file")) {
      auto criteria = coordinatorFile(text("criteria-file"));
      if (!criteria) return criteria.error();
      if (text("reviewer").empty() || trimSpace(*criteria).empty())
        return Error("nghiệm thu cần --reviewer và --criteria-file");
      body["reviewer"] = text("reviewer");
      body["criteria"] = *criteria;
    }
  } else {  // cancel
    body["id"] = id;
    body["note"] = text("note");
  }
  // The session id is escaped so that a character such as "/" in it cannot change the route.
  const std::string path = "/hooks/coordinator/" + escapePathSegment(env->sid) + "/" + action + "?" + query;
  return callSessionHook(inv.ctx, kCoordinatorHook, *env, method, path, body, inv.out);
}

}  // namespace

std::unique_ptr<Command> newCoordinatorCmd() {
  auto cmd = std::make_unique<Command>("coordinator status|task|assign|report|review|reply|cancel [ID]",
                                       "Điều phối session, báo kết quả và hủy việc mình giao bằng capability riêng");
  cmd->args = rangeArgs(1, 2);
  cmd->addText("title", "", "Mục tiêu ngắn của việc");
  cmd->addText("request-file", "", "File UTF-8 yêu cầu ≤12 KiB");
  cmd->addText("key", "", "Mã yêu cầu ổn định để chống giao trùng");
  cmd->addText("state", "", "working|waiting|done|failed");
  cmd->addText("note", "", "Tiến độ / lý do chờ, lỗi hoặc hủy");
  cmd->addText("result-file", "", "File UTF-8 kết quả ≤12 KiB");
  cmd->addText("session", "", "Đọc 2 lượt hội thoại gần nhất của session");
  cmd->addText("source-batch", "", "Lô Zalo nguồn đã xác thực để trả kết quả đúng cuộc chat");
  cmd->addText("reviewer", "", "Session nghiệm thu độc lập, đã được quản lý");
  cmd->addText("criteria-file", "", "File UTF-8 tiêu chí nghiệm thu ≤4 KiB");
  cmd->addText("evidence-file", "", "File UTF-8 bằng chứng ≤12 KiB");
  cmd->addText("decision", "", "accept|reject, chỉ reviewer được quyết định");
  cmd->addInt("attempt", 0, "Lượt thực thi hiện tại của việc có reviewer");
  cmd->addInt("review-revision", 0, "Phiên bản nghiệm thu đã được giao");
  cmd->run = runCoordinator;
  return cmd;
}

}  // namespace tv::cli
