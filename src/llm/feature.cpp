/*
 * Answers the settings, check and tools routes and builds the objects they share: key store,
 * ledger, settings, proxy and logins. A write handler reads its body, checks it in full, stores
 * the change, logs it, and replies with a plain ok or with the state as it now stands. The key
 * store holds the keys while the ledger holds what is known about each one, joined by an id made
 * from provider code and fingerprint, so adding or removing a key must also clear its ledger
 * entry. Handlers refuse by returning an Error that carries the HTTP status, and write to the
 * exchange only on success.
 */
#include "llm/feature.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/exchange.h"
#include "http/handler.h"
#include "llm/cpa_config.h"
#include "llm/cpa_paths.h"
#include "llm/settings_body.h"
#include "llm/wire.h"
#include "platform/process.h"

namespace tv::llm {

namespace {

constexpr int kBadRequest = 400;
constexpr int kBadGateway = 502;
// Bounds one provider call made for a key check, so a silent provider cannot hold the request
// open.
constexpr auto kCheckLimit = std::chrono::seconds(25);


// The frame's strict reader; its error text is the refusal.
template <class R>
Result<R> readStrictBody(http::Exchange& ex) {
  // Value-initialised, so plain fields hold defined values before the reader fills them.
  R rec{};
  if (Error e = ex.read(rec); !e.ok()) return fail(http::clientError(kBadRequest, e.message()));
  return rec;
}

// The code comes from the request body, so it goes through oneLine before it is quoted in the
// reply.
Error noSuchProvider(std::string_view code) {
  return http::clientError(kBadRequest, "không có nhà cung cấp " + oneLine(code));
}

// A settings body whose "ma" must name an API-key provider, found into `row`.
template <class R>
Result<R> readProviderBody(http::Exchange& ex, Provider& row) {
  // A body that fails to read returns its own error and leaves `row` untouched. Callers may use
  // `row` only after testing the result, and should take the code from row.code, the catalogue's
  // spelling, rather than from the body.
  auto body = readSettingsBody<R>(ex);
  if (body && !findProvider(body->code, row)) return fail(noSuchProvider(body->code));
  return body;
}

// A storage failure is the daemon's fault, not the caller's: it becomes an internal error that
// keeps `e` as its cause, unlike the 400 given for a bad value.
Error notStored(const Error& e) { return http::internalError("không lưu được: " + e.message(), e); }

// Keys of `part` appended to `into`, in their order.
void embed(nlohmann::ordered_json& into, const nlohmann::ordered_json& part) {
  // A key already in `into` keeps its position and takes the value from `part`. Embedding {b:9,
  // c:3} into {a:1, b:2} gives {a:1, b:9, c:3}, so a policy field wins over a provider field of
  // the same name.
  for (auto it = part.begin(); it != part.end(); ++it) into[it.key()] = it.value();
}

void writeOK(http::Exchange& ex) { ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}}); }

// The proxy program's two settings as stored, what they lead to now
// ("chuong_trinh", "cau_hinh") or why they lead nowhere ("loi").
nlohmann::ordered_json cpaView(const CpaSettings& set) {
  // The result holds either both resolved paths or "loi", not a mix. handleLLMCpaPut compares two
  // of these views to decide on a restart, so the key names here and there must stay the same.
  nlohmann::ordered_json v{{"bin", set.bin}, {"config", set.config}};
  if (auto loc = findCPA(set)) {
    v["chuong_trinh"] = loc->program;
    v["cau_hinh"] = loc->config;
  } else {
    v["loi"] = loc.error().message();
  }
  return v;
}

}  // namespace

// Only the settings lists use this wording. handleLLMCheck writes stateText directly, because it
// reports a result it has just obtained.
std::string_view keyStateLabel(State s) {
  return s == State::kUnconfigured ? std::string_view("chưa kiểm") : stateText(s);
}

// Members are initialised in the order the class declares them, not the order written here: keys_
// reads home_ and log_, and settings_ reads store_ and *proxy_, so those must stay declared first.
// The callbacks below capture `this`, and tools_ keeps pointers to members, so the object must
// stay at one place in memory once built. A missing logger or proxy is replaced by a stand-by
// object, which is why the handlers use log_ and proxy_ without a null test.
LlmFeature::LlmFeature(LlmDeps deps)
    : store_(*deps.store),
      home_(std::move(deps.home)),
      log_(deps.log ? std::move(deps.log) : Logger::discard()),
      proxy_(deps.proxy ? std::move(deps.proxy) : std::make_shared<NoSubProxy>()),
      client_(deps.client),
      keys_(home_, log_),
      settings_(store_, *proxy_),
      chat_(home_),
      reg_(std::move(deps.registry)),
      port_(deps.port),
      self_executable_(std::move(deps.self_executable)) {
  // A provider that quotes another stored key in its words must not put
  // that one in logs and replies either.
  auto stored = [this] { return keys_.values(); };
  client_.also_masked = stored;
  // The ask hook's calls get a Client of their own rather than deps.client, which serves the key
  // check. Both need the masking callback, which asks the key store for its values when called, so
  // keys added later are covered too.
  Client asking;
  asking.also_masked = stored;
  caller_ = ClientCaller(std::move(asking));
  SubLoginDeps ld;
  ld.home = home_;
  ld.log = log_;
  ld.ctx = deps.ctx;
  // The settings are read at each call, so a path changed through PUT /llm/cpa applies to the next
  // login without rebuilding logins_.
  ld.find_cpa = [this] { return findCPA(CpaSettings{settings_.setting("llm.cpa.bin"), settings_.setting("llm.cpa.config")}); };
  ld.token_folder = [this] { return tokenFolder(); };
  // The ledger id is made from the provider code alone, so one change clears the entry shared by
  // all accounts of that provider.
  ld.forget = [this](const std::string& code) { ledger_.forget(newSubID(code)); };
  ld.restart_proxy = std::move(deps.restart_proxy);
  // logins_ is the last member declared and so the first destroyed, while the settings and the
  // ledger its callbacks reach still exist.
  logins_ = std::make_unique<SubLogins>(std::move(ld));
  // All three are tested before any is moved from. With one absent, tools_ stays null and tools()
  // returns null, so users of tools() must test it.
  if (deps.live_project && deps.zalo && deps.git_check) {
    ToolDeps td;
    td.store = &store_;
    td.log = log_;
    td.keys = &keys_;
    td.settings = &settings_;
    td.proxy = proxy_.get();
    td.live_project = std::move(deps.live_project);
    td.zalo = std::move(deps.zalo);
    td.checks.git = std::move(deps.git_check);
    td.packages = std::move(deps.package_tools);
    tools_ = std::make_unique<GatewayTools>(std::move(td));
  }
}

// Registers the settings routes first, then the hook routes, and stops at the first error. A
// failure in the second table leaves the first one already added.
Error LlmFeature::routes(http::Routes& r) {
  static const http::Routes::Method<LlmFeature> kRoutes[] = {
      {"GET /llm/providers", "handleLLMProviders", &LlmFeature::handleLLMProviders},
      {"PUT /llm/key", "handleLLMKeyPut", &LlmFeature::handleLLMKeyPut},
      {"POST /llm/check", "handleLLMCheck", &LlmFeature::handleLLMCheck},
      {"PUT /llm/rotation", "handleLLMRotationPut", &LlmFeature::handleLLMRotationPut},
      {"PUT /llm/mode", "handleLLMModePut", &LlmFeature::handleLLMModePut},
      {"PUT /llm/model", "handleLLMModelPut", &LlmFeature::handleLLMModelPut},
      {"PUT /llm/account-model", "handleLLMAccountModelPut", &LlmFeature::handleLLMAccountModelPut},
      {"POST /llm/account-models", "handleLLMAccountModels", &LlmFeature::handleLLMAccountModels},
      {"DELETE /llm/key", "handleLLMKeyDelete", &LlmFeature::handleLLMKeyDelete},
      {"PUT /llm/custom", "handleLLMCustomPut", &LlmFeature::handleLLMCustomPut},
      {"PUT /llm/cpa", "handleLLMCpaPut", &LlmFeature::handleLLMCpaPut},
      {"GET /tools", "handleTools", &LlmFeature::handleTools},
      {"POST /llm/login", "handleLLMLoginOpen", &LlmFeature::handleLLMLoginOpen},
      {"GET /llm/login/{job}", "handleLLMLoginStatus", &LlmFeature::handleLLMLoginStatus},
      {"POST /llm/login/{job}/paste", "handleLLMLoginPaste", &LlmFeature::handleLLMLoginPaste},
      {"POST /llm/login/{job}/cancel", "handleLLMLoginCancel", &LlmFeature::handleLLMLoginCancel},
      {"DELETE /llm/sub", "handleLLMSubRemove", &LlmFeature::handleLLMSubRemove},
      {"POST /llm/sub/pause", "handleLLMSubPause", &LlmFeature::handleLLMSubPause},
  };
  if (Error e = r.add(this, kRoutes); !e.ok()) return e;
  // Having no session registry is a valid setup, not an error: the hook routes are simply absent.
  if (!reg_) return Error();
  static const http::Routes::Method<LlmFeature> kHookRoutes[] = {
      {"POST /hooks/llm/ask/{sid}", "handleLLMAskHook", &LlmFeature::handleLLMAskHook},
      {"GET /hooks/llm/chat/{sid}", "handleLLMChatHook", &LlmFeature::handleLLMChatHook},
      {"POST /hooks/llm/command/{sid}", "handleLLMCommandHook", &LlmFeature::handleLLMCommandHook},
  };
  return r.add(this, kHookRoutes);
}

// Runs before serving and returns success even when key files cannot be opened. The loss is logged
// here and shown again as "loi_khoa" by GET /llm/providers, so the operator can still reach the
// settings.
Error LlmFeature::recover() {
  if (self_executable_) recordYarrowgatePath(store_, *log_, self_executable_);
  // Sealed key files whose install key is gone stay as they are: the
  // operator may still put the backed-up key back.
  if (std::vector<std::string> lost = keys_.sealedWithoutKey(); !lost.empty())
    log_->error("llm: protect.key không còn — các tệp khoá không mở được và được để nguyên, không dùng",
                {kv("tep", joinStrings(lost, ", ")), kv("vi", keys_.keyLoss().message())});
  return Error();
}

// Worked out from the current settings on each call, so callers that need one consistent folder
// take it once, as subAccountFor does.
std::string LlmFeature::tokenFolder() const {
  return cpaAuthDir(home_, CpaSettings{settings_.setting("llm.cpa.bin"), settings_.setting("llm.cpa.config")});
}

// Looks the account up by token file first and then requires its provider to be the one named. A
// file of provider A sent with the code of provider B is refused with 400, so a model choice
// cannot land on another provider's account.
Result<LlmFeature::AccountRef> LlmFeature::subAccountFor(std::string_view code, std::string_view file) const {
  std::string folder = tokenFolder();
  auto account = findSubAccount(folder, file);
  if (!account)
    return fail(http::clientError(kBadRequest, "không có tài khoản gói sub nào mang tệp " + oneLine(file)));
  SubProvider sub;
  if (!findSubProvider(code, sub) || account->provider != sub.code)
    return fail(http::clientError(kBadRequest, "tệp token không thuộc nhà cung cấp đã nêu"));
  // The siblings come from a second look at the folder, after the account was found. The copies in
  // AccountRef do not follow later changes to the token files.
  std::vector<SubAccount> siblings = subAccountsNow(folder)[sub.code];
  return AccountRef{std::move(sub), std::move(*account), std::move(siblings)};
}

// Only peeks at the ledger, so listing the settings does not change a key's standing. A zero
// reopen time becomes an empty string, which the provider list then leaves out.
LlmFeature::KeyStateView LlmFeature::keyState(std::string_view id) const {
  LedgerEntry e = ledger_.peek(id);
  return {std::string(keyStateLabel(e.state)), e.reason, e.reopen_at.isZero() ? "" : formatRFC3339(e.reopen_at)};
}

// Builds one reply from the key providers with their keys, the catalogue of subscription
// providers, the accounts found in the token folder, and the general settings. Key values are not
// put in the reply: a key is shown by its fingerprint, which is also how the delete, check and
// model routes name it.
Error LlmFeature::handleLLMProviders(http::Exchange& ex) {
  nlohmann::ordered_json nha = nlohmann::ordered_json::array();
  for (const Provider& row : providerCatalogue()) {
    Provider shown = row;
    // The blanking is done on a copy. The untouched `row` is still needed below, where
    // keyModelPolicy works out each key's model from it.
    if (shown.self_declared) shown.cheap_model = shown.strong_model = "";
    nlohmann::ordered_json pv = ipc::toJSON(shown);
    embed(pv, ipc::toJSON(settings_.modelPolicy(row.code)));
    std::vector<Key> stored = keys_.list(row.code);
    nlohmann::ordered_json kv_list = nlohmann::ordered_json::array();
    for (const Key& k : stored) {
      nlohmann::ordered_json v = ipc::toJSON(settings_.keyModelPolicy(k.fingerprint, row));
      // Must be the same id that the key routes record and forget under; an id built differently
      // would find no entry and show the key as unchecked.
      KeyStateView st = keyState(newKeyID(row.code, k.fingerprint));
      v["bam"] = k.fingerprint;
      v["trang"] = st.label;
      // The reason and the reopen time are written only when present, so a client must treat both
      // as optional.
      if (!st.reason.empty()) v["vi"] = st.reason;
      if (!st.reopen_at.empty()) v["mo_lai"] = st.reopen_at;
      kv_list.push_back(std::move(v));
    }
    pv["co_khoa"] = !stored.empty();
    pv["khoa"] = std::move(kv_list);
    nha.push_back(std::move(pv));
  }

  nlohmann::ordered_json nha_sub = nlohmann::ordered_json::array();
  for (const SubProvider& sub : subProviderCatalogue()) {
    nlohmann::ordered_json sv{{"ma", sub.code}, {"ten", sub.name}, {"kieu", loginKindText(sub.kind)}};
    if (sub.callback_port != 0) sv["cong_callback"] = sub.callback_port;
    embed(sv, ipc::toJSON(settings_.modelPolicy(sub.code)));
    nha_sub.push_back(std::move(sv));
  }

  nlohmann::ordered_json subs = nlohmann::ordered_json::object();
  auto accounts = subAccountsNow(tokenFolder());
  for (const SubProvider& sub : subProviderCatalogue()) {
    auto it = accounts.find(sub.code);
    // A provider without accounts gets no entry in "sub", though it is still listed in "nha_sub".
    // A client must read a missing entry as an empty list.
    if (it == accounts.end() || it->second.empty()) continue;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SubAccount& a : it->second) {
      nlohmann::ordered_json av = ipc::toJSON(a);
      // The policy gets the whole account list of the provider, not just this account, the same
      // arguments the account-model routes pass, so both views agree.
      embed(av, ipc::toJSON(settings_.subAccountModelPolicy(sub, a, it->second)));
      list.push_back(std::move(av));
    }
    subs[sub.code] = std::move(list);
  }

  nlohmann::ordered_json out;
  out["nha"] = std::move(nha);
  out["nha_sub"] = std::move(nha_sub);
  out["sub"] = std::move(subs);
  out["cach_xoay"] = rotationModeText(settings_.rotationMode());
  out["che_do"] = settings_.mode();
  out["tuychon"] = {{"goc", settings_.setting(kSettingCustomBase)}, {"model", settings_.setting(kSettingCustomModel)}};
  out["cpa"] = cpaView(CpaSettings{settings_.setting(kSettingCpaBin), settings_.setting(kSettingCpaConfig)});
  // Counts stored keys plus usable subscription accounts: 3 keys and 2 usable accounts give 5. The
  // cast makes the key count signed before the addition.
  out["tong"] = static_cast<int64_t>(keys_.total()) + proxy_->countUsableSubs(ex.ctx());
  // Present only when the install key is lost, so its mere presence signals the problem.
  if (Error lost = keys_.keyLoss(); !lost.ok()) out["loi_khoa"] = lost.message();
  ex.writeJSON(200, out);
  return Error();
}

// Stores the key, then clears its ledger entry, so a key that is added again does not keep the
// state of its earlier life. The log and the reply carry the fingerprint, not the key.
Error LlmFeature::handleLLMKeyPut(http::Exchange& ex) {
  Provider row;
  auto body = readProviderBody<KeyPutBody>(ex, row);
  if (!body) return body.error();
  if (trimSpace(body->key).empty()) return http::clientError(kBadRequest, "khoá rỗng — muốn gỡ thì dùng cửa xoá");
  if (Error e = keys_.add(row.code, body->key); !e.ok()) {
    // A lost install key is a conflict with the state on disk that the operator has to resolve,
    // hence 409. Other failures to store count as internal errors.
    if (e.is(ErrInstallKeyLost)) return http::clientError(409, "không lưu được khoá: " + e.message());
    return http::internalError("không lưu được khoá: " + e.message(), e);
  }
  std::string fp = keyFingerprint(body->key);
  ledger_.forget(newKeyID(row.code, fp));
  log_->info("llm: thêm khoá", {kv("nha", row.code), kv("khoa", fp), kv("tong_cua_nha", keys_.count(row.code))});
  ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}, {"bam", fp}});
  return Error();
}

// Removes the key first, then its model override, then its ledger entry. The steps are not undone:
// if clearing the override fails, the key is already gone, and the error message says so.
Error LlmFeature::handleLLMKeyDelete(http::Exchange& ex) {
  Provider row;
  auto body = readProviderBody<KeyRefBody>(ex, row);
  if (!body) return body.error();
  if (Error e = keys_.remove(row.code, body->fingerprint); !e.ok())
    return http::clientError(e.is(ErrInstallKeyLost) ? 409 : kBadRequest, e.message());
  if (Error e = settings_.clearAccountModelOverride(row.code, body->fingerprint); !e.ok())
    return http::internalError("đã gỡ khoá nhưng không dọn được model riêng: " + e.message(), e);
  ledger_.forget(newKeyID(row.code, body->fingerprint));
  // Here the fingerprint is the caller's own text, so it is put on one line before it is logged.
  log_->info("llm: gỡ khoá", {kv("nha", row.code), kv("khoa", oneLine(body->fingerprint))});
  writeOK(ex);
  return Error();
}

// Tries one stored key against its provider and records the outcome in the ledger. A key the
// provider rejects is still a successful check: the reply is 200 and the verdict is in "trang" and
// "vi".
Error LlmFeature::handleLLMCheck(http::Exchange& ex) {
  Provider row;
  auto body = readProviderBody<KeyRefBody>(ex, row);
  if (!body) return body.error();
  // The catalogue row may lack an address for the self-declared provider, so the resolved copy is
  // what gets tested and called. The id and the log keep using row.code.
  Provider p = settings_.resolveProvider(row);
  if (p.base_url.empty())
    return http::clientError(kBadRequest, "nhà tự khai chưa có địa chỉ — mở cấu hình LLM để khai");
  std::string key = keys_.read(row.code, body->fingerprint);
  // An empty string is how the key store's read reports no key, so it must be caught before the
  // call goes out.
  if (key.empty()) return http::clientError(kBadRequest, ErrNoSuchKey.message());
  // The limit is derived from the request's context, so the check ends at 25 seconds or when the
  // request is cancelled, whichever comes first.
  auto [ctx, cancel] = withTimeout(ex.ctx(), kCheckLimit);
  Client::CheckResult res = client_.check(ctx, p, key);
  cancel();
  ledger_.record(newKeyID(row.code, body->fingerprint), res.state, Time(), res.text);
  log_->info("llm: kiểm khoá", {kv("nha", row.code), kv("khoa", body->fingerprint),
                                 kv("trang", std::string(stateText(res.state))), kv("vi", oneLine(res.text))});
  ex.writeJSON(200, nlohmann::ordered_json{{"trang", stateText(res.state)}, {"vi", res.text}});
  return Error();
}

Error LlmFeature::handleLLMRotationPut(http::Exchange& ex) {
  auto body = readSettingsBody<RotationBody>(ex);
  if (!body) return body.error();
  // Normalised before the comparison, and the normalised form is what gets stored: " Rotate "
  // becomes "rotate".
  std::string how = toLowerASCII(trimSpace(body->how));
  if (how != "sticky" && how != "rotate")
    return http::clientError(kBadRequest, "cách xoay phải là \"sticky\" hoặc \"rotate\"");
  if (Error e = settings_.setSetting(kSettingRotation, how); !e.ok()) return notStored(e);
  log_->info("llm: đổi cách xoay", {kv("cach", how)});
  writeOK(ex);
  return Error();
}

Error LlmFeature::handleLLMModePut(http::Exchange& ex) {
  auto body = readSettingsBody<ModeBody>(ex);
  if (!body) return body.error();
  std::string mode = toLowerASCII(trimSpace(body->mode));
  // The three accepted words are compared after trimming and lowering, so "Can_Bang" passes, while
  // an empty body value is refused rather than read as a default.
  if (mode != "can_bang" && mode != "tiet_kiem" && mode != "chat_luong")
    return http::clientError(kBadRequest, "chế độ phải là tiet_kiem, can_bang hoặc chat_luong");
  if (Error e = settings_.setModeCompat(mode); !e.ok()) return notStored(e);
  log_->info("llm: đổi chế độ", {kv("che_do", mode)});
  writeOK(ex);
  return Error();
}

Error LlmFeature::handleLLMCustomPut(http::Exchange& ex) {
  auto body = readSettingsBody<CustomBody>(ex);
  if (!body) return body.error();
  std::string base(trimSpace(body->base));
  if (!base.empty())
    if (Error e = checkCustomBase(base); !e.ok()) return http::clientError(kBadRequest, e.message());
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string model = trimmed(body->model);
  // Address and model are stored by two separate calls. If the second fails, the reply is an error
  // although the address has already changed.
  if (Error e = settings_.setSetting(kSettingCustomBase, base); !e.ok()) return notStored(e);
  if (Error e = settings_.setSetting(kSettingCustomModel, model); !e.ok()) return notStored(e);
  log_->info("llm: đổi cấu hình tuỳ chọn", {kv("goc", oneLine(base)), kv("model", oneLine(model))});
  writeOK(ex);
  return Error();
}

// Checks both paths and what they lead to before storing either, so a refused request leaves the
// settings as they were. Empty values are accepted and skip their own check.
Error LlmFeature::handleLLMCpaPut(http::Exchange& ex) {
  auto body = readSettingsBody<CpaBody>(ex);
  if (!body) return body.error();
  CpaSettings next{trimmed(body->bin), trimmed(body->config)};
  if (!next.bin.empty())
    if (Error e = checkCPAProgram(ex.ctx(), next.bin); !e.ok()) {
      // The program check runs under the request's context, so a cancelled request can look like a
      // bad program. Testing the context first keeps the program from being blamed.
      if (ex.ctx()->done()) return http::clientError(408, "yêu cầu đã bị huỷ trước khi kiểm xong cli-proxy-api");
      return http::clientError(kBadRequest, e.message());
    }
  if (!next.config.empty())
    if (Error e = checkCPAConfig(next.config); !e.ok()) return http::clientError(kBadRequest, e.message());
  // A named program must lead to a configuration too, else the next login
  // would be refused for want of one.
  if (!next.bin.empty())
    if (auto loc = findCPA(next); !loc) return http::clientError(kBadRequest, loc.error().message());
  // Has to be taken before the two writes below, because it reads the stored settings; taken later
  // it would equal `now` and no restart would follow.
  nlohmann::ordered_json before = cpaView(CpaSettings{settings_.setting(kSettingCpaBin), settings_.setting(kSettingCpaConfig)});
  if (Error e = settings_.setSetting(kSettingCpaBin, next.bin); !e.ok()) return notStored(e);
  if (Error e = settings_.setSetting(kSettingCpaConfig, next.config); !e.ok()) return notStored(e);
  log_->info("llm: đổi đường dẫn cli-proxy-api", {kv("bin", oneLine(next.bin)), kv("config", oneLine(next.config))});
  nlohmann::ordered_json now = cpaView(next);
  // The servers run the program they were started with: one that now leads
  // elsewhere (or somewhere at last) is started again from the new place.
  auto effect = [](const nlohmann::ordered_json& v) { return std::pair(v.value("chuong_trinh", ""), v.value("cau_hinh", "")); };
  // The resolved paths are compared, not the typed settings. A view with "loi" counts as two empty
  // strings, so going from unresolved to resolved restarts the proxy, as does the reverse, while
  // unresolved to unresolved does not. Clearing a setting that still resolves to the same program
  // and configuration does not restart it either.
  if (effect(before) != effect(now)) logins_->restartProxy();
  ex.writeJSON(200, now);
  return Error();
}

Error LlmFeature::handleLLMModelPut(http::Exchange& ex) {
  auto body = readStrictBody<ModelBody>(ex);
  if (!body) return body.error();
  if (Error e = settings_.setModelOverride(body->code, body->model); !e.ok())
    return http::clientError(kBadRequest, e.message());
  // The raw code went to setModelOverride; the lookups below need it trimmed and in lower case.
  // Log and reply are read back from the settings, so they show what is in force rather than what
  // was sent.
  std::string code = toLowerASCII(trimSpace(body->code));
  log_->info("llm: đổi model", {kv("nha", code), kv("model", settings_.modelOverride(code))});
  ex.writeJSON(200, ipc::toJSON(settings_.modelPolicy(code)));
  return Error();
}

// One route serves two kinds of account: a fingerprint selects an API key, a token file selects a
// subscription account. Each branch confirms that the account exists before storing its override,
// so no override is left for an unknown account.
Error LlmFeature::handleLLMAccountModelPut(http::Exchange& ex) {
  auto body = readStrictBody<AccountModelBody>(ex);
  if (!body) return body.error();
  std::string fp = trimmed(body->fingerprint), file = trimmed(body->file);
  // Equal emptiness means both or neither were given: "" and "" are refused, and so are two filled
  // fields. Past this line exactly one is set.
  if (fp.empty() == file.empty())
    return http::clientError(kBadRequest, "lượt này phải nêu đúng một băm khoá API hoặc một tệp token");
  if (!fp.empty()) {
    Provider row;
    if (!findProvider(body->code, row)) return noSuchProvider(body->code);
    bool held = false;
    // A key that is listed with an empty value does not count as held, so it cannot be given a
    // model here.
    for (const Key& k : keys_.list(row.code)) held = held || (k.fingerprint == fp && !k.value.empty());
    if (!held) return http::clientError(kBadRequest, ErrNoSuchKey.message());
    if (Error e = settings_.setKeyModelOverride(row.code, fp, body->model); !e.ok())
      return http::clientError(kBadRequest, e.message());
    log_->info("llm: đổi model tài khoản", {kv("nha", row.code), kv("khoa", fp),
                                             kv("model", settings_.accountModelOverride(row.code, fp))});
    ex.writeJSON(200, ipc::toJSON(settings_.keyModelPolicy(fp, row)));
    return Error();
  }
  auto found = subAccountFor(body->code, file);
  if (!found) return found.error();
  // These names refer into `found`, which must therefore stay alive and unmoved until the reply is
  // written.
  auto& [sub, account, siblings] = *found;
  if (Error e = settings_.setSubAccountModelOverride(ex.ctx(), sub.code, body->model, account, siblings); !e.ok())
    return http::clientError(kBadRequest, e.message());
  log_->info("llm: đổi model tài khoản gói sub",
             {kv("nha", sub.code), kv("model", settings_.accountModelOverride(sub.code, account.file))});
  ex.writeJSON(200, ipc::toJSON(settings_.subAccountModelPolicy(sub, account, siblings)));
  return Error();
}

// Loads one account's model list through the proxy, then replies with that account's policy. The
// file must be named: without it there is no single account to load for.
Error LlmFeature::handleLLMAccountModels(http::Exchange& ex) {
  auto body = readStrictBody<AccountModelsBody>(ex);
  if (!body) return body.error();
  std::string file = trimmed(body->file);
  if (file.empty()) return http::clientError(kBadRequest, "cần nêu tệp token của tài khoản");
  auto found = subAccountFor(body->code, file);
  if (!found) return found.error();
  auto& [sub, account, siblings] = *found;
  // A disabled account is not loaded; it still gets a 200 reply with its current policy. The
  // loaded result is only tested for failure, and the reply comes from settings_, which was built
  // on the same proxy, so the load has to come first.
  if (!account.disabled && anyEnabled(siblings)) {
    auto loaded = proxy_->loadAccountCatalogue(ex.ctx(), account);
    if (!loaded)
      return http::statusError(kBadGateway, "không nạp được danh sách model của tài khoản này: " +
                                                oneLine(loaded.error().message()));
  }
  ex.writeJSON(200, ipc::toJSON(settings_.subAccountModelPolicy(sub, account, siblings)));
  return Error();
}

// Reports whether the LLM gateway has anything to call and which outside programs are installed. A
// missing program is a row marked as absent, not an error.
Error LlmFeature::handleTools(http::Exchange& ex) {
  auto env = platform::currentEnviron();
  // Tries the names in order and returns the first hit, or an empty string. The environment is
  // read once per request, so all lookups see the same search path.
  auto found = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (auto p = platform::lookPath(n, env)) return *p;
    return std::string();
  };
  std::vector<ToolView> rows;
  // Stored keys are tested first; the proxy is asked for its accounts only when there are none.
  bool llm_ok = !keys_.providersWithKeys().empty() || proxy_->countUsableSubs(ex.ctx()) > 0;
  rows.push_back({"llm", "LLM — Mô hình ngôn ngữ lớn",
                  "Hỏi mô hình và nhận chữ trả về, xoay vòng nhà cung cấp khi một nhà cạn", llm_ok, "", true});
  struct Outside {
    const char* code;
    const char* name;
    const char* desc;
    std::vector<std::string> programs;
  };
  // Debian ships python3 and no plain python.
  const Outside outside[] = {
      {"ffmpeg", "Cắt ghép media", "Cắt, ghép, đổi định dạng âm thanh và video — xưởng nội dung cần", {"ffmpeg"}},
      {"python", "Python", "Chạy hook lọc tin Zalo và vài bước của xưởng nội dung", {"python3", "python"}},
      {"git", "Git", "Dựng worktree cho mỗi phiên agent", {"git"}},
  };
  for (const Outside& o : outside) {
    std::string dir = found(o.programs);
    rows.push_back({o.code, o.name, o.desc, !dir.empty(), dir, false});
  }
  ex.writeJSON(200, nlohmann::ordered_json{{"cong_cu", ipc::toJSON(rows)}});
  return Error();
}

}  // namespace tv::llm
