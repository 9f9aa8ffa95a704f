// The gateway agent's tools' view of the Zalo batches, over the Zalo
// feature's turn book. Replies, attachment readers and memory confirmations
// belong to the Zalo pipeline; until it runs in this daemon no batch is ever
// opened, and a call that reaches one of them is refused with a clear error.
#pragma once

#include <memory>

#include "llm/tools.h"
#include "zalo/turn_book.h"

namespace tv::daemon {

class ZaloTurnBookDoors final : public llm::ZaloToolDoors {
 public:
  explicit ZaloTurnBookDoors(std::shared_ptr<zalo::ZcaTurnBook> book) : book_(std::move(book)) {}

  bool hasOpenForSession(std::string_view sid) const override;
  std::optional<std::string> openBatchSession(std::string_view batch_id) const override;
  Result<llm::ZcaReplyOutcome> applyReply(const Ctx& ctx, std::string_view batch_id,
                                          const llm::ZcaReplyAsk& ask) override;
  std::optional<llm::ZcaClaimedAttachment> claimAttachment(std::string_view handle, std::string_view sid) override;
  Result<std::optional<std::string>> readAttachment(const Ctx& ctx, const std::string& project_path,
                                                    const llm::ZcaClaimedAttachment& claim) override;
  Error applyMemoryComplete(const Ctx& ctx, std::string_view job_id) override;

 private:
  std::shared_ptr<zalo::ZcaTurnBook> book_;
};

}  // namespace tv::daemon
