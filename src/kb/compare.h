// How alike two pages are, by plain word overlap: the word sets, their
// similarity and the normalised text that tells a duplicate, and the
// comparison of one page with the active pages a vault's bot reads. Texts
// are folded first (composed, then lower-cased), so capitals and decomposed
// accents compare as their precomposed lower-case forms. Nothing here locks:
// pages are read as they are on disk.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kb/page.h"
#include "kb/vault.h"

namespace tv::kb {

// The distinct maximal runs of letters and decimal digits of the folded text.
std::unordered_set<std::string> kbWords(std::string_view text);
// |A ∩ B| / |A ∪ B| of the word sets; 0 when either is empty.
double kbSimilarity(std::string_view a, std::string_view b);
// The folded text's white-space separated pieces joined by single spaces.
std::string kbNormalized(std::string_view text);

inline constexpr size_t kKBCompareMaxEntries = 1000;
inline constexpr size_t kKBCompareMaxRows = 8;
inline constexpr int64_t kKBCompareMaxFileBytes = 524288;
inline constexpr double kKBOverlapBody = 0.45, kKBOverlapName = 0.5;

struct KBComparison {
  KBNode node;
  std::string kind;  // "duplicate" or "possible_overlap"
  double score = 0;
};

struct KBCompareResult {
  std::vector<KBComparison> items;
  bool truncated = false;
};

// The active pages of the vault's existing bot-read spaces that resemble
// `page` (never `page` itself), best first, at most 8; at most 1000 walk
// entries are visited in all.
KBCompareResult kbCompare(const KBVault& vault, const KBNode& page);

}  // namespace tv::kb
