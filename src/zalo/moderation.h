// Moderation deletes: a group's agent deletes another member's message for
// the whole group, under limits, after a ledger row and an evidence copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/zalo_control.h"
#include "store/zalo_inbox.h"

namespace tv::store {
class Store;
}

namespace tv::zalo {

// The deletion ledger the delete path writes through (the store's by default).
class ZcaDeletionLedger {
 public:
  virtual ~ZcaDeletionLedger() = default;
  virtual Error AttachZaloDeletionEvidence(int64_t id, std::string_view path, std::string_view sha256,
                                           const Time& now) = 0;
  virtual Error FinishZaloDeletion(int64_t id, std::string_view state, std::string_view error, const Time& now) = 0;
  virtual Result<int64_t> ReserveZaloDeletion(const std::vector<store::ZaloDeletionLimit>& limits, const Time& now,
                                              store::ZaloDeletion record) = 0;
};

// The store's ledger (table zalo_deletion).
std::shared_ptr<ZcaDeletionLedger> zcaStoreDeletionLedger(store::Store& st);

// The three limits, in order: 3 in 10 minutes and 10 in 24 hours per
// thread, 30 in 24 hours per account.
std::vector<store::ZaloDeletionLimit> zcaDeletionLimits();

// How a delete candidate shows its message: the text on one line within 60
// code points, then " [kind / title]" when the message carries media.
std::string zcaDeleteSummary(const store::ZaloInboxMessage& m);

// What the bridge's answer to "delete" means: the ledger state, the status
// (0 for a deletion) and the error text for the agent.
struct ZcaDeleteAnswer {
  std::string state;
  int status = 0;
  std::string error;
};
// `reply` is the raw reply line; `ask_error` set when the command failed.
ZcaDeleteAnswer zcaDeleteAnswerOf(const Result<std::string>& reply);

}  // namespace tv::zalo
