// The record of one knowledge pre-retrieval for a chat: what was searched,
// what was found and which outcome that gives. Batch delivery hands it to the
// operations ledger, which turns it into an event and read evidence.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "kb/retrieve.h"

namespace tv::kb {

// Outcomes of a pre-retrieval.
inline constexpr std::string_view kKBServed = "served";
inline constexpr std::string_view kKBDry = "dry";
inline constexpr std::string_view kKBNoTerms = "noterms";
inline constexpr std::string_view kKBNoVault = "novault";
inline constexpr std::string_view kKBUnreachable = "unreachable";

struct KBZcaAudit {
  std::string outcome;
  std::vector<std::string> terms;
  std::vector<std::string> sources;      // distinct passage files, in passage order
  std::vector<std::string> unreachable;  // only for "unreachable"
  std::vector<std::string> roots;        // the roots searched, in order
  std::vector<Passage> passages;         // at most 8
  Time at;                               // UTC
  std::string note;                      // replaces the detail sentence in read evidence

  // The one-sentence explanation of the outcome for the operator.
  std::string detail() const;
};

}  // namespace tv::kb
