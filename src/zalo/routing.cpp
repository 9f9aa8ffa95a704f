/*
 * Settles one incoming Zalo message through a chain of early exits whose order matters. Before the
 * inbox admits it, a message is simply dropped; after that, an exit completes the row, releases
 * it, or leaves it to the hold callback. A message that passes goes to the debouncer with a
 * coordinator's rule or, failing a claim, the first stored rule that matches.
 */
#include "zalo/routing.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "store/zalo_inbox.h"
#include "zalo/accounts.h"

namespace tv::zalo {

bool zcaHookKeepsMessage(std::string_view out) {
  const std::string v = toLowerASCII(trimmed(out));
  return v == "drop" || v == "skip" || v == "consume";
}

// Reads deps_.log because the parameter is already moved from; deps_ must stay declared before
// log_ so that it is built first.
ZcaRouter::ZcaRouter(ZcaRouterDeps deps)
    : deps_(std::move(deps)), log_(deps_.log ? deps_.log : Logger::discard()) {}

void ZcaRouter::gather(ZcaMessage m, const ZcaRule& rule) {
  deps_.debouncer->add(deps_.deliver, std::move(m), rule);
}

void ZcaRouter::routeZcaMessage(ZcaMessage m) {
  if (m.thread_id.empty()) return;
  if (m.slot_id.empty()) m.slot_id = "default";
  if (m.received_at.isZero()) m.received_at = Time::now();
  std::shared_ptr<ZcaRunner> runner = deps_.runner_of ? deps_.runner_of(m.slot_id) : nullptr;
  if (!runner) return;
  const ZcaState state = runner->snapshot();
  // With no account id known yet, this check is skipped.
  if (!state.account_id.empty() && state.account_id == m.from_uid) return;
  if (m.text.empty() && m.media_url.empty()) return;
  if (m.account_id.empty()) m.account_id = state.account_id;
  ZcaInbox& inbox = *deps_.inbox;
  if (!inbox.admit(m)) return;
  if (deps_.hold_human && deps_.hold_human({m})) return;
  if (!validZcaSlot(m.slot_id)) {
    inbox.completeAs({m}, store::kZaloInboxDone);
    return;
  }
  if (deps_.sibling) {
    if (auto v = deps_.sibling->siblingVerdictFor(m)) {
      deps_.sibling->logSiblingDecision(*v, m);
      inbox.completeAs({m}, store::kZaloInboxSibling);
      return;
    }
    deps_.sibling->maybeResolveZcaSiblingIdentity(m);
  }
  ZcaCoordinatorClaim claim = deps_.coordinator ? deps_.coordinator(m) : ZcaCoordinatorClaim{};
  // A failed lookup does not fall back to the stored rules: the row is released, not completed as
  // done.
  if (!claim.err.ok()) {
    inbox.release({m});
    return;
  }
  if (claim.claimed) {
    if (trimmed(claim.rule.session).empty()) {
      inbox.completeAs({m}, store::kZaloInboxDone);
      return;
    }
    if (deps_.prepare_media) deps_.prepare_media(m, claim.rule);
    inbox.cacheMedia(m);
    gather(std::move(m), claim.rule);
    return;
  }
  const std::vector<ZcaRule> rules = deps_.rules ? deps_.rules() : std::vector<ZcaRule>{};
  auto match = std::find_if(rules.begin(), rules.end(), [&](const ZcaRule& r) {
    // Sessions the coordinators own are passed over even when this chat was not claimed.
    if (claim.sessions.contains(r.session) || r.account_slot != m.slot_id) return false;
    if (m.is_group) return std::find(r.groups.begin(), r.groups.end(), m.thread_id) != r.groups.end();
    return r.all_dm;
  });
  if (match == rules.end()) {
    inbox.completeAs({m}, store::kZaloInboxDone);
    return;
  }
  const ZcaRule rule = *match;
  if (deps_.prepare_media) deps_.prepare_media(m, rule);
  inbox.cacheMedia(m);
  // Runs after the media step, so the script gets the message as prepared; an answer without
  // output lets it through.
  if (!rule.filter_script.empty() && deps_.on_message) {
    ZcaHookAnswer a = deps_.on_message(rule, m);
    if (a.has && zcaHookKeepsMessage(a.out)) {
      log_->info("zca hook: on_message giữ lại tin, không gom",
                 {kv("rule", rule.id), kv("thread", m.thread_id), kv("quyet", trimmed(a.out))});
      inbox.completeAs({m}, store::kZaloInboxDone);
      return;
    }
  }
  gather(std::move(m), rule);
}

}  // namespace tv::zalo
