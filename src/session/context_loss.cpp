/*
 * Keeps the per-session onboarding flag in the settings store and undoes it after a context loss:
 * description marks go first, through the hook, then the flag, and neither step depends on the
 * other's outcome.
 */
#include "session/context_loss.h"

#include "base/text.h"
#include "store/settings.h"
#include "store/store.h"

namespace tv::session {

std::string zcaOnboardedKey(std::string_view sid) { return "zalo.onboarded." + std::string(sid); }

bool zcaOnboardedMarked(store::Store& st, Logger& log, const std::string& sid) {
  auto v = store::Settings(st).Setting(zcaOnboardedKey(sid), "");
  if (!v) {
    log.warn("zca: đọc dấu onboarding quanh cú nén", {kv("sid", sid), kv("err", v.error())});
    // Counting as given means forgetZcaOnboardingAfterContextLoss still tries to empty the flag
    // after a failed read.
    return true;
  }
  return !v->empty();
}

void forgetZcaOnboardingAfterContextLoss(store::Store& st, const ContextLossHooks& hooks, Logger& log,
                                         const std::string& sid, std::string_view why) {
  if (hooks.forgetChatDescriptions) {
    if (int64_t n = hooks.forgetChatDescriptions(sid); n > 0)
      log.info("zca: quên bốn ô mô tả của các hội thoại, sẽ gửi lại ở lô kế",
               {kv("sid", sid), kv("so_hoi_thoai", n), kv("vi", why)});
  }
  if (!zcaOnboardedMarked(st, log, sid)) return;
  // Storing "" is enough to clear it, since zcaOnboardedMarked treats empty and absent alike.
  if (Error e = store::Settings(st).SetSetting(zcaOnboardedKey(sid), ""); !e.ok()) {
    log.warn("zca: không xoá được dấu onboarding sau cú nén", {kv("sid", sid), kv("vi", why), kv("err", e)});
    return;
  }
  log.info("zca: agent đã mất ngữ cảnh, sẽ gửi lại hướng dẫn trước lô kế", {kv("sid", sid), kv("vi", why)});
}

}  // namespace tv::session
