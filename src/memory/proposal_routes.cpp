// The operator's two review queues beside the records: branches agents
// propose for the tree, and contradictions the writers report.
#include <mutex>

#include "base/text.h"
#include "http/handler.h"
#include "http/reply.h"
#include "memory/config.h"
#include "memory/doors.h"
#include "memory/feature.h"
#include "session/hook_auth.h"
#include "store/mem_proposals.h"
#include "store/mem_snapshots.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace tv::memory {
namespace {

// The trimmed name is a branch of the list, letter case counting.
bool topicListHas(const std::vector<store::MemTopic>& topics, std::string_view name) {
  // Both sides are trimmed before the comparison, so a proposal for " Sales " meets a branch
  // stored as "Sales", while "sales" does not and may still be queued.
  std::string_view n = trimSpace(name);
  // A blank name counts as not in the tree, even if some branch's own name trims to nothing; the
  // proposal then goes on to the store instead of being answered as an existing branch.
  if (n.empty()) return false;
  return std::any_of(topics.begin(), topics.end(), [&](const store::MemTopic& t) { return trimSpace(t.name) == n; });
}

}  // namespace

// Queues an agent's proposal for the project of its live session. As in the other handlers here, a
// refusal is returned as a client error, while a storage failure is logged, written as a 500 and
// followed by an empty Error(), which tells the caller that the reply has already been written.
Error MemoryFeature::handleMemProposeHook(http::Exchange& ex) {
  auto caller = session::authenticateSessionHook(ex, *registry_, "mem propose");
  if (!caller) return caller.error();
  const std::string& sid = caller->sid;
  store::MemTopicProposal p;
  if (Error e = ex.read(p); !e.ok()) return http::clientError(400, e.message());
  // Set after the body is read, so whatever sid or project the agent sent is overwritten by the
  // values of its authenticated session.
  p.sid = sid;
  p.project = caller->live->Project;
  auto tree = store::memTopicsErr(st_, p.project, *log_);
  if (!tree) {
    log_->error("đọc cây trụ cột khi nhận đề xuất", {kv("sid", sid), kv("err", tree.error().message())});
    ex.writeErr(500, "không đọc được cây trụ cột");
    return Error();
  }
  // Checked before the queue is touched: an existing branch can be written to at once, so the
  // agent is told to use it instead of waiting for the operator.
  if (topicListHas(*tree, p.name))
    return http::clientError(400, "nhánh " + quote(trimmed(p.name)) +
                                      " ĐÃ CÓ trong cây — ghi thẳng vào nó, không cần đề xuất");
  auto id = store::MemProposals(st_).AddMemTopicProposal(p);
  if (!id) {
    // A broken record rule is the agent's to correct and comes back as a 400 with the store's own
    // wording; other errors are logged as failures of the daemon.
    if (id.error().is(store::ErrInvalidMemRecord)) return http::clientError(400, id.error().message());
    log_->error("không lưu được đề xuất nhánh", {kv("sid", sid), kv("err", id.error().message())});
    ex.writeErr(500, "không lưu được đề xuất: " + id.error().message());
    return Error();
  }
  MemProposeReply reply;
  reply.ok = true;
  // An id of 0 is a success without a new row: the proposal was recorded earlier. The reply then
  // keeps ok true, carries no id and sets pending, so the agent does not send it again.
  if (*id != 0) {
    log_->info("bộ nhớ: agent đề xuất nhánh mới",
               {kv("sid", sid), kv("du_an", p.project), kv("nhanh", trimmed(p.name)), kv("id", *id)});
    reply.id = *id;
    reply.note = "đã vào hàng chờ, CHƯA phải một nhánh — đừng ghi bản ghi vào nó cho tới khi nó xuất hiện trong cây";
  } else {
    reply.pending = true;
    reply.note = "đề xuất này đã được ghi nhận trước đó — đừng đề xuất lại trong đợt này";
  }
  ex.writeJSON(200, ipc::toJSON(reply));
  return Error();
}

Error MemoryFeature::handleMemProposalsGet(http::Exchange& ex) {
  std::string project = ex.queryValue("project");
  store::MemProposals props(st_);
  // Only "1", blanks around it ignored, selects the rejected proposals; a missing parameter or
  // another value gives the waiting ones.
  auto list = trimmed(ex.queryValue("deleted")) == "1" ? props.RejectedMemTopicProposals(project)
                                                       : props.MemTopicProposals(project);
  if (!list) {
    log_->error("đọc hàng chờ đề xuất", {kv("err", list.error().message())});
    ex.writeErr(500, "không đọc được hàng chờ");
    return Error();
  }
  ex.writeJSON(200, ipc::toJSON(*list));
  return Error();
}

// Turns a queued proposal into a branch: the tree is copied, extended, cleaned as a whole and
// saved, then the proposal is removed and the new configuration is sent back.
Error MemoryFeature::handleMemProposalAccept(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id không hợp lệ");
  store::MemProposals props(st_);

  // The read of the tree, the append and the save form one step: two
  // acceptances at once would otherwise each save their own copy, and the
  // later one would drop the earlier one's branch.
  std::unique_lock tree_lock(tree_mu_);
  // Read under the lock as well: when the same proposal is accepted twice at once, the second
  // request looks only after the first has deleted it, and gets the 404 instead of adding the
  // branch again.
  auto p = props.MemTopicProposal(*id);
  if (!p) return http::clientError(404, "không thấy đề xuất");
  auto tree = store::memTopicsErr(st_, p->project, *log_);
  if (!tree) {
    log_->error("đọc cây trụ cột khi duyệt", {kv("err", tree.error().message())});
    ex.writeErr(500, "không đọc được cây trụ cột");
    return Error();
  }
  std::vector<store::MemTopic> next = *tree;
  store::MemTopic added;
  added.name = p->name;
  added.desc = p->desc;
  added.note = p->note;
  // The proposal supplies just name, desc and note. The mode is fixed here, and the remaining
  // fields keep their defaults.
  added.mode = "inherit";
  next.push_back(std::move(added));
  // The check runs over the old branches and the new one together. If it refuses, nothing has been
  // saved yet and the proposal stays in the queue.
  auto cleaned = store::cleanMemTopics(next);
  if (!cleaned) return http::clientError(400, cleaned.error().message());
  std::string text = ipc::encode(*cleaned);
  // An empty text means that the encoding failed; saving it would replace the project's tree with
  // nothing.
  if (text.empty()) {
    ex.writeErr(500, "đóng gói cây chủ đề hỏng");
    return Error();
  }
  // The save comes before the deletion, so a failed save leaves the proposal in place to be
  // accepted again; in the other order it would be lost.
  if (Error e = store::MemSnapshots(st_).SaveMemTopics(p->project, text); !e.ok()) {
    log_->error("lưu cây sau khi duyệt đề xuất", {kv("err", e.message())});
    ex.writeErr(500, "không lưu được cây");
    return Error();
  }
  // Only a warning, since the branch is already part of the saved tree and an error reply would
  // deny that. The proposal then remains in the queue.
  if (Error e = props.DeleteMemTopicProposal(*id); !e.ok())
    log_->warn("cây đã lưu nhưng không xoá được đề xuất", {kv("id", *id), kv("err", e.message())});
  MemConfig cfg;
  cfg.project = p->project;
  // Read before the lock is released, so that the revision belongs to the tree sent with it and
  // not to one saved by a later acceptance.
  cfg.rev = store::memTopicsRev(st_, p->project);
  // The settings below do not depend on the tree, so other acceptances need not wait for them or
  // for the reply.
  tree_lock.unlock();

  log_->info("bộ nhớ: duyệt nhánh mới", {kv("du_an", p->project), kv("nhanh", p->name)});
  cfg.threshold = memThreshold(st_);
  cfg.topics = std::move(*cleaned);
  cfg.on_context_full = memFlag(st_, "mem.on_context_full", *log_);
  cfg.on_close = memFlag(st_, "mem.on_close", *log_);
  cfg.distill = memDistill(st_, *log_);
  cfg.context_agents = {"claude-code", "codex"};
  cfg.max_topics = store::kMaxMemTopics;
  cfg.max_threshold = kMemThresholdMax;
  ex.writeJSON(200, ipc::toJSON(cfg));
  return Error();
}

// Takes a proposal out of the queue through the reject call, not through the deletion that an
// acceptance uses; the restore handler below is its counterpart.
Error MemoryFeature::handleMemProposalDelete(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id không hợp lệ");
  if (Error e = store::MemProposals(st_).RejectMemTopicProposal(*id); !e.ok()) {
    log_->error("bỏ đề xuất", {kv("id", *id), kv("err", e.message())});
    ex.writeErr(500, "không bỏ được đề xuất");
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

Error MemoryFeature::handleMemProposalRestore(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  if (!id) return http::clientError(400, "id không hợp lệ");
  if (Error e = store::MemProposals(st_).RestoreMemTopicProposal(*id); !e.ok()) {
    log_->error("khôi phục đề xuất", {kv("id", *id), kv("err", e.message())});
    ex.writeErr(500, "không khôi phục được đề xuất");
    return Error();
  }
  ex.writeEmpty(204);
  return Error();
}

// Both filters are trimmed, so a parameter holding only blanks is passed on as an empty one.
Error MemoryFeature::handleMemConflictsGet(http::Exchange& ex) {
  auto list = store::MemProposals(st_).MemConflicts(trimmed(ex.queryValue("project")),
                                                    trimmed(ex.queryValue("status")));
  if (!list) {
    ex.writeErr(500, "không đọc được hàng chờ mâu thuẫn");
    return Error();
  }
  // As the store gives it: no rows is no list at all.
  if (list->empty()) ex.writeJSONBody(200, "null\n");
  else ex.writeJSON(200, ipc::toJSON(*list));
  return Error();
}

Error MemoryFeature::handleMemConflictResolve(http::Exchange& ex) {
  auto id = decimalID(ex.pathValue("id"));
  // Zero and negative ids are refused here, before the body is read.
  if (!id || *id <= 0) return http::clientError(400, "id mâu thuẫn không hợp lệ");
  constexpr std::string_view kBadBody = "thân xử lý mâu thuẫn không hợp lệ";
  auto raw = ex.readBody(http::kMaxJSONBody);
  if (!raw) return http::clientError(400, std::string(kBadBody));
  MemConflictResolveRequest req;
  // An unreadable body and one that does not decode get the same answer, so the client sees a
  // single message for a bad body.
  if (Error e = ipc::decodeTextInto(*raw, req, ipc::DecodeMode::kLenient); !e.ok())
    return http::clientError(400, std::string(kBadBody));
  if (Error e = store::MemProposals(st_).ResolveMemConflict(*id, req.resolution); !e.ok()) {
    // No matching row is taken to mean that the conflict is no longer waiting, hence a 404 and not
    // a complaint about the resolution.
    if (e.is(store::ErrNoRows)) return http::clientError(404, "mâu thuẫn không còn chờ xử lý");
    return http::clientError(400, e.message());
  }
  ex.writeJSON(200, ipc::toJSON(MemConflictResolved{true, *id, req.resolution}));
  return Error();
}

}  // namespace tv::memory
