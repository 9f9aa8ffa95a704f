#include "update/pending.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "update/publish.h"
#include "update/version.h"

namespace tv::update {

namespace {

constexpr size_t kMaxPendingBytes = 128;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string PendingUpdatePath(const std::string& home) {
  if (trimSpace(home).empty()) return "";
  return (home.back() == '/' ? home : home + "/") + "update-pending";
}

Error WritePending(const std::string& home, const std::string& version) {
  std::string path = PendingUpdatePath(home);
  if (path.empty()) return Error("pending update home is empty");
  std::string v = trimmed(version);
  if (auto ok = Compare(v, v); !ok) return wrap(ok.error(), "pending update version");
  if (hasLineBreak(v)) return Error("pending update version contains a newline");
  if (Error e = ensureDir(home, 0700); !e.ok()) return wrap(e, "create pending update home");
  return publishFile(path, ".update-pending-", v,
                     {"create pending update marker", "chmod pending update marker", "write pending update marker",
                      "sync pending update marker", "close pending update marker", "publish pending update marker"});
}

Result<std::string> ReadPending(const std::string& home) {
  std::string path = PendingUpdatePath(home);
  if (path.empty()) return std::string();
  auto text = readFileLimited(path, kMaxPendingBytes);
  if (!text && text.error().is(ErrNotExist)) return std::string();
  if (!text && text.error().is(ErrFileTooLarge)) return fail(Error("pending update marker is too large"));
  if (!text) return fail(wrap(text.error(), "read pending update marker"));
  if (trimSpace(*text) != *text || hasLineBreak(*text)) return fail(Error("pending update marker has invalid whitespace"));
  if (auto ok = Compare(*text, *text); !ok) return fail(wrap(ok.error(), "pending update marker"));
  return *text;
}

Error ClearPending(const std::string& home) {
  std::string path = PendingUpdatePath(home);
  if (path.empty()) return Error();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return wrap(errnoError(), "remove pending update marker");
}

}  // namespace tv::update
