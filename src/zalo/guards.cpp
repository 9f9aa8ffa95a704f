/*
 * Hands one set of dependencies to the sibling guard and the pacer, and forwards the takeover
 * checks to the free functions of the same names with store, log and locks filled in.
 */
#include "zalo/guards.h"

namespace tv::zalo {

// Members are built in declaration order, so deps_ and log_ must stay declared before the guards
// that copy from them.
ZaloGuards::ZaloGuards(ZaloGuardDeps deps)
    : deps_(std::move(deps)),
      log_(deps_.log ? deps_.log : Logger::discard()),
      sibling_(ZcaSiblingDeps{deps_.store, log_, deps_.base_ctx, deps_.runner_of, deps_.hub_slots, {}}),
      pacer_(ZcaPacerDeps{deps_.store, log_, deps_.base_ctx, deps_.runner_of, deps_.wait}) {}

Error ZaloGuards::zaloBotAllowed(std::string_view account_id, std::string_view thread_id,
                                 const Time& batch_time) const {
  return zalo::zaloBotAllowed(deps_.store, account_id, thread_id, batch_time);
}

bool ZaloGuards::holdHumanBatch(const std::vector<ZcaMessage>& batch) const {
  return zalo::holdHumanBatch(deps_.store, *log_, deps_.settle, batch);
}

std::string ZaloGuards::zaloResumeContext(std::string_view account_id, std::string_view thread_id) const {
  return zalo::zaloResumeContext(deps_.store, account_id, thread_id);
}

Error ZaloGuards::handleZaloInboxControl(http::Exchange& ex) {
  // The route holds the store by reference, so null must be turned away before it is dereferenced.
  if (!deps_.store) return Error("no store");
  return zalo::handleZaloInboxControl(ex, ZaloControlRoute{*deps_.store, *log_, locks_, deps_.live, deps_.publish});
}

void ZaloGuards::stop() {
  sibling_.stop();
  pacer_.stop();
}

}  // namespace tv::zalo
