/*
 * Moves files inside the project root without overwriting, and reads a trash entry back for use.
 * The reader checks the id, the folder, the metadata and the content in that order and returns the
 * first failure, so a caller gets an entry only when all of them agree.
 */
#include "projectfiles/trash.h"

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "projectfiles/paths.h"

namespace tv::projectfiles {

namespace {
constexpr std::size_t kMetaLimit = 4096;
}

Error projectMoveNoReplace(const platform::Root& root, std::string_view from, std::string_view to) {
  Error moved = root.renameNoReplace(from, to);
  int code = errnoOf(moved);
  // Other failures, such as an existing target, are returned as they are; only a refused flag
  // leads to the fallback.
  if (moved.ok() || (code != EINVAL && code != ENOSYS)) return moved;
  // The file system refused the flag: a hard link never replaces either,
  // but leaves a moment where both names exist.
  if (Error e = root.link(from, to); !e.ok()) return e;
  // The link is not undone here, so both names remain, and a plain retry would fail on the
  // existing target.
  if (Error e = root.remove(from); !e.ok())
    return Error("Đích đã được tạo nhưng nguồn chưa gỡ; kiểm tra hai file trước khi thử lại: " + e.message());
  return Error();
}

std::string trashEntryDir(std::string_view id) { return joinRel(kTrashDir, id); }

Result<ProjectTrashEntry> readProjectTrash(const platform::Root& root, std::string_view id) {
  // 32 hex digits can hold no "/" or "..", so the id is one plain name when it is joined to the
  // trash path.
  if (id.size() != 32) return fail(Error("Mã thùng rác không hợp lệ"));
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return fail(errorf("encoding/hex: invalid byte: {}", quote(std::string(1, c))));
  std::string dir = trashEntryDir(id);
  if (Error e = projectFileNoLinks(root, dir); !e.ok()) return fail(e);
  auto meta = root.openRead(joinRel(dir, "meta.json"));
  if (!meta) return fail(meta.error());
  auto text = platform::readUpTo(*meta, kMetaLimit);
  if (!text) return fail(text.error());
  auto j = parseJSONLenient(*text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(Error("meta.json is not an object"));
  auto entry = ipc::fromJSON<ProjectTrashEntry>(*j);
  if (!entry) return fail(entry.error());
  if (entry->id != id) return fail(Error("Metadata không khớp"));
  // The path was read from disk, so it must pass the path rules before a caller can use it as a
  // target.
  if (auto p = projectFilePath(entry->path, false); !p) return fail(p.error());
  // lstat does not follow links, so a link named `content` is refused, as a folder is.
  auto st = root.lstat(joinRel(dir, "content"));
  if (!st) return fail(st.error());
  if (!S_ISREG(st->st_mode)) return fail(Error("Nội dung thùng rác không hợp lệ"));
  return *entry;
}

}  // namespace tv::projectfiles
