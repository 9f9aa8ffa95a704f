/*
 * Searches a project's file names by working through a queue of folders: each is checked for
 * links, opened and read, its files are matched and its subfolders queued. Matches go out through
 * the callback while the walk runs; the result holds only the count and a note. A folder that
 * can't be opened or read is passed over and the walk goes on.
 */
#include "projectfiles/name_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>

#include "base/text.h"
#include "platform/rooted.h"
#include "projectfiles/paths.h"

namespace tv::projectfiles {

namespace {

constexpr std::array<std::string_view, 7> kNameWalkSkipped = {"node_modules", "vendor", ".venv", "venv",
                                                              ".next",        ".worktrees", ".cache"};

bool nameWalkSkips(std::string_view name) {
  const std::string low = toLowerUnicode(name);
  return std::find(kNameWalkSkipped.begin(), kNameWalkSkipped.end(), low) != kNameWalkSkipped.end();
}

}  // namespace

NameWalk projectSearchFiles(const Ctx& ctx, std::string_view lowered_query,
                            const std::function<void(const std::string& rel)>& hit, const std::string& dir) {
  NameWalk out;
  auto root = platform::Root::open(dir);
  if (!root) {
    out.note = "Không mở được thư mục dự án";
    return out;
  }
  // Taking from the front and adding at the back spends the entry limit on the upper levels first.
  std::deque<std::string> queue{"."};
  while (!queue.empty() && out.visited < kNameWalkEntries && !ctx->done()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    // Checked at the folder's turn, not when it was queued: it may have been replaced by a link in
    // between.
    if (!projectFileNoLinks(*root, folder).ok()) continue;
    auto fd = root->openRead(folder);
    if (!fd) continue;
    auto entries = platform::readDirEntries(*fd, static_cast<size_t>(kNameWalkEntries + 1 - out.visited));
    if (!entries) continue;
    const ProjectEntryCheck check(folder);
    for (const platform::DirEntry& e : *entries) {
      if (out.visited >= kNameWalkEntries) break;
      // Counted before the filters, so reserved names and links use up the limit too.
      ++out.visited;
      if (!check.allows(e.name)) continue;
      platform::DirEntry::Kind kind = e.kind;
      // Some file systems give no type with a name, so a stat settles it; what is neither link nor
      // folder then counts as a file.
      if (kind == platform::DirEntry::Kind::Unknown) {
        auto st = platform::statAt(*fd, e.name);
        if (!st) continue;
        kind = S_ISLNK(st->st_mode)  ? platform::DirEntry::Kind::Link
               : S_ISDIR(st->st_mode) ? platform::DirEntry::Kind::Dir
                                      : platform::DirEntry::Kind::File;
      }
      if (kind == platform::DirEntry::Kind::Link) continue;
      const std::string rel = joinRel(folder, e.name);
      if (kind == platform::DirEntry::Kind::Dir) {
        if (!nameWalkSkips(e.name)) queue.push_back(rel);
        continue;
      }
      // Only this copy is changed for matching; the callback gets the name as it is on disk. An
      // empty query matches every file reached.
      std::string probe = rel;
      std::replace(probe.begin(), probe.end(), '\\', '/');
      if (toLowerUnicode(probe).find(lowered_query) != std::string::npos) hit(rel);
    }
  }
  if (out.visited >= kNameWalkEntries || !queue.empty())
    out.note = "Tên file chỉ gồm 5.000 mục đầu; bỏ qua thư mục dependency/cache và dữ liệu nội bộ.";
  return out;
}

}  // namespace tv::projectfiles
