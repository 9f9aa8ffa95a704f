// The gateway feature: it owns the rotation ledger and the API key store on
// the home folder, and serves the LLM settings (keys and their checks, the
// rotation and quality modes, the self-declared provider, model overrides)
// and the tools view. The settings routes read their bodies through their own
// 64 KiB lenient reader; the three model-override routes use the frame's
// strict reader.
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "http/feature.h"
#include "llm/ask.h"
#include "llm/chat_memory.h"
#include "llm/client.h"
#include "llm/gateway.h"
#include "llm/keystore.h"
#include "llm/login.h"
#include "llm/ledger.h"
#include "llm/tools.h"

namespace tv::store {
class Store;
}
namespace tv::session {
class Registry;
}

namespace tv::llm {

// Bodies of the settings routes are read up to this many bytes.
inline constexpr size_t kSettingsBodyCap = 64u << 10;

struct LlmDeps {
  store::Store* store = nullptr;
  std::string home;  // the key files and the proxy's serve configuration
  std::shared_ptr<Logger> log;
  // The subscription proxy; null: the daemon runs none.
  std::shared_ptr<SubProxy> proxy;
  Client client;  // the check's provider client
  // The gateway agent's tools, built when all three are given: the project
  // name of a live session, the Zalo batches and the git runner.
  std::function<std::optional<std::string>(std::string_view sid)> live_project;
  std::shared_ptr<ZaloToolDoors> zalo;
  CheckRunner git_check;  // the checks' git runner
  // The live sessions whose hooks the ask and chat hooks serve; null: the
  // hooks are not served.
  std::shared_ptr<session::Registry> registry;
  int port = 0;  // the daemon's own, for its background asks
  // Finds the running executable, the gateway agent's program; unset: its
  // path is not recorded.
  std::function<Result<std::string>()> self_executable;
  // The daemon's context, under which the logins' tasks run; null: a
  // context of the feature's own.
  Ctx ctx;
  // Restarts the subscription proxy after the token files changed; unset:
  // the daemon runs no proxy.
  std::function<void(const Ctx&)> restart_proxy;
  // The tools of other parts of the daemon offered after the agent's own.
  std::vector<PackageTool> package_tools;
};

class LlmFeature final : public http::Feature {
 public:
  explicit LlmFeature(LlmDeps deps);

  std::string_view name() const override { return "llm"; }
  Error routes(http::Routes& r) override;
  // Remembers the gateway agent's program before the daemon serves.
  Error recover() override;
  // The logins' sweeper; at the end every unfinished login is reaped.
  void start(Tasks& tasks) override;
  void stop() override;

  Ledger& ledger() { return ledger_; }
  KeyStore& keys() { return keys_; }
  GatewaySettings& settings() { return settings_; }
  // Null when the feature was built without the tools' seams.
  GatewayTools* tools() { return tools_.get(); }
  ChatMemory& chatMemory() { return chat_; }
  SubLogins& logins() { return *logins_; }

  // Every call candidate in order of preference: subscription accounts, then
  // the API keys.
  std::vector<std::string> candidateChain() const;
  AutomationDoor automationDoor();
  // askAutomationLLM through this daemon's own ask hook.
  Result<std::string> askAutomationLLM(const Ctx& ctx, std::string_view sid, std::string_view system,
                                       std::string_view question);

  Error handleLLMProviders(http::Exchange& ex);
  Error handleLLMKeyPut(http::Exchange& ex);
  Error handleLLMKeyDelete(http::Exchange& ex);
  Error handleLLMCheck(http::Exchange& ex);
  Error handleLLMRotationPut(http::Exchange& ex);
  Error handleLLMModePut(http::Exchange& ex);
  Error handleLLMCustomPut(http::Exchange& ex);
  Error handleLLMCpaPut(http::Exchange& ex);
  Error handleLLMModelPut(http::Exchange& ex);
  Error handleLLMAccountModelPut(http::Exchange& ex);
  Error handleLLMAccountModels(http::Exchange& ex);
  Error handleTools(http::Exchange& ex);
  Error handleLLMAskHook(http::Exchange& ex);
  Error handleLLMChatHook(http::Exchange& ex);
  Error handleLLMLoginOpen(http::Exchange& ex);
  Error handleLLMLoginStatus(http::Exchange& ex);
  Error handleLLMLoginPaste(http::Exchange& ex);
  Error handleLLMLoginCancel(http::Exchange& ex);
  Error handleLLMSubRemove(http::Exchange& ex);
  Error handleLLMSubPause(http::Exchange& ex);
  Error handleLLMCommandHook(http::Exchange& ex);

  // After an account's token file changed: the ledger forgets the provider
  // and the proxy is restarted in a task of its own.
  void afterSubAccountChange(const std::string& code);

  // The state label of a candidate id as the settings list it, its ledger
  // reason and its reopen time (RFC 3339, empty for none).
  struct KeyStateView {
    std::string label, reason, reopen_at;
  };
  KeyStateView keyState(std::string_view id) const;
  // The subscription proxy's token folder.
  std::string tokenFolder() const;

 private:
  // The account of token file `file`, which must belong to subscription
  // provider `code`, with that provider's accounts.
  struct AccountRef {
    SubProvider sub;
    SubAccount account;
    std::vector<SubAccount> siblings;
  };
  Result<AccountRef> subAccountFor(std::string_view code, std::string_view file) const;

  store::Store& store_;
  std::string home_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<SubProxy> proxy_;
  Client client_;
  KeyStore keys_;
  Ledger ledger_;
  GatewaySettings settings_;
  std::unique_ptr<GatewayTools> tools_;
  ClientCaller caller_;  // the ask hook's provider calls
  ChatMemory chat_;
  std::shared_ptr<session::Registry> reg_;
  int port_ = 0;
  std::function<Result<std::string>()> self_executable_;
  std::unique_ptr<SubLogins> logins_;
};

// The label of a ledger state in the settings views: "chưa kiểm" for no entry.
std::string_view keyStateLabel(State s);

}  // namespace tv::llm
