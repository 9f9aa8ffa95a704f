/*
 * Makes a path absolute and cleans it as text: "a/../b/" typed in /home/x becomes "/home/x/b".
 */
#include "cli/cmd_paths.h"

#include <filesystem>
#include <system_error>

namespace tv::cli {

Result<std::string> absolutePath(const std::string& p) {
  if (p.empty()) return fail(Error("empty path"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return fail(Error(ec.message()));
  // Normalising keeps a trailing slash, hence the loop, which leaves the root "/" whole.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace tv::cli
