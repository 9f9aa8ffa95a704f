/*
 * Writes the embedded notices to the command's output unchanged and flushes them, so a failed
 * write becomes an error of the command; a missing document fails before anything is written.
 */
#include "cli/licenses.h"

#include <ostream>

#include "base/embed.h"

namespace tv::cli {

std::unique_ptr<Command> newLicensesCmd() {
  auto cmd = std::make_unique<Command>("licenses", "Print the third-party license notices embedded in this binary");
  cmd->run = [](Invocation& inv) -> Error {
    auto doc = embed::file("licenses.md");
    if (!doc) return Error("licenses.md is not embedded in this binary");
    inv.out.write(doc->data(), static_cast<std::streamsize>(doc->size()));
    if (!inv.out.flush()) return Error("write license notices: output failed");
    return Error();
  };
  return cmd;
}

}  // namespace tv::cli
