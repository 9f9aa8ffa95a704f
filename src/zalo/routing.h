// The routing of one incoming Zalo message, run by its conversation's drain
// task: dropped before it is recorded (no thread, no bridge, the account's
// own, nothing in it, or refused by the inbox), held for an operator,
// settled without an answer (invalid slot, a sibling slot, no matching rule,
// a filter hook that keeps it), or, with its media prepared, handed with its
// rule to the debouncer.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "zalo/debouncer.h"
#include "zalo/hooks.h"
#include "zalo/inbox.h"
#include "zalo/runner.h"
#include "zalo/sibling.h"
#include "zalo/wire.h"

namespace tv::zalo {

// A coordinator's answer for a chat: its own rule when it claims it with a
// session, the coordinators' session ids, or the error of the lookup.
struct ZcaCoordinatorClaim {
  ZcaRule rule;
  bool claimed = false;
  std::set<std::string> sessions;
  Error err;
};

struct ZcaRouterDeps {
  std::shared_ptr<Logger> log;
  ZcaInbox* inbox = nullptr;
  ZcaDebouncer* debouncer = nullptr;
  std::function<std::shared_ptr<ZcaRunner>(std::string_view slot)> runner_of;
  // The takeover hold of a batch (it settles or releases the rows itself).
  std::function<bool(const std::vector<ZcaMessage>& msgs)> hold_human;
  ZcaSiblingGuard* sibling = nullptr;  // none: no sibling check
  // Empty: no coordinator claims any chat.
  std::function<ZcaCoordinatorClaim(const ZcaMessage& m)> coordinator;
  // The stored rules in stored order, read for every message.
  std::function<std::vector<ZcaRule>()> rules;
  // The media download for the session of the rule; may be empty.
  std::function<void(ZcaMessage& m, const ZcaRule& rule)> prepare_media;
  // One "on_message" run of the rule's filter script on the message.
  std::function<ZcaHookAnswer(const ZcaRule& rule, const ZcaMessage& m)> on_message;
  // The batch delivery step.
  ZcaBatchDeliver deliver;
};

// True for a hook output that keeps the message: "drop", "skip" or
// "consume", trimmed and in any case.
bool zcaHookKeepsMessage(std::string_view out);

class ZcaRouter {
 public:
  explicit ZcaRouter(ZcaRouterDeps deps);
  // Decides the message's fate; every outcome is settled inside.
  void routeZcaMessage(ZcaMessage m);

 private:
  void gather(ZcaMessage m, const ZcaRule& rule);

  ZcaRouterDeps deps_;
  std::shared_ptr<Logger> log_;
};

}  // namespace tv::zalo
