// Claude Code's configuration file (.claude.json) and the one change the
// daemon makes to it: the folder-trust flag of a working folder, so that an
// agent in a pseudo-terminal never sits at Claude Code's trust question.
//
// The document is read into a small tree that keeps every number as the text
// it was written with (1.50, 1e2, integers beyond 64 bits), so a rewrite
// changes nothing but the flag.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tv::session {

struct JsonTree {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's text as written, or a string's value
  std::vector<JsonTree> items;
  // Keys in the order first seen; a repeated key keeps its last value.
  std::vector<std::pair<std::string, JsonTree>> members;

  // The special members are defined where JsonTree is complete: the tree
  // holds itself through std::pair, which clang's library check refuses to
  // destroy while the type is still being declared.
  JsonTree();
  ~JsonTree();
  JsonTree(const JsonTree&);
  JsonTree(JsonTree&&) noexcept;
  JsonTree& operator=(const JsonTree&);
  JsonTree& operator=(JsonTree&&) noexcept;

  static JsonTree object();
  // The member `key`, or null.
  JsonTree* find(std::string_view key);
  // The member `key`, added as null when missing.
  JsonTree& at(std::string key);
};


// Exactly one JSON value; "parse claude config"-free errors (the caller names the file).
Result<JsonTree> parseJsonTree(std::string_view text);
// Two-space indent, object keys in byte order, no final line feed.
std::string encodeJsonTree(const JsonTree& t);

// Marks each folder trusted in the document: true when something changed.
// A `projects` or folder entry that is not an object is replaced by one.
bool markFoldersTrusted(JsonTree& doc, const std::vector<std::string>& folders);

// Sets hasTrustDialogAccepted for each folder in Claude Code's configuration
// file (claudeConfigPath). A missing file is an error and is never created;
// an already trusted folder leaves the file untouched. The new file keeps
// the old one's permission bits, and a file that Claude Code rewrote while
// it was being changed is read and changed again (a few tries). A file that
// is a symbolic link stays one: its target is changed in its own folder; a
// dangling link is an error and is left alone.
Error ensureClaudeTrust(const std::vector<std::string>& folders);
// The same on a given file. `beforeReplace` runs after each reading, just
// before the check that the file is still the one read (tests stand in for
// Claude Code there).
Error ensureClaudeTrustAt(const std::string& path, const std::vector<std::string>& folders,
                          const std::function<void()>& beforeReplace = {});

}  // namespace tv::session
