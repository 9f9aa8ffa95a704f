/*
 * Turns an operation's recorded fields and events into a short Vietnamese summary. One half
 * gathers the knowledge-base details and says whether the input was kept. The other walks the
 * events in order, lets the latest one with a decision label win, and falls back to the
 * operation's own state. operationDecisionSummary joins both halves with the fixed disclaimer. No
 * state is kept between calls, so the event order the caller passes decides the outcome.
 */
#include "ops/decision.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tv::ops {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDecisionLabels = {{
    {"queued", "Đang chờ xử lý"},
    {"running", "Đang xử lý"},
    {"completed", "Hoàn tất"},
    {"failed", "Dừng vì lỗi"},
    {"skipped", "Bỏ qua"},
    {"interrupted", "Bị gián đoạn"},
    {"recovered", "Đã khôi phục"},
}};

bool decisionKBEvent(std::string_view kind) {
  return kind == "kb_dry" || kind == "kb_served" || kind == "kb_noterms" || kind == "kb_novault";
}

}  // namespace

std::string_view operationDecisionLabel(std::string_view kind) {
  for (const auto& [k, label] : kDecisionLabels)
    if (k == kind) return label;
  return {};
}

std::vector<std::string> operationKBEvidence(const std::vector<store::OperationEvent>& events) {
  std::vector<std::string> out;
  for (const store::OperationEvent& ev : events) {
    if (!decisionKBEvent(ev.kind)) continue;
    std::string detail = trimmed(ev.detail);
    if (!detail.empty()) out.push_back(std::move(detail));
  }
  // Also reached when knowledge-base events exist but their details are blank, so the list holds
  // at least one line.
  if (out.empty()) out.emplace_back("Lô không ghi nhận bước tra kho.");
  return out;
}

std::string operationDecisionSessionLabel(const store::Operation& op) {
  if (std::string name = trimmed(op.session_name); !name.empty()) return name;
  if (std::string sid = trimmed(op.sid); !sid.empty()) return sid;
  return "đã chọn";
}

OperationAnalysisView operationAnalysisSummary(const store::Operation& op,
                                               const std::vector<store::OperationEvent>& events) {
  OperationAnalysisView v;
  v.evidence = operationKBEvidence(events);
  if (trimSpace(op.input).empty()) {
    v.state = "unavailable";
    v.summary = "Lô không lưu nội dung đầu vào.";
  } else {
    v.state = "observed";
    v.summary = "Yêu cầu đã tiếp nhận vào session " + operationDecisionSessionLabel(op) + ".";
  }
  return v;
}

OperationDecisionView operationDecisionView(const store::Operation& op,
                                            const std::vector<store::OperationEvent>& events) {
  OperationDecisionView v;
  v.state = "unavailable";
  for (const store::OperationEvent& ev : events) {
    if (ev.kind == "reply_sent") {
      ++v.reply_count;
      if (std::string text = trimmed(ev.detail); !text.empty()) v.last_reply = std::move(text);
    }
    // A later labelled event replaces action and reason together, even when its own detail is
    // blank: running without detail, then failed with "timeout", ends as "Dừng vì lỗi" and
    // "timeout". A reply_sent event has no label and leaves both as they were.
    if (std::string_view label = operationDecisionLabel(ev.kind); !label.empty()) {
      v.state = "observed";
      v.action = std::string(label);
      v.reason = trimmed(ev.detail);
    }
  }
  if (v.action.empty()) {
    if (std::string_view label = operationDecisionLabel(op.state); !label.empty()) {
      v.action = std::string(label);
      v.state = "observed";
    }
  }
  if (v.action.empty()) v.action = "Chưa có quyết định được ghi nhận.";
  // Comes after the event loop so that a reason taken from an event wins over last_error.
  if (v.reason.empty() && (op.state == "failed" || op.state == "interrupted")) v.reason = trimmed(op.last_error);
  return v;
}

OperationDecisionSummary operationDecisionSummary(const store::Operation& op,
                                                  const std::vector<store::OperationEvent>& events) {
  return {operationAnalysisSummary(op, events), operationDecisionView(op, events), std::string(kDecisionDisclaimer)};
}

}  // namespace tv::ops
