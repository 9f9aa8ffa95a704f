// The page writes the knowledge routes share: the existence test, the
// confined write along a page's place and the reply for a failed write.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kb/edit.h"
#include "kb/page.h"

namespace tv::knowledge {

// Whether anything (a link included, not followed) is at `path`.
bool existsPath(const std::string& path);
// Writes `bytes` as the page at `place`, its folders made on the way;
// without `replace` an existing file is kept and the write fails (EEXIST).
Error writePlaced(const kb::KBPlace& place, std::string_view bytes, bool replace);
// The reply for a failed page write: the outside refusal as the vault's,
// anything already at a no-replace target as `conflict`, else 500.
Error writeFailure(const Error& e, std::string_view conflict, std::string_view prefix = "");
// The id up to its last "/" ("" for none).
std::string parentOfID(std::string_view id);
// The page at `place` read along it, with its space's flags; the file's
// bytes into `bytes_out` when given.
Result<kb::KBNode> readPlacedNode(const kb::KBPlace& place, const kb::KBSpace& space, std::string* bytes_out);

}  // namespace tv::knowledge
