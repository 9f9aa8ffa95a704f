/*
 * Turns the agent tools' calls into operations on a shared turn book and translates the results
 * into the llm types. Replies and memory confirmations go through callbacks set after
 * construction, and each is refused while its callback is unset. A text attachment takes two
 * calls: claimAttachment yields an opaque claim, which readAttachment then uses together with a
 * project path. claimVisionTicket claims and reads in one call, finding the project through the
 * live session and then the store.
 */
#include "daemon/zalo_tool_doors.h"

#include <filesystem>

#include "base/text.h"
#include "store/projects.h"
#include "zalo/media_read.h"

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

Result<llm::ZcaReplyOutcome> ZaloTurnBookDoors::applyReply(const Ctx&, std::string_view batch_id,
                                                           const llm::ZcaReplyAsk& ask) {
  // Tested before the book is consulted, so without a replier the answer is the same whether or
  // not the batch id is open.
  if (!replier_) return fail(kZaloDoorsNoPipeline);
  std::shared_ptr<zalo::ZcaTurn> batch = book_->get(batch_id);
  if (!batch)
    return fail(Error("không có lô nào đang mở mang mã " + std::string(batch_id) + " (đã chốt rồi, hoặc chép sai mã)"));
  zalo::ZcaReplyRequest req;
  req.batch_id = std::string(batch_id);
  req.action = ask.action;
  req.message = ask.message;
  req.icon = ask.icon;
  req.msg_id = ask.msg_id;
  req.reason = ask.reason;
  zalo::ZcaReplyResult r = replier_(batch, req);
  if (!r.err.ok()) return fail(r.err);
  llm::ZcaReplyOutcome out;
  out.reacted = !r.reacted.empty();
  out.deleted = !r.deleted.empty();
  out.deleted_msg_id = r.deleted;
  out.deletion_no = r.ledger_id;
  out.closed = r.closed;
  out.sent = r.sent;
  return out;
}

std::optional<llm::ZcaClaimedAttachment> ZaloTurnBookDoors::claimAttachment(std::string_view handle,
                                                                            std::string_view sid) {
  auto claim = book_->claimAttachment(handle, sid);
  if (!claim) return std::nullopt;
  // The claim travels behind a shared pointer in an llm type, so the tool can hold it and hand it
  // back without knowing the Zalo type.
  return llm::ZcaClaimedAttachment{std::make_shared<const zalo::ZcaAttachmentClaim>(std::move(*claim))};
}

Result<std::optional<std::string>> ZaloTurnBookDoors::readAttachment(const Ctx&, const std::string& project_path,
                                                                     const llm::ZcaClaimedAttachment& claim) {
  // The cast is unchecked: it relies on the claim having been built by claimAttachment above. An
  // empty claim gives a null pointer, which the next test refuses.
  const auto* c = static_cast<const zalo::ZcaAttachmentClaim*>(claim.claim.get());
  if (!c) return fail(Error("handle không hợp lệ, đã dùng, hoặc lô Zalo đã đóng"));
  auto read = zalo::readZcaAttachment(project_path, c->account_id, c->thread_id, c->message);
  if (!read) return fail(read.error());
  // A claim whose content is not text is a success holding nullopt, so callers must tell it apart
  // from both an error and an empty text.
  if (read->kind != "text") return std::optional<std::string>();
  return std::optional<std::string>(std::move(read->text));
}

llm::ZcaVisionClaim ZaloTurnBookDoors::claimVisionTicket(const Ctx&, std::string_view sid, std::string_view ticket) {
  llm::ZcaVisionClaim out;
  std::shared_ptr<zalo::ZcaTurn> batch = book_->claimVision(ticket, sid);
  if (!batch) return out;
  // The ticket is spent from here on, whatever the reading gives.
  out.claimed = true;
  if (!media_.live_project || !media_.store) {
    out.error = Error("không có trạng thái session để đọc media Zalo");
    return out;
  }
  std::optional<std::string> project = media_.live_project(sid);
  if (!project || trimSpace(*project).empty()) {
    out.error = Error("session đích không còn chạy để đọc media Zalo");
    return out;
  }
  auto row = store::Projects(*media_.store).Project(*project);
  if (!row || trimSpace(row->path).empty()) {
    out.error = Error("không tìm thấy Project đích để đọc media Zalo");
    return out;
  }
  // The stored path is made absolute and then normalised as text only: "/a/b/../c" becomes "/a/c"
  // without links being resolved.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(row->path, ec);
  if (ec) {
    out.error = Error("không phân giải được Project đích: " + ec.message());
    return out;
  }
  auto images = zalo::zcaVisionImagesOfBatch(abs.lexically_normal().string(), *batch);
  if (!images) {
    out.error = images.error();
    return out;
  }
  for (zalo::ZcaVisionImage& img : *images) out.images.push_back({std::move(img.mime), std::move(img.data)});
  return out;
}

Error ZaloTurnBookDoors::applyMemoryComplete(const Ctx&, std::string_view job_id) {
  if (!complete_) return kZaloDoorsNoPipeline;
  return complete_(job_id);
}

}  // namespace tv::daemon
