// Batch delivery: what the debouncer hands a gathered batch to. One call
// per batch, on a task of its own: a place at the session's gate, the wait
// for the live session, the batch opened (turn book, store row, operation),
// its prompt composed (batch text, takeover context, history, knowledge,
// the rule's "before" hook, vision marker, onboarding preface) and typed
// into the session, then the wait for the agent to close it. Every way out
// settles the rows, the batch and its operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "kb/audit.h"
#include "zalo/wire.h"

namespace tv::session {
class Live;
}

namespace tv::zalo {

// What delivery needs of other features; each one may be left empty (the
// step is then skipped).
struct ZcaDeliveryDoors {
  // The operations ledger, by batch id.
  std::function<void(std::string_view batch_id)> start_operation;
  std::function<void(std::string_view batch_id, const kb::KBZcaAudit& audit)> record_kb_coverage;
  std::function<void(std::string_view batch_id, std::string_view state, std::string_view outcome,
                     std::string_view detail)>
      settle_operation;
  // One sentence the agent sent for the batch.
  std::function<void(std::string_view batch_id, std::string_view text)> record_operation_reply;
  // The operation's transcript trace, from now on.
  std::function<void(std::string_view operation_id, std::string_view sid)> begin_trace;
  // The marker that lets the gateway agent see the batch's images.
  std::function<std::string(std::string_view ticket)> vision_marker;
  // Appends the chat's knowledge passages for the batch and answers the audit.
  std::function<kb::KBZcaAudit(std::string& prompt, std::string_view sid, const std::vector<std::string>& scopes,
                               const std::vector<ZcaMessage>& msgs)>
      attach_kb;
  // The read evidence of the batch's knowledge: "delivered", "unknown" or
  // "not_delivered", with the prompt as it stood.
  std::function<void(std::string_view batch_id, std::string_view delivery, std::string_view delivered,
                     const kb::KBZcaAudit& audit)>
      record_kb_delivery;
  // The office's receipt of a batch typed into a session: asked just before
  // the batch is typed, run once it is in.
  std::function<std::function<void()>(const std::string& sid, std::shared_ptr<session::Live> live,
                                      const std::vector<ZcaMessage>& msgs)>
      office_receipt;
  // The role instruction of a coordinator session ("" for any other).
  std::function<std::string(std::string_view sid)> coordinator_instruction;
};

// The waits of delivery; tests shorten them.
struct ZcaDeliveryTimings {
  int session_tries = 12;
  Clock::duration session_pause = std::chrono::seconds(5);
  int pump_tries = 24;
  Clock::duration pump_pause = std::chrono::seconds(5);
  // How long a delivered batch waits for the agent to close it.
  Clock::duration life = std::chrono::seconds(600);
};

inline constexpr std::string_view kZcaOnboardingSeparator = "\n\n--- LÔ ZALO ĐẦU TIÊN CẦN XỬ LÝ NGAY ---\n\n";
inline constexpr std::string_view kZcaCoordinatorRulePrefix = "coordinator-zalo-";

// The operation's input: "<name or Khách>: <text>" per message with a text
// (or "[đã gửi media]" for media alone), joined by line feeds.
std::string zcaOperationInput(const std::vector<ZcaMessage>& msgs);

// The block that tells a coordinator how to hand out work from the batch.
std::string zcaCoordinatorBlock(std::string_view batch_id);

}  // namespace tv::zalo
