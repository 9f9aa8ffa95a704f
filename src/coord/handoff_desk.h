// The operator's hand-off desk: the task list, creation, the operator's
// actions on a task and the drafts meant for its target and reporter
// (GET/POST /handoffs, POST /handoffs/{id}/action, GET /handoffs/{id}/draft).
// Every route holds the ledger's lock for its whole read-modify-write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coord/handoff_send.h"
#include "coord/handoff_versions.h"
#include "coord/handoffs.h"
#include "http/exchange.h"
#include "http/feature.h"

namespace tv::session {
class Registry;
}

namespace tv::coord {

inline constexpr size_t kHandoffTasksMax = 300;
inline constexpr size_t kHandoffHistoryMax = 50;

// The creation body of POST /handoffs.
struct HandoffCreateRequest {
  std::string title;
  std::string request;
  std::string source;
  std::string target;
  std::string reporter;
  std::string operation;
  bool requires_review = false;
  std::string review_reason;
};

// The body of POST /handoffs/{id}/action.
struct HandoffActionRequest {
  int64_t revision = 0;
  std::string action;
  std::string note;
  std::string result;
  std::string evidence;
  std::string target;
  std::vector<std::string> files;
};

// The body of POST /hooks/tasks/{sid}/{id}.
struct HandoffHookRequest {
  int64_t revision = 0;
  std::string action;
  std::string note;
  std::string result;
  std::string operation;
  std::string message;
  std::vector<std::string> files;
  bool send_files = false;
};

// What the desk needs of the Zalo pipeline, filled by the daemon. Left
// empty, no batch counts as open and no report can be bound.
struct HandoffZaloTurn {
  std::string session;  // the session of the batch's rule
  bool finished = false;
};
struct HandoffZaloDoors {
  // The send path's Markdown normalisation, which the message digest is
  // taken over.
  std::function<std::string(std::string_view)> normalize;
  // The open batch of the turn book with this id, read under the book's lock.
  std::function<std::optional<HandoffZaloTurn>(std::string_view batch_id)> open_turn;
};

// The instructions appended to a draft: how the target reports through its
// hook door, or (`result_mode`) how the reporter binds its answer.
std::string handoffAgentInstructions(bool result_mode, const HandoffTask& task);

class HandoffFeature final : public http::Feature {
 public:
  HandoffFeature(std::shared_ptr<HandoffLedger> ledger, std::string home, std::shared_ptr<session::Registry> registry)
      : ledger_(std::move(ledger)), artifacts_(ledger_->store(), std::move(home)), registry_(std::move(registry)) {}
  std::string_view name() const override { return "handoffs"; }
  void setZaloDoors(HandoffZaloDoors doors) { zalo_ = std::move(doors); }
  // The send guard whose receipts listings and the agents' reads reconcile.
  void setReports(std::shared_ptr<HandoffReports> reports) { reports_ = std::move(reports); }
  Error routes(http::Routes& routes) override;

  Error handleHandoffList(http::Exchange& ex);
  Error handleHandoffCreate(http::Exchange& ex);
  Error handleHandoffAction(http::Exchange& ex);
  Error handleHandoffDraft(http::Exchange& ex);
  // The door of the agents a task names: its target reads, accepts,
  // reports progress and resolves it; its reporter binds its answer.
  Error handleHandoffHookGet(http::Exchange& ex) { return serveHandoffHook(ex, false); }
  Error handleHandoffHookPost(http::Exchange& ex) { return serveHandoffHook(ex, true); }
  // One snapshotted file for the operator, and for the task's target or
  // reporter through its hook capability.
  Error handleHandoffArtifact(http::Exchange& ex) { return serveHandoffArtifact(ex, ""); }
  Error handleHandoffArtifactHook(http::Exchange& ex);
  // `sid` empty: the operator.
  Error serveHandoffArtifact(http::Exchange& ex, const std::string& sid);

 private:
  // The operator's action on `t` (its checks before the change frame); a
  // version it made is left in `made`.
  Error applyOperatorAction(HandoffTask& t, const HandoffActionRequest& req, std::optional<HandoffVersion>& made);

  Error serveHandoffHook(http::Exchange& ex, bool post);
  // The target's action on `t`; a version it made is left in `made`.
  Error applyTargetAction(HandoffTask& t, const HandoffHookRequest& req, const std::string& sid,
                          std::optional<HandoffVersion>& made);
  // The reporter's binding of its answer sentence and open batch to `t`.
  Error bindHandoffReport(HandoffTask& t, const std::vector<HandoffTask>& tasks, const HandoffHookRequest& req,
                          const std::string& sid, bool is_reporter);

  std::shared_ptr<HandoffLedger> ledger_;
  HandoffArtifacts artifacts_;
  std::shared_ptr<session::Registry> registry_;
  HandoffZaloDoors zalo_;
  std::shared_ptr<HandoffReports> reports_;
};

}  // namespace tv::coord

namespace tv::ipc {
template <>
const RecordDesc& describe<coord::HandoffCreateRequest>();
template <>
const RecordDesc& describe<coord::HandoffActionRequest>();
template <>
const RecordDesc& describe<coord::HandoffHookRequest>();
}  // namespace tv::ipc
