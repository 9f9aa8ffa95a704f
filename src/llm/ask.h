// The gateway's door for questions: the ask hook (POST /hooks/llm/ask/{sid},
// served by the gateway feature) turns one question of a live session into
// one model reply through the first usable credential; askAutomationLLM is
// the daemon's own background caller of that hook, and recordYarrowgatePath
// remembers where the gateway agent's program (this executable) lives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tv::store {
class Store;
}

namespace tv::llm {

class KeyStore;
class GatewaySettings;

// Bodies of the ask hook are read up to this many bytes.
inline constexpr size_t kAskBodyCap = 8u << 20;
// Replies of the ask hook read by askAutomationLLM: a success, an error.
inline constexpr size_t kAutomationReplyCap = 1u << 20;
inline constexpr size_t kAutomationErrorCap = 64u << 10;

// Where the portal takes the gateway's API keys and subscription accounts:
// the "LLM" button of its top bar, whose dialog has both sections.
inline constexpr std::string_view kCredentialsPlace =
    "mở portal, bấm nút LLM trên thanh trên cùng: dán khoá ở mục API key (Thêm khoá) hoặc đăng nhập ở mục Gói sub";

// The answer of a daemon with neither an API key nor a subscription account.
extern const std::string kNoCredentialsText;

// What askAutomationLLM needs of the daemon.
struct AutomationDoor {
  KeyStore* keys = nullptr;
  GatewaySettings* settings = nullptr;
  // Subscription candidates before the keys; empty while the daemon has no
  // proxy records.
  std::function<std::vector<std::string>()> sub_chain;
  // The hook capability of a live session, nullopt when it is not live;
  // unset: the daemon has no session registry.
  std::function<std::optional<std::string>(std::string_view sid)> capability;
  std::string base_url;  // http://127.0.0.1:<port>
};

// A reply written by the gateway for live session `sid` without its taking a
// turn: one request to the daemon's own ask hook (no history, no memory, no
// tools), bounded by `ctx` and the run profile's time limit. The trimmed
// answer, or one error whose text says why. A null door: unavailable.
Result<std::string> askAutomationLLM(const Ctx& ctx, const AutomationDoor* door, std::string_view sid,
                                     std::string_view system, std::string_view question);

// Stores the running executable's path, links resolved, as the setting
// agent.path.yarrowgate unless it holds exactly that already (then nothing is
// written or logged). `self` finds the executable; failures are only logged.
void recordYarrowgatePath(store::Store& st, Logger& log, const std::function<Result<std::string>()>& self);

}  // namespace tv::llm
