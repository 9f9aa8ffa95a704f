// The gateway agent's tools' view of the Zalo batches, over the Zalo
// feature's turn book. A reply goes through the Zalo feature's reply path
// (without mentions); memory confirmations go to the Zalo memory jobs
// (refused with a clear error until those are given). The
// attachment reader and the vision ticket read the batch's cached media.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/tools.h"
#include "zalo/reply.h"
#include "zalo/turn_book.h"

namespace tv::daemon {

// The Zalo feature's reply path for an open batch.
using ZaloReplier =
    std::function<zalo::ZcaReplyResult(const std::shared_ptr<zalo::ZcaTurn>& batch, const zalo::ZcaReplyRequest& req)>;

// What reading a batch's media needs of the daemon: the project of a live
// session (nullopt when it is not live) and the store.
struct ZaloMediaState {
  std::function<std::optional<std::string>(std::string_view sid)> live_project;
  store::Store* store = nullptr;
};

class ZaloTurnBookDoors final : public llm::ZaloToolDoors {
 public:
  explicit ZaloTurnBookDoors(std::shared_ptr<zalo::ZcaTurnBook> book, ZaloMediaState media = {})
      : book_(std::move(book)), media_(std::move(media)) {}
  // Given before the daemon serves; unset, a reply is refused.
  void setReplier(ZaloReplier replier) { replier_ = std::move(replier); }
  // The Zalo feature's acknowledgement of a memory job; given before the daemon serves.
  void setMemoryCompleter(std::function<Error(std::string_view job_id)> complete) {
    complete_ = std::move(complete);
  }

  bool hasOpenForSession(std::string_view sid) const override;
  std::optional<std::string> openBatchSession(std::string_view batch_id) const override;
  Result<llm::ZcaReplyOutcome> applyReply(const Ctx& ctx, std::string_view batch_id,
                                          const llm::ZcaReplyAsk& ask) override;
  std::optional<llm::ZcaClaimedAttachment> claimAttachment(std::string_view handle, std::string_view sid) override;
  Result<std::optional<std::string>> readAttachment(const Ctx& ctx, const std::string& project_path,
                                                    const llm::ZcaClaimedAttachment& claim) override;
  Error applyMemoryComplete(const Ctx& ctx, std::string_view job_id) override;
  llm::ZcaVisionClaim claimVisionTicket(const Ctx& ctx, std::string_view sid, std::string_view ticket) override;

 private:
  std::shared_ptr<zalo::ZcaTurnBook> book_;
  ZaloMediaState media_;
  ZaloReplier replier_;
  std::function<Error(std::string_view job_id)> complete_;
};

}  // namespace tv::daemon
