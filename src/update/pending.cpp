/*
 * Keeps two small marker files in the home, each holding one bare version text: the pending update
 * and the highest version installed. writeMarker checks the text before publishing it, and
 * readMarker applies matching rules on the way back, so an absent marker reads as an empty string
 * and a damaged one as an error. The highest marker only moves upward through
 * RaiseHighestInstalled, and RefuseAtOrBelowHighest measures a candidate against it.
 */
#include "update/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/ownfile.h"
#include "base/text.h"
#include "update/publish.h"
#include "update/version.h"

namespace tv::update {

namespace {

constexpr size_t kMaxMarkerBytes = 128;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string markerPath(const std::string& home, std::string_view name) {
  // A blank home gives an empty path, which readMarker and ClearPending treat as no marker and
  // writeMarker as an error.
  if (trimSpace(home).empty()) return "";
  return (home.back() == '/' ? home : home + "/") + std::string(name);
}

// Both markers hold one version text; `what` names one in messages
// ("pending update").
Error writeMarker(const std::string& home, const std::string& path, std::string_view what, const std::string& version) {
  if (path.empty()) return errorf("{} home is empty", what);
  std::string v = trimmed(version);
  // Comparing the version with itself serves as a syntax check: the order is ignored and only a
  // failure counts.
  if (auto ok = Compare(v, v); !ok) return wrap(ok.error(), "{} version", what);
  if (hasLineBreak(v)) return errorf("{} version contains a newline", what);
  if (Error e = ensureDir(home, 0700); !e.ok()) return wrap(e, "create {} home", what);
  const std::string m = fmt::format("{} marker", what);
  const std::string words[] = {"create " + m, "chmod " + m, "write " + m, "sync " + m, "close " + m, "publish " + m};
  return publishFile(path, "." + baseOf(path) + "-", v, {words[0], words[1], words[2], words[3], words[4], words[5]});
}

// Opened without following a link (a planted one would decide what is
// installed); a damaged marker is named by its path, so that the operator
// knows which file to mend or remove.
Result<std::string> readMarker(const std::string& path, std::string_view what) {
  if (path.empty()) return std::string();
  auto fd = openOwnFile(path, O_RDONLY);
  // Only a file that does not exist counts as no marker. Other failures are reported, since an
  // unreadable highest marker must not look like a first installation.
  if (!fd && fd.error().is(ErrNotExist)) return std::string();
  if (!fd) return fail(wrap(fd.error(), "read {} marker {}", what, path));
  auto text = readFdLimited(*fd, path, kMaxMarkerBytes);
  ::close(*fd);
  if (!text && text.error().is(ErrFileTooLarge)) return fail(errorf("{} marker {} is too large", what, path));
  if (!text) return fail(wrap(text.error(), "read {} marker {}", what, path));
  // writeMarker stores trimmed text without a line break, so even one trailing newline, as an
  // editor may add, makes the marker invalid.
  if (trimSpace(*text) != *text || hasLineBreak(*text))
    return fail(errorf("{} marker {} has invalid whitespace", what, path));
  if (auto ok = Compare(*text, *text); !ok) return fail(wrap(ok.error(), "{} marker {}", what, path));
  return *text;
}

constexpr std::string_view kPending = "pending update";
constexpr std::string_view kHighest = "highest installed update";

}  // namespace

std::string PendingUpdatePath(const std::string& home) { return markerPath(home, "update-pending"); }

Error WritePending(const std::string& home, const std::string& version) {
  return writeMarker(home, PendingUpdatePath(home), kPending, version);
}

Result<std::string> ReadPending(const std::string& home) { return readMarker(PendingUpdatePath(home), kPending); }

Error ClearPending(const std::string& home) {
  std::string path = PendingUpdatePath(home);
  if (path.empty()) return Error();
  // A marker already gone counts as cleared, so the call can be repeated.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return wrap(errnoError(), "remove pending update marker");
}

std::string HighestInstalledPath(const std::string& home) { return markerPath(home, "update-highest"); }

Result<std::string> ReadHighestInstalled(const std::string& home) {
  return readMarker(HighestInstalledPath(home), kHighest);
}

Error RaiseHighestInstalled(const std::string& home, const std::string& version) {
  auto now = ReadHighestInstalled(home);
  if (!now) return now.error();
  // With no marker yet there is nothing to compare; writeMarker still checks the version's syntax.
  if (!now->empty()) {
    auto order = Compare(version, *now);
    if (!order) return wrap(order.error(), "{} version", kHighest);
    // An equal or older version leaves the file untouched: after 1.5.0, a call with 1.4.0 succeeds
    // and the marker stays at 1.5.0.
    if (*order <= 0) return Error();
  }
  return writeMarker(home, HighestInstalledPath(home), kHighest, version);
}

Error RefuseAtOrBelowHighest(const std::string& home, const std::string& version) {
  auto highest = ReadHighestInstalled(home);
  // An unreadable marker refuses the installation instead of passing for an empty history.
  if (!highest) return wrap(highest.error(), "đọc bản cao nhất đã cài");
  if (highest->empty()) return Error();
  auto order = Compare(version, *highest);
  if (!order) return order.error();
  // Strictly newer is required, so installing the highest version again is refused as well.
  if (*order > 0) return Error();
  return errorf("bản {} không mới hơn bản {} đã cài ở đây trước đó — không cài lại bản cũ", version, *highest);
}

}  // namespace tv::update
