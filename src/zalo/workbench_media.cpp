// The workbench's media: a transcript row's descriptor and the route that
// serves a message's cached file, only from the cache folder of exactly that
// account and thread in the project of the conversation's session, opened
// below that folder (never through a link) and served from its descriptor.
#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "http/handler.h"
#include "kb/vault.h"
#include "platform/mimetypes.h"
#include "store/projects.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/zalo_history.h"
#include "zalo/inbox_request.h"
#include "zalo/media_cache.h"
#include "zalo/workbench.h"

namespace tv::zalo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkbenchMediaGone = "media Zalo không còn trong cache";
constexpr std::size_t kWorkbenchMediaListMax = 100000;

// Takes an unsigned char so that bytes from 0x80 up compare as large values, match no range and
// get escaped.
bool workbenchQueryKeep(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// application/x-www-form-urlencoded: a blank is "+", other reserved bytes %XX.
std::string workbenchQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type also matters for the table lookup: with a negative char, c >> 4 would be a
  // negative index into kHex.
  for (unsigned char c : s) {
    if (c == ' ') {
      out.push_back('+');
    } else if (workbenchQueryKeep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Holds one id or none. With a blank session the callers' loops do not run, so no cache folder is
// searched and no file is served.
std::vector<std::string> workbenchMediaSessionIDs(const WorkbenchZaloConversation& head) {
  std::string sid = trimmed(head.session_id);
  if (sid.empty()) return {};
  return {sid};
}

}  // namespace

// A dot counts only after the last separator: "/a.b/c" has its dot at 2 and its slash at 4, so
// there is no extension, while "/a/b.jpg" looks up "jpg".
std::string workbenchZaloTypeByPath(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return platform::systemMediaTypeByExtension(path.substr(dot + 1));
}

// The message id is required because the URL identifies the file by ids and never carries its
// path.
std::optional<WorkbenchZaloConversationMedia> workbenchZaloMediaFor(
    std::string_view session_id, std::string_view account_id, std::string_view thread_id, std::string_view msg_id,
    int64_t size, std::string_view path, std::string_view kind, std::string_view title, std::string_view type) {
  if (trimSpace(path).empty() || trimSpace(msg_id).empty()) return std::nullopt;
  WorkbenchZaloConversationMedia media;
  media.type = trimmed(type);
  if (media.type.empty()) media.type = workbenchZaloTypeByPath(path);
  const std::string k = toLowerUnicode(kind);
  auto has = [&k](std::string_view part) { return k.find(part) != std::string::npos; };
  // The first matching branch decides, and each one looks at the type and the kind together. A
  // kind of "photo" with type "video/mp4" is therefore an image, because the image branch is
  // tested first.
  if (media.type.starts_with("image/") || has("photo") || has("image"))
    media.kind = "image";
  else if (media.type.starts_with("video/") || has("video"))
    media.kind = "video";
  else if (media.type.starts_with("audio/") || has("audio") || has("voice"))
    media.kind = "audio";
  else
    media.kind = "file";
  std::string query = "account_id=" + workbenchQueryEscape(account_id) + "&message_id=" + workbenchQueryEscape(msg_id);
  if (std::string sid = trimmed(session_id); !sid.empty()) query += "&session_id=" + workbenchQueryEscape(sid);
  query += "&thread_id=" + workbenchQueryEscape(thread_id);
  media.url = "/zalo/inbox/media?" + query;
  media.title = trimmed(title);
  media.size = size;
  return media;
}

// Goes from the session to its project and from there to the project's path. Every failure gives
// "", which callers must test before use, since an empty root names no folder.
std::string ZaloWorkbench::mediaRootFor(std::string_view session_id, std::string_view account_id,
                                        std::string_view thread_id) {
  auto session = store::Sessions(store_).Session(trimmed(session_id));
  if (!session) return "";
  auto project = store::Projects(store_).Project(session->project);
  if (!project) return "";
  const std::string base = trimmed(project->path);
  if (base.empty()) return "";
  std::error_code ec;
  // The account and thread each add a folder level through their keys, which separates the files
  // of different conversations. Normalising works on the text alone and resolves no links; the
  // ownership check does that later.
  fs::path root = fs::absolute(fs::path(zcaMediaRoot(base)) / zcaMediaKey(account_id) / zcaMediaKey(thread_id), ec);
  if (ec) return "";
  return root.lexically_normal().string();
}

// Checks run from cheap to costly: the form of the path, its place below the root as text, the
// file itself seen from the opened root, and finally the resolved location. Failing any of them
// gives no file, without saying which.
std::optional<ZaloWorkbench::OwnedMediaFile> ZaloWorkbench::workbenchZaloOwnedMediaFile(
    std::string_view session_id, std::string_view account_id, std::string_view thread_id, std::string_view path,
    bool open) {
  if (trimSpace(session_id).empty() || path.empty() || path.front() != '/' || !zcaMediaOwnedName(path))
    return std::nullopt;
  const std::string root = mediaRootFor(session_id, account_id, thread_id);
  if (root.empty()) return std::nullopt;
  // Normalising folds ".." before the comparison, so "/root/../x" is tested as "/x" and falls
  // outside "/root".
  const fs::path target = fs::path(std::string(path)).lexically_normal();
  if (!kb::kbInside(root, target.string())) return std::nullopt;
  const std::string rel = target.lexically_relative(root).generic_string();
  // A relative path of "." is the root folder itself, not a file in it.
  if (rel.empty() || rel == ".") return std::nullopt;
  // Opened below the root: a link or ".." on the way is refused.
  auto dir = platform::Root::open(root);
  if (!dir) return std::nullopt;
  // lstat does not follow a link in the last component, so a symbolic link is not a regular file
  // here and is refused.
  auto st = dir->lstat(rel);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved before comparing. The project may itself lie behind a link, and a
  // resolved file would then not appear to be inside an unresolved root.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(target, ec);
  if (ec || !kb::kbInside(real_root.string(), real.string())) return std::nullopt;
  OwnedMediaFile out;
  out.path = real.string();
  out.st = *st;
  // The path could be replaced between the lstat and the open. Comparing inode and device shows
  // that the descriptor belongs to the file that was checked.
  if (open) {
    auto fd = dir->openRead(rel);
    if (!fd) return std::nullopt;
    auto now = platform::statFd(*fd);
    if (!now || !S_ISREG(now->st_mode) || now->st_ino != st->st_ino || now->st_dev != st->st_dev)
      return std::nullopt;
    // Taken from the descriptor, so the size and time describe the file that will actually be
    // read.
    out.st = *now;
    out.fd = std::move(*fd);
  }
  return out;
}

// Finds a file when no path is known, by rebuilding the name from message id and URL. All three
// ids and the URL's presence matter: the first two choose the folder, the others the name.
std::optional<ZaloWorkbench::OwnedMediaFile> ZaloWorkbench::workbenchZaloCachedMediaFile(
    std::string_view session_id, std::string_view account_id, std::string_view thread_id, std::string_view msg_id,
    std::string_view media_url, bool open) {
  if (trimSpace(session_id).empty() || trimSpace(msg_id).empty() || trimSpace(media_url).empty())
    return std::nullopt;
  const std::string root = mediaRootFor(session_id, account_id, thread_id);
  if (root.empty()) return std::nullopt;
  auto dir = platform::Root::open(root);
  if (!dir) return std::nullopt;
  auto entries = platform::readDirEntries(dir->dir(), kWorkbenchMediaListMax);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) names.push_back(e.name);
  // Directory order is unspecified; sorting makes the same file win on each call when several
  // extensions exist.
  std::sort(names.begin(), names.end());
  // The dot ends the stem: for "abc", the name "abc.jpg" matches and "abcd.jpg" does not.
  const std::string prefix = zcaMediaName(msg_id, media_url, "") + ".";
  for (const std::string& name : names) {
    if (!name.starts_with(prefix) || !zcaMediaOwnedName(name)) continue;
    // A matching name is not enough; it still passes the full ownership check, and a refused
    // candidate lets the next one be tried.
    if (auto hit = workbenchZaloOwnedMediaFile(session_id, account_id, thread_id, root + "/" + name, open)) return hit;
  }
  return std::nullopt;
}

// A recorded path is described as stored, without looking at the disk. Only a blank one leads to a
// search, and if that finds nothing the blank path yields no descriptor.
std::optional<WorkbenchZaloConversationMedia> ZaloWorkbench::workbenchZaloMediaForInboxMessage(
    const store::ZaloInboxMessage& m, const WorkbenchZaloConversation& head) {
  std::string path = trimmed(m.media_path);
  std::string type = trimmed(m.media_type);
  int64_t size = m.media_size;
  if (path.empty()) {
    for (const std::string& sid : workbenchMediaSessionIDs(head)) {
      // Only path and size are needed for a descriptor, so the file is not opened.
      auto hit = workbenchZaloCachedMediaFile(sid, m.account_id, m.thread_id, m.msg_id, m.media_url, false);
      if (!hit) continue;
      path = hit->path;
      type = workbenchZaloTypeByPath(hit->path);
      size = static_cast<int64_t>(hit->st.st_size);
      break;
    }
  }
  return workbenchZaloMediaFor(head.session_id, m.account_id, m.thread_id, m.msg_id, size, path, m.media_kind,
                               m.media_title, type);
}

// Tries the row's own path, then the path in the history marker, then a search by name. Unlike the
// descriptor, each result is opened and checked against the session's folder.
Result<ZaloWorkbench::MediaFile> ZaloWorkbench::workbenchZaloInboxMediaFile(const store::ZaloInboxMessage& m,
                                                                            const WorkbenchZaloConversation& head) {
  std::string path = trimmed(m.media_path);
  if (path.empty()) {
    auto lines = store::ZaloHistories(store_).ZaloHistoryFor(m.account_id, m.thread_id, 200);
    if (!lines) return fail(lines.error());
    for (const store::ZaloHistory& line : *lines) {
      // The first line with this message id settles it, even when it holds no marker and the path
      // stays empty.
      if (line.source_msg_id != m.msg_id) continue;
      path = workbenchZaloHistoryMediaPath(line.text);
      break;
    }
  }
  const std::vector<std::string> sids = workbenchMediaSessionIDs(head);
  if (!path.empty()) {
    for (const std::string& sid : sids) {
      auto hit = workbenchZaloOwnedMediaFile(sid, m.account_id, m.thread_id, path, true);
      if (!hit) continue;
      std::string type = trimmed(m.media_type);
      if (type.empty()) type = workbenchZaloTypeByPath(hit->path);
      return MediaFile{std::move(*hit), std::move(type)};
    }
  }
  // Also reached when a recorded path was refused, for example because the file has gone.
  for (const std::string& sid : sids) {
    auto hit = workbenchZaloCachedMediaFile(sid, m.account_id, m.thread_id, m.msg_id, m.media_url, true);
    if (!hit) continue;
    std::string type = workbenchZaloTypeByPath(hit->path);
    return MediaFile{std::move(*hit), std::move(type)};
  }
  return fail(Error("media chưa được cache"));
}

Error ZaloWorkbench::handleZaloInboxMedia(http::Exchange& ex) {
  const std::string account = trimmed(ex.queryValue("account_id")), thread = trimmed(ex.queryValue("thread_id")),
                    msg = trimmed(ex.queryValue("message_id"));
  if (account.empty() || thread.empty() || msg.empty())
    return http::clientError(400, "cần account_id, thread_id và message_id");
  auto scoped = workbenchZaloInboxScopeFromRequest(ex, store_, *log_, live_);
  if (!scoped) return Error();  // answered 409
  auto row = store::ZaloInbox(store_).ZaloInboxMessageFor(account, thread, msg);
  if (!row) {
    log_->error("read Inbox media event", {kv("err", row.error())});
    ex.writeErr(500, "không đọc được media Zalo");
    return Error();
  }
  if (!*row) return http::clientError(404, "không thấy media Zalo");
  const store::ZaloInboxMessage& m = **row;
  if (scoped->second && !scoped->first.matchesForwardingSource(m))
    return http::clientError(404, "không thấy media Zalo");
  auto head = workbenchZaloConversationFor(m);
  if (!head) {
    log_->error("build Inbox media conversation", {kv("err", head.error())});
    ex.writeErr(500, "không đọc được media Zalo");
    return Error();
  }
  // The head's session decides which project's cache may be read, so the scope has to be bound
  // before the file lookup.
  if (scoped->second) bindWorkbenchZaloConversationToScope(*head, scoped->first);
  auto file = workbenchZaloInboxMediaFile(m, *head);
  if (!file) return http::clientError(404, std::string(kWorkbenchMediaGone));

  ex.setHeader("Content-Type", file->type.empty() ? "application/octet-stream" : file->type);
  ex.setHeader("Cache-Control", "no-store");
  const platform::DirFd& fd = file->file.fd;
  // The reader borrows the descriptor by reference; file must outlive serveContent. Reading at
  // offsets from the descriptor keeps the content tied to the checked file even if its path is
  // replaced meanwhile.
  http::ContentReader read = [&fd](uint64_t offset, char* buf, std::size_t n) { return platform::readAt(fd, offset, buf, n); };
  const struct stat& st = file->file.st;
  ex.serveContent(fs::path(file->file.path).filename().string(), static_cast<uint64_t>(st.st_size), read,
                  Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return Error();
}

}  // namespace tv::zalo
