/*
 * Maps a session id to one JSON file under the home folder and reads, replaces or deletes that
 * file. A read decodes the whole text or yields nothing; a write fills a temporary file and
 * renames it into place. chatStorePath is the shared gate: when it returns an empty path, a read
 * yields nothing, and a write or removal reports success without touching the disk. The record
 * descriptions at the end name the JSON members for the codec.
 */
#include "llm/chat_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace tv::llm {

namespace {

// The chat files are read whole; one far beyond any conversation is refused.
constexpr size_t kChatFileMax = 64u << 20;

// The id becomes a single path component. A slash or a dot name could lead out of the folder, and
// a NUL byte would end the C path early: "a/b" is refused, "a.b" passes.
bool chatFileName(const std::string& sid) {
  return !sid.empty() && sid != "." && sid != ".." && sid.find('/') == std::string::npos &&
         sid.find('\0') == std::string::npos;
}

}  // namespace

std::string chatStoreDir(const std::string& home) {
  if (home.empty()) return "";
  return home + "/yarrowgate/sessions";
}

std::string chatStorePath(const std::string& home, const std::string& sid) {
  if (home.empty() || !chatFileName(sid)) return "";
  return chatStoreDir(home) + "/" + sid + ".json";
}

std::optional<ChatFile> readChatFile(const std::string& home, const std::string& sid) {
  const std::string path = chatStorePath(home, sid);
  if (path.empty()) return std::nullopt;
  auto text = readFileLimited(path, kChatFileMax);
  if (!text) return std::nullopt;
  auto file = ipc::decode<ChatFile>(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

Error writeChatFile(const std::string& home, const std::string& sid, const ChatFile& file) {
  return writeChatText(home, sid, ipc::encode(file));
}

Error writeChatText(const std::string& home, const std::string& sid, std::string_view text, struct stat* written) {
  const std::string path = chatStorePath(home, sid);
  if (path.empty()) return Error();
  if (Error e = ensureDir(chatStoreDir(home), 0700); !e.ok()) return wrap(e, "dựng thư mục sổ hội thoại");
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted write may have left; O_NOFOLLOW makes the open fail when
  // the temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrap(errnoError(), "ghi {}", tmp);
  Error failed;
  // The mode passed to open applies only to a file it creates, so a leftover one gets its mode
  // here.
  if (::fchmod(fd, 0600) != 0) failed = errnoError();
  for (size_t done = 0; failed.ok() && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = errnoError();
    else done += static_cast<size_t>(n);
  }
  // Taken before the rename, which keeps inode, size and modification time, so the status still
  // describes the file under its final name.
  if (failed.ok() && written && ::fstat(fd, written) != 0) failed = errnoError();
  // A failed close counts as a failed write, but an earlier error is the one reported.
  if (::close(fd) != 0 && failed.ok()) failed = errnoError();
  if (!failed.ok()) {
    ::unlink(tmp.c_str());
    return wrap(failed, "ghi {}", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errnoError();
    ::unlink(tmp.c_str());
    return wrap(e, "đổi tên {}", tmp);
  }
  return Error();
}

Error removeChatFile(const std::string& home, const std::string& sid) {
  const std::string path = chatStorePath(home, sid);
  if (path.empty()) return Error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return wrap(errnoError(), "xoá sổ hội thoại {}", path);
  return Error();
}

}  // namespace tv::llm

namespace tv::ipc {

template <>
const RecordDesc& describe<llm::ChatMessage>() {
  static const RecordDesc d("chatMessage", {field<&llm::ChatMessage::role>("role"),
                                            field<&llm::ChatMessage::content>("content")});
  return d;
}

template <>
const RecordDesc& describe<llm::ChatFile>() {
  static const RecordDesc d("chatFile", {
                                            field<&llm::ChatFile::yarrow>("__yarrow__"),
                                            field<&llm::ChatFile::model>("model", kOmitEmpty),
                                            list<&llm::ChatFile::messages>("messages"),
                                        });
  return d;
}

}  // namespace tv::ipc
