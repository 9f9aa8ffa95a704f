/*
 * Serves a project's folder over four routes: listing it or its trash, reading a file, changing
 * files, and showing Git status or a diff. A request's project is resolved by select_ and opened
 * as a platform::Root, and paths from the client, the trash or Git are checked for form and for
 * links before a file is touched. The revision of a file ties the routes together: save, rename
 * and delete must send back the current one. Delete moves a file into the trash and restore moves
 * it out again. Listings and actions share files_mu_; reading and the Git views do not take it.
 */
#include "projectfiles/feature.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "http/handler.h"
#include "kb/paths.h"
#include "projectfiles/git.h"
#include "projectfiles/listing.h"
#include "projectfiles/paths.h"
#include "projectfiles/trash.h"
#include "projectfiles/wire.h"

namespace tv::projectfiles {

namespace {

using json = nlohmann::ordered_json;

constexpr int kOK = 200, kBadRequest = 400, kNotFound = 404, kConflict = 409, kTooLarge = 413, kUnsupported = 415;
// Directory and text reads ask for one more than their limit: 2001 names back means the folder was
// cut, while exactly 2000 is still complete.
constexpr std::size_t kListNames = 2000;
constexpr std::size_t kTrashNames = 500;
constexpr std::size_t kTextLimit = 1024 * 1024;
constexpr uint64_t kImageLimit = 20 * 1024 * 1024;
constexpr std::size_t kUntrackedLimit = 128 * 1024;
constexpr std::size_t kStatusLimit = 2 * 1024 * 1024;
constexpr std::size_t kDiffLimit = 256 * 1024;
constexpr std::size_t kGitEntries = 2000;

// Ends in a colon and a space because actionFailed appends the error's own message.
constexpr std::string_view kActionFailed =
    "Không hoàn tất thao tác; đích có thể đã tồn tại, đang bị khóa hoặc ổ đĩa không hỗ trợ: ";
// Tells the operator what the Git views leave out, so it has to keep step with the flags passed in
// gitDiff and gitStatus.
constexpr std::string_view kGitNote =
    "So với index và HEAD; không chạy external diff, textconv, hook hoặc Git clean/process filters. File LFS hoặc "
    "dùng custom filter có thể khác Git CLI vì hiển thị dữ liệu chưa chuyển đổi. Không ghi cấu hình Git, không hiển "
    "thị nội dung submodule.";

Error refuse(int status, std::string_view text) { return http::clientError(status, std::string(text)); }
Error actionFailed(const Error& e) { return refuse(kConflict, std::string(kActionFailed) + e.message()); }

// The modification time of a status in the daemon's local zone.
Time localModTime(const struct stat& st) {
  Time t = Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Only the zone offset is taken from localtime_r, and it is the offset in force at that moment,
  // so daylight saving follows the file's date and not today's. The nanoseconds stay in `t`.
  time_t sec = st.st_mtim.tv_sec;
  struct tm tm {};
  if (::localtime_r(&sec, &tm) == nullptr) return t;
  return t.in(static_cast<int32_t>(tm.tm_gmtoff));
}

// NUL is valid UTF-8, so it needs its own test to keep such binary data out.
bool textContent(std::string_view s) { return validUTF8(s) && s.find('\0') == std::string_view::npos; }

// "a/b/c.txt" gives "a/b"; "c.txt" gives ".", the project folder itself.
std::string folderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

std::string lowerExtension(std::string_view rel) {
  // Only the last component counts: "v1.2/readme" has no extension, and "pics/A.JPG" gives ".jpg".
  std::string_view base = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : toLowerASCII(base.substr(dot));
}

// An empty result means the file is not shown as an image. SVG is not in the table; it can carry
// script, so adding it would change what the image view exposes.
std::string_view imageType(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "";
}

// A validated path with no link on the way, else the route's 400.
Result<std::string> checkedPath(const platform::Root& root, std::string_view raw, bool allow_root) {
  // The form of the path is checked first, because the link check works on the path that
  // projectFilePath returns. Only the folder listing sets allow_root; the other callers need a
  // path below the project folder.
  auto rel = projectFilePath(raw, allow_root);
  if (!rel) return fail(refuse(kBadRequest, rel.error().message()));
  if (Error e = projectFileNoLinks(root, *rel); !e.ok()) return fail(refuse(kBadRequest, e.message()));
  return *rel;
}

}  // namespace

Result<FolderListing> listProjectFolder(const Ctx& ctx, const platform::Root& root, const std::string& dir,
                                        std::string_view rel) {
  auto folder = root.openRead(rel);
  if (!folder) return fail(refuse(kNotFound, "Không mở được thư mục"));
  auto names = platform::readDirEntries(*folder, kListNames + 1);
  // openRead opens plain files too, so a path to a file gets this far and is refused here with 400
  // rather than 404.
  if (!names) return fail(refuse(kBadRequest, "Đường dẫn không phải thư mục đọc được"));

  FolderListing out;
  out.truncated = names->size() > kListNames;
  // The cut comes before filtering and sorting, so a truncated listing holds the names
  // readDirEntries gave first, and can show fewer than 2000.
  const size_t shown = std::min(names->size(), kListNames);
  using Kind = platform::DirEntry::Kind;
  // Git's ignore check needs only the names, so it starts before the entries
  // are looked at one by one and the two overlap: the listing then waits for
  // the slower of them, not for both. A name the file system does not type
  // is sent as a possible folder; one the look-up later drops is simply not
  // marked.
  const ProjectEntryCheck allowed(rel);
  std::vector<ProjectFileEntry> candidates;
  candidates.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    platform::DirEntry& de = (*names)[i];
    if (de.kind == Kind::Link || de.kind == Kind::Other || !allowed.allows(de.name)) continue;
    // Built before the name is moved into the candidate on the next step.
    std::string path = joinRel(rel, de.name);
    candidates.push_back({std::move(de.name), std::move(path), de.kind != Kind::File, 0, {}, "", false});
  }
  // Declared after `candidates`, which it reads: leaving early waits for it.
  std::future<IgnoredEntries> ignoring =
      std::async(std::launch::async, [&] { return projectIgnoredEntries(ctx, dir, candidates); });

  // Each candidate is looked up, dated, keyed and put in order while the
  // check runs; only the marks and the names, which the check reads, wait
  // for it.
  struct Looked {
    // An index, so that a row still finds its candidate after the sort has moved it.
    size_t at;  // in `candidates`
    ProjectFileEntry entry;
    std::string key;
  };
  std::vector<Looked> looked;
  looked.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The listing returned here has no entries and is not an answer; handleProjectFiles tests the
    // context again before it writes a reply.
    if (ctx->done()) return out;
    auto st = platform::statAt(*folder, candidates[i].name);
    // Drops a name that vanished after the directory was read, and an untyped one that is neither
    // folder nor regular file.
    if (!st || !(S_ISDIR(st->st_mode) || S_ISREG(st->st_mode))) continue;
    looked.push_back({i,
                      {"", "", S_ISDIR(st->st_mode), static_cast<int64_t>(st->st_size), localModTime(*st),
                       projectFileRevision(*st), false},
                      kb::lowerText(candidates[i].name)});
  }
  // Folders come first, then names without regard to case: folder "Zeta" precedes file "alpha".
  // Names that differ only in case have equal keys, and their order is not fixed.
  std::sort(looked.begin(), looked.end(), [](const Looked& a, const Looked& b) {
    if (a.entry.directory != b.entry.directory) return a.entry.directory;
    return a.key < b.key;
  });

  // Once this returns, the check no longer reads `candidates`, which is what allows the moves
  // below.
  IgnoredEntries ignored = ignoring.get();
  // With nothing to mark there is nothing the check could have failed on.
  out.ignore_available = looked.empty() || ignored.available;
  out.entries.reserve(looked.size());
  for (Looked& l : looked) {
    ProjectFileEntry& c = candidates[l.at];
    // Has to come before the path is moved out of the candidate.
    l.entry.ignored = ignored.paths.contains(c.path);
    l.entry.name = std::move(c.name);
    l.entry.path = std::move(c.path);
    out.entries.push_back(std::move(l.entry));
  }
  return out;
}

ProjectFilesFeature::ProjectFilesFeature(SelectProject select) : select_(std::move(select)) {}

Error ProjectFilesFeature::routes(http::Routes& routes) {
  static const http::Routes::Method<ProjectFilesFeature> kRoutes[] = {
      {"GET /project-files", "handleProjectFiles", &ProjectFilesFeature::handleProjectFiles},
      {"GET /project-file", "handleProjectFileRead", &ProjectFilesFeature::handleProjectFileRead},
      {"POST /project-files/action", "handleProjectFileAction", &ProjectFilesFeature::handleProjectFileAction},
      {"GET /project-git", "handleProjectGit", &ProjectFilesFeature::handleProjectGit},
  };
  return routes.add(this, kRoutes);
}

// Hands back the folder's path along with the opened root, since the Git runs work on the path and
// the file operations on the root. An open failure is answered with the caller's text, not the
// system's.
Result<ProjectFilesFeature::Opened> ProjectFilesFeature::openProjectFiles(const http::Exchange& ex,
                                                                          std::string_view open_failure) {
  auto dir = select_(ex.queryValue("project"));
  if (!dir) return fail(refuse(kBadRequest, dir.error().message()));
  auto root = platform::Root::open(*dir);
  if (!root) return fail(refuse(kBadRequest, open_failure));
  return Opened{*dir, std::move(*root)};
}

// ---- Listing

Error ProjectFilesFeature::handleProjectFiles(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  // Held to the end, so a listing does not see one of this feature's actions half done, such as a
  // trash entry whose content has yet to be moved in.
  std::lock_guard lk(files_mu_);
  auto p = openProjectFiles(ex, "Không mở được thư mục dự án");
  if (!p) return p.error();
  // The trash has a fixed place, so `path` is not looked at in this case.
  if (ex.queryValue("trash") == "1") return listProjectTrash(ex, p->root);

  auto rel = checkedPath(p->root, ex.queryValue("path"), true);
  if (!rel) return rel.error();
  auto listed = listProjectFolder(ex.ctx(), p->root, p->dir, *rel);
  if (!listed) return listed.error();
  if (ex.ctx()->done()) return Error();  // the client is gone: nothing to answer
  json reply;
  reply["path"] = *rel;
  reply["entries"] = ipc::toJSON(listed->entries);
  reply["truncated"] = listed->truncated;
  reply["ignore_available"] = listed->ignore_available;
  ex.writeJSON(kOK, reply);
  return Error();
}

Error ProjectFilesFeature::listProjectTrash(http::Exchange& ex, const platform::Root& root) {
  if (!projectFileNoLinks(root, kTrashDir).ok()) return refuse(kBadRequest, "Thùng rác không được là symlink");
  std::vector<ProjectTrashEntry> entries;
  bool truncated = false;
  auto dir = root.openRead(kTrashDir);
  // ENOENT means there is no trash folder, which is answered as an empty list; other failures are
  // refused.
  if (!dir && errnoOf(dir.error()) != ENOENT) return refuse(kBadRequest, "Không mở được thùng rác");
  if (dir) {
    auto names = platform::readDirEntries(*dir, kTrashNames + 1);
    if (!names) return refuse(kBadRequest, "Không đọc được thùng rác");
    truncated = names->size() > kTrashNames;
    for (size_t i = 0; i < std::min(names->size(), kTrashNames); ++i) {
      const platform::DirEntry& de = (*names)[i];
      if (de.kind != platform::DirEntry::Kind::Dir) {
        // Some file systems do not report a type with the name, so an Unknown entry is looked up
        // before it is passed over.
        if (de.kind != platform::DirEntry::Kind::Unknown) continue;
        auto st = platform::statAt(*dir, de.name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
      }
      // An entry that cannot be read is left out, so one damaged entry does not fail the whole
      // listing.
      if (auto e = readProjectTrash(root, de.name)) entries.push_back(std::move(*e));
    }
  }
  // Newest deletion first.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  json reply;
  reply["entries"] = ipc::toJSON(entries);
  reply["truncated"] = truncated;
  ex.writeJSON(kOK, reply);
  return Error();
}

// ---- Reading

Error ProjectFilesFeature::handleProjectFileRead(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto p = openProjectFiles(ex, "Không mở được thư mục dự án");
  if (!p) return p.error();
  auto rel = checkedPath(p->root, ex.queryValue("path"), false);
  if (!rel) return rel.error();
  // Opened once: the status, the served content and the text all come from this descriptor. A save
  // that renames a new file over the path meanwhile leaves this read on the old one.
  auto file = p->root.openRead(*rel);
  if (!file) return refuse(kNotFound, "Không mở được file");
  auto st = platform::statFd(*file);
  if (!st || !S_ISREG(st->st_mode)) return refuse(kBadRequest, "Chọn file thường");

  const uint64_t size = static_cast<uint64_t>(st->st_size);
  const platform::DirFd& fd = *file;
  // Borrows the descriptor, so the reader must not outlive this handler.
  http::ContentReader read = [&fd](uint64_t off, char* buf, std::size_t n) { return platform::readAt(fd, off, buf, n); };
  Time mod = Time::fromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  std::string base = kb::baseName(*rel);
  // Tested first, so it wins over `image`, and it has no size limit. The generic type with nosniff
  // makes the browser save the data instead of interpreting it.
  if (ex.queryValue("download") == "1") {
    ex.setHeader("Content-Disposition", attachmentDisposition(base));
    ex.setHeader("Content-Type", "application/octet-stream");
    ex.setHeader("X-Content-Type-Options", "nosniff");
    ex.serveContent(base, size, read, mod);
    return Error();
  }
  if (ex.queryValue("image") == "1") {
    // The type comes from the extension alone, not the content; nosniff holds the browser to it.
    std::string_view type = imageType(lowerExtension(*rel));
    if (type.empty() || size > kImageLimit) return refuse(kBadRequest, "Chỉ xem ảnh raster tối đa 20 MiB");
    ex.setHeader("Content-Type", type);
    ex.setHeader("X-Content-Type-Options", "nosniff");
    // If the address is opened directly as a page, the response can load nothing and run no
    // script.
    ex.setHeader("Content-Security-Policy", "default-src 'none'; sandbox");
    ex.serveContent(base, size, read, mod);
    return Error();
  }

  if (size > kTextLimit) return refuse(kTooLarge, "File lớn hơn 1 MiB; dùng tải xuống");
  // The file may have grown since its size was taken. One byte over the limit, 1048577, is enough
  // to notice it.
  auto text = platform::readUpTo(*file, kTextLimit + 1);
  if (!text || text->size() > kTextLimit) return refuse(kTooLarge, "Không đọc được trong giới hạn 1 MiB");
  if (!textContent(*text)) return refuse(kUnsupported, "File nhị phân hoặc không phải UTF-8; dùng tải xuống");
  std::string revision = projectFileRevision(*st);
  auto after = platform::statFd(*file);
  // A change during the read could pair mixed content with a revision the client would later save
  // against, so the revision is compared before and after.
  if (!after || projectFileRevision(*after) != revision) return refuse(kConflict, "File vừa thay đổi; đọc lại");
  json reply;
  reply["path"] = *rel;
  reply["content"] = *text;
  reply["revision"] = revision;
  reply["size"] = static_cast<int64_t>(size);
  ex.writeJSON(kOK, reply);
  return Error();
}

// ---- Actions

Error ProjectFilesFeature::handleProjectFileAction(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  ProjectFileAction req;
  if (Error e = ex.read(req); !e.ok()) return refuse(kBadRequest, e.message());
  // Applies to every action, also those that ignore `content`; an absent one is empty and within
  // the limit.
  if (req.content.size() > kTextLimit || !textContent(req.content))
    return refuse(kTooLarge, "Nội dung phải là UTF-8, tối đa 1 MiB");

  // Held from the revision check through the change, so two requests cannot both act on the same
  // revision. Programs outside this feature do not take this lock.
  std::lock_guard lk(files_mu_);
  auto p = openProjectFiles(ex, "Không mở được thư mục dự án");
  if (!p) return p.error();
  const platform::Root& root = p->root;
  // Comes before the path check because restore is given an id and takes its path from the trash
  // entry.
  if (req.action == "restore") return restoreProjectFile(ex, root, req.id);

  auto rel = checkedPath(root, req.path, false);
  if (!rel) return rel.error();
  auto done = [&](const std::string& path) {
    json reply;
    reply["ok"] = true;
    reply["path"] = path;
    ex.writeJSON(kOK, reply);
    return Error();
  };

  if (req.action == "mkdir") {
    if (Error e = root.mkdir(*rel, 0755); !e.ok()) return actionFailed(e);
    return done(*rel);
  }
  if (req.action == "create") {
    // Exclusive creation fails on an existing name, so create does not overwrite, and the clean-up
    // after a failed write removes only the file made here.
    auto f = root.createExclusive(*rel, 0644);
    if (!f) return actionFailed(f.error());
    Error e = platform::writeAll(*f, req.content, false);
    // The close runs in either case; its error counts only when the write succeeded, so the first
    // failure is the one reported.
    if (Error c = f->close(); e.ok()) e = c;
    if (!e.ok()) {
      (void)root.remove(*rel);
      return actionFailed(e);
    }
    return done(*rel);
  }
  // Refusing unknown actions here is what lets the code after save and rename assume delete.
  if (req.action != "save" && req.action != "rename" && req.action != "delete")
    return refuse(kBadRequest, "Thao tác file không hợp lệ");

  // lstat looks at the name itself, so a link is seen as a link and refused.
  auto st = root.lstat(*rel);
  if (!st || !S_ISREG(st->st_mode))
    return refuse(kBadRequest, "Chỉ thao tác với file thường; thư mục không được xóa/đổi tên");
  // If a client read revision A and another save has since made it B, its request with A stops
  // here. A missing revision is refused too, so no change goes ahead blind.
  if (req.revision.empty() || req.revision != projectFileRevision(*st))
    return refuse(kConflict, "File đã thay đổi; đọc lại trước khi thao tác");

  if (req.action == "save") {
    if (static_cast<uint64_t>(st->st_size) > kTextLimit) return refuse(kTooLarge, "File lớn hơn giới hạn chỉnh sửa");
    std::string id = projectRandomID();
    if (id.empty()) return http::internalError("Không tạo được file tạm", Error("no random source"));
    // The draft lies in the target's own folder, because a rename cannot cross file systems.
    // Writing there first keeps the old file whole until the new content is complete.
    std::string tmp = joinRel(folderOf(*rel), std::string(kEditPrefix) + id);
    // The current permission bits, set on the descriptor: the umask does not
    // narrow them.
    auto f = root.createExclusive(tmp, st->st_mode & 0777);
    if (!f) return actionFailed(f.error());
    Error e = platform::writeAll(*f, req.content, true);
    if (Error c = f->close(); e.ok()) e = c;
    if (!e.ok()) {
      (void)root.remove(tmp);
      return actionFailed(e);
    }
    // Writing takes time, and a program outside this feature may have changed or replaced the file
    // since the first look.
    auto again = root.lstat(*rel);
    if (!again || S_ISLNK(again->st_mode) || projectFileRevision(*again) != req.revision) {
      (void)root.remove(tmp);
      return refuse(kConflict, "File vừa thay đổi trong lúc lưu; bản nháp vẫn được giữ");
    }
    // Puts the new content in place in one step. The result is kept so the temporary file is
    // cleared before a failure is reported.
    Error moved = root.rename(tmp, *rel);
    (void)root.remove(tmp);  // nothing is left after a successful rename
    if (!moved.ok()) return actionFailed(moved);
    return done(*rel);
  }
  if (req.action == "rename") {
    // The destination gets the same two checks as checkedPath, but a failure answers 409 rather
    // than 400.
    auto dest = projectFilePath(req.destination, false);
    if (!dest) return actionFailed(dest.error());
    if (Error e = projectFileNoLinks(root, *dest); !e.ok()) return actionFailed(e);
    if (Error e = projectMoveNoReplace(root, *rel, *dest); !e.ok()) return actionFailed(e);
    return done(*rel);
  }

  // delete
  if (Error e = projectFileNoLinks(root, kTrashDir); !e.ok()) return actionFailed(e);
  std::string id = projectRandomID();
  if (id.empty()) return http::internalError("Không tạo được mục thùng rác", Error("no random source"));
  std::string entry = trashEntryDir(id);
  if (Error e = root.mkdirAll(entry, 0700); !e.ok()) return actionFailed(e);
  ProjectTrashEntry meta{id, *rel, Time::now().utc()};
  // The record is written before the file is moved, so content does not arrive in the trash
  // without the path it came from. If the write or the move fails, the file is still in its place.
  if (Error e = root.writeFile(joinRel(entry, "meta.json"), ipc::encode(meta), 0600); !e.ok()) return actionFailed(e);
  if (Error e = projectMoveNoReplace(root, *rel, joinRel(entry, "content")); !e.ok()) return actionFailed(e);
  return done(*rel);
}

Error ProjectFilesFeature::restoreProjectFile(http::Exchange& ex, const platform::Root& root, const std::string& id) {
  // The id comes from the client; it is used to build a path here only after an entry was found
  // for it.
  auto entry = readProjectTrash(root, id);
  if (!entry) return refuse(kNotFound, "Không tìm thấy file đã xóa hợp lệ");
  constexpr std::string_view kNoRestore =
      "Không khôi phục: file đích đã tồn tại hoặc thư mục gốc đã đổi; không ghi đè";
  // The recorded path is checked again, since folders on the way may have become links after the
  // deletion.
  auto rel = projectFilePath(entry->path, false);
  if (!rel || !projectFileNoLinks(root, *rel).ok()) return refuse(kConflict, kNoRestore);
  std::string dir = trashEntryDir(id);
  // The move comes first, so a refusal leaves the trash entry complete for another try. Then
  // meta.json goes before the folder, which must be empty to be removed.
  if (!projectMoveNoReplace(root, joinRel(dir, "content"), *rel).ok()) return refuse(kConflict, kNoRestore);
  (void)root.remove(joinRel(dir, "meta.json"));
  (void)root.remove(dir);
  json reply;
  reply["ok"] = true;
  reply["path"] = entry->path;
  ex.writeJSON(kOK, reply);
  return Error();
}

// ---- Git

Error ProjectFilesFeature::handleProjectGit(http::Exchange& ex) {
  ex.setHeader("Cache-Control", "no-store");
  auto dir = select_(ex.queryValue("project"));
  if (!dir) return refuse(kBadRequest, dir.error().message());
  // All of this request's git runs share one limit.
  auto [ctx, cancel] = withTimeout(ex.ctx(), kGitViewLimit);
  // Calls the cancel function on every way out, early refusals included, so the time limit does
  // not outlive the request.
  struct Cancel {
    CancelFn fn;
    ~Cancel() { fn(); }
  } end{cancel};
  if (Error e = gitProjectRoot(ctx, *dir); !e.ok()) return refuse(kBadRequest, e.message());
  auto root = platform::Root::open(*dir);
  if (!root) return refuse(kBadRequest, "Không mở được dự án");
  Opened p{*dir, std::move(*root)};
  std::string path = ex.queryValue("path");
  if (!path.empty()) return gitDiff(ex, ctx, p, path);
  return gitStatus(ex, ctx, p);
}

Error ProjectFilesFeature::gitDiff(http::Exchange& ex, const Ctx& ctx, const Opened& p, std::string_view raw) {
  auto rel = checkedPath(p.root, raw, false);
  if (!rel) return rel.error();
  json reply;
  reply["path"] = *rel;
  reply["note"] = kGitNote;
  // With --cached the diff compares the index to HEAD; without it, the working file to the index.
  // Each has its own kDiffLimit.
  for (bool staged : {true, false}) {
    std::vector<std::string> args = {"diff",         "--no-ext-diff",           "--no-textconv", "--no-color",
                                     "--no-renames", "--ignore-submodules=all", "--unified=3"};
    if (staged) args.emplace_back("--cached");
    // Ends the options, so a path starting with a dash is not read as one.
    args.emplace_back("--");
    args.push_back(*rel);
    GitOutput d = projectGit(ctx, p.dir, kDiffLimit, args);
    if (!d.error.ok()) return refuse(kBadRequest, "Không đọc được Git diff trong giới hạn thời gian");
    std::string key = staged ? "staged" : "unstaged";
    // The output can be cut inside a character or hold another encoding, and JSON text has to be
    // valid UTF-8.
    reply[key] = toValidUTF8Runs(d.out);
    reply[key + "_truncated"] = d.truncated;
  }
  GitOutput tracked = projectGit(ctx, p.dir, 4096, {"ls-files", "--error-unmatch", "--", *rel});
  // ls-files --error-unmatch fails for a path that is not in the index. Both diffs are empty for a
  // new file, so its content is sent instead.
  if (!tracked.error.ok() && tracked.out.empty()) {
    if (auto f = p.root.openRead(*rel)) {
      auto st = platform::statFd(*f);
      if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) <= kUntrackedLimit) {
        auto text = platform::readUpTo(*f, kUntrackedLimit + 1);
        if (text && text->size() <= kUntrackedLimit && textContent(*text)) {
          reply["untracked"] = *text;
        } else {
          reply["note"] = std::string(kGitNote) + " File mới là dữ liệu nhị phân; không hiển thị nội dung";
        }
      } else {
        reply["note"] = std::string(kGitNote) + " File mới quá 128 KiB hoặc không phải file thường";
      }
    }
  }
  ex.writeJSON(kOK, reply);
  return Error();
}

Error ProjectFilesFeature::gitStatus(http::Exchange& ex, const Ctx& ctx, const Opened& p) {
  // -z separates records with NUL and leaves paths unquoted. --no-renames keeps one path per
  // record; a rename would add a second one that the loop would misread.
  GitOutput s = projectGit(ctx, p.dir, kStatusLimit,
                           {"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all",
                            "--ignore-submodules=all"});
  if (!s.error.ok()) return refuse(kBadRequest, "Không đọc được Git status trong giới hạn thời gian");
  // The length is given because a plain "\0" would make an empty separator.
  std::vector<std::string_view> items = split(s.out, std::string_view("\0", 1));
  // Cut output may end inside a record, and a shortened path could name another file.
  if (s.truncated && !items.empty()) items.pop_back();
  bool truncated = s.truncated;
  std::vector<ProjectGitEntry> entries;
  for (std::string_view item : items) {
    // A record is two status letters, a space and the path: " M src/a.cpp" gives ' ' for the
    // index, 'M' for the working tree and "src/a.cpp". Shorter pieces, such as the empty one after
    // the last NUL, are skipped.
    if (item.size() < 4) continue;
    std::string_view path = item.substr(3);
    auto rel = projectFilePath(path, false);
    if (!rel || !projectFileNoLinks(p.root, *rel).ok()) continue;
    // Counted after the path checks, so exactly 2000 accepted entries are complete and only one
    // more marks the list as truncated.
    if (entries.size() >= kGitEntries) {
      truncated = true;
      break;
    }
    entries.push_back({*rel, std::string(1, item[0]), std::string(1, item[1]), item[0] == '?'});
  }
  // symbolic-ref fails when HEAD points at a commit instead of a branch; it does give a name in a
  // repository without commits.
  GitOutput b = projectGit(ctx, p.dir, 256, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  std::string branch(trimSpace(b.out));
  if (!b.error.ok() || branch.empty()) branch = "Detached HEAD";
  json reply;
  reply["entries"] = ipc::toJSON(entries);
  reply["branch"] = branch;
  reply["truncated"] = truncated;
  reply["note"] = kGitNote;
  ex.writeJSON(kOK, reply);
  return Error();
}

}  // namespace tv::projectfiles
