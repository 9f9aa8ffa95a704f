/*
 * Reads the vault's spaces straight from disk and turns files and folders into rows: one folder's
 * children, a subtree, a filtered page list, a text search, the queue of proposals and the rows
 * for a list of ids. Two readers lie underneath: kbReadChildren lists one folder and kbWalk
 * recurses over it, while kbView, kbSearch and kbReadPending hand a visitor to walk. Page rows
 * start from kbHeadNode, which reads only the head of a file. Listings show links that leave the
 * space's real folder as problems or skip them, and caps end long results with a truncated flag
 * and a note.
 */
#include "kb/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/files.h"
#include "base/text.h"
#include "kb/paths.h"

namespace tv::kb {

namespace {

// `type` is what readdir reports: DT_UNKNOWN on file systems that do not tell, and DT_LNK for a
// link whatever it points to.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of `folder` in byte order of their names; ENOENT when the
// folder is missing.
Result<std::vector<Entry>> listDir(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(errnoError());
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(Entry{std::string(n), e->d_type});
  }
  ::closedir(d);
  // readdir promises no order; sorting here makes listings, and the point where a cap cuts a walk,
  // repeatable.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Only a folder that is not there is missing: a page asked for as a folder
// (ENOTDIR), a folder that may not be read or a link loop is an error.
bool isMissing(const Error& e) { return errnoOf(e) == ENOENT; }

bool hasMDExt(std::string_view name) {
  return name.size() >= 3 && toLowerASCII(name.substr(name.size() - 3)) == ".md";
}

// `wiki/topics/a.md` gives `wiki/topics`; a space's own id has no slash and gives an empty parent.
std::string parentOf(std::string_view id) {
  size_t slash = id.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(id.substr(0, slash));
}

KBNode folderRow(std::string_view id, std::string name, const KBSpace& space) {
  KBNode n;
  n.id = std::string(id);
  n.parent_id = parentOf(id);
  n.name = std::move(name);
  n.dir = true;
  n.scopes.clear();
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  return n;
}

// Takes the common fields from folderRow and then clears `dir`, so a file that cannot be shown
// still has a row whose parse_err says why.
KBNode problemRow(std::string_view id, const KBSpace& space, std::string problem) {
  KBNode n = folderRow(id, kbNodeName(id), space);
  n.dir = false;
  n.parse_err = std::move(problem);
  return n;
}

std::string outsideText(std::string_view id) {
  return fmt::format("{}: {} đi theo liên kết ra ngoài", errKBOutside.message(), id);
}

// The real folder of a space, or its folder as configured when it cannot be
// resolved.
std::string realDir(const KBSpace& space) {
  char* real = ::realpath(space.dir.c_str(), nullptr);
  if (!real) return cleanPath(space.dir);
  std::string out(real);
  ::free(real);
  return out;
}

// Compares resolved paths, so a link is judged by where it ends. What realpath cannot resolve,
// such as a dangling link, counts as outside. `real_dir` should be resolved as well, or a space
// reached through a link would seem to hold none of its own files.
bool realInside(const std::string& real_dir, const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  bool in = kbInside(real_dir, real);
  ::free(real);
  return in;
}

// Walks `folder` depth first in byte order of names, calling `visit` with
// the path relative to the walk's root for every entry that is not a folder
// (links are not followed into). `visit` answers false to stop the walk.
// Unreadable folders below the root are passed over.
using Visit = std::function<bool(const std::string& rel, const std::string& path, const Entry& e)>;
// False travels up through every level and ends the whole walk, while a folder that cannot be
// listed answers true so that its siblings are still visited. skip_hidden_dirs concerns folders
// alone: dot files still reach `visit`, which has to drop them itself.
bool walk(const std::string& folder, const std::string& rel, bool skip_hidden_dirs, const Visit& visit) {
  auto entries = listDir(folder);
  if (!entries) return true;
  for (const Entry& e : *entries) {
    std::string path = folder + "/" + e.name;
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    unsigned char type = e.type;
    // lstat settles a type readdir left open without following a link. Whatever is neither folder
    // nor link is passed on as DT_REG.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      if (skip_hidden_dirs && e.name.front() == '.') continue;
      if (!walk(path, child_rel, skip_hidden_dirs, visit)) return false;
      continue;
    }
    if (!visit(child_rel, path, Entry{e.name, type})) return false;
  }
  return true;
}

}  // namespace

Result<bool> kbRealInside(const KBSpace& space, const std::string& path) {
  return realInside(realDir(space), path);
}

// Reads at most kKBHeadBytes, so the cost does not grow with the page. A failure comes back as a
// problem row and not as an error, so one bad file cannot spoil a listing. The buffer is reused by
// the thread's next call, so the returned row must not point into it.
KBNode kbHeadNode(std::string_view id, const std::string& path, const KBSpace& space) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return problemRow(id, space, "không mở được: " + pathError("open", path).message());
  // One buffer per thread for every head read: a listing reads hundreds.
  thread_local char buf[kKBHeadBytes];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    Error e = errnoError();
    ::close(fd);
    return problemRow(id, space, "không mở được: " + e.message());
  }
  const std::string_view head(buf, static_cast<size_t>(got));
  struct stat st {};
  bool have_size = ::fstat(fd, &st) == 0;
  ::close(fd);
  KBNode n = parseKBHead(id, head);
  if (have_size) n.size = st.st_size;
  n.bot_reads = space.bot_reads;
  n.writable = space.writable;
  // A header may go on past the head: its problem is not this row's.
  if (head.size() == kKBHeadBytes && !n.parse_err.empty()) n.parse_err.clear();
  return n;
}

Result<KBChildrenResult> kbReadChildren(const KBSpace& space, std::string_view parent_id, const std::string& folder) {
  KBChildrenResult out;
  auto entries = listDir(folder);
  if (!entries) {
    if (isMissing(entries.error())) {
      out.missing = true;
      out.note = "thư mục chưa tồn tại";
      return out;
    }
    return fail(wrap(entries.error(), "{}", parent_id));
  }
  // Filled at the first link met, so a folder without links costs no realpath.
  std::string real_dir;
  // Keeps the folded name beside its row, so that sorting does not fold again at every comparison.
  struct Keyed {
    std::string key;
    KBNode node;
  };
  std::vector<Keyed> dirs, files;
  files.reserve(entries->size());
  for (const Entry& e : *entries) {
    if (e.name.front() == '.') continue;
    std::string id = std::string(parent_id) + "/" + e.name;
    std::string path = folder + "/" + e.name;
    struct stat st {};
    bool have = false;
    // Other entries need no status to be told apart. A link leading outside becomes a problem row
    // and its target is not opened; one that stays inside is followed, so a link to a folder is
    // listed as a folder.
    if (e.type == DT_LNK || e.type == DT_UNKNOWN) {
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (real_dir.empty()) real_dir = realDir(space);
        if (!realInside(real_dir, path)) {
          KBNode row = problemRow(id, space, "không mở được: " + outsideText(id));
          if (!hasMDExt(e.name)) row.writable = false;
          files.push_back({foldText(row.name), std::move(row)});
          continue;
        }
      }
      have = ::stat(path.c_str(), &st) == 0;
    }
    bool is_dir = e.type == DT_DIR || (have && S_ISDIR(st.st_mode));
    if (is_dir) {
      dirs.push_back({foldText(e.name), folderRow(id, e.name, space)});
    } else if (hasMDExt(e.name)) {
      KBNode row = kbHeadNode(id, path, space);
      std::string key = foldText(row.name);
      files.push_back({std::move(key), std::move(row)});
    } else {
      // A file that is no page is listed read-only with a note and its content is not read. The
      // status is fetched only for the size, which is 0 when that fails.
      KBNode row = problemRow(id, space, std::string(kKBNotPageNote));
      row.name = e.name;
      row.writable = false;
      if (!have) have = ::stat(path.c_str(), &st) == 0;
      row.size = have ? st.st_size : 0;
      files.push_back({foldText(e.name), std::move(row)});
    }
  }
  // The sorts are stable, so rows whose names fold alike keep listDir's byte order of file names.
  auto byKey = [](const Keyed& a, const Keyed& b) { return a.key < b.key; };
  std::stable_sort(dirs.begin(), dirs.end(), byKey);
  std::stable_sort(files.begin(), files.end(), byKey);
  out.nodes.reserve(dirs.size() + files.size());
  for (auto* group : {&dirs, &files})
    for (Keyed& k : *group) out.nodes.push_back(std::move(k.node));
  // Folders stand first in `nodes`, so the cut takes files before it takes a folder.
  if (out.nodes.size() > kKBMaxChildren) {
    out.nodes.resize(kKBMaxChildren);
    out.truncated = true;
    out.note = fmt::format("nhánh này có nhiều hơn {} hàng; chỉ hiện phần đầu", kKBMaxChildren);
  }
  return out;
}

namespace {

// `budget` is one count shared by the whole recursion, spent one per child row; the top row costs
// nothing. With depth 1 the children of `id` are listed, and a folder among them is called with
// depth 0: it returns its bare row marked truncated, without a look at whether it holds anything.
Result<std::pair<KBSubtreeNode, bool>> kbWalk(const KBSpace& space, std::string_view id, const std::string& folder,
                                              int depth, size_t& budget) {
  std::string name = id == space.name ? space.name : kbNodeName(id);
  KBSubtreeNode row{folderRow(id, name, space), {}};
  if (depth < 1) return std::pair{std::move(row), true};
  auto kids = kbReadChildren(space, id, folder);
  if (!kids) return fail(kids.error());
  bool truncated = kids->truncated;
  for (KBNode& child : kids->nodes) {
    if (budget < 1) {
      truncated = true;
      break;
    }
    --budget;
    if (child.dir) {
      // folderRow keeps the entry's own name, so child.name also serves as the path element. A
      // subfolder that cannot be listed is left out and the rest of the tree goes on.
      auto sub = kbWalk(space, child.id, folder + "/" + child.name, depth - 1, budget);
      if (!sub) continue;
      truncated = truncated || sub->second;
      row.children.push_back(std::move(sub->first));
    } else {
      row.children.push_back(KBSubtreeNode{std::move(child), {}});
    }
  }
  return std::pair{std::move(row), truncated};
}

}  // namespace

Result<KBSubtreeResult> kbSubtree(const KBSpace& space, std::string_view id, const std::string& folder, int depth) {
  // Zero, negative and too large depths all become kKBMaxDepth, and the note below reports the
  // depth really used.
  if (depth < 1 || depth > kKBMaxDepth) depth = kKBMaxDepth;
  size_t budget = kKBMaxSubtreeRows;
  auto w = kbWalk(space, id, folder, depth, budget);
  if (!w) return fail(w.error());
  KBSubtreeResult out;
  out.node = std::move(w->first);
  if (w->second) {
    out.truncated = true;
    out.note = fmt::format("cây bị cắt ở {} node hoặc {} tầng — phần còn lại vẫn có trên đĩa", kKBMaxSubtreeRows,
                           depth);
  }
  return out;
}

bool kbStringListContains(const std::vector<std::string>& list, std::string_view text) {
  std::string want = foldText(trimSpace(text));
  for (const std::string& item : list)
    if (foldText(trimSpace(item)) == want) return true;
  return false;
}

// Every filter given must hold, and an empty one lets all rows through. A `review` other than
// "due" or "unreviewed" filters nothing. Status and kind are folded but not trimmed here, so
// kbView trims the filter beforehand.
bool kbNodeMatchesView(const KBNode& row, const KBViewFilter& f) {
  if (f.review == "due" && kbReviewWarning(row).empty()) return false;
  if (f.review == "unreviewed" && !row.lifecycle.reviewed_at.empty()) return false;
  if (!f.status.empty() && foldText(f.status) != foldText(row.status)) return false;
  if (!f.kind.empty() && foldText(f.kind) != foldText(row.kind)) return false;
  if (!f.tag.empty() && !kbStringListContains(row.tags, f.tag)) return false;
  if (!f.scope.empty() && !kbStringListContains(row.scopes, f.scope)) return false;
  return true;
}

Result<KBViewResult> kbView(const KBSpace& space, KBViewFilter f) {
  KBViewResult out;
  if (!space.exists) {
    out.note = "thư mục " + space.dir + " chưa tồn tại";
    return out;
  }
  for (std::string* s : {&f.status, &f.kind, &f.tag, &f.scope}) *s = trimmed(*s);
  const std::string real_dir = realDir(space);
  walk(space.dir, "", false, [&](const std::string& rel, const std::string& path, const Entry& e) {
    if (e.name.front() == '.' || !hasMDExt(e.name)) return true;
    // The cap counts rows that matched and applies in walk order, before the sort by name: the
    // rows kept are the first by path, not by name.
    if (out.nodes.size() >= kKBMaxViewRows) {
      out.truncated = true;
      return false;
    }
    if (e.type == DT_LNK && !realInside(real_dir, path)) return true;
    KBNode row = kbHeadNode(space.name + "/" + rel, path, space);
    if (kbNodeMatchesView(row, f)) out.nodes.push_back(std::move(row));
    return true;
  });
  std::stable_sort(out.nodes.begin(), out.nodes.end(),
                   [](const KBNode& a, const KBNode& b) { return a.name < b.name; });
  if (out.truncated) out.note = fmt::format("hơn {} trang khớp — lọc hẹp hơn rồi tải lại", kKBMaxViewRows);
  return out;
}

// Counts runes and not bytes, so a multi-byte letter is not cut in half. The ellipsis comes on top
// of the limit, and spaces at the cut are dropped so that it follows the text directly.
std::string kbClipLine(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (runeCount(t) <= kKBSearchLineRunes) return std::string(t);
  std::string_view head = firstRunes(t, kKBSearchLineRunes);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + "…";
}

Result<KBTreeSearchResult> kbSearch(const KBSpace& space, std::string_view query) {
  KBTreeSearchResult out;
  std::string q = foldText(trimSpace(query));
  // An empty needle is found in every line, so without this return every page would be a hit.
  if (q.empty()) return out;
  const std::string real_dir = realDir(space);
  size_t files_read = 0;
  walk(space.dir, "", true, [&](const std::string& rel, const std::string& path, const Entry& e) {
    if (out.hits.size() >= kKBMaxSearchHits || files_read >= kKBMaxSearchFiles) {
      out.truncated = true;
      return false;
    }
    if (e.name.front() == '.' || !hasMDExt(e.name)) return true;
    if (e.type == DT_LNK && !realInside(real_dir, path)) return true;
    struct stat st {};
    // stat follows links, so kind and size are those of the target. Testing them before the read
    // keeps links to folders and oversized files from counting towards kKBMaxSearchFiles.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kKBMaxSearchFileBytes) return true;
    ++files_read;
    auto text = readFileLimited(path, kKBMaxSearchFileBytes);
    if (!text) return true;
    std::string id = space.name + "/" + rel;
    int64_t n = 0;
    // Lines are folded one at a time, so a query cannot match across a line break. The first match
    // ends the file, giving one hit per page, with `n` counted from 1.
    for (std::string_view line : split(*text, "\n")) {
      ++n;
      if (foldText(line).find(q) == std::string::npos) continue;
      out.hits.push_back(KBTreeSearchHit{id, kbNodeName(id), n, kbClipLine(line)});
      break;
    }
    return true;
  });
  if (out.truncated) out.note = fmt::format("quá {} trang khớp — thu hẹp từ khoá lại", kKBMaxSearchHits);
  return out;
}

Result<KBTreePendingResult> kbReadPending(const KBSpace& queue, std::string_view filter) {
  KBTreePendingResult out;
  if (!isDir(queue.dir)) {
    out.note = "chưa có đề xuất nào — hàng chờ được đổ vào bằng `tellvane kb propose`";
    return out;
  }
  const std::string real_dir = realDir(queue);
  walk(queue.dir, "", false, [&](const std::string& rel, const std::string& path, const Entry& e) {
    if (e.name.front() == '.' || !hasMDExt(e.name)) return true;
    if (out.items.size() >= kKBMaxPendingItems) {
      out.truncated = true;
      return false;
    }
    // The first element of the path inside the queue: `wiki/topics/a.md` gives `wiki`. For a file
    // lying directly in the queue find returns npos, and the whole file name is taken.
    std::string target_space = rel.substr(0, rel.find('/'));
    if (!filter.empty() && target_space != filter) return true;
    if (e.type == DT_LNK && !realInside(real_dir, path)) return true;
    std::string id = std::string(kPendingSpace) + "/" + rel;
    KBNode row = kbHeadNode(id, path, queue);
    // The head may end inside the header or the body, so the file is parsed again whole, up to 64
    // MiB. Its status replaces the head's, its parse error only when there is one. If this read
    // fails, the row stays as the head gave it.
    if (auto full = readFileLimited(path, 64ull << 20)) {
      KBNode whole = parseKBNode(id, *full);
      row.body = runeCount(whole.body) > kKBPendingBodyRunes
                     ? std::string(firstRunes(whole.body, kKBPendingBodyRunes)) + "\n…"
                     : whole.body;
      row.status = whole.status;
      if (!whole.parse_err.empty()) row.parse_err = whole.parse_err;
    }
    // Tested last, so that a parse error already found is not overwritten by the complaint about
    // the status.
    if (row.status != "proposed" && row.parse_err.empty())
      row.parse_err = "tệp trong hàng chờ nhưng status là " + row.status;
    out.items.push_back(KBTreePendingItem{std::move(row), rel, target_space});
    return true;
  });
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const KBTreePendingItem& a, const KBTreePendingItem& b) { return a.target_id < b.target_id; });
  if (out.truncated) out.note = fmt::format("hơn {} đề xuất — duyệt bớt rồi tải lại", kKBMaxPendingItems);
  return out;
}

// Rows follow the order of `ids`, and a repeated id repeats its row. An id that does not resolve,
// a target whose status cannot be read and a folder each count as dangling.
std::pair<std::vector<KBNode>, int64_t> kbResolveRefs(const KBVault& vault, const std::vector<std::string>& ids) {
  std::vector<KBNode> rows;
  int64_t dangling = 0;
  for (const std::string& id : ids) {
    auto r = vault.resolve(id);
    struct stat st {};
    if (r && ::stat(r->second.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      rows.push_back(kbHeadNode(id, r->second, r->first));
    } else {
      ++dangling;
    }
  }
  return {std::move(rows), dangling};
}

bool kbHasVisibleText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t cp = decodeRune(text, i, len);
    i += len;
    // U+2800, the blank Braille pattern, is a symbol by category and would pass as visible below,
    // so it is named here.
    if (cp == U'\u2800' || isSpaceRune(cp)) continue;
    // Controls, format characters, surrogates, private use, unassigned code points and separators
    // do not count; the first code point of another category settles the answer. A text of U+200B
    // alone is all format characters and gives false, as does an empty one.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
      case UTF8PROC_CATEGORY_ZS:
        continue;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace tv::kb
