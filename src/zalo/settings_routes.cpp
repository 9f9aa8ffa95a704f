// The routes of a slot's settings and routing rules, and forgetting a slot's
// saved login.
#include <thread>

#include "base/text.h"
#include "http/handler.h"
#include "store/store.h"
#include "zalo/feature.h"
#include "zalo/rule_store.h"
#include "zalo/rules.h"
#include "zalo/settings.h"

namespace tv::zalo {

namespace {

constexpr std::string_view kZcaUnknownSlot = "không tìm thấy tài khoản Zalo";
// 2u << 20 is 2,097,152 bytes.
constexpr size_t kZcaRulesBodyMax = 2u << 20;
// 50 tries with a pause of 40 ms bound the wait for a stopping runner to about 2 seconds.
constexpr int kZcaForgetWaitTries = 50;
constexpr auto kZcaForgetWaitPause = std::chrono::milliseconds(40);

}  // namespace

// The handlers split failures in two. A bad request or unknown slot is returned as a clientError
// with nothing written to ex; a failure on the server side is logged or described, answered
// through ex, and returns an empty Error because the reply is already made.
Error ZaloFeature::handleZcaSettingsGetFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaUnknownSlot));
  ZcaSettingsBook book(store_, *log_);
  ZcaSettingsBook::ReadFailure failure;
  auto s = book.read(slot, failure);
  if (!s) {
    log_->error("zca: đọc cài đặt", {kv("key", failure.key), kv("err", failure.err)});
    ex.writeErr(500, "không đọc được cài đặt");
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*s));
  return Error();
}

Error ZaloFeature::handleZcaSettingsPutFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaUnknownSlot));
  ZcaSettings body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  // Normalizing comes before the write, so the stored values and the reply agree on ranges and on
  // the order of the delays.
  ZcaSettings s = normalizeZcaSettings(std::move(body));
  ZcaSettingsBook book(store_, *log_);
  std::string failed_key;
  if (Error e = book.write(slot, s, failed_key); !e.ok()) {
    log_->error("zca: ghi cài đặt", {kv("key", failed_key), kv("err", e)});
    ex.writeErr(500, "không ghi được cài đặt");
    return Error();
  }
  // The rules are read back because the saved text may differ from what applies: blank rules are
  // answered with the built-in text and false, custom ones with their one-line form and true.
  std::tie(s.core_rules, s.core_rules_custom) = book.coreRulesState(slot);
  ex.writeJSON(200, ipc::toJSON(s));
  return Error();
}

Error ZaloFeature::handleZcaRulesGetFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaUnknownSlot));
  // Rules of all slots are loaded together and then narrowed to this slot.
  ex.writeJSON(200, ipc::toJSON(zcaRulesOfSlot(zcaAllRules(store_, *log_), slot)));
  return Error();
}

// The body passes three gates before anything is stored: the size limit, a strict decode, and
// checkZcaRulesForSave, whose result is what gets saved and sent back. A failure at any of them is
// a 400 and leaves the stored rules as they were.
Error ZaloFeature::handleZcaRulesPutFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaUnknownSlot));
  auto raw = ex.readBody(kZcaRulesBodyMax);
  if (!raw) return http::clientError(400, raw.error().message());
  auto sent = ipc::decodeList<ZcaRule>(*raw, ipc::DecodeMode::kStrict);
  if (!sent) return http::clientError(400, sent.error().message());
  auto rules = checkZcaRulesForSave(std::move(*sent), home_);
  if (!rules) return http::clientError(400, rules.error().message());
  if (Error e = saveZcaRulesFor(store_, slot, *rules); !e.ok()) {
    log_->error("zca: ghi quy tắc chuyển tiếp", {kv("err", e)});
    ex.writeErr(500, "không ghi được quy tắc");
    return Error();
  }
  if (registry_) {
    // The task gets its own copy of the rules since the local ones end with this request. It also
    // captures this, so it must not outlive the feature.
    Error started = onboardings_.run("zca onboarding", [this, saved = *rules](const Ctx& ctx) {
      onboardZcaSessions(ctx, saved);
    });
    // The rules are already saved here, so a task that cannot start is only a warning and the
    // reply is still 200.
    if (!started.ok()) log_->warn("zca: không khởi chạy được việc gửi hướng dẫn", {kv("err", started)});
  }
  ex.writeJSON(200, ipc::toJSON(*rules));
  return Error();
}

// The order matters: the slot is first marked as not wanted, then its bridge is stopped, and only
// then is the saved login deleted, so that a live bridge is not left working on a login that is
// being removed. The remembered identity is cleared last, once the file is gone.
Error ZaloFeature::handleZcaForgetFor(http::Exchange& ex, const std::string& slot) {
  if (!bridges_->accounts().byID(slot)) return http::clientError(404, std::string(kZcaUnknownSlot));
  if (!bridges_->accounts().setDesired(slot, false)) {
    ex.writeErr(500, "không lưu được trạng thái tài khoản");
    return Error();
  }
  auto dirs = bridges_->zcaDir();
  if (!dirs) {
    ex.writeErr(500, "không xác định được thư mục nhà của người dùng: " + dirs.error().message());
    return Error();
  }
  if (std::string e = bridges_->stopZcaBridgeFor(slot); !e.empty()) {
    ex.writeErr(500, "không dừng được cầu nối: " + e);
    return Error();
  }
  std::shared_ptr<ZcaRunner> runner = bridges_->runnerOf(slot);
  // The wait ends at once when there is no runner or it has stopped.
  for (int i = 0; runner && runner->running() && i < kZcaForgetWaitTries; ++i)
    std::this_thread::sleep_for(kZcaForgetWaitPause);
  const std::string path = zcaAccountDir(dirs->bridge, slot) + "/credentials.json";
  std::error_code ec;
  // With an error_code, remove does not throw, and a file that does not exist is no error, so
  // forgetting the same slot twice still succeeds.
  std::filesystem::remove(path, ec);
  if (ec) {
    log_->error("zca: xoá phiên đã lưu", {kv("path", path), kv("err", ec.message())});
    ex.writeErr(500, "không xoá được phiên đã lưu: " + ec.message());
    return Error();
  }
  bridges_->hub().releaseIdentity(slot);
  // The login is gone by now, so failing to clear the old account name is logged without failing
  // the request.
  if (auto r = bridges_->accounts().rememberIdentity(slot, "", ""); !r)
    log_->warn("zca: đã xoá phiên nhưng không xoá được tên tài khoản cũ", {kv("slot", slot), kv("err", r.error())});
  log_->info("zca: đã xoá phiên đã lưu, lần bật sau sẽ hiện mã QR", {kv("slot", slot), kv("path", path)});
  ex.writeEmpty(204);
  return Error();
}

// The routes without a slot in their path act on kDefaultZcaSlot and share the code of the
// per-account routes.
Error ZaloFeature::handleZcaSettingsGet(http::Exchange& ex) {
  return handleZcaSettingsGetFor(ex, std::string(kDefaultZcaSlot));
}
Error ZaloFeature::handleZcaSettingsPut(http::Exchange& ex) {
  return handleZcaSettingsPutFor(ex, std::string(kDefaultZcaSlot));
}
Error ZaloFeature::handleZcaRulesGet(http::Exchange& ex) { return handleZcaRulesGetFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaRulesPut(http::Exchange& ex) { return handleZcaRulesPutFor(ex, std::string(kDefaultZcaSlot)); }
Error ZaloFeature::handleZcaForget(http::Exchange& ex) { return handleZcaForgetFor(ex, std::string(kDefaultZcaSlot)); }
// The slot comes from the path as sent; the shared handlers look it up with byID before using it.
Error ZaloFeature::handleZcaAccountSettingsGet(http::Exchange& ex) {
  return handleZcaSettingsGetFor(ex, ex.pathValue("slot"));
}
Error ZaloFeature::handleZcaAccountSettingsPut(http::Exchange& ex) {
  return handleZcaSettingsPutFor(ex, ex.pathValue("slot"));
}
Error ZaloFeature::handleZcaAccountRulesGet(http::Exchange& ex) { return handleZcaRulesGetFor(ex, ex.pathValue("slot")); }
Error ZaloFeature::handleZcaAccountRulesPut(http::Exchange& ex) { return handleZcaRulesPutFor(ex, ex.pathValue("slot")); }
Error ZaloFeature::handleZcaAccountForget(http::Exchange& ex) { return handleZcaForgetFor(ex, ex.pathValue("slot")); }

}  // namespace tv::zalo

namespace tv::zalo {

// Sets the filter script of a single rule, found by id among the rules of all slots. An empty
// script clears the hook and skips the file check.
Error ZaloFeature::handleZcaSetHook(http::Exchange& ex) {
  ZcaHookRequest body;
  if (Error e = ex.read(body); !e.ok()) return http::clientError(400, e.message());
  const std::string rule = trimmed(body.rule), script = trimmed(body.filter_script);
  if (rule.empty()) return http::clientError(400, "thiếu rule: id của quy tắc cần gắn hook");
  if (!script.empty())
    if (std::string problem = zcaHookFileProblem(home_, script); !problem.empty())
      return http::clientError(400, problem);
  // The lock spans the load, the change and the save. Without it, another writer that takes the
  // same mutex could save in between and have its change overwritten by this older list. The early
  // returns release it through the destructor.
  std::unique_lock<std::mutex> g(zcaRulesMu());
  auto value = zcaRulesSetting(store_);
  auto all = value ? zcaRulesFromSetting(*value) : fail(value.error());
  if (!all) {
    log_->error("zca: ghi hook vào quy tắc", {kv("rule", rule), kv("err", all.error())});
    ex.writeErr(500, "không ghi được quy tắc");
    return Error();
  }
  auto it = std::find_if(all->begin(), all->end(), [&](const ZcaRule& r) { return r.id == rule; });
  if (it == all->end()) return http::clientError(404, "không có quy tắc nào mang id " + rule);
  // it points into the loaded list, so this changes the copy that saveAllZcaRules then writes
  // whole.
  it->filter_script = script;
  if (Error e = saveAllZcaRules(store_, std::move(*all)); !e.ok()) {
    log_->error("zca: ghi hook vào quy tắc", {kv("rule", rule), kv("err", e)});
    ex.writeErr(500, "không ghi được quy tắc");
    return Error();
  }
  // The rules are stored, so logging and the reply need not hold up other writers.
  g.unlock();
  log_->info("zca: đã gắn hook", {kv("rule", rule), kv("script", script)});
  ex.writeJSON(200, nlohmann::ordered_json{{"ok", true}, {"rule", rule}, {"filter_script", script}});
  return Error();
}

}  // namespace tv::zalo
