/*
 * Turns stored settings into the provider, model and run profile that a call uses, and checks new
 * values before they are written. For an API key the model falls through three layers: the key's
 * own override, the provider's override, then the row's cheap or strong model by tier and task. An
 * empty string means "not set" in each layer, so storing an empty name clears an override.
 * Subscription setters accept a non-empty name only when a catalogue from the proxy lists it,
 * while plain providers take any well-formed name. The policy views apply the same precedence for
 * display.
 */
#include "llm/gateway.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "ipc/client_http.h"
#include "llm/client.h"
#include "store/settings.h"

namespace tv::llm {

const Error ErrUnknownProfile = Error::sentinel("không có nếp chạy nào mang mã đó");
const Error ErrNoSharedProxy = Error::sentinel("daemon này không có cổng cli-proxy-api");
const Error ErrNoIsolatedProxy = Error::sentinel("daemon này không có sổ CPA cách ly");

namespace {

// An input of slashes alone comes out empty, which resolveProvider then treats as no stored
// address.
std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool containsName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::vector<ModelCPA>> NoSubProxy::loadAccountCatalogue(const Ctx&, const SubAccount& account) {
  // An account with a prefix is served by the shared proxy, one without by
  // its own isolated proxy.
  return fail(trimSpace(account.prefix).empty() ? ErrNoIsolatedProxy : ErrNoSharedProxy);
}

// An empty list counts as nothing enabled, since any_of over no elements is false.
bool anyEnabled(const std::vector<SubAccount>& accounts) {
  return std::any_of(accounts.begin(), accounts.end(), [](const SubAccount& a) { return !a.disabled; });
}

std::string accountModelSetting(std::string_view code, std::string_view identity) {
  // The same digest as a subscription account's id, over the code and the identity.
  std::string id = newSubAccountID(code, identity);
  // Only the part after '#' enters the key, so the identity is not stored in readable form.
  // Without a '#', find gives npos and npos + 1 wraps to 0, which keeps the whole id.
  return std::string(kSettingModelPrefix) + "account." + lowerTrimmed(code) + "." + id.substr(id.find('#') + 1);
}

Result<std::string> checkModelName(std::string_view model) {
  std::string m = trimmed(model);
  // Length is counted after trimming and in code points, so a multi-byte letter costs one. An
  // empty name passes, because the setters use it to clear an override.
  bool bad = runeCount(m) > kModelNameMaxRunes;
  for (size_t i = 0; i < m.size() && !bad;) {
    size_t len = 0;
    char32_t cp = decodeRune(m, i, len);
    // The range 0x7f to 0x9f must be tested on decoded code points: in UTF-8 the bytes 0x80 to
    // 0x9f also occur inside ordinary letters, and a bytewise test would reject those names.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) bad = true;
    // Step at least one byte even if the decoder reports length 0, or the loop would not end.
    i += len ? len : 1;
  }
  if (bad)
    return fail(errorf("tên model tối đa {} ký tự và không được chứa ký tự điều khiển", kModelNameMaxRunes));
  return m;
}

bool wantsStrongModel(std::string_view tier, std::string_view task) {
  if (tier == "chat_luong") return true;
  if (tier == "tiet_kiem") return false;
  return task == "tomtat" || task == "traloi";
}

std::string customProviderBase(std::string_view stored) {
  std::string base = withoutTrailingSlashes(trimSpace(stored));
  // "/v1" as the address's last path segment only, never a host named v1.
  const size_t scheme = base.find("://");
  const size_t path = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  if (path != std::string::npos && base.ends_with("/v1") && base.size() - 3 >= path)
    base = withoutTrailingSlashes(std::string_view(base).substr(0, base.size() - 3));
  return base;
}

Error checkCustomBase(std::string_view base) {
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return Error("địa chỉ phải bắt đầu bằng http:// hoặc https://");
  // For https the prefix alone decides. Plain http goes on to the host check, where an address
  // that cannot be parsed is refused as well.
  if (base.starts_with("https://")) return Error();
  auto parts = ipc::urlParts(std::string(base));
  if (!parts || !isLoopbackHost(parts->host)) return Error(std::string(kHttpOnlyLoopback));
  return Error();
}

std::string GatewaySettings::setting(std::string_view key) const {
  auto v = store::Settings(store_).Setting(key, "");
  return v ? *v : std::string();
}

Error GatewaySettings::setSetting(std::string_view key, std::string_view value) {
  return store::Settings(store_).SetSetting(key, value);
}

std::string GatewaySettings::mode() const {
  std::string v = trimmed(setting(kSettingMode));
  return v == "tiet_kiem" || v == "chat_luong" ? v : "can_bang";
}

RotationMode GatewaySettings::rotationMode() const { return rotationModeFromSetting(setting(kSettingRotation)); }

// Works on a copy, so the caller's row is unchanged. An empty setting leaves the row's own value
// in place. The one stored model fills both slots, so tier and task make no difference for a
// self-declared provider.
Provider GatewaySettings::resolveProvider(const Provider& row) const {
  Provider p = row;
  if (!p.self_declared) return p;
  if (std::string base = customProviderBase(setting(kSettingCustomBase)); !base.empty()) p.base_url = base;
  if (std::string model = trimmed(setting(kSettingCustomModel)); !model.empty()) {
    p.cheap_model = model;
    p.strong_model = model;
  }
  return p;
}

RunProfile GatewaySettings::profile() const {
  RunProfile p;
  if (findProfile(setting(kSettingProfile), p)) return p;
  // Reached when the stored id is empty or not in the table. The profile derived from the legacy
  // mode is not written back, so it follows the mode until a profile is stored.
  findProfile(profileFromTier(trimSpace(setting(kSettingMode))), p);
  return p;
}

Error GatewaySettings::setProfile(std::string_view id) {
  RunProfile p;
  if (!findProfile(id, p)) return ErrUnknownProfile;
  // The mode is stored along with the profile so that readers of the legacy setting follow it. The
  // writes are separate: if the second fails, the new profile is already stored and profile() goes
  // by it.
  if (Error e = setSetting(kSettingProfile, p.id); !e.ok()) return e;
  return setSetting(kSettingMode, p.mode);
}

Error GatewaySettings::setModeCompat(std::string_view tier) {
  if (Error e = setSetting(kSettingMode, tier); !e.ok()) return e;
  // The mode has to be written before this check, because profile() may fall back to it. A profile
  // that already has this mode is kept; otherwise the tier's own profile replaces it.
  if (profile().mode == tier) return Error();
  return setSetting(kSettingProfile, profileFromTier(trimSpace(tier)));
}

std::string GatewaySettings::modelOverride(std::string_view code) const {
  std::string c = lowerTrimmed(code);
  // The self-declared provider's model lives under its own key, the one resolveProvider reads and
  // setModelOverride writes.
  if (c == kSelfDeclaredCode) return trimmed(setting(kSettingCustomModel));
  return trimmed(setting(std::string(kSettingModelPrefix) + c));
}

std::string GatewaySettings::accountModelOverride(std::string_view code, std::string_view identity) const {
  return trimmed(setting(accountModelSetting(code, identity)));
}

Error GatewaySettings::clearAccountModelOverride(std::string_view code, std::string_view identity) {
  // Removes the row instead of storing an empty value; accountModelOverride reads both as no
  // override.
  return store::Settings(store_).DeleteSettingsPrefix(accountModelSetting(code, identity));
}

std::string GatewaySettings::modelForProvider(std::string_view task, std::string_view tier,
                                              const Provider& row) const {
  if (std::string m = modelOverride(row.code); !m.empty()) return m;
  return wantsStrongModel(tier, task) ? row.strong_model : row.cheap_model;
}

std::string GatewaySettings::modelForKey(std::string_view fingerprint, std::string_view task, std::string_view tier,
                                         const Provider& row) const {
  if (std::string m = accountModelOverride(row.code, fingerprint); !m.empty()) return m;
  return modelForProvider(task, tier, row);
}

std::vector<std::string> GatewaySettings::visionModelsForKey(std::string_view fingerprint, std::string_view task,
                                                             std::string_view tier, const Provider& row) const {
  return visionModelChoices(modelForKey(fingerprint, task, tier, row),
                            uniqueModelNames({row.cheap_model, row.strong_model}));
}

// Default for a proxy that does not override it, NoSubProxy included. It fails rather than
// returning an empty list, so callers can tell a missing proxy from a lack of image-capable
// models.
Result<std::vector<std::string>> SubProxy::visionModelsForSubID(const Ctx&, const std::string&, std::string_view,
                                                                std::string_view) {
  return fail(ErrNoSharedProxy);
}

Error GatewaySettings::setModelOverride(std::string_view code, std::string_view model) {
  std::string c = lowerTrimmed(code);
  auto name = checkModelName(model);
  if (!name) return name.error();
  Provider row;
  // Plain providers are looked up before subscription ones, so a code found in both tables is
  // handled as a plain provider.
  if (findProvider(c, row))
    return setSetting(row.self_declared ? std::string(kSettingCustomModel) : std::string(kSettingModelPrefix) + c,
                      *name);
  SubProvider sub;
  if (findSubProvider(c, sub)) {
    // An empty name skips the catalogue check, so the override can be cleared whatever the shared
    // catalogue holds.
    if (!name->empty() && !containsName(subModelChoices(proxy_.sharedCatalogue(), sub), *name))
      return errorf("model {} không có trong danh sách của {}", quote(*name), sub.name);
    return setSetting(std::string(kSettingModelPrefix) + c, *name);
  }
  return errorf("không có nhà cung cấp {}", quote(oneLine(code)));
}

Error GatewaySettings::setKeyModelOverride(std::string_view code, std::string_view fingerprint,
                                           std::string_view model) {
  Provider row;
  if (!findProvider(code, row)) return errorf("không có nhà cung cấp {}", quote(oneLine(code)));
  auto name = checkModelName(model);
  if (!name) return name.error();
  // The key is built from the table's row.code, as modelForKey does with its row, so writer and
  // reader meet at the same setting.
  return setSetting(accountModelSetting(row.code, fingerprint), *name);
}

Error GatewaySettings::setSubAccountModelOverride(const Ctx& ctx, std::string_view code, std::string_view model,
                                                  const SubAccount& account,
                                                  const std::vector<SubAccount>& provider_accounts) {
  SubProvider sub;
  if (!findSubProvider(code, sub) || account.provider != code)
    return errorf("không có tài khoản gói sub của nhà {}", quote(oneLine(code)));
  // These refusals come before the catalogue load, which may start a proxy. They apply to an empty
  // name too, so a paused account's override is not cleared through this method.
  if (account.disabled) return Error("tài khoản này đang tắt; bật lại trước khi đặt model riêng");
  if (!anyEnabled(provider_accounts)) return Error("nhà này không còn tài khoản gói sub nào đang bật");
  auto name = checkModelName(model);
  if (!name) return name.error();
  // Clearing needs no catalogue, so it works even when loading one would fail.
  if (!name->empty()) {
    auto catalogue = proxy_.loadAccountCatalogue(ctx, account);
    if (!catalogue) return wrap(catalogue.error(), "không nạp được danh sách model của tài khoản này");
    if (!containsName(subAccountModelChoices(account.prefix, *catalogue, sub), *name))
      return errorf("model {} không có trong danh sách của tài khoản này", quote(*name));
  }
  return setSetting(accountModelSetting(sub.code, account.file), *name);
}

ModelPolicyView GatewaySettings::modelPolicy(std::string_view code) const {
  std::string c = lowerTrimmed(code);
  ModelPolicyView v;
  Provider row;
  if (findProvider(c, row)) {
    v.model = modelOverride(c);
    // A self-declared provider is not shown as automatic even with no model stored; other rows are
    // automatic exactly while they have no override.
    v.automatic = !row.self_declared && v.model.empty();
    v.choices = row.modelChoices();
    v.free_text = true;
    return v;
  }
  SubProvider sub;
  if (findSubProvider(c, sub)) {
    v.model = modelOverride(c);
    v.automatic = v.model.empty();
    v.choices = subModelChoices(proxy_.sharedCatalogue(), sub);
  }
  // A code found in neither table gets the default view: no model, no choices, not automatic.
  return v;
}

namespace {

// The account-only fields keep their defaults, so callers must set inherited and can_override
// themselves.
AccountModelPolicyView fromProviderView(const ModelPolicyView& p) {
  AccountModelPolicyView v;
  v.model = p.model;
  v.automatic = p.automatic;
  v.choices = p.choices;
  v.free_text = p.free_text;
  return v;
}

}  // namespace

AccountModelPolicyView GatewaySettings::keyModelPolicy(std::string_view fingerprint, const Provider& row) const {
  AccountModelPolicyView v = fromProviderView(modelPolicy(row.code));
  v.can_override = true;
  // A key's own override replaces the model shown, but the choices and free-text flag stay those
  // of the provider.
  if (std::string own = accountModelOverride(row.code, fingerprint); !own.empty()) {
    v.model = own;
    v.automatic = false;
    v.inherited = false;
  } else {
    v.inherited = true;
  }
  return v;
}

AccountModelPolicyView GatewaySettings::subAccountModelPolicy(const SubProvider& sub, const SubAccount& account,
                                                              const std::vector<SubAccount>& provider_accounts) const {
  AccountModelPolicyView v = fromProviderView(modelPolicy(sub.code));
  // In both early returns can_override stays false, the choices remain the provider's, and the
  // account's catalogue is not consulted.
  if (account.disabled) {
    v.inherited = true;
    v.reason = "tài khoản đang tắt; bật lại trước khi đặt model riêng";
    return v;
  }
  if (!anyEnabled(provider_accounts)) {
    v.inherited = true;
    return v;
  }
  SubProxy::AccountCatalogue cat = proxy_.accountCatalogue(account);
  std::vector<std::string> choices = subAccountModelChoices(account.prefix, cat.models, sub);
  // Passed on so that a short or empty list of choices can be told from a catalogue not yet
  // loaded.
  v.catalogue_pending = cat.pending;
  v.can_override = true;
  if (std::string own = accountModelOverride(sub.code, account.file); !own.empty()) {
    // The values are positional and must follow the field order of AccountModelPolicyView: after
    // choices come free_text, inherited, can_override and catalogue_pending. Reordering those
    // bools in the struct would still compile but swap their meanings here.
    v = AccountModelPolicyView{own, false, std::move(choices), false, false, true, cat.pending, ""};
    return v;
  }
  v.choices = std::move(choices);
  v.inherited = true;
  return v;
}

}  // namespace tv::llm
