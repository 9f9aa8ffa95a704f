// The git checkout a session's folder belongs to (its branch, the folder
// that holds the .git entry, whether it is a linked worktree), read from the
// files git keeps, without running git: the session list shows it.
#pragma once

#include <string>
#include <string_view>

namespace tv::session {

struct SessionCheckout {
  std::string branch;  // "HEAD@<7 digits>" for a detached head
  std::string root;
  bool worktree = false;
  bool operator==(const SessionCheckout&) const = default;
};

// No checkout (all empty) for an empty or relative folder, outside any
// repository, or on any doubt.
SessionCheckout sessionCheckout(std::string_view folder);

}  // namespace tv::session
