// The path rules every route on a project's files shares: a client's project-relative
// path checked and cleaned, links on the way refused, the revision token that
// guards writes, the random names of trash entries and save files, and the
// Content-Disposition of a download.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reserved_names.h"
#include "platform/rooted.h"

namespace tv::http {

// Path components of the program's own (compared after lower-casing), with
// ".git" and ".tellvane".
inline constexpr std::string_view kTrashDir = kProjectTrashDir;
inline constexpr std::string_view kEditPrefix = kProjectEditPrefix;

// The cleaned "/"-separated path of a client's project-relative path, or an
// error whose text is the route's reply. "." (the project itself) only with
// `allow_root`.
Result<std::string> projectFilePath(std::string_view path, bool allow_root);

// The same answer as projectFilePath(joinRel(folder, name), false) for the
// names found in `folder`, an already cleaned and checked path, with only the
// name looked at: a listing checks its folder once, not once per entry.
class ProjectEntryCheck {
 public:
  explicit ProjectEntryCheck(std::string_view folder);
  bool allows(std::string_view name) const;

 private:
  bool root_;
  std::size_t prefix_;  // bytes the folder adds in front of a name
};

// Refuses a path of which an existing component is a link ("Không thao tác
// qua symlink"); a missing component ends the check with success.
Error projectFileNoLinks(const platform::Root& root, std::string_view rel);

// "%x-%x-%x" of the modification time in nanoseconds, the size and the mode.
std::string projectFileRevision(const struct stat& st);

// 32 lower-case hex digits from the system's random source; "" on failure.
std::string projectRandomID();

// The Content-Disposition of an attachment named `name` (RFC 2045 / 2231):
// a bare token, a quoted string, or filename*=UTF-8''<percent-encoded>.
std::string attachmentDisposition(std::string_view name);

// The paths "/"-joined: "." stays out.
std::string joinRel(std::string_view dir, std::string_view name);

}  // namespace tv::http
