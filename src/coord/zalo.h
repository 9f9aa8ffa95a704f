// The coordinator on Zalo: the claim of every incoming message by the one
// chat a coordinator is bound to, the admission of a batch for a
// coordinator session, the reply lock that keeps the book still while a
// coordinator's batch reply goes out, and what the coordinator reaches of
// the Zalo bridges (their live state, their commands, the takeover check and
// the bot's send). Every check reads the current book under coordinatorMu.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"
#include "coord/book.h"
#include "coord/policy.h"

namespace tv::coord {

inline constexpr std::string_view kCoordinatorZaloRulePrefix = "coordinator-zalo-";
inline constexpr std::string_view kCoordinatorZaloUnreadable = "Không đọc được quyền Zalo Điều phối";
inline constexpr std::string_view kCoordinatorZaloChanged = "Nguồn hoặc quyền Zalo Điều phối đã đổi";

// The live state of one slot's bridge.
struct CoordinatorZaloBridge {
  bool connected = false;
  std::string account_id;  // "" while not logged in
};

// What the coordinator uses of the Zalo pipeline; given by the daemon.
struct CoordinatorZaloDoors {
  // The slot's bridge state; none when the slot has no runner.
  std::function<std::optional<CoordinatorZaloBridge>(std::string_view slot)> bridge;
  // One bridge command of the slot's runner and its raw reply line.
  std::function<Result<std::string>(std::string_view slot, std::string_view kind, const nlohmann::json& fields,
                                    std::chrono::milliseconds timeout)>
      ask;
  // The operator takeover check of a conversation for a bot reply.
  std::function<Error(std::string_view account_id, std::string_view thread_id, const Time& source_at)> bot_allowed;
  // One text sent as the bot's reply; failures carry their HTTP status.
  std::function<Error(std::string_view slot, std::string_view account_id, const Time& source_at,
                      std::string_view thread_id, std::string_view message, bool group)>
      send;
};

// The forwarding rule that carries a claimed message to its coordinator;
// built per message, never stored.
struct CoordinatorZaloRule {
  std::string id;
  std::string account_slot;
  std::string session;
  int64_t debounce_sec = 0;
  std::string template_text;
  std::string role;
  std::string forbidden;
};
CoordinatorZaloRule coordinatorZaloRule(const CoordinatorConfig& cfg);

// The claim of one incoming message: claimed with a rule (its session set),
// claimed for nobody (rule none), or not claimed; `sessions` holds every
// coordinator's session id, whose ordinary rules never take the message.
struct CoordinatorZaloClaim {
  std::optional<CoordinatorZaloRule> rule;
  bool claimed = false;
  std::set<std::string> sessions;
  Error err;
};
CoordinatorZaloClaim coordinatorZaloRoute(Coordinators& book, const CoordinatorZaloMessage& m);

// Whether the batch may be given to (or answered by) the session: true for
// a session without a config; false when the book does not read.
bool coordinatorZaloBatchAllowed(Coordinators& book, std::string_view sid, const std::vector<CoordinatorZaloMessage>& msgs);

// For a coordinator session's batch reply: returns holding coordinatorMu,
// with the step that frees it; a session without a config gets a step that
// does nothing. Errors: kCoordinatorZaloUnreadable, kCoordinatorZaloChanged.
Result<std::function<void()>> lockCoordinatorZaloReply(Coordinators& book, const CoordinatorZaloDoors& doors,
                                                       std::string_view sid,
                                                       const std::vector<CoordinatorZaloMessage>& msgs);

// The account id of a slot's runner when it has one and knows it.
std::string coordinatorZaloLiveAccount(const CoordinatorZaloDoors& doors, std::string_view slot);

// Every run of white space one space, the ends trimmed; "" when longer than
// `limit` characters.
std::string coordinatorAlertText(std::string_view text, size_t limit);
inline constexpr size_t kCoordinatorAlertTextMax = 120;
inline constexpr size_t kCoordinatorAlertItemsMax = 3;

// The next alert fingerprints and the items (at most 3) of one config at `now`.
struct CoordinatorAlertChanges {
  std::map<std::string, std::string> next;
  std::vector<std::string> items;
};
CoordinatorAlertChanges coordinatorAlertChanges(Coordinators& coordinators, const CoordinatorBook& book,
                                                const CoordinatorConfig& cfg, const Time& now);

}  // namespace tv::coord
