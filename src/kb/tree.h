// The read side of a vault's tree: one folder's rows, a bounded subtree, the
// filtered page lists, the text search, the proposal queue and the pages a
// page refers to. Rows come from the head of each page only; every answer is
// capped and says when a cap cut it short. A file whose real location lies
// outside its space (a link leading out) is never read: listings show it
// with its problem, views and search pass over it. Nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kb/page.h"
#include "kb/vault.h"

namespace tv::kb {

inline constexpr size_t kKBHeadBytes = 8256;
inline constexpr size_t kKBMaxChildren = 500;
inline constexpr int kKBMaxDepth = 12;
inline constexpr size_t kKBMaxSubtreeRows = 2000;
inline constexpr size_t kKBMaxViewRows = 500;
inline constexpr size_t kKBMaxSearchHits = 200;
inline constexpr size_t kKBMaxSearchFiles = 2000;
inline constexpr int64_t kKBMaxSearchFileBytes = 524288;
inline constexpr size_t kKBMaxPendingItems = 300;
inline constexpr size_t kKBPendingBodyRunes = 1200;
inline constexpr size_t kKBSearchLineRunes = 200;
inline constexpr int64_t kKBMaxPageBytes = 0x42000;  // 270,336: one page served or copied

inline constexpr std::string_view kKBNotPageNote = "không phải .md — xem được ngoài app, không sửa ở đây";

struct KBTruncatable {
  bool truncated = false;
  std::string note;
};

struct KBChildrenResult : KBTruncatable {
  bool missing = false;  // the folder does not exist (nodes travel as null)
  std::vector<KBNode> nodes;
};

struct KBSubtreeNode {
  KBNode node;
  std::vector<KBSubtreeNode> children;
};

struct KBSubtreeResult : KBTruncatable {
  KBSubtreeNode node;
};

struct KBViewResult : KBTruncatable {
  std::vector<KBNode> nodes;
};

struct KBTreeSearchHit {
  std::string id;
  std::string name;
  int64_t line = 0;
  std::string text;
};

struct KBTreeSearchResult : KBTruncatable {
  std::vector<KBTreeSearchHit> hits;
};

struct KBTreePendingItem {
  KBNode node;
  std::string target_id;
  std::string target_space;
};

struct KBTreePendingResult : KBTruncatable {
  std::vector<KBTreePendingItem> items;
};

struct KBViewFilter {
  std::string review, status, kind, tag, scope;
};

// A row from the head of a page file; never fails.
KBNode kbHeadNode(std::string_view id, const std::string& path, const KBSpace& space);
Result<KBChildrenResult> kbReadChildren(const KBSpace& space, std::string_view parent_id, const std::string& folder);
Result<KBSubtreeResult> kbSubtree(const KBSpace& space, std::string_view id, const std::string& folder, int depth);
Result<KBViewResult> kbView(const KBSpace& space, KBViewFilter filter);
bool kbNodeMatchesView(const KBNode& row, const KBViewFilter& filter);
bool kbStringListContains(const std::vector<std::string>& list, std::string_view text);
Result<KBTreeSearchResult> kbSearch(const KBSpace& space, std::string_view query);
std::string kbClipLine(std::string_view line);
Result<KBTreePendingResult> kbReadPending(const KBSpace& queue, std::string_view target_space);
// The head rows of the ids that name existing files, and how many do not.
std::pair<std::vector<KBNode>, int64_t> kbResolveRefs(const KBVault& vault, const std::vector<std::string>& ids);
// At least one graphic character that is neither white space nor U+2800.
bool kbHasVisibleText(std::string_view text);

// Whether `path` lies inside the real folder of `space` once its links are
// followed (an error when that cannot be told).
Result<bool> kbRealInside(const KBSpace& space, const std::string& path);

}  // namespace tv::kb
