// The decision summary of an operation: a fixed-rule reading of what was
// recorded, built only from the operation's own fields and events (never
// from the transcript), with a disclaimer saying so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ops/wire.h"
#include "store/operations.h"

namespace tv::ops {

inline constexpr std::string_view kDecisionDisclaimer =
    "Tóm tắt từ dữ liệu vận hành đã ghi; không phải suy luận nội bộ của agent.";

// The label of a state or event kind that records a decision ("queued",
// "running", the terminal states, "recovered"); empty for any other.
std::string_view operationDecisionLabel(std::string_view kind);
// The trimmed details of the knowledge-base events, in event order, or the
// one line "Lô không ghi nhận bước tra kho.".
std::vector<std::string> operationKBEvidence(const std::vector<store::OperationEvent>& events);
// session_name, else sid (both trimmed), else "đã chọn".
std::string operationDecisionSessionLabel(const store::Operation& op);

OperationAnalysisView operationAnalysisSummary(const store::Operation& op,
                                               const std::vector<store::OperationEvent>& events);
OperationDecisionView operationDecisionView(const store::Operation& op,
                                            const std::vector<store::OperationEvent>& events);
OperationDecisionSummary operationDecisionSummary(const store::Operation& op,
                                                  const std::vector<store::OperationEvent>& events);

}  // namespace tv::ops
