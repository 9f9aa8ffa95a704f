/*
 * Gets one background reply from the daemon's own ask hook, and keeps the running executable's
 * path in the settings. A question is sent only once the door, the credentials and the session's
 * capability have been checked; it goes out as a POST bearing that capability, and the reply is
 * reduced to its trimmed text. The two jobs share no state.
 */
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "ipc/client_http.h"
#include "ipc/records.h"
#include "llm/ask.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
#include "llm/wire.h"
#include "session/resolver.h"
#include "store/settings.h"

namespace tv::llm {

const std::string kNoCredentialsText =
    "chưa có khoá API lẫn tài khoản gói sub nào — " + std::string(kCredentialsPlace);

namespace {

constexpr std::string_view kAutomationUnavailable = "TellVane LLM is unavailable";

struct AutomationLimit {
  CancelFn cancel;
  ~AutomationLimit() { cancel(); }
};

}  // namespace

Result<std::string> askAutomationLLM(const Ctx& ctx, const AutomationDoor* door, std::string_view sid,
                                     std::string_view system, std::string_view question) {
  if (!door || !door->keys || !door->settings) return fail(Error(std::string(kAutomationUnavailable)));
  // The function is tested first because calling an empty std::function throws.
  bool subs = door->sub_chain && !door->sub_chain().empty();
  if (!subs && door->keys->chain().empty()) return fail(Error(std::string(kNoCredentialsText)));
  if (!door->capability) return fail(Error(std::string(kAutomationUnavailable)));

  RunProfile profile = door->settings->profile();
  // Starts before the hook sets its own limit from the same profile, so this side may give up
  // first.
  auto [limited, cancel] = withTimeout(ctx, profile.timeout);
  AutomationLimit release{std::move(cancel)};

  std::optional<std::string> cap = door->capability(sid);
  // A blank capability counts as a session that is no longer live.
  if (!cap || trimSpace(*cap).empty())
    return fail(Error("phiên TellVane đã không còn hoạt động; không thể soạn trả lời nền"));

  AskRequest ask;
  ask.system = std::string(system);
  ask.question = std::string(question);
  ask.task = "traloi";
  ask.max_output = 600;
  // Makes the hook skip recall and tool calls, and keeps this exchange out of the chat record.
  ask.automation = true;

  ipc::HttpRequest hr;
  hr.method = "POST";
  hr.url = door->base_url + "/hooks/llm/ask/" + std::string(sid);
  hr.has_body = true;
  hr.body = ipc::encode(ask);
  hr.transport = ipc::Transport::kLong;
  hr.headers = {{"Authorization", "Bearer " + *cap}, {"Content-Type", "application/json"}};
  ipc::HttpLimits limits;
  limits.body_cap = kAutomationReplyCap;
  limits.error_body_cap = kAutomationErrorCap;
  auto got = ipc::httpDo(limited, hr, nullptr, limits);
  if (!got) return fail(wrap(got.error(), "TellVane LLM không trả lời"));

  if (got->status == 200) {
    auto reply = ipc::decode<Reply>(got->body);
    if (!reply) return fail(wrap(reply.error(), "không đọc được câu soạn nền"));
    std::string answer = trimmed(reply->text);
    if (answer.empty()) return fail(Error("TellVane LLM không trả về nội dung trả lời"));
    return answer;
  }
  std::string why;
  if (auto rec = ipc::decode<ipc::ErrorResponse>(got->body)) why = trimmed(rec->error);
  // Used when the body is not an error record or its text is blank: a 502 with an empty body
  // becomes "HTTP 502".
  if (why.empty()) why = "HTTP " + std::to_string(got->status);
  return fail(Error("TellVane LLM không trả lời: " + why));
}

void recordYarrowgatePath(store::Store& st, Logger& log, const std::function<Result<std::string>()>& self) {
  auto found = self();
  if (!found || found->empty()) {
    log.warn("yarrowgate: không biết đường dẫn của chính mình, agent sẽ phải tra PATH",
             {kv("err", found ? Error("empty path") : found.error())});
    return;
  }
  std::string path = *found;
  std::error_code ec;
  // If the links can't be resolved, the path is stored as found.
  if (auto real = std::filesystem::canonical(path, ec); !ec) path = real.string();
  const std::string key = session::agentPathKey("yarrowgate");
  store::Settings settings(st);
  // A setting that can't be read counts as different, so the write is still tried.
  if (auto held = settings.Setting(key, ""); held && *held == path) return;
  if (Error e = settings.SetSetting(key, path); !e.ok()) {
    log.warn("yarrowgate: không ghi được đường dẫn", {kv("err", e)});
    return;
  }
  log.info("yarrowgate: ghi đường dẫn agent", {kv("duong", path)});
}

}  // namespace tv::llm
