// The hand-off guard on the Zalo send road: before the bridge sends a reply
// of a batch that carries a versioned report binding, only the bound
// sentence passes, once, with the ZIP of the version's files when promised;
// after the bridge confirmed it, its receipt goes into the batch's operation
// and from there into the ledger, which closes the task as "reported".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "coord/handoff_versions.h"
#include "coord/handoffs.h"

namespace tv::coord {

// What the guard reads of an open Zalo batch.
struct HandoffTurnView {
  std::string batch_id;
  std::string account;
  std::string thread;
  bool is_group = false;
  std::vector<std::string> senders;  // one per message
  std::string session;                // the session of the batch's rule
};

class HandoffReports {
 public:
  HandoffReports(std::shared_ptr<HandoffLedger> ledger, std::string home,
                 std::function<std::string(std::string_view)> normalize, std::shared_ptr<Logger> log)
      : ledger_(std::move(ledger)),
        artifacts_(ledger_->store(), std::move(home)),
        normalize_(std::move(normalize)),
        log_(std::move(log)) {}

  // Called under the thread's send locks just before the bridge sends:
  // the attachment record ({filename, data, sha256}) to send along, nothing
  // (the reply is no hand-off report, or text only), or the refusal that
  // stops the send. Takes handoffMu itself and frees it before returning.
  Result<std::optional<nlohmann::json>> prepareHandoffReply(const HandoffTurnView& turn, std::string_view text);

  // Called after the bridge confirmed a send, with its raw answer: the
  // receipt of each matching binding into the batch's operation, then the
  // ledger reconciled. Failures are logged.
  void recordHandoffReply(const HandoffTurnView& turn, std::string_view text, std::string_view reply);

  // Copies receipts found in the report operations into `tasks`; whether
  // any task changed. The caller holds handoffMu and saves on true.
  bool reconcileHandoffTasks(std::vector<HandoffTask>& tasks);

 private:
  std::shared_ptr<HandoffLedger> ledger_;
  HandoffArtifacts artifacts_;
  std::function<std::string(std::string_view)> normalize_;
  std::shared_ptr<Logger> log_;
};

}  // namespace tv::coord
