/*
 * Sends a JSON request from inside a session to the host named in the environment and prints the
 * reply. sessionHookEnv reads and checks the variables, and callSessionHook uses them for the URL
 * and the bearer token. The settings give each kind of caller its own time limit, reply limit and
 * messages.
 */
#include "cli/session_hook.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "ipc/client_http.h"

namespace tv::cli {

using namespace std::chrono_literals;

// The limits are repeated in the message texts (8u << 20 bytes is 8 MiB), so change both together.
const SessionHookSettings kTaskHook{
    15s,
    8u << 20,
    true,
    "task response vượt giới hạn 8 MiB",
    "cần môi trường phiên TellVane: HOST_URL, SESSION_ID, STOP_HOOK_TOKEN",
    "task",
};
const SessionHookSettings kCoordinatorHook{
    20s,
    4u << 20,
    true,
    "phản hồi vượt 4 MiB",
    "cần môi trường session TellVane (HOST_URL, SESSION_ID, STOP_HOOK_TOKEN)",
    "coordinator",
};
// A longer hot-memory reply fails like the others: printed cut, it would
// read as the whole list.
const SessionHookSettings kMemoryHotHook{
    15s,
    256u << 10,
    true,
    "ghi nhớ: phản hồi vượt 256 KiB",
    "cần chạy trong phiên TellVane có HOST_URL, SESSION_ID, STOP_HOOK_TOKEN",
    "ghi nhớ:",
};

namespace {

// An unset variable reads as empty, so one check in sessionHookEnv covers both cases.
std::string sessionHookVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// An absolute http or https URL (scheme in any case) with a host.
bool sessionHookURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last '@': "u:p@host:80" leaves "host:80".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it is judged by its closing bracket before the port
  // is cut off; "[]" is refused as empty.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close != std::string_view::npos && close > 1;
  }
  return !rest.substr(0, rest.find(':')).empty();
}

// Leaves out '/', '%', '?' and '#', which would otherwise end the segment or change its meaning:
// "a/b" has to stay one segment.
bool keepInPathSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case ':': case ';': case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<SessionHookEnv> sessionHookEnv(const SessionHookSettings& s) {
  SessionHookEnv env{sessionHookVar("TELLVANE_HOST_URL"), sessionHookVar("TELLVANE_SESSION_ID"),
                     sessionHookVar("TELLVANE_STOP_HOOK_TOKEN")};
  if (!sessionHookURL(env.host_url) || env.sid.empty() || env.capability.empty())
    return fail(Error(std::string(s.environment_message)));
  return env;
}

std::string escapePathSegment(std::string_view s) { return percentEncode(s, keepInPathSegment); }

Error callSessionHook(const Ctx& ctx, const SessionHookSettings& s, const SessionHookEnv& env, std::string_view method,
                      std::string_view path, const nlohmann::ordered_json& body, std::ostream& out) {
  std::string base = env.host_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  ipc::HttpRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.headers = {{"Authorization", "Bearer " + env.capability}, {"Content-Type", "application/json"}};
  req.has_body = true;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.transport = ipc::Transport::kLong;
  ipc::HttpLimits limits;
  limits.whole_exchange = s.timeout;
  limits.body_cap = s.reply_limit;
  auto reply = ipc::httpDo(ctx, req, nullptr, limits);
  if (!reply) return reply.error();
  // Checked before the status, so a cut reply reports the overflow even when the host refused the
  // request.
  if (reply->body_truncated && s.overflow_fails) return Error(std::string(s.overflow_message));
  if (reply->status >= 200 && reply->status <= 299) {
    out << reply->body << "\n" << std::flush;
    return Error();
  }
  return Error(fmt::format("{} HTTP {}: {}", s.refusal_prefix, reply->status, trimSpace(reply->body)));
}

}  // namespace tv::cli
