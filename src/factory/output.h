// Pieces the factory's engines share: writing one of the binary's embedded
// trees into an engine project, and reading a child's merged output line by
// line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace tv::factory {

// Writes every embedded file under `tree_root` (e.g. "remotion/") beneath
// `target`, folders 0755 and files 0644, rewriting each whole; other files
// there are left alone. The first error is returned.
Error writeEmbeddedTree(std::string_view tree_root, const std::string& target);

struct ChildLines {
  std::string kept;  // the first kept lines, each with its "\n", up to one line past 8 KiB
  Error cut;         // why the reading stopped before the end (a line over 1 MiB)
};

// Reads `fd` until it closes, offering each line (without "\n" or "\r") to
// `line`, which says whether it belongs in the kept head. After a line over
// 1 MiB the rest is read and thrown away. With `pid` > 0, once that child
// has ended the reading waits at most `drain_ms` more for the output to
// close (a grandchild may hold it open).
ChildLines readChildLines(int fd, const std::function<bool(std::string_view)>& line, pid_t pid = 0,
                          int drain_ms = 0);

// One run of a child whose standard output and error share a pipe read by
// readChildLines; the child's tree is killed when `ctx` ends.
struct ChildRun {
  ChildLines out;
  Error pipe;  // the pipe could not be made (nothing ran)
  Error start; // the child could not be started
  Error exit;  // how it ended when that was not a zero exit
};
ChildRun runChildLines(const Ctx& ctx, platform::SpawnSpec spec, const std::function<bool(std::string_view)>& line,
                       int drain_ms = 0);

}  // namespace tv::factory
