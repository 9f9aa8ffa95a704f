// Onboarding the target sessions of a rules save.
#include <set>

#include "base/text.h"
#include "zalo/feature.h"
#include "zalo/onboarding.h"
#include "zalo/zca_pump.h"

namespace tv::zalo {

// Works through the rules one at a time and blocks while a prompt is being pumped. A failure on
// one session moves on to the next, whereas a cancelled context ends the whole pass.
void ZaloFeature::onboardZcaSessions(const Ctx& ctx, const std::vector<ZcaRule>& rules) {
  if (!registry_ || !pump_) return;
  std::set<std::string, std::less<>> handled;
  for (const ZcaRule& rule : rules) {
    if (ctx->done()) return;
    const std::string sid = trimmed(rule.session);
    // The first rule in list order speaks for its session: if that attempt fails, a later rule
    // with the same id does not retry it in this call.
    if (sid.empty() || !handled.insert(sid).second) continue;
    std::shared_ptr<session::Live> live = registry_->Get(sid);
    if (!live) {
      log_->info("zca: chưa gửi được hướng dẫn vì session chưa chạy", {kv("sid", sid)});
      continue;
    }
    const std::string text = zcaOnboardingFor(store_, *log_, port_, rule);
    if (zcaOnboardingSeen(store_, *log_, sid, text)) {
      log_->info("zca: hướng dẫn không đổi, không gửi lại", {kv("sid", sid), kv("rule", rule.id)});
      continue;
    }
    if (!book_->enter(sid, ctx)) {
      log_->warn("zca: hàng đợi session đầy, chưa gửi được hướng dẫn", {kv("sid", sid)});
      continue;
    }
    auto [pump_ctx, cancel] = zcaPumpContext(ctx, nullptr, live.get());
    Error e = retryZcaPump(
        pump_ctx, [&](const Ctx& c) { return pumpZcaPrompt(*pump_, store_, c, *live, sid, text); }, kZcaPumpTries,
        kZcaPumpPause);
    cancel();
    // Pairs with the successful enter above, so it comes before the error check; otherwise a
    // failed pump would keep the session's place.
    book_->leave(sid);
    if (!e.ok()) {
      log_->warn("zca: gửi hướng dẫn vào session thất bại, sẽ gửi lại trước lô đầu", {kv("sid", sid), kv("err", e)});
      continue;
    }
    // Written only after a successful pump, so a failed one leaves the old mark and the text still
    // counts as unseen.
    zcaMarkOnboarded(store_, *log_, sid, text);
    log_->info("zca: đã gửi hướng dẫn vào session", {kv("sid", sid), kv("rule", rule.id)});
  }
}

}  // namespace tv::zalo
