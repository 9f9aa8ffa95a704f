/*
 * Picks the Vietnamese sentence that explains a knowledge pre-retrieval's outcome, filling in its
 * terms and sources.
 */
#include "kb/audit.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tv::kb {

std::string KBZcaAudit::detail() const {
  const std::string joined = joinStrings(terms, ", ");
  if (outcome == kKBServed)
    return fmt::format("Kho tri thức đã đưa sẵn đoạn khớp từ {} nguồn. Từ khoá: {}. Nguồn: {}.", sources.size(), joined,
                       joinStrings(sources, "; "));
  if (outcome == kKBNoTerms) return "Bỏ tra Knowledge Base: lô không có từ khoá đủ nghĩa để tra.";
  if (outcome == kKBDry) return "Kho tri thức không có đoạn phù hợp. Từ khoá đã tra: " + joined + ".";
  // Reached by every outcome not matched above; whether unreachable is empty, not the outcome
  // itself, picks between the last two sentences.
  if (unreachable.empty()) return "Không có Knowledge Base nào đang đọc được cho lô này.";
  return "Knowledge Base không truy cập được: " + joinStrings(unreachable, "; ") + ".";
}

}  // namespace tv::kb
