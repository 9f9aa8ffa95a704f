/*
 * Runs the profile's builder and hands its argument vector to Pty::Start; the builder is tested
 * first because calling an empty std::function throws, while callers here expect a Result.
 */
#include "session/pty_launch.h"

namespace tv::session {

Result<std::unique_ptr<platform::Pty>> startInteractivePTY(std::string_view exe, std::string_view id,
                                                           const std::vector<std::string>& extras,
                                                           const std::string& dir, const PtyLaunch& launch) {
  if (!launch.builder) return fail(Error("build command line: builder is nil"));
  auto argv = launch.builder(exe, id, extras);
  if (!argv) return fail(wrap(argv.error(), "build command line"));
  return platform::Pty::Start(*argv, dir, launch.env, launch.cols, launch.rows);
}

}  // namespace tv::session
