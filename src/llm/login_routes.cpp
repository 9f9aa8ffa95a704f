// The portal's login and account routes and the gateway agent's command
// hook. The login routes and the hook share the cores of SubLogins, so both
// callers answer alike.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/exchange.h"
#include "http/handler.h"
#include "llm/feature.h"
#include "llm/settings_body.h"
#include "llm/wire.h"
#include "session/hook_auth.h"
#include "session/registry.h"

namespace tv::llm {

namespace {

constexpr std::string_view kNoSuchAccount = "không có tài khoản gói sub nào mang tệp ";

// A core's refusal as the reply: 500 keeps its cause for the log.
Error coreError(int status, const Error& e) {
  if (status >= 500) return http::internalError(e.message(), e);
  return http::statusError(status, e.message());
}

void replyOK(http::Exchange& ex) { ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}}); }

// The subscription catalogue's rows as the hook shows them.
nlohmann::ordered_json subCatalogueJSON() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const SubProvider& sub : subProviderCatalogue()) {
    nlohmann::ordered_json row{{"ma", sub.code}, {"ten", sub.name}, {"kieu", loginKindText(sub.kind)}};
    if (sub.callback_port != 0) row["cong_callback"] = sub.callback_port;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Provider code -> its accounts, in catalogue order, providers without one
// left out.
nlohmann::ordered_json subAccountsJSON(const std::string& folder) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto accounts = subAccountsNow(folder);
  for (const SubProvider& sub : subProviderCatalogue()) {
    auto it = accounts.find(sub.code);
    if (it == accounts.end() || it->second.empty()) continue;
    out[sub.code] = ipc::toJSON(it->second);
  }
  return out;
}

// The account a removal or pause names, by its trimmed file name.
Result<SubAccount> namedAccount(const std::string& folder, std::string_view file) {
  auto account = findSubAccount(folder, trimmed(file));
  if (!account) return fail(http::clientError(400, std::string(kNoSuchAccount) + oneLine(trimmed(file))));
  return *account;
}

}  // namespace

void LlmFeature::start(Tasks&) { logins_->start(); }

void LlmFeature::stop() { logins_->stop(); }

void LlmFeature::afterSubAccountChange(const std::string& code) {
  ledger_.forget(newSubID(code));
  logins_->restartProxy();
}

Error LlmFeature::handleLLMLoginOpen(http::Exchange& ex) {
  auto body = readSettingsBody<LoginOpenBody>(ex);
  if (!body) return body.error();
  auto opened = logins_->loginOpenCore(body->code);
  if (!opened.err.ok()) return coreError(opened.status, opened.err);
  ex.writeJSON(200, opened.job.toJSON());
  return Error();
}

Error LlmFeature::handleLLMLoginStatus(http::Exchange& ex) {
  auto job = logins_->get(ex.pathValue("job"));
  if (!job)
    return http::statusError(
        404, "không có phiên đăng nhập nào mang mã ấy — phiên hết hạn sau 10 phút, mở lại phiên mới");
  ex.writeJSON(200, job->toJSON());
  return Error();
}

Error LlmFeature::handleLLMLoginPaste(http::Exchange& ex) {
  auto body = readSettingsBody<LoginPasteBody>(ex);
  if (!body) return body.error();
  auto done = logins_->loginPasteCore(ex.pathValue("job"), body->url);
  if (!done.err.ok()) return coreError(done.status, done.err);
  replyOK(ex);
  return Error();
}

Error LlmFeature::handleLLMLoginCancel(http::Exchange& ex) {
  logins_->loginCancelCore(ex.pathValue("job"));
  replyOK(ex);
  return Error();
}

Error LlmFeature::handleLLMSubRemove(http::Exchange& ex) {
  auto body = readSettingsBody<SubAccountRequest>(ex);
  if (!body) return body.error();
  std::string folder = tokenFolder();
  auto account = namedAccount(folder, body->file);
  if (!account) return account.error();
  auto path = accountPath(folder, account->file);
  if (!path) return http::clientError(400, "tên tệp không hợp lệ");
  if (::unlink(path->c_str()) != 0) {
    Error e = pathError("remove", *path, errno);
    return http::internalError("không xoá được tệp token: " + e.message(), e);
  }
  if (Error e = settings_.clearAccountModelOverride(account->provider, account->file); !e.ok())
    return http::internalError("đã xoá tệp token nhưng không dọn được model riêng: " + e.message(), e);
  afterSubAccountChange(account->provider);
  log_->info("llm: xoá tài khoản gói sub khỏi kho token", {kv("nha", account->provider)});
  ex.writeJSON(200, nlohmann::ordered_json{
                        {"ok", true},
                        {"vi", "đã xoá tệp token. Muốn rút hẳn quyền thì thu hồi trên trang của chính nhà cung cấp."}});
  return Error();
}

Error LlmFeature::handleLLMSubPause(http::Exchange& ex) {
  auto body = readSettingsBody<SubAccountRequest>(ex);
  if (!body) return body.error();
  std::string folder = tokenFolder();
  auto account = namedAccount(folder, body->file);
  if (!account) return account.error();
  if (Error e = setAccountDisabled(folder, account->file, body->disabled); !e.ok())
    return http::internalError("không đổi được trạng thái tài khoản: " + e.message(), e);
  afterSubAccountChange(account->provider);
  const std::string what = body->disabled ? "tắt" : "bật lại";
  log_->info("llm: đổi trạng thái tài khoản gói sub", {kv("nha", account->provider), kv("viec", what)});
  ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}, {"vi", "đã " + what + " tài khoản."}});
  return Error();
}

Error LlmFeature::handleLLMCommandHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *reg_, "llm-lenh");
  if (!caller) return caller.error();
  auto body = readSettingsBody<CommandHookBody>(ex);
  if (!body) return body.error();
  const std::string command = toLowerASCII(trimSpace(body->command));
  using J = nlohmann::ordered_json;

  if (command == "nep") {
    std::string id = toLowerASCII(trimSpace(body->profile));
    if (!id.empty()) {
      if (Error e = settings_.setProfile(id); !e.ok()) {
        if (e.is(ErrUnknownProfile))
          return http::clientError(400, "không có nếp " + oneLine(id) + " — gõ /profile để xem danh sách");
        return http::internalError("không lưu được: " + e.message(), e);
      }
    }
    RunProfile p = settings_.profile();
    if (!id.empty()) log_->info("llm: đổi nếp chạy từ phiên", {kv("nep", p.id), kv("che_do", p.mode)});
    ex.writeJSON(200, J{{"nep", p.id}, {"che_do", p.mode}});
    return Error();
  }
  if (command == "nha") {
    J keys = J::array();
    for (const Provider& row : providerCatalogue())
      for (const Key& k : keys_.list(row.code))
        keys.push_back(J{{"nha", row.name}, {"bam", k.fingerprint},
                         {"trang", keyState(newKeyID(row.code, k.fingerprint)).label}});
    J out;
    out["khoa"] = std::move(keys);
    out["tong"] = static_cast<int64_t>(keys_.total()) + proxy_->countUsableSubs(ex.ctx());
    out["sub"] = subAccountsJSON(tokenFolder());
    out["nha_sub"] = subCatalogueJSON();
    out["cach_xoay"] = rotationModeText(settings_.rotationMode());
    out["che_do"] = settings_.mode();
    out["nep"] = settings_.profile().id;
    ex.writeJSON(200, out);
    return Error();
  }
  if (command == "sub") {
    J out;
    out["nha_sub"] = subCatalogueJSON();
    out["sub"] = subAccountsJSON(tokenFolder());
    ex.writeJSON(200, out);
    return Error();
  }
  if (command == "quen") {
    if (Error e = chat_.forget(caller->sid); !e.ok())
      return http::internalError("không xoá được trí nhớ hội thoại: " + e.message(), e);
    log_->info("llm: xoá trí nhớ hội thoại", {kv("sid", caller->sid)});
    replyOK(ex);
    return Error();
  }
  if (command == "che-do") {
    std::string mode = toLowerASCII(trimSpace(body->mode));
    if (mode.empty()) {
      ex.writeJSON(200, J{{"che_do", settings_.mode()}});
      return Error();
    }
    if (mode != "can_bang" && mode != "tiet_kiem" && mode != "chat_luong")
      return http::clientError(400, "chế độ phải là tiet_kiem, can_bang hoặc chat_luong");
    if (Error e = settings_.setModeCompat(mode); !e.ok())
      return http::internalError("không lưu được: " + e.message(), e);
    log_->info("llm: đổi chế độ từ phiên", {kv("che_do", mode)});
    ex.writeJSON(200, J{{"che_do", mode}});
    return Error();
  }
  if (command == "dangnhap") {
    auto opened = logins_->loginOpenCore(body->provider);
    if (!opened.err.ok()) return coreError(opened.status, opened.err);
    ex.writeJSON(200, opened.job.toJSON());
    return Error();
  }
  if (command == "dangnhap-dan") {
    auto done = logins_->loginPasteCore(body->job, body->url);
    if (!done.err.ok()) return coreError(done.status, done.err);
    replyOK(ex);
    return Error();
  }
  if (command == "dangnhap-hoi") {
    auto job = logins_->get(body->job);
    if (!job) return http::statusError(404, "phiên đăng nhập không còn — nó hết hạn sau 10 phút");
    ex.writeJSON(200, job->toJSON());
    return Error();
  }
  if (command == "dangnhap-huy") {
    logins_->loginCancelCore(body->job);
    replyOK(ex);
    return Error();
  }
  return http::clientError(400, "lệnh lạ");
}

}  // namespace tv::llm
