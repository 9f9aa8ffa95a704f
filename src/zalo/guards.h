// The guards on the Zalo roads, owned by the Zalo feature: the takeover's
// control locks and checks, the sibling guard and the reply pacing, built
// over the slots' runners. The message and reply roads call them; the
// control route is served from here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "http/exchange.h"
#include "zalo/inbox_scope.h"
#include "zalo/pacing.h"
#include "zalo/runner.h"
#include "zalo/sibling.h"
#include "zalo/takeover.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

struct ZaloGuardDeps {
  store::Store* store = nullptr;
  std::shared_ptr<Logger> log;
  Ctx base_ctx;
  std::function<std::shared_ptr<ZcaRunner>(std::string_view slot)> runner_of;
  std::function<std::vector<std::string>()> hub_slots;
  ZcaLiveAccount live;
  ZaloInboxSettlement settle;  // how held batches leave the bot's path
  ZaloInboxPublish publish;    // the Inbox's change stream
  ZcaPaceWait wait;            // empty: the real clocks
};

class ZaloGuards {
 public:
  explicit ZaloGuards(ZaloGuardDeps deps);

  ZaloControlLocks& controlLocks() { return locks_; }
  ZcaSiblingGuard& sibling() { return sibling_; }
  ZcaPacer& pacer() { return pacer_; }

  Error zaloBotAllowed(std::string_view account_id, std::string_view thread_id, const Time& batch_time) const;
  bool holdHumanBatch(const std::vector<ZcaMessage>& batch) const;
  std::string zaloResumeContext(std::string_view account_id, std::string_view thread_id) const;
  Error handleZaloInboxControl(http::Exchange& ex);
  // Replaces the inbox hooks; only before the roads and the route run.
  void setInboxHooks(ZaloInboxSettlement settle, ZaloInboxPublish publish) {
    deps_.settle = std::move(settle);
    deps_.publish = std::move(publish);
  }

  // Ends the lookups, typing and recall tasks.
  void stop();

 private:
  ZaloGuardDeps deps_;
  std::shared_ptr<Logger> log_;
  ZaloControlLocks locks_;
  ZcaSiblingGuard sibling_;
  ZcaPacer pacer_;
};

}  // namespace tv::zalo
