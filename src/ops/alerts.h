// The operator's exception list (GET and POST /operations/alerts): daemon
// components in error, hand-off tasks unchanged for a while, operations
// queued or running too long, Zalo messages whose automatic tries are used
// up in this run, and conversations under a long takeover; computed afresh
// on every request and optionally narrowed to one project. It only points
// to the place to check. The operator may hide an alert until its content
// changes, or snooze it for 30 minutes; the acknowledgement ledger
// ("operations.alert-ack.v1", an object from alert id to acknowledgement)
// remembers both for at most 7 days.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "http/exchange.h"
#include "http/feature.h"
#include "ipc/codec.h"
#include "ops/wire.h"

namespace tv::store {
class Store;
}

namespace tv::ops {

inline constexpr std::string_view kAlertAckKey = "operations.alert-ack.v1";
inline constexpr size_t kAlertAckMaxBytes = 131072;
inline constexpr size_t kAlertAckMaxEntries = 300;
inline constexpr size_t kAlertsShown = 300;

// One exception.
struct OperationAlert {
  std::string id;           // stable identity, 32 hex digits
  std::string fingerprint;  // identity of its current content
  std::string kind;         // "health", "handoff", "operation", "retry", "takeover"
  std::string title;
  std::string detail;
  Time at;  // since when it holds
  std::string url;
  std::string action;
};

struct AlertAcknowledgement {
  std::string fingerprint;  // what the operator saw when hiding it
  Time at;                  // when it was hidden
  Time until;               // end of a snooze; zero: hidden until it changes
};

// The body of POST /operations/alerts.
struct AlertAckRequest {
  std::string id;
  std::string fingerprint;
  bool snooze = false;
};

// The fields of a hand-off task the list reads.
struct AlertHandoff {
  std::string id;
  int64_t revision = 0;
  std::string project;
  std::string title;
  std::string state;
  Time updated;
};

// The fields of a Zalo routing rule the project narrowing reads.
struct AlertRule {
  std::string account_slot;  // "" is "default"
  bool all_dm = false;
  std::vector<std::string> groups;
  std::string session;
};

// The stored rules; `unreadable` when the value is too large or no list of
// rules (the narrowing then uses none).
struct AlertRules {
  std::vector<AlertRule> rules;
  bool unreadable = false;
};

// A problem of the daemon's own state (its database replaced under it,
// sessions its store lost), listed with the health alerts.
struct AlertDaemonProblem {
  std::string code;  // the alert's identity
  std::string title;
  std::string detail;
  Time at;  // since when it holds
};

struct AlertSources {
  store::Store* store = nullptr;
  // The name of the registered project `ref` names (id first, then name);
  // the error's text is the refusal.
  std::function<Result<std::string>(std::string_view ref)> select_project;
  std::function<OperationsHealth()> health = [] { return OperationsHealth{}; };
  std::function<std::vector<AlertDaemonProblem>()> daemon_problems = [] { return std::vector<AlertDaemonProblem>{}; };
  // Zalo account id to the slot serving it: each slot's last known account
  // and the account its running bridge is logged into.
  std::function<Result<std::map<std::string, std::string>>()> zalo_account_slots = [] {
    return Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{});
  };
  // The hand-off ledger, read under its lock.
  std::function<Result<std::vector<AlertHandoff>>()> handoffs = [] {
    return Result<std::vector<AlertHandoff>>(std::vector<AlertHandoff>{});
  };
  // A failing settings read is an error.
  std::function<Result<AlertRules>()> zalo_rules = [] { return Result<AlertRules>(AlertRules{}); };
  // The inbox sweeper's try count of one message in this run (account id,
  // message id), read under the counters' lock; none until the sweeper runs.
  std::function<int64_t(const std::string& account, const std::string& msg_id)> retry_count =
      [](const std::string&, const std::string&) { return int64_t{0}; };
  std::function<Time()> now = [] { return Time::now(); };
};

// The first 16 bytes of the SHA-256 of the text, as 32 lower-case hex digits.
std::string alertHash(std::string_view text);
// A query value read as minutes: an integer from 1 to 1440, else `def`.
int64_t alertThreshold(std::string_view value, int64_t def);

// What one computation found.
struct AlertList {
  std::vector<OperationAlert> alerts;  // oldest first, at most 300
  std::vector<std::string> notes;
};

class AlertsFeature final : public http::Feature {
 public:
  explicit AlertsFeature(AlertSources src);

  std::string_view name() const override { return "operation-alerts"; }
  Error routes(http::Routes& routes) override;

  // handleOperationAlerts: GET lists; POST hides or snoozes one alert of
  // the same listing (the request carries the listing's query).
  Error handleOperationAlertsGet(http::Exchange& ex);
  Error handleOperationAlertsPost(http::Exchange& ex);

  // The list for the request's query at `now`.
  Result<AlertList> operationAlerts(const http::Exchange& ex, const Time& now);
  // The ledger; the caller holds alert_mu_.
  Result<std::map<std::string, AlertAcknowledgement>> readAlertAcknowledgements();

 private:
  Error serveOperationAlerts(http::Exchange& ex, bool post);

  AlertSources src_;
  // alertMu: serialises every read and write of the acknowledgement ledger.
  std::mutex alert_mu_;
};

}  // namespace tv::ops

namespace tv::ipc {
template <>
const RecordDesc& describe<ops::OperationAlert>();
template <>
const RecordDesc& describe<ops::AlertAcknowledgement>();
template <>
const RecordDesc& describe<ops::AlertAckRequest>();
}  // namespace tv::ipc
