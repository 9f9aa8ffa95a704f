// Shell completion: the `completion bash|zsh|fish` scripts and the hidden
// `__complete` request they run. A request is the words typed so far with the
// word being typed last; the answer is one candidate per line ("value" or
// "value\tdescription") and then a directive line (":4" means no file-name
// fallback). Answering runs no command and contacts nothing by itself; only a
// command's own completion function may look further.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace tv::cli {

// Adds `completion` (with bash, zsh, fish) and the hidden `__complete` to
// `root` unless they are there already.
void addCompletionCommands(Command& root);

// The answer to a completion request for `words` (the last one is being typed).
Completion completeWords(Command& root, const std::vector<std::string>& words);

// The script for a shell ("bash", "zsh", "fish"), calling `program`.
std::string completionScript(std::string_view shell, std::string_view program);

}  // namespace tv::cli
