#include "daemon/zalo_tool_doors.h"

namespace tv::daemon {

namespace {

const Error kZaloDoorsNoPipeline = Error::sentinel("Zalo pipeline is not running in this daemon");

}  // namespace

bool ZaloTurnBookDoors::hasOpenForSession(std::string_view sid) const { return book_->hasOpenForSession(sid); }

std::optional<std::string> ZaloTurnBookDoors::openBatchSession(std::string_view batch_id) const {
  auto batch = book_->get(batch_id);
  if (!batch) return std::nullopt;
  return batch->rule.session;
}

Result<llm::ZcaReplyOutcome> ZaloTurnBookDoors::applyReply(const Ctx&, std::string_view, const llm::ZcaReplyAsk&) {
  return fail(kZaloDoorsNoPipeline);
}

std::optional<llm::ZcaClaimedAttachment> ZaloTurnBookDoors::claimAttachment(std::string_view handle,
                                                                            std::string_view sid) {
  auto claim = book_->claimAttachment(handle, sid);
  if (!claim) return std::nullopt;
  return llm::ZcaClaimedAttachment{std::make_shared<const zalo::ZcaAttachmentClaim>(std::move(*claim))};
}

Result<std::optional<std::string>> ZaloTurnBookDoors::readAttachment(const Ctx&, const std::string&,
                                                                     const llm::ZcaClaimedAttachment&) {
  return fail(kZaloDoorsNoPipeline);
}

Error ZaloTurnBookDoors::applyMemoryComplete(const Ctx&, std::string_view) { return kZaloDoorsNoPipeline; }

}  // namespace tv::daemon
