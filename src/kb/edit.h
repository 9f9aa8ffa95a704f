// What every writer of knowledge pages shares: the checks of a page's
// fields, the file name a page name becomes, and the confined place of a
// page. A page's place is worked out once, right after the vault's checks,
// as the real folder of its space and the real relative path below it; every
// later read, write and removal walks that path through descriptors that
// refuse links and "..", so a link swapped in after the check cannot lead a
// write out of the space.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kb/vault.h"
#include "kb/wire.h"
#include "platform/rooted.h"

namespace tv::kb {

inline constexpr size_t kKBMaxFieldBytes = 200;
inline constexpr size_t kKBMaxBodyBytes = 262144;

// Trims and checks the request in place: name, kind and short trimmed, the
// status trimmed and lower-cased, scopes cleaned (["shared"] when absent),
// tags and refs trimmed. The first problem is the error.
Error kbCheckNodeFields(KBNodeRequest& req);
// The file name of a page called `name`: the characters file systems refuse
// become "-", controls go, dots and blanks at the ends go, ".md" follows.
Result<std::string> kbFileNameFor(std::string_view name);

// Where a checked page lives below the real folder of its space.
struct KBPlace {
  std::string id;
  std::string base;    // the space's real folder
  std::string folder;  // the real folder holding the page, relative to base ("" for base)
  std::string name;    // the page's own name in that folder
  std::string file;    // the page's real file relative to base (its own link followed)
};

// The place of `path` (as the vault resolved `id` in `space`); a real
// location outside the space is the vault's outside refusal.
Result<KBPlace> kbPlaceFor(const KBSpace& space, std::string_view id, const std::string& path);
// Opens the page's folder along the place; with `create` missing folders
// are made (0700). A link or ".." met on the way is the outside refusal.
Result<platform::DirFd> kbOpenPlaceFolder(const KBPlace& place, bool create);
// The page file's bytes, read along its real path (at most `max`; more is
// an error).
Result<std::string> kbReadPlaced(const KBPlace& place, size_t max);
// The folder's path for messages.
std::string kbPlaceLabel(const KBPlace& place);

}  // namespace tv::kb
