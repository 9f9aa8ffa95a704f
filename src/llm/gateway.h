// The gateway's settings as the rest of the gateway reads them: the legacy
// mode, the rotation mode, the self-declared provider's address and model,
// the active run profile, and the model overrides with their policy views.
// Every reader reads the settings table afresh and never fails: a read error
// counts as an absent value. Writers pass the store's error on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/accounts.h"
#include "llm/ledger.h"
#include "llm/provider.h"
#include "llm/subs.h"

namespace tv::store {
class Store;
}

namespace tv::llm {

inline constexpr std::string_view kSettingRotation = "llm.cach_xoay";
inline constexpr std::string_view kSettingMode = "llm.che_do";
inline constexpr std::string_view kSettingProfile = "llm.profile";
inline constexpr std::string_view kSettingCustomBase = "llm.tuychon.goc";
inline constexpr std::string_view kSettingCustomModel = "llm.tuychon.model";
inline constexpr std::string_view kSettingModelPrefix = "llm.model.";
inline constexpr std::string_view kSelfDeclaredCode = "tuychon";
inline constexpr size_t kModelNameMaxRunes = 256;

// "không có nếp chạy nào mang mã đó": setProfile of an id the table lacks.
extern const Error ErrUnknownProfile;

// What the portal may choose for a provider.
struct ModelPolicyView {
  std::string model;       // "model": the override in force
  bool automatic = false;  // "model_tu_dong"
  std::vector<std::string> choices;  // "models"
  bool free_text = false;            // "cho_nhap_model"
};

// The same for one API key or subscription account.
struct AccountModelPolicyView {
  std::string model;
  bool automatic = false;
  std::vector<std::string> choices;
  bool free_text = false;
  bool inherited = false;          // "model_ke_thua"
  bool can_override = false;       // "model_co_the_doi"
  bool catalogue_pending = false;  // "catalog_chua_nap", left out when false
  std::string reason;              // "ly_do_model", left out when empty
};

// What the subscription proxy gives the settings: its catalogues and how many
// accounts it can serve. A daemon without the proxy has every catalogue
// empty, no usable account, and every load fails.
class SubProxy {
 public:
  virtual ~SubProxy() = default;
  // The shared proxy's last model catalogue; empty when none was read.
  virtual std::vector<ModelCPA> sharedCatalogue() const = 0;
  struct AccountCatalogue {
    std::vector<ModelCPA> models;
    bool pending = false;  // still to be loaded
  };
  // An account's catalogue as it stands, never loading it.
  virtual AccountCatalogue accountCatalogue(const SubAccount& account) const = 0;
  // Loads an account's catalogue, starting a proxy for it when needed.
  virtual Result<std::vector<ModelCPA>> loadAccountCatalogue(const Ctx& ctx, const SubAccount& account) = 0;
  // Enabled accounts the proxy can serve now.
  virtual int countUsableSubs(const Ctx& ctx) = 0;
  // One call candidate id per enabled account, in catalogue and token-file
  // order.
  virtual std::vector<std::string> subChain() = 0;
  // A candidate made callable: the provider row aimed at its proxy server,
  // with its models, and that server's key.
  struct SubCandidate {
    Provider provider;
    std::string key;
  };
  virtual Result<SubCandidate> realSubProvider(const Ctx& ctx, const std::string& id) = 0;
  // The image-capable models a subscription candidate tries, best first.
  virtual Result<std::vector<std::string>> visionModelsForSubID(const Ctx& ctx, const std::string& id,
                                                                std::string_view task, std::string_view tier);
};

// "daemon này không có cổng cli-proxy-api" / "daemon này không có sổ CPA cách
// ly": the loads of a daemon that runs no proxy.
extern const Error ErrNoSharedProxy;
extern const Error ErrNoIsolatedProxy;

// The proxy of a daemon that has none.
class NoSubProxy final : public SubProxy {
 public:
  std::vector<ModelCPA> sharedCatalogue() const override { return {}; }
  AccountCatalogue accountCatalogue(const SubAccount&) const override { return {{}, true}; }
  Result<std::vector<ModelCPA>> loadAccountCatalogue(const Ctx&, const SubAccount& account) override;
  int countUsableSubs(const Ctx&) override { return 0; }
  std::vector<std::string> subChain() override { return {}; }
  Result<SubCandidate> realSubProvider(const Ctx&, const std::string&) override { return fail(ErrNoSharedProxy); }
};

// Some account of the list is not paused.
bool anyEnabled(const std::vector<SubAccount>& accounts);

// "llm.model.account.<code>.<16 hex>": the code trimmed and lower-cased, the
// identity (a key's fingerprint or a token file name) trimmed, the hash the
// first 8 bytes of SHA-256(code, a zero byte, identity).
std::string accountModelSetting(std::string_view code, std::string_view identity);
// Trimmed name; "tên model tối đa 256 ký tự và không được chứa ký tự điều
// khiển" beyond 256 code points or with a control character (C0, DEL, C1).
Result<std::string> checkModelName(std::string_view model);
// Strong for "chat_luong", cheap for "tiet_kiem", else strong exactly for the
// tasks "tomtat" and "traloi".
bool wantsStrongModel(std::string_view tier, std::string_view task);
// "http://" or "https://" as written; plain http only to this machine. The
// refusal's text is the reply of the custom-provider route.
Error checkCustomBase(std::string_view base);
// The self-declared provider's stored address as the composer takes it:
// trimmed, trailing "/" cut, and a last path segment "/v1" dropped with the
// "/" before it, since the composer appends "/v1/chat/completions" itself and
// OpenAI-compatible providers give their address with the "/v1".
std::string customProviderBase(std::string_view stored);

class GatewaySettings {
 public:
  // `proxy` must outlive the settings.
  GatewaySettings(store::Store& store, SubProxy& proxy) : store_(store), proxy_(proxy) {}

  std::string setting(std::string_view key) const;  // "" when absent or unreadable
  Error setSetting(std::string_view key, std::string_view value);

  std::string mode() const;  // "tiet_kiem", "chat_luong", else "can_bang"
  RotationMode rotationMode() const;
  Provider resolveProvider(const Provider& row) const;

  RunProfile profile() const;
  Error setProfile(std::string_view id);
  Error setModeCompat(std::string_view tier);

  std::string modelOverride(std::string_view code) const;
  std::string accountModelOverride(std::string_view code, std::string_view identity) const;
  Error clearAccountModelOverride(std::string_view code, std::string_view identity);
  std::string modelForProvider(std::string_view task, std::string_view tier, const Provider& row) const;
  std::string modelForKey(std::string_view fingerprint, std::string_view task, std::string_view tier,
                          const Provider& row) const;
  // modelForKey first, then the row's cheap and strong models; vision models
  // only, each once.
  std::vector<std::string> visionModelsForKey(std::string_view fingerprint, std::string_view task,
                                              std::string_view tier, const Provider& row) const;

  Error setModelOverride(std::string_view code, std::string_view model);
  Error setKeyModelOverride(std::string_view code, std::string_view fingerprint, std::string_view model);
  Error setSubAccountModelOverride(const Ctx& ctx, std::string_view code, std::string_view model,
                                   const SubAccount& account, const std::vector<SubAccount>& provider_accounts);

  ModelPolicyView modelPolicy(std::string_view code) const;
  AccountModelPolicyView keyModelPolicy(std::string_view fingerprint, const Provider& row) const;
  AccountModelPolicyView subAccountModelPolicy(const SubProvider& sub, const SubAccount& account,
                                               const std::vector<SubAccount>& provider_accounts) const;

 private:
  store::Store& store_;
  SubProxy& proxy_;
};

}  // namespace tv::llm
